// The settings menu, the user menu, the settings window, the about, exit and game report
// dialogs and the notice windows, with their real skins over the main window.
#include "frame_fixture.h"
#include "acc/ctoolwnds.h"
#include "ui/caboutwnd.h"
#include "ui/cmenupane.h"
#include "ui/cnoticewnd.h"
#include "ui/csetbownd.h"
#include "ui/ctesttipswnd.h"
#include "ui/cuserinfomenu.h"
#include "win32/shell.h"
#include "mainframe_access.h"

namespace {

using frametest::FrameTest;

class DialogsTest : public FrameTest {
 protected:
  CMainFrameHost* Main() {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    return main;
  }
  CMenuPane* OpenMenu(CMainFrameHost* main) {
    auto* menu = new CMenuPane(main->GetHWND(), main->Hosts());
    Panes(main).m_pMenuPane = menu;
    menu->ShowMenu();
    return menu;
  }
  SettingInfo Settings() {
    SettingInfo s;
    dc_->m_clientConfig.GetSettingInfo(s);
    return s;
  }
  void Store(const SettingInfo& s) { dc_->m_clientConfig.SetSettingInfo(s); }
  bool LinkExists() { return std::filesystem::exists(win32::MapPath(StartupLinkPath())); }
  void Select(ui::Window* w, const wchar_t* name) {
    ui::Control* c = w->FindControl(name);
    if (auto* o = dynamic_cast<ui::Option*>(c)) o->Selected(true, false);
    if (auto* b = dynamic_cast<ui::CheckBox*>(c)) b->Selected(true, false);
  }
  void Unselect(ui::Window* w, const wchar_t* name) {
    if (auto* b = dynamic_cast<ui::CheckBox*>(w->FindControl(name))) b->Selected(false, false);
  }
  // The page's own button of that name ("yes" and "cancel" are on both pages).
  void ClickIn(ui::test::Driver& d, ui::Window* w, const wchar_t* page, const wchar_t* name) {
    ui::Control* c = w->FindControl(page)->FindSubControl(name);
    ASSERT_NE(c, nullptr);
    w->EnsureLayout();
    ui::UiRect r = c->GetPos();
    d.ClickAt(w, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
};

TEST_F(DialogsTest, SettingsMenuShowsTheRealNameStateAndItsEntriesAct) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    struct Row {
      bool verified;
      const wchar_t* text;
      const wchar_t* color;
      const char* opener;
    } rows[] = {{true, L"已实名", L"my_authcolor", "CMainFrameHost::ShowRealNameAuthorWnd"},
                {false, L"未实名认证", L"my_noauthcolor", "CMainFrameHost::ShowNoRealNameAuthorWnd"}};
    for (const Row& r : rows) {
      {
        std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
        dc_->m_userMgr.m_brealnameauth = r.verified;
      }
      CMenuPane* menu = OpenMenu(main);
      auto* real = dynamic_cast<ui::Button*>(menu->FindControl(L"myrealnameauthbtn"));
      ASSERT_NE(real, nullptr);
      EXPECT_EQ(real->GetText(), r.text);
      EXPECT_EQ(real->GetStateTextColor(ui::kControlStateNormal), r.color);
      if (r.verified) { EXPECT_TRUE(d.Snapshot(menu, ShotPath("settings_menu"))); }
      d.Down(menu, L"myrealnameauthbtn");
      EXPECT_EQ(Count(Log(), r.opener), 1u);
      // Losing the focus closes the menu.
      d.Deactivate();
      EXPECT_EQ(ui::test::Driver::FindWindow(L"uiMenu"), nullptr);
    }
    // The current skin has no customer-service or survey entry: nothing of them exists.
    CMenuPane* menu = OpenMenu(main);
    EXPECT_EQ(menu->FindControl(L"kf_btn"), nullptr);
    EXPECT_EQ(menu->FindControl(L"feed_back_btn"), nullptr);
    d.Down(menu, L"mycenterbtn");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowCenterWnd"), 1u);
    d.Down(menu, L"about_btn");
    ui::Window* about = ui::test::Driver::FindWindow(L"uiAbout");
    ASSERT_NE(about, nullptr);
    // No version resource in this test program: "0.0.0.0".
    EXPECT_EQ(dynamic_cast<ui::Label*>(about->FindControl(L"label_ver"))->GetText(), L"0.0.0.0");
    EXPECT_FALSE(main->IsWindowEnabled());
    EXPECT_TRUE(d.Snapshot(about, ShotPath("about")));
    // Hidden on focus loss, it gives the main window back.
    d.Deactivate();
    EXPECT_FALSE(about->IsWindowVisible());
    EXPECT_TRUE(main->IsWindowEnabled());
    EXPECT_NE(Log().find("CAboutWnd OnKillFocus"), std::string::npos);
  });
}

