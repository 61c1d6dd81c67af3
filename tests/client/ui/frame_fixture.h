// Fixture of the main frame's window tests: the built skins and pictures (bin/resources.zip)
// with a small main window skin of the containers the panes use, the client's three worker
// threads, the stand-in service on loopback (every transfer and the browser control pointed at
// it, TLS verified against its CA), and a UI thread whose loop and the platform's tick and wall
// clocks are virtual and move together.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "base/proto_thread.h"
#include "browser/cef_control.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "service_sim.h"
#include "support/httptransfer.h"
#include "ui/cmainframehost.h"
#include "ui/cuimanager.h"
#include "ui/global_manager.h"
#include "win32/clock.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/shellexec.h"
#include "../../support/scoped_machine_root.h"
#include "../../support/ui_test_driver.h"
#include "../../support/ui_thread.h"

namespace frametest {

// The containers of the main window that the panes and popups look up.
inline const char* kMainFrame = R"(<Window size="1000,630" caption="0,0,0,40">
 <VBox bkcolor="my_color16171D">
  <HBox height="40"><Control/><HBox name="search_vb" width="200" visible="false"><Button name="search_btn" width="60" text="搜索"/></HBox>
   <Button name="menu_btn" width="30"/><Button name="minbtn" width="30"/><Button name="systemclosebtn" width="30"/></HBox>
  <HBox><VBox name="switch_vb" width="164"/>
   <VBox name="function_operation_vb"><VBox name="acc_pane" visible="false"/></VBox></HBox>
  <HBox name="toastbox" float="true" pos="370,40,630,80" visible="false"><Control name="showicon" width="20"/><Label name="showtext"/></HBox>
 </VBox></Window>)";

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    app_ = machine_.SetProgram(L"Z:" + win32::Utf8ToWide(root_ + "/app") + L"\\Kestrun.exe");
    std::filesystem::create_directories(app_ + "/resources/themes/default/qzf");
    std::filesystem::create_directories(app_ + "/log");
    std::filesystem::create_directories(app_ + "/resources/themes/default/qzf/mainframe");
    std::ofstream(app_ + "/resources/themes/default/qzf/mainframe/mainframe.xml") << kMainFrame;
    // 2026-12-14 10:00:00 local (UTC+8), tick 1,000,000 ms.
    win32::SetLocalZoneOffsetForTest(480);
    win32::SetFakeClock(1797213600000LL, 1000000);
    LogConfig cfg;
    cfg.OpenLog = true;
    cfg.Level = 0;
    SetLogConfig(cfg);
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    std::ifstream zip(std::string(KESTRUN_TEST_BIN_DIR) + "/resources.zip", std::ios::binary);
    zip_.assign((std::istreambuf_iterator<char>(zip)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(zip_.empty());
    ASSERT_TRUE(ui::GlobalManager::OpenResZip(zip_.data(), zip_.size(), ""));
    ui::GlobalManager::LoadGlobalResource();
    nbase::SetDefaultLoopClock(&clock_);

    sim_ = std::make_unique<simsvc::ServiceSim>();
    std::filesystem::create_directories(root_ + "/sim");
    ASSERT_TRUE(sim_->Start(root_ + "/sim"));
    TransferSettings settings;
    settings.caFile = sim_->CaFile();
    settings.connectTo = sim_->ConnectTo();
    settings.msPerSecond = 1000;
    SetTransferSettings(settings);
    nim_comp::CefNetworkSettings net;
    net.ca_file = sim_->CaFile();
    net.connect_to = sim_->ConnectTo();
    nim_comp::CefManager::SetNetworkSettings(net);

    ASSERT_EQ(StartWorkerThreads(slots_), 3);
    dc_ = CDataCenter::GetInstance();
    dc_->m_bToolSettingFetched = true;
    dc_->m_nVersionResult = 1;  // the version check passed: no download, no version window
    dc_->m_userSession.m_dataRoot.clear();  // the data folder of this test's program folder
    dc_->m_userSession.GetDataRoot();
    dc_->m_clientConfig.Load();
    {
      ApiHostSelection& s = dc_->m_apiHostSelection;
      std::lock_guard<std::recursive_mutex> lock(s.m_lock);
      s.m_regionIndex = 0;
      s.m_currentHost = L"https://api.kestrun.com/";
      s.m_currentHostUtf8 = "https://api.kestrun.com/";
    }
    um_ = CUIManager::GetInstance();
    um_->ResetForTest();
  }
  void TearDown() override {
    nim_comp::CefManager::WaitForFetches(10000);
    StopWorkerThreads(slots_);
    if (!dc_) dc_ = CDataCenter::GetInstance();
    // The client's profile writes land before the machine goes.
    EXPECT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));
    nim_comp::CefControlBase::SetJsCallHook(nullptr);
    sim_->Stop();
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr = CUserMgr();
    }
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      dc_->m_userSession.m_expiredTime = STExpiredTime();
      dc_->m_userSession.m_broadcastList.clear();
      dc_->m_userSession.m_announcement.clear();
      dc_->m_userSession.m_readState.clear();
      dc_->m_userSession.m_adverts[0] = EngineAdvertBlock();
      dc_->m_userSession.m_startFlags[3] = 0;
    }
    dc_->m_customerSetting = CustomerSetting();
    nbase::SetDefaultLoopClock(nullptr);
    ui::GlobalManager::Shutdown();
    win32::ClearFakeClock();
    win32::ClearLocalZoneOffsetForTest();
  }

  // Runs `body` on a UI thread (this thread) whose loop has the virtual clock; every window is
  // destroyed afterwards and the UI manager forgets them.
  void OnUi(std::function<void(ui::test::Driver&)> body) {
    ui_.OnEnd([this] { um_->ResetForTest(); });
    ui_.Run(body);
  }
  // Moves the loop's clock and the platform's clocks forward together, in 10 ms steps.
  void Advance(int ms) {
    for (int t = 0; t < ms; t += 10) {
      win32::AdvanceFakeClock(10);
      ui_.driver()->Advance(10);
    }
  }
  // Runs the loop (real time for worker threads and fetches) until `done`, within the real-time
  // ceiling of kestest::kWaitCeiling.
  bool WaitFor(const std::function<bool()>& done) { return ui_.driver()->WaitFor(done); }
  CMainFrameHost* MakeMain() {
    um_->ShowMainWindow();
    return um_->GetMainFrameHost();
  }
  std::string Log(const std::string& file = "log/umain.log") {
    std::ifstream in(app_ + "/" + file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
  }
  void SetLoggedIn(const std::string& mobile, int64_t remaining, const std::string& date, int64_t end = 0) {
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr.m_token = "tok";
      dc_->m_userMgr.m_bLogin = true;
      dc_->m_userMgr.m_number = 10086;
      dc_->m_userMgr.m_userName = L"小明";
    }
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    STExpiredTime& t = dc_->m_userSession.m_expiredTime;
    t.mobile_num = mobile;
    t.expired_time_stamp = remaining;
    t.expiry_date = date;
    t.expiry_moment = end;
    t.reply_tick_ms = GetTickCount64();
  }
  bool Shows(ui::Control* c) { return c && c->IsVisible(); }
  std::string ShotPath(const std::string& name) {
    std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/../screenshots";
    std::filesystem::create_directories(dir);
    return dir + "/" + name + ".png";
  }

  kestest::ScopedMachineRoot machine_{"frame"};
  std::string root_ = machine_.path(), app_;
  std::string zip_;
  nbase::ManualTickClock clock_;
  WorkerSlots slots_;
  std::unique_ptr<simsvc::ServiceSim> sim_;
  CDataCenter* dc_ = nullptr;
  CUIManager* um_ = nullptr;
  ui::test::UiThread ui_{&clock_};
};

}  // namespace frametest
