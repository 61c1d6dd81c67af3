// The acceleration server stand-in, driven by a hand-written client on plain sockets.
#include "accel_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>

#include "stream_end.h"

using namespace accel_sim;
using kestest::read_to_end;
using kestest::reset_and_close;
using kestest::stream_end;
using bytes = std::vector<uint8_t>;

namespace {

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
void put(int fd, const bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
bytes get(int fd, size_t n) {
  bytes out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}
bool closed_by_peer(int fd) {
  uint8_t b;
  return ::recv(fd, &b, 1, 0) == 0;
}
bytes connect_req(uint8_t check, uint16_t port, uint8_t a0 = 127) {
  return {5, 1, check, 1, a0, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}
bytes unmask(bytes b, uint8_t m) {
  relay_mask_bytes(b.data(), b.size(), m);
  return b;
}

const std::string kPw = "1234567890123456";

}  // namespace

TEST(AccelServer, ConnectWithAuthRelaysMaskedUpstream) {
  echo_server echo;
  ASSERT_TRUE(echo.start());
  accel_server srv({.mask = 0x5A, .user = "u", .password = kPw});
  ASSERT_TRUE(srv.start());
  int fd = dial(srv.port());
  put(fd, {5, 2, 2, 0x80});
  EXPECT_EQ(get(fd, 2), (bytes{5, 2}));
  bytes auth = {1, 1, 'u', 16};
  auth.insert(auth.end(), kPw.begin(), kPw.end());
  put(fd, auth);
  EXPECT_EQ(get(fd, 2), (bytes{1, 0}));
  put(fd, connect_req(calc_socks_check_byte(kPw.c_str()), echo.port()));
  bytes reply = unmask(get(fd, 10), 0x5A);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[0], 5);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[3], 1);
  bytes data(100000);
  std::iota(data.begin(), data.end(), 0);
  put(fd, unmask(data, 0x5A));  // the client masks upstream
  EXPECT_EQ(get(fd, data.size()), data);  // downstream comes back unchanged
  ::close(fd);
  ASSERT_TRUE(srv.wait_finished(1, 5000));
  auto t = srv.transcripts().at(0);
  EXPECT_TRUE(t.auth_received);
  EXPECT_EQ(t.user, "u");
  EXPECT_EQ(t.password_length, 16u);
  EXPECT_EQ(t.bytes_up, data.size());
  EXPECT_EQ(t.bytes_down, data.size());
  EXPECT_EQ(t.end, "client closed");
  EXPECT_TRUE(srv.errors().empty());
}

TEST(AccelServer, WrongCheckByteIsAProtocolErrorAndAFailureReply) {
  echo_server echo;
  ASSERT_TRUE(echo.start());
  accel_server srv({.mask = 0x11, .password = kPw});
  ASSERT_TRUE(srv.start());
  int fd = dial(srv.port());
  put(fd, {5, 2, 2, 0x80});
  EXPECT_EQ(get(fd, 2), (bytes{5, 0x80}));
  put(fd, connect_req(0, echo.port()));
  bytes reply = unmask(get(fd, 10), 0x11);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_NE(reply[1], 0);
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
  ASSERT_EQ(srv.errors().size(), 1u);
  EXPECT_NE(srv.errors()[0].find("check byte"), std::string::npos);
}

TEST(AccelServer, StandardGreetingWithMaskZero) {
  echo_server echo;
  ASSERT_TRUE(echo.start());
  accel_server srv({.mask = 0, .user = "u", .password = "p"});
  ASSERT_TRUE(srv.start());
  int fd = dial(srv.port());
  put(fd, {5, 1, 2});
  EXPECT_EQ(get(fd, 2), (bytes{5, 2}));
  put(fd, {1, 1, 'u', 1, 'p'});
  EXPECT_EQ(get(fd, 2), (bytes{1, 0}));
  put(fd, connect_req(0, echo.port()));
  bytes reply = get(fd, 10);
  EXPECT_EQ(reply[1], 0);
  put(fd, {'h', 'i'});
  EXPECT_EQ(get(fd, 2), (bytes{'h', 'i'}));
  ::close(fd);
  EXPECT_TRUE(srv.errors().empty());
}

