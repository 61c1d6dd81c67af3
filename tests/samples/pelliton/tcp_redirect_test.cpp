// The TCP road end to end over loopback: a game connection intercepted and rewritten by
// create_tcp, accepted on the listener, relayed by socktcp through the acceleration server
// stand-in to an echo server and back.
#include <fstream>
#include <future>
#include <random>

#include "relay_harness.h"
#include "ustd/tcp_pool.h"

using namespace harness;
using accel_sim::accel_server;
using accel_sim::close_at;
using accel_sim::reply_shape;

namespace {

const std::string kPw = "1234567890123456";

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
  // Everything received from the server counts: method, auth and CONNECT replies, then the data.
  EXPECT_TRUE(wait_for([&] { return config_mgr::instance().get_flow_bytes() - flow_before == int64_t(1 << 20) + 2 + 2 + 10; }));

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
        handshake_row{"method 0xFF (none acceptable) fails at once", {.method = 0xFF}, false, false, "u"},
        handshake_row{"method 0x02 with empty user", {.method = 0x02}, true, false, ""},
        // Without a user name the login is not offered, so a server that wants one picks 0x80.
        handshake_row{"login server, empty user", {.user = "u"}, true, false, ""},
        handshake_row{"auth refused", {.user = "u", .auth_status = 1}, false, true, "u"},
        handshake_row{"wrong method version", {.method_version = 4}, false, false, "u"},
        handshake_row{"reply code 1", {.reply_code = 1}, false, false, ""},
        handshake_row{"22-byte reply", {.reply_atyp = 4}, true, false, ""},
        handshake_row{"reply split 4+6", {.shape = reply_shape::split, .delay_ms = 20}, true, false, ""},
        handshake_row{"reply delayed", {.shape = reply_shape::delayed, .delay_ms = 20}, true, false, ""},
        handshake_row{"closed after greeting", {.close = close_at::greeting}, false, false, ""},
        handshake_row{"closed after request", {.close = close_at::request}, false, false, ""}),
    [](const ::testing::TestParamInfo<handshake_row>& info) { return "row" + std::to_string(info.index); });

namespace {

// A destination that greets first ("WELCOME"), then echoes; or closes right after the greeting.
class banner_server {
 public:
  explicit banner_server(bool close_after_banner) : m_close(close_after_banner) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_fd, 16);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        // Each connection on its own thread: one that its relay has not closed yet must not
        // keep the next one from getting its banner.
        std::lock_guard lock(m_lock);
        m_clients.push_back(c);
        m_workers.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~banner_server() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_thread.join();
    std::lock_guard lock(m_lock);
    for (int c : m_clients) ::shutdown(c, SHUT_RDWR);
    for (auto& w : m_workers) w.join();
    for (int c : m_clients) ::close(c);
  }
  uint16_t port() const { return m_port; }

 private:
  void serve(int c) {
    send_all(c, "WELCOME", 7);
    if (m_close) {
      ::shutdown(c, SHUT_RDWR);
      return;
    }
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(c, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(c, SHUT_RDWR);
  }

  bool m_close;
  int m_fd;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<int> m_clients;
  std::vector<std::thread> m_workers;
};

int thread_count() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

TEST_F(TcpRedirect, EarlyGameBytesArriveFirstAndInOrder) {
  accel_server srv({.shape = reply_shape::delayed, .delay_ms = 150});
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  auto game = connect_game(*mgr_, 11, echo_.port(), game_rule());
  ASSERT_GE(game->fd, 0);
  bytes early = pattern(3000, 2), later = pattern(5000, 3);
  ASSERT_TRUE(send_all(game->fd, early.data(), early.size()));  // before the CONNECT reply
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(send_all(game->fd, later.data(), later.size()));
  bytes all = early;
  all.insert(all.end(), later.begin(), later.end());
  EXPECT_EQ(recv_n(game->fd, all.size()), all);
  EXPECT_TRUE(srv.errors().empty());
}

