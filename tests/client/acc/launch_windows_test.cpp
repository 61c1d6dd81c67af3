// The launch platform window and the start path window on the shipped skins: choices, icons
// and names, game 1904, the file dialog (answered by the platform's dialog hook), the launch
// that still runs when the window closes right after posting it, and the stored start path.
#include <commdlg.h>
#include <win32/shellexec.h>

#include "acc/ctoolwnds.h"
#include "acc_fixture.h"

namespace acctest {
namespace {

TEST(LaunchRules, PlatformNamesAndLauncherAddresses) {
  EXPECT_EQ(PlatformNameOf(L"steam://rungameid/570"), L"steam");
  EXPECT_EQ(PlatformNameOf(L"com.epicgames.launcher://apps/fn?action=launch"), L"epic");
  EXPECT_EQ(PlatformNameOf(L"WeGame"), L"WeGame");
  struct Row { const wchar_t* text; bool launcher; } rows[] = {
      {L"steam://rungameid/570", true},
      {L"com.epicgames.launcher://apps/fn", true},
      {L"uplay://launch/635/0", true},
      {L"file:///C:/Windows/System32/cmd.exe", false},
      {L"C:\\Games\\game.exe", false},
      {L"c:/games/game.exe", false},  // a one-letter scheme is a drive
      {L"1x://a", false},
      {L"steam://x\\..\\cmd.exe", false},
      {L"cmd /c del", false},
      {L"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsLauncherAddress(r.text), r.launcher) << r.text;
}

class LaunchTest : public AccTest {
 protected:
  template <typename W>
  W* Open(W* w) {
    w->ShowWnd();
    return w;
  }
  std::wstring Label(ui::Window* w, const std::wstring& name) {
    auto* l = dynamic_cast<ui::Label*>(w->FindControl(name));
    return l ? l->GetText() : L"<missing>";
  }
  std::vector<win32::ShellExecuteRecord> Launches() { return win32::ShellExecuteRecords(); }
};

// The file dialog of these windows: cancelled until a test sets `g_choose`, then answering the
// Linux place of `g_answer`; every request is kept.
bool g_choose = false;
std::wstring g_answer;
std::vector<win32::FileDialogRequest> g_asked;
std::optional<std::string> AnswerDialog(const win32::FileDialogRequest& request) {
  g_asked.push_back(request);
  if (!g_choose) return std::nullopt;
  return win32::MapPath(g_answer);
}

// Three choices: three boxes, the first selected with its text in "game_path", icons and names;
// a second pick replaces the path; "启动游戏" launches the launcher address after the window
// closed, with the main window as parent; the owner is disabled while the window is open.
TEST_F(LaunchTest, PlatformWindowPicksAndLaunches) {
  OnUi([&](ui::test::Driver& d) {
    auto* w = Open(new CPlatformListWnd(main_->GetHWND(), main_, {L"steam://rungameid/570", L"com.epicgames.launcher://apps/x", L"WeGame:start"}, 7));
    d.Idle();
    EXPECT_FALSE(main_->IsWindowEnabled());
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(w->FindControl(L"box_" + std::to_wstring(i))->IsVisibleSelf(), i <= 3) << i;
    EXPECT_EQ(Label(w, L"game_path"), L"steam://rungameid/570");
    EXPECT_EQ(w->FindControl(L"plat_1")->GetBkImage(), L"platform_icon/select.png");
    EXPECT_EQ(w->FindControl(L"plat_2")->GetBkImage(), L"platform_icon/unselect.png");
    auto* box2 = dynamic_cast<ui::Box*>(w->FindControl(L"box_2"));
    EXPECT_EQ(dynamic_cast<ui::Label*>(box2->FindSubControl(L"plat_name"))->GetText(), L"epic");
    auto* plat2 = dynamic_cast<ui::Box*>(w->FindControl(L"plat_2"));
    EXPECT_EQ(plat2->FindSubControl(L"plat_image")->GetBkImage(), L"platform_icon/epic.png");
    EXPECT_TRUE(w->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/platform_list.png"));
    ASSERT_TRUE(d.Click(w, L"plat_2"));
    EXPECT_EQ(Label(w, L"game_path"), L"com.epicgames.launcher://apps/x");
    EXPECT_EQ(w->FindControl(L"game_path")->GetToolTipText(), L"com.epicgames.launcher://apps/x");
    EXPECT_EQ(w->FindControl(L"plat_1")->GetBkImage(), L"platform_icon/unselect.png");
    size_t before = Launches().size();
    ASSERT_TRUE(d.Click(w, L"ok_btn"));
    d.Idle();
    EXPECT_EQ(ui::test::Driver::FindWindow(L"uiPlatformList"), nullptr);
    EXPECT_TRUE(main_->IsWindowEnabled());
    auto records = Launches();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().file, L"com.epicgames.launcher://apps/x");
  });
}

// One choice shows no box; a library text that is a plain path is not handed to the shell.
TEST_F(LaunchTest, SingleChoiceAndUnsafeTextNotLaunched) {
  OnUi([&](ui::test::Driver& d) {
    auto* w = Open(new CPlatformListWnd(main_->GetHWND(), main_, {L"C:\\Windows\\System32\\cmd.exe"}, 7));
    d.Idle();
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(w->FindControl(L"box_" + std::to_wstring(i))->IsVisibleSelf());
    w->m_CurPath = L"C:\\Windows\\System32\\cmd.exe";
    size_t before = Launches().size();
    ASSERT_TRUE(d.Click(w, L"ok_btn"));
    d.Idle();
    EXPECT_EQ(Launches().size(), before);
    EXPECT_NE(UmainLog().find("refused launch text"), std::string::npos);
  });
}

// Game 1904: picks only move the frame; the file from "修改" is launched as a file; a
// cancelled dialog changes nothing. The dialog's title, filters and flags are the window's.
TEST_F(LaunchTest, Game1904TakesOnlyTheChosenFile) {
  const std::wstring answer = L"D:\\Games\\Launcher.lnk";
  g_choose = false;
  g_answer = answer;
  g_asked.clear();
  win32::SetFileDialogProvider(AnswerDialog);
  OnUi([&](ui::test::Driver& d) {
    auto* w = Open(new CPlatformListWnd(main_->GetHWND(), main_, {L"steam://a", L"uplay://b"}, 1904));
    d.Idle();
    EXPECT_EQ(Label(w, L"game_path"), L"");
    ASSERT_TRUE(d.Click(w, L"plat_2"));
    EXPECT_EQ(Label(w, L"game_path"), L"");
    EXPECT_EQ(w->FindControl(L"plat_2")->GetBkImage(), L"platform_icon/select.png");
    ASSERT_TRUE(d.Click(w, L"select_path"));
    EXPECT_EQ(Label(w, L"game_path"), L"");
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0].title, L"请选择一个文件");
    using Filter = std::pair<std::wstring, std::wstring>;
    EXPECT_EQ(g_asked[0].filters, (std::vector<Filter>{{L"所有文件", L"*.*"}, {L"启动 Flie", L"*.exe"}}));
    g_choose = true;
    ASSERT_TRUE(d.Click(w, L"select_path"));
    EXPECT_EQ(Label(w, L"game_path"), answer);
    size_t before = Launches().size();
    ASSERT_TRUE(d.Click(w, L"ok_btn"));
    d.Idle();
    auto records = Launches();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().file, answer);
  });
  win32::SetFileDialogProvider(nullptr);
}

// The start path: stored path first, then the library's launch address, cut at "||"; the box's
// text (typed or chosen, trimmed) is stored under the current game's key; an empty box gives
// the prompt and keeps the window; a cancelled dialog empties the box.
TEST_F(LaunchTest, StartPathShownAndStored) {
  AddGame(31, L"Apex");
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList1.back().client_launch_config = "lauchurl=steam://rungameid/1||-dx11&#10;other=1";
  }
  g_choose = false;
  g_answer = L"E:\\Apex\\r5apex.exe";
  win32::SetFileDialogProvider(AnswerDialog);
  OnUi([&](ui::test::Driver& d) {
    GameInfo g;
    ASSERT_TRUE(dc_->m_userSession.FindGame(31, g));
    pane_->ShowGame(g);
    auto* w = Open(new CSetStartGamePathWnd(main_->GetHWND(), main_));
    w->ShowGamePath(31);
    d.Idle();
    EXPECT_FALSE(main_->IsWindowEnabled());
    auto* edit = dynamic_cast<ui::RichEdit*>(w->FindControl(L"game_path_edit"));
    EXPECT_EQ(edit->GetText(), L"steam://rungameid/1");
    EXPECT_TRUE(w->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/set_startgame_path.png"));
    // The browse button opens the dialog from a task; cancelling empties the box.
    ASSERT_TRUE(d.Down(w, L"select_path_btn"));
    d.Idle();
    EXPECT_EQ(edit->GetText(), L"");
    // Empty (blanks only): the prompt, and the window stays with nothing stored.
    edit->SetText(L"   ");
    std::wstring prompt;
    auto watch = std::make_shared<nbase::WeakCallbackFlag>();
    nbase::MessageLoop::current()->message_loop_proxy()->PostRepeatedTask(
        watch->ToWeakCallback(nbase::StdClosure([&prompt, watch] {
          if (ui::Window* box = ui::test::Driver::FindWindow(L"MessageBox"))
            if (auto* t = dynamic_cast<ui::Label*>(box->FindControl(L"text"))) {
              prompt = t->GetText();
              watch->Cancel();
            }
        })),
        nbase::TimeDelta::FromMilliseconds(10));
    d.AnswerModal(L"MessageBox", L"ok");
    ASSERT_TRUE(d.Click(w, L"ok_btn"));
    d.Idle();
    EXPECT_EQ(prompt, L"请指定一个有效的游戏平台\\游戏文件路径");
    EXPECT_NE(ui::test::Driver::FindWindow(L"uiGamePath"), nullptr);
    std::wstring none;
    dc_->m_clientConfig.GetGameStartPath(31, none);
    EXPECT_EQ(none, L"");
    std::string log_before = UmainLog();
    EXPECT_NE(log_before.find("CSetStartGamePathPane SelectDialog ."), std::string::npos);
    g_choose = true;
    ASSERT_TRUE(d.Down(w, L"select_path_btn"));
    d.Idle();
    EXPECT_EQ(edit->GetText(), L"E:\\Apex\\r5apex.exe");
    // A typed path wins over the chosen one.
    edit->SetText(L"  F:\\Other\\game.exe ");
    ASSERT_TRUE(d.Click(w, L"ok_btn"));
    d.Idle();
    EXPECT_EQ(ui::test::Driver::FindWindow(L"uiGamePath"), nullptr);
    EXPECT_TRUE(main_->IsWindowEnabled());
    std::wstring stored;
    dc_->m_clientConfig.GetGameStartPath(31, stored);
    EXPECT_EQ(stored, L"F:\\Other\\game.exe");
    // A stored path comes first next time.
    auto* again = Open(new CSetStartGamePathWnd(main_->GetHWND(), main_));
    again->ShowGamePath(31);
    EXPECT_EQ(dynamic_cast<ui::RichEdit*>(again->FindControl(L"game_path_edit"))->GetText(), L"F:\\Other\\game.exe");
    again->Close();
    d.Idle();
  });
  win32::SetFileDialogProvider(nullptr);
}

}  // namespace
}  // namespace acctest
