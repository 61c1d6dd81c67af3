// nfhook.so in a real program (hook_probe) whose signal handlers make the calls POSIX lets a
// handler make (close, dup, dup2), whenever the signal comes: in the middle of the program's own
// dup2, between a fork's handlers. Nothing hangs, and the interrupted call goes on as it would
// have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "probe_process.h"

namespace {

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrun_signal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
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

}  // namespace
