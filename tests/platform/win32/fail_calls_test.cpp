#include "win32/fail_calls.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

TEST(FailCalls, ListedNamesFailOthersDoNot) {
  struct Row {
    const char* list;
    const char* call;
    bool fails;
  } rows[] = {
      {"", "WriteFile", false},
      {"WriteFile", "WriteFile", true},
      {"WriteFile", "writefile", false},  // exact spelling only
      {"WriteFile", "Write", false},
      {"OleInitialize, WriteFile", "WriteFile", true},
      {"OleInitialize,WriteFile", "OleInitialize", true},
      {"A;B C\tD", "C", true},
      {",,", "", false},
  };
  for (const Row& r : rows) {
    win32::SetFailCallsForTest(r.list);
    EXPECT_EQ(win32::ShouldFailCall(r.call), r.fails) << "list '" << r.list << "' call " << r.call;
  }
  win32::SetFailCallsForTest("");
  EXPECT_FALSE(win32::ShouldFailCall(nullptr));
}

TEST(FailCalls, EnvironmentIsReadInAFreshProcess) {
  // A child process reads the variable at its first question, as a started program would.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("KESTRUN_FAIL_CALLS", "GetDiskFreeSpaceExW,WriteFile", 1);
    win32::ResetFailCallsForTest();  // as if the process had just started
    bool ok = win32::ShouldFailCall("WriteFile") && win32::ShouldFailCall("GetDiskFreeSpaceExW") &&
              !win32::ShouldFailCall("ReadFile");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
