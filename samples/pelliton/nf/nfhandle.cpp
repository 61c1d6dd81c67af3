#include "nf/nfhandle.h"

#include <arpa/inet.h>
#include <iphlpapi.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "config.h"
#include "dns_server.h"
#include "nfapi_post.h"
#include "process_rule.h"
#include "server_mgr.h"
#include "sockudp_ex.h"
#include "stdafx.h"
#include "ustd/logger.h"

using namespace nfapi;

namespace {

uint16_t port_of(const uint8_t* a) { return static_cast<uint16_t>(a[2] << 8 | a[3]); }

// IPv4-mapped IPv6 (::ffff:0:0/96) of a 28-byte address.
bool is_v4_mapped(const uint8_t* a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a + 8, prefix, 12) == 0;
}

std::string addr_text(const uint8_t* a) {
  sockaddr_storage native{};
  int len = 0;
  if (!nf_sockaddr_to_native(a, reinterpret_cast<sockaddr*>(&native), &len)) return std::string();
  return sockaddr_to_string(reinterpret_cast<sockaddr*>(&native));
}

sockaddr_in to_sin(const uint8_t* a) {
  sockaddr_in s{};
  std::memcpy(&s, a, sizeof s);
  s.sin_family = AF_INET;
  return s;
}

uint32_t v4_of(const uint8_t* a) {
  uint32_t v;
  std::memcpy(&v, a + 4, 4);
  return v;
}

const char* rule_name(const std::shared_ptr<process_rule>& rule) { return rule ? rule->name.c_str() : "dnsclient"; }

// Whether a program's connection may be handed to what listens at `destination` (IPv4 at bytes 2
// to 7): on a loopback address (the local web proxy, a port redirection to this machine) only
// while a socket of this process's own account listens there, not one another user opened on the
// port while ours does not run, nor nobody (someone may listen by the time the program connects);
// a look-up that fails finds no listener of ours. Another machine is not for us to judge. The
// packet filter looks again at the socket that takes the connection (nf_tcpDisableFiltering).
bool local_listener_is_ours(const uint8_t* destination) {
  if (destination[4] != 127) return true;
  MIB_TCPROW row{};  // no remote end: the socket listening there
  uint16_t port;
  std::memcpy(&port, destination + 2, 2);
  std::memcpy(&row.dwLocalAddr, destination + 4, 4);
  row.dwLocalPort = port;
  DWORD owner = TCP_OWNER_UNKNOWN, ours = TCP_OWNER_UNKNOWN;
  if (GetTcpEntryOwner(&row, &owner) != NO_ERROR || owner == TCP_OWNER_UNKNOWN) return false;
  return GetProcessOwner(GetCurrentProcessId(), &ours) && owner == ours;
}

}  // namespace

nf_handler::nf_handler() {
  m_endpoints.max_load_factor(1.0f);
  m_endpoints.reserve(8);
}

void nf_handler::activity() {
  // Notified without the activity lock (the waiter re-checks the counters).
  m_activity.notify_all();
}

bool nf_handler::wait_activity(uint32_t wait_ms) {
  if (m_tcp_count == 0 && m_udp_count == 0) {
    std::unique_lock lock(m_activity_lock);
    m_activity.wait_for(lock, std::chrono::milliseconds(wait_ms),
                        [&] { return m_tcp_count != 0 || m_udp_count != 0; });
  }
  return m_tcp_count != 0 || m_udp_count != 0;
}

std::shared_ptr<process_rule> nf_handler::endpoint_rule(ENDPOINT_ID id) {
  std::lock_guard lock(m_endpoint_lock);
  auto it = m_endpoints.find(id);
  return it == m_endpoints.end() ? nullptr : it->second;
}

