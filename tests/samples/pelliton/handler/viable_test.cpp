// check_proxy_viable with the real Corvath.exe started by CreateProcessW with nfhook.so
// preloaded: the filter sees its connection (its built-in rule) or not, and the library answers.
#include "handler_fixture.h"

#include "proxy_api.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "wait_until.h"

using namespace fixture;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Viable : public library {
 protected:
  void SetUp() override {
    library::SetUp();
    if (HasFatalFailure()) return;
    // The program folder is the build's: Corvath.exe and nfhook.so lie there.
    win32::SetModulePathForTest(win32::ToWindowsPath(std::string(KESTRUN_TEST_BIN_DIR) + "/Kestrun.exe"));
    record_ = root_ / "corvath.txt";
    setenv("KESTRUN_CORVATH_RECORD", record_.c_str(), 1);
    settings().activity_wait_ms = 3000;
    // The targets: a virtual web host the route table knows, and the DNS server.
    nfapi::control::add_route("198.51.100.80:80", "127.0.0.1:" + std::to_string(echo_.port()));
    settings().corvath_web_target = "http://198.51.100.80/";
    settings().corvath_dns_target = "198.51.100.53:53";
  }
  void TearDown() override {
    unsetenv("KESTRUN_CORVATH_RECORD");
    library::TearDown();
    // Only the fields this test changed (the maintenance thread reads others while it runs).
    pelliton_settings defaults;
    settings().activity_wait_ms = defaults.activity_wait_ms;
    settings().corvath_web_target = defaults.corvath_web_target;
    settings().corvath_dns_target = defaults.corvath_dns_target;
    win32::SetModulePathForTest(L"");
  }
  std::filesystem::path record_;
};

TEST_F(Viable, CorvathsConnectionSeenByTheFilterIsViable) {
  ASSERT_TRUE(start());
  uint64_t before = nfapi::control::callback_count("tcpConnectRequest");
  EXPECT_TRUE(check_proxy_viable());
  EXPECT_GT(nfapi::control::callback_count("tcpConnectRequest"), before);
  EXPECT_EQ(lines_of(record_), std::vector<std::string>{"-I http://198.51.100.80/"});  // one run was enough
}

TEST_F(Viable, NothingSeenIsNotViableAfterBothTargets) {
  // Targets on loopback, which the library's own rules let pass unseen (the program stays
  // hooked: it never reaches anything outside this machine).
  std::string web = "http://127.0.0.1:" + std::to_string(echo_.port()) + "/";
  std::string other = "127.0.0.1:" + std::to_string(echo_.port());
  settings().corvath_web_target = web;
  settings().corvath_dns_target = other;
  settings().activity_wait_ms = 300;
  ASSERT_TRUE(start());
  EXPECT_FALSE(check_proxy_viable());
  // Both runs happened (the second target after the first wait), each recorded.
  kestest::WaitUntil([&] { return lines_of(record_).size() >= 2; });
  EXPECT_EQ(lines_of(record_), (std::vector<std::string>{"-I " + web, "-I " + other}));
}

TEST_F(Viable, NotStartedIsFalseAndAMissingProgramIsTrue) {
  EXPECT_FALSE(check_proxy_viable());
  ASSERT_TRUE(start());
  win32::SetModulePathForTest(win32::ToWindowsPath(root_.string() + "/Kestrun.exe"));  // no Corvath.exe there
  EXPECT_TRUE(check_proxy_viable());
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
