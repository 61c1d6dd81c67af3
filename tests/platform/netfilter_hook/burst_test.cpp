// nfhook.so in a real program (game.exe) whose many threads make their first request at once: the
// process holds one connection to the filter besides the threads' own, made once and greeted, and
// the threads go on with their own whether its greeting has been answered or not, none making and
// greeting one more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "echo_servers.h"
#include "fake_filter.h"
#include "nf_hook_protocol.h"
#include "probe_process.h"

namespace {

namespace hook = nfapi::hook;
using hook_test::fake_filter;

class BurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    ASSERT_NO_FATAL_FAILURE(echo_.start());
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::echoes echo_;
};

TEST_F(BurstTest, ThreadsAskingFirstAtOnceShareOneHeldConnection) {
  const int kThreads = 64;
  // The greetings' replies are held back until a second connection comes, or for this long:
  // threads that each made a held connection of their own would show at once.
  const int kHoldMs = 500;
  fake_filter filter(root_ + "/" + hook::kSocketName, fake_filter::mode::answer_all);
  filter.connects_to(echo_.tcp_port);
  filter.hold_greetings();
  ASSERT_TRUE(filter.start());
  hook_test::probe game;
  hook_test::probe_options o{root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=120000"}};
  o.program = std::string(KESTRUN_TEST_BIN_DIR) + "/game.exe";
  // Every stream thread connects through the filter at once: each thread's first request.
  ASSERT_TRUE(game.start({"--tcp", "198.51.100.20:7", "--streams", std::to_string(kThreads), "--bytes", "1",
                          "--timeout", "120000"},
                         o));
  const pid_t pid = game.pid();
  ASSERT_GE(filter.wait_requests(hook::op_hello, 1), 1) << "the hook greets the filter first";
  filter.wait_connections(pid, 2, kHoldMs);
  filter.release_greetings();
  std::string out;
  EXPECT_EQ(game.finish(&out, 120000), 0) << game.stderr_text();
  EXPECT_NE(out.find("streams count=64 exact=64 failed=0"), std::string::npos) << out;
  EXPECT_EQ(filter.wait_connections(pid, 0, 0), kThreads + 1) << "a connection for each thread and one held";
  EXPECT_EQ(filter.wait_requests(hook::op_hello, 0, 0), 1) << "greetings";
}

}  // namespace
