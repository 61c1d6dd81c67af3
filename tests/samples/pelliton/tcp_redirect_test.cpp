// The TCP road end to end over loopback: a game connection intercepted and rewritten by
// create_tcp, accepted on the listener, relayed by socktcp through the acceleration server
// stand-in to an echo server and back.
#include <random>

#include "relay_harness.h"

using namespace harness;
using accel_sim::accel_server;
using accel_sim::close_at;
using accel_sim::reply_shape;

namespace {

const std::string kPw = "1234567890123456";

bytes pattern(size_t n, uint32_t seed) {
  bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Sends `data` from a second thread while reading the echo, so neither side stalls.
bytes echo_through(int fd, const bytes& data) {
  std::thread writer([&] { send_all(fd, data.data(), data.size()); });
  bytes got = recv_n(fd, data.size());
  writer.join();
  return got;
}

}  // namespace

class TcpRedirect : public engine_test {};

TEST_F(TcpRedirect, OneMiBEchoedByteExactWithMask) {
  ASSERT_NE(kDefaultRelayMask, 0);
  accel_server srv({.user = "player", .password = kPw});
  ASSERT_TRUE(srv.start());
  auto mgr = start_mgr({server_for(srv)});
  ASSERT_TRUE(mgr);
  EXPECT_GE(mgr->listen_port(), 38182);
  int64_t flow_before = config_mgr::instance().get_flow_bytes();

  auto game = connect_game(*mgr, 1001, echo_.port(), game_rule());
  ASSERT_TRUE(game->redirected);
  ASSERT_GE(game->fd, 0);
  EXPECT_EQ(game->rewritten_port(), mgr->listen_port());
  EXPECT_EQ(game->info.remoteAddress[4], 127);
  EXPECT_EQ(game->info.remoteAddress[7], 1);

  bytes data = pattern(1 << 20, 1);
  EXPECT_EQ(echo_through(game->fd, data), data);
  EXPECT_GE(config_mgr::instance().get_flow_bytes() - flow_before, int64_t(1 << 20));

  ::close(game->fd);
  game->fd = -1;
  ASSERT_TRUE(wait_for([&] { return mgr->tcp_map_sizes(nullptr, nullptr) == 0; }));
  ASSERT_TRUE(srv.wait_finished(2, 20000));  // association check + the relayed connection
  auto ts = srv.transcripts();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_TRUE(ts[0].assoc_greeting);
  const auto& t = ts[1];
  EXPECT_TRUE(t.auth_received);
  EXPECT_EQ(t.user, "player");
  EXPECT_EQ(t.check_byte, calc_socks_check_byte(kPw.c_str()));
  EXPECT_EQ(t.bytes_up, data.size());
  EXPECT_EQ(t.bytes_down, data.size());
  EXPECT_EQ(t.end, "client closed");
  EXPECT_TRUE(srv.errors().empty()) << srv.errors().front();
}

// One row per server behaviour: how far a relay link gets and what the server saw.
struct handshake_row {
  const char* name;
  accel_sim::options server;
  bool relays;          // the promise gets 4 (else 6)
  bool auth_expected;   // the server received an authentication request
  std::string user;     // user name configured on the library side
};

class HandshakeTable : public engine_test, public ::testing::WithParamInterface<handshake_row> {};

TEST_P(HandshakeTable, FinalStateAndTranscript) {
  const auto& row = GetParam();
  auto opts = row.server;
  opts.password = kPw;
  accel_server srv(opts);
  ASSERT_TRUE(srv.start());
  server_config cfg = server_for(srv);
  cfg.name = row.user;
  auto s = std::make_shared<server>(cfg);
  auto link = s->create_tcp();
  ASSERT_TRUE(link);
  nfapi::NF_TCP_CONN_INFO info{};
  sockaddr_in remote = loopback(echo_.port()), local = loopback(50000);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), info.localAddress);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
  link->bind_nf_id(9, info);
  auto fut = link->future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << row.name;
  EXPECT_EQ(fut.get(), row.relays ? socktcp::STEP_RELAY : socktcp::STEP_CLOSED) << row.name;
  if (!row.relays) {
    EXPECT_EQ(link->step(), socktcp::STEP_CLOSED) << row.name;
    EXPECT_TRUE(wait_for([&] { return link->outgoing_link() == 0 && s->tcp_link_count() == 0; })) << row.name;
  }
  link->close();
  ASSERT_TRUE(srv.wait_finished(1, 20000));
  auto t = srv.transcripts().at(0);
  EXPECT_EQ(t.auth_received, row.auth_expected) << row.name;
  if (t.command == 1) {
    EXPECT_EQ(t.check_byte, calc_socks_check_byte(kPw.c_str())) << row.name;
  }
  EXPECT_TRUE(srv.errors().empty()) << row.name;
  s->uninit();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandshakeTable,
    ::testing::Values(
        handshake_row{"auth then connect", {.user = "u"}, true, true, "u"},
        handshake_row{"method 0x80 skips auth", {.method = 0x80}, true, false, "u"},
        handshake_row{"method 0x00 skips auth", {.method = 0x00}, true, false, "u"},
        handshake_row{"method 0xFF goes straight to connect", {.method = 0xFF}, true, false, "u"},
        handshake_row{"method 0x02 with empty user", {.method = 0x02}, true, false, ""},
        handshake_row{"auth refused", {.user = "u", .auth_status = 1}, false, true, "u"},
        handshake_row{"wrong method version", {.method_version = 4}, false, false, "u"},
        handshake_row{"reply code 1", {.reply_code = 1}, false, false, ""},
        handshake_row{"22-byte reply", {.reply_atyp = 4}, true, false, ""},
        handshake_row{"reply split 4+6", {.shape = reply_shape::split, .delay_ms = 20}, true, false, ""},
        handshake_row{"reply delayed", {.shape = reply_shape::delayed, .delay_ms = 20}, true, false, ""},
        handshake_row{"closed after greeting", {.close = close_at::greeting}, false, false, ""},
        handshake_row{"closed after request", {.close = close_at::request}, false, false, ""}),
    [](const ::testing::TestParamInfo<handshake_row>& info) { return "row" + std::to_string(info.index); });
