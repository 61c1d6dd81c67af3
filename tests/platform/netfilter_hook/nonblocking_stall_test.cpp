// nfhook.so in a real program (hook_probe) whose packet filter stops answering and later answers
// again: once a request has timed out, a non-blocking connect or send fails at once (EINPROGRESS
// with the error in SO_ERROR, EAGAIN) and asks the filter nothing, a blocking call still waits up
// to the time-out, and when the filter answers again the next non-blocking call goes through.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nf_hook_protocol.h"
#include "probe_process.h"

namespace {

namespace hook = nfapi::hook;

// A stand-in for the filter's side of the hook socket, written from the protocol alone: it takes
// every connection and request but answers none until resume(); then it answers what it held, in
// order, and every request after at once. A TCP connect is sent to `connect_to`; a datagram and a
// UDP connect are taken. Once the program has ended, requests_in_all() tells how many requests it
// made in all.
class stalling_filter {
 public:
  stalling_filter(std::string path, const sockaddr_in& connect_to) : m_path(std::move(path)), m_connect_to(connect_to) {}
  ~stalling_filter() { stop(); }

  bool start() {
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path());
    // Non-blocking: a connection is taken under m_lock, which no accept may hold for long.
    m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, m_path.c_str(), sizeof a.sun_path - 1);
    unlink(m_path.c_str());  // an earlier case's
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 64) != 0) return false;
    if (pipe2(m_wake, O_CLOEXEC) != 0) return false;
    m_acceptor = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    if (!m_acceptor.joinable()) return;
    (void)!write(m_wake[1], "x", 1);
    m_acceptor.join();
    for (auto& t : m_readers) t.join();
    m_readers.clear();
    for (int f : m_connections) close(f);
    m_connections.clear();
    for (int f : {m_listen, m_wake[0], m_wake[1]})
      if (f >= 0) close(f);
    m_listen = m_wake[0] = m_wake[1] = -1;
  }

  // Answers every request held so far (each on its own connection, in the order they came), and
  // from now on each one as it comes. The answers are written when this returns.
  void resume() {
    std::lock_guard g(m_lock);
    m_answering = true;
    for (auto& [fd, rq] : m_held) answer(fd, rq);
    m_held.clear();
  }

  // Requests that want a reply, of `op`, that the program made in all; called once it has ended.
  // Counted when every connection it made has been taken and read to its end (each is read on a
  // thread of its own), waiting up to a minute for that; -1 when that did not come.
  int requests_in_all(uint32_t op) {
    std::unique_lock g(m_lock);
    bool read = m_changed.wait_for(g, std::chrono::seconds(60), [&] { return m_reading == 0 && !connection_waits(); });
    return read ? m_requests[op] : -1;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      std::lock_guard g(m_lock);
      int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      m_connections.push_back(c);
      ++m_reading;
      m_readers.emplace_back([this, c] { read_loop(c); });
    }
  }

  // Under m_lock: a connection waits to be taken.
  bool connection_waits() {
    pollfd p{m_listen, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  void read_loop(int fd) {
    std::vector<char> buf(sizeof(hook::request) + hook::kMaxData);
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < static_cast<ssize_t>(sizeof(hook::request))) {
        // The end of the connection (the program closed it, or ended).
        std::lock_guard g(m_lock);
        --m_reading;
        m_changed.notify_all();
        return;
      }
      hook::request rq;
      std::memcpy(&rq, buf.data(), sizeof rq);
      if (rq.flags & hook::flag_no_reply) continue;
      std::lock_guard g(m_lock);
      ++m_requests[rq.op];
      if (m_answering)
        answer(fd, rq);
      else
        m_held.emplace_back(fd, rq);
    }
  }

  // Under m_lock.
  void answer(int fd, const hook::request& rq) {
    hook::reply rp;
    rp.seq = rq.seq;
    if (rq.op == hook::op_tcp_connect) {
      uint16_t family = 2;  // the filter's AF_INET
      std::memcpy(rp.target, &family, 2);
      std::memcpy(rp.target + 2, &m_connect_to.sin_port, 2);
      std::memcpy(rp.target + 4, &m_connect_to.sin_addr, 4);
    } else if (rq.op != hook::op_hello && rq.op != hook::op_udp_send && rq.op != hook::op_udp_connect) {
      rp.error = ENETUNREACH;
    }
    send(fd, &rp, sizeof rp, MSG_NOSIGNAL);
  }

  std::string m_path;
  sockaddr_in m_connect_to;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_acceptor;
  std::vector<std::thread> m_readers;  // joined by stop(), after the acceptor
  std::mutex m_lock;
  std::condition_variable m_changed;  // a connection was read to its end
  std::vector<int> m_connections;
  int m_reading = 0;  // connections taken and not yet read to their end
  bool m_answering = false;
  std::vector<std::pair<int, hook::request>> m_held;
  std::map<uint32_t, int> m_requests;
};

class NonBlockingStallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    loop_.sin_family = AF_INET;
    loop_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&loop_), sizeof loop_), 0);
    ASSERT_EQ(listen(listener_, 64), 0);  // the kernel completes connects to it
    socklen_t l = sizeof loop_;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&loop_), &l);
  }
  void TearDown() override {
    close(listener_);
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  int listener_ = -1;
  sockaddr_in loop_{};
};

long long ms_of(const std::string& line) { return std::stoll(line.substr(line.rfind("ms=") + 3)); }

TEST_F(NonBlockingStallTest, NonBlockingCallsFailAtOnceWhileTheFilterIsKnownNotToAnswer) {
  constexpr int kTimeout = 500;
  struct row {
    const char* call;
    uint32_t op;        // the request the call makes
    const char* first;  // the first call: it waits for the filter until the time-out
    const char* then;   // each of the four after it
    const char* blocking;
    const char* after;  // once the filter answers again
  };
  const row rows[] = {
      {"send", hook::op_udp_send, "ENETUNREACH", "EAGAIN", "ENETUNREACH", "sent"},
      {"send-dontwait", hook::op_udp_send, "ENETUNREACH", "EAGAIN", "ENETUNREACH", "sent"},
      // The kernel's way for a connect that fails after EINPROGRESS: SO_ERROR says why, and a
      // second connect then says ECONNABORTED.
      {"connect", hook::op_tcp_connect, "ETIMEDOUT", "EINPROGRESS/ETIMEDOUT/ECONNABORTED", "ETIMEDOUT", "connected"},
      // A UDP connect has no "in progress": it fails as when the filter timed out.
      {"udp-connect", hook::op_udp_connect, "ENETUNREACH", "ENETUNREACH", "ENETUNREACH", "connected"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.call);
    stalling_filter filter(root_ + "/" + hook::kSocketName, loop_);
    ASSERT_TRUE(filter.start());
    hook_test::probe p;
    ASSERT_TRUE(p.start({"nb-stall", r.call, "198.51.100.20:7"},
                        {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=" + std::to_string(kTimeout)}}));
    std::string first = p.line();
    ASSERT_EQ(first.rfind(std::string("first=") + r.first + " ms=", 0), 0u) << first;
    EXPECT_GE(ms_of(first), kTimeout) << "the first call could not know: it waited";
    std::string then = p.line();
    std::string four = r.then + std::string(",") + r.then + "," + r.then + "," + r.then;
    ASSERT_EQ(then.rfind("then=" + four + " slowest=", 0), 0u) << then;
    std::string blocking = p.line();
    ASSERT_EQ(blocking.rfind(std::string("blocking=") + r.blocking + " ms=", 0), 0u) << blocking;
    EXPECT_GE(ms_of(blocking), kTimeout) << "a blocking call still waits";
    ASSERT_EQ(p.line(), "stalled");
    filter.resume();
    p.say("go");
    EXPECT_EQ(p.line(), std::string("after=") + r.after);
    EXPECT_EQ(p.finish(), 0);
    // Only the first call, the blocking one and the one after asked: the four in between failed
    // without a request to wait for (their time is in the "then" line).
    EXPECT_EQ(filter.requests_in_all(r.op), 3) << then;
  }
}

// A request timed out; then the filter answers again (the late reply among its answers): from
// then on no call fails for that time-out, and eight threads' non-blocking connects at once all
// go through the filter.
TEST_F(NonBlockingStallTest, OnceTheFilterAnswersAgainNoCallFailsForAnEarlierTimeOut) {
  // Long enough for eight connections made at once to this filter (a thread each) under the
  // sanitizers on a loaded machine: only the first call waits it out.
  constexpr int kTimeout = 2000;
  stalling_filter filter(root_ + "/" + hook::kSocketName, loop_);
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"nb-after-stall", "198.51.100.20:7", "8"},
                      {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=" + std::to_string(kTimeout)}}));
  ASSERT_EQ(p.line(), "first=ETIMEDOUT");
  filter.resume();
  p.say("go");
  EXPECT_EQ(p.line(), "after=connected,connected,connected,connected,connected,connected,connected,connected");
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(filter.requests_in_all(hook::op_tcp_connect), 9);
}

}  // namespace