// "加速工具": the network repair tool ("uiRepair") over the disabled main window, kept by the main
// window until it closes; a second press builds a new tool. Its row actions work from there:
// "清除缓存" flushes the resolver cache, "网络修复" while accelerating is refused with the prompt.
TEST_F(DialogsTest, SettingsMenuOpensTheRepairTool) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    WritePrivateProfileStringW(L"Setting_Info", L"dnsinfo", L"3", dc_->m_clientConfig.m_strSettingFile.c_str());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      CMenuPane* menu = OpenMenu(main);
      ASSERT_TRUE(d.Down(menu, L"acc_tool_btn"));
      ui::Window* tool = ui::test::Driver::FindWindow(L"uiRepair");
      ASSERT_NE(tool, nullptr);
      EXPECT_TRUE(tool->IsWindowVisible());
      EXPECT_EQ(static_cast<ui::Window*>(Panes(main).m_pRepairToolWnd), tool);
      EXPECT_FALSE(main->IsWindowEnabled());
      EXPECT_EQ(ui::test::Driver::FindWindow(L"uiMenu"), nullptr);  // the tool took the focus
      ui::UiRect owner = main->GetWindowRect(), rc = tool->GetWindowRect();
      EXPECT_EQ(rc.left - owner.left, 200);
      EXPECT_EQ(rc.top - owner.top, 73);
      EXPECT_EQ(rc.GetWidth(), 635);
      EXPECT_EQ(dynamic_cast<ui::Combo*>(tool->FindControl(L"dns_combo"))->GetText(), L"DNS(百度)");
      if (round == 0) {
        EXPECT_TRUE(d.Snapshot(tool, ShotPath("repair_tool_from_menu")));
        size_t before = win32::ShellExecuteRecords().size();
        ASSERT_TRUE(d.Click(tool, L"clear_buf"));
        ASSERT_TRUE(WaitFor([&] { return win32::ShellExecuteRecords().size() > before; }));
        EXPECT_EQ(win32::ShellExecuteRecords().back().parameters, L"/flushdns");
        Advance(27 * 180);  // both animations run to their end
        Panes(main).m_pCurrentAccPane->m_AccState = 2;
        auto text = std::make_shared<std::wstring>();
        d.AnswerModal(L"uiPrompt", L"ok_btn", [text](ui::Window* w) {
          if (auto* l = dynamic_cast<ui::Label*>(w->FindControl(L"error_text_lb"))) *text = l->GetText();
        });
        ASSERT_TRUE(d.Click(tool, L"net_repair"));
        EXPECT_EQ(*text, L"当前加速中，请先停止加速再修复！");
        Panes(main).m_pCurrentAccPane->m_AccState = 0;
      }
      ASSERT_TRUE(d.Click(tool, L"closebtn"));
      EXPECT_EQ(ui::test::Driver::FindWindow(L"uiRepair"), nullptr);
      EXPECT_EQ(Panes(main).m_pRepairToolWnd, nullptr);
      EXPECT_TRUE(main->IsWindowEnabled());
    }
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowRepairTool"), 2u);
  });
}

