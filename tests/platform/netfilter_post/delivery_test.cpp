// The filter's delivery path over real loopback sockets: what comes back to the endpoints'
// outgoing sockets is read by one loop for all of them (no thread per endpoint), in order, and a
// reply handler may end its own endpoint; the handler's callbacks of one endpoint never overlap
// and keep their order; a reply read while its endpoint's worker is idle goes to the handler on
// the thread that read it, and a connect decision on the thread that waits for it.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nf_capture.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"

namespace {

using namespace nfapi;

// A UDP socket on 127.0.0.1 that answers every datagram with the same bytes (its own thread),
// after `delay_ms`.
class echo_socket {
 public:
  explicit echo_socket(int delay_ms = 0) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;  // a burst waits here whole
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&m_addr), sizeof m_addr);
    socklen_t l = sizeof m_addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_addr), &l);
    m_thread = std::thread([this, delay_ms] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::sendto(m_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~echo_socket() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  const sockaddr_in& addr() const { return m_addr; }
  uint16_t port() const { return ntohs(m_addr.sin_port); }

 private:
  int m_fd;
  sockaddr_in m_addr{};
  std::thread m_thread;
};

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

bool wait_until(const std::function<bool()>& done, int limit_ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void nf_address(const sockaddr_in& in, uint8_t out[NF_MAX_ADDRESS_LENGTH]) {
  std::memset(out, 0, NF_MAX_ADDRESS_LENGTH);
  nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&in), out);
}

class NfDelivery : public ::testing::Test {
 protected:
  void SetUp() override { capture::reset(); }
  void TearDown() override { capture::reset(); }
};

// 64 endpoints each send to the echo socket and get their answer back in their own handler,
// from the echo socket's address; the process has no more threads than with one endpoint.
TEST_F(NfDelivery, RepliesOfManyEndpointsAreReadWithoutAThreadEach) {
  echo_socket echo;
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  nf_address(echo.addr(), remote);
  sockaddr_in unused{};
  unused.sin_family = AF_INET;
  constexpr int kEndpoints = 64;
  std::mutex lock;
  std::vector<std::string> got(kEndpoints + 1);
  std::atomic<int> wrong_sender{0};
  auto handler = [&](ENDPOINT_ID id, const uint8_t* from, const uint8_t* data, int len) {
    if (std::memcmp(from, remote, NF_MAX_ADDRESS_LENGTH) != 0) wrong_sender.fetch_add(1);
    std::lock_guard g(lock);
    if (id >= 1 && id <= kEndpoints) got[id].assign(reinterpret_cast<const char*>(data), len);
  };
  capture::bind_endpoint(1, unused, handler);
  ASSERT_EQ(nf_udpPostSend(1, remote, "e1", 2, nullptr), NF_STATUS_SUCCESS);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(lock);
    return got[1] == "e1";
  }));
  const size_t threads_with_one = thread_count();
  for (ENDPOINT_ID id = 2; id <= kEndpoints; ++id) {
    capture::bind_endpoint(id, unused, handler);
    std::string text = "e" + std::to_string(id);
    ASSERT_EQ(nf_udpPostSend(id, remote, text.data(), static_cast<int>(text.size()), nullptr), NF_STATUS_SUCCESS);
  }
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard g(lock);
    for (int id = 1; id <= kEndpoints; ++id)
      if (got[id] != "e" + std::to_string(id)) return false;
    return true;
  }));
  EXPECT_LE(thread_count(), threads_with_one) << "a thread per endpoint";
  EXPECT_EQ(wrong_sender.load(), 0);
}

// A burst of answers to one endpoint reaches its handler complete and in the order sent.
TEST_F(NfDelivery, ABurstOfRepliesKeepsItsOrder) {
  echo_socket echo;
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  nf_address(echo.addr(), remote);
  sockaddr_in unused{};
  unused.sin_family = AF_INET;
  std::mutex lock;
  std::vector<int> seen;
  capture::bind_endpoint(5, unused, [&](ENDPOINT_ID, const uint8_t*, const uint8_t* data, int len) {
    if (len != sizeof(int)) return;
    int v;
    std::memcpy(&v, data, sizeof v);
    std::lock_guard g(lock);
    seen.push_back(v);
  });
  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i)
    ASSERT_EQ(nf_udpPostSend(5, remote, reinterpret_cast<const char*>(&i), sizeof i, nullptr), NF_STATUS_SUCCESS);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard g(lock);
    return seen.size() >= static_cast<size_t>(kBurst);
  }));
  std::lock_guard g(lock);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i) << "out of order at " << i;
}

