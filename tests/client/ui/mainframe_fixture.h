// The main window's test machine: a fresh machine root with the program folder
// "C:\Program Files (x86)\Kestrun\" (the data root), the built skin archive, the stand-in service
// on loopback with every host name mapped to it, the Proto, Log and Engin workers, the simulated
// engine library on demand, and the UI loop on the test's own thread under a virtual clock.
//
// The data center and the UI manager are process-wide; each test resets what it touches.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <win32/clock.h>
#include <win32/module.h>
#include <win32/paths.h>
#include <win32/shellexec.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "../service/service_fixture.h"
#include "base/logger.h"
#include "browser/cef_control.h"
#include "base/string_util.h"
#include "base/proto_thread.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "dravik_test.h"
#include "ui/cmainframehost.h"
#include "ui/cuimanager.h"
#include "ui/global_manager.h"
#include "../../support/scoped_machine_root.h"
#include "../../support/ui_test_driver.h"
#include "../../support/ui_thread.h"

namespace mftest {

namespace fs = std::filesystem;

using kestest::kProgramFolder;

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Runs a closure on a worker thread and waits for it (the UI loop is not run meanwhile).
inline void RunOn(ThreadId id, std::function<void()> fn) {
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  ASSERT_TRUE(PostTask(id, [&] {
    fn();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    c.notify_all();
  }));
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(c.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
}
inline void Drain(ThreadId id) { RunOn(id, [] {}); }

class MainFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    programDir_ = machine_.SetProgram();
    fs::create_directories(programDir_ + "/log");
    InitLogConfig();
    LogConfig config = GetLogConfig();
    config.Level = 0;
    SetLogConfig(config);

    fs::create_directories(root_ + "/sim");
    ASSERT_TRUE(sim_.Start(root_ + "/sim"));
    svctest::PointTransfersAt(sim_);
    nim_comp::CefNetworkSettings net;  // the home page's banner comes from the stand-in too
    net.ca_file = sim_.CaFile();
    net.connect_to = sim_.ConnectTo();
    nim_comp::CefManager::SetNetworkSettings(net);

    archive_ = ReadBytes(std::string(KESTRUN_TEST_BIN_DIR) + "/resources.zip");
    ASSERT_FALSE(archive_.empty()) << "bin/resources.zip missing";
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    ASSERT_TRUE(ui::GlobalManager::OpenResZip(archive_.data(), archive_.size(), ""));
    ASSERT_TRUE(ui::GlobalManager::LoadGlobalResource());
    nbase::SetDefaultLoopClock(&clock_);
    ASSERT_EQ(StartWorkerThreads(slots_), 3);

    dc_ = CDataCenter::GetInstance();
    dc_->ResetServiceStateForTest();
    dc_->m_userSession.m_dataRoot.clear();
    dc_->m_userSession.GetDataRoot();
    dc_->m_clientConfig.Load();
    dc_->m_nVersionResult = 1;  // the version check passed
    dc_->m_bToolSettingFetched = true;
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_apiHostSelection.m_lock);
      dc_->m_apiHostSelection.m_currentHost = Utf8ToWide(simsvc::ServiceSim::Base("api.kestrun.com"));
      dc_->m_apiHostSelection.m_secondHost = dc_->m_apiHostSelection.m_currentHost;
    }
    um_ = CUIManager::GetInstance();
    um_->ResetForTest();
  }

  void TearDown() override {
    if (!dc_) return;  // set-up failed early
    nim_comp::CefManager::WaitForFetches(10000);
    // The client's profile writes land before the machine goes.
    EXPECT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));

    if (engineLoaded_) Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000);
    StopWorkerThreads(slots_, 5000);
    if (engineLoaded_) {
      dc_->m_engineLogicHelper.Release();
      dc_->m_engineLogicHelper.m_hModule = nullptr;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr = CUserMgr();
    }
    dc_->m_userSession.m_adverts[1].adverts.clear();
    dc_->m_userSession.m_adverts[2].adverts.clear();
    dc_->m_userSession.m_toolSetting = STToolSetting();
    dc_->m_userSession.m_expiredTime = STExpiredTime();
    dc_->m_userSession.m_dataRoot.clear();
    nbase::SetDefaultLoopClock(nullptr);
    ui::GlobalManager::Shutdown();
    win32::ClearFakeClock();
    sim_.Release();
    sim_.Stop();
  }

  // Runs `body` on a UI thread (this thread) whose loop has the virtual clock; every window is
  // destroyed afterwards.
  void OnUi(std::function<void(ui::test::Driver&)> body) {
    ui_.OnEnd([this] { um_->ResetForTest(); });
    ui_.Run(body);
  }

  CMainFrameHost* MakeMain() {
    um_->ShowMainWindow();
    return um_->GetMainFrameHost();
  }

  // Lets the Proto thread answer what the UI asked and the UI thread take the answers (a few
  // rounds: an answer may lead to the next request).
  static void Answered(ui::test::Driver& d) {
    for (int i = 0; i < 3; ++i) {
      Drain(THREAD_PROTO);
      d.Idle();
    }
  }

  void SetSettings(const std::function<void(SettingInfo&)>& edit) {
    SettingInfo info;
    dc_->m_clientConfig.GetSettingInfo(info);
    edit(info);
    dc_->m_clientConfig.SetSettingInfo(info);
  }

  void SignIn(const std::string& token) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.m_token = token;
    dc_->m_userMgr.m_number = 1001;
    dc_->m_userMgr.m_bLogin = true;
  }

  // Installs the simulated engine as "Dravik.dll" and loads it on the Engin thread.
  void LoadEngine() {
    fs::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Dravik.dll", programDir_ + "/Dravik.dll",
                  fs::copy_options::overwrite_existing);
    RunOn(THREAD_ENGIN, [this] { dc_->m_engineLogicHelper.Init(); });
    engineLoaded_ = dc_->m_engineLogicHelper.IsLoaded();
    ASSERT_TRUE(engineLoaded_);
  }
  template <typename F>
  F Api(const char* name) {
    HMODULE module = dc_->m_engineLogicHelper.m_hModule.load();
    return module ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name))) : nullptr;
  }
  // The engine's call journal, once the Engin thread ran what was posted to it.
  std::string Calls() {
    Drain(THREAD_ENGIN);
    auto calls = Api<PFN_DravikTest_Calls>("DravikTest_Calls");
    if (!calls) return std::string();
    std::string text(calls(nullptr, 0) + 1, '\0');
    calls(&text[0], static_cast<int32_t>(text.size()));
    text.resize(text.size() - 1);
    return text;
  }

  std::string Log(const std::string& relative = "log/umain.log") {
    Drain(THREAD_LOG);
    return ReadBytes(programDir_ + "/" + relative);
  }
  std::string DataFile(const std::string& name) { return programDir_ + "/datacenter/" + name; }

  kestest::ScopedMachineRoot machine_{"mf", kestest::ScopedMachineRoot::kShared};
  std::string root_ = machine_.path(), programDir_, archive_;
  nbase::ManualTickClock clock_;
  ui::test::UiThread ui_{&clock_};
  WorkerSlots slots_;
  simsvc::ServiceSim sim_;
  CDataCenter* dc_ = nullptr;
  CUIManager* um_ = nullptr;
  bool engineLoaded_ = false;
};

}  // namespace mftest
