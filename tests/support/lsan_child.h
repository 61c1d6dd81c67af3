// Runs a child program of a leak canary test with LeakSanitizer on, fully unwinding (the GUI
// suppressions name initialisers deep in Debian's libraries, built without frame pointers), under
// the given suppression file; returns its exit code and everything it printed. Tests only.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace kestest {

struct ChildRun {
  int exit_code = -1;
  std::string output;
};

// `env` is put before the child, as "NAME=value ..." words.
inline ChildRun RunUnderLsan(const std::string& child, const std::string& arg, const std::string& suppressions,
                             const std::string& env) {
  std::string cmd = "env ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=" +
                    suppressions + ":print_suppressions=0 " + env + " " + child + " " + arg + " 2>&1";
  ChildRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) run.output.append(buf, n);
  int status = pclose(p);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A leak canary needs a display for its child's windows and LeakSanitizer, which only the
// AddressSanitizer build has; elsewhere it is skipped, saying which of the two is missing.
class LeakCanaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no X display (scripts/test runs this under Xvfb)";
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer runs in the AddressSanitizer build only";
#endif
  }
};

}  // namespace kestest
