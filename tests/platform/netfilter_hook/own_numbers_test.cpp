// nfhook.so in a real program (hook_probe) that makes its descriptors at numbers the hook's
// connections hold: a dup2 or dup3 onto one that fails changes nothing (the hook keeps that number
// and no copy of its connection is left open), the hook's connections keep off the standard
// descriptors a program closes and makes anew, expecting the lowest numbers back, and off a number
// that a close of the program's is about to free.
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

class OwnNumbersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();
    ASSERT_NO_FATAL_FAILURE(echo_.start());
    control::add_route("198.51.100.20:9", "127.0.0.1:" + echo_.udp_text());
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

// The program's dup2 and dup3 onto the number of one of the hook's connections fail (a source it
// never opened, flags dup3 does not take): they fail as without the hook, the process holds the
// same connections at the same numbers, the number is still the hook's (the program's close of it
// says EBADF) and datagrams still go through the filter.
TEST_F(OwnNumbersTest, AFailedDup2OntoTheHooksNumberChangesNothing) {
  auto res = hook_test::run({"failed-dup2", "198.51.100.20:9"}, {root_});
  EXPECT_EQ(res.out, "failed-dup2 dup2=EBADF dup3=EBADF dup3-flags=EINVAL unix=2/2 same=1 close=EBADF send=sent,sent\n")
      << res.err;
}

// A program closes its standard descriptors and opens a file and a socket, expecting numbers 0
// and 1: after a dup2 onto one of the hook's numbers moved the hook's connection, or with the
// hook's first connections made after the close.
TEST_F(OwnNumbersTest, TheHooksConnectionsKeepOffTheStandardDescriptors) {
  for (const char* how : {"dup2", "first-request"}) {
    SCOPED_TRACE(how);
    auto res = hook_test::run({"low-numbers", "198.51.100.20:9", how}, {root_});
    EXPECT_EQ(res.out, std::string("low-numbers ") + how + " open=0 socket=1 send=sent\n") << res.err;
  }
}

// Two threads close one number at once while a new thread's first request connects the hook to
// the filter (the kernel sees the calls in that order, held so by a seccomp filter of the
// program's): the hook's connection never takes the number the second close is about to free, so
// that close fails with EBADF as without the hook, the request goes through, and none of its bytes
// reach the descriptor the program opens at that number next.
TEST_F(OwnNumbersTest, ASecondCloseOfANumberNeverClosesTheHooksConnection) {
  for (const char* how : {"close", "close_range"}) {
    for (bool hooked : {false, true}) {
      SCOPED_TRACE(std::string(how) + (hooked ? " hooked" : " without the hook"));
      auto res = hook_test::run({"double-close", "127.0.0.1:" + echo_.udp_text(), how}, {root_, hooked});
      if (res.out.rfind("double-close unsupported", 0) == 0) GTEST_SKIP() << "no seccomp user notification: " << res.out;
      EXPECT_EQ(res.out, std::string("double-close ") + how + " first=0 second=EBADF request=sent stray=0 number=1\n")
          << res.err;
      EXPECT_EQ(res.status, 0);
    }
  }
}

}  // namespace
