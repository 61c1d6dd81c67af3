// The relay port of the acceleration server stand-in, over UDP and over TCP, driven by plain
// sockets: header checks, forwarding to loopback destinations and back, pings, rejections and
// the shapes of outgoing frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "accel_server.h"
#include "wait_until.h"

using namespace accel_sim;
using bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kConnId = 0x44332211;  // the server's default

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A UDP socket bound to an ephemeral loopback port.
struct udp_sock {
  int fd = -1;
  uint16_t port = 0;
  udp_sock() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~udp_sock() { ::close(fd); }
  void send_to(uint16_t p, const bytes& b) const {
    sockaddr_in a = loopback(p);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Next datagram within ms (empty when none); its sender's port in *from.
  bytes recv(int ms = 5000, uint16_t* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    uint8_t buf[65536];
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
    if (from) *from = ntohs(a.sin_port);
    return bytes(buf, buf + (n > 0 ? n : 0));
  }
};

// The 10 bytes after the relay header's first 6: length field, 0, 1, 127.0.0.1, port.
bytes frame_header(size_t payload, uint16_t port, const uint8_t addr[4] = nullptr) {
  static const uint8_t lo[4] = {127, 0, 0, 1};
  if (!addr) addr = lo;
  uint16_t field = static_cast<uint16_t>((payload + 10) << 4);
  return {uint8_t(field >> 8), uint8_t(field), 0, 1, addr[0], addr[1], addr[2], addr[3], uint8_t(port >> 8),
          uint8_t(port)};
}

bytes relay_datagram(uint16_t port, const std::string& payload, uint32_t conn = kConnId) {
  bytes d = {0x01};
  d.insert(d.end(), reinterpret_cast<uint8_t*>(&conn), reinterpret_cast<uint8_t*>(&conn) + 4);
  d.push_back(calc_connid_check_byte(conn));
  bytes h = frame_header(payload.size(), port);
  d.insert(d.end(), h.begin(), h.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

bytes ping(uint64_t stamp, size_t filler = 3, uint32_t conn = kConnId) {
  size_t size = 24 + filler;
  bytes d(size, 0);
  d[0] = 1;
  std::memcpy(&d[1], &conn, 4);
  d[5] = calc_connid_check_byte(conn);
  d[6] = uint8_t((size << 4) >> 8);
  d[7] = uint8_t(size << 4);
  d[9] = 1;
  d[10] = 2;
  for (int i = 0; i < 8; ++i) d[16 + i] = uint8_t(stamp >> (8 * i));
  return d;
}

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bytes recv_exact(int fd, size_t n, int ms = 5000) {
  bytes out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) break;
    uint8_t buf[4096];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::string payload_of(const bytes& frame) { return frame.size() > 10 ? std::string(frame.begin() + 10, frame.end()) : ""; }

class RelayPort : public ::testing::Test {
 protected:
  void SetUp() override {
    o_.udp_relay = true;
    o_.delay_ms = 20;
  }
  void start() {
    srv_ = std::make_unique<accel_server>(o_);
    ASSERT_TRUE(srv_->start());
    ASSERT_NE(srv_->relay_port(), 0);
  }
  void TearDown() override {
    if (srv_) srv_->stop();
  }
  options o_;
  std::unique_ptr<accel_server> srv_;
};

TEST_F(RelayPort, UdpDatagramIsForwardedAndTheAnswerComesBackBehindAFrameHeader) {
  start();
  udp_sock client, echo;
  client.send_to(srv_->relay_port(), relay_datagram(echo.port, "hello"));
  uint16_t from = 0;
  bytes got = echo.recv(5000, &from);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
  echo.send_to(from, {'w', 'o', 'r', 'l', 'd', '!'});
  bytes answer = client.recv();
  ASSERT_EQ(answer.size(), 16u);
  EXPECT_EQ(bytes(answer.begin(), answer.begin() + 10), frame_header(6, echo.port));
  EXPECT_EQ(payload_of(answer), "world!");

  auto recs = srv_->udp_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].over_tcp);
  EXPECT_TRUE(recs[0].relay_header);
  EXPECT_EQ(recs[0].conn_id, kConnId);
  EXPECT_EQ(recs[0].length_field, 15 << 4);
  EXPECT_EQ(recs[0].dest, "127.0.0.1:" + std::to_string(echo.port));
  EXPECT_EQ(recs[0].outcome, "forwarded");
  EXPECT_TRUE(srv_->errors().empty());
  EXPECT_EQ(srv_->udp_stats().answers, 1u);
}

TEST_F(RelayPort, DnsQueriesGoToTheResponderAndAnswersCarryPort53) {
  udp_sock dns, client;
  o_.dns_port = dns.port;
  start();
  client.send_to(srv_->relay_port(), relay_datagram(53, "query"));
  uint16_t from = 0;
  ASSERT_EQ(dns.recv(5000, &from), (bytes{'q', 'u', 'e', 'r', 'y'}));
  dns.send_to(from, {'a', 'n'});
  bytes answer = client.recv();
  ASSERT_EQ(answer.size(), 12u);
  EXPECT_EQ(bytes(answer.begin(), answer.begin() + 10), frame_header(2, 53));

  // Any DNS server address: the responder plays it, and the answer comes from that address.
  bytes q = relay_datagram(53, "q2");
  const uint8_t far[4] = {192, 0, 2, 53};
  std::memcpy(&q[10], far, 4);
  client.send_to(srv_->relay_port(), q);
  ASSERT_EQ(dns.recv(5000, &from), (bytes{'q', '2'}));
  dns.send_to(from, {'a', '2'});
  answer = client.recv();
  ASSERT_EQ(answer.size(), 12u);
  EXPECT_EQ(bytes(answer.begin(), answer.begin() + 10), frame_header(2, 53, far));
  EXPECT_TRUE(srv_->errors().empty());
}

// Each row spoils one header field; the datagram is refused, recorded as an error, not forwarded.
struct bad_header {
  const char* name;
  size_t offset;
  uint8_t value;
};

class RelayPortBadHeader : public RelayPort, public ::testing::WithParamInterface<bad_header> {};

TEST_P(RelayPortBadHeader, IsRefused) {
  start();
  udp_sock client, echo;
  bytes d = relay_datagram(echo.port, "data");
  d[GetParam().offset] = GetParam().value;
  client.send_to(srv_->relay_port(), d);
  ASSERT_TRUE(srv_->wait_udp_records(1, 5000));
  EXPECT_EQ(srv_->udp_records()[0].outcome, "error");
  EXPECT_EQ(srv_->errors().size(), 1u);
  EXPECT_TRUE(echo.recv(50).empty());
  client.send_to(srv_->relay_port(), relay_datagram(echo.port, "good"));  // the port still works
  EXPECT_EQ(echo.recv(), (bytes{'g', 'o', 'o', 'd'}));
}

INSTANTIATE_TEST_SUITE_P(Fields, RelayPortBadHeader,
                         ::testing::Values(bad_header{"first_byte", 0, 0x02}, bad_header{"check_byte", 5, 0x00},
                                           bad_header{"length", 7, 0x40}, bad_header{"flags", 7, 0xE1},
                                           bad_header{"byte8", 8, 0x01}, bad_header{"byte9", 9, 0x04}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayPort, UnknownOrRejectedConnIdGetsADatagramWhoseSecondByteIs2) {
  start();
  udp_sock client, echo;
  client.send_to(srv_->relay_port(), relay_datagram(echo.port, "x", 0x01020304));
  bytes r = client.recv();
  ASSERT_GE(r.size(), 10u);
  EXPECT_EQ(r[1], 2);
  srv_->reject_next(1);
  client.send_to(srv_->relay_port(), relay_datagram(echo.port, "y"));
  r = client.recv();
  ASSERT_GE(r.size(), 10u);
  EXPECT_EQ(r[1], 2);
  client.send_to(srv_->relay_port(), relay_datagram(echo.port, "z"));  // the knob was for one
  EXPECT_EQ(echo.recv(), (bytes{'z'}));
  srv_->forget_conn_id(kConnId);
  client.send_to(srv_->relay_port(), relay_datagram(echo.port, "w"));
  r = client.recv();
  ASSERT_GE(r.size(), 10u);
  EXPECT_EQ(r[1], 2);
  EXPECT_EQ(srv_->udp_stats().rejected, 3u);
  EXPECT_TRUE(srv_->errors().empty());
}

TEST_F(RelayPort, PingsAreEchoedWithTheStampsFirstFourBytesDroppedOrDelayedOnDemand) {
  o_.ping_drop = 2;
  start();
  udp_sock client;
  const uint64_t stamp = 0x1122334455667788ull;
  client.send_to(srv_->relay_port(), ping(stamp, 0));
  client.send_to(srv_->relay_port(), ping(stamp, 9));
  client.send_to(srv_->relay_port(), ping(stamp, 5));
  bytes r = client.recv();
  ASSERT_EQ(r.size(), 14u);
  const uint8_t two[4] = {2, 0, 0, 0};
  EXPECT_EQ(bytes(r.begin(), r.begin() + 10), frame_header(4, 0, two));
  EXPECT_EQ(bytes(r.begin() + 10, r.end()), (bytes{0x88, 0x77, 0x66, 0x55}));
  EXPECT_TRUE(client.recv(50).empty());  // the first two were dropped
  auto stats = srv_->udp_stats();
  EXPECT_EQ(stats.pings, 3u);
  EXPECT_EQ(stats.pings_dropped, 2u);

  srv_->set_ping_delay(40);
  auto sent = std::chrono::steady_clock::now();
  client.send_to(srv_->relay_port(), ping(7));
  r = client.recv();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(40));
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[10], 7);
  // A delayed reply is counted just after it went out.
  kestest::WaitUntil([&] { return srv_->udp_stats().ping_replies >= 2; });
  EXPECT_EQ(srv_->udp_stats().ping_replies, 2u);
  EXPECT_TRUE(srv_->errors().empty());
}

