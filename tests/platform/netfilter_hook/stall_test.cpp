// nfhook.so in a real program (hook_probe) against a packet filter that does not behave
// (fake_filter.h): one that takes every request and never answers, one that dies in the middle of
// a request, and one that holds one request while it answers the others. The program never
// hangs: calls fail within the filter time-out the way an unreachable network fails them when the
// filter answers nothing, other threads and a forked child go on while one request waits, and a
// socket stays usable after its request timed out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fake_filter.h"
#include "nf_hook_protocol.h"
#include "probe_process.h"

namespace {

namespace hook = nfapi::hook;

using hook_test::fake_filter;

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 64), 0);  // the kernel completes connects to it
    socklen_t l = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &l);
    loop_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  void TearDown() override {
    close(listener_);
  }
  std::string socket_path() const { return root_ + "/" + hook::kSocketName; }
  hook_test::probe_options with_timeout(int ms) const {
    return {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=" + std::to_string(ms), "KESTRUN_HOOK_DNS_TIMEOUT_MS=60000"}};
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  int listener_ = -1;
  std::string loop_;
};

struct call_row {
  const char* call;
  const char* target;
  const char* result;  // the probe's line up to " ms="
};

long long ms_of(const std::string& line) { return std::stoll(line.substr(line.rfind("ms=") + 3)); }

TEST_F(StallTest, AStalledFilterFailsEachCallWithinTheTimeOut) {
  constexpr int kTimeout = 400;
  const call_row rows[] = {
      {"connect", "198.51.100.20:7", "connect rc=-1 errno=ETIMEDOUT"},
      {"send", "198.51.100.20:9", "send rc=-1 errno=ENETUNREACH"},
      {"getaddrinfo", "game.example", "getaddrinfo rc=-3"},  // EAI_AGAIN
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    fake_filter filter(socket_path(), fake_filter::mode::stall);
    ASSERT_TRUE(filter.start());
    auto res = hook_test::run({"stall-call", r.call, r.target}, with_timeout(kTimeout));
    ASSERT_EQ(res.out.rfind(std::string(r.result) + " ms=", 0), 0u) << res.out;
    long long ms = ms_of(res.out);
    EXPECT_GE(ms, kTimeout) << "it waited for the filter";
    EXPECT_LT(ms, kTimeout + 30000) << "and no longer than the time-out and a margin";
    // Two calls timed out; the program's log has one line about it.
    EXPECT_EQ(hook_test::occurrences(res.err, "did not answer within 400 ms"), 1) << res.err;
  }
}

TEST_F(StallTest, AFilterThatDiesMidRequestFailsTheCallAtOnce) {
  // A time-out far beyond the test's margin: only the filter's going away ends these calls.
  const call_row rows[] = {
      {"connect", "198.51.100.20:7", "connect rc=-1 errno=ENETUNREACH"},
      {"send", "198.51.100.20:9", "send rc=-1 errno=ENETUNREACH"},
      {"getaddrinfo", "game.example", "getaddrinfo rc=-2"},  // EAI_NONAME
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    fake_filter filter(socket_path(), fake_filter::mode::die);
    ASSERT_TRUE(filter.start());
    auto res = hook_test::run({"stall-call", r.call, r.target}, with_timeout(120000));
    ASSERT_EQ(res.out.rfind(std::string(r.result) + " ms=", 0), 0u) << res.out;
    EXPECT_LT(ms_of(res.out), 30000);
    EXPECT_EQ(res.err.find("did not answer"), std::string::npos) << res.err;
  }
}

// One thread's connect waits in the filter; meanwhile another thread connects to loopback (the
// filter answers it) and closes two sockets. Nothing times out here: the held request is answered
// only after the other thread has reported.
TEST_F(StallTest, OtherThreadsGoOnWhileARequestWaits) {
  fake_filter filter(socket_path(), fake_filter::mode::hold_first);
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"stall-threads", "198.51.100.20:7", loop_}, with_timeout(120000)));
  ASSERT_TRUE(filter.wait_held());
  p.say("go");
  EXPECT_EQ(p.line(), "b-done connect=0 close=0 a_returned=0");
  EXPECT_GE(filter.wait_notices(hook::op_tcp_closed, 1), 1) << "the close was told without waiting";
  filter.release();
  EXPECT_EQ(p.line(), "a-done rc=-1 errno=ENETUNREACH");
  EXPECT_EQ(p.finish(), 0);
}

TEST_F(StallTest, AForkWhileARequestWaitsGivesAChildThatWorks) {
  fake_filter filter(socket_path(), fake_filter::mode::hold_first);
  ASSERT_TRUE(filter.start());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"stall-fork", "198.51.100.20:7", loop_}, with_timeout(120000)));
  ASSERT_TRUE(filter.wait_held());
  p.say("go");
  EXPECT_EQ(p.line(), "fork child=0 a_returned=0");
  filter.release();
  EXPECT_EQ(p.line(), "a-done rc=-1 errno=ENETUNREACH");
  EXPECT_EQ(p.finish(), 0);
}

TEST_F(StallTest, ASocketStaysUsableAfterItsRequestTimedOut) {
  fake_filter filter(socket_path(), fake_filter::mode::stall);
  ASSERT_TRUE(filter.start());
  auto res = hook_test::run({"stall-retry", "198.51.100.20:7", loop_}, with_timeout(400));
  EXPECT_EQ(res.out, "retry first=ETIMEDOUT second=0\n");
}

}  // namespace
