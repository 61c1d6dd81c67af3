// The test filter's handler that answers each datagram with one of the size it asks for, from the
// port it names (datagram_pattern bytes): what the hook's tests of long deliveries talk to.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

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
// (nf_udpPostReceive); notes each post's status.
class sized_reply_handler : public pass_handler {
 public:
  void udpSend(ENDPOINT_ID id, const unsigned char*, const char* buf, int len, NF_UDP_OPTIONS*) override {
    std::string ask(buf, static_cast<size_t>(len));
    if (!ask.empty() && ask[0] == '-') ask.erase(0, 1);
    size_t at = ask.find('@');
    size_t n = std::stoul(ask.substr(0, at));
    std::string d = datagram_pattern(n);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(at == std::string::npos ? 7001 : static_cast<uint16_t>(std::stoul(ask.substr(at + 1))));
    inet_pton(AF_INET, "198.51.100.7", &from.sin_addr);
    uint8_t source[NF_MAX_ADDRESS_LENGTH];
    nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&from), source);
    NF_STATUS status = nf_udpPostReceive(id, source, d.data(), static_cast<int>(n), nullptr);
    std::lock_guard g(m_lock);
    m_posts.emplace_back(n, status);
  }
  std::vector<std::pair<size_t, NF_STATUS>> posts() {
    std::lock_guard g(m_lock);
    return m_posts;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<size_t, NF_STATUS>> m_posts;
};

}  // namespace hook_test