TEST_F(RelayPort, OverTcpFirstFrameHasTheRelayHeaderLaterOnesTen) {
  start();
  udp_sock echo;
  int fd = dial(srv_->relay_port());
  ASSERT_GE(fd, 0);
  bytes first = relay_datagram(echo.port, "one");
  bytes second = frame_header(3, echo.port);
  second.insert(second.end(), {'t', 'w', 'o'});
  bytes third = frame_header(5, echo.port);
  third.insert(third.end(), {'t', 'h', 'r', 'e', 'e'});
  bytes stream = first;
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.begin() + 4);  // the third is split
  ASSERT_EQ(::send(fd, stream.data(), stream.size(), 0), (ssize_t)stream.size());
  uint16_t from = 0;
  EXPECT_EQ(echo.recv(5000, &from), (bytes{'o', 'n', 'e'}));
  EXPECT_EQ(echo.recv(), (bytes{'t', 'w', 'o'}));
  EXPECT_TRUE(echo.recv(30).empty());
  ASSERT_EQ(::send(fd, third.data() + 4, third.size() - 4, 0), (ssize_t)third.size() - 4);
  EXPECT_EQ(echo.recv(), (bytes{'t', 'h', 'r', 'e', 'e'}));

  echo.send_to(from, {'b', 'a', 'c', 'k'});
  bytes r = recv_exact(fd, 14);
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(bytes(r.begin(), r.begin() + 10), frame_header(4, echo.port));
  EXPECT_EQ(payload_of(r), "back");
  auto recs = srv_->udp_records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[0].relay_header);
  EXPECT_FALSE(recs[1].relay_header);
  EXPECT_FALSE(recs[2].relay_header);
  for (const auto& rec : recs) EXPECT_TRUE(rec.over_tcp);
  EXPECT_TRUE(srv_->errors().empty());

  // The stream's association forgotten: its next frame is refused with flag 2.
  srv_->forget_conn_id(kConnId);
  ASSERT_EQ(::send(fd, second.data(), second.size(), 0), (ssize_t)second.size());
  r = recv_exact(fd, 10);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[1] & 0x0F, 2);
  EXPECT_TRUE(echo.recv(30).empty());
  ::close(fd);
}

