// The UI manager on a UI thread driven by a virtual clock: event dispatch to what a person sees
// (button texts, visibility, toasts, log lines), dropped ids with their heap texts freed, the
// first-show gate, the test-tips rule and the three delayed chains.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "acc/cmonitorwnd.h"
#include "base/logger.h"
#include "base/proto_thread.h"
#include "base/toast.h"
#include "datacenter/cdatacenter.h"
#include "support/httptransfer.h"
#include "ui/cmainframehost.h"
#include "ui/cuimanager.h"
#include "ui/global_manager.h"
#include "service_sim.h"
#include "../../support/client_theme.h"
#include "../../support/scoped_machine_root.h"
#include "../../support/ui_test_driver.h"
#include "../../support/ui_thread.h"
#include "mainframe_access.h"

namespace {

const char* kMonitor = R"(<Window size="600,400"><VBox><RichEdit name="monitor_log" multiline="true" readonly="true"/></VBox></Window>)";
const char* kToast = R"(<Window size="340,180" caption="0,0,0,600" shadowattached="false"><VBox width="340">
  <RichEdit name="content" width="300" minheight="30" margin="20,20,20,20" readonly="true" font="system_14"/>
  <Button name="close_btn" width="25" height="24" visible="false"/></VBox></Window>)";
const char* kWeb = R"(<Window size="400,300"><VBox><Label name="web_page_lb" height="30"/></VBox></Window>)";
const char* kTips = R"(<Window size="400,300"><VBox><Button name="closebtn" text="OK" height="30"/></VBox></Window>)";

class UIManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = machine_.SetProgram(L"Z:" + win32::Utf8ToWide(machine_.path() + "/app") + L"\\Kestrun.exe");
    std::string theme = kestest::WriteSmallTheme(app_);
    std::filesystem::create_directories(theme + "/qzf/prompt");
    std::filesystem::create_directories(theme + "/qzf/login");
    std::filesystem::create_directories(theme + "/qzf/monitor");
    std::filesystem::create_directories(theme + "/toast");
    std::filesystem::create_directories(app_ + "/log");
    std::ofstream(theme + "/qzf/login/login.xml") << kWeb;
    std::ofstream(theme + "/qzf/monitor/monitor.xml") << kMonitor;
    std::ofstream(theme + "/qzf/prompt/test_tips.xml") << kTips;
    std::ofstream(theme + "/toast/toast.xml") << kToast;
    LogConfig cfg;
    cfg.OpenLog = true;
    cfg.Level = 0;
    SetLogConfig(cfg);
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    ui::GlobalManager::LoadGlobalResource();
    nbase::SetDefaultLoopClock(&clock_);
    ASSERT_EQ(StartWorkerThreads(slots_), 3);
    dc_ = CDataCenter::GetInstance();
    dc_->m_bToolSettingFetched = true;  // no service request from the update check
    dc_->m_nVersionResult = 1;          // the version check passed: no download
    dc_->m_userSession.m_dataRoot.clear();
    // No request leaves the machine: every host name goes to a closed loopback port.
    TransferSettings transfers;
    transfers.connectTo = {"::127.0.0.1:" + std::to_string(simsvc::FindClosedPort())};
    SetTransferSettings(transfers);
    um_ = CUIManager::GetInstance();
    um_->ResetForTest();
  }
  void TearDown() override {
    StopWorkerThreads(slots_);
    // The client's profile writes land before the machine goes.
    EXPECT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));
    nbase::SetDefaultLoopClock(nullptr);
    ui::GlobalManager::Shutdown();
  }
  // Runs `body` on a UI thread (this thread) whose loop has the virtual clock; every window is
  // destroyed afterwards and the UI manager forgets them.
  void OnUi(std::function<void(ui::test::Driver&)> body) {
    ui_.OnEnd([this] { um_->ResetForTest(); });
    ui_.Run(body);
  }
  std::string Log() {
    std::ifstream in(app_ + "/log/umain.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  CMainFrameHost* MakeMain() {
    um_->ShowMainWindow();
    return um_->GetMainFrameHost();
  }

  kestest::ScopedMachineRoot machine_{"uim"};
  std::string app_;
  nbase::ManualTickClock clock_;
  ui::test::UiThread ui_{&clock_};
  WorkerSlots slots_;
  CDataCenter* dc_ = nullptr;
  CUIManager* um_ = nullptr;
};