TEST_F(TcpRedirect, ServerBytesGluedToTheReplyReachTheGameFirst) {
  banner_server dest(false);
  for (auto shape : {reply_shape::glued, reply_shape::whole}) {
    accel_server srv({.shape = shape, .delay_ms = 200});
    ASSERT_TRUE(srv.start());
    ASSERT_TRUE(start_mgr({server_for(srv)}));
    auto game = connect_game(*mgr_, 12, dest.port(), game_rule());
    ASSERT_GE(game->fd, 0);
    EXPECT_EQ(recv_n(game->fd, 7), (bytes{'W', 'E', 'L', 'C', 'O', 'M', 'E'}));
    bytes data = pattern(10000, 4);
    EXPECT_EQ(echo_through(game->fd, data), data);
    EXPECT_TRUE(srv.errors().empty());
    mgr_->uninit();
    mgr_.reset();
  }
}

TEST_F(TcpRedirect, DestinationClosingFirstClosesTheGameSide) {
  banner_server dest(true);
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  auto game = connect_game(*mgr_, 13, dest.port(), game_rule());
  ASSERT_GE(game->fd, 0);
  EXPECT_EQ(recv_n(game->fd, 7).size(), 7u);
  EXPECT_TRUE(sees_close(game->fd));
  // The destination's end ended its direction only; the pair is done once the game ends its own.
  ::shutdown(game->fd, SHUT_WR);
  EXPECT_TRUE(wait_for([&] { return mgr_->tcp_map_sizes(nullptr, nullptr) == 0; }));
  for (const auto& s : mgr_->servers()) EXPECT_TRUE(wait_for([&] { return s->tcp_link_count() == 0; }));
}

TEST_F(TcpRedirect, RefusedServerClosesTheGameSideOnce) {
  auto srv = std::make_unique<accel_server>();
  ASSERT_TRUE(srv->start());
  ASSERT_TRUE(start_mgr({server_for(*srv)}));
  srv->stop();  // the relay link's connect is now refused
  srv.reset();
  auto game = connect_game(*mgr_, 14, echo_.port(), game_rule());
  ASSERT_TRUE(game->redirected);
  ASSERT_GE(game->fd, 0);
  send_all(game->fd, "x", 1);
  EXPECT_TRUE(sees_close(game->fd));
  EXPECT_TRUE(wait_for([&] { return mgr_->tcp_map_sizes(nullptr, nullptr) == 0; }));
}

TEST_F(TcpRedirect, TakenListenerPortIsSkipped) {
  // Other tests running in parallel use the default first port 38182 and release it at any
  // moment, so the test holds a port of its own and makes it the first one tried.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int held_port = ntohs(a.sin_port);
  accel_server srv;
  ASSERT_TRUE(srv.start());
  server_mgr_timing timing = fast_timing();
  EXPECT_EQ(timing.first_listen_port, 38182);
  timing.first_listen_port = static_cast<uint16_t>(held_port);
  ASSERT_TRUE(start_mgr({server_for(srv)}, {}, timing));
  EXPECT_GT(mgr_->listen_port(), held_port);
  auto game = connect_game(*mgr_, 15, echo_.port(), game_rule());
  EXPECT_EQ(game->rewritten_port(), mgr_->listen_port());
  bytes data = pattern(1000, 5);
  EXPECT_EQ(echo_through(game->fd, data), data);
  ::close(holder);
}

TEST_F(TcpRedirect, Ipv4MappedIpv6GameSocket) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  auto game = connect_game(*mgr_, 16, echo_.port(), game_rule(), true);
  ASSERT_TRUE(game->redirected);
  ASSERT_GE(game->fd, 0);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(game->info.remoteAddress + 8, mapped, 16), 0);
  EXPECT_EQ(nfapi::nf_address_family(game->info.remoteAddress), nfapi::NF_AF_INET6);
  bytes data = pattern(20000, 6);
  EXPECT_EQ(echo_through(game->fd, data), data);
  ASSERT_TRUE(srv.wait_finished(1, 5000));
  EXPECT_EQ(srv.transcripts().back().dest, "127.0.0.1:" + std::to_string(echo_.port()));
}