void nf_handler::tcpConnectRequest(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) {
  {
    std::lock_guard lock(m_activity_lock);  // so a waiter between its test and its wait is not missed
    ++m_tcp_count;
  }
  activity();
  uint8_t* remote = info->remoteAddress;
  LOG_WRITE(LOG_LEVEL_TRACE, "tcpConnectRequest endpoint_id:%lld,process_id:%u,local:%s:%d --> remote:%s:%d",
            static_cast<long long>(id), info->processId, addr_text(info->localAddress).c_str(),
            port_of(info->localAddress), addr_text(remote).c_str(), port_of(remote));
  auto rule = config_mgr::instance().get_rule(info->processId);
  if (!rule || !rule->tcp) {
    nf_tcpDisableFiltering(id);
    return;
  }
  if (nf_address_family(remote) == NF_AF_INET6) {
    if (!is_v4_mapped(remote)) {
      LOG_WRITE(LOG_LEVEL_INFO, "tcpConnectRequest ipv6 process_id:%u local:%s:%d --> remote:%s:%d", info->processId,
                addr_text(info->localAddress).c_str(), port_of(info->localAddress), addr_text(remote).c_str(),
                port_of(remote));
      nf_tcpDisableFiltering(id);
      return;
    }
    // Every reader of the destination finds the IPv4 address at bytes 4 to 7.
    std::memmove(remote + 4, remote + 8 + 12, 4);
  }
  const uint8_t* a = remote + 4;
  LOG_WRITE(LOG_LEVEL_TRACE, "tcpConnectRequest0 endpoint_id:%lld, rule_name:%s", static_cast<long long>(id),
            rule->name.c_str());
  auto dns = config_mgr::instance().get_dns_server();
  uint8_t asked[NF_MAX_ADDRESS_LENGTH];
  std::memcpy(asked, remote, sizeof asked);
  if (dns && dns->redirect_to_nginx(reinterpret_cast<sockaddr*>(remote))) {
    if (local_listener_is_ours(remote)) {
      LOG_WRITE(LOG_LEVEL_INFO, "tcpConnectRequest port_redirection endpoint_id:%lld, rule_name:%s, remote:%d.%d.%d.%d:%d",
                static_cast<long long>(id), rule->name.c_str(), a[0], a[1], a[2], a[3], port_of(remote));
      nf_tcpDisableFiltering(id);
      return;
    }
    LOG_WRITE(LOG_LEVEL_WARNING,
              "tcpConnectRequest port_redirection refused endpoint_id:%lld, rule_name:%s, remote:%d.%d.%d.%d:%d no "
              "listener of ours",
              static_cast<long long>(id), rule->name.c_str(), a[0], a[1], a[2], a[3], port_of(remote));
    std::memcpy(remote, asked, sizeof asked);  // decided as if there were no redirection
  }
  LOG_WRITE(LOG_LEVEL_TRACE, "tcpConnectRequest1 endpoint_id:%lld, rule_name:%s", static_cast<long long>(id),
            rule->name.c_str());
  if (config_mgr::instance().is_global_pass(v4_of(remote), true)) {
    std::string domain = dns ? dns->get_domain_by_ip(a) : std::string();
    LOG_WRITE(LOG_LEVEL_INFO,
              "tcpConnectRequest bypass global endpoint_id:%lld, rule_name:%s remote:%d.%d.%d.%d:%d domain:%s",
              static_cast<long long>(id), rule->name.c_str(), a[0], a[1], a[2], a[3], port_of(remote), domain.c_str());
    nf_tcpDisableFiltering(id);
    return;
  }
  LOG_WRITE(LOG_LEVEL_TRACE, "tcpConnectRequest2 endpoint_id:%lld, rule_name:%s", static_cast<long long>(id),
            rule->name.c_str());
  if (rule->is_bypass_ip(remote)) {
    std::string domain = dns ? dns->get_domain_by_ip(a) : std::string();
    LOG_WRITE(LOG_LEVEL_INFO,
              "tcpConnectRequest bypass process endpoint_id:%lld, rule_name:%s remote:%d.%d.%d.%d:%d domain:%s",
              static_cast<long long>(id), rule->name.c_str(), a[0], a[1], a[2], a[3], port_of(remote), domain.c_str());
    nf_tcpDisableFiltering(id);
    return;
  }
  LOG_WRITE(LOG_LEVEL_TRACE, "tcpConnectRequest3 endpoint_id:%lld, rule_name:%s", static_cast<long long>(id),
            rule->name.c_str());
  auto mgr = config_mgr::instance().get_server_mgr();
  uint64_t socket = 0;
  nf_getTCPSocketCookie(id, &socket);  // 0 when the filter does not know it: no link is made
  if (mgr && mgr->create_tcp(id, *info, rule, socket)) {
    const uint8_t* l = info->localAddress + 4;
    LOG_WRITE(LOG_LEVEL_TRACE,
              "tcpConnectRequest4 endpoint_id:%lld,process_id:%u,local:%d.%d.%d.%d:%d --> remote:%d.%d.%d.%d:%d",
              static_cast<long long>(id), info->processId, l[0], l[1], l[2], l[3], port_of(info->localAddress),
              remote[4], remote[5], remote[6], remote[7], port_of(remote));
  }
  // A failed create_tcp leaves the connection on its direct path.
}

