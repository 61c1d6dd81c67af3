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

using ustd::net::iocp::tcp::TcpPool;

namespace {

constexpr uint64_t kRefreshTimer = 0;
constexpr uint64_t kReportTimer = 0xFFFFFFFFFFFFFFFFull;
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

// The address a redirected game connection comes to the listener from, as the key of its claim:
// the IPv4 form of the local address the filter reported (IPv4, or IPv4-mapped IPv6), and for a
// socket bound to the wildcard address the listener's own 127.0.0.1 (a loopback connection's
// source is its destination's address). Another IPv6 address gives address 0: no connection
// comes from it.
uint64_t peer_key(uint32_t address_net, uint16_t port_net) {
  return static_cast<uint64_t>(ntohl(address_net)) << 16 | ntohs(port_net);
}

uint64_t peer_key(const uint8_t* local) {
  uint8_t v4[16];
  ipv4_of(local, v4);
  uint32_t address;
  uint16_t port;
  std::memcpy(&address, v4 + 4, 4);
  std::memcpy(&port, v4 + 2, 2);
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const uint8_t unspecified[16] = {};
  if (nfapi::nf_address_family(local) == nfapi::NF_AF_INET6 && std::memcmp(local + 8, mapped, 12) != 0 &&
      std::memcmp(local + 8, unspecified, 16) != 0)
    address = 0;
  else if (address == 0)
    address = htonl(INADDR_LOOPBACK);
  return peer_key(address, port);
}

sockaddr_in peer_address(uint64_t peer) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(static_cast<uint32_t>(peer >> 16));
  a.sin_port = htons(static_cast<uint16_t>(peer));
  return a;
}