TEST_F(TcpRedirect, TwoHundredConcurrentConnections) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  constexpr int kCount = 200;
  std::vector<std::unique_ptr<game_conn>> games;
  for (int i = 0; i < kCount; ++i) {
    games.push_back(connect_game(*mgr_, 1000 + i, echo_.port(), game_rule()));
    ASSERT_GE(games.back()->fd, 0) << i;
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 10; ++w)
    workers.emplace_back([&, w] {
      for (int i = w; i < kCount; i += 10) {
        bytes data = pattern(4096 + i, static_cast<uint32_t>(i));
        if (!send_all(games[i]->fd, data.data(), data.size())) continue;
        if (recv_n(games[i]->fd, data.size()) == data) ok.fetch_add(1);
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok.load(), kCount);
  games.clear();
  EXPECT_TRUE(wait_for([&] { return mgr_->tcp_map_sizes(nullptr, nullptr) == 0; }));
  EXPECT_TRUE(srv.errors().empty());
}

TEST_F(TcpRedirect, UnclaimedAcceptedLinkIsClosedAfterGrace) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(mgr_->listen_port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  send_all(fd, "dropped", 7);
  EXPECT_TRUE(sees_close(fd));
  ::close(fd);
  EXPECT_EQ(srv.connections(), 1);  // only the association check
}

// The listener's accept delivered while the manager stops: the connection is reset, not left open
// with nobody relaying it. The late delivery is played by handing the manager a connection our
// own listener accepted, after uninit.
TEST_F(TcpRedirect, AConnectionAcceptedAsTheManagerStopsIsReset) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  const uint32_t engine_listener = mgr_->listen_id();
  std::promise<uint32_t> accepted;
  std::atomic<bool> once{false};
  ustd::net::iocp::tcp_callbacks cb;
  cb.on_accept = [&](unsigned, unsigned id) {
    if (!once.exchange(true)) accepted.set_value(id);
  };
  uint32_t listener = ustd::net::iocp::tcp_create("127.0.0.1", 0, cb);
  ASSERT_TRUE(ustd::net::iocp::tcp::TcpPool::instance().listen(listener));
  std::string ip;
  uint16_t port = 0;
  ASSERT_TRUE(ustd::net::iocp::tcp::TcpPool::instance().local_address(listener, ip, port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto taken = accepted.get_future();
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  mgr_->uninit();
  mgr_->on_tcp_accepted(engine_listener, taken.get());
  EXPECT_TRUE(sees_close(fd)) << "the connection learned nothing of the stop";
  ::close(fd);
  ustd::net::iocp::tcp_close(listener);
}

TEST_F(TcpRedirect, CheckLinkFutureGetsFour) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  sockaddr_in target = loopback(echo_.port());
  auto link = mgr_->create_check_link(&target);
  ASSERT_TRUE(link);
  auto fut = link->future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get(), socktcp::STEP_RELAY);
  link->close();
  ASSERT_TRUE(srv.wait_finished(2, 20000));
  EXPECT_EQ(srv.transcripts().back().dest, "127.0.0.1:" + std::to_string(echo_.port()));
}

TEST_F(TcpRedirect, BrokenPromiseWhenLinkDiesUnanswered) {
  accel_server srv({.shape = reply_shape::silent});
  ASSERT_TRUE(srv.start());
  auto s = std::make_shared<server>(server_for(srv));
  std::shared_future<socktcp::PROXY_STATE> fut;
  {
    auto link = std::make_shared<socktcp>(s);  // never initialised or registered
    fut = link->future();
  }
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(fut.get(), std::future_error);
}

class ServerMgrTest : public engine_test {};

TEST_F(ServerMgrTest, SameTagTwiceFirstFailsSecondUsed) {
  accel_server second;
  ASSERT_TRUE(second.start());
  server_config dead = server_for(second, "default");
  dead.server_port = 1;  // nothing listens there: the association check fails
  ASSERT_TRUE(start_mgr({dead, server_for(second, "default")}));
  ASSERT_EQ(mgr_->servers().size(), 1u);
  EXPECT_EQ(mgr_->servers()[0]->config().server_port, second.port());
  EXPECT_NE(mgr_->servers()[0]->relay_port(), 0);
}

