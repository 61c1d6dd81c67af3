// The update check's final action with the real updater stand-in: with both engine files in the
// program folder the main window is shown and RunUpdater starts "updater.exe" with
// "-h<main window handle> -xKestrun.exe"; with one missing, the cached game library goes first
// and the updater is started at once with the same parameters. The UI thread runs on a virtual
// clock; only the updater's own start is waited for (bounded).
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../../support/kestrun_process.h"
#include "../../support/machine_zone.h"
#include "../../support/scoped_machine_root.h"
#include "../../support/client_theme.h"
#include "../../support/ui_test_driver.h"
#include "../../support/ui_thread.h"
#include "base/logger.h"
#include "win32/clock.h"
#include "base/proto_thread.h"
#include "datacenter/cdatacenter.h"
#include "ui/cmainframehost.h"
#include "ui/cuimanager.h"
#include "ui/global_manager.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;

struct Row {
  const char* name;
  bool engine_files;  // Pelliton.dll and Dravik.dll beside the program
};

class UpdaterStartTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    app_ = machine_.program();
    kestest::WriteSmallTheme(app_.string());
    fs::create_directories(app_ / "log");
    kestest::Place(fs::path(KESTRUN_TEST_BIN_DIR) / "updater.exe", app_ / "updater.exe");
    win32::SetModulePathForTest(L"C:\\Kestrun\\Kestrun.exe");
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    ui::GlobalManager::LoadGlobalResource();
    nbase::SetDefaultLoopClock(&clock_);
    ASSERT_EQ(StartWorkerThreads(slots_), 3);
    dc_ = CDataCenter::GetInstance();
    dc_->m_bToolSettingFetched = true;  // no service request from the check
    um_ = CUIManager::GetInstance();
    um_->ResetForTest();
  }
  void TearDown() override {
    StopWorkerThreads(slots_);
    nbase::SetDefaultLoopClock(nullptr);
    ui::GlobalManager::Shutdown();
    dc_->m_userMgr.m_bLogin = false;
    dc_->m_userMgr.is_bind = 0;
  }

  kestest::Machine machine_;
  kestest::ScopedMachineRoot as_root_{kestest::ScopedMachineRoot::Existing{machine_.root().string()}};
  fs::path app_;
  nbase::ManualTickClock clock_;
  ui::test::UiThread ui_{&clock_};
  WorkerSlots slots_;
  CDataCenter* dc_ = nullptr;
  CUIManager* um_ = nullptr;
};

TEST_P(UpdaterStartTest, StartsTheUpdaterWithTheWindowHandleAndProgramName) {
  const Row& r = GetParam();
  if (r.engine_files) {
    std::ofstream(app_ / "Pelliton.dll") << "x";
    std::ofstream(app_ / "Dravik.dll") << "x";
  }
  fs::create_directories(app_ / "gamelib");
  std::ofstream(app_ / "gamelib" / "GameLibrarys1.xml") << "<x/>";
  unsigned handle = 0;
  bool shown = false;
  ui_.OnEnd([this] { um_->ResetForTest(); });
  ui_.Run([&](ui::test::Driver& d) {
    um_->ShowMainWindow();
    CMainFrameHost* main = um_->GetMainFrameHost();
    handle = (unsigned)(uintptr_t)main->GetHWND();
    dc_->m_userSession.m_startFlags[0] = 0;
    dc_->m_userMgr.m_bLogin = true;
    dc_->m_userMgr.is_bind = 1;
    um_->OnEvnBack(EvnData{EVN_ACCOUNT_PAGES_RELOAD, 0, 0});  // web token: raises 42
    EXPECT_FALSE(main->IsWindowVisible());
    // The first pass of the check (1000 ms after the raise) and the task it posts.
    fs::path library = app_ / "gamelib" / "GameLibrarys1.xml";
    d.RunUntil([&] { return main->IsWindowVisible() || !fs::exists(library); }, 5000);
    d.Advance(10);
    shown = main->IsWindowVisible();
  });

  // The updater's own record: its arguments, one start only.
  fs::path record = app_ / "updater_started.txt";
  auto complete = [&] {
    std::string text = kestest::ReadFile(record);
    return !text.empty() && text.back() == '\n';
  };
  ASSERT_TRUE(kestest::Eventually("the updater wrote its record", complete));
  std::vector<std::string> lines;
  {
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u);
  std::string args = lines[0].substr(lines[0].find('|'));
  EXPECT_EQ(args, "|-h" + std::to_string(handle) + "|-xKestrun.exe");
  // With both engine files the main window is shown first and the game library stays.
  EXPECT_EQ(shown, r.engine_files);
  EXPECT_EQ(fs::exists(app_ / "gamelib" / "GameLibrarys1.xml"), r.engine_files);
}

// The updater held back by the service's update time, on a scaled clock: the UI loop's virtual
// clock and the layer's fake wall clock move together by the timer's period. A hold 40 minutes
// ahead starts nothing at the login, the first tick (30 minutes) finds it still running, the
// second starts the real updater once; each step says so in umain.log.
class UpdaterHoldTest : public UpdaterStartTest {};