TEST(AccelServer, RefusedAuthenticationAndRefusedDestination) {
  accel_server srv({.user = "u", .password = "right"});
  ASSERT_TRUE(srv.start());
  int fd = dial(srv.port());
  put(fd, {5, 2, 2, 0x80});
  get(fd, 2);
  put(fd, {1, 1, 'u', 5, 'w', 'r', 'o', 'n', 'g'});
  EXPECT_EQ(get(fd, 2), (bytes{1, 1}));
  ::close(fd);

  // A closed port on loopback: reply code 5.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  fd = dial(srv.port());
  put(fd, {5, 2, 2, 0x80});
  get(fd, 2);
  put(fd, {1, 1, 'u', 5, 'r', 'i', 'g', 'h', 't'});
  get(fd, 2);
  put(fd, connect_req(0, ntohs(a.sin_port)));
  bytes reply = unmask(get(fd, 10), srv.opts().mask);
  EXPECT_EQ(reply[1], 5);
  ::close(fd);
  EXPECT_TRUE(srv.errors().empty());
}

TEST(AccelServer, AssociateAnswersConnIdAndRelayPort) {
  struct row {
    bool over_tcp;
    bool with_auth;
    uint8_t command;
    bool error;
  } rows[] = {
      {false, true, 3, false}, {true, true, 4, false}, {true, true, 3, true}, {true, false, 3, false},
      {false, true, 4, true},
  };
  for (const auto& r : rows) {
    accel_server srv({.user = r.with_auth ? "u" : "", .password = kPw, .expect_over_tcp = r.over_tcp,
                      .conn_id = 0x04030201, .relay_port = 4242});
    ASSERT_TRUE(srv.start());
    int fd = dial(srv.port());
    put(fd, {5, 3, 2, 0x80, 0x83});
    bytes m = get(fd, 2);
    uint8_t check = 0;
    if (r.with_auth) {
      EXPECT_EQ(m[1], 2);
      bytes auth = {1, 1, 'u', 16};
      auth.insert(auth.end(), kPw.begin(), kPw.end());
      put(fd, auth);
      get(fd, 2);
      check = calc_socks_check_byte(kPw.c_str());
    } else {
      EXPECT_EQ(m[1], 0x80);
    }
    put(fd, {5, r.command, check, 1, 0, 0, 0, 0, 0, 0});
    bytes reply = unmask(get(fd, 10), srv.opts().mask);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ((bytes{reply[4], reply[5], reply[6], reply[7]}), (bytes{1, 2, 3, 4}));
    EXPECT_EQ(reply[8] << 8 | reply[9], 4242);
    ::close(fd);
    srv.wait_finished(1, 5000);
    EXPECT_EQ(srv.errors().empty(), !r.error) << int(r.command);
    EXPECT_TRUE(srv.transcripts().at(0).assoc_greeting);
  }
}

TEST(AccelServer, ReplyShapesAndKnobs) {
  echo_server echo;
  ASSERT_TRUE(echo.start());
  for (auto shape : {reply_shape::whole, reply_shape::split, reply_shape::delayed, reply_shape::trickled}) {
    for (uint8_t atyp : {uint8_t(1), uint8_t(4)}) {
      accel_server srv({.reply_atyp = atyp, .shape = shape, .delay_ms = 5});
      ASSERT_TRUE(srv.start());
      int fd = dial(srv.port());
      put(fd, {5, 2, 2, 0x80});
      get(fd, 2);
      put(fd, connect_req(0, echo.port()));
      bytes reply = unmask(get(fd, atyp == 1 ? 10 : 22), srv.opts().mask);
      ASSERT_EQ(reply.size(), atyp == 1 ? 10u : 22u);
      EXPECT_EQ(reply[3], atyp);
      put(fd, unmask({'o', 'k'}, srv.opts().mask));
      EXPECT_EQ(get(fd, 2), (bytes{'o', 'k'}));
      ::close(fd);
      EXPECT_TRUE(srv.errors().empty());
    }
  }
  for (auto at : {close_at::greeting, close_at::request}) {
    accel_server srv({.close = at});
    ASSERT_TRUE(srv.start());
    int fd = dial(srv.port());
    put(fd, {5, 2, 2, 0x80});
    if (at == close_at::request) {
      get(fd, 2);
      put(fd, connect_req(0, echo.port()));
    }
    bytes rest = get(fd, 100);
    EXPECT_LE(rest.size(), 2u);
    ::close(fd);
    ASSERT_TRUE(srv.wait_finished(1, 5000));
    EXPECT_EQ(srv.transcripts().at(0).end, "knob");
  }
  accel_server silent({.shape = reply_shape::silent});
  ASSERT_TRUE(silent.start());
  int fd = dial(silent.port());
  put(fd, {5, 2, 2, 0x80});
  get(fd, 2);
  put(fd, connect_req(0, echo.port()));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20), 0);  // nothing comes
  ::close(fd);
  silent.stop();
  EXPECT_EQ(silent.transcripts().at(0).reply_code, -1);
}