TEST_F(ServerMgrTest, SameTagTwiceFirstPassesSecondNeverContacted) {
  accel_server first, second;
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(start_mgr({server_for(first, "a"), server_for(second, "a")}));
  ASSERT_EQ(mgr_->servers().size(), 1u);
  EXPECT_EQ(second.connections(), 0);
}

TEST_F(ServerMgrTest, AllFailGivesFalseAndNoThreadsAndUninitTwice) {
  int baseline = thread_count();
  server_config dead;
  dead.tag = "default";
  dead.server_ip = "127.0.0.1";
  dead.server_port = 1;
  mgr_ = std::make_shared<server_mgr>(fast_timing());
  EXPECT_FALSE(mgr_->init({dead, dead}, {}, dns_config{}));
  EXPECT_TRUE(mgr_->servers().empty());
  EXPECT_EQ(mgr_->listen_id(), 0u);
  EXPECT_TRUE(wait_for([&] { return thread_count() <= baseline; }));
  mgr_->uninit();
  mgr_->uninit();
  mgr_.reset();
}

TEST_F(ServerMgrTest, UninitClosesRelayLinksAndStopsThreads) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  int baseline = thread_count();
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  EXPECT_GE(thread_count(), baseline + 6);  // 3 association, >= 2 DNS, 1 refresh
  auto game = connect_game(*mgr_, 21, echo_.port(), game_rule());
  bytes data = pattern(100, 7);
  ASSERT_EQ(echo_through(game->fd, data), data);
  mgr_->uninit();
  EXPECT_TRUE(sees_close(game->fd));
  EXPECT_EQ(mgr_->tcp_map_sizes(nullptr, nullptr), 0u);
  EXPECT_TRUE(wait_for([&] { return thread_count() <= baseline; }));
  mgr_->uninit();
}

TEST_F(ServerMgrTest, GetServerTable) {
  accel_server a, b, c;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(c.start());
  std::vector<router_config> routers = {
      {"tagB", {"tcp"}, "ip", {"10.0.0.0/8"}},
      {"tagC", {}, "domain", {"*.game.example"}},
      {"missing", {}, "ip", {"11.0.0.0/8"}},
  };
  ASSERT_TRUE(start_mgr({server_for(a, "default"), server_for(b, "tagB"), server_for(c, "tagC")}, routers));
  auto dns = mgr_->get_dns_server();
  sockaddr_in resolved = loopback(80);
  inet_pton(AF_INET, "20.0.0.1", &resolved.sin_addr);
  dns->add_dns_cache("play.GAME.example", resolved.sin_addr.s_addr, 600);
  auto at = [](const char* ip) {
    sockaddr_in s = loopback(80);
    inet_pton(AF_INET, ip, &s.sin_addr);
    return s;
  };
  struct row {
    const char* name;
    sockaddr_in dest;
    int kind;
    std::string tag;
    std::string expected;
  } rows[] = {
      {"ip router, tcp", at("10.1.2.3"), 0, "default", "tagB"},
      {"ip router is tcp only", at("10.1.2.3"), 1, "default", "default"},
      {"domain router", at("20.0.0.1"), 0, "default", "tagC"},
      {"router names no server: rule tag", at("11.1.1.1"), 0, "tagC", "tagC"},
      {"no router: rule tag", at("30.0.0.1"), 0, "tagB", "tagB"},
      {"no router, unknown tag: first", at("30.0.0.1"), 0, "nope", "default"},
  };
  for (const auto& r : rows) {
    auto srv = mgr_->get_server(&r.dest, r.kind, r.tag);
    ASSERT_TRUE(srv) << r.name;
    EXPECT_EQ(srv->config().tag, r.expected) << r.name;
  }
  // A destination that is a server's own address: that server, whatever the routers say.
  EXPECT_EQ(mgr_->servers()[1]->addr(), loopback(0).sin_addr.s_addr);
  sockaddr_in self = at("127.0.0.1");
  EXPECT_EQ(mgr_->get_server(&self, 0, "tagC")->config().tag, "default");  // first with that address
}

