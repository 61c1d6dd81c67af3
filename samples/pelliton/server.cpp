#include "server.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "socktcp.h"
#include "sockudp_handshake.h"
#include "utils.h"
#include "ustd/logger.h"
#include "ustd/tcp_pool.h"
#include "ustd/thread.h"

using ustd::net::iocp::tcp::TcpPool;

server::server(const server_config& config) : m_config(config) {
  uint32_t host = 0;
  if (parse_ipv4(config.server_ip, host)) {
    uint8_t b[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16), static_cast<uint8_t>(host >> 8),
                    static_cast<uint8_t>(host)};
    std::memcpy(&m_addr, b, 4);
  }
  m_user = config.name;
  m_password = config.password;
  m_up_max = static_cast<int64_t>(config.up_limited) * 50;
  m_down_max = static_cast<int64_t>(config.down_limited) * 50;
  m_wait_factor = static_cast<uint32_t>(ustd::detail::default_worker_count());
}

void server::get_token(std::string& user, std::string& password) {
  std::shared_lock lock(m_token_lock);
  user = m_user;
  password = m_password;
}

void server::set_token(const std::string& user, const std::string& password) {
  std::unique_lock lock(m_token_lock);
  m_user = user;
  m_password = password;
}

std::string server::local_addr() {
  std::lock_guard lock(m_assoc_lock);
  return m_local_addr;
}

void server::heard_from() { m_heard_at.store(GetTickCount64(), std::memory_order_relaxed); }

std::shared_ptr<socktcp> server::create_tcp() {
  auto link = std::make_shared<socktcp>(weak_from_this());
  std::string user, password;
  get_token(user, password);
  uint32_t id = link->init(m_config.server_ip, static_cast<uint16_t>(m_config.server_port), user, password, m_config.encry);
  if (id == 0) return nullptr;
  std::lock_guard lock(m_tcp_mutex);
  m_tcp_links[id] = link;
  return link;
}

bool server::udp_associate(uint32_t seconds) {
  if (m_relay_port.load() != 0) return true;
  std::lock_guard assoc(m_assoc_lock);
  if (m_relay_port.load() != 0) return true;
  auto hs = std::make_shared<sockudp_handshake>(weak_from_this());
  std::string user, password;
  get_token(user, password);
  uint32_t link = hs->init(m_config.server_ip, static_cast<uint16_t>(m_config.server_port), user, password, m_config.encry);
  if (link == 0) return false;
  ustd::net::iocp::tcp_connect(link, hs->host(), hs->port());
  auto future = hs->future();
  bool ready = future.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  bool ok = false;
  if (ready) {
    try {
      ok = future.get() == sockudp_handshake::STEP_DONE;
    } catch (const std::future_error&) {
      ok = false;
    }
  }
  if (ok) {
    std::string ip;
    uint16_t port = 0;
    uint32_t id = hs->link_id();
    if (id && TcpPool::instance().local_address(id, ip, port)) m_local_addr = ip;
    m_conn_id = hs->conn_id();
    m_relay_port = hs->relay_port();
  }
  hs->close();  // the association lives on; the control connection is not needed any more
  return ok;
}

void server::add_ping_reply(uint32_t delay_ms) {
  m_ping_sum.fetch_add(delay_ms);
  m_ping_recv.fetch_add(1);
}

void server::show_udp_info() {
  uint32_t sent = m_ping_sent.load(), recv = m_ping_recv.load(), sum = m_ping_sum.load();
  if (sent != 0) {
    int average = recv ? static_cast<int>(sum / recv) : -1;
    double loss = (static_cast<double>(sent) - recv) * 100.0 / sent;
    LOG_WRITE(recv != sent ? LOG_LEVEL_WARNING : LOG_LEVEL_INFO, "server[%s] udp_ping_av:%dms udp_lost:%f%%",
              m_config.tag.c_str(), average, loss);
  }
  m_ping_sent = 0;
  m_ping_recv = 0;
  m_ping_sum = 0;
  udp_keep_alive();
}

std::shared_ptr<socktcp> server::find_tcp_link(uint32_t id) {
  std::lock_guard lock(m_tcp_mutex);
  auto it = m_tcp_links.find(id);
  return it == m_tcp_links.end() ? nullptr : it->second;
}

size_t server::tcp_link_count() {
  std::lock_guard lock(m_tcp_mutex);
  return m_tcp_links.size();
}

void server::on_tcp_connect(uint32_t id, int status) {
  if (auto link = find_tcp_link(id))
    link->on_tcp_connect(id, status);
  else
    LOG_WRITE(LOG_LEVEL_WARNING, "server on_tcp_connect tcp_link not found:%d", id);
}