void nf_handler::tcpConnected(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) {
  LOG_WRITE(LOG_LEVEL_INFO, "tcpConnected id:%lld, local port:%d, process_id:%d", static_cast<long long>(id),
            port_of(info->localAddress), static_cast<int>(info->processId));
}

void nf_handler::tcpClosed(ENDPOINT_ID id, NF_TCP_CONN_INFO*) {
  if (auto mgr = config_mgr::instance().get_server_mgr()) mgr->tcp_closed(id);
}

void nf_handler::tcpReceive(ENDPOINT_ID id, const char* buf, int len) { nf_tcpPostReceive(id, buf, len); }
void nf_handler::tcpSend(ENDPOINT_ID id, const char* buf, int len) { nf_tcpPostSend(id, buf, len); }

bool nf_handler::endpoint_rule_for(ENDPOINT_ID id, uint32_t pid, std::shared_ptr<process_rule>& rule) {
  rule = config_mgr::instance().get_rule(pid);
  if (rule) return true;
  if (internet_cafe_mode.load()) return false;  // the endpoint stays filtered, nothing registered
  if (pid != 0 && pid == m_dnscache_pid.load()) return true;  // the DNS client service: no rule
  nf_udpDisableFiltering(id);
  return false;
}

void nf_handler::register_endpoint(ENDPOINT_ID id, const uint8_t* local, const std::shared_ptr<process_rule>& rule) {
  if (auto mgr = config_mgr::instance().get_server_mgr()) mgr->create_udp(id, to_sin(local), rule);
  if (rule) {
    std::lock_guard lock(m_endpoint_lock);
    m_endpoints[id] = rule;
  }
}

void nf_handler::udpCreated(ENDPOINT_ID id, NF_UDP_CONN_INFO* info) {
  {
    std::lock_guard lock(m_activity_lock);
    ++m_udp_count;
  }
  activity();
  std::shared_ptr<process_rule> rule;
  if (!endpoint_rule_for(id, info->processId, rule)) return;
  register_endpoint(id, info->localAddress, rule);
}

void nf_handler::udpConnectRequest(ENDPOINT_ID id, NF_UDP_CONN_REQUEST* request) {
  {
    std::lock_guard lock(m_activity_lock);
    ++m_udp_count;
  }
  activity();
  LOG_WRITE(LOG_LEVEL_TRACE, "udpConnectRequest endpoint_id:%lld process_id:%u", static_cast<long long>(id),
            request->processId);
  std::shared_ptr<process_rule> rule;
  if (!endpoint_rule_for(id, request->processId, rule)) return;
  const uint8_t* remote = request->remoteAddress;
  bool v4 = nf_address_family(remote) == NF_AF_INET;
  if (v4 && (config_mgr::instance().is_global_pass(v4_of(remote), true) || (rule && rule->is_bypass_ip(remote)))) {
    const uint8_t* a = remote + 4;
    std::string domain;
    if (auto dns = config_mgr::instance().get_dns_server()) domain = dns->get_domain_by_ip(a);
    LOG_WRITE(LOG_LEVEL_INFO,
              "nf_handler udpConnectRequest bypass endpoint_id:%lld, rule_name:%s remote:%d.%d.%d.%d:%d domain:%s",
              static_cast<long long>(id), rule_name(rule), a[0], a[1], a[2], a[3], port_of(remote), domain.c_str());
    nf_udpDisableFiltering(id);
    return;
  }
  register_endpoint(id, request->localAddress, rule);
}

void nf_handler::udpClosed(ENDPOINT_ID id, NF_UDP_CONN_INFO*) {
  if (auto mgr = config_mgr::instance().get_server_mgr()) mgr->close_udp(id);
  std::lock_guard lock(m_endpoint_lock);
  m_endpoints.erase(id);
}