// Plain HTTP to an address resolved from a redirected domain goes straight to the destination
// (no acceleration server), with the Host header naming the redirect domain.
// Port 80 must be bound: the case runs again in a network namespace of its own (its own
// loopback, where nothing else holds port 80), as a child process of this test program.
TEST_F(TcpRedirect, DirectLinkToPort80RewritesHost) {
  if (!std::getenv("KESTRUN_PORT80_NETNS")) {
    if (std::system("unshare --net true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no network namespace can be made here (unshare --net failed)";
    char exe[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string log = root_ + "/netns_child.log";
    std::string cmd = "KESTRUN_PORT80_NETNS=1 unshare --net sh -c 'ip link set lo up && exec \"" +
                      std::string(exe) + "\" --gtest_filter=TcpRedirect.DirectLinkToPort80RewritesHost' > \"" +
                      log + "\" 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  accel_sim::echo_server web;
  ASSERT_TRUE(web.start(80)) << "port 80 in the test's own network namespace";
  accel_server srv;
  ASSERT_TRUE(srv.start());
  dns_config dns;
  dns.redirections = {{"web.example", "mirror.example"}};
  ASSERT_TRUE(start_mgr({server_for(srv)}, {}, fast_timing(), dns));
  mgr_->get_dns_server()->add_dns_cache("web.example", loopback(0).sin_addr.s_addr, 600);
  auto game = connect_game(*mgr_, 31, 80, game_rule());
  ASSERT_TRUE(game->redirected);
  ASSERT_GE(game->fd, 0);
  std::string request = "GET /a HTTP/1.1\r\nHost: web.example\r\nAccept: */*\r\n\r\n";
  std::string expected = "GET /a HTTP/1.1\r\nHost: mirror.example\r\nAccept: */*\r\n\r\n";
  ASSERT_TRUE(send_all(game->fd, request.data(), request.size()));
  bytes got = recv_n(game->fd, expected.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), expected);
  EXPECT_EQ(srv.connections(), 1);  // only the association check
  EXPECT_EQ(web.accepted(), 1);
}

TEST_F(TcpRedirect, LogLinesOfRefusalsAndCloses) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  accel_server greeting_closer({.close = close_at::greeting});
  ASSERT_TRUE(greeting_closer.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));

  // A server that closes during the greeting: Warning with proxy_step 1, future 6.
  auto s = std::make_shared<server>(server_for(greeting_closer));
  auto link = s->create_tcp();
  ASSERT_TRUE(link);
  nfapi::NF_TCP_CONN_INFO info{};
  sockaddr_in remote = loopback(4321), local = loopback(50001);
  inet_pton(AF_INET, "10.9.8.7", &remote.sin_addr);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), info.localAddress);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
  log_capture capture;
  capture.start();
  link->bind_nf_id(5, info);
  EXPECT_EQ(link->future().get(), socktcp::STEP_CLOSED);
  // No server at all: create_tcp refuses and leaves the connection untouched.
  mgr_->uninit();
  auto before = info;
  EXPECT_FALSE(mgr_->create_tcp(6, info, game_rule(), 1));
  EXPECT_EQ(std::memcmp(&before, &info, sizeof info), 0);
  std::string out = capture.stop();
  EXPECT_NE(out.find("[Warning]|socktcp on_tcp_close  proxy_step:1 local_port:50001 remote:10.9.8.7:4321"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[Info]|socktcp local port:50001 domain: recv_bytes:0"), std::string::npos) << out;
  EXPECT_NE(out.find("[Warning]|create_tcp false id:6, rule name:game, remote:10.9.8.7:4321 (default)"),
            std::string::npos) << out;
  s->uninit();
}
