// The LSan suppressions of the GUI run name only one-time initialisers of GTK, fontconfig and
// GLib: a child process that shows a GTK window leaks nothing under them, and the same child
// losing a pango layout is still reported.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "../../support/lsan_child.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

using kestest::ChildRun;

ChildRun RunChild(const std::string& arg) {
  return kestest::RunUnderLsan(LEAK_CHILD, arg, LSAN_SUPPRESSIONS, std::string("KESTRUN_UI_BACKEND=gtk FONTCONFIG_FILE=") + KESTRUN_FONTS_CONF);
}

class LeakCanary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no X display (scripts/test runs this under Xvfb)";
    if (!kAsan) GTEST_SKIP() << "LeakSanitizer runs in the AddressSanitizer build only";
  }
};

TEST_F(LeakCanary, GtkWindowLeaksNothingUnderTheSuppressions) {
  ChildRun run = RunChild("");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("backend gtk"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("LeakSanitizer"), std::string::npos) << run.output;
}

TEST_F(LeakCanary, LostPangoLayoutIsStillReported) {
  ChildRun run = RunChild("leak");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("backend gtk"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("LeakSanitizer: detected memory leaks"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("LoseLayout"), std::string::npos) << run.output;
}

}  // namespace
