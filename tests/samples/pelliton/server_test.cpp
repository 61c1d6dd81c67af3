// The acceleration server object: association handshake, band limit, statistics, credentials,
// and the cross-check of a relay link against a SOCKS5 server none of us wrote (microsocks).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>

#include "relay_harness.h"
#include "sockudp_handshake.h"
#include "ustd/tcp_pool.h"

using namespace harness;
using accel_sim::accel_server;
using ustd::net::iocp::tcp::TcpPool;

namespace {
const std::string kPw = "1234567890123456";

server_config config_for(uint16_t port, const std::string& user, const std::string& password,
                         const std::string& encry = "") {
  server_config c;
  c.tag = "t";
  c.server_ip = "127.0.0.1";
  c.server_port = port;
  c.name = user;
  c.password = password;
  c.encry = encry;
  return c;
}
}  // namespace

class ServerTest : public engine_test {};

TEST_F(ServerTest, AssociationTable) {
  struct row {
    const char* name;
    accel_sim::options server;
    std::string user, encry;
    bool ok;
    int command;
  } rows[] = {
      {"auth, plain udp", {.user = "u"}, "u", "", true, 3},
      {"auth, over_tcp", {.user = "u", .expect_over_tcp = true}, "u", "over_tcp", true, 4},
      {"auth, OVER_TCP is not over_tcp", {.user = "u"}, "u", "OVER_TCP", true, 3},
      {"method 0x80 with over_tcp: command 3, check 0", {.method = 0x80}, "u", "over_tcp", true, 3},
      {"auth refused", {.user = "u", .auth_status = 1}, "u", "", false, 0},
      {"failure code", {.reply_code = 1}, "", "", false, 3},
      {"22-byte reply: port only", {.reply_atyp = 4}, "", "", true, 3},
  };
  for (auto& r : rows) {
    auto opts = r.server;
    opts.password = kPw;
    opts.conn_id = 0x0D0C0B0A;
    opts.relay_port = 4321;
    accel_server srv(opts);
    ASSERT_TRUE(srv.start());
    auto s = std::make_shared<server>(config_for(srv.port(), r.user, kPw, r.encry));
    EXPECT_EQ(s->udp_associate(5), r.ok) << r.name;
    if (r.ok) {
      EXPECT_EQ(s->relay_port(), 4321) << r.name;
      EXPECT_EQ(s->conn_id(), opts.reply_atyp == 1 ? 0x0D0C0B0Au : 0u) << r.name;
      EXPECT_EQ(s->local_addr(), "127.0.0.1") << r.name;
      EXPECT_TRUE(s->udp_associate(0)) << "kept";
    } else {
      EXPECT_EQ(s->relay_port(), 0) << r.name;
    }
    ASSERT_TRUE(srv.wait_finished(1, 20000));
    auto t = srv.transcripts().at(0);
    EXPECT_TRUE(t.assoc_greeting) << r.name;
    EXPECT_EQ(t.command, r.command) << r.name;
    if (r.command) {
      EXPECT_EQ(t.check_byte, t.auth_received ? calc_socks_check_byte(kPw.c_str()) : 0) << r.name;
    }
    EXPECT_TRUE(srv.errors().empty()) << r.name << ": " << (srv.errors().empty() ? "" : srv.errors()[0]);
    s->uninit();
  }
}

TEST_F(ServerTest, AssociationTimesOutOnASilentServer) {
  accel_server srv({.shape = accel_sim::reply_shape::silent});
  ASSERT_TRUE(srv.start());
  auto s = std::make_shared<server>(config_for(srv.port(), "", ""));
  EXPECT_FALSE(s->udp_associate(0));  // the silent server never answers: the wait ends unanswered
  EXPECT_EQ(s->relay_port(), 0);
}

