// nfhook.so in a real program (hook_probe) whose SIGALRM handler jumps out of hooked connects
// (siglongjmp, the old time-out idiom: connect is async-signal-safe, so jumping out of it and
// going on is lawful) while the filter holds their decisions. Nothing of those calls stays behind:
// not the connections they had to the filter, not their requests (the filter never carries one
// out for a connect the program gave up on), and the program's forks, closes and connects go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "echo_servers.h"
#include "fake_filter.h"
#include "nf_hook_protocol.h"
#include "probe_process.h"

namespace {

namespace hook = nfapi::hook;

class JumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    ASSERT_NO_FATAL_FAILURE(echo_.start());
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::echoes echo_;
};

// Ten jumps out of connects whose decisions the filter holds, each socket closed after its jump;
// then the filter lets the decisions go. Each decision finds its connection withdrawn, or is told
// closed at once; none is told connected. The program then forks five children that connect (the
// parent closing a range after each), connects once more itself, and has as many descriptors open
// as before the jumps.
TEST_F(JumpTest, JumpsOutOfHookedConnectsLeaveNothingOfTheirsBehind) {
  hook_test::fake_filter filter(root_ + "/" + hook::kSocketName, hook_test::fake_filter::mode::answer_all);
  filter.connects_to(echo_.tcp_port);
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"jump-connect", "198.51.100.20:7", "10", "5"}, {root_}));
  std::string ready = p.line();
  ASSERT_EQ(ready.rfind("ready fds=", 0), 0u) << ready << p.stderr_text();
  filter.hold_connects();
  p.say("go");
  ASSERT_EQ(p.line(), "jumped 10");
  auto decided = filter.release_connects();
  EXPECT_EQ(decided.size(), 10u);
  for (const auto& [id, delivered] : decided) {
    SCOPED_TRACE(id);
    if (delivered) {
      EXPECT_TRUE(filter.wait_notice_about(hook::op_tcp_closed, id, 10000)) << "a decision left standing";
    }
    EXPECT_FALSE(filter.wait_notice_about(hook::op_tcp_connected, id, 0));
  }
  p.say("go");
  EXPECT_EQ(p.line(), "jump-connect forks=5/5 echo=ok fds=same");
  EXPECT_EQ(p.finish(), 0) << p.stderr_text();
}

}  // namespace