// A handler that ends its own endpoint (the last reference may go on the reader's thread)
// returns, later answers are not handed to it, and other endpoints go on.
TEST_F(NfDelivery, AReplyHandlerMayEndItsOwnEndpoint) {
  echo_socket echo;
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  nf_address(echo.addr(), remote);
  sockaddr_in unused{};
  unused.sin_family = AF_INET;
  std::atomic<int> first{0}, second{0};
  capture::bind_endpoint(21, unused, [&](ENDPOINT_ID id, const uint8_t*, const uint8_t*, int) {
    first.fetch_add(1);
    capture::unbind_endpoint(id);
  });
  capture::bind_endpoint(22, unused, [&](ENDPOINT_ID, const uint8_t*, const uint8_t*, int) { second.fetch_add(1); });
  ASSERT_EQ(nf_udpPostSend(21, remote, "a", 1, nullptr), NF_STATUS_SUCCESS);
  ASSERT_EQ(nf_udpPostSend(21, remote, "b", 1, nullptr), NF_STATUS_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return first.load() >= 1; }));
  ASSERT_EQ(nf_udpPostSend(22, remote, "c", 1, nullptr), NF_STATUS_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 1) << "an answer reached an ended endpoint";
}

// A UDP socket of the test's own on 127.0.0.1, ephemeral port.
struct plain_socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  explicit plain_socket(int receive_room = 0) {
    if (receive_room) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_room, sizeof receive_room);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t l = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
  }
  ~plain_socket() { ::close(fd); }
};