TEST_F(RelayPort, OverTcpRejectionSetsFlag2AndABadFrameEndsTheConnection) {
  start();
  udp_sock echo;
  int fd = dial(srv_->relay_port());
  ASSERT_GE(fd, 0);
  bytes first = relay_datagram(echo.port, "one", 0x0A0B0C0D);
  ASSERT_EQ(::send(fd, first.data(), first.size(), 0), (ssize_t)first.size());
  bytes r = recv_exact(fd, 10);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[1] & 0x0F, 2);
  EXPECT_EQ((r[0] << 8 | r[1]) >> 4, 10);  // a well-formed frame for the client's cutter
  ::close(fd);

  fd = dial(srv_->relay_port());
  first = relay_datagram(echo.port, "one");
  bytes bad = frame_header(3, echo.port);
  bad[3] = 4;  // address type byte must be 1
  bad.insert(bad.end(), {'b', 'a', 'd'});
  first.insert(first.end(), bad.begin(), bad.end());
  ASSERT_EQ(::send(fd, first.data(), first.size(), 0), (ssize_t)first.size());
  EXPECT_EQ(echo.recv(), (bytes{'o', 'n', 'e'}));
  EXPECT_TRUE(recv_exact(fd, 1).empty());  // closed by the server
  ASSERT_EQ(srv_->errors().size(), 1u);
  EXPECT_TRUE(echo.recv(30).empty());
  ::close(fd);
}

