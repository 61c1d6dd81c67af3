// Deliveries at the datagram size limit, in one process: a pretend process's endpoint gets posted
// datagrams up to 65507 bytes whole with their source (those too long for the delivery header
// included), a longer post fails and is counted, for filter and bound endpoints alike; and a
// reply to a pretend process shows the address it sent to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nf_capture.h"
#include "nfapi_control.h"
#include "nfapi_post.h"

namespace {

using namespace nfapi;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i * 131 + n * 7 + i / 251) & 0xFF);
  return d;
}

std::vector<uint8_t> address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  std::vector<uint8_t> out(NF_MAX_ADDRESS_LENGTH);
  nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&a), out.data());
  return out;
}

int loopback_udp(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

class NfPostSizes : public ::testing::Test {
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

// Sizes around the largest a datagram can carry with the delivery header, from sources that
// change (each bare one comes from its source's own socket), then one longer than any datagram.
TEST_F(NfPostSizes, APretendProcessGetsPostsUpToTheLargestWithTheirSource) {
  auto u = control::udp_open(50001);
  struct row {
    size_t bytes;
    uint16_t port;
  };
  const row rows[] = {{1, 7001}, {65467, 7001}, {65468, 7001}, {65468, 7002}, {65507, 7003},
                      {65507, 7001}, {65500, 7004}, {65507, 7005}, {65507, 7002}, {12, 7002}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.bytes) + " from port " + std::to_string(r.port));
    std::vector<uint8_t> d = pattern(r.bytes);
    std::vector<uint8_t> from = address("198.51.100.7", r.port);
    ASSERT_EQ(nf_udpPostReceive(u->id(), from.data(), reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()),
                                nullptr),
              NF_STATUS_SUCCESS);
    std::vector<uint8_t> got;
    uint8_t source[NF_MAX_ADDRESS_LENGTH] = {};
    ASSERT_TRUE(u->receive(got, source, 60000));
    EXPECT_EQ(got, d);
    EXPECT_EQ(std::vector<uint8_t>(source, source + NF_MAX_ADDRESS_LENGTH), from);
  }
  std::vector<uint8_t> too_long = pattern(65508);
  std::vector<uint8_t> from = address("198.51.100.7", 7001);
  EXPECT_EQ(nf_udpPostReceive(u->id(), from.data(), reinterpret_cast<const char*>(too_long.data()), 65508, nullptr),
            NF_STATUS_FAIL);
  EXPECT_EQ(capture::failed_deliveries(), 1u);
}

// A bound endpoint's delivery (no header) of 65507 bytes reaches the game whole; a longer one
// fails and is counted.
TEST_F(NfPostSizes, ABoundEndpointsDeliveryLongerThanADatagramFailsAndIsCounted) {
  uint16_t port = 0;
  int game = loopback_udp(port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  capture::bind_endpoint(31, to);
  std::vector<uint8_t> from = address("127.0.0.1", 0);
  std::vector<uint8_t> largest = pattern(65507);
  EXPECT_EQ(nf_udpPostReceive(31, from.data(), reinterpret_cast<const char*>(largest.data()), 65507, nullptr),
            NF_STATUS_SUCCESS);
  pollfd p{game, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  std::vector<uint8_t> got(70000);
  ssize_t n = recv(game, got.data(), got.size(), 0);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(got, largest);
  std::vector<uint8_t> too_long = pattern(65508);
  EXPECT_EQ(nf_udpPostReceive(31, from.data(), reinterpret_cast<const char*>(too_long.data()), 65508, nullptr),
            NF_STATUS_FAIL);
  EXPECT_EQ(capture::failed_deliveries(), 1u);
  capture::unbind_endpoint(31);
  close(game);
}

// A pretend process's reply shows the address it sent to: the loopback address it named itself
// although a route leads a virtual host there, or that virtual host.
TEST_F(NfPostSizes, APretendProcessReplyShowsTheAddressItSentTo) {
  uint16_t port = 0;
  int echo = loopback_udp(port);
  control::add_route("198.51.100.7", "127.0.0.1");
  auto u = control::udp_open(50002);
  for (const char* to : {"127.0.0.1", "198.51.100.7", "127.0.0.1"}) {
    SCOPED_TRACE(to);
    std::string target = std::string(to) + ":" + std::to_string(port);
    ASSERT_TRUE(u->send(target, {'h', 'i'}));
    pollfd p{echo, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    char b[16];
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    ssize_t n = recvfrom(echo, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer), &pl);
    ASSERT_EQ(n, 2);
    sendto(echo, b, 2, 0, reinterpret_cast<sockaddr*>(&peer), pl);
    std::vector<uint8_t> got;
    uint8_t source[NF_MAX_ADDRESS_LENGTH] = {};
    ASSERT_TRUE(u->receive(got, source, 60000));
    EXPECT_EQ(std::vector<uint8_t>(source, source + NF_MAX_ADDRESS_LENGTH), address(to, port));
  }
  close(echo);
}

}  // namespace
