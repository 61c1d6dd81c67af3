// nfhook.so in a real program (hook_probe) whose SIGALRM handler jumps out of hooked connects
// (siglongjmp, the old time-out idiom: connect is async-signal-safe, so jumping out of it and
// going on is lawful) while the filter holds their decisions. Nothing of those calls stays behind:
// not the connections they had to the filter, not their requests (the filter never carries one
// out for a connect the program gave up on), and the program's forks, closes and connects go on;
// nor does a jump out of the process's first call hold up another thread or cost the thread a
// connection per request, wherever on its stack its later calls come from.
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

// A jump out of the process's first hooked call, a connect whose decision (and whose greeting of
// the filter) the filter holds, and the thread's later calls all from deeper in its stack than
// that connect, as a library's are: the thread's exchanges go on over one connection to the
// filter, not one each, and another thread's first exchange is answered at once rather than wait
// for a set-up the jumping thread will never finish. Its connections: the process's held one, the
// one the abandoned connect kept, the thread's new one and the other thread's.
TEST_F(JumpTest, AJumpOutOfTheFirstConnectHoldsUpNoThreadAndCostsNoConnectionPerRequest) {
  constexpr int kExchanges = 50;
  hook_test::fake_filter filter(root_ + "/" + hook::kSocketName, hook_test::fake_filter::mode::answer_all);
  ASSERT_TRUE(filter.deliver_first(0));
  filter.hold_greetings();
  filter.hold_connects();
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"jump-first", "198.51.100.20:7", "198.51.100.7:7001", std::to_string(kExchanges)},
                      {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=5000"}}));
  const pid_t pid = p.pid();
  ASSERT_EQ(p.line(), "jumped");
  filter.release_greetings();
  filter.release_connects();
  p.say("go");
  EXPECT_EQ(p.line(), "deep exchanges ok=50/50");
  EXPECT_EQ(p.line(), "another thread's first exchange ok");
  EXPECT_EQ(p.finish(), 0);
  EXPECT_LE(filter.wait_connections(pid, 0, 0), 4) << "connections to the filter";
  EXPECT_EQ(p.stderr_text().find("did not answer"), std::string::npos) << p.stderr_text();
}

}  // namespace
