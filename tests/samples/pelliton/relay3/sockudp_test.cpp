// UDP relay sockets against a relay port played by plain POSIX sockets in the test: header
// fields, delivery to the game through the packet-filter capture, keep-alive on a fake clock,
// and UDP carried over TCP with its first-frame header, glued and split frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "../relay_harness.h"
#include "nf_capture.h"
#include "sockudp_ex.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t kConnId = 0x44332211;

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr(ip);
  sa.sin_port = htons(port);
  return sa;
}

// A frame as the relay server writes it: length << 4 (with flags), 0, 1, address, port, payload.
bytes server_frame(const char* ip, uint16_t port, const std::string& payload, uint8_t flags = 0) {
  uint16_t field = static_cast<uint16_t>(((payload.size() + 10) << 4) | flags);
  bytes f = {uint8_t(field >> 8), uint8_t(field), 0, 1};
  uint32_t a = inet_addr(ip);
  f.insert(f.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
  f.push_back(uint8_t(port >> 8));
  f.push_back(uint8_t(port));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Checks the 10 header bytes before a payload of `len` bytes for 10.0.0.9:7777.
void expect_frame_fields(const uint8_t* h, size_t len) {
  uint16_t field = static_cast<uint16_t>((h[0] << 8) | h[1]);
  EXPECT_EQ(field >> 4, len + 10);
  EXPECT_EQ(h[2], 0);
  EXPECT_EQ(h[3], 1);
  EXPECT_EQ(bytes(h + 4, h + 8), (bytes{10, 0, 0, 9}));
  EXPECT_EQ((h[8] << 8) | h[9], 7777);
}

struct options_block {
  uint8_t raw[12] = {};
  options_block() {
    auto* o = reinterpret_cast<nfapi::NF_UDP_OPTIONS*>(raw);
    o->flags = 5;
    o->optionsLength = 2;
    raw[8] = 'o';
    raw[9] = 'k';
  }
  const nfapi::NF_UDP_OPTIONS* get() const { return reinterpret_cast<const nfapi::NF_UDP_OPTIONS*>(raw); }
};

bytes recv_some(int fd, size_t want, int ms = 5000) {
  bytes out;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) break;
    uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::vector<nfapi::capture::udp_post> deliveries(uint64_t endpoint) {
  std::vector<nfapi::capture::udp_post> out;
  for (const auto& p : nfapi::capture::udp_posts())
    if (p.kind == nfapi::capture::udp_kind::receive && p.id == endpoint) out.push_back(p);
  return out;
}

class SockUdp : public harness::engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    if (HasFatalFailure()) return;
    nfapi::capture::reset();
    relay_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = addr("127.0.0.1", 0);
    ASSERT_EQ(::bind(relay_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t l = sizeof sa;
    ::getsockname(relay_, reinterpret_cast<sockaddr*>(&sa), &l);
    relay_port_ = ntohs(sa.sin_port);
  }
  void TearDown() override {
    if (sock_) sock_->close();
    sock_.reset();
    ::close(relay_);
    engine_test::TearDown();
    nfapi::capture::reset();
  }
  // Next datagram at the relay port; remembers its sender for replies.
  bytes relay_recv() {
    pollfd p{relay_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    uint8_t buf[4096];
    socklen_t l = sizeof peer_;
    ssize_t n = ::recvfrom(relay_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer_), &l);
    return bytes(buf, buf + (n > 0 ? n : 0));
  }
  void relay_send(const bytes& b) {
    ASSERT_EQ(::sendto(relay_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_),
              static_cast<ssize_t>(b.size()));
  }

  int relay_ = -1;
  uint16_t relay_port_ = 0;
  sockaddr_in peer_{};
  std::shared_ptr<sockudp> sock_;
};

TEST_F(SockUdp, GameDatagramGoesOutWithHeaderAndTheAnswerReachesTheGame) {
  sock_ = std::make_shared<sockudp>(std::weak_ptr<server>());
  ASSERT_TRUE(sock_->init("127.0.0.1", relay_port_, kConnId, "", "127.0.0.1"));
  EXPECT_EQ(sock_->state(), 4);
  EXPECT_NE(sock_->local_port(), 0);
  sock_->bind_endpoint(7, 5555);
  options_block opts;
  ASSERT_TRUE(sock_->recv_local_udp_data(addr("10.0.0.9", 7777), "hello", 5, opts.get()));
  bytes got = relay_recv();
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got[0], 0x01);
  uint32_t conn;
  std::memcpy(&conn, &got[1], 4);
  EXPECT_EQ(conn, kConnId);
  expect_frame_fields(&got[6], 5);
  EXPECT_EQ(std::string(got.begin() + 16, got.end()), "hello");

  relay_send(server_frame("10.0.0.9", 7777, "world"));
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 5000));
  auto d = deliveries(7);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(std::string(d[0].data.begin(), d[0].data.end()), "world");
  sockaddr_storage from{};
  int flen = 0;
  ASSERT_TRUE(nfapi::nf_sockaddr_to_native(d[0].remote, reinterpret_cast<sockaddr*>(&from), &flen));
  auto* in = reinterpret_cast<sockaddr_in*>(&from);
  EXPECT_EQ(in->sin_addr.s_addr, inet_addr("10.0.0.9"));
  EXPECT_EQ(ntohs(in->sin_port), 7777);
  ASSERT_TRUE(d[0].has_options);
  EXPECT_EQ(d[0].flags, 5u);
  EXPECT_EQ(std::string(d[0].options.begin(), d[0].options.end()), "ok");
}