TEST_F(DialogsTest, SwitchAccountAndExitFromTheMenu) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    // Not logged in: straight to the login window.
    CMenuPane* menu = OpenMenu(main);
    d.Down(menu, L"quit_user_btn");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowLoginWnd 1"), 1u);
    EXPECT_EQ(Count(Log(), "CMainFrameHost::Logout"), 0u);
    // Logged in and accelerating: asked first; cancel does nothing, OK logs out.
    SetLoggedIn("13800000000", 100, "2026-12-15");
    Panes(main).m_pCurrentAccPane->m_AccState = 3;
    menu = OpenMenu(main);
    d.AnswerModal(L"uiPrompt", L"cancel_btn");
    d.Down(menu, L"quit_user_btn");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::Logout"), 0u);
    EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 3);
    menu = OpenMenu(main);
    d.AnswerModal(L"uiPrompt", L"ok_btn");
    d.Down(menu, L"quit_user_btn");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::Logout"), 1u);
    // Exit while accelerating: the menu's own question; cancel keeps the window.
    Panes(main).m_pCurrentAccPane->m_AccState = 3;  // the log-out above stopped the acceleration
    menu = OpenMenu(main);
    d.AnswerModal(L"uiPrompt", L"cancel_btn");
    d.Down(menu, L"exit_btn");
    EXPECT_EQ(Count(Log(), "ReleaseOnExit"), 0u);
    // Idle: exit closes at once, without a question.
    Panes(main).m_pCurrentAccPane->m_AccState = 0;
    menu = OpenMenu(main);
    d.Down(menu, L"exit_btn");
    EXPECT_EQ(Count(Log(), "ReleaseOnExit"), 1u);
  });
}

// The user menu as the avatar of the navigation bar opens it: 265 x 255, its rows spread over
// the card (no empty band at the bottom), for a member and for an account without membership.
TEST_F(DialogsTest, UserMenuFromTheAvatarHasItsFullSize) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    ASSERT_NE(Panes(main).m_pLeftNavPane->root(), nullptr);
    struct Row {
      const char* name;
      int64_t remaining;
      const wchar_t* card;  // the membership card shown
    } rows[] = {{"member", 30 * 86400, L"vip_btn1"}, {"no membership", 0, L"vip_btn2"}};
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      SetLoggedIn("13800000000", r.remaining, "2027-01-13", r.remaining > 0 ? win32::Now() + r.remaining : 0);
      Panes(main).m_pLeftNavPane->SetLoginState(true);
      d.Enter(main, L"headavatar_btn");
      ui::Window* menu = ui::test::Driver::FindWindow(L"uiMenu");
      ASSERT_NE(menu, nullptr);
      menu->EnsureLayout();
      ui::UiRect rc = menu->GetWindowRect();
      EXPECT_EQ(rc.GetWidth(), 265);
      EXPECT_EQ(rc.GetHeight(), 255);
      ui::Control* card = menu->FindControl(r.card);
      ASSERT_TRUE(card->IsVisible());
      ui::UiRect head = menu->FindControl(L"headavatar")->GetPos();
      ui::UiRect quit = menu->FindControl(L"quit_user_btn")->GetPos();
      // As much room above the avatar as below the buttons, and neither a band of its own.
      EXPECT_LE(std::abs((rc.GetHeight() - quit.bottom) - head.top), 6);
      EXPECT_LE(rc.GetHeight() - quit.bottom, 32);
      EXPECT_GT(card->GetPos().top, head.bottom);
      EXPECT_GT(quit.top, card->GetPos().bottom);
      EXPECT_TRUE(d.Snapshot(menu, ShotPath(std::string("user_menu_") + (r.remaining > 0 ? "member" : "no_membership"))));
      d.Deactivate();
      EXPECT_EQ(Panes(main).m_pUserInfoMenu, nullptr);
      d.Leave(main);
    }
  });
}

