// nfhook.so in a real program (hook_probe) whose packet filter, in a process of its own
// (filter_process.cpp), is stopped past the hook's time-out and then goes on. A send the hook
// reported failed has no effect once the filter goes on (the filter does not carry out a request
// its asker gave up on), and a socket the hook asked the filter about takes nothing but the
// filter's deliveries from then on, also while its first request is unanswered: no delivery
// reaches the program raw, nor a datagram another user sends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "probe_process.h"

namespace {

class StoppedFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrun_stopped_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
};

TEST_F(StoppedFilterTest, ASendReportedFailedHasNoEffectOnceTheFilterGoesOn) {
  hook_test::probe f;
  ASSERT_TRUE(f.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
  ASSERT_EQ(f.line(), "ready");
  hook_test::probe p;
  ASSERT_TRUE(p.start({"stopped-filter", "198.51.100.7:9"}, {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=1000"}}));
  std::string ready = p.line();
  ASSERT_EQ(ready.rfind("ready port=", 0), 0u) << ready;
  const std::string port = ready.substr(ready.find('=') + 1);
  ASSERT_EQ(kill(f.pid(), SIGSTOP), 0);
  p.say("go");
  EXPECT_EQ(p.line(), "stopped fresh=ENETUNREACH known=ENETUNREACH");
  // Another user sends the fresh socket a datagram while its first request is unanswered.
  auto forged = hook_test::run({"forge-from", "65534", port, "0", "20"}, {root_, false});
  EXPECT_EQ(forged.out, "forge-from bound=1 sent=1\n");
  ASSERT_EQ(kill(f.pid(), SIGCONT), 0);
  p.say("go");
  // Nothing for the fresh socket but the filter's deliveries, and only the answers to the requests
  // made after the filter went on.
  EXPECT_EQ(p.line(), "resumed drained=none known=40@7013 fresh=48@7014");
  EXPECT_EQ(p.finish(), 0) << p.stderr_text();
  EXPECT_EQ(f.finish(), 0);
}

}  // namespace