// An endpoint is ended by its own reply handler or by another thread while answers are being
// handed over, by unbinding it, binding its id anew or resetting the capture. Meanwhile a sender
// keeps posting on it (each post holds the endpoint for a moment) and answers to it queue up
// several to a batch: once the call that ended it returns, its handler is not running and gets
// none of them.
TEST_F(NfDelivery, NoAnswerReachesAnEndpointOnceItWasEnded) {
  enum class how { unbind, rebind, reset };
  struct ending {
    const char* name;
    bool from_handler;
    how way;
  };
  const ending endings[] = {
      {"its handler unbinds it", true, how::unbind},
      {"its handler binds its id anew", true, how::rebind},
      {"its handler resets the capture", true, how::reset},
      {"another thread unbinds it", false, how::unbind},
      {"another thread binds its id anew", false, how::rebind},
      {"another thread resets the capture", false, how::reset},
  };
  echo_socket echo;
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  nf_address(echo.addr(), remote);
  // Most posts go to a socket that never answers (nor is read): the sender keeps holding the
  // endpoint without flooding the echo socket.
  plain_socket sink(4096), marker;
  uint8_t silent[NF_MAX_ADDRESS_LENGTH];
  nf_address(sink.addr, silent);
  sockaddr_in unused{};
  unused.sin_family = AF_INET;
  // What a round's handlers touch lives as long as they do: an ending handler may still be on
  // its way out when the round is over.
  struct round_state {
    ENDPOINT_ID id = 0;
    std::atomic<int> calls{0}, late{0}, fresh{0};
    std::atomic<bool> ended{false}, inside{false};
  };
  auto end = [&unused](const ending& e, const std::shared_ptr<round_state>& r) {
    if (e.way == how::unbind) capture::unbind_endpoint(r->id);
    if (e.way == how::rebind)
      capture::bind_endpoint(r->id, unused,
                             [r](ENDPOINT_ID, const uint8_t*, const uint8_t*, int) { r->fresh.fetch_add(1); });
    if (e.way == how::reset) capture::reset();
  };
  constexpr int kRounds = 20;
  constexpr int kOutstanding = 32;  // answers on their way at most: more than one batch
  ENDPOINT_ID next_id = 100;
  for (const ending& e : endings) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(e.name) + ", round " + std::to_string(round));
      auto r = std::make_shared<round_state>();
      r->id = ++next_id;
      capture::bind_endpoint(r->id, unused, [r, &e, end](ENDPOINT_ID, const uint8_t*, const uint8_t*, int) {
        r->inside = true;
        if (r->ended.load()) r->late.fetch_add(1);
        if (r->calls.fetch_add(1) == 0 && e.from_handler) {
          end(e, r);
          r->ended = true;
        }
        r->inside = false;
      });
      std::thread sender([&] {
        for (int echoed = 0; !r->ended.load();) {
          bool answered = echoed - r->calls.load() < kOutstanding;
          echoed += answered;
          nf_udpPostSend(r->id, answered ? remote : silent, "x", 1, nullptr);
        }
      });
      if (!e.from_handler) {
        EXPECT_TRUE(wait_until([&] { return r->calls.load() >= 1; }));
        end(e, r);
        r->ended = true;
        EXPECT_FALSE(r->inside.load()) << "the handler still ran when the endpoint was ended";
      }
      EXPECT_TRUE(wait_until([&] { return r->ended.load(); }));
      r->ended = true;  // the sender stops even when no answer came
      sender.join();
      if (e.way == how::rebind) {
        // The id's new binding gets what is sent on it from now on.
        ASSERT_EQ(nf_udpPostSend(r->id, remote, "y", 1, nullptr), NF_STATUS_SUCCESS);
        EXPECT_TRUE(wait_until([&] { return r->fresh.load() >= 1; }));
      }
      capture::unbind_endpoint(r->id);
      // The echo socket answers in turn: once it answered the marker, it answered all of this
      // round's posts too, and none of them lands on a later round's endpoint.
      const sockaddr_in& to = echo.addr();
      ASSERT_EQ(::sendto(marker.fd, "m", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
      pollfd p{marker.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1);
      char m;
      ASSERT_EQ(::recv(marker.fd, &m, 1, 0), 1);
      ASSERT_EQ(r->late.load(), 0) << "answers reached an ended endpoint";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// With a handler attached.

// Passes every datagram on, checking that the callbacks of the filter never overlap (one worker)
// and noting on which threads the answers were handed over.
class relay_handler : public NF_EventHandler {
 public:
  void threadStart() override {
    std::lock_guard g(lock);
    worker_threads.insert(std::this_thread::get_id());
  }
  void threadEnd() override {}
  void tcpConnectRequest(ENDPOINT_ID, NF_TCP_CONN_INFO*) override {
    enter();
    {
      std::lock_guard g(lock);
      decision_threads.insert(std::this_thread::get_id());
    }
    leave();
  }
  void tcpConnected(ENDPOINT_ID, NF_TCP_CONN_INFO*) override {}
  void tcpClosed(ENDPOINT_ID, NF_TCP_CONN_INFO*) override {}
  void tcpReceive(ENDPOINT_ID, const char*, int) override {}
  void tcpSend(ENDPOINT_ID, const char*, int) override {}
  void tcpCanReceive(ENDPOINT_ID) override {}
  void tcpCanSend(ENDPOINT_ID) override {}
  void udpCreated(ENDPOINT_ID, NF_UDP_CONN_INFO*) override {}
  void udpConnectRequest(ENDPOINT_ID, NF_UDP_CONN_REQUEST*) override {}
  void udpClosed(ENDPOINT_ID id, NF_UDP_CONN_INFO*) override {
    std::lock_guard g(lock);
    closed.insert(id);
  }
  void udpReceive(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len, NF_UDP_OPTIONS* o) override {
    enter();
    {
      std::lock_guard g(lock);
      receive_threads.insert(std::this_thread::get_id());
      ++received[id];
      if (closed.count(id)) ++after_close;
    }
    nf_udpPostReceive(id, remote, buf, len, o);
    leave();
  }
  void udpSend(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len, NF_UDP_OPTIONS* o) override {
    enter();
    nf_udpPostSend(id, remote, buf, len, o);
    leave();
  }
  void udpCanReceive(ENDPOINT_ID) override {}
  void udpCanSend(ENDPOINT_ID) override {}

  std::mutex lock;
  std::set<std::thread::id> worker_threads, receive_threads, decision_threads;
  std::set<ENDPOINT_ID> closed;         // endpoints told udpClosed
  std::map<ENDPOINT_ID, int> received;  // udpReceive calls by endpoint
  int after_close = 0;                  // udpReceive calls for an endpoint already told udpClosed
  std::atomic<int> overlaps{0};

 private:
  void enter() {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
  }
  void leave() { inside.fetch_sub(1); }
  std::atomic<int> inside{0};
};

class NfDeliveryFiltered : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nf_delivery_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();
    capture::reset();
    ASSERT_EQ(nf_registerDriver("DeliveryTest"), NF_STATUS_SUCCESS);
    nf_setOptions(1, 0);
    ASSERT_EQ(nf_init("DeliveryTest", &handler_), NF_STATUS_SUCCESS);
    NF_RULE rule{};
    rule.protocol = IPPROTO_UDP;
    rule.filteringFlag = NF_FILTER;
    ASSERT_EQ(nf_addRule(&rule, 0), NF_STATUS_SUCCESS);
  }
  void TearDown() override {
    control::reset();
    capture::reset();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  relay_handler handler_;
};

// Round trips one at a time, then a burst: every answer reaches the endpoint in order, the
// callbacks never overlapped, and answers read while the worker was idle were handed to the
// handler on the thread that read them, not on the worker's.
TEST_F(NfDeliveryFiltered, CallbacksNeverOverlapKeepTheirOrderAndRepliesAreNotHandedOn) {
  echo_socket echo, slow_echo(5);  // the slow one answers after the worker is done sending
  control::add_route("198.51.100.9:7000", "127.0.0.1:" + std::to_string(echo.port()));
  control::add_route("198.51.100.10:7000", "127.0.0.1:" + std::to_string(slow_echo.port()));
  auto ep = control::udp_open(60001);
  std::vector<uint8_t> data;
  uint8_t source[NF_MAX_ADDRESS_LENGTH];
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &i, 4);
    ASSERT_TRUE(ep->send("198.51.100.10:7000", out));
    ASSERT_TRUE(ep->receive(data, source, 60000)) << "round trip " << i;
    EXPECT_EQ(data, out);
  }
  constexpr int kBurst = 300;
  std::vector<int> got;
  std::thread reader([&] {
    std::vector<uint8_t> in;
    uint8_t from[NF_MAX_ADDRESS_LENGTH];
    while (got.size() < static_cast<size_t>(kBurst) && ep->receive(in, from, 60000)) {
      int v = -1;
      if (in.size() == 4) std::memcpy(&v, in.data(), 4);
      got.push_back(v);
    }
  });
  for (int i = 0; i < kBurst; ++i) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &i, 4);
    EXPECT_TRUE(ep->send("198.51.100.9:7000", out));
  }
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i) << "out of order";
  EXPECT_EQ(handler_.overlaps.load(), 0);
  std::lock_guard g(handler_.lock);
  bool read_and_handed_here = false;
  for (auto t : handler_.receive_threads) read_and_handed_here |= handler_.worker_threads.count(t) == 0;
  EXPECT_TRUE(read_and_handed_here) << "every answer went through the worker's queue";
}

