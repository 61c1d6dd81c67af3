// The start-up reachability check: at every start_proxy one relayed TCP connection through the
// "default" acceleration server to each configured check endpoint; check_domain reports whether
// all of them connected. Also the local web-proxy probes of set_nginx_statu.
//
//   auto c = std::make_shared<check>();
//   c->init(endpoints);              // starts the worker thread (it holds a reference to c)
//   bool ok = c->wait_result(5);     // check_domain(5)
//   c->join_and_clear();             // stop_proxy: waits for the thread without limit
//
// Thread-safety: init, wait_result and join_and_clear are called by the exports, one thread at a
// time; the worker thread touches only the endpoint copy and the promise.
#pragma once
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "ustd/thread.h"

struct check_timing {
  uint32_t handshake_wait_ms = 3000;  // a check link's handshake
};

class check : public std::enable_shared_from_this<check> {
 public:
  check() = default;
  explicit check(const check_timing& timing) : m_timing(timing) {}
  ~check();

  // Copies the endpoints and starts the worker thread. False when the thread cannot start (the
  // result is then false).
  bool init(const std::vector<check_domain_config>& endpoints);
  // check_domain: waits up to `seconds` for the result; a consumed result is answered again.
  bool wait_result(uint32_t seconds);
  // stop_proxy: waits for the worker without limit, then clears the result and the endpoints.
  void join_and_clear();
  bool running();

 private:
  void run();

  check_timing m_timing;
  std::atomic<bool> m_result{true};
  std::promise<bool> m_promise;
  std::future<bool> m_future;
  std::vector<check_domain_config> m_endpoints;
  std::mutex m_thread_lock;
  ustd::Thread m_thread;
};

// Probes of the local web proxy: a GET of "http(s)://127.0.0.1:<port>" with the given Host
// header; reachable when the transfer completes with 200, 404 or 400. Only 127.0.0.1 is asked and
// nothing but the status is trusted, so the certificate is not verified.
bool probe_local_http(uint16_t port, const std::string& host_header, long timeout_seconds = 10);
bool probe_local_https(uint16_t port, const std::string& host_header, long timeout_seconds = 10);