TEST(AccelServer, RunsAsAProgram) {
  std::string path = std::string(KESTRUN_TEST_BIN_DIR) + "/accel_server";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {path.c_str(), "--mask", "0", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  char line[64] = {};
  size_t got = 0;
  while (got < sizeof line - 1) {
    ssize_t r = ::read(out[0], line + got, 1);
    if (r <= 0 || line[got] == '\n') break;
    ++got;
  }
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "listening %u", &port), 1) << line;
  int fd = dial(static_cast<uint16_t>(port));
  put(fd, {5, 1, 0});
  EXPECT_EQ(get(fd, 2), (bytes{5, 0}));
  ::close(fd);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A listener on a loopback port of its own (into `port`), for a destination the test plays.
int loopback_listener(uint16_t& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 4);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return listener;
}

// The greeting, the CONNECT to `dest_port` and its reply on a fresh connection to a server with
// mask 0 and no credentials; -1 when a step failed.
int relayed(uint16_t server_port, uint16_t dest_port) {
  int fd = dial(server_port);
  if (fd < 0) return -1;
  bytes greeting = {5, 1, 0}, request = connect_req(0, dest_port);
  if (::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) != 3 || get(fd, 2) != bytes{5, 0} ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != 10 || get(fd, 10).size() != 10) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Every client of a crowd arriving at once gets its handshake and its relay, and the server (and
// the echo sink behind it) serve them all without a thread each.
TEST(AccelServer, ACrowdOfClientsIsServedWithoutAThreadEach) {
  echo_server echo;
  ASSERT_TRUE(echo.start());
  accel_server srv({.mask = 0});
  ASSERT_TRUE(srv.start());
  const size_t threads = thread_count();
  constexpr int kClients = 200;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(dial(srv.port()));
  for (int fd : fds) ASSERT_GE(fd, 0);
  // Each step goes to every client before any answer is read: all are in the same step at once.
  for (int fd : fds) put(fd, {5, 1, 0});
  for (int fd : fds) ASSERT_EQ(get(fd, 2), (bytes{5, 0}));
  for (int fd : fds) put(fd, connect_req(0, echo.port()));
  for (int fd : fds) ASSERT_EQ(get(fd, 10).size(), 10u);
  for (size_t i = 0; i < fds.size(); ++i) put(fds[i], {'n', static_cast<uint8_t>(i)});
  for (size_t i = 0; i < fds.size(); ++i) ASSERT_EQ(get(fds[i], 2), (bytes{'n', static_cast<uint8_t>(i)})) << i;
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(echo.accepted(), kClients);
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(srv.wait_finished(kClients, 60000));
  for (const auto& t : srv.transcripts()) {
    EXPECT_EQ(t.bytes_up, 2u) << t.id;
    EXPECT_EQ(t.bytes_down, 2u) << t.id;
    EXPECT_EQ(t.end, "client closed") << t.id;
    EXPECT_GT(t.times.first_down, t.times.reply_sent) << t.id;
    EXPECT_GE(t.times.reply_sent, t.times.accepted) << t.id;
  }
  EXPECT_TRUE(srv.errors().empty());
}

// A client that sends without ever reading fills every buffer on its road (its relay waits to
// write to it, the echo sink waits to write to the relay); another client is still served, and
// stop() ends the stalled one.
TEST(AccelServer, AClientThatStopsReadingHoldsUpNoOther) {
  echo_server echo;
  ASSERT_TRUE(echo.start());
  accel_server srv({.mask = 0});
  ASSERT_TRUE(srv.start());
  int stalled = relayed(srv.port(), echo.port());
  ASSERT_GE(stalled, 0);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }  // before the servers stop, should a check below fail
  } stalled_closer{stalled};
  std::vector<uint8_t> block(64 * 1024, 0x33);
  size_t sent = 0;
  for (;;) {  // until nothing more is taken for a while: every buffer on the road is full
    ssize_t r = ::send(stalled, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    ASSERT_TRUE(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    pollfd p{stalled, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0 || sent > (512u << 20)) break;
  }
  EXPECT_GT(sent, block.size());
  int other = relayed(srv.port(), echo.port());
  ASSERT_GE(other, 0);
  put(other, {'o', 'k'});
  EXPECT_EQ(get(other, 2), (bytes{'o', 'k'}));
  ::close(other);
  ASSERT_TRUE(srv.wait_finished(1, 60000));
  srv.stop();
  auto t = srv.transcripts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].end, "stopped");
  EXPECT_EQ(t[1].end, "client closed");
  EXPECT_EQ(t[1].bytes_down, 2u);
}

