// Post calls of the packet-filter stand-in over real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "nf_capture.h"
#include "wait_until.h"

namespace {

using namespace nfapi;

// A UDP socket on 127.0.0.1, ephemeral port.
struct udp_socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  udp_socket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t l = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
  }
  ~udp_socket() { ::close(fd); }
  std::string recv(int ms, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "<none>";
    char buf[2048];
    sockaddr_in f{};
    socklen_t fl = sizeof f;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &fl);
    if (from) *from = f;
    return std::string(buf, n > 0 ? n : 0);
  }
};

void nf_address(const sockaddr_in& in, uint8_t out[NF_MAX_ADDRESS_LENGTH]) {
  std::memset(out, 0, NF_MAX_ADDRESS_LENGTH);
  ASSERT_TRUE(nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&in), out));
}

// Options block as the interception hands it over: header and optionsLength bytes.
struct options_block {
  alignas(4) uint8_t raw[9 + 3] = {};
  options_block() {
    auto* o = reinterpret_cast<NF_UDP_OPTIONS*>(raw);
    o->flags = 0x11;
    o->optionsLength = 3;
    raw[8] = 'a';
    raw[9] = 'b';
    raw[10] = 'c';
  }
  NF_UDP_OPTIONS* get() { return reinterpret_cast<NF_UDP_OPTIONS*>(raw); }
};

class NfPost : public ::testing::Test {
 protected:
  void SetUp() override { capture::reset(); }
  void TearDown() override { capture::reset(); }
};

TEST_F(NfPost, RecordsEveryCallWithItsFields) {
  udp_socket server;
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  nf_address(server.addr, remote);
  options_block opts;
  EXPECT_EQ(nf_udpPostSend(5, remote, "query", 5, opts.get()), NF_STATUS_SUCCESS);
  EXPECT_EQ(nf_udpPostReceive(6, remote, "answer", 6, nullptr), NF_STATUS_SUCCESS);
  NF_IP_PACKET_OPTIONS ipo{NF_AF_INET, 20, 1, 7, 0, 0};
  EXPECT_EQ(nf_ipPostReceive("\x45\x00", 2, &ipo), NF_STATUS_SUCCESS);

  auto udp = capture::udp_posts();
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[0].kind, capture::udp_kind::send);
  EXPECT_EQ(udp[0].id, 5u);
  EXPECT_EQ(std::memcmp(udp[0].remote, remote, NF_MAX_ADDRESS_LENGTH), 0);
  EXPECT_EQ(std::string(udp[0].data.begin(), udp[0].data.end()), "query");
  EXPECT_TRUE(udp[0].has_options);
  EXPECT_EQ(udp[0].flags, 0x11u);
  EXPECT_EQ(std::string(udp[0].options.begin(), udp[0].options.end()), "abc");
  EXPECT_EQ(udp[1].kind, capture::udp_kind::receive);
  EXPECT_FALSE(udp[1].has_options);
  auto ip = capture::ip_posts();
  ASSERT_EQ(ip.size(), 1u);
  EXPECT_EQ(ip[0].packet.size(), 2u);
  uint32_t interface_index = ip[0].options.interfaceIndex;  // packed field: copied, not bound
  EXPECT_EQ(interface_index, 7u);
  // Nothing was bound: nothing reached the server socket.
  EXPECT_EQ(server.recv(0), "<none>");
}

TEST_F(NfPost, InjectedStatusIsReturnedAndNothingDelivered) {
  udp_socket game, server;
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  nf_address(server.addr, remote);
  capture::bind_endpoint(9, game.addr);
  capture::set_udp_receive_status(NF_STATUS_FAIL);
  capture::set_udp_send_status(NF_STATUS_INVALID_ENDPOINT_ID);
  capture::set_ip_receive_status(NF_STATUS_FAIL);
  EXPECT_EQ(nf_udpPostReceive(9, remote, "x", 1, nullptr), NF_STATUS_FAIL);
  EXPECT_EQ(nf_udpPostSend(9, remote, "y", 1, nullptr), NF_STATUS_INVALID_ENDPOINT_ID);
  EXPECT_EQ(nf_ipPostReceive("z", 1, nullptr), NF_STATUS_FAIL);
  EXPECT_EQ(capture::udp_posts().size(), 2u);
  EXPECT_EQ(game.recv(20), "<none>");
  EXPECT_EQ(server.recv(0), "<none>");
  capture::reset();  // back to success
  EXPECT_EQ(nf_ipPostReceive("z", 1, nullptr), NF_STATUS_SUCCESS);
}

