// The two directions of a relayed connection end on their own, in process: a game socket, the
// engine, the acceleration server stand-in and a destination. A game that sends its request and
// ends its side before the tunnel is up gets its whole answer and a clean end; a far side that
// ends before the game's connection is paired still gets what the game sends afterwards; a reset
// after either side's half-close reaches the other side as a reset, never as a clean end.
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "relay_harness.h"
#include "stream_end.h"

using namespace harness;
using accel_sim::accel_server;
using accel_sim::reply_shape;
using kestest::read_to_end;
using kestest::reset_and_close;
using kestest::stream_end;

namespace {

// A loopback destination that serves one connection with `script` on a thread of its own.
class one_connection {
 public:
  explicit one_connection(std::function<void(int)> script) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this, script = std::move(script)] {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return;
      int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      script(c);
    });
  }
  ~one_connection() {
    m_thread.join();
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
};

}  // namespace

class RelayHalfClose : public engine_test {};

// The tunnel's reply comes late: the game's bytes and its end of stream wait in the link, and
// go out in that order once it is up.
TEST_F(RelayHalfClose, RequestAndEndBeforeTheTunnelIsUpArriveInOrder) {
  accel_sim::options late;
  late.shape = reply_shape::delayed;
  late.delay_ms = 300;
  accel_server srv(late);
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  auto game = connect_game(*mgr_, 61, echo_.port(), game_rule());
  ASSERT_TRUE(game->redirected);
  ASSERT_GE(game->fd, 0);
  const bytes request = pattern(200u << 10, 61);
  ASSERT_TRUE(send_all(game->fd, request.data(), request.size()));
  ::shutdown(game->fd, SHUT_WR);
  stream_end got = read_to_end(game->fd);
  EXPECT_EQ(got.result, 0) << "error " << got.error;
  EXPECT_EQ(got.data.size(), request.size());
  EXPECT_TRUE(got.data == request) << "byte-exact";
  EXPECT_TRUE(wait_for([&] { return mgr_->tcp_map_sizes(nullptr, nullptr) == 0; }));
}

// The far side answers and ends its side before the game's connection is paired; the game,
// paired late, reads the answer and its end, then sends: every byte reaches the far side.
TEST_F(RelayHalfClose, FarSideEndingBeforePairingStillGetsTheGamesBytes) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  const bytes answer = pattern(64u << 10, 71), request = pattern(3u << 20, 72);
  std::atomic<bool> done{false};
  stream_end received;
  one_connection dest([&](int fd) {
    send_all(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);
    received = read_to_end(fd);
    ::close(fd);
    done = true;
  });
  auto game = intercept_game(*mgr_, 71, dest.port(), game_rule());
  ASSERT_TRUE(game->redirected);
  ASSERT_TRUE(wait_for([&] {
    auto link = mgr_->tcp_by_nf_id(71);
    return link && (link->ending() & socktcp::END_FAR);
  })) << "the far side's end reached the link";
  connect_intercepted(game.get());
  ASSERT_GE(game->fd, 0);
  stream_end got = read_to_end(game->fd);
  EXPECT_EQ(got.result, 0) << "error " << got.error;
  EXPECT_TRUE(got.data == answer) << got.data.size() << " of " << answer.size();
  ASSERT_TRUE(send_all(game->fd, request.data(), request.size()));
  ::shutdown(game->fd, SHUT_WR);
  ASSERT_TRUE(wait_for([&] { return done.load(); }));
  EXPECT_EQ(received.result, 0) << "error " << received.error;
  EXPECT_EQ(received.data.size(), request.size());
  EXPECT_TRUE(received.data == request) << "byte-exact";
}

