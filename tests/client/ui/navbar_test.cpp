// The left navigation bar with its real skin inside the main window: the membership countdown
// under the virtual clocks, the debounce of the recharge button, page switching, hover, and the
// logged-in and logged-out displays.
#include "frame_fixture.h"
#include "ui/cleftnavigationbarpane.h"
#include "web/crechargewnd.h"
#include "mainframe_access.h"

namespace {

using frametest::FrameTest;

class NavBarTest : public FrameTest {
 protected:
  CLeftNavigationBarPane* MakeBar(CMainFrameHost* main) {
    auto* ops = dynamic_cast<ui::Box*>(main->FindControl(L"function_operation_vb"));
    // The acceleration page box comes with the game pane's skin, which this test does not load.
    if (ops && !main->FindControl(L"acc_pane")) {
      auto* acc = new ui::VBox();
      acc->SetName(L"acc_pane");
      acc->SetVisible(false);
      ops->Add(acc);
    }
    // The main window builds its own bar into "switch_vb"; a skin set without one gets a new one.
    if (Panes(main).m_pLeftNavPane && Panes(main).m_pLeftNavPane->root()) {
      main->ShowWindow(true, true);
      return Panes(main).m_pLeftNavPane.get();
    }
    if (ops && !main->FindControl(L"mainbox")) {
      auto* home = new ui::VBox();
      home->SetName(L"mainbox");
      ops->Add(home);
    }
    auto* bar = new CLeftNavigationBarPane(L"qzf\\left_navigation_bar\\navigation_bar.xml", main, main->Hosts());
    Panes(main).m_pLeftNavPane.reset(bar);
    bar->AddToShow(dynamic_cast<ui::Box*>(main->FindControl(L"switch_vb")));
    main->ShowWindow(true, true);
    return bar;
  }
  std::wstring Text(CMainFrameHost* main, const wchar_t* name) {
    auto* l = dynamic_cast<ui::Label*>(main->FindControl(name));
    return l ? l->GetText() : L"<none>";
  }
};

TEST_F(NavBarTest, CountdownTableUnderTheVirtualClock) {
  struct Row {
    int64_t remaining;
    std::wstring first;   // right after the bar shows the account
    std::wstring later;   // one second later
    bool row_shown;
  } rows[] = {
      {90061, L"2026-12-15 到期", L"2026-12-15 到期", true},
      {86401, L"24:00:00 到期", L"23:59:59 到期", true},
      {86400, L"23:59:59 到期", L"23:59:58 到期", true},
      {3661, L"01:01:00 到期", L"01:00:59 到期", true},
      {1, L"", L"", false},
  };
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CLeftNavigationBarPane* bar = MakeBar(main);
    for (const Row& r : rows) {
      SetLoggedIn("13800000000", r.remaining, "2026-12-15");
      bar->SetLoginState(true);
      EXPECT_EQ(Text(main, L"expired_date"), r.first) << r.remaining;
      EXPECT_EQ(Shows(main->FindControl(L"expired_box")), r.row_shown) << r.remaining;
      EXPECT_TRUE(Shows(main->FindControl(L"user_info")));
      EXPECT_FALSE(Shows(main->FindControl(L"login_btn")));
      EXPECT_EQ(Text(main, L"user_name"), L"小明");
      Advance(1000);
      EXPECT_EQ(Text(main, L"expired_date"), r.later) << r.remaining;
    }
    // A refresh of the membership times restarts from the new reply; the old tick is gone.
    SetLoggedIn("13800000000", 3600, "2026-12-15");
    bar->ShowUserInfo();
    EXPECT_EQ(Text(main, L"expired_date"), L"00:59:59 到期");
    Advance(3000);
    EXPECT_EQ(Text(main, L"expired_date"), L"00:59:56 到期");
    EXPECT_TRUE(d.Snapshot(main, ShotPath("navigation_bar_logged_in")));
    // Reaching zero empties the label, hides the row and stops the ticks.
    SetLoggedIn("13800000000", 2, "2026-12-15");
    bar->ShowUserInfo();
    EXPECT_EQ(Text(main, L"expired_date"), L"00:00:01 到期");
    Advance(1000);
    EXPECT_EQ(Text(main, L"expired_date"), L"");
    EXPECT_FALSE(Shows(main->FindControl(L"expired_box")));
    auto* label = dynamic_cast<ui::Label*>(main->FindControl(L"expired_date"));
    label->SetText(L"marker");
    Advance(3000);
    EXPECT_EQ(label->GetText(), L"marker");  // no tick ran after zero
  });
}

