// The web login through separate processes on an X display: the real Kestrun.exe (GTK windows,
// WebKitGTK views, no saved account) with the engine stand-in, the stand-in service (its web
// host reached through the loopback CONNECT proxy) and, where the row says so, the local page
// server stand-in. The test opens the login window from the navigation bar, clicks the login
// page's fields and types into them with real X input (XTEST, from this process), then clicks
// "登录": an account with a mobile number signs in (main window, user.info, a masked
// call_login.log); one without goes on to the phone binding page in the same window.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../../support/kestrun_process.h"
#include "connect_proxy.h"
#include "service_sim.h"
#include "web_routes.h"
// Last: Xlib's macros (Status, None, ...) would rename the names above.
#include "../../../support/x_input.h"

namespace {

namespace fs = std::filesystem;
using kestest::Driver;
using kestest::Machine;
using kestest::Process;

constexpr int kLongMs = 90000;  // upper bounds only: a sanitizer build on a busy machine
const char kMain[] = "uimainframehost";
const char kLogin[] = "standalone login window";
const char kView[] = "login_cef_control";

struct Row {
  const char* name;
  bool page_server;  // Haldrum.exe in the program folder (else absent: the server never runs)
  bool with_mobile;  // alice signs in; bob goes on to the phone binding
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class LoginProcessWebKitTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs an X display (scripts/test runs it under Xvfb)";
    ASSERT_TRUE(sim_.Start(""));
    simsvc::WebAccount alice;
    alice.account = "alice";
    alice.password = "pw-Alice-7";
    alice.token = "tok-alice-secret";
    alice.nickname = "Alice";
    alice.number = 4242;
    alice.mobile = "13800001111";
    sim_.Web()->AddAccount(alice);
    simsvc::WebAccount bob = alice;
    bob.account = "bob";
    bob.password = "pw-Bob-8";
    bob.token = "tok-bob-secret";
    bob.nickname = "Bob";
    bob.number = 4343;
    bob.mobile = "";
    sim_.Web()->AddAccount(bob);
    std::string list;
    for (const std::string& e : sim_.ConnectTo()) list += (list.empty() ? "" : ",") + e;
    ASSERT_TRUE(proxy_.Start(simsvc::ConnectProxy::RoutesOf(sim_.ConnectTo())));
    shots_ = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots_);
    m_.InstallClient();
    if (GetParam().page_server) {
      // The page server serves the service's own pages from its folder, as the client's
      // unpacked web-page archive holds them.
      kestest::Place(fs::path(KESTRUN_TEST_BIN_DIR) / "Haldrum.exe", m_.program() / "Haldrum.exe");
      const fs::path site = m_.root() / "C" / "ProgramData" / "Kestrun_Person" / "cef_temp";
      fs::create_directories(site);
      for (const auto& page : fs::directory_iterator(fs::path(KESTRUN_SOURCE_DIR) / "sim" / "webpages"))
        if (page.path().extension() == ".html") fs::copy_file(page.path(), site / page.path().filename());
    }
    env_ = {{"KESTRUN_CA_FILE", sim_.CaFile()},
            {"KESTRUN_CONNECT_TO", list},
            {"KESTRUN_WEB_PROXY", proxy_.Url()},
            {"KESTRUN_PAGE_SERVER_ADDRESS", "127.0.0.1:0"},
            {"KESTRUN_TIME_SCALE", "100"},
            {"KESTRUN_DRAVIK_JOURNAL", (m_.dir() / "dravik.journal").string()},
            {"KESTRUN_UI_BACKEND", "gtk"},
            {"DISPLAY", display}};
  }
  void TearDown() override {
    proxy_.Stop();
    sim_.Stop();
  }

  void Save(Driver& d, const std::string& window, const std::string& name) {
    if (window == kLogin) { ASSERT_TRUE(d.PagePicture(kLogin, kView)) << name; }
    std::string path = (shots_ / (name + ".png")).string();
    ASSERT_TRUE(d.Snapshot(window, path)) << name;
    EXPECT_GT(fs::file_size(path), 1000u) << name;
  }

  // Clicks the page element until it has the focus (a first click may only activate the window)
  // and types the text; the field then holds it.
  void TypeInto(Driver& d, kestest::XInput& x, const std::string& selector, const std::string& text) {
    int l = 0, t = 0, r = 0, b = 0;
    ASSERT_TRUE(d.PageRect(kLogin, kView, selector, &l, &t, &r, &b)) << selector;
    ASSERT_LT(l, r);
    ASSERT_LT(t, b);
    bool focused = false;
    for (int click = 0; click < 3 && !focused; ++click) {
      x.Click((l + r) / 2, (t + b) / 2);
      focused = d.WaitPage(kLogin, kView, "document.activeElement && document.activeElement.id",
                           "\"" + selector.substr(1) + "\"", 5000);
    }
    ASSERT_TRUE(focused) << selector << " has no focus";
    x.Type(text);
    EXPECT_TRUE(d.WaitPage(kLogin, kView, "document.querySelector('" + selector + "').value", "\"" + text + "\"", kLongMs))
        << d.Page(kLogin, kView, "document.querySelector('" + selector + "').value");
  }

  simsvc::ServiceSim sim_;
  simsvc::ConnectProxy proxy_;
  Machine m_;
  fs::path shots_;
  std::map<std::string, std::string> env_;
};