TEST_F(UpdaterHoldTest, HeldUpdaterStartsAtTheFirstTickPastTheHoldAndSaysSo) {
  std::ofstream(app_ / "Pelliton.dll") << "x";
  std::ofstream(app_ / "Dravik.dll") << "x";
  LogConfig everything;
  everything.Level = 0;
  SetLogConfig(everything);
  win32::SetLocalZoneOffsetForTest(480);
  win32::SetFakeClock(1765677600000, 0);  // 2025-12-14 10:00:00 at UTC+8
  dc_->m_userSession.m_toolSetting.updater_text = "2025-12-14 10:40:00";
  const fs::path record = app_ / "updater_started.txt";
  const fs::path umain = app_ / "log" / "umain.log";
  auto held = [&] { return kestest::ReadFile(umain).find("CMainFrameHost::RunUpdater  held until") != std::string::npos; };
  constexpr int kPeriodMs = 1800000;
  ui_.OnEnd([this] { um_->ResetForTest(); });
  ui_.Run([&](ui::test::Driver& d) {
    um_->ShowMainWindow();
    CMainFrameHost* main = um_->GetMainFrameHost();
    EXPECT_EQ(main->delays.updater_period_ms, kPeriodMs);
    dc_->m_userSession.m_startFlags[0] = 0;
    dc_->m_userMgr.m_bLogin = true;
    dc_->m_userMgr.is_bind = 1;
    um_->OnEvnBack(EvnData{EVN_ACCOUNT_PAGES_RELOAD, 0, 0});  // web token: raises 42
    ASSERT_TRUE(d.RunUntil([&] { return main->IsWindowVisible() && held(); }, 5000)) << kestest::ReadFile(umain);
    EXPECT_FALSE(fs::exists(record));
    // The first tick: 30 minutes on, 10 before the hold ends.
    win32::AdvanceFakeClock(kPeriodMs);
    d.Advance(kPeriodMs);
    std::string log = kestest::ReadFile(umain);
    EXPECT_NE(log.find("CMainFrameHost::OnUpdaterTimer  hold still running, 600 s left"), std::string::npos) << log;
    EXPECT_EQ(log.find("hold over"), std::string::npos) << log;
    // The second tick: the hold is over.
    win32::AdvanceFakeClock(kPeriodMs);
    d.Advance(kPeriodMs);
    log = kestest::ReadFile(umain);
    EXPECT_NE(log.find("CMainFrameHost::OnUpdaterTimer  hold over: start "), std::string::npos) << log;
    // The timer is gone with its start: no tick after it.
    win32::AdvanceFakeClock(2 * kPeriodMs);
    d.Advance(2 * kPeriodMs);
    log = kestest::ReadFile(umain);
    size_t ticks = 0;
    for (size_t at = log.find("OnUpdaterTimer"); at != std::string::npos; at = log.find("OnUpdaterTimer", at + 1)) ++ticks;
    EXPECT_EQ(ticks, 2u) << log;
  });
  win32::ClearFakeClock();
  win32::ClearLocalZoneOffsetForTest();
  InitLogConfig();
  // The updater's own record: started once, with the window's handle and the program name.
  auto complete = [&] {
    std::string text = kestest::ReadFile(record);
    return !text.empty() && text.back() == '\n';
  };
  ASSERT_TRUE(kestest::Eventually("the held updater wrote its record", complete));
  std::string text = kestest::ReadFile(record);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("|-xKestrun.exe"), std::string::npos) << text;
}

// The service writes the hold in the machine's zone (here the fresh machine's China Standard
// Time, UTC+8) while the process itself runs under UTC: a hold 150 s ahead is read as 150 s, and
// the first tick, 30 minutes on, starts the updater.
TEST_F(UpdaterHoldTest, HoldInTheMachinesZoneEndsAtTheFirstTickWhateverTheProcessZone) {
  std::ofstream(app_ / "Pelliton.dll") << "x";
  std::ofstream(app_ / "Dravik.dll") << "x";
  LogConfig everything;
  everything.Level = 0;
  SetLogConfig(everything);
  kestest::ScopedProcessZone process_zone("UTC0");
  win32::SetFakeClock(1797336130000, 0);  // 2026-12-15 12:02:10 UTC, 20:02:10 on the machine
  dc_->m_userSession.m_toolSetting.updater_text = "2026-12-15 20:04:40";
  const fs::path record = app_ / "updater_started.txt";
  const fs::path umain = app_ / "log" / "umain.log";
  auto held = [&] { return kestest::ReadFile(umain).find("CMainFrameHost::RunUpdater  held until") != std::string::npos; };
  ui_.OnEnd([this] { um_->ResetForTest(); });
  ui_.Run([&](ui::test::Driver& d) {
    um_->ShowMainWindow();
    CMainFrameHost* main = um_->GetMainFrameHost();
    const int period = main->delays.updater_period_ms;
    dc_->m_userSession.m_startFlags[0] = 0;
    dc_->m_userMgr.m_bLogin = true;
    dc_->m_userMgr.is_bind = 1;
    um_->OnEvnBack(EvnData{EVN_ACCOUNT_PAGES_RELOAD, 0, 0});  // web token: raises 42
    ASSERT_TRUE(d.RunUntil([&] { return main->IsWindowVisible() && held(); }, 5000)) << kestest::ReadFile(umain);
    std::string log = kestest::ReadFile(umain);
    EXPECT_NE(log.find("CMainFrameHost::RunUpdater  held until 2026-12-15 20:04:40 (150 s)"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(record));
    win32::AdvanceFakeClock(period);
    d.Advance(period);
    log = kestest::ReadFile(umain);
    EXPECT_NE(log.find("CMainFrameHost::OnUpdaterTimer  hold over: start "), std::string::npos) << log;
    EXPECT_EQ(log.find("hold still running"), std::string::npos) << log;
  });
  win32::ClearFakeClock();
  InitLogConfig();
  auto complete = [&] {
    std::string text = kestest::ReadFile(record);
    return !text.empty() && text.back() == '\n';
  };
  ASSERT_TRUE(kestest::Eventually("the held updater wrote its record", complete));
  EXPECT_NE(kestest::ReadFile(record).find("|-xKestrun.exe"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterStartTest,
                         ::testing::Values(Row{"BothEngineFiles", true}, Row{"EngineFilesMissing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
