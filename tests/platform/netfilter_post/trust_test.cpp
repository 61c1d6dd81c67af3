// What a pretend process (the control API's endpoint) takes as its datagrams: the same as a hooked
// program's socket takes (nf_hook_protocol.h). A delivery counts only from the filter's delivery
// address with the socket's secret; a datagram too long for that header only right after its
// sender's announcement of it, with the socket's secret, the announced length and digest, and
// once. Anything else other sockets send it is dropped, and the filter's own deliveries still
// come, with their sources.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nf_capture.h"
#include "nf_hook_protocol.h"
#include "nfapi_control.h"
#include "nfapi_post.h"

namespace {

using namespace nfapi;
using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint8_t salt) {
  bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i * 131 + salt + i / 251) & 0xFF);
  return d;
}

bytes address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  bytes out(NF_MAX_ADDRESS_LENGTH);
  nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&a), out.data());
  return out;
}

// A header as the filter writes it in front of a delivery (`marker` kDeliveryMarker) or of an
// announcement (kSourceMarker), with `secret`.
bytes header(const char (&marker)[4], const bytes& source, uint64_t secret) {
  bytes h(hook::kDeliveryHeader);
  std::memcpy(h.data(), marker, 4);
  std::memcpy(h.data() + hook::kDeliverySourceAt, source.data(), NF_MAX_ADDRESS_LENGTH);
  std::memcpy(h.data() + hook::kDeliverySecretAt, &secret, sizeof secret);
  return h;
}

bytes announcement(const bytes& source, uint64_t secret, uint32_t length, uint64_t digest) {
  bytes a = header(hook::kSourceMarker, source, secret);
  a.resize(hook::kAnnouncement);
  std::memcpy(a.data() + hook::kAnnouncedLengthAt, &length, sizeof length);
  std::memcpy(a.data() + hook::kAnnouncedDigestAt, &digest, sizeof digest);
  return a;
}

// A socket of someone other than the filter on loopback.
struct other_socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  other_socket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~other_socket() { ::close(fd); }
  bool send(uint16_t port, const bytes& d) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }
};

class NfPretendProcessTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    control::reset();
    capture::reset();
  }
  void TearDown() override {
    capture::reset();
    control::reset();
  }
};

// Each row: what other sockets send the pretend process first, then a delivery of the filter's
// (short, with the header, or long, bare), which must be the first datagram it receives.
TEST_F(NfPretendProcessTrust, OnlyTheFiltersDeliveriesAreReceived) {
  constexpr uint32_t kLong = 65500;  // too long for the delivery header
  const bytes forged_source = address("198.51.100.66", 6666);
  const bytes long_forgery = pattern(kLong, 1);
  // The secret a socket has when none was drawn for it, and the digest that goes with it.
  const uint64_t no_secret = 0;
  const uint64_t digest = hook::bare_digest(no_secret, long_forgery.data(), long_forgery.size());
  struct row {
    const char* what;
    bool long_delivery;  // the filter's delivery after it is a bare one
    std::vector<std::pair<int, bytes>> forged;  // (which other socket, datagram)
  };
  bytes framed = header(hook::kDeliveryMarker, forged_source, no_secret);
  for (uint8_t c : std::string("forged")) framed.push_back(c);
  const row rows[] = {
      {"a delivery header from another socket", false, {{0, framed}}},
      {"a long datagram without an announcement", true, {{0, long_forgery}}},
      {"a long datagram after an announcement without the socket's secret", true,
       {{0, announcement(forged_source, no_secret, kLong, digest)}, {0, long_forgery}}},
      {"a long datagram after another socket's announcement", false,
       {{0, announcement(forged_source, no_secret, kLong, digest)}, {1, long_forgery}}},
      {"a datagram of another length than announced", true,
       {{0, announcement(forged_source, no_secret, kLong, digest)}, {0, pattern(kLong - 1, 1)}}},
  };
  other_socket others[2];
  uint8_t salt = 10;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto u = control::udp_open(50001);
    for (const auto& [who, d] : r.forged) ASSERT_TRUE(others[who].send(u->local_port(), d));
    const bytes real = pattern(r.long_delivery ? kLong : 40, ++salt);
    const bytes from = address("198.51.100.7", 7001);
    ASSERT_EQ(nf_udpPostReceive(u->id(), from.data(), reinterpret_cast<const char*>(real.data()),
                                static_cast<int>(real.size()), nullptr),
              NF_STATUS_SUCCESS);
    bytes got;
    uint8_t source[NF_MAX_ADDRESS_LENGTH] = {};
    ASSERT_TRUE(u->receive(got, source, 60000));
    EXPECT_EQ(got.size(), real.size());
    EXPECT_TRUE(got == real) << "not the filter's delivery";
    EXPECT_EQ(bytes(source, source + NF_MAX_ADDRESS_LENGTH), from);
  }
}

}  // namespace