class RelayPortShapes : public RelayPort, public ::testing::WithParamInterface<frame_shape> {};

TEST_P(RelayPortShapes, AnswersArriveWholeAndInOrder) {
  o_.frames = GetParam();
  start();
  udp_sock echo;
  int fd = dial(srv_->relay_port());
  ASSERT_GE(fd, 0);
  bytes first = relay_datagram(echo.port, "q");
  ASSERT_EQ(::send(fd, first.data(), first.size(), 0), (ssize_t)first.size());
  uint16_t from = 0;
  ASSERT_EQ(echo.recv(5000, &from), (bytes{'q'}));
  echo.send_to(from, {'a', '1'});
  echo.send_to(from, {'b', '2', '2'});
  bytes r = recv_exact(fd, 12 + 13);
  ASSERT_EQ(r.size(), 25u);
  EXPECT_EQ(bytes(r.begin(), r.begin() + 10), frame_header(2, echo.port));
  EXPECT_EQ(std::string(r.begin() + 10, r.begin() + 12), "a1");
  EXPECT_EQ(bytes(r.begin() + 12, r.begin() + 22), frame_header(3, echo.port));
  EXPECT_EQ(std::string(r.begin() + 22, r.end()), "b22");
  // A lone answer in the glued shape still goes out after the hold time.
  echo.send_to(from, {'c'});
  EXPECT_EQ(payload_of(recv_exact(fd, 11)), "c");
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RelayPortShapes,
                         ::testing::Values(frame_shape::whole, frame_shape::split, frame_shape::glued));

TEST_F(RelayPort, AssociateReplyCarriesTheRelayPort) {
  start();
  int fd = dial(srv_->port());
  ASSERT_GE(fd, 0);
  bytes greet = {5, 3, 2, 0x80, 0x83};
  ::send(fd, greet.data(), greet.size(), 0);
  ASSERT_EQ(recv_exact(fd, 2), (bytes{5, 0x80}));
  bytes req = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  ::send(fd, req.data(), req.size(), 0);
  bytes reply = recv_exact(fd, 10);
  ASSERT_EQ(reply.size(), 10u);
  relay_mask_bytes(reply.data(), reply.size(), o_.mask);
  EXPECT_EQ(reply[1], 0);
  uint32_t conn;
  std::memcpy(&conn, &reply[4], 4);
  EXPECT_EQ(conn, kConnId);
  EXPECT_EQ(reply[8] << 8 | reply[9], srv_->relay_port());
  ::close(fd);
}

}  // namespace