// Whether a socket holds the local address `address`. A fresh socket that excludes every other
// (SO_EXCLUSIVEADDRUSE) can be bound there only when nothing holds it: not a socket bound there
// or to the wildcard address of that port (of either family), not a connection from there in
// any state, TIME_WAIT included; any refusal counts as held. The probe holds the port for the
// moment between its bind and its close: a program binding that very port then is refused (one
// that lets the system choose a port never is).
bool local_address_held(const sockaddr_in& address) {
  SOCKET probe = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  if (probe == INVALID_SOCKET) return true;
  BOOL exclusive = TRUE;
  setsockopt(probe, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  bool held = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  closesocket(probe);
  return held;
}

// The connection from `peer` to the listener on 127.0.0.1:`listen_port`, looked up by its ends:
// NO_ERROR with *socket the cookie of the socket at `peer` (a program's socket keeps it while the
// connection lasts, closed or not), ERROR_NOT_FOUND when the kernel shows none, another error
// when it cannot be asked.
DWORD connection_from(uint64_t peer, uint16_t listen_port, ULONGLONG* socket) {
  sockaddr_in from = peer_address(peer);
  MIB_TCPROW row{};
  row.dwLocalAddr = from.sin_addr.s_addr;
  row.dwLocalPort = from.sin_port;
  row.dwRemoteAddr = htonl(INADDR_LOOPBACK);
  row.dwRemotePort = htons(listen_port);
  return GetTcpEntrySocket(&row, socket, nullptr);
}

std::string peer_text(uint64_t peer) {
  sockaddr_in from = peer_address(peer);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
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
  std::unordered_map<uint64_t, tcp_claim> links;
  std::unordered_map<uint32_t, std::shared_ptr<socktcp>> paired;
  {
    std::lock_guard lock(m_tcp_lock);
    links.swap(m_map_tcp_addr);
    paired.swap(m_map_tcp_link);
    m_map_tcp_id.clear();
    m_young.clear();
  }
  for (auto& [peer, waiting] : links) waiting.link->close();
  for (auto& [id, link] : paired) link->close();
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

bool server_mgr::create_tcp(uint64_t id, nfapi::NF_TCP_CONN_INFO& info, const std::shared_ptr<process_rule>& rule,
                            uint64_t socket) {
  uint8_t dest[16], src[16];
  ipv4_of(info.remoteAddress, dest);
  ipv4_of(info.localAddress, src);
  const std::string rule_name = rule ? rule->name : std::string();
  const std::string default_tag = rule ? rule->default_tag : std::string();
  if (socket == 0) {
    // Without the socket's name nothing could tell its connection to the listener from another.
    LOG_WRITE(LOG_LEVEL_WARNING, "create_tcp false id:%lld, rule name:%s, remote:%d.%d.%d.%d:%d (no socket)",
              static_cast<long long>(id), rule_name.c_str(), dest[4], dest[5], dest[6], dest[7], port_host(dest));
    return false;
  }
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
  // Only the connection of the program's own socket, from its address, takes the link.
  const uint64_t peer = peer_key(info.localAddress);
  std::shared_ptr<socktcp> replaced;
  {
    std::lock_guard lock(m_tcp_lock);
    tcp_claim& waiting = m_map_tcp_addr[peer];
    replaced = std::move(waiting.link);
    waiting = tcp_claim{link, socket};
    m_map_tcp_id[id] = link;
    if (replaced) m_young.erase(replaced.get());
  }
  watch_link(link, peer);
  // The later decision for the same address wins it: nothing can take the earlier one's link.
  if (replaced) {
    replaced->expire(false);
    forget_unpaired(replaced, peer);
  }
  return true;
}

void server_mgr::watch_link(const std::shared_ptr<socktcp>& link, uint64_t peer) {
  young_link young{link, GetTickCount64()};
  young.peer = peer;
  std::lock_guard lock(m_tcp_lock);
  m_young[link.get()] = young;
}

void server_mgr::tcp_closed(uint64_t id) {
  std::lock_guard lock(m_tcp_lock);
  auto byid = m_map_tcp_id.find(id);
  if (byid == m_map_tcp_id.end()) return;
  auto link = byid->second.lock();
  if (!link) return;
  auto young = m_young.find(link.get());
  if (young != m_young.end() && young->second.closed_at == 0)
    young->second.closed_at = std::max<uint64_t>(1, GetTickCount64());
}

// Runs on an association task thread every sweep period: no relay link waits for ever on a
// server that went silent mid-handshake or on a game connection that never arrived.
void server_mgr::sweep_young_links() {
  struct end {
    std::shared_ptr<socktcp> link;
    bool handshake;  // its handshake time-out, else nothing can take it any more
    uint64_t peer;
  };
  std::vector<end> due;
  struct look {
    std::shared_ptr<socktcp> link;
    uint64_t peer;
    uint64_t socket;  // the program's
    bool closed;      // the program closed its connection
  };
  std::vector<look> looks;  // unpaired links: can their connection still come?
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
      auto claim = it->second.peer && !paired ? m_map_tcp_addr.find(it->second.peer) : m_map_tcp_addr.end();
      const bool waiting = claim != m_map_tcp_addr.end() && claim->second.link == link;
      // A connection the program still holds can still come, however late the listener
      // delivers it (dropped here, the program would see the end of a stream it never got);
      // one it closed may still wait in the listener's queue for a while.
      const uint64_t closed_for = it->second.closed_at && now > it->second.closed_at ? now - it->second.closed_at : 0;
      if (waiting && it->second.closed_at && closed_for >= m_timing.unpaired_grace_ms) {
        due.push_back({link, false, it->second.peer});
        it = m_young.erase(it);
        continue;
      }
      // Whether its connection can still come: once after the program's close notice, and every
      // pairing time-out without one (a notice may never come).
      const uint64_t looked_for = now > it->second.looked_at ? now - it->second.looked_at : 0;
      if (waiting && (it->second.closed_at ? it->second.looked_at <= it->second.closed_at
                                           : age >= m_timing.unpaired_grace_ms &&
                                                 looked_for >= m_timing.unpaired_grace_ms)) {
        it->second.looked_at = now;
        looks.push_back({link, it->second.peer, claim->second.socket, it->second.closed_at != 0});
      }
      // The handshake ceiling is time without progress: a server that answers, slowly, is not hung;
      // nor is one we do not hear because we hold its answer back on another link (only the
      // limit without a byte of this link's own applies then).
      bool handshake_due = step != socktcp::STEP_RELAY && step != socktcp::STEP_CLOSED &&
                           step != socktcp::STEP_CLOSED5 &&
                           link->handshake_stalled(now, m_timing.handshake_timeout_ms, m_timing.handshake_limit_ms);
      if (handshake_due && !link->handshake_stalled(now, UINT32_MAX, m_timing.handshake_limit_ms) &&
          server_held_back(*link))
        handshake_due = false;
      if (handshake_due) due.push_back({link, true, it->second.peer});
      bool settled = step == socktcp::STEP_RELAY || step == socktcp::STEP_CLOSED || step == socktcp::STEP_CLOSED5 ||
                     handshake_due;
      // An unpaired link stays watched until it is paired or its pairing time-out forgets it.
      if (settled && (paired || check_link))
        it = m_young.erase(it);
      else
        ++it;
    }
  }
  // Outside the lock: the looks ask the system, closing reaches the pool and, later, the
  // manager's own callbacks.
  for (auto& [link, peer, socket, closed] : looks) {
    if (connection_can_come(peer, socket, closed)) continue;
    std::lock_guard lock(m_tcp_lock);
    auto it = m_young.find(link.get());
    auto claim = m_map_tcp_addr.find(peer);
    if (it == m_young.end() || claim == m_map_tcp_addr.end() || claim->second.link != link) continue;  // taken
    m_young.erase(it);
    due.push_back({link, false, peer});
  }
  for (auto& [link, handshake, peer] : due) {
    link->expire(handshake);
    if (!handshake) forget_unpaired(link, peer);
  }
}

bool server_mgr::server_held_back(const socktcp& link) const {
  auto srv = link.relay_server();
  if (!srv) return false;
  for (const auto& [id, other] : m_map_tcp_link) {
    if (!other || other.get() == &link || other->relay_server() != srv) continue;
    uint32_t outgoing = other->outgoing_link();
    // The pool calls back under none of its locks: asking it under m_tcp_lock is safe.
    if (outgoing && TcpPool::exists() && TcpPool::instance().recv_paused(outgoing)) return true;
  }
  return false;
}