namespace {

struct end_row {
  const char* name;
  bool client_first;  // the client's side ends first; else the destination's
  enum { clean, other_resets, ended_side_resets } then;  // what follows that end
};

class AccelServerEnds : public ::testing::TestWithParam<end_row> {};

}  // namespace

// Each direction of a relayed connection ends on its own: the side that ends first has its end
// of stream passed on, and still gets every byte of the other direction, then its end. A reset
// is passed on as a reset, never as a clean end, also one from the side that ended while the
// other side sends nothing.
TEST_P(AccelServerEnds, EndsAndResetsAreCarriedAcross) {
  const end_row& row = GetParam();
  uint16_t dest_port = 0;
  int listener = loopback_listener(dest_port);
  accel_server srv({.mask = 0});
  ASSERT_TRUE(srv.start());
  int client = relayed(srv.port(), dest_port);
  ASSERT_GE(client, 0);
  pollfd p{listener, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 20000), 0);
  int dest = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(dest, 0);
  int first = row.client_first ? client : dest, second = row.client_first ? dest : client;
  bytes request(1u << 20), answer(1u << 20);
  std::iota(request.begin(), request.end(), 0);
  std::iota(answer.begin(), answer.end(), 7);
  if (row.then == end_row::other_resets) {
    // The first side half-closes, the second reads that end and resets: the first, still
    // reading, reads a reset.
    ::shutdown(first, SHUT_WR);
    EXPECT_EQ(read_to_end(second).result, 0);
    reset_and_close(second);
    stream_end got = read_to_end(first);
    EXPECT_EQ(got.result, -1) << "a clean end instead of the reset";
    EXPECT_EQ(got.error, ECONNRESET);
    ::close(first);
  } else if (row.then == end_row::ended_side_resets) {
    // The first side half-closes, the second reads that end, then the first resets: the second,
    // which sends nothing, learns of it at once.
    ::shutdown(first, SHUT_WR);
    EXPECT_EQ(read_to_end(second).result, 0);
    reset_and_close(first);
    pollfd idle{second, 0, 0};  // errors and hang-ups only
    ASSERT_EQ(::poll(&idle, 1, 20000), 1) << "the reset was not passed on";
    int error = 0;
    socklen_t elen = sizeof error;
    ::getsockopt(second, SOL_SOCKET, SO_ERROR, &error, &elen);
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
    ::close(second);
  } else {
    std::thread writer([&] {
      ::send(first, request.data(), request.size(), MSG_NOSIGNAL);
      ::shutdown(first, SHUT_WR);
    });
    stream_end got = read_to_end(second);
    writer.join();
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.data, request);
    // The other direction goes on: the side that ended still reads all of it.
    std::thread answering([&] {
      ::send(second, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(second, SHUT_WR);
    });
    got = read_to_end(first);
    answering.join();
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.data, answer);
    ::close(first);
    ::close(second);
  }
  ASSERT_TRUE(srv.wait_finished(1, 20000));
  EXPECT_EQ(srv.transcripts().at(0).end, row.client_first ? "client closed" : "destination closed");
  EXPECT_TRUE(srv.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, AccelServerEnds,
                         ::testing::Values(end_row{"client_ends_first", true, end_row::clean},
                                           end_row{"destination_ends_first", false, end_row::clean},
                                           end_row{"destination_resets_after_the_clients_end", true, end_row::other_resets},
                                           end_row{"client_resets_after_the_destinations_end", false, end_row::other_resets},
                                           end_row{"client_resets_after_its_end", true, end_row::ended_side_resets},
                                           end_row{"destination_resets_after_its_end", false, end_row::ended_side_resets}),
                         [](const ::testing::TestParamInfo<end_row>& info) { return std::string(info.param.name); });

// A client reset before its reply, while the destination is connected already: the destination
// reads a reset, never a clean end of a connection nobody used.
TEST(AccelServer, AClientResetBeforeItsReplyResetsTheDestination) {
  uint16_t dest_port = 0;
  int listener = loopback_listener(dest_port);
  accel_server srv({.mask = 0, .shape = accel_sim::reply_shape::silent});
  ASSERT_TRUE(srv.start());
  int client = dial(srv.port());
  ASSERT_GE(client, 0);
  put(client, {5, 1, 0});
  ASSERT_EQ(get(client, 2), (bytes{5, 0}));
  put(client, connect_req(0, dest_port));
  pollfd p{listener, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 20000), 0);
  int dest = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(dest, 0);
  reset_and_close(client);
  stream_end got = read_to_end(dest);
  EXPECT_EQ(got.result, -1) << "a clean end instead of the reset";
  EXPECT_EQ(got.error, ECONNRESET);
  ::close(dest);
}
