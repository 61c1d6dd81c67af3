// The TCP road against misbehaving servers and slow peers: a handshake that cannot finish ends
// with the game's connection closed and not one reply byte delivered; bytes queued at a close
// still arrive; a slow reader is slowed, not cut off; the bytes a server sends before the game's
// connection is paired are bounded; the login and CONNECT are sent in order, once.
#include <fcntl.h>

#include <random>

#include "relay_harness.h"
#include "relay_protocol.h"
#include "ustd/tcp_pool.h"

using namespace harness;
using accel_sim::accel_server;
using ustd::net::iocp::tcp::TcpPool;

namespace {

// Reads until end of stream or reset; false when nothing comes for 20 s (a hang).
bool read_until_close(int fd, bytes& out) {
  uint8_t buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    out.insert(out.end(), buf, buf + n);
  }
}

bool read_exact(int fd, size_t n, bytes& out) {
  out = recv_n(fd, n);
  return out.size() == n;
}

// The association handshake the manager's server check makes (greeting 05 03 02 80 83, the
// greeting's first two bytes already read): accepted with method 0x80 and a relay port.
void serve_association(int fd) {
  bytes in;
  if (!read_exact(fd, 3, in)) return;
  send_all(fd, "\x05\x80", 2);
  if (!read_exact(fd, 10, in)) return;
  bytes r = {5, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x9C, 0x40};
  relay_mask_bytes(r.data(), r.size());
  send_all(fd, r.data(), r.size());
  uint8_t b;
  while (::recv(fd, &b, 1, 0) > 0) {
  }
}

// A loopback TCP server that runs one script per accepted connection, each on its own thread.
// Association handshakes are answered; relay connections (greeting 05 02 02 80, read before
// the script runs) get the script.
class scripted_server {
 public:
  using script = std::function<void(int fd)>;
  // relay: answer association handshakes and read the relay greeting first; otherwise the
  // script gets the connection as it is (a destination).
  explicit scripted_server(script s, bool relay = true)
      : m_script([s = std::move(s), relay](int fd) {
          if (!relay) {
            s(fd);
            return;
          }
          bytes g;
          if (!read_exact(fd, 2, g)) return;
          if (g[1] == 3) {
            serve_association(fd);
            return;
          }
          if (!read_exact(fd, g[1], g)) return;
          s(fd);
        }) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_fd, 64);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(m_lock);
        m_clients.push_back(c);
        m_workers.emplace_back([this, c] { m_script(c); });
      }
    });
  }
  ~scripted_server() {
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
  script m_script;
  int m_fd;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<int> m_clients;
  std::vector<std::thread> m_workers;
};

// Server side of the relay handshake up to (and including) reading the CONNECT request.
bool serve_until_connect(int fd, bool with_auth) {
  bytes in;
  uint8_t method[2] = {5, static_cast<uint8_t>(with_auth ? 2 : 0x80)};
  if (!send_all(fd, method, 2)) return false;
  if (with_auth) {
    if (!read_exact(fd, 2, in)) return false;
    bytes user, pw_len, pw;
    if (!read_exact(fd, in[1], user) || !read_exact(fd, 1, pw_len) || !read_exact(fd, pw_len[0], pw)) return false;
    uint8_t ok[2] = {1, 0};
    if (!send_all(fd, ok, 2)) return false;
  }
  return read_exact(fd, 10, in);
}

bytes masked(bytes b) {
  relay_mask_bytes(b.data(), b.size());
  return b;
}

bytes v4_reply() { return masked({5, 0, 0, 1, 1, 2, 3, 4, 0x1F, 0x90}); }

class RelayFaults : public engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    if (HasFatalFailure()) return;
    // The game sides here keep their sockets open after our end of stream: our side of a
    // closed link waits only briefly for theirs.
    TcpPool::instance().set_close_linger(30000, 100);
  }
  server_mgr_timing short_timeouts() {
    server_mgr_timing t = fast_timing();
    t.handshake_timeout_ms = 200;
    t.unpaired_grace_ms = 300;
    t.sweep_ms = 20;
    return t;
  }
  // A manager whose only server is the scripted one (user "u", a 16-byte password).
  void start_with_relay_server(const scripted_server& relay, server_mgr_timing t) {
    server_config c;
    c.tag = "default";
    c.server_ip = "127.0.0.1";
    c.server_port = relay.port();
    c.name = "u";
    c.password = "1234567890123456";
    ASSERT_TRUE(start_mgr({c}, {}, t));
  }
};

