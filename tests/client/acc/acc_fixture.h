// Fixture of the acceleration page tests: a fresh machine root per test, the program folder
// with the shipped skins (the source tree's resources) and the simulated engine "Dravik.dll",
// the UI loop on the test's own thread driven by a virtual clock, the real Proto, Log and
// Engin workers, and the main window built from its skin with the acceleration panes attached.
//
// The data center and the UI manager are process-wide objects, so each test runs in a process of
// its own (kestest::RunInOwnProcess); a UI run ends by freeing the windows the UI manager keeps.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>
#include <win32/clock.h>
#include <win32/module.h>
#include <win32/paths.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "base/proto_thread.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "dravik_test.h"
#include "ui/cmainframehost.h"
#include "ui/cnoticewnd.h"
#include "ui/cuimanager.h"
#include "ui/global_manager.h"
#include "../../support/child_process.h"
#include "../../support/scoped_machine_root.h"
#include "../../support/ui_test_driver.h"
#include "../../support/ui_thread.h"
#include "../ui/mainframe_access.h"

namespace acctest {

namespace fs = std::filesystem;

using kestest::kProgramFolder;

// The main window on its shipped skin (the skin lives in its own folder).
class TestMain : public CMainFrameHost {
 public:
  std::wstring GetSkinFile() override { return L"mainframe\\mainframe.xml"; }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kestest::RunInOwnProcess()) return;
    app_ = machine_.SetProgram();
    fs::create_directories(app_ + "/log");
    fs::create_directories(app_ + "/datacenter");
    fs::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Dravik.dll", app_ + "/Dravik.dll");
    InitLogConfig();
    LogConfig cfg = GetLogConfig();
    cfg.OpenLog = true;
    cfg.Level = 0;
    SetLogConfig(cfg);
    win32::SetFakeClock(1700000000000LL, 1000000);
    // The skins and the pictures rendered from their sources, as the client's archive holds them.
    zip_ = ReadFile(std::string(KESTRUN_TEST_BIN_DIR) + "/resources.zip");
    ASSERT_FALSE(zip_.empty());
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    ASSERT_TRUE(ui::GlobalManager::OpenResZip(zip_.data(), zip_.size(), ""));
    ui::GlobalManager::LoadGlobalResource();
    nbase::SetDefaultLoopClock(&clock_);
    ASSERT_EQ(StartWorkerThreads(slots_), 3);
    dc_ = CDataCenter::GetInstance();
    bridge_ = &dc_->m_engineLogicHelper;
    dc_->m_bToolSettingFetched = true;
    dc_->m_nVersionResult = 1;
    dc_->m_clientConfig.Load();
    um_ = CUIManager::GetInstance();
    bridge_->m_pEvnCallBack = um_;
    dc_->m_pEvnCallBack = um_;
    ready_ = true;
  }

  void TearDown() override {
    if (!ready_) return;
    if (bridge_->IsLoaded()) Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000);
    // The client's profile writes land before the machine goes.
    EXPECT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));
    bridge_->m_pEvnCallBack = nullptr;
    dc_->m_pEvnCallBack = nullptr;
    StopWorkerThreads(slots_, 5000);
    nbase::SetDefaultLoopClock(nullptr);
    ui::GlobalManager::CloseResZip();
    ui::GlobalManager::Shutdown();
    win32::ClearFakeClock();
  }

  // Runs `body` on a UI thread (this thread) whose loop has the virtual clock, with the main
  // window created (its creation attaches the acceleration panes).
  void OnUi(std::function<void(ui::test::Driver&)> body) {
    ui_.Run([&](ui::test::Driver& d) {
      main_ = new TestMain();
      um_->state().windowRegistry[CUIManager::kMainFrame] = main_;
      ASSERT_NE(main_->Create(nullptr, L"uimainframehost", WS_POPUP, 0, false), nullptr);
      main_->ShowWindow(true, true);
      pane_ = Panes(main_).m_pCurrentAccPane.get();
      d.Idle();
      // The acceleration page, by its button of the navigation bar (the home page is shown first).
      ASSERT_TRUE(d.Click(main_, L"game_acc_btnb"));
      ASSERT_TRUE(main_->FindControl(L"acc_pane")->IsVisible());
      body(d);
      // Ends what the body left running (engine calls posted by stops) before the windows go.
      if (bridge_->IsLoaded()) Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000);
      while (!ui::Window::AllWindows().empty()) ui::Window::AllWindows().front()->Destroy();
      // The chooser and its two panes are kept by the main window for the run.
      delete Panes(main_).m_pCommonWnd;
      delete Panes(main_).m_pSvrWnd;
      delete Panes(main_).m_pNodeWnd;
      Panes(main_).m_pCommonWnd = nullptr;
      Panes(main_).m_pSvrWnd = nullptr;
      Panes(main_).m_pNodeWnd = nullptr;
      Panes(main_).m_pCurrentAccPane.reset();
      Panes(main_).m_pGameListPane.reset();
      Panes(main_).m_pGameAccPane.reset();
      Panes(main_).m_pSearchPane.reset();
      um_->ResetForTest();
    });
  }

  // Loads the engine on the Engin thread, as the start-up task does.
  void LoadEngine() {
    std::atomic<bool> done{false};
    PostTask(THREAD_ENGIN, [&] {
      bridge_->Init();
      done = true;
    });
    while (!done) usleep(1000);
  }

  template <typename F>
  F Api(const char* name) {
    HMODULE module = bridge_->m_hModule.load();
    F fn = module ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name))) : nullptr;
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }

  std::string Calls() {
    if (!bridge_->IsLoaded()) return "";
    auto calls = Api<PFN_DravikTest_Calls>("DravikTest_Calls");
    std::string text(calls(nullptr, 0) + 1, '\0');
    calls(&text[0], static_cast<int32_t>(text.size()));
    text.resize(text.size() - 1);
    return text;
  }
  int CallCount(const char* name) { return bridge_->IsLoaded() ? Api<PFN_DravikTest_CallCount>("DravikTest_CallCount")(name) : 0; }
  bool WaitCalls(const char* name, int count) {
    return bridge_->IsLoaded() && Api<PFN_DravikTest_WaitCalls>("DravikTest_WaitCalls")(name, count, 60000) == 1;
  }
  // Raises an engine event on the engine's thread and runs the UI loop once it was delivered.
  void Raise(ui::test::Driver& d, int32_t id, const std::string& text) {
    Api<PFN_DravikTest_RaiseEvent>("DravikTest_RaiseEvent")(id, text.c_str(), 0);
    ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
    d.Idle();
  }

  // A game of the library with one area, shown in the pane with that server and a line.
  void AddGame(int id, const std::wstring& title, int area = 3) {
    GameInfo game;
    game.id = id;
    game.title = title;
    GameAreaInfo a;
    a.area_id = area;
    a.title = L"电信一区";
    game.areas.push_back(a);
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList1.push_back(game);
  }
  void LogIn(int64_t end_offset_s = 3600) {
    dc_->m_userMgr.m_bLogin = true;
    dc_->m_userMgr.m_number = 1001;
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_expiredTime.expiry_moment = _time64(nullptr) + end_offset_s;
  }
  void ChooseGame(int id, int server, int line, const std::wstring& line_name = L"华东（电信）") {
    GameInfo game;
    ASSERT_TRUE(dc_->m_userSession.FindGame(id, game));
    pane_->ShowGame(game);
    SelectAttribute s;
    s.kind = 0;
    s.id = server;
    s.name = L"电信一区";
    pane_->SetSelectAttribute(s);
    SelectAttribute l;
    l.kind = 2;
    l.id = line;
    l.name = line_name;
    pane_->SetSelectAttribute(l);
  }
  std::wstring Text(const std::wstring& name) {
    auto* l = dynamic_cast<ui::Label*>(main_->FindControl(name));
    return l ? l->GetText() : L"<missing>";
  }
  bool Visible(const std::wstring& name) {
    ui::Control* c = main_->FindControl(name);
    return c && c->IsVisible();
  }
  bool Enabled(const std::wstring& name) {
    ui::Control* c = main_->FindControl(name);
    return c && c->IsEnabled();
  }
  // A press on the tile of the game, as the mouse gives it.
  void PressTile(ui::test::Driver& d, int game_id) {
    auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"game_list_tlb"));
    ASSERT_NE(list, nullptr);
    ui::Control* tile = nullptr;
    for (size_t i = 0; i < list->GetCount(); ++i)
      if (list->GetItemAt(i)->GetUTF8DataID() == std::to_wstring(game_id)) tile = list->GetItemAt(i);
    ASSERT_NE(tile, nullptr) << game_id;
    ASSERT_TRUE(tile->IsVisible()) << game_id;
    LPARAM at = ui::test::Driver::Center(main_, tile);
    d.Post(main_, WM_MOUSEMOVE, 0, at);
    d.Post(main_, WM_LBUTTONDOWN, MK_LBUTTON, at);
    d.Post(main_, WM_LBUTTONUP, 0, at);
    d.Idle();
  }
  // The text of the toast window shown last ("" when none).
  std::wstring ToastText() {
    ui::Window* w = ui::test::Driver::FindWindow(L"Toast");
    auto* c = w ? dynamic_cast<ui::RichEdit*>(w->FindControl(L"content")) : nullptr;
    return c ? c->GetText() : L"";
  }
  // The used-up-time window is open over the main window (which it disables); it is closed.
  void ExpectRechargeTipsAndClose(ui::test::Driver& d) {
    CRechargeTipsWnd* tips = nullptr;
    for (ui::Window* w : ui::Window::AllWindows())
      if (auto* t = dynamic_cast<CRechargeTipsWnd*>(w)) tips = t;
    ASSERT_NE(tips, nullptr) << "no recharge tips window";
    EXPECT_FALSE(main_->IsWindowEnabled());
    d.Click(tips, L"closebtn");
    EXPECT_TRUE(main_->IsWindowEnabled());
  }
  // Answers the next prompt window by `button`; its message lands in the returned string.
  std::shared_ptr<std::wstring> AnswerPrompt(ui::test::Driver& d, const std::wstring& button) {
    auto text = std::make_shared<std::wstring>();
    d.AnswerModal(L"uiPrompt", button, [text](ui::Window* w) {
      if (auto* l = dynamic_cast<ui::Label*>(w->FindControl(L"error_text_lb"))) *text = l->GetText();
    });
    return text;
  }
  std::string UmainLog() {
    // The Log thread writes what was posted to it.
    std::atomic<bool> done{false};
    if (PostTask(THREAD_LOG, [&] { done = true; }))
      while (!done) usleep(1000);
    return ReadFile(app_ + "/log/umain.log");
  }
  void Snapshot(const std::string& name) {
    std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
    fs::create_directories(dir);
    EXPECT_TRUE(main_->Snapshot(dir + "/" + name + ".png"));
  }

  kestest::ScopedMachineRoot machine_{"acc", kestest::ScopedMachineRoot::kShared};
  bool ready_ = false;
  std::string zip_;
  std::string root_ = machine_.path(), app_;
  nbase::ManualTickClock clock_;
  ui::test::UiThread ui_{&clock_};
  WorkerSlots slots_;
  CDataCenter* dc_ = nullptr;
  CEngineLogicHelper* bridge_ = nullptr;
  CUIManager* um_ = nullptr;
  TestMain* main_ = nullptr;
  CCurrentAccPane* pane_ = nullptr;
};

}  // namespace acctest
