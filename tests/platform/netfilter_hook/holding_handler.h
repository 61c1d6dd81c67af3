// A pass-through handler (pass_filter.h) whose TCP connect decisions, while it is told to hold,
// each wait in the handler until the test releases them; it records which connections it was
// told were closed.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "pass_filter.h"

namespace hook_test {

class holding_handler : public pass_handler {
 public:
  void tcpConnectRequest(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) override {
    pass_handler::tcpConnectRequest(id, info);
    std::unique_lock g(m_lock);
    if (!m_holding) return;
    m_last_held = id;
    int mine = ++m_held;
    m_changed.notify_all();
    m_changed.wait(g, [&] { return !m_holding || m_released >= mine; });
  }
  void tcpClosed(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) override {
    {
      std::lock_guard g(m_lock);
      m_closed.insert(id);
    }
    pass_handler::tcpClosed(id, info);
  }
  void hold(bool on) {
    std::lock_guard g(m_lock);
    m_holding = on;
    m_changed.notify_all();
  }
  // True once `n` decisions have been held in all (at most a minute).
  bool wait_held(int n) {
    std::unique_lock g(m_lock);
    return m_changed.wait_for(g, std::chrono::seconds(60), [&] { return m_held >= n; });
  }
  // The connection of the last decision held.
  ENDPOINT_ID last_held() {
    std::lock_guard g(m_lock);
    return m_last_held;
  }
  // tcpClosed came for the connection `id`.
  bool closed(ENDPOINT_ID id) {
    std::lock_guard g(m_lock);
    return m_closed.count(id) != 0;
  }
  void release_one() {
    std::lock_guard g(m_lock);
    ++m_released;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_holding = false;
  int m_held = 0, m_released = 0;
  ENDPOINT_ID m_last_held = 0;
  std::set<ENDPOINT_ID> m_closed;
};

}  // namespace hook_test
