// The test filter's handler that answers each datagram with one of the size it asks for, from the
// port it names (datagram_pattern bytes): what the hook's tests of long deliveries talk to.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "datagram_pattern.h"
#include "nfapi_post.h"
#include "pass_filter.h"

namespace hook_test {

// Answers each datagram "<n>" or "<n>@<port>" of a program (a "-" in front changes nothing) with
// an n-byte datagram from 198.51.100.7:<port> (7001 when none is given), posted to the program
// (nf_udpPostReceive); notes each post's status. A datagram "<count>x<n>[,<n>...]@<port>" asks for
// a burst: `count` datagrams posted back to back, the i-th of the i-th size in turn from <port> + i,
// with what after_burst_post set called after each. "+<ms>" at the end of either posts it that
// much later (a reply on its way meanwhile; a thread of its own waits). Any other datagram is
// refused: nothing is posted, and a line on the error output names it.
class sized_reply_handler : public pass_handler {
 public:
  void udpSend(ENDPOINT_ID id, const unsigned char*, const char* buf, int len, NF_UDP_OPTIONS*) override {
    std::string_view text(buf, static_cast<size_t>(len));
    ask a;
    if (!parse(text, a)) {
      refuse(text);
      return;
    }
    if (a.later_ms > 0) {
      std::thread([this, id, a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.later_ms));
        answer(id, a);
      }).detach();
      return;
    }
    answer(id, a);
  }
  std::vector<std::pair<size_t, NF_STATUS>> posts() {
    std::lock_guard g(m_lock);
    return m_posts;
  }
  // `f` is called on the filter's thread after each datagram of a burst that starts from now on,
  // with how many of it are out (a copy of it lives until that burst's end).
  void after_burst_post(std::function<void(size_t)> f) {
    std::lock_guard g(m_lock);
    m_after_burst_post = std::move(f);
  }

 private:
  // What a datagram asks for: one datagram of sizes[0] bytes (count 0), or a burst of `count`,
  // `later_ms` from now.
  struct ask {
    size_t count = 0;
    std::vector<size_t> sizes;
    uint16_t port = 7001;
    int later_ms = 0;
  };

  void answer(ENDPOINT_ID id, const ask& a) {
    if (a.count == 0) {
      post(id, datagram_pattern(a.sizes[0]), a.port);
      return;
    }
    std::vector<std::string> each;  // made before the burst, which then goes as fast as posts go
    for (size_t n : a.sizes) each.push_back(datagram_pattern(n));
    std::function<void(size_t)> after;
    {
      std::lock_guard g(m_lock);
      after = m_after_burst_post;
    }
    for (size_t i = 0; i < a.count; ++i) {
      post(id, each[i % each.size()], static_cast<uint16_t>(a.port + i));
      if (after) after(i + 1);
    }
  }
  // Bounds far beyond what any test asks for: a stray datagram cannot make the filter take memory
  // without end.
  static constexpr size_t kMostBytes = size_t{1} << 20;
  static constexpr size_t kMostInBurst = size_t{1} << 16;

  // A whole decimal number of `text` no greater than `most`.
  static bool number(std::string_view text, size_t most, size_t& out) {
    if (text.empty()) return false;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
    return err == std::errc() && end == text.data() + text.size() && out <= most;
  }

  static bool parse(std::string_view text, ask& out) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
      size_t ms;
      if (!number(text.substr(plus + 1), 60000, ms) || ms == 0) return false;
      out.later_ms = static_cast<int>(ms);
      text = text.substr(0, plus);
    }
    size_t at = text.find('@');
    if (at != std::string_view::npos) {
      size_t port;
      if (!number(text.substr(at + 1), 65535, port)) return false;
      out.port = static_cast<uint16_t>(port);
      text = text.substr(0, at);
    }
    size_t times = text.find('x');
    if (times != std::string_view::npos) {
      if (!number(text.substr(0, times), kMostInBurst, out.count) || out.count == 0) return false;
      text.remove_prefix(times + 1);
    }
    for (;;) {
      size_t comma = text.find(',');
      size_t n;
      if (!number(text.substr(0, comma), kMostBytes, n)) return false;
      out.sizes.push_back(n);
      if (comma == std::string_view::npos) break;
      if (out.count == 0) return false;  // several sizes only in a burst
      text.remove_prefix(comma + 1);
    }
    return true;
  }

  static void refuse(std::string_view text) {
    std::string shown;
    for (char c : text.substr(0, 64)) shown += c >= 0x20 && c < 0x7F ? c : '?';
    std::fprintf(stderr,
                 "sized replies: refused \"%s\": not <n>[@<port>][+<ms>] nor <count>x<n>[,<n>...][@<port>][+<ms>]\n",
                 shown.c_str());
  }

  void post(ENDPOINT_ID id, const std::string& d, uint16_t port) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(port);
    inet_pton(AF_INET, "198.51.100.7", &from.sin_addr);
    uint8_t source[NF_MAX_ADDRESS_LENGTH];
    nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&from), source);
    NF_STATUS status = nf_udpPostReceive(id, source, d.data(), static_cast<int>(d.size()), nullptr);
    std::lock_guard g(m_lock);
    m_posts.emplace_back(d.size(), status);
  }

  std::mutex m_lock;
  std::vector<std::pair<size_t, NF_STATUS>> m_posts;
  std::function<void(size_t)> m_after_burst_post;
};

}  // namespace hook_test
