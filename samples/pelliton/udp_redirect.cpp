// UDP redirection of the server manager: each intercepted UDP endpoint gets a relay socket from
// the acceleration server chosen for its destination, and gives it back when it closes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "dns_server.h"
#include "process_rule.h"
#include "server.h"
#include "server_mgr.h"
#include "sockudp_ex.h"
#include "ustd/logger.h"

namespace {

struct ip4 {
  explicit ip4(uint32_t net) { std::memcpy(b, &net, 4); }
  uint8_t b[4];
};

std::string domain_of(const std::shared_ptr<dns_server>& dns, uint32_t addr_net) {
  if (!dns) return {};
  uint8_t b[4];
  std::memcpy(b, &addr_net, 4);
  return dns->get_domain_by_ip(b);
}

}  // namespace

bool server_mgr::create_udp(uint64_t id, const sockaddr_in& local, const std::shared_ptr<process_rule>& rule) {
  for (const auto& srv : m_vec_servers) m_assoc_tasks.push(assoc_task{3, srv});
  if (rule) {
    ip4 a(local.sin_addr.s_addr);
    LOG_WRITE(LOG_LEVEL_INFO, "create_udp id:%lld, pid:%s, local:%d.%d.%d.%d:%d", static_cast<long long>(id),
              rule->name.c_str(), a.b[0], a.b[1], a.b[2], a.b[3], ntohs(local.sin_port));
  }
  std::lock_guard lock(m_udp_lock);
  m_map_udp_port[id] = local.sin_port;
  return true;
}

std::shared_ptr<sockudp_impl> server_mgr::get_udp(uint64_t id, const sockaddr_in& remote,
                                                  const std::shared_ptr<process_rule>& rule) {
  const uint32_t dest = remote.sin_addr.s_addr;
  const std::string rule_name = rule ? rule->name : std::string();
  const std::string tag = rule ? rule->default_tag : std::string("default");
  ip4 a(dest);
  uint16_t local_port = 0;
  std::shared_ptr<server> cached;
  {
    std::lock_guard lock(m_udp_lock);
    auto p = m_map_udp_port.find(id);
    if (p != m_map_udp_port.end()) local_port = p->second;
    auto c = m_map_server_cache[1].find(dest);
    if (c != m_map_server_cache[1].end()) {
      cached = c->second.lock();
      if (!cached) m_map_server_cache[1].erase(c);
    }
  }
  // Servers are called without the manager's UDP lock: get_udp may wait for an association.
  if (cached) {
    int needs = 0;
    auto sock = cached->get_udp(id, needs, local_port);
    if (needs > 0 && sock)
      LOG_WRITE(LOG_LEVEL_INFO,
                "server_mgr get_udp1 id:%lld asocc udp port:%u, rule name:%s, remote:%d.%d.%d.%d:%d domian:%s (%s)",
                static_cast<long long>(id), sock->local_port(), rule_name.c_str(), a.b[0], a.b[1], a.b[2], a.b[3],
                ntohs(remote.sin_port), domain_of(m_dns_server, dest).c_str(), cached->config().tag.c_str());
    std::lock_guard lock(m_udp_lock);
    m_map_udp_remote.emplace(id, dest);
    return sock;
  }
  auto srv = get_server(&remote, 1, tag);
  int needs = 0;
  std::shared_ptr<sockudp_impl> sock = srv ? srv->get_udp(id, needs, local_port) : nullptr;
  if (!sock) {
    LOG_WRITE(LOG_LEVEL_WARNING, "server_mgr get_udp false id:%lld, rule name:%s, remote:%d.%d.%d.%d:%d (%s)",
              static_cast<long long>(id), rule_name.c_str(), a.b[0], a.b[1], a.b[2], a.b[3], ntohs(remote.sin_port),
              tag.c_str());
    return nullptr;
  }
  LOG_WRITE(LOG_LEVEL_INFO,
            needs > 0 ? "server_mgr get_udp2 id:%lld asocc udp port:%u, rule name:%s, remote:%d.%d.%d.%d:%d domian:%s (%s)"
                      : "server_mgr get_udp id:%lld asocc udp port:%u, rule name:%s, new addr remote:%d.%d.%d.%d:%d "
                        "domian:%s (%s)",
            static_cast<long long>(id), sock->local_port(), rule_name.c_str(), a.b[0], a.b[1], a.b[2], a.b[3],
            ntohs(remote.sin_port), domain_of(m_dns_server, dest).c_str(), srv->config().tag.c_str());
  std::lock_guard lock(m_udp_lock);
  m_map_udp_remote.emplace(id, dest);
  m_map_server_cache[1].emplace(dest, srv);
  return sock;
}

void server_mgr::close_udp(uint64_t id) {
  std::shared_ptr<server> srv;
  {
    std::lock_guard lock(m_udp_lock);
    auto r = m_map_udp_remote.find(id);
    if (r != m_map_udp_remote.end()) {
      auto c = m_map_server_cache[1].find(r->second);
      if (c != m_map_server_cache[1].end()) {
        srv = c->second.lock();
        if (!srv) m_map_server_cache[1].erase(c);
      }
      m_map_udp_remote.erase(r);
    }
    m_map_udp_port.erase(id);
  }
  if (srv) srv->close_udp(id);
}

std::shared_ptr<sockudp_impl> server_mgr::get_dns(uint64_t id, const sockaddr_in& upstream) {
  const uint32_t dest = upstream.sin_addr.s_addr;
  ip4 a(dest);
  std::shared_ptr<server> srv;
  {
    std::lock_guard lock(m_udp_lock);
    auto c = m_map_server_cache[1].find(dest);
    if (c != m_map_server_cache[1].end()) {
      srv = c->second.lock();
      if (!srv) m_map_server_cache[1].erase(c);
    }
  }
  bool fresh = false;
  if (!srv) {
    srv = get_server(&upstream, 1, "default");
    if (!srv || srv->addr() == dest) return nullptr;
    fresh = true;
  }
  int needs = 0;
  auto sock = srv->get_udp(id, needs, 0);
  if (needs > 0)
    LOG_WRITE(LOG_LEVEL_INFO, "server_mgr get_dns_sock%d id:%lld, remote:%d.%d.%d.%d:%d (%s)", fresh ? 2 : 1,
              static_cast<long long>(id), a.b[0], a.b[1], a.b[2], a.b[3], ntohs(upstream.sin_port),
              srv->config().tag.c_str());
  std::lock_guard lock(m_udp_lock);
  m_map_udp_remote.emplace(id, dest);
  if (fresh) m_map_server_cache[1].emplace(dest, srv);
  return sock;
}