// A connecting thread waits for its decision: while the worker is idle it takes the decision
// itself, and the connection goes where the route leads.
TEST_F(NfDeliveryFiltered, AConnectDecisionIsTakenOnTheWaitingThread) {
  NF_RULE rule{};
  rule.protocol = IPPROTO_TCP;
  rule.filteringFlag = NF_INDICATE_CONNECT_REQUESTS;
  ASSERT_EQ(nf_addRule(&rule, 1), NF_STATUS_SUCCESS);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  control::add_route("198.51.100.11:80", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  for (int i = 0; i < 5; ++i) {
    auto c = control::tcp_connect(60002, "198.51.100.11:80");
    ASSERT_GE(c->fd, 0) << c->error;
    EXPECT_TRUE(c->filtered);
    int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
  }
  ::close(listener);
  EXPECT_EQ(handler_.overlaps.load(), 0);
  std::lock_guard g(handler_.lock);
  EXPECT_EQ(handler_.decision_threads.count(std::this_thread::get_id()), 1u) << "every decision went to the worker";
}

// An endpoint closed while answers to it are still coming: the handler hears of none of them after
// udpClosed, whatever the reply loop read meanwhile.
TEST_F(NfDeliveryFiltered, NoAnswerReachesTheHandlerAfterItsEndpointClosed) {
  echo_socket echo(1);  // answers trickle in while the endpoint closes
  control::add_route("198.51.100.12:7000", "127.0.0.1:" + std::to_string(echo.port()));
  auto marker = control::udp_open(60004);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ep = control::udp_open(60003);
    const ENDPOINT_ID id = ep->id();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(ep->send("198.51.100.12:7000", std::vector<uint8_t>(8, 'a')));
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard g(handler_.lock);
      return handler_.received[id] >= 1;
    }));
    ep->close();
    // The echo answers in turn: once the marker's answer is back, every answer to the closed
    // endpoint has been sent, and read or dropped.
    ASSERT_TRUE(marker->send("198.51.100.12:7000", std::vector<uint8_t>(4, 'm')));
    std::vector<uint8_t> data;
    uint8_t source[NF_MAX_ADDRESS_LENGTH];
    ASSERT_TRUE(marker->receive(data, source, 60000));
    std::lock_guard g(handler_.lock);
    ASSERT_EQ(handler_.after_close, 0) << "an answer reached the handler after udpClosed";
  }
}

}  // namespace