TEST_F(NavBarTest, NoMobileNumberShowsNeitherIdNorExpiryAndLogOutRestores) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CLeftNavigationBarPane* bar = MakeBar(main);
    SetLoggedIn("", 5000, "2026-12-15");
    Panes(main).m_pCurrentAccPane->m_AccState = 2;
    bar->SetLoginState(true);
    EXPECT_FALSE(Shows(main->FindControl(L"expired_box")));
    EXPECT_FALSE(Shows(main->FindControl(L"expired_date")));
    bar->ShowLoggedOut();
    EXPECT_FALSE(Shows(main->FindControl(L"user_info")));
    EXPECT_TRUE(Shows(main->FindControl(L"login_btn")));
    EXPECT_TRUE(Shows(main->FindControl(L"new_user_tips")));
    EXPECT_EQ(Text(main, L"user_name"), L"");
    EXPECT_EQ(main->FindControl(L"headavatar")->GetBkImage(), L"left_navigation_bar_icon/head_image1.png");
    EXPECT_FALSE(Shows(main->FindControl(L"repurchase_btn")));
    EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 0);  // logging out stops the acceleration
    EXPECT_TRUE(d.Snapshot(main, ShotPath("navigation_bar_logged_out")));
  });
}

TEST_F(NavBarTest, RechargeClicksAreDebounced) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    MakeBar(main);
    main->FindControl(L"game_recharge_btnb")->SetVisible(true);
    main->FindControl(L"repurchase_btn")->SetVisible(true);
    main->m_bLoggedIn = true;  // the offer's button is an account's (a logged-out click opens the login window)
    // Clicks at 0, 500 and 1200 ms: the first and the third open the window. The window is made
    // once its web token is back and disables the main window once its page loaded, in real
    // time: the test waits for that and closes it, as a person would, before it clicks again.
    ui::Control* recharge = main->FindControl(L"game_recharge_btnb");
    for (int at : {0, 500, 700}) {
      Advance(at);
      ASSERT_TRUE(d.Click(main, L"game_recharge_btnb"));
      // An accepted click leaves the button pending until its web token is back.
      ASSERT_TRUE(WaitFor([&] { return recharge->IsEnabled(); }));
      if (at == 0) {
        ASSERT_TRUE(WaitFor([&] { return Panes(main).m_pRechargeWnd && Panes(main).m_pRechargeWnd->GetBrowser()->IsPageLoaded(); }));
        Panes(main).m_pRechargeWnd->Close(1);
        d.Idle();
        ASSERT_TRUE(main->IsWindowEnabled());
      }
    }
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowRechargeWnd 123"), 2u);
    for (int at : {0, 999, 1}) {
      Advance(at);
      // A person closes the window a click opened (once its page loaded) before clicking again.
      for (ui::Window* w : std::vector<ui::Window*>(ui::Window::AllWindows()))
        if (w != main && w->IsWindowVisible()) w->Close();
      d.Idle();
      ASSERT_TRUE(main->IsWindowEnabled());
      ASSERT_TRUE(d.Click(main, L"repurchase_btn"));
      ASSERT_TRUE(WaitFor([&] { return main->FindControl(L"repurchase_btn")->IsEnabled(); }));
    }
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowRepurchaseWnd"), 2u);
  });
}

