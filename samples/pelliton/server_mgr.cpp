#include "server_mgr.h"

#include <cstdio>
#include <cstring>
#include <map>

#include <iphlpapi.h>

#include "dns_server.h"
#include "dns_udp.h"
#include "nfapi.h"
#include "ping_reply.h"
#include "process_rule.h"
#include "router.h"
#include "server.h"
#include "socktcp.h"
#include "stdafx.h"
#include "ustd/logger.h"
#include "ustd/tcp_pool.h"
#include "ustd/thread.h"

using ustd::net::iocp::tcp::TcpPool;

namespace {

constexpr uint64_t kRefreshTimer = 0;
constexpr uint64_t kReportTimer = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kUnclaimedTimerBase = 0x4000000000000000ull;
constexpr uint64_t kSweepTimer = 0x2000000000000000ull;

void pool_close(uint32_t id) {
  if (id && TcpPool::exists()) TcpPool::instance().close(id);
}

// A game connection nobody relays: the program sees a reset, not an end of stream that would
// pass for the server's.
void pool_reset(uint32_t id) {
  if (id && TcpPool::exists()) TcpPool::instance().reset(id);
}

// Destination (or source) of an intercepted connection as a 16-byte sockaddr_in: IPv4, or the
// IPv4 address mapped in an IPv6 one.
void ipv4_of(const uint8_t* address, uint8_t out[16]) {
  std::memset(out, 0, 16);
  uint16_t family = nfapi::nf_address_family(address);
  uint16_t inet = nfapi::NF_AF_INET;
  std::memcpy(out, &inet, 2);
  std::memcpy(out + 2, address + 2, 2);
  if (family == nfapi::NF_AF_INET)
    std::memcpy(out + 4, address + 4, 4);
  else
    std::memcpy(out + 4, address + 8 + 12, 4);
}

uint16_t port_host(const uint8_t* sa) { return static_cast<uint16_t>(sa[2] << 8 | sa[3]); }

// Whether a socket holds the local address `address` (the filter's 28-byte form, IPv4 or IPv6).
//
// No program can claim a relay link any more once nothing holds the address its decision named:
// the game's connection to the listener comes from exactly that address, and the program's socket
// holds it from its bind through connecting, connected and closing to the end of TIME_WAIT, as
// long as a connection from it can still arrive (or wait in the listener's queue). A fresh socket
// that excludes every other (SO_EXCLUSIVEADDRUSE) can be bound there only when nothing holds it;
// any refusal counts as held, so only a bind that succeeds lets a link go. The probe holds the
// port for the moment between its bind and its close: a program binding that very port then is
// refused (one that lets the system choose a port never is).
bool local_address_held(const uint8_t* address) {
  sockaddr_storage native{};
  int len = 0;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (nfapi::nf_address_family(address) == nfapi::NF_AF_INET ||
      (nfapi::nf_address_family(address) == nfapi::NF_AF_INET6 && std::memcmp(address + 8, mapped, 12) == 0)) {
    ipv4_of(address, reinterpret_cast<uint8_t*>(&native));  // as the IPv4 socket it conflicts with
    len = sizeof(sockaddr_in);
  } else if (!nfapi::nf_sockaddr_to_native(address, reinterpret_cast<sockaddr*>(&native), &len)) {
    return true;
  }
  SOCKET probe = WSASocketW(native.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  if (probe == INVALID_SOCKET) return true;
  BOOL exclusive = TRUE;
  setsockopt(probe, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  bool held = bind(probe, reinterpret_cast<sockaddr*>(&native), len) != 0;
  closesocket(probe);
  return held;
}

// Whether a connection from the local address `address` (the filter's 28-byte form) to the
// listener on port `listen_port` exists, waiting in its queue or accepted. Once the program closed
// its socket, no game connection can come from that address but one it made before, and that one
// is there. When the table cannot be read, one may be.
bool connection_to_listener(const uint8_t* address, uint16_t listen_port) {
  uint8_t from[16];
  ipv4_of(address, from);
  uint32_t from_address;
  uint16_t from_port;
  std::memcpy(&from_address, from + 4, 4);
  std::memcpy(&from_port, from + 2, 2);
  std::vector<uint8_t> buffer(sizeof(MIB_TCPTABLE2));
  ULONG size = static_cast<ULONG>(buffer.size());
  DWORD rc;
  auto* table = reinterpret_cast<PMIB_TCPTABLE2>(buffer.data());
  while ((rc = GetTcpTable2(table, &size, FALSE)) == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
    table = reinterpret_cast<PMIB_TCPTABLE2>(buffer.data());
  }
  if (rc != NO_ERROR) return true;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW2& row = table->table[i];
    if (row.dwLocalPort == htons(listen_port) && row.dwRemotePort == from_port && row.dwRemoteAddr == from_address)
      return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<dns_server> config_mgr::get_dns_server() {
  auto mgr = get_server_mgr();
  return mgr ? mgr->get_dns_server() : nullptr;
}

server_mgr::server_mgr() : server_mgr(server_mgr_timing{}) {}

server_mgr::server_mgr(const server_mgr_timing& timing) : m_timing(timing) {
  m_listen_port = static_cast<uint16_t>(timing.first_listen_port - 1);
}

server_mgr::~server_mgr() { uninit(); }

bool server_mgr::init(const std::vector<server_config>& servers, const std::vector<router_config>& routers,
                      const dns_config& dns) {
  m_stopped = false;
  std::map<std::string, bool> usable;
  for (const auto& cfg : servers) {
    if (usable[cfg.tag]) continue;
    auto srv = std::make_shared<server>(cfg);
    if (srv->udp_associate(m_timing.assoc_check_seconds)) {
      usable[cfg.tag] = true;
      m_vec_servers.push_back(srv);
    } else {
      LOG_WRITE(LOG_LEVEL_WARNING, "server %s check false", cfg.tag.c_str());
      srv->uninit();
    }
  }
  if (m_vec_servers.empty()) {
    LOG_WRITE(LOG_LEVEL_ERROR, "server_mgr init m_vec_servers is empty");
    return false;
  }
  m_dns_server = std::make_shared<dns_server>();
  if (!m_dns_server->init(dns)) return false;
  for (const auto& cfg : routers) {
    auto r = std::make_shared<router>();
    if (r->init(cfg)) m_vec_routers.push_back(r);
  }
  if (!start_listener()) return false;
  if (!m_assoc_tasks.begin([this](const assoc_task& task) { on_assoc_task(task); }, 3)) return false;
  if (!m_dns_tasks.begin([this](const std::shared_ptr<dns_query>& q) { on_dns_task(q); }, 0)) return false;
  if (!m_ping_thread.begin([](const std::shared_ptr<ping_task>&) {})) return false;
  m_ping_thread.add_timer(kRefreshTimer, m_timing.refresh_ms, [this](unsigned long long) {
    for (const auto& srv : m_vec_servers) srv->refresh_limited();
  });
  for (const auto& srv : m_vec_servers) m_assoc_tasks.push(assoc_task{0, srv});
  m_assoc_tasks.add_timer(kSweepTimer, m_timing.sweep_ms, [this](unsigned long long) { sweep_young_links(); });
  m_assoc_tasks.add_timer(kReportTimer, m_timing.report_ms, [this](unsigned long long) {
    for (const auto& srv : m_vec_servers) m_assoc_tasks.push(assoc_task{4, srv});
  });
  return true;
}

void server_mgr::on_assoc_task(const assoc_task& task) {
  if (!task.srv) return;
  switch (task.kind) {
    case 0:
      task.srv->udp_associate(m_timing.assoc_retry_seconds);
      break;
    case 4:
      task.srv->show_udp_info();
      if (task.srv->check_udp() >= 1) task.srv->udp_associate(m_timing.assoc_retry_seconds);
      break;
    default:
      if (task.srv->check_udp() >= 1) task.srv->udp_associate(m_timing.assoc_retry_seconds);
      break;
  }
}

void server_mgr::uninit() {
  LOG_WRITE(LOG_LEVEL_SHUTDOWN, "server_mgr::uninit() stopping");
  m_stopped = true;
  m_ping_thread.stop();
  m_dns_tasks.stop();
  m_assoc_tasks.stop();
  close_dns_sockets();
  pool_close(m_listen_id.exchange(0));
  std::unordered_map<uint16_t, std::shared_ptr<socktcp>> links;
  std::unordered_map<uint32_t, std::shared_ptr<socktcp>> paired;
  {
    std::lock_guard lock(m_tcp_lock);
    links.swap(m_map_tcp_port);
    paired.swap(m_map_tcp_link);
    m_map_tcp_id.clear();
    m_young.clear();
  }
  for (auto& [port, link] : links) link->close();
  for (auto& [id, link] : paired) link->close();
  std::vector<uint32_t> unclaimed;
  {
    std::lock_guard lock(m_tcp_lock);
    unclaimed.swap(m_unclaimed);
  }
  for (uint32_t id : unclaimed) pool_reset(id);
  {
    std::lock_guard lock(m_udp_lock);
    m_map_server_cache[0].clear();
    m_map_server_cache[1].clear();
    m_map_udp_remote.clear();
  }
  m_vec_routers.clear();
  for (const auto& srv : m_vec_servers) srv->uninit();
  m_vec_servers.clear();
  if (m_dns_server) {
    m_dns_server->unint();
    m_dns_server.reset();
  }
  LOG_WRITE(LOG_LEVEL_SHUTDOWN, "server_mgr::uninit() stopped");
}

std::shared_ptr<server> server_mgr::get_server(const void* dest_sockaddr, int kind, const std::string& tag) {
  const auto* dest = static_cast<const uint8_t*>(dest_sockaddr);
  uint32_t address;
  std::memcpy(&address, dest + 4, 4);
  if (kind == 0 || kind == 1) {
    std::lock_guard lock(m_udp_lock);
    auto& cache = m_map_server_cache[kind];
    auto it = cache.find(address);
    if (it != cache.end()) {
      if (auto srv = it->second.lock()) return srv;
      cache.erase(it);
    }
  }
  if (m_vec_servers.empty()) return nullptr;
  for (const auto& srv : m_vec_servers)
    if (srv->addr() == address) return srv;
  std::string domain = m_dns_server ? m_dns_server->get_domain_by_ip(dest + 4) : std::string();
  for (const auto& r : m_vec_routers) {
    if (!r->match(dest, domain.c_str(), kind)) continue;
    for (const auto& srv : m_vec_servers)
      if (srv->config().tag == r->server_tag) return srv;
    break;
  }
  for (const auto& srv : m_vec_servers)
    if (srv->config().tag == tag) return srv;
  return m_vec_servers.front();
}

bool server_mgr::create_tcp(uint64_t id, nfapi::NF_TCP_CONN_INFO& info, const std::shared_ptr<process_rule>& rule) {
  uint8_t dest[16], src[16];
  ipv4_of(info.remoteAddress, dest);
  ipv4_of(info.localAddress, src);
  const std::string rule_name = rule ? rule->name : std::string();
  const std::string default_tag = rule ? rule->default_tag : std::string();
  auto srv = get_server(dest, 0, default_tag);
  std::shared_ptr<socktcp> link = srv ? srv->create_tcp() : nullptr;
  if (!link) {
    LOG_WRITE(LOG_LEVEL_WARNING, "create_tcp false id:%lld, rule name:%s, remote:%d.%d.%d.%d:%d (%s)",
              static_cast<long long>(id), rule_name.c_str(), dest[4], dest[5], dest[6], dest[7], port_host(dest),
              default_tag.c_str());
    return false;
  }
  LOG_WRITE(LOG_LEVEL_INFO,
            "create_tcp id:%lld, local_id:%d, rule name:%s, local:%d.%d.%d.%d:%d --> remote:%d.%d.%d.%d:%d (%s)",
            static_cast<long long>(id), static_cast<int>(link->outgoing_link()), rule_name.c_str(), src[4], src[5],
            src[6], src[7], port_host(src), dest[4], dest[5], dest[6], dest[7], port_host(dest),
            srv->config().tag.c_str());
  link->bind_nf_id(id, info);
  uint16_t listen_port = m_listen_port;
  uint8_t port_be[2] = {static_cast<uint8_t>(listen_port >> 8), static_cast<uint8_t>(listen_port)};
  if (nfapi::nf_address_family(info.remoteAddress) == nfapi::NF_AF_INET) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(info.remoteAddress + 4, loopback, 4);
  } else {
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    std::memcpy(info.remoteAddress + 8, mapped, 16);
  }
  std::memcpy(info.remoteAddress + 2, port_be, 2);
  uint16_t src_port;
  std::memcpy(&src_port, info.localAddress + 2, 2);
  std::lock_guard lock(m_tcp_lock);
  m_map_tcp_port[src_port] = link;
  m_map_tcp_id[id] = link;
  watch_link(link, info.localAddress);
  return true;
}

void server_mgr::watch_link(const std::shared_ptr<socktcp>& link, const uint8_t* local) {
  young_link young{link, GetTickCount64()};
  if (local) {
    young.local.emplace();
    std::memcpy(young.local->data(), local, young.local->size());
  }
  std::lock_guard lock(m_tcp_lock);
  m_young[link.get()] = young;
}

void server_mgr::tcp_closed(uint64_t id) {
  std::shared_ptr<socktcp> link;
  std::array<uint8_t, 28> local{};
  {
    std::lock_guard lock(m_tcp_lock);
    auto byid = m_map_tcp_id.find(id);
    if (byid == m_map_tcp_id.end()) return;
    link = byid->second.lock();
    if (!link) return;
    auto young = m_young.find(link.get());
    if (young == m_young.end() || young->second.closed_at != 0) return;
    young->second.closed_at = std::max<uint64_t>(1, GetTickCount64());
    if (!young->second.local || link->local_link() != 0) return;
    local = *young->second.local;
  }
  // A link whose game connection is not there yet, and for which none waits in the listener's
  // queue, can be claimed by nothing any more (also one whose decision reached no program, which
  // never connected): it is reset now, before its far side takes it for a connection in use.
  // Outside the lock: the table is read from the system.
  if (connection_to_listener(local.data(), m_listen_port)) return;
  {
    std::lock_guard lock(m_tcp_lock);
    auto young = m_young.find(link.get());
    if (young == m_young.end() || link->local_link() != 0) return;  // paired or forgotten meanwhile
    m_young.erase(young);
  }
  link->expire(false);
  forget_unpaired(link);
}

// Runs on an association task thread every sweep period: no relay link waits for ever on a
// server that went silent mid-handshake or on a game connection that never arrived.
void server_mgr::sweep_young_links() {
  std::vector<std::pair<std::shared_ptr<socktcp>, bool>> due;  // link, handshake time-out
  std::vector<std::pair<std::shared_ptr<socktcp>, std::array<uint8_t, 28>>> look;  // unpaired: its address held?
  {
    std::lock_guard lock(m_tcp_lock);
    const uint64_t now = GetTickCount64();  // read under the lock: no link is younger than now
    for (auto it = m_young.begin(); it != m_young.end();) {
      auto link = it->second.link.lock();
      if (!link) {
        it = m_young.erase(it);
        continue;
      }
      const uint64_t age = now > it->second.born ? now - it->second.born : 0;
      const bool check_link = link->nf_id() == 1;  // never paired
      const bool paired = link->local_link() != 0;
      const uint32_t step = link->step();
      // A connection the program still holds can still come, however late the listener
      // delivers it (dropped here, the program would see the end of a stream it never got);
      // one it closed may still wait in the listener's queue for a while.
      const uint64_t closed_for = it->second.closed_at && now > it->second.closed_at ? now - it->second.closed_at : 0;
      if (!check_link && !paired && it->second.closed_at && closed_for >= m_timing.unpaired_grace_ms) {
        due.emplace_back(link, false);
        it = m_young.erase(it);
        continue;
      }
      // Whether anything can still come from the program's address when no close notice came,
      // every pairing time-out (a notice may never come; one that came was looked at then).
      const uint64_t looked_for = now > it->second.looked_at ? now - it->second.looked_at : 0;
      if (!check_link && !paired && it->second.local && !it->second.closed_at &&
          age >= m_timing.unpaired_grace_ms && looked_for >= m_timing.unpaired_grace_ms) {
        it->second.looked_at = now;
        look.emplace_back(link, *it->second.local);
      }
      bool handshake_due = step != socktcp::STEP_RELAY && step != socktcp::STEP_CLOSED &&
                           step != socktcp::STEP_CLOSED5 && age >= m_timing.handshake_timeout_ms;
      if (handshake_due) due.emplace_back(link, true);
      bool settled = step == socktcp::STEP_RELAY || step == socktcp::STEP_CLOSED || step == socktcp::STEP_CLOSED5 ||
                     handshake_due;
      // An unpaired link stays watched until it is paired or its pairing time-out forgets it.
      if (settled && (paired || check_link))
        it = m_young.erase(it);
      else
        ++it;
    }
  }
  // Outside the lock: the probes bind sockets, closing reaches the pool and, later, the
  // manager's own callbacks.
  for (auto& [link, local] : look) {
    if (local_address_held(local.data())) continue;
    std::lock_guard lock(m_tcp_lock);
    auto it = m_young.find(link.get());
    if (it == m_young.end() || link->local_link() != 0) continue;  // paired or forgotten meanwhile
    m_young.erase(it);
    due.emplace_back(link, false);
  }
  for (auto& [link, handshake] : due) {
    link->expire(handshake);
    if (!handshake) forget_unpaired(link);
  }
}

// A link whose game connection never came is dropped from the tables (it holds no local link).
void server_mgr::forget_unpaired(const std::shared_ptr<socktcp>& link) {
  link->close();
  std::lock_guard lock(m_tcp_lock);
  auto port = m_map_tcp_port.find(link->local_port_net());
  if (port != m_map_tcp_port.end() && port->second == link) m_map_tcp_port.erase(port);
  auto byid = m_map_tcp_id.find(link->nf_id());
  if (byid != m_map_tcp_id.end() && byid->second.lock() == link) m_map_tcp_id.erase(byid);
}

bool server_mgr::start_listener() {
  std::weak_ptr<server_mgr> self = weak_from_this();
  ustd::net::iocp::tcp_callbacks cb;
  cb.on_close = [self](unsigned id) {
    if (auto mgr = self.lock()) mgr->close_tcp(id);
  };
  cb.on_accept = [self](unsigned listener, unsigned id) {
    if (auto mgr = self.lock()) mgr->on_tcp_accepted(listener, id);
  };
  cb.on_recv = [self](unsigned id, void* data, int len) {
    if (auto mgr = self.lock()) mgr->on_tcp_recv(id, data, len);
  };
  for (int attempt = 0; attempt < m_timing.listen_attempts; ++attempt) {
    uint16_t port = ++m_listen_port;
    uint32_t id = ustd::net::iocp::tcp_create("127.0.0.1", port, cb);
    m_listen_id = id;
    if (id && TcpPool::instance().listen(id)) return true;
    m_listen_id = 0;
  }
  LOG_WRITE(LOG_LEVEL_ERROR, "server_mgr start_listener no port after %d tries, last:%d", m_timing.listen_attempts,
            static_cast<int>(m_listen_port.load()));
  return false;
}

void server_mgr::on_tcp_accepted(uint32_t listener_id, uint32_t new_id) {
  if (listener_id != m_listen_id) return;
  std::string ip;
  uint16_t port = 0;
  if (!TcpPool::instance().remote_address(new_id, ip, port)) {
    LOG_WRITE(LOG_LEVEL_WARNING, "server_mgr on_tcp_accepted no linker find local:%s:%d", "", 0);
    return;
  }
  uint8_t key_be[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint16_t key;
  std::memcpy(&key, key_be, 2);
  std::shared_ptr<socktcp> link;
  {
    std::lock_guard lock(m_tcp_lock);
    auto it = m_map_tcp_port.find(key);
    if (it != m_map_tcp_port.end()) {
      link = it->second;
      m_map_tcp_link[new_id] = link;
    } else {
      m_unclaimed.push_back(new_id);
    }
  }
  if (link) {
    LOG_WRITE(LOG_LEVEL_INFO, "server_mgr on_tcp_accepted port:%d", port);
    // The game's blocks go straight to their link from now on, not through get_tcp under the
    // lock every link shares; the close still comes here to clear the tables.
    std::weak_ptr<server_mgr> self = weak_from_this();
    std::weak_ptr<socktcp> weak_link = link;
    ustd::net::iocp::tcp_callbacks cb;
    cb.on_close = [self](unsigned id) {
      if (auto mgr = self.lock()) mgr->close_tcp(id);
    };
    cb.on_recv = [weak_link](unsigned, void* data, int len) {
      if (auto l = weak_link.lock()) l->recv_local_tcp_data(data, len);
    };
    // The game's end of stream ends one direction: its link goes on carrying the answer.
    cb.on_end = [weak_link](unsigned id) {
      if (auto l = weak_link.lock())
        l->recv_local_tcp_end();
      else
        TcpPool::instance().reset(id);  // nobody relays it any more
    };
    TcpPool::instance().set_callbacks(new_id, cb);
    link->set_local_link(new_id);
    return;
  }
  LOG_WRITE(LOG_LEVEL_WARNING, "server_mgr on_tcp_accepted no linker find local:%s:%d", ip.c_str(), port);
  // Nothing can claim it later: reset it after a short grace period.
  std::weak_ptr<server_mgr> self = weak_from_this();
  m_assoc_tasks.add_timer(kUnclaimedTimerBase | new_id, m_timing.unclaimed_grace_ms, [self, new_id](unsigned long long id) {
    if (auto mgr = self.lock()) {
      mgr->m_assoc_tasks.remove_timer(id);
      mgr->close_unclaimed(new_id);
      // uninit joins this thread: the manager must not be destroyed here.
      ustd::release_elsewhere(mgr);
    }
  });
}

void server_mgr::close_unclaimed(uint32_t link_id) {
  bool found = false;
  {
    std::lock_guard lock(m_tcp_lock);
    auto it = std::find(m_unclaimed.begin(), m_unclaimed.end(), link_id);
    if (it != m_unclaimed.end()) {
      m_unclaimed.erase(it);
      found = true;
    }
  }
  if (found) pool_reset(link_id);
}

void server_mgr::close_tcp(uint32_t link_id) {
  std::shared_ptr<socktcp> link;
  try {
    std::lock_guard lock(m_tcp_lock);
    auto it = m_map_tcp_link.find(link_id);
    if (it == m_map_tcp_link.end() || !it->second) {
      auto un = std::find(m_unclaimed.begin(), m_unclaimed.end(), link_id);
      if (un != m_unclaimed.end()) m_unclaimed.erase(un);
      return;
    }
    link = it->second;
    m_map_tcp_link.erase(it);
    auto port = m_map_tcp_port.find(link->local_port_net());
    if (port != m_map_tcp_port.end() && port->second == link) m_map_tcp_port.erase(port);
    auto byid = m_map_tcp_id.find(link->nf_id());
    if (byid != m_map_tcp_id.end() && byid->second.lock() == link) m_map_tcp_id.erase(byid);
  } catch (...) {
    LOG_WRITE(LOG_LEVEL_ERROR, "server_mgr close_tcp id:%d", static_cast<int>(link_id));
    return;
  }
  LOG_WRITE(LOG_LEVEL_INFO, "server_mgr close_tcp port:%d", link->local_port());
  // Called outside the lock: the link closes its server side, whose callbacks run here.
  link->on_tcp_close(link_id);
}

void server_mgr::on_tcp_recv(uint32_t link_id, void* data, int length) {
  if (auto link = get_tcp(link_id)) link->recv_local_tcp_data(data, length);
}

std::shared_ptr<socktcp> server_mgr::get_tcp(uint32_t link_id) {
  std::lock_guard lock(m_tcp_lock);
  auto it = m_map_tcp_link.find(link_id);
  return it == m_map_tcp_link.end() ? nullptr : it->second;
}

std::shared_ptr<socktcp> server_mgr::create_check_link(const void* address_sockaddr) {
  auto srv = get_server(address_sockaddr, 0, "default");
  if (!srv) return nullptr;
  auto link = srv->create_tcp();
  if (!link) return nullptr;
  link->connect_address(address_sockaddr);
  if (!m_stopped) watch_link(link);
  return link;
}

std::shared_ptr<socktcp> server_mgr::tcp_by_nf_id(uint64_t id) {
  std::lock_guard lock(m_tcp_lock);
  auto it = m_map_tcp_id.find(id);
  return it == m_map_tcp_id.end() ? nullptr : it->second.lock();
}

size_t server_mgr::tcp_map_sizes(size_t* by_id, size_t* by_link) {
  std::lock_guard lock(m_tcp_lock);
  if (by_id) *by_id = m_map_tcp_id.size();
  if (by_link) *by_link = m_map_tcp_link.size();
  return m_map_tcp_port.size();
}
