// The LSan suppressions of the WebKit tests name only WebKit's one-time initialisers: a child
// that shows a web view and takes a page call leaks nothing under them, and the same child losing
// the page call's value is still reported.
#include <gtest/gtest.h>

#include <string>

#include "../../support/lsan_child.h"

namespace {

using kestest::ChildRun;

ChildRun RunChild(const std::string& arg) {
  return kestest::RunUnderLsan(WEB_LEAK_CHILD, arg, LSAN_SUPPRESSIONS, std::string("FONTCONFIG_FILE=") + KESTRUN_FONTS_CONF);
}

using WebLeakCanary = kestest::LeakCanaryTest;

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
