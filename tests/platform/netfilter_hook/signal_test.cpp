// nfhook.so in a real program (hook_probe) whose signal handlers make the calls POSIX lets a
// handler make (close, dup, dup2, sendto, recvfrom, connect), whenever the signal comes: in the
// middle of the program's own dup2, between a fork's handlers, while the thread's own request
// waits for the filter's decision, inside malloc or free. Nothing hangs, and the interrupted call
// goes on as it would have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "echo_servers.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "pass_filter.h"
#include "probe_process.h"

namespace {

using namespace nfapi;

// Lets everything pass, but holds the first TCP connect decision until the test lets it go.
class first_connect_held : public hook_test::pass_handler {
 public:
  void tcpConnectRequest(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) override {
    pass_handler::tcpConnectRequest(id, info);
    std::unique_lock g(m_lock);
    if (m_held) return;
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(g, [&] { return m_released; });
  }
  bool wait_held() {
    std::unique_lock g(m_lock);
    return m_changed.wait_for(g, std::chrono::seconds(60), [&] { return m_held; });
  }
  void release() {
    std::lock_guard g(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = false, m_released = false;
};

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();
    ASSERT_NO_FATAL_FAILURE(echo_.start());
    control::add_route("198.51.100.20:7", "127.0.0.1:" + echo_.tcp_text());
    control::add_route("198.51.100.20:9", "127.0.0.1:" + echo_.udp_text());
    ASSERT_TRUE(hook_test::start_pass_filter(handler_, 2));
  }
  void TearDown() override {
    handler_.release();
    control::reset();
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::echoes echo_;
  first_connect_held handler_;
};

// One thread loops dup2 (or two threads fork, their children closing and copying descriptors)
// while SIGUSR1 keeps coming, its handler closing nothing, closing a copy of a socket and making a
// dup2: every round ends, the children too. A lock of the hook's held by the interrupted call and
// taken again by the handler would hang it (the probe is killed at the ceiling).
TEST_F(SignalTest, HandlersThatFreeNumbersNeverHangTheCallTheyInterrupt) {
  struct row {
    const char* how;
    int rounds;
  };
  for (const row& r : {row{"dup2", 30000}, row{"fork", 100}}) {
    SCOPED_TRACE(r.how);
    auto res = hook_test::run({"signal-locks", r.how, std::to_string(r.rounds)}, {root_});
    EXPECT_EQ(res.out, std::string("signal-locks ") + r.how + " rounds=" + std::to_string(r.rounds) + " handled=some\n")
        << res.err;
    EXPECT_EQ(res.status, 0);
  }
}

// Threads computing, or busy in the allocator (whose lock a thread holds inside malloc and free),
// take SIGUSR1 again and again; its handler sends and receives datagrams through the filter (long
// ones too, which come back bare), closes and copies sockets and connects a fresh one. The hook
// takes nothing from the heap in those calls (the probe counts every allocation the handler's
// calls make), so none of them waits for a lock its own thread holds (a hang: the probe is
// killed at the ceiling), and every call does its work.
TEST_F(SignalTest, HandlersCallsTakeNoHeapMemoryAndNeverHangInTheAllocator) {
  handler_.release();  // no connect decision is held here
  const std::string udp = "127.0.0.1:" + echo_.udp_text();
  for (const char* how : {"compute", "malloc"}) {
    SCOPED_TRACE(how);
    auto res = hook_test::run({"signal-heap", "198.51.100.20:7", udp, how, "2", "600"}, {root_});
    EXPECT_EQ(res.out, std::string("signal-heap ") + how + " rounds=600 heap=0 echoes=some connected=38/38\n")
        << res.err;
    EXPECT_EQ(res.status, 0);
  }
}

// A timer signal without SA_RESTART every millisecond while the program makes 300 blocking
// connects, or sends 300 new sockets' first datagrams, each call that fails with EINTR carried on
// as CPython carries it on (a connect goes on in the background: it waits for writability and
// reads SO_ERROR; a send is made again). Every connect is connected (its peer known, a byte
// echoed), every datagram arrives once: a call reported failed had no effect, and one reported
// made was made.
TEST_F(SignalTest, CallsUnderATimerSignalDoWhatTheyReport) {
  handler_.release();  // no connect decision is held here
  struct row {
    const char* how;
    const char* to;
    const char* expected;
  };
  for (const row& r : {row{"connect", "198.51.100.20:7", "storm connect n=300 connected=300\n"},
                       row{"first-send", "198.51.100.20:9", "storm first-send n=300 once=300\n"}}) {
    SCOPED_TRACE(r.how);
    auto res = hook_test::run({"storm", r.how, r.to, "300", "1000"}, {root_});
    EXPECT_EQ(res.out, r.expected) << res.err;
    EXPECT_EQ(res.status, 0);
  }
}

// A handler on an alternate stack of the legacy SIGSTKSZ (8 KiB) sends through the filter and
// reads the echo, its first call making the thread's connections: the hook's calls fit there.
TEST_F(SignalTest, AHandlerOnALegacySizedAlternateStackSendsThroughTheHook) {
  handler_.release();
  auto res = hook_test::run({"altstack", "198.51.100.20:9", "8192", "20"}, {root_});
  EXPECT_EQ(res.out, "altstack size=8192 ok=20/20\n") << res.err;
  EXPECT_EQ(res.status, 0);
}

// A thread's connect waits for the filter's decision when a signal comes whose handler sends a
// datagram through the filter: the handler's send is answered at once, and the connect, once
// decided, goes on and carries data.
TEST_F(SignalTest, AHandlersSendWhileTheThreadsRequestWaitsLeavesThatRequestAlone) {
  hook_test::probe p;
  ASSERT_TRUE(p.start({"signal-send", "198.51.100.20:7", "198.51.100.20:9"},
                      {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=2000"}}));
  ASSERT_TRUE(handler_.wait_held()) << "the connect asked the filter";
  p.say("go");
  EXPECT_EQ(p.line(), "handler send=sent");
  handler_.release();
  p.say("go");
  EXPECT_EQ(p.line(), "connect rc=0 echoed=1");
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