TEST_F(DialogsTest, UserMenuMembershipTipAndLogOut) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    struct Row {
      int64_t remaining;
      int64_t end_offset;
      bool vip1;
      std::wstring tip;
    } rows[] = {{3725, 3725, true, L"01:02:05 到期"},
                {90000, 90000, true, L"2026-12-15 到期"},
                {0, -5, false, L""}};
    for (const Row& r : rows) {
      SetLoggedIn("13800000000", r.remaining, "2026-12-15", win32::Now() + r.end_offset);
      main->ShowUserInfoMenu();
      CUserInfoMenu* menu = Panes(main).m_pUserInfoMenu;
      ASSERT_NE(menu, nullptr);
      EXPECT_EQ(menu->FindControl(L"vip_btn1")->IsVisibleSelf(), r.vip1) << r.remaining;
      EXPECT_EQ(menu->FindControl(L"vip_btn2")->IsVisibleSelf(), !r.vip1) << r.remaining;
      auto* tip = dynamic_cast<ui::Label*>(menu->FindControl(L"lb_tip_expire_time"));
      EXPECT_EQ(tip->GetText(), r.tip) << r.remaining;
      EXPECT_EQ(dynamic_cast<ui::Label*>(menu->FindControl(L"user_id"))->GetText(), L"ID:10086");
      EXPECT_EQ(dynamic_cast<ui::Label*>(menu->FindControl(L"user_name"))->GetText(), L"小明");
      if (r.remaining == 3725) {
        Advance(1000);
        EXPECT_EQ(tip->GetText(), L"01:02:04 到期");
        EXPECT_TRUE(d.Snapshot(menu, ShotPath("user_menu")));
      }
      d.Deactivate();  // closes, and the main window forgets it
      EXPECT_EQ(Panes(main).m_pUserInfoMenu, nullptr);
    }
    // Log-out while accelerating asks first; on OK the account logs out and the menu closes.
    SetLoggedIn("13800000000", 3725, "2026-12-15", win32::Now() + 3725);
    Panes(main).m_pCurrentAccPane->m_AccState = 1;
    main->ShowUserInfoMenu();
    CUserInfoMenu* menu = Panes(main).m_pUserInfoMenu;
    d.AnswerModal(L"uiPrompt", L"ok_btn");
    d.Down(menu, L"quit_user_btn");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::Logout"), 1u);
    EXPECT_EQ(Panes(main).m_pUserInfoMenu, nullptr);
    // An empty nickname shows the phone.
    SetLoggedIn("13800000000", 10, "", win32::Now() + 10);
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr.m_userName.clear();
      dc_->m_userMgr.m_phone = "13912345678";
    }
    main->ShowUserInfoMenu();
    EXPECT_EQ(dynamic_cast<ui::Label*>(Panes(main).m_pUserInfoMenu->FindControl(L"user_name"))->GetText(), L"13912345678");
    d.Down(Panes(main).m_pUserInfoMenu, L"vip_btn1");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowRechargeWnd "), 1u);
  });
}