// Relayed connections whose two directions both end normally log no Error line: nothing went
// wrong, and Error lines at every normal end would hide the real ones.
TEST_F(RelayHalfClose, NormalEndsLogNoErrorLine) {
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  struct errors {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  auto logged = std::make_shared<errors>();
  ustd::net::iocp::set_log_callback([logged](int level, unsigned, const std::string& text) {
    std::lock_guard guard(logged->lock);
    if (level == LOG_LEVEL_ERROR) logged->lines.push_back(text);
  });
  for (uint64_t id = 91; id < 101; ++id) {
    auto game = connect_game(*mgr_, id, echo_.port(), game_rule());
    ASSERT_TRUE(game->redirected);
    ASSERT_GE(game->fd, 0);
    const bytes request = pattern(64u << 10, static_cast<int>(id));
    ASSERT_TRUE(send_all(game->fd, request.data(), request.size()));
    ::shutdown(game->fd, SHUT_WR);
    stream_end got = read_to_end(game->fd);
    EXPECT_EQ(got.result, 0) << "error " << got.error;
    EXPECT_TRUE(got.data == request);
  }
  // Every link of the relayed connections has ended, and its close has been delivered.
  EXPECT_TRUE(wait_for([&] {
    size_t links = 0;
    for (const auto& s : mgr_->servers()) links += s->tcp_link_count();
    return mgr_->tcp_map_sizes(nullptr, nullptr) == 0 && links == 0;
  }));
  ustd::net::iocp::set_log_callback(nullptr);
  std::lock_guard guard(logged->lock);
  EXPECT_TRUE(logged->lines.empty()) << logged->lines.size() << " Error lines, the first: " << logged->lines.front();
}

// A reset after one side's half-close: the other side reads a reset, not a clean end of a
// stream that may have been cut.
struct reset_row {
  const char* name;
  bool game_resets;  // the far side ended first and the game resets; else the other way round
};

class ResetAfterAHalfClose : public engine_test, public ::testing::WithParamInterface<reset_row> {};

TEST_P(ResetAfterAHalfClose, TheOtherSideReadsAReset) {
  const bool game_resets = GetParam().game_resets;
  accel_server srv;
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(start_mgr({server_for(srv)}));
  std::atomic<bool> done{false};
  stream_end at_dest;
  one_connection dest([&](int fd) {
    if (game_resets) {
      send_all(fd, "answer", 6);
      ::shutdown(fd, SHUT_WR);
      at_dest = read_to_end(fd);  // the game's reset, passed on
      ::close(fd);
    } else {
      at_dest = read_to_end(fd);  // the game's request and its end
      bytes some = pattern(256u << 10, 81);
      send_all(fd, some.data(), some.size());
      reset_and_close(fd);
    }
    done = true;
  });
  auto game = connect_game(*mgr_, 81, dest.port(), game_rule());
  ASSERT_TRUE(game->redirected);
  ASSERT_GE(game->fd, 0);
  if (game_resets) {
    stream_end got = read_to_end(game->fd);
    ASSERT_EQ(got.result, 0) << "error " << got.error;
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "answer");
    reset_and_close(game->fd);
    game->fd = -1;
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    EXPECT_EQ(at_dest.result, -1) << "the destination read a clean end";
    EXPECT_EQ(at_dest.error, ECONNRESET);
  } else {
    ASSERT_TRUE(send_all(game->fd, "request", 7));
    ::shutdown(game->fd, SHUT_WR);
    stream_end got = read_to_end(game->fd);
    EXPECT_EQ(got.result, -1) << "the game read a clean end after " << got.data.size() << " bytes";
    EXPECT_EQ(got.error, ECONNRESET);
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    EXPECT_EQ(std::string(at_dest.data.begin(), at_dest.data.end()), "request");
    EXPECT_EQ(at_dest.result, 0);
  }
  EXPECT_TRUE(wait_for([&] { return mgr_->tcp_map_sizes(nullptr, nullptr) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Rows, ResetAfterAHalfClose,
                         ::testing::Values(reset_row{"game_resets_after_the_far_sides_end", true},
                                           reset_row{"far_side_resets_after_the_games_end", false}),
                         [](const ::testing::TestParamInfo<reset_row>& info) { return std::string(info.param.name); });