TEST_P(LoginProcessWebKitTest, TypedLoginSignsInOrGoesOnToPhoneBinding) {
  const Row& row = GetParam();
  kestest::XInput x;
  ASSERT_TRUE(x.ok()) << "the X server has no XTEST";
  Process p(m_, {"-noupdate"}, env_);
  ASSERT_TRUE(p.started());
  Driver d(p.driver_path());
  ASSERT_TRUE(d.Connect(kLongMs, &p));
  ASSERT_TRUE(d.Wait(kMain, "visible", kLongMs));
  ASSERT_TRUE(d.WaitControl(kMain, "login_btn", "visible", kLongMs));
  // The page server reports the address it listens on; the service lets pages of that origin
  // call it.
  std::string base;
  if (row.page_server) {
    for (int i = 0; i < 6000 && base.empty(); ++i) {
      std::string report = kestest::ReadFile(m_.program() / "datacenter" / "pageserver.txt");
      if (report.find('\n') != std::string::npos) base = "http://" + report.substr(0, report.find('\n'));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(base.empty()) << "the page server reported no address";
    sim_.Web()->SetLocalOrigin(base);
  }

  // The navigation bar's login button opens the login window with the service's login page.
  ASSERT_TRUE(d.Click(kMain, "login_btn"));
  ASSERT_TRUE(d.Wait(kLogin, "visible", kLongMs));
  ASSERT_TRUE(d.WaitControl(kLogin, kView, "pageloaded", kLongMs));
  ASSERT_TRUE(d.WaitPage(kLogin, kView, "location.pathname.endsWith('/login.html')", "true", kLongMs))
      << d.Page(kLogin, kView, "location.href");
  EXPECT_EQ(d.Page(kLogin, kView, "typeof NimCefWebInstance"), "\"object\"") << "the bridge is there";
  if (row.page_server) {
    EXPECT_EQ(d.Page(kLogin, kView, "location.origin"), "\"" + base + "\"");
  }

  const std::string account = row.with_mobile ? "alice" : "bob";
  const std::string password = row.with_mobile ? "pw-Alice-7" : "pw-Bob-8";
  TypeInto(d, x, "#account", account);
  TypeInto(d, x, "#password", password);
  Save(d, kLogin, std::string("web-login-process-") + row.name);
  int l = 0, t = 0, r = 0, b = 0;
  ASSERT_TRUE(d.PageRect(kLogin, kView, "#login", &l, &t, &r, &b));
  x.Click((l + r) / 2, (t + b) / 2);

  if (row.with_mobile) {
    // Signed in: the login window goes, the main window shows the account.
    ASSERT_TRUE(d.Wait(kLogin, "gone", kLongMs)) << d.Page(kLogin, kView, "document.getElementById('status').textContent");
    ASSERT_TRUE(d.WaitControl(kMain, "user_info", "visible", kLongMs));
    ASSERT_TRUE(d.WaitControl(kMain, "login_btn", "hidden", kLongMs));
    Save(d, kMain, std::string("web-login-process-main-") + row.name);
  } else {
    // Signed in without a mobile number: the same window shows the phone binding page.
    ASSERT_TRUE(d.WaitPage(kLogin, kView, "location.pathname.endsWith('/bindphone.html')", "true", kLongMs))
        << d.Page(kLogin, kView, "location.href");
    ASSERT_TRUE(d.WaitControl(kLogin, kView, "pageloaded", kLongMs));
    ASSERT_TRUE(d.Wait(kLogin, "visible", kLongMs));
    EXPECT_EQ(d.Page(kLogin, kView, "!!document.getElementById('mobile')"), "true");
    Save(d, kLogin, std::string("web-bindphone-process-") + row.name);
  }
  EXPECT_EQ(sim_.Count("/web/login"), 1);

  // The account file holds the account; the page call log is masked.
  fs::path data = m_.program() / "datacenter";
  std::string user = kestest::ReadFile(data / "user.info");
  EXPECT_NE(user.find(row.with_mobile ? "4242" : "4343"), std::string::npos) << user;
  std::string calls = kestest::ReadFile(data / "call_login.log");
  EXPECT_NE(calls.find("afterlogin"), std::string::npos) << calls;
  std::string umain = m_.Log("log/umain.log");
  for (const char* secret : {"tok-alice-secret", "pw-Alice-7", "13800001111", "tok-bob-secret", "pw-Bob-8"}) {
    EXPECT_EQ(calls.find(secret), std::string::npos) << secret;
    EXPECT_EQ(umain.find(secret), std::string::npos) << secret;
  }

  // With the local page server running, the login page came from it, at the address it
  // reported; without it, the web host's page came straight away. The product's fixed address
  // was never asked.
  EXPECT_EQ(umain.find("http://127.0.0.1:10355/"), std::string::npos);
  if (row.page_server) {
    EXPECT_FALSE(kestest::ReadFile(m_.root() / "sim" / "haldrum.log").empty());
    EXPECT_NE(umain.find("CLoginWnd::LoadURL:  " + base + "/login.html"), std::string::npos);
  } else {
    EXPECT_EQ(umain.find("CLoginWnd::LoadURL:  http://127.0.0.1:"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_.root() / "sim" / "haldrum.log"));
  }
  p.Kill(SIGTERM);
  p.Wait(kLongMs);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoginProcessWebKitTest,
                         // Each account once, one with the local page server and one without: the
                         // web tests' time on a small CI machine is bounded.
                         ::testing::Values(Row{"alice_server_up", true, true}, Row{"bob_server_down", false, false}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