TEST_F(SockUdp, ServerDatagramsForAnUnboundSocketOrWithoutOptionsAreDropped) {
  sock_ = std::make_shared<sockudp>(std::weak_ptr<server>());
  ASSERT_TRUE(sock_->init("127.0.0.1", relay_port_, kConnId, "", "127.0.0.1"));
  sock_->bind_endpoint(8, 5556);
  ASSERT_TRUE(sock_->recv_local_udp_data(addr("10.0.0.9", 7777), "x", 1, nullptr));  // no options given
  ASSERT_FALSE(relay_recv().empty());
  relay_send(server_frame("10.0.0.9", 7777, "dropped"));
  relay_send({1, 2, 3});  // shorter than a frame header
  EXPECT_FALSE(nfapi::capture::wait_udp(1, 100));
}

TEST_F(SockUdp, KeepAliveOnlyAfterTenIdleSeconds) {
  int64_t now = 1000;
  sock_ = std::make_shared<sockudp>(std::weak_ptr<server>());
  sock_->set_clock([&] { return now; });
  ASSERT_TRUE(sock_->init("127.0.0.1", relay_port_, kConnId, "", "127.0.0.1"));
  sock_->bind_endpoint(9, 1);  // activity at 1000
  now = 1005;
  EXPECT_FALSE(sock_->keep_alive());
  now = 1010;
  EXPECT_FALSE(sock_->keep_alive());
  now = 1011;
  ASSERT_TRUE(sock_->keep_alive());
  bytes ping = relay_recv();
  ASSERT_GE(ping.size(), 24u);
  EXPECT_LE(ping.size(), 33u);
  EXPECT_EQ(ping[0], 0x01);
  EXPECT_EQ(bytes(ping.begin() + 10, ping.begin() + 14), (bytes{2, 0, 0, 0}));
  EXPECT_FALSE(sock_->keep_alive());  // the ping itself counts as activity
}

TEST_F(SockUdp, OverTcpFirstFrameHasTheRelayHeaderAndFramesAreCut) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = addr("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t l = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &l);
  auto tcp = std::make_shared<sockudp_over_tcp>(std::weak_ptr<server>());
  ASSERT_TRUE(tcp->init("127.0.0.1", ntohs(sa.sin_port), kConnId, "over_tcp", "127.0.0.1"));
  tcp->bind_endpoint(12, 4444);
  options_block opts;
  // Sent at once: queued until connected or written straight away; the order holds either way.
  ASSERT_TRUE(tcp->recv_local_udp_data(addr("10.0.0.9", 7777), "first", 5, opts.get()));
  ASSERT_TRUE(tcp->recv_local_udp_data(addr("10.0.0.9", 7777), "two", 3, opts.get()));
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the relay never connected";
  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  bytes got = recv_some(conn, 21 + 13);
  ASSERT_EQ(got.size(), 34u);
  EXPECT_EQ(got[0], 0x01);
  expect_frame_fields(&got[6], 5);
  EXPECT_EQ(std::string(got.begin() + 16, got.begin() + 21), "first");
  expect_frame_fields(&got[21], 3);
  EXPECT_EQ(std::string(got.begin() + 31, got.end()), "two");
  EXPECT_EQ(tcp->state(), 4);

  // Two frames glued in one write, then one split over two writes.
  bytes a = server_frame("10.0.0.9", 7777, "aa"), b = server_frame("10.0.0.9", 7777, "bbb");
  bytes c = server_frame("10.0.0.9", 7777, "split-frame");
  bytes glued = a;
  glued.insert(glued.end(), b.begin(), b.end());
  ASSERT_EQ(::send(conn, glued.data(), glued.size(), 0), static_cast<ssize_t>(glued.size()));
  ASSERT_TRUE(nfapi::capture::wait_udp(2, 5000));
  ASSERT_EQ(::send(conn, c.data(), 7, 0), 7);
  EXPECT_FALSE(nfapi::capture::wait_udp(3, 50));
  ASSERT_EQ(::send(conn, c.data() + 7, c.size() - 7, 0), static_cast<ssize_t>(c.size() - 7));
  ASSERT_TRUE(nfapi::capture::wait_udp(3, 5000));
  auto d = deliveries(12);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(std::string(d[0].data.begin(), d[0].data.end()), "aa");
  EXPECT_EQ(std::string(d[1].data.begin(), d[1].data.end()), "bbb");
  EXPECT_EQ(std::string(d[2].data.begin(), d[2].data.end()), "split-frame");

  tcp->close();
  EXPECT_EQ(tcp->state(), 5);
  EXPECT_FALSE(tcp->recv_local_udp_data(addr("10.0.0.9", 7777), "late", 4, opts.get()));
  ::close(conn);
  ::close(listener);
}

}  // namespace
