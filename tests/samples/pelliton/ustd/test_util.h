// Helpers of the relay engine tests: a fresh temporary folder, waiting for a condition with a
// generous limit (never a pass condition on time), a capture of the engine's log sink, a gate
// that holds an engine thread where a test hook runs, and work on a thread of its own.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ustd/iocp.h"

namespace testutil {

inline std::string make_temp_dir() {
  char tmpl[] = "/tmp/pelliton_ustd_XXXXXX";
  char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

// Polls `done` until it holds or 60 s pass (a hang guard, not a timing condition).
inline bool wait_for(const std::function<bool()>& done, int limit_ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct LogLine {
  int level;
  unsigned code;
  std::string text;
};

// Captures the engine log sink for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    ustd::net::iocp::set_log_callback([this](int level, unsigned code, const std::string& text) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_lines.push_back({level, code, text});
    });
  }
  ~LogCapture() { ustd::net::iocp::set_log_callback(nullptr); }
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
  }
  bool has(const std::string& text, int level = -1) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& l : m_lines)
      if (l.text == text && (level < 0 || l.level == level)) return true;
    return false;
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& l : m_lines)
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<LogLine> m_lines;
};

// Holds the thread that calls hold() (the first one only) until release(), so that a test can
// look at what the rest of the engine does meanwhile. A hold ends by itself after 60 s, so a
// test that fails never hangs.
class Gate {
 public:
  // Called on the thread to hold; later calls return at once.
  void hold() {
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_entered) return;
    m_entered = true;
    m_cond.notify_all();
    m_cond.wait_for(guard, std::chrono::seconds(60), [this] { return m_released; });
  }
  // Whether a thread came to hold() within 60 s.
  bool wait_entered() {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_cond.wait_for(guard, std::chrono::seconds(60), [this] { return m_entered; });
  }
  bool entered() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entered;
  }
  void release() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_released = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_entered = false;
  bool m_released = false;
};

// Runs `work` on a thread of its own; done() waits for it to finish, at most `limit_ms`
// (whether it did is the answer; the thread is joined by the destructor either way).
class Worker {
 public:
  explicit Worker(std::function<void()> work)
      : m_thread([this, work = std::move(work)] {
          work();
          std::lock_guard<std::mutex> guard(m_lock);
          m_done = true;
          m_cond.notify_all();
        }) {}
  ~Worker() { m_thread.join(); }
  bool done(int limit_ms = 20000) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_cond.wait_for(guard, std::chrono::milliseconds(limit_ms), [this] { return m_done; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_done = false;
  std::thread m_thread;
};

}  // namespace testutil
