// server: one configured acceleration server and everything the library opens towards it: the
// TCP relay links (socktcp), the UDP association (conn_id, relay port) made by a
// sockudp_handshake, the SOCKS5 credentials (replaced at run time by fresh_token), the keep-alive
// statistics and the download band limit.
//
// Always owned through a shared pointer: links and handshakes hold weak references to it, the
// pool callbacks of its TCP links hold strong ones.
//
// Thread-safety: create_tcp runs on interception threads; the link callbacks and down_limited on
// completion-port workers; udp_associate, check_udp and show_udp_info on association task
// threads; refresh_limited on the refresh thread; fresh_token's set_token on an export thread;
// uninit on the stopping thread. m_tcp_mutex guards m_tcp_links, m_token_lock the credentials;
// budgets, association and counters are atomics. No link is called while m_tcp_mutex is held.
// The download limit holds back a link's next receive (TcpPool::pause_recv); nothing sleeps.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"

class socktcp;
class sockudp_impl;

class server : public std::enable_shared_from_this<server> {
 public:
  static constexpr int64_t kBudgetCap = 0x1200000;  // 18874368 bytes

  // Sets every field as the server manager's initialisation does (config copy, address,
  // credentials, maxima, wait factor, full budgets, no association).
  explicit server(const server_config& config);

  std::shared_ptr<socktcp> create_tcp();
  // True when the server has a UDP association; otherwise runs one handshake and waits up to
  // `seconds` for it.
  bool udp_associate(uint32_t seconds);
  // 2 minus the ready UDP relay sockets waiting for reuse (none are kept yet: 2).
  int check_udp();
  // Every report period: logs the keep-alive figures of the period and resets them.
  void show_udp_info();
  void get_token(std::string& user, std::string& password);
  void set_token(const std::string& user, const std::string& password);  // fresh_token

  void on_tcp_connect(uint32_t id, int status);
  void on_tcp_close(uint32_t id);
  void on_tcp_accepted(uint32_t id, uint32_t new_id);
  void on_tcp_recv(uint32_t id, void* data, int length);
  std::shared_ptr<socktcp> find_tcp_link(uint32_t id);

  void refresh_limited();         // every refresh period (50 ms); resumes throttled links
  // Charges received bytes to the download budget. When the budget is spent, returns the
  // longest time (ms) the link's next receive may wait: N x P x 50, N the wait factor, P the
  // bytes over the limit per refresh, at least 1. 0: no wait. Never blocks.
  uint32_t down_limited(uint32_t bytes);
  // Holds back a link's next receive until a refresh renews the budget, or at most wait_ms
  // (GetTickCount), checked at every refresh. No thread waits.
  void throttle(uint32_t link_id, uint32_t wait_ms);
  size_t throttled_count();
  void uninit();

  const server_config& config() const { return m_config; }
  uint32_t addr() const { return m_addr; }  // network order, 0 when server_ip is no IPv4 text
  uint32_t conn_id() const { return m_conn_id.load(); }
  uint16_t relay_port() const { return m_relay_port.load(); }
  std::string local_addr();
  size_t tcp_link_count();
  int64_t down_budget() const { return m_down_limited.load(); }
  int64_t down_max() const { return m_down_max; }
  void add_ping_reply(uint32_t delay_ms);
  void add_ping_sent() { m_ping_sent.fetch_add(1); }
  // A relay socket's datagram was refused for `conn_id` (defined in sockudp_ex.cpp): when it is
  // still the current association, it is forgotten. Any thread.
  void report_connid_error(uint32_t conn_id);

  // UDP relay sockets (defined in server_udp.cpp). get_udp: the endpoint's relay socket, taken
  // from the waiting ones or made on the association (made first when missing, waiting up to
  // udp_assoc_seconds); `needs` grows by the waiting sockets taken. close_udp: the endpoint's
  // socket is given back (kept for reuse when ready, at most 5). Interception and DNS threads.
  std::shared_ptr<sockudp_impl> get_udp(uint64_t endpoint_id, int& needs, uint16_t local_port);
  void close_udp(uint64_t endpoint_id);
  // show_udp_info's socket part: retired sockets closed, keep-alive pings sent. Association threads.
  void udp_keep_alive();
  void close_all_udp();  // uninit and rejected associations
  size_t udp_link_count();
  size_t udp_waiting_count();
  uint32_t udp_assoc_seconds = 10;
  // When a relay link last heard from this server (GetTickCount64): a connect made, or any byte
  // received. A handshake that waits while the server answers other links is slow, not hung.
  void heard_from();
  uint64_t heard_at() const { return m_heard_at.load(std::memory_order_relaxed); }

  // Test hook: the factor of the throttle wait (processor count, at least 2).
  void set_wait_factor(uint32_t factor) { m_wait_factor = factor; }

 private:
  server_config m_config;
  uint32_t m_addr = 0;
  std::atomic<int64_t> m_up_limited{kBudgetCap};
  std::atomic<int64_t> m_down_limited{kBudgetCap};
  int64_t m_up_max = 0;
  int64_t m_down_max = 0;
  uint32_t m_wait_factor = 2;
  std::mutex m_limit_mutex;
  std::unordered_map<uint32_t, uint64_t> m_throttled;  // link -> latest resume tick, under m_limit_mutex
  std::shared_mutex m_token_lock;
  std::string m_user;
  std::string m_password;
  std::recursive_mutex m_tcp_mutex;
  std::unordered_map<uint32_t, std::shared_ptr<socktcp>> m_tcp_links;
  std::mutex m_assoc_lock;  // one association handshake at a time; guards m_local_addr
  std::string m_local_addr = "0.0.0.0";
  std::atomic<uint32_t> m_conn_id{0};
  std::atomic<uint16_t> m_relay_port{0};
  std::atomic<uint32_t> m_ping_sum{0};
  std::atomic<uint32_t> m_ping_recv{0};
  std::atomic<uint32_t> m_ping_sent{0};
  std::atomic<uint64_t> m_heard_at{0};
  std::recursive_mutex m_udp_mutex;  // the three UDP socket collections
  std::unordered_map<uint64_t, std::shared_ptr<sockudp_impl>> m_udp_links;
  std::deque<std::shared_ptr<sockudp_impl>> m_deque_udp;
  std::vector<std::shared_ptr<sockudp_impl>> m_retired_udp;
};
