// The LSan suppressions of the GUI run name only one-time initialisers of GTK, fontconfig and
// GLib: a child process that shows a GTK window leaks nothing under them, and the same child
// losing a pango layout is still reported.
#include <gtest/gtest.h>

#include <string>

#include "../../support/lsan_child.h"

namespace {

using kestest::ChildRun;

ChildRun RunChild(const std::string& arg) {
  return kestest::RunUnderLsan(LEAK_CHILD, arg, LSAN_SUPPRESSIONS, std::string("KESTRUN_UI_BACKEND=gtk FONTCONFIG_FILE=") + KESTRUN_FONTS_CONF);
}

using LeakCanary = kestest::LeakCanaryTest;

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