void server::on_tcp_close(uint32_t id) {
  if (auto link = find_tcp_link(id))
    link->on_tcp_close(id);
  else
    LOG_WRITE(LOG_LEVEL_WARNING, "server on_tcp_close tcp_link not found:%d", id);
  std::shared_ptr<socktcp> released;
  {
    std::lock_guard lock(m_tcp_mutex);
    auto it = m_tcp_links.find(id);
    if (it != m_tcp_links.end()) {
      released = std::move(it->second);
      m_tcp_links.erase(it);
    }
  }
  // `released` may be the last owner: the link is destroyed here, outside the lock.
}

void server::on_tcp_accepted(uint32_t id, uint32_t new_id) {
  if (auto link = find_tcp_link(id))
    link->on_tcp_accepted(id, new_id);
  else
    LOG_WRITE(LOG_LEVEL_WARNING, "server on_tcp_accepted tcp_link not found:%d", id);
}

void server::on_tcp_recv(uint32_t id, void* data, int length) {
  if (auto link = find_tcp_link(id)) {
    link->on_tcp_recv(id, data, length);
    return;
  }
  TcpPool::instance().reset(id);  // nobody relays it
  LOG_WRITE(LOG_LEVEL_WARNING, "server on_tcp_recv tcp_link not found:%d", id);
}

static int64_t refreshed(std::atomic<int64_t>& budget, int64_t add) {
  int64_t current = budget.load();
  int64_t next;
  do {
    next = current + add < server::kBudgetCap ? current + add : server::kBudgetCap;
  } while (!budget.compare_exchange_weak(current, next));
  return next;
}

void server::refresh_limited() {
  LOG_WRITE(LOG_LEVEL_DEBUG, "server refresh_limited0 up:%lld up_max:%lld down:%lld down_max:%d",
            static_cast<long long>(m_up_limited.load()), static_cast<long long>(m_up_max),
            static_cast<long long>(m_down_limited.load()), static_cast<int>(m_down_max));
  refreshed(m_up_limited, m_up_max);
  int64_t down = refreshed(m_down_limited, m_down_max);
  LOG_WRITE(LOG_LEVEL_DEBUG, "server refresh_limited1 up:%lld up_max:%lld down:%lld down_max:%d",
            static_cast<long long>(m_up_limited.load()), static_cast<long long>(m_up_max), static_cast<long long>(down),
            static_cast<int>(m_down_max));
  // Pause and resume happen under m_limit_mutex, so a link is never left paused unrecorded
  // (the pool runs no callback inside them).
  std::lock_guard lock(m_limit_mutex);
  uint64_t now = GetTickCount64();
  for (auto it = m_throttled.begin(); it != m_throttled.end();) {
    if (down > 0 || now >= it->second) {
      if (TcpPool::exists()) TcpPool::instance().resume_recv(it->first, TcpPool::kPauseThrottle);
      it = m_throttled.erase(it);
    } else {
      ++it;
    }
  }
}

uint32_t server::down_limited(uint32_t bytes) {
  if (m_down_max == 0) return 0;
  int64_t left = m_down_limited.fetch_sub(bytes) - bytes;
  if (left > 0) return 0;
  LOG_WRITE(LOG_LEVEL_TRACE, "server down_limited bytes:%u, m_down_limited:%lld", bytes, static_cast<long long>(left));
  int64_t parts = static_cast<int64_t>(bytes) / m_down_max;
  if (parts < 1) parts = 1;
  return static_cast<uint32_t>(parts * m_wait_factor * 50);
}

void server::throttle(uint32_t link_id, uint32_t wait_ms) {
  if (!link_id || !wait_ms) return;
  std::lock_guard lock(m_limit_mutex);
  m_throttled[link_id] = GetTickCount64() + wait_ms;
  TcpPool::instance().pause_recv(link_id, TcpPool::kPauseThrottle);
}

size_t server::throttled_count() {
  std::lock_guard lock(m_limit_mutex);
  return m_throttled.size();
}

void server::uninit() {
  close_all_udp();
  {
    std::lock_guard lock(m_limit_mutex);
    m_throttled.clear();
  }
  std::unordered_map<uint32_t, std::shared_ptr<socktcp>> links;
  {
    std::lock_guard lock(m_tcp_mutex);
    links.swap(m_tcp_links);
  }
  // Ended outside the lock: an end runs the link's callbacks, which reach the server manager. A
  // relayed connection still under way is cut, and both of its sides see a reset.
  for (auto& [id, link] : links) link->close();
  links.clear();
}