// A relay link of the test's own: a pool link connected to a POSIX listener, receiving.
static uint32_t receiving_link(int* listener_fd, int* peer_fd) {
  *listener_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(*listener_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(*listener_fd, 4);
  socklen_t len = sizeof a;
  getsockname(*listener_fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> up{false};
  ustd::net::iocp::tcp_callbacks cb;
  cb.on_connect = [&up](unsigned, int r) { up = r == 0; };
  uint32_t id = ustd::net::iocp::tcp_create("127.0.0.1", 0, cb);
  ustd::net::iocp::tcp_connect(id, "127.0.0.1", ntohs(a.sin_port));
  pollfd ready{*listener_fd, POLLIN, 0};
  *peer_fd = ::poll(&ready, 1, 20000) == 1 ? ::accept(*listener_fd, nullptr, nullptr) : -1;  // never hangs
  wait_for([&] { return up.load(); });
  return id;
}

TEST_F(ServerTest, RefreshIsCappedAndDownLimitHoldsTheReceiveBack) {
  server_config c = config_for(1, "", "");
  c.up_limited = 0;
  c.down_limited = 2;  // 100 bytes per refresh
  auto s = std::make_shared<server>(c);
  EXPECT_EQ(s->down_max(), 100);
  EXPECT_EQ(s->down_budget(), server::kBudgetCap);
  s->refresh_limited();
  EXPECT_EQ(s->down_budget(), server::kBudgetCap);  // capped, not cap + 100
  s->set_wait_factor(2);
  // No wait while the budget stays positive; then N x P x 50 ms, P at least 1.
  EXPECT_EQ(s->down_limited(static_cast<uint32_t>(server::kBudgetCap - 1)), 0u);
  EXPECT_EQ(s->down_budget(), 1);
  EXPECT_EQ(s->down_limited(301), 3u * 2 * 50);
  EXPECT_EQ(s->down_budget(), -300);
  EXPECT_EQ(s->down_limited(50), 1u * 2 * 50);
  EXPECT_EQ(s->down_budget(), -350);

  int listener, peer;
  uint32_t id = receiving_link(&listener, &peer);
  ASSERT_GE(peer, 0) << "the link never connected";
  win32::SetFakeClock(1700000000000, 1000);
  // Budget path: held back until a refresh makes the budget positive, before the longest wait.
  s->throttle(id, 300);
  EXPECT_TRUE(TcpPool::instance().recv_paused(id));
  for (int i = 0; i < 3; ++i) s->refresh_limited();  // -250, -150, -50
  EXPECT_TRUE(TcpPool::instance().recv_paused(id)) << "budget still spent, time not up";
  EXPECT_EQ(s->throttled_count(), 1u);
  s->refresh_limited();  // 50
  EXPECT_FALSE(TcpPool::instance().recv_paused(id));
  EXPECT_EQ(s->throttled_count(), 0u);

  // Time path: the budget stays spent; the receive comes back exactly at the longest wait.
  EXPECT_EQ(s->down_limited(100000), 1000u * 2 * 50);
  s->throttle(id, 1000u * 2 * 50);
  win32::AdvanceFakeClock(99999);
  s->refresh_limited();
  EXPECT_TRUE(TcpPool::instance().recv_paused(id)) << "not before the wait is over";
  win32::AdvanceFakeClock(1);
  s->refresh_limited();
  EXPECT_FALSE(TcpPool::instance().recv_paused(id)) << "not after it";
  EXPECT_LT(s->down_budget(), 0);
  win32::ClearFakeClock();

  ::close(peer);
  ::close(listener);

  // Without a download limit nothing is charged and nothing waits.
  auto free_server = std::make_shared<server>(config_for(1, "", ""));
  EXPECT_EQ(free_server->down_limited(1u << 30), 0u);
  EXPECT_EQ(free_server->down_budget(), server::kBudgetCap);
}

TEST_F(ServerTest, StatisticsLineAndReset) {
  auto s = std::make_shared<server>(config_for(1, "", ""));
  log_instance().output_bits = 1;
  log_instance().level_mask = LOG_LEVEL_INFO | LOG_LEVEL_WARNING;
  testing::internal::CaptureStdout();
  s->show_udp_info();  // nothing sent: no line
  for (int i = 0; i < 10; ++i) s->add_ping_sent();
  s->show_udp_info();  // 10 sent, none answered
  for (int i = 0; i < 4; ++i) s->add_ping_sent();
  s->add_ping_reply(10);
  s->add_ping_reply(20);
  s->add_ping_reply(30);
  s->add_ping_reply(41);
  s->show_udp_info();  // all answered, average 25
  std::string out = testing::internal::GetCapturedStdout();
  log_instance().output_bits = 0;
  EXPECT_NE(out.find("[Warning]|server[t] udp_ping_av:-1ms udp_lost:100.000000%"), std::string::npos) << out;
  EXPECT_NE(out.find("[Info]|server[t] udp_ping_av:25ms udp_lost:0.000000%"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(ServerTest, FreshTokenIsUsedByLaterLinks) {
  accel_server srv({.user = "new", .password = kPw});
  ASSERT_TRUE(srv.start());
  auto s = std::make_shared<server>(config_for(srv.port(), "old", "wrong"));
  s->set_token("new", kPw);
  std::string u, p;
  s->get_token(u, p);
  EXPECT_EQ(u, "new");
  auto link = s->create_tcp();
  ASSERT_TRUE(link);
  sockaddr_in target = loopback(echo_.port());
  link->connect_address(&target);
  auto fut = link->future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get(), socktcp::STEP_RELAY);
  link->close();
  ASSERT_TRUE(srv.wait_finished(1, 20000));
  EXPECT_EQ(srv.transcripts()[0].user, "new");
  EXPECT_TRUE(srv.transcripts()[0].auth_ok);
  s->uninit();
}

TEST_F(ServerTest, UnregisteredReceivingLinkIsClosed) {
  auto s = std::make_shared<server>(config_for(echo_.port(), "", ""));
  std::atomic<int> closes{0};
  ustd::net::iocp::tcp_callbacks cb;
  cb.on_close = [&](unsigned) { closes.fetch_add(1); };
  uint32_t id = ustd::net::iocp::tcp_create("0.0.0.0", 0, cb);
  ASSERT_NE(id, 0u);
  s->on_tcp_recv(id, nullptr, 0);
  // The close is delivered on a worker, after the call that caused it.
  EXPECT_TRUE(wait_for([&] { return closes.load() == 1; }));
  EXPECT_EQ(TcpPool::instance().link_count(), 0u);
}

// A relay link through Debian's microsocks with mask 0, a user name and a non-empty password
// whose check byte is 0: the bytes come back byte-exact. The game side is paired by a small
// listener that does what the server manager does.
TEST_F(ServerTest, RelayThroughMicrosocksWithMaskZero) {
  const char* path = "/usr/bin/microsocks";
  if (access(path, X_OK) != 0) GTEST_SKIP() << "microsocks is not installed (scripts/setup installs it)";
  set_relay_mask(0);
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  std::string port = std::to_string(ntohs(a.sin_port));
  const char* argv[] = {path, "-i", "127.0.0.1", "-p", port.c_str(), "-u", "player", "-P", "short-pw", nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    GTEST_SKIP() << "microsocks cannot be started";
  ASSERT_EQ(calc_socks_check_byte("short-pw"), 0);
  bool up = wait_for([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }, 5000);
  if (!up) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "microsocks did not start listening";
  }

  auto s = std::make_shared<server>(config_for(ntohs(a.sin_port), "player", "short-pw"));
  auto link = s->create_tcp();
  ASSERT_TRUE(link);
  ustd::net::iocp::tcp_callbacks cb;
  // The callbacks own a reference: a late close of the accepted link still finds the relay link.
  cb.on_accept = [link](unsigned, unsigned id) { link->set_local_link(id); };
  cb.on_recv = [link](unsigned, void* data, int n) { link->recv_local_tcp_data(data, n); };
  cb.on_close = [link](unsigned id) {
    if (id == link->local_link()) link->on_tcp_close(id);
  };
  uint32_t listener = ustd::net::iocp::tcp_create("127.0.0.1", 0, cb);
  ASSERT_TRUE(ustd::net::iocp::tcp::TcpPool::instance().listen(listener));
  std::string ip;
  uint16_t listen_port = 0;
  ustd::net::iocp::tcp::TcpPool::instance().local_address(listener, ip, listen_port);

  nfapi::NF_TCP_CONN_INFO info{};
  sockaddr_in remote = loopback(echo_.port()), local = loopback(0);
  int game = ::socket(AF_INET, SOCK_STREAM, 0);
  ::bind(game, reinterpret_cast<sockaddr*>(&local), sizeof local);
  len = sizeof local;
  getsockname(game, reinterpret_cast<sockaddr*>(&local), &len);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), info.localAddress);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
  link->bind_nf_id(77, info);
  sockaddr_in to = loopback(listen_port);
  ASSERT_EQ(::connect(game, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::vector<uint8_t> data(300000);
  std::mt19937 rng(9);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  std::thread writer([&] { send_all(game, data.data(), data.size()); });
  EXPECT_EQ(recv_n(game, data.size()), data);
  writer.join();
  EXPECT_EQ(link->future().get(), socktcp::STEP_RELAY);
  ::close(game);
  EXPECT_TRUE(wait_for([&] { return link->outgoing_link() == 0 && link->local_link() == 0; }));
  ustd::net::iocp::tcp_close(listener);
  s->uninit();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