TEST_F(DialogsTest, SettingsWindowGeneralPage) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    struct Row {
      const char* name;
      bool logged_in;
      bool autostart_before, autostart_after;
      bool quit;
      bool link_after;
    } rows[] = {
        {"switch on", true, false, true, false, true},
        {"unchanged on", true, true, true, false, true},
        {"switch off", false, true, false, true, false},
        {"unchanged off", false, false, false, true, false},
    };
    for (const Row& r : rows) {
      {
        std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
        dc_->m_userMgr.m_token = r.logged_in ? "tok" : "";
      }
      SettingInfo s = Settings();
      s.autostart = r.autostart_before ? 1 : 0;
      Store(s);
      CSet_BoWnd* wnd = CSet_BoWnd::Open(main->GetHWND(), main->Hosts());
      ASSERT_NE(wnd, nullptr);
      EXPECT_FALSE(main->IsWindowEnabled());
      if (r.autostart_after) Select(wnd, L"autostart");
      else Unselect(wnd, L"autostart");
      Select(wnd, L"autologin");
      Select(wnd, r.quit ? L"close_quit" : L"close_min");
      Select(wnd, L"notwarn");
      if (std::string(r.name) == "switch on") { EXPECT_TRUE(d.Snapshot(wnd, ShotPath("settings_general"))); }
      ClickIn(d, wnd, L"normalarea", L"yes");
      EXPECT_TRUE(main->IsWindowEnabled()) << r.name;
      EXPECT_EQ(ui::test::Driver::FindWindow(L"standalone set window"), nullptr) << r.name;
      SettingInfo after = Settings();
      EXPECT_EQ(after.autostart, r.autostart_after ? 1 : 0) << r.name;
      EXPECT_EQ(after.auto_login, r.logged_in ? 1 : 0) << r.name;  // logged out: always 0
      EXPECT_EQ(after.close_min, r.quit ? 0 : 1) << r.name;
      EXPECT_EQ(after.close_quit, r.quit ? 1 : 0) << r.name;
      EXPECT_EQ(after.close_warn, 1) << r.name;
      EXPECT_EQ(LinkExists(), r.link_after) << r.name;
      if (r.link_after) {
        win32::ShellLinkInfo link;
        ASSERT_TRUE(win32::LoadShellLink(StartupLinkPath(), &link));
        EXPECT_EQ(link.target, L"Z:" + win32::Utf8ToWide(app_) + L"\\Kestrun.exe");
        EXPECT_EQ(link.show, 0);
        EXPECT_EQ(StartupLinkPath().substr(StartupLinkPath().size() - 12), L"\\Kestrun.lnk");
      }
    }
    // "unchanged on" must not have rewritten a link that was removed by hand meanwhile.
    SettingInfo s = Settings();
    s.autostart = 1;
    Store(s);
    CSet_BoWnd* wnd = CSet_BoWnd::Open(main->GetHWND(), main->Hosts());
    Select(wnd, L"autostart");
    ClickIn(d, wnd, L"normalarea", L"yes");
    EXPECT_FALSE(LinkExists());
    // Cancel and the close button save nothing.
    s = Settings();
    for (const wchar_t* how : {L"cancel", L"close_btn"}) {
      wnd = CSet_BoWnd::Open(main->GetHWND(), main->Hosts());
      Unselect(wnd, L"autostart");
      if (std::wstring(how) == L"cancel") ClickIn(d, wnd, L"normalarea", L"cancel");
      else d.Click(wnd, L"close_btn");
      EXPECT_TRUE(main->IsWindowEnabled());
      EXPECT_EQ(Settings().autostart, s.autostart);
    }
  });
}

