// The acceleration server's UDP relay sockets: one per game endpoint, made on the server's UDP
// association, given back when the endpoint closes and kept for reuse while ready.
#include <vector>

#include "server.h"
#include "sockudp_ex.h"
#include "ustd/logger.h"

namespace {
constexpr size_t kMaxWaiting = 5;
}

std::shared_ptr<sockudp_impl> server::get_udp(uint64_t endpoint_id, int& needs, uint16_t local_port) {
  std::vector<std::shared_ptr<sockudp_impl>> dead;
  std::shared_ptr<sockudp_impl> found;
  {
    std::lock_guard lock(m_udp_mutex);
    auto it = m_udp_links.find(endpoint_id);
    if (it != m_udp_links.end()) {
      if (it->second && it->second->state() != 5) return it->second;
      dead.push_back(it->second);
      m_udp_links.erase(it);
    }
    while (!m_deque_udp.empty() && !found) {
      std::shared_ptr<sockudp_impl> s = m_deque_udp.front();
      m_deque_udp.pop_front();
      ++needs;
      if (s && s->state() == 4) {
        m_udp_links[endpoint_id] = s;
        s->bind_endpoint(endpoint_id, local_port);
        found = s;
      } else {
        dead.push_back(s);
      }
    }
  }
  for (auto& s : dead)
    if (s) s->close();
  if (found) return found;
  // The association may take seconds: it is waited for without m_udp_mutex, which the
  // completion-port workers need (report_connid_error) and every other endpoint too.
  if (udp_associate(udp_assoc_seconds)) {
    std::shared_ptr<sockudp_impl> s;
    if (m_config.encry == "over_tcp")
      s = std::make_shared<sockudp_over_tcp>(weak_from_this());
    else
      s = std::make_shared<sockudp>(weak_from_this());
    if (s->init(m_config.server_ip, m_relay_port.load(), m_conn_id.load(), m_config.encry, local_addr())) {
      std::shared_ptr<sockudp_impl> other;
      {
        std::lock_guard lock(m_udp_mutex);
        auto it = m_udp_links.find(endpoint_id);
        if (it != m_udp_links.end() && it->second && it->second->state() != 5) {
          other = it->second;  // another thread of the same endpoint was first
        } else {
          m_udp_links[endpoint_id] = s;
          s->bind_endpoint(endpoint_id, local_port);
          return s;
        }
      }
      s->close();
      return other;
    }
    s->close();
  }
  LOG_WRITE(LOG_LEVEL_WARNING, "server get_udp null id:%lld, needs:%d", static_cast<long long>(endpoint_id), needs);
  return nullptr;
}

void server::close_udp(uint64_t endpoint_id) {
  std::lock_guard lock(m_udp_mutex);
  auto it = m_udp_links.find(endpoint_id);
  if (it == m_udp_links.end()) return;
  LOG_WRITE(LOG_LEVEL_INFO, "server close_udp id:%lld m_deque_udp size:%d", static_cast<long long>(endpoint_id),
            static_cast<int>(m_deque_udp.size()));
  std::shared_ptr<sockudp_impl> s = it->second;
  m_udp_links.erase(it);
  if (!s) return;
  s->bind_endpoint(0, 0);
  if (s->state() == 4 && m_deque_udp.size() < kMaxWaiting)
    m_deque_udp.push_back(s);
  else
    m_retired_udp.push_back(s);
}

int server::check_udp() {
  std::lock_guard lock(m_udp_mutex);
  while (!m_deque_udp.empty() && (!m_deque_udp.front() || m_deque_udp.front()->state() != 4)) {
    if (m_deque_udp.front()) m_deque_udp.front()->close();
    m_deque_udp.pop_front();
  }
  LOG_WRITE(LOG_LEVEL_TRACE, "server check_udp deque_udp size:%d", static_cast<int>(m_deque_udp.size()));
  return 2 - static_cast<int>(m_deque_udp.size());
}

void server::udp_keep_alive() {
  std::vector<std::shared_ptr<sockudp_impl>> sockets;
  {
    std::lock_guard lock(m_udp_mutex);
    for (auto& s : m_retired_udp)
      if (s) s->close();
    m_retired_udp.clear();
    sockets.assign(m_deque_udp.begin(), m_deque_udp.end());
    for (auto& [id, s] : m_udp_links) sockets.push_back(s);
  }
  // Pings go out without the lock: a send may fail and close its link, whose callback comes back.
  for (auto& s : sockets)
    if (s && s->keep_alive()) add_ping_sent();
}

void server::close_all_udp() {
  std::vector<std::shared_ptr<sockudp_impl>> sockets;
  {
    std::lock_guard lock(m_udp_mutex);
    sockets.assign(m_deque_udp.begin(), m_deque_udp.end());
    for (auto& [id, s] : m_udp_links) sockets.push_back(s);
    m_deque_udp.clear();
    m_udp_links.clear();
  }
  for (auto& s : sockets)
    if (s) s->close();
}

size_t server::udp_link_count() {
  std::lock_guard lock(m_udp_mutex);
  return m_udp_links.size();
}

size_t server::udp_waiting_count() {
  std::lock_guard lock(m_udp_mutex);
  return m_deque_udp.size();
}

// A rejected association is forgotten with every socket made on it; the next get_udp makes a new
// one.
void server::report_connid_error(uint32_t conn_id) {
  uint32_t expected = conn_id;
  if (conn_id == 0 || !m_conn_id.compare_exchange_strong(expected, 0)) return;
  m_relay_port = 0;
  // Logged before the sockets close: whoever sees them closed finds the reason in the log.
  LOG_WRITE(LOG_LEVEL_WARNING, "server[%s] report_connid_error conn_id:%d", m_config.tag.c_str(),
            static_cast<int>(conn_id));
  close_all_udp();
}