// The recharge button of a signed-in account whose web token the service refuses: the forced
// log-out's toast, and no recharge window, neither at the answer nor once the log-out came; a
// token the service gives opens the window.
TEST_F(NavBarTest, ARefusedWebTokenOpensNoRechargeWindow) {
  struct Row {
    int32_t code;
    const wchar_t* toast;  // "": none
    bool opens;
  } rows[] = {
      {0, L"", true},
      {400334, L"账号已在另一台设备登录，即将重新登录", false},
      {400816, L"登录信息已过期，请重新登录", false},
      {400007, L"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    sim_->Edit([&](simsvc::State& s) { s.ssoCodes = {{"tok", r.code}}; });
    const int pages_before = sim_->Count("/web/recharge.html");
    const size_t opened_before = Count(Log(), "CMainFrameHost recharge page");
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      CLeftNavigationBarPane* bar = MakeBar(main);
      SetLoggedIn("13800000000", 3600, "2026-12-15");
      main->m_bLoggedIn = true;
      bar->SetLoginState(true);
      main->ShowRechargeButtons(true);
      ui::Control* recharge = main->FindControl(L"game_recharge_btnb");
      ASSERT_TRUE(Shows(recharge));
      ASSERT_TRUE(d.Click(main, L"game_recharge_btnb"));
      // The button waits for the web token; its answer and the events it brought are then in.
      ASSERT_TRUE(WaitFor([&] { return recharge->IsEnabled(); }));
      d.Idle();
      ui::Window* toast = d.FindWindow(L"Toast");
      auto* content = toast ? dynamic_cast<ui::RichEdit*>(toast->FindControl(L"content")) : nullptr;
      EXPECT_EQ(content ? content->GetText() : L"", r.toast);
      EXPECT_EQ(Panes(main).m_pRechargeWnd != nullptr, r.opens);
      if (r.opens) {
        ASSERT_TRUE(WaitFor([&] { return Panes(main).m_pRechargeWnd->GetBrowser()->IsPageLoaded(); }));
        return;
      }
      // The forced log-out comes 2 s after its toast: still no window.
      Advance(2000);
      d.Idle();
      EXPECT_FALSE(main->m_bLoggedIn);
      EXPECT_EQ(Panes(main).m_pRechargeWnd, nullptr);
    });
    nim_comp::CefManager::WaitForFetches(10000);
    EXPECT_EQ(sim_->Count("/web/recharge.html") - pages_before, r.opens ? 1 : 0);
    EXPECT_EQ(Count(Log(), "CMainFrameHost recharge page") - opened_before, r.opens ? 1u : 0u);
  }
}

TEST_F(NavBarTest, SwitchToPageAndHover) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CLeftNavigationBarPane* bar = MakeBar(main);
    ui::Control* acc = main->FindControl(L"acc_pane");
    ui::Control* home = main->FindControl(L"mainbox");
    ui::Control* search = main->FindControl(L"search_vb");
    // Hovering the selected "首页" changes nothing; hovering "游戏加速" lights its icon.
    ui::Control* home_icon = main->FindControl(L"main_btnb")->FindSubControl(L"Image");
    ui::Control* acc_icon = main->FindControl(L"game_acc_btnb")->FindSubControl(L"Image");
    ui::ControlStateType before = home_icon->GetState();
    d.Enter(main, L"main_btnb");
    EXPECT_EQ(home_icon->GetState(), before);
    d.Enter(main, L"game_acc_btnb");
    EXPECT_EQ(acc_icon->GetState(), ui::kControlStateHot);
    d.Enter(main, L"useold");
    EXPECT_EQ(acc_icon->GetState(), ui::kControlStateNormal);

    struct Row {
      const wchar_t* button;
      bool acc_shown, home_shown, search_shown;
      const wchar_t* current;
    } rows[] = {
        {L"game_acc_btnb", true, false, true, L"game_acc_btnb"},
        {L"main_btnb", false, true, false, L"main_btnb"},
        {L"game_acc_btnb", true, false, true, L"game_acc_btnb"},
        {L"recharge_btnb", true, false, true, L"game_acc_btnb"},  // no such navigation button
    };
    for (const Row& r : rows) {
      bar->SwitchToPage(r.button);
      EXPECT_EQ(acc->IsVisible(), r.acc_shown) << r.button;
      EXPECT_EQ(home->IsVisible(), r.home_shown) << r.button;
      EXPECT_EQ(search->IsVisible(), r.search_shown) << r.button;
      EXPECT_EQ(bar->current_button(), r.current) << r.button;
    }
    for (const wchar_t* b : {L"main_btnb", L"game_acc_btnb"})
      EXPECT_EQ(main->FindControl(b)->GetState(), ui::kControlStateNormal) << b;
    // A press on a navigation button selects it and its page.
    d.Down(main, L"main_btnb");
    EXPECT_EQ(main->FindControl(L"main_btnb")->GetState(), ui::kControlStatePushed);
    EXPECT_TRUE(home->IsVisible());
    EXPECT_FALSE(acc->IsVisible());
    EXPECT_EQ(bar->current_button(), L"main_btnb");
  });
}