TEST_F(DialogsTest, SettingsWindowModeChangeRefusedWhileAccelerating) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    // A stored mode of 2 or 3 selects the hidden option.
    for (int stored : {2, 3}) {
      SettingInfo s = Settings();
      s.accmodel = stored;
      Store(s);
      CSet_BoWnd* wnd = CSet_BoWnd::Open(main->GetHWND(), main->Hosts());
      auto* o = dynamic_cast<ui::Option*>(wnd->FindControl(stored == 2 ? L"module_2" : L"module_3"));
      EXPECT_TRUE(o->IsSelected()) << stored;
      wnd->CloseWnd();
      d.Idle();
    }
    SettingInfo s = Settings();
    s.accmodel = 0;
    Store(s);
    Panes(main).m_pCurrentAccPane->m_AccState = 2;
    Panes(main).m_pCurrentAccPane->m_GameId = 77;
    Panes(main).m_pCurrentAccPane->m_ServerId = 5;
    CSet_BoWnd* wnd = CSet_BoWnd::Open(main->GetHWND(), main->Hosts());
    d.Click(wnd, L"accset");
    EXPECT_TRUE(wnd->FindControl(L"accarea")->IsVisible());
    EXPECT_FALSE(wnd->FindControl(L"normalarea")->IsVisible());
    EXPECT_EQ(dynamic_cast<ui::Button*>(wnd->FindControl(L"accset"))->GetStateTextColor(ui::kControlStateNormal), L"my_color00FFEE");
    EXPECT_TRUE(d.Snapshot(wnd, ShotPath("settings_acceleration")));
    Select(wnd, L"module_1");
    d.AnswerModal(L"uiPrompt", L"ok_btn");
    ClickIn(d, wnd, L"accarea", L"yes");
    EXPECT_EQ(Settings().accmodel, 0);  // nothing saved
    EXPECT_NE(ui::test::Driver::FindWindow(L"standalone set window"), nullptr);  // still open
    EXPECT_TRUE(dynamic_cast<ui::Option*>(wnd->FindControl(L"module_0"))->IsSelected());
    // The same mode while accelerating is saved and applied.
    Select(wnd, L"compatible_model");
    ClickIn(d, wnd, L"accarea", L"yes");
    EXPECT_EQ(Settings().transmodel, 1);
    // Idle: a new mode is saved, and the server mode is kept for the pane's game and server.
    Panes(main).m_pCurrentAccPane->m_AccState = 0;
    wnd = CSet_BoWnd::Open(main->GetHWND(), main->Hosts());
    d.Click(wnd, L"accset");
    Select(wnd, L"module_1");
    ClickIn(d, wnd, L"accarea", L"yes");
    EXPECT_EQ(Settings().accmodel, 1);
    EXPECT_TRUE(CLogicHelper::GetGameSvrMode(77, 5));
  });
}

TEST_F(DialogsTest, ExitWindowTable) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    struct Row {
      const wchar_t* option;
      bool notwarn;
      int close_min, close_quit, close_warn;
      bool main_visible, exited;
    } rows[] = {{L"exit_close_min", true, 1, 0, 1, false, false}, {L"exit_close_quit", false, 0, 1, 0, false, true}};
    for (const Row& r : rows) {
      main->ShowWindow(true, true);
      auto* wnd = new CExitWnd(main->GetHWND());
      Panes(main).m_pExitWnd = wnd;
      wnd->ShowExitWnd();
      wnd->LoadOptions();
      if (r.option == std::wstring(L"exit_close_min")) { EXPECT_TRUE(d.Snapshot(wnd, ShotPath("exit"))); }
      Select(wnd, r.option);
      if (r.notwarn) Select(wnd, L"notwarn");
      else Unselect(wnd, L"notwarn");
      d.Click(wnd, L"yes");
      SettingInfo s = Settings();
      EXPECT_EQ(s.close_min, r.close_min);
      EXPECT_EQ(s.close_quit, r.close_quit);
      EXPECT_EQ(s.close_warn, r.close_warn);
      EXPECT_EQ(main->IsWindowVisible(), r.main_visible);
      EXPECT_EQ(Count(Log(), "ReleaseOnExit") == 1, r.exited);
      if (r.exited) {
        // The main window is gone, and the dialog it owned with it.
        EXPECT_EQ(ui::test::Driver::FindWindow(L"uiExit"), nullptr);
      } else {
        EXPECT_FALSE(wnd->IsWindowVisible());
      }
    }
  });
}