TEST_F(UIManagerTest, InitSetsTheGameCountAndRebuyShowsOrHidesTheButton) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    dc_->m_userSession.m_gameList1.resize(3);
    dc_->m_userSession.m_gameList2.resize(2);
    um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
    EXPECT_EQ(Panes(main).m_pGameAccPane->all_btn()->GetText(), L"全部(5款)");
    struct { int lparam; bool visible; } rows[] = {{1, true}, {0, false}, {7, true}, {-1, false}};
    for (auto& r : rows) {
      um_->OnEvnBack(EvnData{EVN_REBUY_STATE, r.lparam, 0});
      EXPECT_EQ(main->FindControl(L"repurchase_btn")->IsVisibleSelf(), r.visible) << r.lparam;
    }
    dc_->m_userSession.m_gameList1.clear();
    dc_->m_userSession.m_gameList2.clear();
  });
}

TEST_F(UIManagerTest, DroppedIdsDoNothingAndFreeTheirTexts) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    for (int id : {0, 2, 8, 14, 45, -1, 3, 21}) um_->OnEvnBack(EvnData{id, 1, 1});
    // Events that carry a heap text and have no handler: the text is freed (LSan checks).
    for (int id : {19, 20, 28}) um_->OnEvnBack(EvnData{id, 0, (int64_t)(intptr_t) new std::string("text")});
    EXPECT_FALSE(main->IsWindowVisible());
    EXPECT_EQ(Panes(main).m_pGameAccPane->all_btn()->GetText(), L"全部");
    // After Stop every event is dropped, texts included.
    um_->Stop();
    um_->OnEvnBack(EvnData{EVN_REBUY_STATE, 1, 0});
    um_->OnEvnBack(EvnData{EVN_MONITOR_TEXT, 0, (int64_t)(intptr_t) new std::string("late")});
    EXPECT_FALSE(main->FindControl(L"repurchase_btn")->IsVisibleSelf());
  });
}

TEST_F(UIManagerTest, MonitorTextIsAppendedWithALineBreak) {
  OnUi([&](ui::test::Driver& d) {
    MakeMain();
    dc_->m_userSession.m_monitorTexts.push_back("x");
    um_->OnEvnBack(EvnData{EVN_MONITOR_TEXT, 0, (int64_t)(intptr_t) new std::string("连接成功")});
    um_->OnEvnBack(EvnData{EVN_MONITOR_TEXT, 0, (int64_t)(intptr_t) new std::string("second")});
    CMonitorWnd* mon = um_->GetMonitorWnd();
    ASSERT_NE(mon->GetLogView(), nullptr);
    EXPECT_EQ(mon->GetLogView()->GetText(), L"连接成功\nsecond\n");
    dc_->m_userSession.m_monitorTexts.clear();
    um_->OnEvnBack(EvnData{EVN_MONITOR_TEXT, 0, (int64_t)(intptr_t) new std::string("dropped")});
    EXPECT_EQ(mon->GetLogView()->GetText(), L"连接成功\nsecond\n");
  });
}

TEST_F(UIManagerTest, ShowStepNeedsBothInitAndShowInEitherOrder) {
  for (bool init_first : {true, false}) {
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      int first = init_first ? EVN_INIT : EVN_SHOW_MAINWND;
      int second = init_first ? EVN_SHOW_MAINWND : EVN_INIT;
      // The home page raises 40 by itself 50 ms after it is attached: keep the clock still.
      um_->OnEvnBack(EvnData{first, 0, 0});
      EXPECT_FALSE(main->IsWindowVisible());
      um_->OnEvnBack(EvnData{second, 0, 0});
      EXPECT_TRUE(main->IsWindowVisible());
      EXPECT_EQ(GetForegroundWindow(), main->GetHWND());
      int before = Panes(main).m_pGameListPane->refresh_count;
      d.Advance(499);
      EXPECT_EQ(Panes(main).m_pGameListPane->refresh_count, before);
      d.Advance(1);
      EXPECT_EQ(Panes(main).m_pGameListPane->refresh_count, before + 2);
    });
  }
}

TEST_F(UIManagerTest, WithoutItsBannerPageTheHomePageRaisesNoShowEvent) {
  // The home page raises event 40 only after its banner page loaded; this skin set has none,
  // so start-up data alone never shows the window.
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
    d.Advance(5000);
    EXPECT_FALSE(main->IsWindowVisible());
    um_->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
    EXPECT_TRUE(main->IsWindowVisible());
  });
}

TEST_F(UIManagerTest, LoginElsewhereShowsTheToastThatClosesItself) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    um_->OnEvnBack(EvnData{EVN_LOGIN_ELSEWHERE, 0, 0});
    ui::Window* toast = d.FindWindow(L"Toast");
    ASSERT_NE(toast, nullptr);
    auto* content = dynamic_cast<ui::RichEdit*>(toast->FindControl(L"content"));
    EXPECT_EQ(content->GetText(), L"账号已在另一台设备登录，即将重新登录");
    EXPECT_GE(content->GetFixedHeight(), 14);
    d.Advance(2000);
    EXPECT_NE(Log().find("CMainFrameHost::Logout"), std::string::npos);
    d.Advance(1000);
    EXPECT_EQ(d.FindWindow(L"Toast"), nullptr);
  });
}