// The mark of the current page is the program's: a click on a navigation button marks it, and
// moving the pointer away, over another button or out of the window leaves the mark where it
// is; hovering another button lights it only while the pointer is on it.
TEST_F(NavBarTest, ClickThenLeaveKeepsTheMark) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    MakeBar(main);
    auto state = [&](const wchar_t* name) { return main->FindControl(name)->GetState(); };
    auto icon = [&](const wchar_t* name) { return main->FindControl(name)->FindSubControl(L"Image")->GetState(); };
    // The skin's mark on "首页" survives the pointer passing over it.
    d.Enter(main, L"main_btnb");
    d.Enter(main, L"useold");
    EXPECT_EQ(state(L"main_btnb"), ui::kControlStatePushed);
    for (const wchar_t* clicked : {L"game_acc_btnb", L"main_btnb", L"game_acc_btnb"}) {
      SCOPED_TRACE(win32::WideToUtf8(clicked));
      const wchar_t* other = std::wstring(clicked) == L"main_btnb" ? L"game_acc_btnb" : L"main_btnb";
      ASSERT_TRUE(d.Click(main, clicked));
      EXPECT_EQ(state(clicked), ui::kControlStatePushed);
      d.Enter(main, L"useold");  // the pointer moves on to another control
      EXPECT_EQ(state(clicked), ui::kControlStatePushed);
      EXPECT_EQ(icon(clicked), ui::kControlStatePushed);
      d.Enter(main, other);      // over the other navigation button: it lights, the mark stays
      EXPECT_EQ(state(other), ui::kControlStateHot);
      EXPECT_EQ(state(clicked), ui::kControlStatePushed);
      d.Leave(main);             // out of the window
      EXPECT_EQ(state(other), ui::kControlStateNormal);
      EXPECT_EQ(state(clicked), ui::kControlStatePushed);
      EXPECT_EQ(icon(clicked), ui::kControlStatePushed);
      // A press that is released outside the button leaves it marked too.
      d.Down(main, clicked);
      d.Up(main, L"useold");
      EXPECT_EQ(state(clicked), ui::kControlStatePushed);
    }
    EXPECT_TRUE(d.Snapshot(main, ShotPath("navigation_bar_marked_after_leave")));
  });
}

// The bar's recharge entry has no page: switching to it opens the recharge window, as its click
// does, and leaves the marks and the page as they are.
TEST_F(NavBarTest, SwitchToTheRechargeEntryOpensTheRechargeWindow) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CLeftNavigationBarPane* bar = MakeBar(main);
    SetLoggedIn("13800000000", 3600, "2026-12-15");
    bar->SwitchToPage(L"game_acc_btnb");
    bar->SwitchToPage(L"game_recharge_btnb");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowRechargeWnd 123"), 1u);
    // The window opens when its web token is back from the protocol thread.
    EXPECT_TRUE(WaitFor([&] { return Panes(main).m_pRechargeWnd != nullptr; }));
    EXPECT_EQ(bar->current_button(), L"game_acc_btnb");
    EXPECT_EQ(main->FindControl(L"game_acc_btnb")->GetState(), ui::kControlStatePushed);
    EXPECT_TRUE(main->FindControl(L"acc_pane")->IsVisible());
  });
}

TEST_F(NavBarTest, LoginButtonAndHeadImageFollowTheLoginState) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CLeftNavigationBarPane* bar = MakeBar(main);
    d.Click(main, L"login_btn");
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowLoginWnd 1"), 1u);
    d.Enter(main, L"headavatar_btn");
    EXPECT_EQ(ui::test::Driver::FindWindow(L"uiMenu"), nullptr);  // logged out: nothing
    SetLoggedIn("13800000000", 3725, "2026-12-15", win32::Now() + 3725);
    bar->SetLoginState(true);
    d.Leave(main);
    d.Enter(main, L"headavatar_btn");
    EXPECT_NE(ui::test::Driver::FindWindow(L"uiMenu"), nullptr);  // the user menu
    EXPECT_NE(Panes(main).m_pUserInfoMenu, nullptr);
    bar->SetHeadImage(L"");
    EXPECT_EQ(main->FindControl(L"headavatar")->GetBkImage(), L"left_navigation_bar_icon/head_image1.png");
  });
}

}  // namespace
