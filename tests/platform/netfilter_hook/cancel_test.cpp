// nfhook.so in a real program (hook_probe) whose threads are cancelled in the middle of the
// hooked calls that are cancellation points (close, sendto), or while their request waits for the
// filter: each such thread ends there, as without the hook, and leaves the hook as it was: no
// lock held (a fork and the next datagram go on), no descriptor of the hook's left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "echo_servers.h"
#include "fake_filter.h"
#include "nf_hook_protocol.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "pass_filter.h"
#include "probe_process.h"

namespace {

using namespace nfapi;

class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
};

// Each round a thread with a cancel pending closes a socket, or sends a UDP socket's first
// datagram: it ends in that call, which never returns. Afterwards a forked child closes a
// descriptor and ends, and the program's next datagram goes through the filter.
TEST_F(CancelTest, AThreadCancelledInACallLeavesNoLockOfTheHooksHeld) {
  control::reset();
  hook_test::echoes echo;
  ASSERT_NO_FATAL_FAILURE(echo.start());
  control::add_route("198.51.100.20:9", "127.0.0.1:" + echo.udp_text());
  hook_test::pass_handler handler;
  ASSERT_TRUE(hook_test::start_pass_filter(handler, 2));
  for (const char* how : {"close", "sendto"}) {
    SCOPED_TRACE(how);
    auto res = hook_test::run({"cancel", how, "198.51.100.20:9", "50"}, {root_});
    EXPECT_EQ(res.out, std::string("cancel ") + how + " canceled=50/50 returned=0 fork=0 after=sent\n") << res.err;
    EXPECT_EQ(res.status, 0);
  }
  control::reset();
}

// A thread blocked in read() takes a signal whose handler closes, copies or sends over and over,
// and is cancelled meanwhile: a read acts on a cancel at once, and so does its handler. The thread
// ends cancelled, as without the hook, wherever in the hook's calls the cancel came; never inside
// the hook (an unwind out of the middle of it would end the whole program).
TEST_F(CancelTest, AThreadCancelledWhileItsHandlerIsInAHookedCallEndsCancelled) {
  control::reset();
  hook_test::echoes echo;
  ASSERT_NO_FATAL_FAILURE(echo.start());
  hook_test::pass_handler handler;
  ASSERT_TRUE(hook_test::start_pass_filter(handler, 2));
  for (const char* how : {"close", "dup2", "sendto"}) {
    SCOPED_TRACE(how);
    auto res = hook_test::run({"cancel-handler", how, "127.0.0.1:" + echo.udp_text(), "40"}, {root_});
    EXPECT_EQ(res.out, std::string("cancel-handler ") + how + " canceled=40/40\n") << res.err;
    EXPECT_EQ(res.status, 0);
  }
  control::reset();
}

// A thread reads a socket the echo keeps busy, so that signals mostly land in the hook's own code
// between two receives; their handler receives, sends through the filter, closes and copies while
// the thread is cancelled. The thread ends cancelled every round: a cancel acting in the handler's
// call unwinds through the hook's frame that the signal interrupted without ending the program.
TEST_F(CancelTest, AThreadCancelledWhileHandlersInterruptTheHooksCodeEndsCancelled) {
  control::reset();
  hook_test::echoes echo;
  ASSERT_NO_FATAL_FAILURE(echo.start());
  control::add_route("198.51.100.20:9", "127.0.0.1:" + echo.udp_text());
  hook_test::pass_handler handler;
  ASSERT_TRUE(hook_test::start_pass_filter(handler, 2));
  auto res = hook_test::run({"cancel-busy-recv", "198.51.100.20:9", "300"}, {root_});
  EXPECT_EQ(res.out, "cancel-busy-recv rounds=300 cancelled=300\n") << res.err;
  EXPECT_EQ(res.status, 0);
  control::reset();
}

// A thread's first datagram waits for the filter, which answers nothing, when the thread is
// cancelled: it ends there, and its connection to the filter goes with it; the one the process
// holds (made and greeted before the thread's, without waiting) stays, as while any thread lives.
TEST_F(CancelTest, AThreadCancelledWhileItsRequestWaitsLeavesNoConnectionBehind) {
  hook_test::fake_filter filter(root_ + "/" + hook::kSocketName, hook_test::fake_filter::mode::stall);
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"cancel-waiting", "198.51.100.20:9"}, {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=120000"}}));
  ASSERT_EQ(filter.wait_requests(hook::op_hello, 1), 1) << "the hook greets the filter first";
  p.say("go");
  EXPECT_EQ(p.line(), "cancel-waiting canceled=1 unix=1");
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