struct misbehaviour {
  const char* name;
  std::function<void(int fd)> script;
  // The tunnel comes up before the server ends its side: that end is one direction's, and the
  // link stays for the game's until the game ends its side too.
  bool relays = false;
};

void stay_silent(int fd) {
  uint8_t b;
  while (::recv(fd, &b, 1, 0) > 0) {
  }
}

const misbehaviour kMisbehaviours[] = {
    {"silent after greeting", [](int fd) { stay_silent(fd); }},
    {"method reply cut short",
     [](int fd) {
       send_all(fd, "\x05", 1);
       stay_silent(fd);
     }},
    {"auth reply cut short",
     [](int fd) {
       send_all(fd, "\x05\x02", 2);
       recv_n(fd, 2 + 1 + 1 + 16);
       send_all(fd, "\x01", 1);
       stay_silent(fd);
     }},
    {"connect reply cut short",
     [](int fd) {
       if (!serve_until_connect(fd, true)) return;
       bytes r = v4_reply();
       send_all(fd, r.data(), 6);
       stay_silent(fd);
     }},
    {"method 0xFF",
     [](int fd) {
       send_all(fd, "\x05\xFF", 2);
       stay_silent(fd);
     }},
    {"unknown address type",
     [](int fd) {
       if (!serve_until_connect(fd, false)) return;
       bytes r = masked({5, 0, 0, 7, 1, 2, 3, 4, 0x1F, 0x90, 'L', 'E', 'A', 'K'});
       send_all(fd, r.data(), r.size());
       stay_silent(fd);
     }},
    {"type 3 with a 255-byte name, then close",
     [](int fd) {
       if (!serve_until_connect(fd, false)) return;
       bytes r = {5, 0, 0, 3, 255};
       r.resize(5 + 255, 'n');
       r.push_back(0x1F);
       r.push_back(0x90);
       r = masked(r);
       send_all(fd, r.data(), r.size());
       ::shutdown(fd, SHUT_WR);
       stay_silent(fd);
     },
     true},
    {"garbage", [](int fd) {
       const char text[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
       send_all(fd, text, sizeof text - 1);
       stay_silent(fd);
     }},
    {"1 MiB of garbage", [](int fd) {
       bytes junk = pattern(1u << 20, 77);
       junk[0] = 5;
       junk[1] = 0x80;  // looks like a method reply, then nonsense
       send_all(fd, junk.data(), junk.size());
       stay_silent(fd);
     }},
    {"close mid-reply", [](int fd) {
       if (!serve_until_connect(fd, true)) return;
       bytes r = v4_reply();
       send_all(fd, r.data(), 5);
       ::shutdown(fd, SHUT_RDWR);
     }},
};

class MisbehavingServer : public RelayFaults, public ::testing::WithParamInterface<misbehaviour> {};

TEST_P(MisbehavingServer, GameConnectionClosedWithoutAReplyByte) {
  scripted_server relay(GetParam().script);
  start_with_relay_server(relay, short_timeouts());
  auto game = connect_game(*mgr_, 31, echo_.port(), game_rule());
  ASSERT_TRUE(game->redirected);
  ASSERT_GE(game->fd, 0);
  bytes got;
  EXPECT_TRUE(read_until_close(game->fd, got)) << GetParam().name << ": the game's connection stays open";
  EXPECT_TRUE(got.empty()) << GetParam().name << ": " << got.size() << " reply bytes reached the game";
  if (GetParam().relays) ::shutdown(game->fd, SHUT_WR);  // the game's own end: the pair is done
  EXPECT_TRUE(wait_for([&] {
    size_t by_id, by_link;
    size_t by_port = mgr_->tcp_map_sizes(&by_id, &by_link);
    return by_port + by_id + by_link == 0;
  })) << GetParam().name << ": the link stays in the tables";
}

INSTANTIATE_TEST_SUITE_P(Table, MisbehavingServer, ::testing::ValuesIn(kMisbehaviours),
                         [](const ::testing::TestParamInfo<misbehaviour>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The login reply is held back while the intercepting thread returns from bind_nf_id with the
// handshake at the login step: the CONNECT must not leave before the login reply (it would be
// read as the start of the CONNECT reply), and it leaves once.
TEST_F(RelayFaults, ConnectLeavesOnceAndOnlyAfterTheLoginReply) {
  std::atomic<bool> bind_returned{false};
  std::atomic<int> early_bytes{-1}, connects{0};
  scripted_server relay([&](int fd) {
    bytes in;
    send_all(fd, "\x05\x02", 2);
    bytes head, user, pw_len, pw;
    if (!read_exact(fd, 2, head) || !read_exact(fd, head[1], user) || !read_exact(fd, 1, pw_len) ||
        !read_exact(fd, pw_len[0], pw))
      return;
    wait_for([&] { return bind_returned.load(); });
    uint8_t probe[64];
    ssize_t early = ::recv(fd, probe, sizeof probe, MSG_DONTWAIT);
    early_bytes = early > 0 ? static_cast<int>(early) : 0;
    send_all(fd, "\x01\x00", 2);
    if (!read_exact(fd, 10, in)) return;
    ++connects;
    bytes r = v4_reply();
    send_all(fd, r.data(), r.size());
    // What follows must be the game's bytes (masked), not a second CONNECT.
    if (read_exact(fd, 4, in)) {
      relay_mask_bytes(in.data(), in.size());
      if (std::string(in.begin(), in.end()) != "ping") ++connects;
      send_all(fd, "pong", 4);  // the server's bytes reach the game as they are
    }
    stay_silent(fd);
  });
  start_with_relay_server(relay, fast_timing());
  // On the intercepting thread, right after the connect is posted: wait until a worker has
  // sent the login, so that the handshake sits at the login step when bind_nf_id goes on.
  socktcp::s_after_connect_hook = [](socktcp& link) {
    wait_for([&] { return link.step() == socktcp::STEP_AUTH; });
  };
  auto game = connect_game(*mgr_, 41, echo_.port(), game_rule());
  socktcp::s_after_connect_hook = nullptr;
  bind_returned = true;
  ASSERT_TRUE(game->redirected);
  ASSERT_TRUE(send_all(game->fd, "ping", 4));
  EXPECT_EQ(recv_n(game->fd, 4), (bytes{'p', 'o', 'n', 'g'}));
  ASSERT_TRUE(wait_for([&] { return early_bytes.load() >= 0; }));
  EXPECT_EQ(early_bytes.load(), 0) << "the CONNECT went out before the login reply";
  EXPECT_EQ(connects.load(), 1);
}

// A destination that sends `size` bytes at once and then ends its side; and one that reads
// everything after a pause. Both directions of a close, byte-exact, with the reader paused.
TEST_F(RelayFaults, LastBytesBeforeACloseArriveInBothDirections) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  const size_t kSize = 6u << 20;
  bytes down = pattern(kSize, 1), up = pattern(kSize, 2);
  // Server to game: the destination sends then closes; the game reads after a pause.
  {
    scripted_server dest([&](int fd) {
      send_all(fd, down.data(), down.size());
      ::shutdown(fd, SHUT_WR);
      stay_silent(fd);
    }, false);
    auto game = connect_game(*mgr_, 51, dest.port(), game_rule());
    ASSERT_GE(game->fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a paused reader
    bytes got;
    EXPECT_TRUE(read_until_close(game->fd, got));
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down) << "server to game";
  }
  // Game to server: the game sends then closes; the destination reads after a pause.
  {
    std::mutex lock;
    bytes received;
    std::atomic<bool> done{false};
    scripted_server dest([&](int fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      bytes got;
      read_until_close(fd, got);
      std::lock_guard g(lock);
      received = std::move(got);
      done = true;
    }, false);
    auto game = connect_game(*mgr_, 52, dest.port(), game_rule());
    ASSERT_GE(game->fd, 0);
    ASSERT_TRUE(send_all(game->fd, up.data(), up.size()));
    ::close(game->fd);
    game->fd = -1;
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    std::lock_guard g(lock);
    EXPECT_EQ(received.size(), up.size());
    EXPECT_TRUE(received == up) << "game to server";
  }
}

// The server writes its whole reply and ends its side while the game is not reading: every
// byte reaches the game before its end of stream. Also when the game's connection comes only
// after the server's bytes wait in the link (the link stopped reading at its buffer cap), or
// only after the server has ended. KESTRUN_TAIL_RUNS sets the runs per case (1 here; a stress
// run takes 200).
struct tail_case {
  const char* name;
  size_t size;
  enum game_timing { at_once, after_bytes, after_end } game;
};

const tail_case kTailCases[] = {
    {"4 MiB, reader paused", 4u << 20, tail_case::at_once},
    {"8 MiB, reader paused", 8u << 20, tail_case::at_once},
    {"10 MiB, reader paused", 10u << 20, tail_case::at_once},
    {"1 MiB, game connects after the server sent", 1u << 20, tail_case::after_bytes},
    {"200 KiB, game connects after the server ended", 200u << 10, tail_case::after_end},
};

class TailAtClose : public RelayFaults, public ::testing::WithParamInterface<tail_case> {};

TEST_P(TailAtClose, EveryByteArrivesBeforeTheEndOfStream) {
  const tail_case& c = GetParam();
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  const char* env = std::getenv("KESTRUN_TAIL_RUNS");
  const int runs = env && std::atoi(env) > 0 ? std::atoi(env) : 1;
  const bytes down = pattern(c.size, 7);
  int exact = 0;
  for (int run = 0; run < runs; ++run) {
    std::atomic<bool> written{false};
    scripted_server dest([&](int fd) {
      send_all(fd, down.data(), down.size());
      written = true;
      ::shutdown(fd, SHUT_WR);
      stay_silent(fd);
    }, false);
    auto game = intercept_game(*mgr_, 1000 + static_cast<uint64_t>(run), dest.port(), game_rule());
    ASSERT_TRUE(game->redirected);
    // The link took in what it holds for an unpaired game and stopped reading.
    if (c.game == tail_case::after_bytes) {
      ASSERT_TRUE(wait_for([&] {
        auto link = mgr_->tcp_by_nf_id(1000 + static_cast<uint64_t>(run));
        return link && link->outgoing_link() && TcpPool::instance().recv_paused(link->outgoing_link());
      }));
    }
    // The server's end has reached the link (it ends one direction: the link stays for the game).
    if (c.game == tail_case::after_end) {
      ASSERT_TRUE(wait_for([&] {
        auto link = mgr_->tcp_by_nf_id(1000 + static_cast<uint64_t>(run));
        return written.load() && link && (link->ending() & socktcp::END_FAR);
      }));
    }
    connect_intercepted(game.get());
    ASSERT_GE(game->fd, 0);
    if (c.game == tail_case::at_once) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a paused reader
    bytes got;
    bool ended = read_until_close(game->fd, got);
    EXPECT_TRUE(ended) << c.name << ", run " << run << ": no end of stream";
    if (ended && got == down) ++exact;
    else ADD_FAILURE() << c.name << ", run " << run << ": " << got.size() << " of " << down.size() << " bytes, "
                       << (got.size() == down.size() ? "corrupted" : "short");
  }
  std::printf("%s: %d of %d runs exact\n", c.name, exact, runs);
}

INSTANTIATE_TEST_SUITE_P(Table, TailAtClose, ::testing::ValuesIn(kTailCases),
                         [](const ::testing::TestParamInfo<tail_case>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A game that reads slowly gets its whole echo: the relay slows the sender down instead of
// closing the link at the send limit.
TEST_F(RelayFaults, SlowReaderGetsTheWholeEcho) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  auto game = connect_game(*mgr_, 61, echo_.port(), game_rule());
  ASSERT_GE(game->fd, 0);
  const size_t kSize = 16u << 20;  // four times the send limit
  bytes data = pattern(kSize, 3);
  std::thread writer([&] { send_all(game->fd, data.data(), data.size()); });
  bytes got;
  got.reserve(kSize);
  uint8_t buf[16384];
  while (got.size() < kSize) {
    pollfd p{game->fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(game->fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
    if (got.size() % (2u << 20) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  writer.join();
  EXPECT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == data);
}

// The server sends without end after its reply while the game's connection never reaches the
// listener: the link stops reading at the buffer cap; it waits while the program holds its
// socket (the connection could still come), and is closed and forgotten the pairing time-out
// after the program closed it.
TEST_F(RelayFaults, UnpairedLinkIsBoundedThenForgotten) {
  std::atomic<size_t> pushed{0};
  std::atomic<bool> stop{false};
  scripted_server relay([&](int fd) {
    if (!serve_until_connect(fd, true)) return;
    bytes r = v4_reply();
    send_all(fd, r.data(), r.size());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bytes block(65536, 'x');
    while (!stop.load()) {
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n > 0) pushed += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN) break;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  server_mgr_timing t = short_timeouts();
  t.unpaired_grace_ms = 1500;
  start_with_relay_server(relay, t);
  // The interception rewrites the connection, but the game never connects.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = loopback(0), remote = loopback(echo_.port());
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  nfapi::NF_TCP_CONN_INFO info{};
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), info.localAddress);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
  info.ip_family = nfapi::NF_AF_INET;
  ASSERT_TRUE(mgr_->create_tcp(71, info, game_rule(), kestest::SocketCookie(fd)));
  // Held at the cap: the link stopped reading.
  ASSERT_TRUE(wait_for([&] {
    auto link = mgr_->tcp_by_nf_id(71);
    return link && link->outgoing_link() && TcpPool::instance().recv_paused(link->outgoing_link());
  }));
  // Three pairing time-outs later the link still waits for the connection the program holds.
  EXPECT_FALSE(wait_for([&] { return mgr_->tcp_map_sizes(nullptr, nullptr) == 0; }, 3 * 1500))
      << "a link was dropped while the program could still connect";
  // The program closes its socket (the filter reports tcpClosed): closed and forgotten after the
  // pairing time-out.
  ::close(fd);
  mgr_->tcp_closed(71);
  EXPECT_TRUE(wait_for([&] { return mgr_->tcp_map_sizes(nullptr, nullptr) == 0; }));
  size_t total = pushed.load();
  stop = true;
  // Only the cap and the socket buffers were taken in: far less than an unbounded reader takes
  // in the same time (hundreds of MiB).
  EXPECT_LT(total, 24u << 20) << total;
  EXPECT_TRUE(wait_for([&] { return TcpPool::instance().link_count() <= 1; }));  // the listener
}

// A game connection the engine cannot carry is reset, never ended as if the server had closed
// it after nothing: the CONNECT refused, the server silent past the handshake time-out (with the
// game connected before or after it), a connection that no interception redirected.
struct dropped_case {
  const char* name;
  enum { refused, silent, silent_then_connect, unclaimed } how;
};

const dropped_case kDroppedCases[] = {
    {"connect refused", dropped_case::refused},
    {"server silent", dropped_case::silent},
    {"server silent, game connects after the time-out", dropped_case::silent_then_connect},
    {"connection nobody redirected", dropped_case::unclaimed},
};

class DroppedLink : public RelayFaults, public ::testing::WithParamInterface<dropped_case> {};

TEST_P(DroppedLink, TheGameSeesAReset) {
  const dropped_case& c = GetParam();
  scripted_server relay([&](int fd) {
    if (c.how == dropped_case::refused) {
      if (!serve_until_connect(fd, true)) return;
      bytes r = masked({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});  // connection refused
      send_all(fd, r.data(), r.size());
    }
    stay_silent(fd);
  });
  start_with_relay_server(relay, short_timeouts());
  int fd = -1;
  std::unique_ptr<game_conn> game;
  if (c.how == dropped_case::unclaimed) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in listener = loopback(mgr_->listen_port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&listener), sizeof listener), 0);
  } else if (c.how == dropped_case::silent_then_connect) {
    game = intercept_game(*mgr_, 41, echo_.port(), game_rule());
    ASSERT_TRUE(game->redirected);
    ASSERT_TRUE(wait_for([&] {
      auto link = mgr_->tcp_by_nf_id(41);
      return link && link->step() == socktcp::STEP_CLOSED;
    }));
    connect_intercepted(game.get());
    fd = game->fd;
  } else {
    game = connect_game(*mgr_, 41, echo_.port(), game_rule());
    ASSERT_TRUE(game->redirected);
    fd = game->fd;
  }
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << c.name << ": the connection stays open";
  char b;
  ssize_t n = ::recv(fd, &b, 1, 0);
  int error = errno;
  EXPECT_EQ(n, -1) << c.name << ": " << (n == 0 ? "a clean end of stream" : "a byte");
  EXPECT_EQ(error, ECONNRESET) << c.name;
  if (c.how == dropped_case::unclaimed) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, DroppedLink, ::testing::ValuesIn(kDroppedCases),
                         [](const ::testing::TestParamInfo<dropped_case>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
