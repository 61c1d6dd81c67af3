// The download page in the main window on the shipped skins against the stand-in service and
// its file server over verified HTTPS on loopback (the real Proto thread and transfer workers,
// the UI loop on a virtual clock): the fixture of the download page's tests, headless and
// under GTK.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "../acc/acc_fixture.h"
#include "download_fixture.h"
#include "web/download_detail.h"
#include "web/download_page.h"
#include "web/download_prompt.h"
#include "win32/dialogs.h"
#include "win32/fail_calls.h"
#include "win32/file.h"
#include "win32/shellexec.h"
#include "../ui/mainframe_access.h"

namespace acctest {

class DownloadPageTest : public AccTest {
 protected:
  void SetUp() override {
    // A mount namespace of the test's own, entered before any thread starts: a namespace is
    // per thread, and the workers must see the test's mounts.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.find("DiskFull") != std::string::npos)
      private_mounts_ = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    AccTest::SetUp();
    if (HasFatalFailure() || !ready_) return;
    ASSERT_TRUE(sim_.Start(root_));
    files_ = std::make_unique<simsvc::FileServer>(sim_.Ca());
    svctest::PointTransfersAt(sim_, {{simsvc::FileServer::kHost, files_->Port()}});
    dc_->m_userMgr.m_token = "tok-SECRET-123";
    {
      ApiHostSelection& s = dc_->m_apiHostSelection;
      std::lock_guard<std::recursive_mutex> lock(s.m_lock);
      s.m_currentHost = L"https://api.kestrun.com/";
    }
    dc_->m_downTaskMgr.SetTaskListPath(root_ + "/downtask.json");
    dc_->m_downTaskMgr.SetChunkSize(256 << 10);
    folder_ = L"D:\\Games";
    SetFolder(folder_);
  }
  void TearDown() override {
    if (ready_) dc_->m_downTaskMgr.StopAll();
    files_.reset();
    if (ready_) sim_.Stop();
    win32::SetFailCallsForTest("");
    AccTest::TearDown();
  }
  void SetFolder(const std::wstring& folder) {
    SettingInfo s;
    dc_->m_clientConfig.GetSettingInfo(s);
    s.downloadpath = folder;
    dc_->m_clientConfig.SetSettingInfo(s);
  }
  std::wstring StoredFolder() {
    SettingInfo s;
    dc_->m_clientConfig.GetSettingInfo(s);
    return s.downloadpath;
  }
  // The settings file once the store's writer has put every write in place.
  std::string IniBytes() {
    EXPECT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));
    return ReadFile(app_ + "/datacenter/local_setting.ini");
  }
  static GameInfo Game(int id, const std::wstring& label, int type = 1, bool area = true) {
    GameInfo g;
    g.id = id;
    g.title = L"游戏" + std::to_wstring(id);
    g.game_label = label;
    g.is_download_game = 1;
    if (area) {
      GameAreaInfo a;
      a.area_id = 2;
      a.download_type = type;
      a.game_area_explain_id = 1;
      a.include_region_codes = L",,1,6";
      g.areas.push_back(a);
    }
    return g;
  }
  void Library(const std::vector<GameInfo>& games) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList1 = games;
  }
  CDownloadPage* Page() { return Panes(main_).m_pDownloadPage; }
  vyu::CDownloadDetail* Detail() { return Page()->Detail(); }
  std::wstring Toast() { return Text(L"showtext"); }
  // The page by its button of the navigation bar.
  void OpenPage(ui::test::Driver& d) {
    ASSERT_NE(Page(), nullptr);
    ASSERT_TRUE(d.Click(main_, L"game_download_btnb"));
    ASSERT_TRUE(Visible(L"downloadbox"));
    EXPECT_FALSE(Visible(L"acc_pane"));
  }
  std::vector<int> ListedGames() {
    std::vector<int> ids;
    auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"download_game_list"));
    for (size_t i = 0; list && i < list->GetCount(); ++i) {
      auto* l = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(L"game_id"));
      ids.push_back(l ? std::stoi(l->GetText()) : -1);
    }
    return ids;
  }
  // The entry controls of the shown group, by game id.
  ui::Control* Entry(int gameId) {
    auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"download_list"));
    for (size_t i = 0; list && i < list->GetCount(); ++i) {
      auto* l = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(L"gameid"));
      if (l && l->GetText() == std::to_wstring(gameId)) return list->GetItemAt(i);
    }
    return nullptr;
  }
  // Clicks a button of an entry where the entry is laid out now. The mouse messages are sent,
  // not posted: a posted click runs after what the workers queued meanwhile, and a finished
  // entry leaving its group moves the rows below it up, so the click landed on the entry that
  // moved into the measured place. What was queued runs after the click.
  bool ClickIn(ui::test::Driver& d, int gameId, const std::wstring& button) {
    ui::Control* e = Entry(gameId);
    ui::Control* b = e ? e->FindSubControl(button) : nullptr;
    if (!b || !b->IsVisible()) return false;
    main_->EnsureLayout();
    ui::UiRect r = b->GetPos();
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    SendMessageW(main_->GetHWND(), WM_MOUSEMOVE, 0, at);
    SendMessageW(main_->GetHWND(), WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(main_->GetHWND(), WM_LBUTTONUP, 0, at);
    d.Idle();
    return true;
  }
  std::optional<vyu::DownloadItem> Item(int gameId) {
    for (const vyu::DownloadItem& e : Detail()->Items())
      if (e.gameIdText == std::to_wstring(gameId)) return e;
    return std::nullopt;
  }
  // Runs the UI loop until `done` holds, while the workers run in real time.
  bool WaitFor(ui::test::Driver& d, const std::function<bool()>& done, int seconds = 60) {
    for (int i = 0; i < seconds * 200; ++i) {
      d.Idle();
      if (done()) return true;
      usleep(5000);
    }
    return done();
  }
  CDPromptWnd* Prompt() { return dynamic_cast<CDPromptWnd*>(ui::test::Driver::FindWindow(L"uiPrompt")); }
  // Clicks a game of the "all" tab and answers the folder prompt with `folder`.
  void RequestByPrompt(ui::test::Driver& d, int gameId, const std::wstring& folder) {
    d.Click(main_, L"all");
    auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"download_game_list"));
    ASSERT_NE(list, nullptr);
    ui::Control* tile = nullptr;
    for (size_t i = 0; i < list->GetCount(); ++i) {
      auto* l = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(L"game_id"));
      if (l && l->GetText() == std::to_wstring(gameId)) tile = list->GetItemAt(i)->FindSubControl(L"gameitem");
    }
    ASSERT_NE(tile, nullptr);
    main_->EnsureLayout();
    ui::UiRect r = tile->GetPos();
    d.ClickAt(main_, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    CDPromptWnd* p = Prompt();
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(main_->IsWindowEnabled());
    auto* edit = dynamic_cast<ui::RichEdit*>(p->FindControl(L"downloadpath"));
    ASSERT_NE(edit, nullptr);
    edit->SetText(folder);
    d.Click(p, L"downloadbtn");
    EXPECT_EQ(Prompt(), nullptr);
    EXPECT_TRUE(main_->IsWindowEnabled());
  }
  std::string DataFile(int gameId, const std::wstring& folder = L"D:\\Games") {
    return win32::MapPath(folder + L"\\" + std::to_wstring(gameId) + L"\\game_" + std::to_wstring(gameId) + L".zip");
  }
  void SnapshotOf(ui::Window* w, const std::string& name) {
    std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
    fs::create_directories(dir);
    EXPECT_TRUE(w->Snapshot(dir + "/" + name + ".png"));
  }

  simsvc::ServiceSim sim_;
  std::unique_ptr<simsvc::FileServer> files_;
  std::wstring folder_;
  bool private_mounts_ = false;
};

}  // namespace acctest
