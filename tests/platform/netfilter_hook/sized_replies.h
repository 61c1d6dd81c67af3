// The test filter's handler that answers each datagram with one of the size it asks for, from the
// port it names (datagram_pattern bytes): what the hook's tests of long deliveries talk to.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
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
// with what after_burst_post set called after each.
class sized_reply_handler : public pass_handler {
 public:
  void udpSend(ENDPOINT_ID id, const unsigned char*, const char* buf, int len, NF_UDP_OPTIONS*) override {
    std::string ask(buf, static_cast<size_t>(len));
    if (!ask.empty() && ask[0] == '-') ask.erase(0, 1);
    size_t at = ask.find('@');
    uint16_t port = at == std::string::npos ? 7001 : static_cast<uint16_t>(std::stoul(ask.substr(at + 1)));
    size_t times = ask.find('x');
    if (times == std::string::npos) {
      post(id, datagram_pattern(std::stoul(ask.substr(0, at))), port);
      return;
    }
    const size_t count = std::stoul(ask.substr(0, times));
    std::vector<std::string> each;  // made before the burst, which then goes as fast as posts go
    for (size_t from = times + 1; from < at;) {
      size_t comma = std::min(ask.find(',', from), at);
      each.push_back(datagram_pattern(std::stoul(ask.substr(from, comma - from))));
      from = comma + 1;
    }
    std::function<void(size_t)> after;
    {
      std::lock_guard g(m_lock);
      after = m_after_burst_post;
    }
    for (size_t i = 0; i < count; ++i) {
      post(id, each[i % each.size()], static_cast<uint16_t>(port + i));
      if (after) after(i + 1);
    }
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
