// nfhook.so in a real program (hook_probe) whose packet filter is slow to decide one connect but
// keeps answering: a filter that answers anything within the time-out is alive, so the connect
// waits for its decision past the time-out and then carries data; once the filter stops answering
// altogether, the waiting connect fails a time-out later, as against a stalled filter.
#include <arpa/inet.h>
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

class BusyFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    ASSERT_NO_FATAL_FAILURE(echo_.start());
  }
  std::string socket_path() const { return root_ + "/" + hook::kSocketName; }
  hook_test::probe_options with_timeout(int ms) const {
    return {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=" + std::to_string(ms)}};
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::echoes echo_;
};

// The hook greets the filter while the connect waits only when nothing has been heard from it
// for half a time-out: three greetings answered mean the connect has waited past the time-out.
constexpr int kTimeout = 800;
constexpr int kGreetingsPastTheTimeOut = 3;

TEST_F(BusyFilterTest, AConnectWaitsPastTheTimeOutForTheDecisionOfAFilterThatAnswers) {
  fake_filter filter(socket_path(), fake_filter::mode::hold_first);
  filter.connects_to(echo_.tcp_port);
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"connect-echo", "198.51.100.20:7"}, with_timeout(kTimeout)));
  ASSERT_TRUE(filter.wait_held());
  ASSERT_EQ(filter.wait_greetings_while_held(kGreetingsPastTheTimeOut), kGreetingsPastTheTimeOut)
      << "the hook showed the filter was alive while the connect waited";
  filter.release(true);
  std::string rest;
  EXPECT_EQ(p.finish(&rest), 0);
  EXPECT_EQ(rest, "connect-echo rc=0 echoed=1\n") << p.stderr_text();
}

TEST_F(BusyFilterTest, AConnectWaitingForADecisionFailsOnceTheFilterStopsAnswering) {
  fake_filter filter(socket_path(), fake_filter::mode::hold_first);
  filter.connects_to(echo_.tcp_port);
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"connect-echo", "198.51.100.20:7"}, with_timeout(kTimeout)));
  ASSERT_TRUE(filter.wait_held());
  ASSERT_EQ(filter.wait_greetings_while_held(kGreetingsPastTheTimeOut), kGreetingsPastTheTimeOut);
  filter.freeze();
  std::string rest;
  EXPECT_EQ(p.finish(&rest), 0);
  EXPECT_EQ(rest, "connect-echo rc=-1 errno=ETIMEDOUT\n");
  EXPECT_NE(p.stderr_text().find("did not answer within 800 ms"), std::string::npos) << p.stderr_text();
}

// A filter that keeps answering but never decides one connect: the connect fails at the ceiling
// of a request, as against a stalled filter, and the filter does not carry out the decision the
// hook gave up on; the hook's log line names the ceiling.
TEST_F(BusyFilterTest, AConnectWhoseDecisionNeverComesFailsAtTheCeiling) {
  fake_filter filter(socket_path(), fake_filter::mode::hold_first);
  filter.connects_to(echo_.tcp_port);
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"connect-echo", "198.51.100.20:7"},
                      {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=800", "KESTRUN_HOOK_REQUEST_CEILING_MS=2500"}}));
  ASSERT_TRUE(filter.wait_held());
  ASSERT_EQ(filter.wait_greetings_while_held(kGreetingsPastTheTimeOut), kGreetingsPastTheTimeOut)
      << "the filter answered while the connect waited";
  std::string rest;
  EXPECT_EQ(p.finish(&rest), 0);
  EXPECT_EQ(rest, "connect-echo rc=-1 errno=ETIMEDOUT\n");
  // The log says what ended the wait: the ceiling, not a filter that did not answer.
  EXPECT_NE(p.stderr_text().find("ceiling of 2500 ms"), std::string::npos) << p.stderr_text();
  EXPECT_EQ(p.stderr_text().find("did not answer"), std::string::npos) << p.stderr_text();
}

// A connect or a first datagram waits for the filter's decision when a signal comes: the handler
// runs, and the call goes on waiting and ends with the filter's answer, whether the handler was
// installed with SA_RESTART or without it (sigaction, or signal and siginterrupt). The kernel's
// UDP send never waits, and a connect's decision is not the kernel's wait for its peer, so EINTR
// there would report a failure for a request the filter may still carry out. The program reads
// its handler back as it installed it.
TEST_F(BusyFilterTest, ASignalLetsAWaitingCallGoOnToTheFiltersAnswer) {
  struct row {
    const char* call;
    const char* how;
    const char* wait_ms;  // how long the probe looks for the call's return after the signal
    const char* signalled;
    const char* outcome;
  };
  const row rows[] = {
      {"connect", "sigaction-interrupt", "300", "signalled own=1 returned=0", "eintr rc=-1 errno=ENETUNREACH"},
      {"connect", "siginterrupt", "300", "signalled own=1 returned=0", "eintr rc=-1 errno=ENETUNREACH"},
      {"sendto", "sigaction-interrupt", "300", "signalled own=1 returned=0", "eintr rc=-1 errno=ENETUNREACH"},
      {"sendto", "siginterrupt", "300", "signalled own=1 returned=0", "eintr rc=-1 errno=ENETUNREACH"},
      {"connect", "sigaction", "300", "signalled own=1 returned=0", "eintr rc=-1 errno=ENETUNREACH"},
      {"sendto", "signal", "300", "signalled own=1 returned=0", "eintr rc=-1 errno=ENETUNREACH"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.call) + " " + r.how);
    fake_filter filter(socket_path(), fake_filter::mode::hold_first);
    ASSERT_TRUE(filter.start());
    hook_test::probe p;
    ASSERT_TRUE(p.start({"eintr", r.call, "198.51.100.20:7", r.how, r.wait_ms}, with_timeout(120000)));
    ASSERT_TRUE(filter.wait_held());
    p.say("go");
    EXPECT_EQ(p.line(), r.signalled);
    filter.release();  // ENETUNREACH, to a call still waiting
    p.say("go");
    EXPECT_EQ(p.line(), r.outcome);
    EXPECT_EQ(p.finish(), 0);
  }
}

}  // namespace