TEST_F(DialogsTest, GameReportWarnsOnEmptyTextAndSendsOtherwise) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    auto* wnd = new CGameReportWnd(main->GetHWND(), main);
    wnd->ShowReportWnd();
    EXPECT_FALSE(main->IsWindowEnabled());
    EXPECT_TRUE(d.Snapshot(wnd, ShotPath("game_report")));
    d.Click(wnd, L"report_ok_btn");
    EXPECT_TRUE(wnd->FindControl(L"game_name_none_lb")->IsVisible());
    EXPECT_FALSE(wnd->FindControl(L"advise_none_lb")->IsVisible());
    d.Click(wnd, L"advise_option");
    EXPECT_EQ(wnd->kind(), 2);
    EXPECT_FALSE(wnd->FindControl(L"game_name_none_lb")->IsVisible());
    EXPECT_TRUE(wnd->FindControl(L"advise_vb")->IsVisible());
    d.Click(wnd, L"report_ok_btn");
    EXPECT_TRUE(wnd->FindControl(L"advise_none_lb")->IsVisible());
    d.Focus(wnd, L"advise_edit");
    d.Type(wnd, L"希望支持更多游戏");
    d.Click(wnd, L"report_ok_btn");
    EXPECT_EQ(ui::test::Driver::FindWindow(L"uiGameReport"), nullptr);
    EXPECT_TRUE(main->IsWindowEnabled());
    ui::Window* toast = ui::test::Driver::FindWindow(L"uiSuccess");
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(dynamic_cast<ui::Label*>(toast->FindControl(L"main_title"))->GetText(), L"上报成功");
    EXPECT_EQ(dynamic_cast<ui::Label*>(toast->FindControl(L"content"))->GetText(), L"我们将在3个工作日内进行添加");
    EXPECT_TRUE(d.Snapshot(toast, ShotPath("success_toast")));
    Advance(1990);
    EXPECT_NE(ui::test::Driver::FindWindow(L"uiSuccess"), nullptr);
    Advance(20);
    EXPECT_EQ(ui::test::Driver::FindWindow(L"uiSuccess"), nullptr);  // gone by itself after 2 s
    // A toast whose window went first leaves its delayed close harmless.
    main->ShowSuccessToast(L"上报成功", L"x");
    ui::test::Driver::FindWindow(L"uiSuccess")->Close(1);
    d.Idle();
    Advance(2100);
  });
}

TEST_F(DialogsTest, NoticeWindows) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    auto* other = new COtherProcessWnd({L"b.exe", L"a.exe"});
    other->ShowOver(main->GetHWND());
    EXPECT_EQ(dynamic_cast<ui::Label*>(other->FindControl(L"process_tips"))->GetText(),
              L"系统检测到您正在使用其他加速器，请关闭后重试。\na.exe\nb.exe");
    EXPECT_FALSE(main->IsWindowEnabled());
    EXPECT_TRUE(d.Snapshot(other, ShotPath("other_process")));
    d.Click(other, L"yes");
    EXPECT_TRUE(main->IsWindowEnabled());

    auto* tips = new CRechargeTipsWnd(main->GetHWND(), main);
    tips->ShowWnd();
    EXPECT_TRUE(d.Snapshot(tips, ShotPath("recharge_tips")));
    d.Click(tips, L"closebtn");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowRechargeWnd"), 0u);
    EXPECT_TRUE(main->IsWindowEnabled());
    tips = new CRechargeTipsWnd(main->GetHWND(), main);
    tips->ShowWnd();
    d.Click(tips, L"ok_btn");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowRechargeWnd"), 1u);

    auto* low = new CVersionLowWnd(main->GetHWND());
    low->ShowWnd();
    EXPECT_EQ(dynamic_cast<ui::RichEdit*>(low->FindControl(L"richediturl"))->GetText(), L"https://www.kestrun.com/");
    EXPECT_TRUE(d.Snapshot(low, ShotPath("version_low")));
    d.Click(low, L"ok_btn");
    EXPECT_EQ(win32::ShellExecuteRecords().back().file, L"https://www.kestrun.com/");
    EXPECT_TRUE(main->IsWindowEnabled());

    {
      CTestTipsWnd test_tips(main->GetHWND());
      test_tips.Create(main->GetHWND(), L"uiTestTips", 0x00CE0000, 0);
      test_tips.ShowWindow(true, true);
      EXPECT_TRUE(d.Snapshot(&test_tips, ShotPath("test_tips")));
      d.AnswerModal(L"uiTestTips", L"yes");
      EXPECT_EQ(test_tips.ShowModal(), 1u);
    }
    ASSERT_TRUE(WaitFor([] {
      auto r = win32::ShellExecuteRecords();
      return !r.empty() && r.back().file == L"https://www.kestrun.com/?_wv=1027&k=Tw7qLmXo";
    }));
  });
}

}  // namespace