// A link whose game connection never came is dropped from the tables (it holds no local link).
void server_mgr::forget_unpaired(const std::shared_ptr<socktcp>& link, uint64_t peer) {
  link->close();
  std::lock_guard lock(m_tcp_lock);
  auto waiting = m_map_tcp_addr.find(peer);
  if (waiting != m_map_tcp_addr.end() && waiting->second.link == link) m_map_tcp_addr.erase(waiting);
  auto byid = m_map_tcp_id.find(link->nf_id());
  if (byid != m_map_tcp_id.end() && byid->second.lock() == link) m_map_tcp_id.erase(byid);
}

// Whether the game's connection from `peer` can still reach the listener. Once the program closed
// its socket only a connection it made before can, and that one is there (from its connect to
// the end of its TIME_WAIT), made by its socket `socket`: what the kernel cannot show could not
// be paired either. Before, its socket may still connect while it holds the address.
bool server_mgr::connection_can_come(uint64_t peer, uint64_t socket, bool program_closed) {
  sockaddr_in from = peer_address(peer);
  if (from.sin_addr.s_addr == 0) return false;  // no IPv4 connection comes from there
  if (!program_closed) return local_address_held(from);
  ULONGLONG found = 0;
  return connection_from(peer, m_listen_port, &found) == NO_ERROR && found == socket;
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
  // An accept delivered while uninit runs: the stop has closed (or is closing) every link, so
  // this connection is cut too rather than left open with nobody relaying it.
  if (listener_id != m_listen_id) {
    pool_reset(new_id);
    return;
  }
  std::string ip;
  uint16_t port = 0;
  in_addr from{};
  if (!TcpPool::instance().remote_address(new_id, ip, port) || inet_pton(AF_INET, ip.c_str(), &from) != 1) {
    LOG_WRITE(LOG_LEVEL_WARNING, "server_mgr on_tcp_accepted no linker find local:%s:%d", ip.c_str(), port);
    pool_reset(new_id);
    return;
  }
  // Nothing can claim a connection later that claims nothing now (its decision came before its
  // connect): it gets no byte and is reset at once, holding no descriptor of the engine's.
  std::shared_ptr<socktcp> link = claim_link(new_id, peer_key(from.s_addr, htons(port)));
  if (!link) {
    pool_reset(new_id);
    return;
  }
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
  // Paired just as uninit closed the link: its close found no game side yet, this one cuts it.
  if (m_stopped) link->close();
}

std::shared_ptr<socktcp> server_mgr::claim_link(uint32_t new_id, uint64_t peer) {
  uint64_t socket = 0;
  {
    std::lock_guard lock(m_tcp_lock);
    auto it = m_map_tcp_addr.find(peer);
    if (it != m_map_tcp_addr.end()) socket = it->second.socket;
  }
  if (socket == 0) {
    LOG_WRITE(LOG_LEVEL_WARNING, "server_mgr on_tcp_accepted no linker find local:%s", peer_text(peer).c_str());
    return nullptr;
  }
  // Only the program's very socket: another at its address (both set SO_REUSEADDR, or the
  // program's went) is not the program's, whatever its account, and a connection the kernel cannot
  // name is nobody's. Asked outside the lock: one look-up by the ends.
  ULONGLONG connecting = 0;
  DWORD looked = connection_from(peer, m_listen_port, &connecting);
  if (looked != NO_ERROR || connecting != socket) {
    if (looked != NO_ERROR)
      LOG_WRITE(LOG_LEVEL_WARNING, "server_mgr on_tcp_accepted refused local:%s, its socket not found (error %u)",
                peer_text(peer).c_str(), static_cast<unsigned>(looked));
    else
      LOG_WRITE(LOG_LEVEL_WARNING, "server_mgr on_tcp_accepted refused local:%s socket:%llx, not %llx",
                peer_text(peer).c_str(), static_cast<unsigned long long>(connecting),
                static_cast<unsigned long long>(socket));
    return nullptr;
  }
  std::lock_guard lock(m_tcp_lock);
  auto it = m_map_tcp_addr.find(peer);
  if (it == m_map_tcp_addr.end() || it->second.socket != socket) {  // taken, or decided anew
    LOG_WRITE(LOG_LEVEL_WARNING, "server_mgr on_tcp_accepted refused local:%s, its link taken meanwhile",
              peer_text(peer).c_str());
    return nullptr;
  }
  std::shared_ptr<socktcp> link = std::move(it->second.link);
  m_map_tcp_addr.erase(it);
  m_map_tcp_link[new_id] = link;
  return link;
}

void server_mgr::close_tcp(uint32_t link_id) {
  std::shared_ptr<socktcp> link;
  try {
    std::lock_guard lock(m_tcp_lock);
    auto it = m_map_tcp_link.find(link_id);
    if (it == m_map_tcp_link.end() || !it->second) return;
    link = it->second;
    m_map_tcp_link.erase(it);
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
  return m_map_tcp_addr.size();
}
