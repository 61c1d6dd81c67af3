// The LSan suppressions of the WebKit tests name only WebKit's one-time initialisers: a child
// that shows a web view and takes a page call leaks nothing under them, and the same child losing
// the page call's value is still reported.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

struct ChildRun {
  int exit_code = -1;
  std::string output;
};

ChildRun RunChild(const std::string& arg) {
  std::string cmd = std::string("env ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=") +
                    LSAN_SUPPRESSIONS + ":print_suppressions=0 FONTCONFIG_FILE=" + KESTRUN_FONTS_CONF + " " +
                    WEB_LEAK_CHILD + " " + arg + " 2>&1";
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

class WebLeakCanary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no X display (scripts/test runs this under Xvfb)";
    if (!kAsan) GTEST_SKIP() << "LeakSanitizer runs in the AddressSanitizer build only";
  }
};

TEST_F(WebLeakCanary, WebViewWithAPageCallLeaksNothingUnderTheSuppressions) {
  ChildRun run = RunChild("");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("page calls 1"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("LeakSanitizer"), std::string::npos) << run.output;
}

TEST_F(WebLeakCanary, ALostPageCallValueIsStillReported) {
  ChildRun run = RunChild("leak");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("page calls 1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("LeakSanitizer: detected memory leaks"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("LosePageValue"), std::string::npos) << run.output;
}

}  // namespace
