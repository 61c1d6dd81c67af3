// nfhook.so in a real program (hook_probe) whose threads keep the hook busy: many threads closing
// sockets all the time while one makes a dup2 and forks, and a close, dup2, dup3, close_range or
// closefrom that blocks in the kernel (a lingering socket) while other threads make their calls.
// Each call goes on as it does without the hook: none waits for closes that began after it, and
// none waits for another thread's call that blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "echo_servers.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "pass_filter.h"
#include "probe_process.h"

namespace {

using namespace nfapi;

class BusyProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();
    ASSERT_NO_FATAL_FAILURE(echo_.start());
    ASSERT_TRUE(hook_test::start_pass_filter(handler_, 2));
  }
  void TearDown() override {
    control::reset();
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::echoes echo_;
  hook_test::pass_handler handler_;
};

// 32 threads close sockets without a pause, so some close is always under way; the main thread's
// dup2s and forks all end (the probe is killed at the ceiling when one waits for a moment with no
// close under way, which never comes), each within seconds: a dup2 or fork waits its turn behind
// the closes under way, never behind the stream of those that follow (each takes milliseconds; a
// wait of 5 s is one that a starving lock would make).
TEST_F(BusyProgramTest, DupAndForkGoOnWhileManyThreadsKeepClosing) {
  auto res = hook_test::run({"close-storm", "32", "20", "5000"}, {root_});
  EXPECT_EQ(res.out, "close-storm threads=32 dup2=20/20 fork=20/20 longest=<5000ms\n") << res.err;
  EXPECT_EQ(res.status, 0);
}

// While one thread's call blocks in the kernel dropping a socket that lingers (its close, a dup2
// or dup3 onto it, a close_range or closefrom over it; also a socket that took SO_LINGER from its
// listener), another thread's first datagram through the filter, another's close, and a connect
// (asking the filter), dup2 and fork all end before that call does, as without the hook; a signal
// then ends the lingering call, as it ends the kernel's, and the call has done what it does
// without the hook.
TEST_F(BusyProgramTest, ASocketThatLingersHoldsNoOtherThreadAndASignalEndsItsDrop) {
  struct row {
    const char* how;
    const char* number;  // what the socket's number is after the call: /dev/null's copy, or freed
  };
  for (const row& r : {row{"close", "freed"}, row{"dup2", "copy"}, row{"dup3", "copy"}, row{"close_range", "freed"},
                       row{"closefrom", "freed"}, row{"dup2-accepted", "copy"}, row{"closefrom-accepted", "freed"}}) {
    for (bool hooked : {false, true}) {
      SCOPED_TRACE(std::string(r.how) + (hooked ? " hooked" : " without the hook"));
      auto res = hook_test::run(
          {"linger-close", "127.0.0.1:" + echo_.udp_text(), "127.0.0.1:" + echo_.tcp_text(), "30", r.how},
          {root_, hooked});
      std::string how = r.how;
      EXPECT_EQ(res.out, "linger-close " + how + " during: send=sent connect=0 close=0 dup2=0 fork=0 lingering=1\n" +
                             "linger-close " + how + " signal: returned=1 result=ok number=" + r.number + "\n")
          << res.err;
      EXPECT_EQ(res.status, 0);
    }
  }
}

}  // namespace