TEST_F(NfPost, BoundEndpointDeliversToTheGameAndRelaysSendsBothWays) {
  udp_socket game, server;
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  nf_address(server.addr, remote);
  std::atomic<int> replies{0};
  std::string reply_text;
  uint8_t reply_from[NF_MAX_ADDRESS_LENGTH] = {};
  capture::bind_endpoint(11, game.addr, [&](ENDPOINT_ID id, const uint8_t* from, const uint8_t* data, int len) {
    if (id != 11) return;
    reply_text.assign(reinterpret_cast<const char*>(data), len);
    std::memcpy(reply_from, from, NF_MAX_ADDRESS_LENGTH);
    replies.fetch_add(1);
  });

  // Receive: lands on the game's socket.
  ASSERT_EQ(nf_udpPostReceive(11, remote, "to-game", 7, nullptr), NF_STATUS_SUCCESS);
  EXPECT_EQ(game.recv(5000), "to-game");

  // Send: reaches the server; the server's answer comes back to the handler with its address.
  ASSERT_EQ(nf_udpPostSend(11, remote, "to-server", 9, nullptr), NF_STATUS_SUCCESS);
  sockaddr_in from{};
  EXPECT_EQ(server.recv(5000, &from), "to-server");
  ASSERT_EQ(::sendto(server.fd, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 4);
  ASSERT_TRUE(kestest::Eventually("the server's answer reached the handler", [&] { return replies.load() != 0; }));
  ASSERT_EQ(replies.load(), 1);
  EXPECT_EQ(reply_text, "back");
  EXPECT_EQ(std::memcmp(reply_from, remote, NF_MAX_ADDRESS_LENGTH), 0);

  capture::unbind_endpoint(11);
  ASSERT_EQ(nf_udpPostReceive(11, remote, "late", 4, nullptr), NF_STATUS_SUCCESS);
  EXPECT_EQ(game.recv(20), "<none>");
}

TEST_F(NfPost, ReceiveAppearsToComeFromAFreeLoopbackRemote) {
  udp_socket game;
  sockaddr_in fake{};
  fake.sin_family = AF_INET;
  fake.sin_addr.s_addr = inet_addr("127.0.0.53");
  {
    udp_socket probe;  // a port that is free right now
    fake.sin_port = probe.addr.sin_port;
  }
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  nf_address(fake, remote);
  capture::bind_endpoint(12, game.addr);
  ASSERT_EQ(nf_udpPostReceive(12, remote, "dns", 3, nullptr), NF_STATUS_SUCCESS);
  sockaddr_in from{};
  EXPECT_EQ(game.recv(5000, &from), "dns");
  EXPECT_EQ(from.sin_addr.s_addr, fake.sin_addr.s_addr);
}

TEST_F(NfPost, ConcurrentPostsAreAllRecorded) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        uint32_t v = static_cast<uint32_t>(t * 1000 + i);
        nf_ipPostReceive(reinterpret_cast<const char*>(&v), 4, nullptr);
        nf_udpPostReceive(v, nullptr, reinterpret_cast<const char*>(&v), 4, nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(capture::wait_ip(1600, 1000));
  std::set<uint32_t> seen;
  for (const auto& p : capture::ip_posts()) {
    uint32_t v;
    std::memcpy(&v, p.packet.data(), 4);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 1600u);
  EXPECT_EQ(capture::udp_posts().size(), 1600u);
  EXPECT_FALSE(capture::wait_ip(1601, 1));
}

// A program that posts for hours does not keep every datagram: the latest records stay (oldest
// first) and the count goes on.
TEST_F(NfPost, TheRecordKeepsTheLatestPostsAndCountsThemAll) {
  const uint32_t made = static_cast<uint32_t>(capture::kKeptPosts) + 10;
  for (uint32_t v = 0; v < made; ++v) nf_udpPostReceive(5, nullptr, reinterpret_cast<const char*>(&v), 4, nullptr);
  std::vector<capture::udp_post> posts = capture::udp_posts();
  ASSERT_EQ(posts.size(), capture::kKeptPosts);
  uint32_t first, last;
  std::memcpy(&first, posts.front().data.data(), 4);
  std::memcpy(&last, posts.back().data.data(), 4);
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(last, made - 1);
  EXPECT_TRUE(capture::wait_udp(made, 0));
  EXPECT_FALSE(capture::wait_udp(made + 1, 1));
  capture::reset();
  EXPECT_TRUE(capture::udp_posts().empty());
  EXPECT_FALSE(capture::wait_udp(1, 1));
}

}  // namespace

// Deliveries from a source whose address is held (here by the server itself) share one kept
// socket: every datagram arrives, in order, from one port. A free loopback source is never
// kept: each delivery appears to come from it, and the address stays free for others.
TEST_F(NfPost, DeliveriesFromAHeldSourceShareOneSocketAndAFreeSourceStaysFree) {
  udp_socket game, server;
  uint8_t held[NF_MAX_ADDRESS_LENGTH];
  nf_address(server.addr, held);
  capture::bind_endpoint(13, game.addr);
  std::set<uint16_t> ports;
  for (int i = 0; i < 20; ++i) {
    std::string text = "d" + std::to_string(i);
    ASSERT_EQ(nf_udpPostReceive(13, held, text.data(), static_cast<int>(text.size()), nullptr), NF_STATUS_SUCCESS);
    sockaddr_in from{};
    ASSERT_EQ(game.recv(5000, &from), text);
    ports.insert(ntohs(from.sin_port));
    EXPECT_NE(from.sin_port, server.addr.sin_port);
  }
  EXPECT_EQ(ports.size(), 1u);

  sockaddr_in fake{};
  fake.sin_family = AF_INET;
  fake.sin_addr.s_addr = inet_addr("127.0.0.54");
  {
    udp_socket probe;
    fake.sin_port = probe.addr.sin_port;
  }
  uint8_t free_source[NF_MAX_ADDRESS_LENGTH];
  nf_address(fake, free_source);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(nf_udpPostReceive(13, free_source, "x", 1, nullptr), NF_STATUS_SUCCESS);
    sockaddr_in from{};
    ASSERT_EQ(game.recv(5000, &from), "x");
    EXPECT_EQ(from.sin_addr.s_addr, fake.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, fake.sin_port);
  }
  int taker = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(0, ::bind(taker, reinterpret_cast<sockaddr*>(&fake), sizeof fake));  // not kept taken
  ::close(taker);
}