TEST_F(UIManagerTest, NewsWithoutMainWindowIsLogged) {
  OnUi([&](ui::test::Driver& d) {
    um_->OnEvnBack(EvnData{EVN_GET_NEWS, 0, 0});
    EXPECT_NE(Log().find(" CUIManager::EVN_GET_NEWS  pMainHost null "), std::string::npos);
  });
}

TEST_F(UIManagerTest, GroupLineReadyTable) {
  OnUi([&](ui::test::Driver& d) {
    MakeMain();
    dc_->m_userMgr.m_bLogin = true;
    um_->OnEvnBack(EvnData{EVN_GROUPLINE_READY, 0, 0});
    EXPECT_NE(Log().find("evn.LParam==0 && 0 == evn.RParam"), std::string::npos);
    EXPECT_EQ(Panes(um_->GetMainFrameHost()).m_pLoginWnd, nullptr);
    dc_->m_userMgr.m_bLogin = false;
    um_->OnEvnBack(EvnData{EVN_GROUPLINE_READY, 0, 0});
    EXPECT_NE(Panes(um_->GetMainFrameHost()).m_pLoginWnd, nullptr);  // the login window, loaded
    um_->OnEvnBack(EvnData{EVN_GROUPLINE_READY, 5, (int64_t)1 << 32});  // server id 0: dropped
    EXPECT_EQ(Log().find("evn.LParam= 5"), std::string::npos);
    um_->OnEvnBack(EvnData{EVN_GROUPLINE_READY, 5, 9});
    EXPECT_NE(Log().find("evn.LParam= 5  evn.RParam9"), std::string::npos);
  });
}

TEST_F(UIManagerTest, TestTipsRunOnlyWhenTheKeyIsZero) {
  struct Row { const char* ini; bool tips; const char* after; };
  const Row rows[] = {
      {nullptr, false, ""},
      {"[test]\r\nnotipswnd=\r\n", false, ""},
      {"[test]\r\nnotipswnd=0\r\n", true, "1"},
      {"[test]\r\nnotipswnd=2\r\n", false, "2"},
  };
  for (const Row& r : rows) {
    std::string ini = app_ + "/config.ini";
    std::filesystem::remove(ini);
    if (r.ini) std::ofstream(ini) << r.ini;
    bool shown = false;
    OnUi([&](ui::test::Driver& d) {
      // Only where the tips are expected: an answer that never comes would keep the loop busy.
      if (r.tips) d.AnswerModal(L"uiTestTips", L"closebtn");
      ui::Window* seen = nullptr;
      auto probe = std::make_shared<nbase::WeakCallbackFlag>();
      nbase::MessageLoop::current()->message_loop_proxy()->PostRepeatedTask(
          probe->ToWeakCallback(nbase::StdClosure([&] {
            if (!seen) seen = d.FindWindow(L"uiTestTips");
          })),
          nbase::TimeDelta::FromMilliseconds(5));
      MakeMain();
      shown = seen != nullptr;
      probe->Cancel();
    });
    EXPECT_EQ(shown, r.tips) << (r.ini ? r.ini : "(no file)");
    ASSERT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));  // the key is written by the store's writer
    char value[16] = {0};
    GetPrivateProfileStringA("test", "notipswnd", "", value, 16, (app_ + "/config.ini").c_str());
    EXPECT_STREQ(value, r.after);
  }
}

// The updater's starts (the main window also starts the page server stand-in through the shell).
std::vector<win32::ShellExecuteRecord> UpdaterRecords() {
  std::vector<win32::ShellExecuteRecord> out;
  for (const auto& r : win32::ShellExecuteRecords())
    if (r.file.find(L"updater.exe") != std::wstring::npos) out.push_back(r);
  return out;
}

TEST_F(UIManagerTest, UpdateCheckWaitsForItsConditionsThenStartsTheUpdaterOnce) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    dc_->m_userSession.m_startFlags[0] = 0;
    dc_->m_userMgr.m_bLogin = true;
    dc_->m_userMgr.is_bind = 0;  // no bound phone yet: the chain keeps running
    std::filesystem::create_directories(app_ + "/gamelib");
    std::ofstream(app_ + "/gamelib/GameLibrarys1.xml") << "<x/>";
    um_->OnEvnBack(EvnData{EVN_ACCOUNT_PAGES_RELOAD, 0, 0});
    um_->OnEvnBack(EvnData{EVN_ACCOUNT_PAGES_RELOAD, 0, 0});  // a second 6: still one chain
    d.Advance(5000);
    EXPECT_TRUE(UpdaterRecords().empty());
    dc_->m_userMgr.is_bind = 1;
    d.Advance(1000);
    auto records = UpdaterRecords();
    ASSERT_EQ(records.size(), 1u);  // one chain: the updater starts once
    EXPECT_NE(records[0].file.find(L"updater.exe"), std::wstring::npos);
    EXPECT_EQ(records[0].verb, L"open");
    EXPECT_EQ(records[0].parameters, L"-h" + std::to_wstring((unsigned)(uintptr_t)main->GetHWND()) + L" -xKestrun.exe");
    // Pelliton.dll and Dravik.dll missing: the cached game library went first.
    EXPECT_FALSE(std::filesystem::exists(app_ + "/gamelib/GameLibrarys1.xml"));
    d.Advance(5000);
    EXPECT_EQ(UpdaterRecords().size(), 1u);
    dc_->m_userMgr.m_bLogin = false;
    dc_->m_userMgr.is_bind = 0;
  });
}

