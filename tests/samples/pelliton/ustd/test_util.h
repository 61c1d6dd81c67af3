// Helpers of the relay engine tests: a fresh temporary folder, waiting for a condition with a
// generous limit (never a pass condition on time), and a capture of the engine's log sink.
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

}  // namespace testutil