void nf_handler::udpReceive(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len,
                            NF_UDP_OPTIONS* options) {
  if (port_of(remote) == 53) {
    if (auto mgr = config_mgr::instance().get_server_mgr()) {
      mgr->process_dns_answer(buf, len, id, remote, options);  // it delivers the datagram
      return;
    }
  }
  nf_udpPostReceive(id, remote, buf, len, options);
}

void nf_handler::udpSend(ENDPOINT_ID id, const unsigned char* remote_in, const char* buf, int len,
                         NF_UDP_OPTIONS* options) {
  auto rule = endpoint_rule(id);
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  std::memcpy(remote, remote_in, NF_MAX_ADDRESS_LENGTH);
  const uint8_t* a = remote + 4;
  LOG_WRITE(LOG_LEVEL_TRACE, "nf_handler udpSend endpoint_id:%lld, rule name:%s, remote:%d.%d.%d.%d:%d",
            static_cast<long long>(id), rule_name(rule), a[0], a[1], a[2], a[3], port_of(remote));
  auto& cfg = config_mgr::instance();
  if (port_of(remote) == 53) {
    auto mgr = cfg.get_server_mgr();
    if (mgr && cfg.has_dns_upstream() && mgr->process_dns(id, remote, buf, len, options, rule)) return;
    nf_udpPostSend(id, remote_in, buf, len, options);
    return;
  }
  if (!rule || !rule->udp) {
    nf_udpPostSend(id, remote_in, buf, len, options);
    return;
  }
  if (nf_address_family(remote) == NF_AF_INET6) {
    if (!is_v4_mapped(remote)) {
      nf_udpPostSend(id, remote_in, buf, len, options);
      return;
    }
    // Relayed like its IPv4 form.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_port, remote + 2, 2);
    std::memcpy(&v4.sin_addr, remote + 8 + 12, 4);
    nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&v4), remote);
  }
  if (cfg.is_global_pass(v4_of(remote), false) || rule->is_bypass_ip(remote)) {
    nf_udpPostSend(id, remote_in, buf, len, options);
    std::string domain;
    if (auto dns = cfg.get_dns_server()) domain = dns->get_domain_by_ip(a);
    LOG_WRITE(LOG_LEVEL_INFO, "nf_handler udpSend bypass endpoint_id:%lld, rule_name:%s remote:%s:%d domain:%s",
              static_cast<long long>(id), rule->name.c_str(), addr_text(remote).c_str(), port_of(remote),
              domain.c_str());
    return;
  }
  sockaddr_in remote_sin = to_sin(remote);
  std::shared_ptr<sockudp_impl> sock;
  if (auto mgr = cfg.get_server_mgr()) sock = mgr->get_udp(id, remote_sin, rule);
  if (sock && sock->recv_local_udp_data(remote_sin, buf, len, options)) return;
  LOG_WRITE(LOG_LEVEL_WARNING, "nf_handler udpSend endpoint_id:%lld, is_udp:%d, rule name:%s, remote:%s:%d",
            static_cast<long long>(id), sock ? 1 : 0, rule->name.c_str(), addr_text(remote).c_str(),
            port_of(remote));
}

void nf_handler::ipReceive(const char* buf, int len, NF_IP_PACKET_OPTIONS* options) {
  nf_ipPostReceive(buf, len, options);
}

void nf_handler::ipSend(const char* buf, int len, NF_IP_PACKET_OPTIONS* options) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf);
  // An IPv4 echo request: the type is read after the header length the packet gives, with the
  // whole 8-byte echo header present.
  size_t header = p && len >= 20 ? static_cast<size_t>(p[0] & 0x0F) * 4 : 0;
  if (!p || len < 20 || (p[0] >> 4) != 4 || header < 20 || static_cast<size_t>(len) < header + 8 || p[9] != 1 ||
      p[header] != 8) {
    nf_ipPostSend(buf, len, options);
    return;
  }
  uint32_t dest;
  std::memcpy(&dest, p + 16, 4);
  auto& cfg = config_mgr::instance();
  if (cfg.is_global_pass(dest, false)) {
    nf_ipPostSend(buf, len, options);
    return;
  }
  uint32_t delay = cfg.ping_delay_for(dest);
  auto mgr = cfg.get_server_mgr();
  if (delay == 0 || !mgr || !mgr->process_ping(p, len, delay, options)) nf_ipPostSend(buf, len, options);
}