TEST_F(UIManagerTest, NoUpdateFlagKeepsOneChainRunning) {
  OnUi([&](ui::test::Driver& d) {
    MakeMain();
    dc_->m_userSession.m_startFlags[0] = 1;
    dc_->m_userMgr.m_bLogin = true;
    dc_->m_userMgr.is_bind = 1;
    for (int i = 0; i < 5; ++i) um_->OnEvnBack(EvnData{EVN_ACCOUNT_PAGES_RELOAD, 0, 0});
    d.Advance(10000);
    EXPECT_TRUE(UpdaterRecords().empty());
    EXPECT_TRUE(um_->state().pending[1]);  // exactly one pass pending, whatever the number of 6s
    dc_->m_userSession.m_startFlags[0] = 0;
    dc_->m_userMgr.m_bLogin = false;
    dc_->m_userMgr.is_bind = 0;
  });
}

TEST_F(UIManagerTest, AdvertAndPopupChainsFollowTheirRules) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    um_->delays.popups_after_news_ms = 2000;
    // Hidden main window: both checks keep running.
    dc_->m_userSession.m_adverts[2].adverts.clear();
    um_->OnEvnBack(EvnData{EVN_GET_NEWS, 0, 0});
    d.Advance(5000);
    EXPECT_EQ(Log().find("ShowClientAdvert"), std::string::npos);
    EXPECT_TRUE(um_->state().pending[0]);
    EXPECT_TRUE(um_->state().pending[2]);
    // Visible, empty advert list, logged in with a phone: the advert chain ends, the popup shows.
    main->ShowWindow(true, true);
    um_->tokenReady = true;
    dc_->m_userMgr.mobile_num = L"13800000000";
    d.Advance(1000);
    EXPECT_FALSE(um_->state().pending[0]);
    EXPECT_FALSE(um_->state().pending[2]);
    EXPECT_NE(Log().find("CMainFrameHost::ShowRecommendPopup"), std::string::npos);
    EXPECT_EQ(Log().find("CMainFrameHost::ShowClientAdvert"), std::string::npos);
    // Audience 0 with the token ready: no advert, chain ended.
    dc_->m_userSession.m_adverts[2].adverts.resize(1);
    dc_->m_userSession.m_adverts[2].adverts[0].v188 = 0;
    um_->OnEvnBack(EvnData{EVN_SHOW_CLIENT_ADV, 0, 0});
    d.Advance(1000);
    EXPECT_EQ(Log().find("CMainFrameHost::ShowClientAdvert"), std::string::npos);
    // Audience 1: shown once the token and phone are there.
    dc_->m_userSession.m_adverts[2].adverts[0].v188 = 1;
    um_->OnEvnBack(EvnData{EVN_SHOW_CLIENT_ADV, 0, 0});
    d.Advance(1000);
    EXPECT_NE(Log().find("CMainFrameHost::ShowClientAdvert"), std::string::npos);
    dc_->m_userSession.m_adverts[2].adverts.clear();
    dc_->m_userMgr.mobile_num.clear();
  });
}

TEST_F(UIManagerTest, CloseButtonRunsTheExitSteps) {
  dc_->m_clientConfig.Load();
  SettingInfo info;
  dc_->m_clientConfig.GetSettingInfo(info);
  info.close_warn = 1;
  info.close_quit = 1;  // the close button quits
  dc_->m_clientConfig.SetSettingInfo(info);
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    ASSERT_EQ(win32::TrayIcons().size(), 1u);
    d.Click(main, L"systemclosebtn");
    EXPECT_TRUE(um_->IsStopped());
    EXPECT_FALSE(main->IsWindowVisible());
    EXPECT_TRUE(win32::TrayIcons().empty());
    EXPECT_NE(Log().find("===========ReleaseOnExit()============= "), std::string::npos);
    // The exit task (on the Engin thread) posts the quit back: the UI loop ends.
    bool ended = d.RunUntil([] { return nbase::MessageLoop::current()->ended(); }, 5000, 10);
    EXPECT_TRUE(ended);
  });
}

}  // namespace
