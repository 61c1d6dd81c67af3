// Kestrun.exe end to end on an X display (GTK windows, WebKitGTK home page): the real program
// with the engine stand-in, the stand-in service (its web host reached through the loopback
// proxy) and the local page server stand-in, on a fresh machine with a saved account and
// automatic login. The main window comes up logged in; the settings menu, about, the settings
// window, the feedback window (its report reaching the service) and the user menu open; exit
// through the settings menu ends the program with code 0 after the engine's release and the
// tray icon's removal. Each state is saved as a PNG in build/screenshots/.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../../support/kestrun_process.h"
#include "connect_proxy.h"
#include "service_sim.h"

namespace {

namespace fs = std::filesystem;
using kestest::Driver;
using kestest::Machine;
using kestest::Process;

constexpr int kLongMs = 90000;  // upper bounds only: a sanitizer build on a busy machine
const char kMain[] = "uimainframehost";
const char kMenu[] = "uiMenu";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class KestrunSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs it under Xvfb)";
    ASSERT_TRUE(sim_.Start(""));
    // The web views reach every service host through the proxy; the transfers by the host map.
    std::string list;
    for (const std::string& e : sim_.ConnectTo()) list += (list.empty() ? "" : ",") + e;
    ASSERT_TRUE(proxy_.Start(simsvc::ConnectProxy::RoutesOf(sim_.ConnectTo())));
    shots_ = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots_);
    m_.InstallClient();
    kestest::Place(fs::path(KESTRUN_TEST_BIN_DIR) / "Haldrum.exe", m_.program() / "Haldrum.exe");
    // The local pages' folder (the website archives unpack there; the server serves it).
    fs::create_directories(m_.root() / "C" / "ProgramData" / "Kestrun_Person" / "cef_temp");
    std::ofstream(m_.root() / "C" / "ProgramData" / "Kestrun_Person" / "cef_temp" / "index.html") << "<html></html>";
    // The saved account with automatic login on.
    fs::create_directories(m_.program() / "datacenter");
    std::ofstream(m_.program() / "datacenter" / "user.info")
        << "{\"account_token\":\"e2e-saved-token\",\"kestrun_number\":7,\"nickname\":\"e2e\"}";
    std::ofstream(m_.program() / "datacenter" / "local_setting.ini")
        << "[Setting_Info]\nautostart=0\nclose_min=1\nclose_quit=0\nclose_warn=0\naccmodel=0\ntransmodel=0\n"
           "notminddownload=0\nauto_login=1\n";
    env_ = {{"KESTRUN_CA_FILE", sim_.CaFile()},
            {"KESTRUN_CONNECT_TO", list},
            {"KESTRUN_WEB_PROXY", proxy_.Url()},
            {"KESTRUN_PAGE_SERVER_ADDRESS", "127.0.0.1:0"},
            {"KESTRUN_TIME_SCALE", "100"},
            {"KESTRUN_DRAVIK_JOURNAL", (m_.dir() / "dravik.journal").string()},
            {"KESTRUN_UI_BACKEND", "gtk"},
            {"DISPLAY", getenv("DISPLAY")}};
  }
  void TearDown() override {
    proxy_.Stop();
    sim_.Stop();
  }
  std::string Shot(const std::string& name) { return (shots_ / ("e2e_" + name + ".png")).string(); }
  // Saves the window and checks the file is a picture of some size.
  void Save(Driver& d, const std::string& window, const std::string& name) {
    std::string path = Shot(name);
    ASSERT_TRUE(d.Snapshot(window, path)) << name << ": " << (d.last().size() > 1 ? d.last()[1] : "");
    EXPECT_GT(fs::file_size(path), 1000u) << name;
  }
  // Waits until the stand-in service saw `path` at least `n` times.
  bool WaitRequests(const std::string& path, int n, int timeout_ms) {
    for (int t = 0; t < timeout_ms; t += 50) {
      if (sim_.Count(path) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void OpenSettingsMenu(Driver& d) {
    ASSERT_TRUE(d.Click(kMain, "menu_btn"));
    ASSERT_TRUE(d.Wait(kMenu, "visible", kLongMs));
  }

  simsvc::ServiceSim sim_;
  simsvc::ConnectProxy proxy_;
  Machine m_;
  fs::path shots_;
  std::map<std::string, std::string> env_;
};

TEST_F(KestrunSessionTest, SavedAccountSessionThroughTheMenusAndExit) {
  Process p(m_, {"-noupdate"}, env_);
  ASSERT_TRUE(p.started());
  Driver d(p.driver_path());
  ASSERT_TRUE(d.Connect(kLongMs, &p));
  ASSERT_TRUE(d.Wait(kMain, "visible", kLongMs));

  // Logged in by the saved account: the user block shows and the countdown has its text.
  ASSERT_TRUE(d.WaitControl(kMain, "user_info", "visible", kLongMs));
  ASSERT_TRUE(d.WaitControl(kMain, "login_btn", "hidden", kLongMs));
  ASSERT_TRUE(WaitRequests("/client/sso", 1, kLongMs));  // the web token of the saved account
  EXPECT_EQ(sim_.Count("/client/sso"), 1);
  EXPECT_EQ(sim_.Count("/client/login/qrcode/url"), 0);
  ASSERT_TRUE(d.WaitControl(kMain, "expired_date", "visible", kLongMs));
  auto expiry = d.ControlInfo(kMain, "expired_date");
  ASSERT_GE(expiry.size(), 3u);
  EXPECT_FALSE(expiry[2].empty());
  Save(d, kMain, "main_logged_in");

  // The settings menu, then about from it (owner-modal; focus loss hides it).
  OpenSettingsMenu(d);
  Save(d, kMenu, "settings_menu");
  ASSERT_TRUE(d.Ok({"down", kMenu, "about_btn"}));
  ASSERT_TRUE(d.Wait("uiAbout", "visible", kLongMs));
  Save(d, "uiAbout", "about");
  ASSERT_TRUE(d.Ok({"deactivate"}));
  ASSERT_TRUE(d.Wait("uiAbout", "hidden", kLongMs));
  auto main_info = d.WindowInfo(kMain);
  ASSERT_GE(main_info.size(), 3u);
  EXPECT_EQ(main_info[2], "1") << "the main window is enabled again";

  // The settings window from the menu; its close button closes it.
  OpenSettingsMenu(d);
  ASSERT_TRUE(d.Ok({"down", kMenu, "system_set_btn"}));
  ASSERT_TRUE(d.Wait("standalone set window", "visible", kLongMs));
  Save(d, "standalone set window", "settings_window");
  ASSERT_TRUE(d.Click("standalone set window", "close_btn"));
  ASSERT_TRUE(d.Wait("standalone set window", "gone", kLongMs));

  // Feedback from the navigation bar: a problem ticked, a description of 15 units and a QQ
  // number typed; the report reaches the service with those fields.
  ASSERT_TRUE(d.Click(kMain, "useold"));
  ASSERT_TRUE(d.Wait("old version window", "visible", kLongMs));
  ASSERT_TRUE(d.Click("old version window", "lost"));
  ASSERT_TRUE(d.Click("old version window", "advicetext"));
  ASSERT_TRUE(d.Ok({"type", "old version window", "一二三四五六七八九十一二三四五"}));
  ASSERT_TRUE(d.Click("old version window", "qqname"));
  ASSERT_TRUE(d.Ok({"type", "old version window", "12345678"}));
  Save(d, "old version window", "feedback_filled");
  ASSERT_TRUE(d.Click("old version window", "submitanddownload"));
  ASSERT_TRUE(WaitRequests("/tools/user/error_report", 1, kLongMs));
  auto reports = sim_.Requests("/tools/user/error_report");
  ASSERT_EQ(reports.size(), 1u);
  std::map<std::string, std::string> fields;
  for (const auto& f : reports[0].form) fields[f.name] = f.content;
  EXPECT_EQ(fields["problem"], "丢包;");
  EXPECT_EQ(fields["content"], "一二三四五六七八九十一二三四五");
  EXPECT_EQ(fields["user_qq"], "12345678");
  // After the success the window closes by itself.
  ASSERT_TRUE(d.Wait("old version window", "gone", kLongMs));

  // The user menu over the head picture (the account has a mobile number).
  ASSERT_TRUE(d.Ok({"enter", kMain, "headavatar_btn"}));
  ASSERT_TRUE(d.Wait(kMenu, "visible", kLongMs));
  ASSERT_TRUE(d.WaitControl(kMenu, "user_id", "visible", kLongMs));
  Save(d, kMenu, "user_menu");
  ASSERT_TRUE(d.Ok({"deactivate"}));
  ASSERT_TRUE(d.Wait(kMenu, "gone", kLongMs));

  // Exit through the settings menu: idle, so no question; the program ends with 0.
  OpenSettingsMenu(d);
  ASSERT_TRUE(d.Ok({"down", kMenu, "exit_btn"}));
  EXPECT_EQ(p.Wait(kLongMs), 0);

  std::string umain = m_.Log("log/umain.log");
  EXPECT_EQ(Count(umain, "===========ReleaseOnExit()============= "), 1);
  EXPECT_EQ(Count(umain, "RemoveTrayIcon 1"), 1) << "the tray icon leaves once";
  EXPECT_EQ(umain.find("e2e-saved-token"), std::string::npos) << "no token in the log";
  // The engine was loaded, logged in and released, in that order.
  std::vector<std::string> journal = Lines(kestest::ReadFile(m_.dir() / "dravik.journal"));
  int init = -1, release = -1;
  for (size_t i = 0; i < journal.size(); ++i) {
    if (init < 0 && journal[i].rfind("Init|", 0) == 0) init = (int)i;
    if (journal[i].rfind("Release|", 0) == 0) release = (int)i;
  }
  ASSERT_GE(init, 0);
  EXPECT_GT(release, init);
  // The local page server was started from the program folder, in it, on a free port.
  std::vector<std::string> haldrum = Lines(kestest::ReadFile(m_.root() / "sim" / "haldrum.log"));
  ASSERT_FALSE(haldrum.empty());
  EXPECT_NE(haldrum[0].find("|-a|127.0.0.1:0|"), std::string::npos) << haldrum[0];
}

}  // namespace

namespace {

// The personal centre's web token while the service holds its route open: the main window goes
// on drawing and answering (a navigation button switches its page, and its picture changes)
// while the request is out; the centre opens once the answer is released.
TEST_F(KestrunSessionTest, TheMainWindowKeepsDrawingWhileTheWebTokenIsHeld) {
  Process p(m_, {"-noupdate"}, env_);
  ASSERT_TRUE(p.started());
  Driver d(p.driver_path());
  ASSERT_TRUE(d.Connect(kLongMs, &p));
  ASSERT_TRUE(d.Wait(kMain, "visible", kLongMs));
  ASSERT_TRUE(d.WaitControl(kMain, "user_info", "visible", kLongMs));
  ASSERT_TRUE(WaitRequests("/client/sso", 1, kLongMs));  // the saved account's own token came first

  sim_.Hold("POST", "/client/sso");
  OpenSettingsMenu(d);
  ASSERT_TRUE(d.Ok({"down", kMenu, "mycenterbtn"}));
  ASSERT_TRUE(sim_.WaitHeld("POST", "/client/sso", 1, kLongMs));
  const std::string before = Shot("held_token_home");
  ASSERT_TRUE(d.Snapshot(kMain, before));
  // The driver answers once the UI loop has handled the click: the loop runs.
  ASSERT_TRUE(d.Click(kMain, "game_download_btnb"));
  ASSERT_TRUE(d.WaitControl(kMain, "downloadbox", "visible", kLongMs));
  const std::string after = Shot("held_token_download_page");
  ASSERT_TRUE(d.Snapshot(kMain, after));
  EXPECT_NE(kestest::ReadFile(before), kestest::ReadFile(after)) << "the main window's picture did not change";
  EXPECT_EQ(sim_.Held("POST", "/client/sso"), 1) << "the request is still out";
  EXPECT_TRUE(d.WindowInfo("standalone center window").empty()) << "no centre before its token";

  sim_.ReleaseHeld("POST", "/client/sso");
  ASSERT_TRUE(d.Wait("standalone center window", "visible", kLongMs));
  ASSERT_TRUE(d.WaitControl("standalone center window", "center_cef_control", "pageloaded", kLongMs));
  ASSERT_TRUE(d.WaitPage("standalone center window", "center_cef_control",
                         "location.pathname.endsWith('/personal.html')", "true", kLongMs));
  ASSERT_TRUE(d.PagePicture("standalone center window", "center_cef_control"));
  Save(d, "standalone center window", "held_token_centre");
  EXPECT_EQ(sim_.Count("/client/sso"), 2);

  // Exit through the tray menu (the centre keeps the main window disabled).
  ASSERT_TRUE(d.Tray("right"));
  ASSERT_TRUE(d.Wait("NIM_DUILIB_MENU_WINDOW", "visible", kLongMs));
  ASSERT_TRUE(d.Click("NIM_DUILIB_MENU_WINDOW", "mu_exit"));
  EXPECT_EQ(p.Wait(kLongMs), 0);
}

}  // namespace
