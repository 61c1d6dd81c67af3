// The main window as a person and the engine see it: the close policy, the tray exit, the toast
// strip, the stop-acceleration question, and the exit steps in the engine's journal.
#include "mainframe_fixture.h"

#include "ui/caboutwnd.h"
#include "ui/cmenupane.h"
#include "web/cloginwnd.h"
#include "mainframe_access.h"

namespace mftest {
namespace {

TEST_F(MainFrameTest, WindowComesFromItsSkinWithTrayIconAndContainers) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    ASSERT_NE(main->GetHWND(), nullptr);
    EXPECT_FALSE(main->IsWindowVisible());
    EXPECT_EQ(main->GetWindowRect().GetWidth(), 1000);
    EXPECT_EQ(main->GetWindowRect().GetHeight(), 630);
    EXPECT_EQ(main->GetText(), L"Kestrun加速器");
    for (const wchar_t* name : {L"switch_vb", L"function_operation_vb", L"search_vb", L"toastbox", L"msgbtn"})
      EXPECT_NE(main->FindControl(name), nullptr) << name;
    EXPECT_FALSE(main->FindControl(L"rechargebtn")->IsVisibleSelf());
    auto icons = win32::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, L"Kestrun加速器");
    EXPECT_EQ(icons[0].callback_message, 0x040Au);
    EXPECT_EQ(icons[0].hwnd, main->GetHWND());
    EXPECT_NE(Log().find("===========CreateTrayIcon()============= "), std::string::npos);
  });
}

struct CloseRow {
  int close_warn, close_quit;
  bool accelerating;
  const wchar_t* answer;  // prompt button, or null when no question is expected
  enum Outcome { kHidden, kExitDialog, kExit, kKept } outcome;
};

TEST_F(MainFrameTest, ClosePolicyTable) {
  const CloseRow rows[] = {
      {1, 0, false, nullptr, CloseRow::kHidden},
      {1, 0, true, nullptr, CloseRow::kHidden},
      {1, 1, false, nullptr, CloseRow::kExit},
      {1, 1, true, L"ok_btn", CloseRow::kExit},
      {1, 1, true, L"cancel_btn", CloseRow::kKept},
      {1, 1, true, L"prompt_closebtn", CloseRow::kKept},
      {0, 0, false, nullptr, CloseRow::kExitDialog},
      {0, 0, true, nullptr, CloseRow::kExitDialog},
      {0, 1, true, L"ok_btn", CloseRow::kExitDialog},
      {0, 1, true, L"cancel_btn", CloseRow::kKept},
  };
  for (const CloseRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.close_warn << "," << r.close_quit << "," << r.accelerating);
    SetSettings([&](SettingInfo& s) {
      s.close_warn = r.close_warn;
      s.close_quit = r.close_quit;
    });
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      SignIn("tok");  // after the start, which clears the flag while auto_login is 0
      main->ShowWindow(true, true);
      Panes(main).m_pCurrentAccPane->m_AccState = r.accelerating ? 2 : 0;
      if (r.answer) d.AnswerModal(L"uiPrompt", r.answer);
      d.Click(main, L"systemclosebtn");
      d.Idle();
      bool exited = um_->IsStopped();
      switch (r.outcome) {
        case CloseRow::kHidden:
          EXPECT_FALSE(main->IsWindowVisible());
          EXPECT_FALSE(exited);
          EXPECT_EQ(win32::TrayIcons().size(), 1u);
          EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, r.accelerating ? 2 : 0);
          break;
        case CloseRow::kExitDialog:
          EXPECT_NE(d.FindWindow(L"uiExit"), nullptr);
          EXPECT_TRUE(d.FindWindow(L"uiExit")->IsWindowVisible());
          EXPECT_FALSE(exited);
          break;
        case CloseRow::kExit:
          EXPECT_TRUE(exited);
          EXPECT_TRUE(win32::TrayIcons().empty());
          EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 0);
          EXPECT_FALSE(dc_->GetUserCopy().m_bLogin);
          // The exit task posts the quit back: the loop ends before the next row starts.
          EXPECT_TRUE(d.RunUntil([] { return nbase::MessageLoop::current()->ended(); }, 5000, 10));
          break;
        case CloseRow::kKept:
          EXPECT_FALSE(exited);
          EXPECT_TRUE(main->IsWindowVisible());
          EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 2);
          EXPECT_TRUE(dc_->GetUserCopy().m_bLogin);  // still logged in
          EXPECT_EQ(d.FindWindow(L"uiExit"), nullptr);
          // A cancelled exit keeps the UI manager dispatching.
          um_->OnEvnBack(EvnData{EVN_REBUY_STATE, 1, 0});
          EXPECT_FALSE(exited);
          break;
      }
    });
    um_->ResetForTest();
  }
}

TEST_F(MainFrameTest, TrayExitWhileAcceleratingStopsThenReleasesWithoutAQuestion) {
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    Panes(main).m_pCurrentAccPane->m_AccState = 2;
    // Right click on the tray icon: the two-entry menu at the cursor.
    PostMessageW(main->GetHWND(), CMainFrameHost::kTrayMessage, 0, WM_RBUTTONUP);
    d.Idle();
    ui::Window* menu = d.FindWindow(L"NIM_DUILIB_MENU_WINDOW");
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(menu->FindControl(L"mu_showframe"), nullptr);
    d.Click(menu, L"mu_exit");
    EXPECT_EQ(d.FindWindow(L"uiPrompt"), nullptr);  // no question
    EXPECT_TRUE(um_->IsStopped());
    EXPECT_TRUE(win32::TrayIcons().empty());
    EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 0);
    // A second WM_CLOSE after the release steps does nothing more.
    PostMessageW(main->GetHWND(), WM_CLOSE, 0, 0);
    d.Idle();
    EXPECT_EQ(Occurrences(Log(), "===========ReleaseOnExit()============= "), 1);
    bool ended = d.RunUntil([] { return nbase::MessageLoop::current()->ended(); }, 5000, 10);
    EXPECT_TRUE(ended);
  });
  std::string calls = Calls();
  size_t stop = calls.find("StopAccerate|");
  size_t release = calls.find("Release|");
  ASSERT_NE(stop, std::string::npos) << calls;
  ASSERT_NE(release, std::string::npos) << calls;
  EXPECT_LT(stop, release);
  EXPECT_EQ(Occurrences(calls, "Release|"), 1);
  engineLoaded_ = false;  // released by the exit task
}

TEST_F(MainFrameTest, AltF4WhileAcceleratingAsksInTheCloseHandler) {
  for (const wchar_t* answer : {L"cancel_btn", L"ok_btn"}) {
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->ShowWindow(true, true);
      Panes(main).m_pCurrentAccPane->m_AccState = 1;
      d.AnswerModal(L"uiPrompt", answer);
      PostMessageW(main->GetHWND(), WM_CLOSE, 0, 0);
      d.Idle();
      bool ok = std::wstring(answer) == L"ok_btn";
      EXPECT_EQ(um_->IsStopped(), ok);
      EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, ok ? 0 : 1);
      EXPECT_EQ(win32::TrayIcons().empty(), ok);
      if (ok) {
        EXPECT_TRUE(d.RunUntil([] { return nbase::MessageLoop::current()->ended(); }, 5000, 10));
      }
    });
    um_->ResetForTest();
  }
}

// The popups that close themselves (the settings menu on losing the focus, the about and exit
// windows by their close buttons) are forgotten by the main window, so the exit that hides the
// popups touches no window that is gone.
TEST_F(MainFrameTest, ExitAfterTheMenuAboutAndExitWindowsClosed) {
  SetSettings([](SettingInfo& s) {
    s.close_warn = 0;
    s.close_quit = 0;
  });
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    ASSERT_TRUE(d.Click(main, L"menu_btn"));
    ui::Window* menu = d.FindWindow(L"uiMenu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(static_cast<ui::Window*>(Panes(main).m_pMenuPane), menu);
    ASSERT_TRUE(d.Down(menu, L"about_btn"));
    EXPECT_EQ(d.FindWindow(L"uiMenu"), nullptr);  // closed as the about window took the focus
    EXPECT_EQ(Panes(main).m_pMenuPane, nullptr);
    ui::Window* about = d.FindWindow(L"uiAbout");
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(d.Click(about, L"closebtn"));
    EXPECT_EQ(d.FindWindow(L"uiAbout"), nullptr);
    EXPECT_EQ(Panes(main).m_pAboutWnd, nullptr);
    ASSERT_TRUE(d.Click(main, L"systemclosebtn"));
    ui::Window* exit_wnd = d.FindWindow(L"uiExit");
    ASSERT_NE(exit_wnd, nullptr);
    ASSERT_TRUE(d.Click(exit_wnd, L"closebtn"));
    EXPECT_EQ(Panes(main).m_pExitWnd, nullptr);
    SetSettings([](SettingInfo& s) {
      s.close_warn = 1;
      s.close_quit = 1;
    });
    ASSERT_TRUE(d.Click(main, L"systemclosebtn"));
    EXPECT_TRUE(um_->IsStopped());
    EXPECT_TRUE(d.RunUntil([] { return nbase::MessageLoop::current()->ended(); }, 5000, 10));
  });
}

TEST_F(MainFrameTest, TrayLeftClickBringsTheWindowBackFromTrayAndMinimised) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    EXPECT_FALSE(main->IsWindowVisible());
    PostMessageW(main->GetHWND(), CMainFrameHost::kTrayMessage, 0, WM_LBUTTONUP);
    d.Idle();
    EXPECT_TRUE(main->IsWindowVisible());
    ShowWindow(main->GetHWND(), SW_MINIMIZE);
    EXPECT_TRUE(main->IsMinimized());
    PostMessageW(main->GetHWND(), CMainFrameHost::kTrayMessage, 0, WM_LBUTTONUP);
    d.Idle();
    EXPECT_FALSE(main->IsMinimized());
  });
}

TEST_F(MainFrameTest, ToastStripTimeline) {
  struct Row {
    std::vector<int> at;  // toast times
    int hidden_at;
  };
  const Row rows[] = {{{0}, 2000}, {{0, 1000}, 3000}, {{0, 500, 1000}, 2500}};
  for (const Row& r : rows) {
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      ui::Control* strip = main->FindControl(L"toastbox");
      ui::Control* icon = main->FindControl(L"showicon");
      int now = 0;
      for (int t : r.at) {
        d.Advance(t - now);
        now = t;
        main->ShowToast(t == 0 ? L"" : L"game_acc_icon/ok.png", L"toast " + std::to_wstring(t));
        EXPECT_EQ(icon->IsVisibleSelf(), t != 0);  // an empty icon path shows the text only
      }
      EXPECT_EQ(dynamic_cast<ui::Label*>(main->FindControl(L"showtext"))->GetText(),
                L"toast " + std::to_wstring(r.at.back()));
      d.Advance(r.hidden_at - now - 1);
      EXPECT_TRUE(strip->IsVisibleSelf()) << r.hidden_at;
      d.Advance(1);
      EXPECT_FALSE(strip->IsVisibleSelf()) << r.hidden_at;
      d.Advance(5000);
      EXPECT_FALSE(strip->IsVisibleSelf());
    });
  }
}

TEST_F(MainFrameTest, ConfirmStopAccAsksOnlyWhileAccelerating) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    EXPECT_TRUE(main->ConfirmStopAcc());  // idle: no question
    EXPECT_EQ(d.FindWindow(L"uiPrompt"), nullptr);
    Panes(main).m_pCurrentAccPane->m_AccState = 2;
    d.AnswerModal(L"uiPrompt", L"cancel_btn");
    EXPECT_FALSE(main->ConfirmStopAcc());
    EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 2);
    EXPECT_TRUE(main->IsWindowEnabled());  // the owner is enabled again
    d.AnswerModal(L"uiPrompt", L"ok_btn");
    EXPECT_TRUE(main->ConfirmStopAcc());
    EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 0);
  });
}

TEST_F(MainFrameTest, SnapshotOfTheLoggedInMainWindow) {
  SignIn("tok");
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.m_userName = L"演示用户";
  }
  std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/../screenshots";
  fs::create_directories(dir);
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->AfterLogin();
    um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
    um_->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
    main->ShowToast(L"", L"      登录失败");
    ASSERT_TRUE(main->IsWindowVisible());
    std::string png = dir + "/mainframe_logged_in.png";
    ASSERT_TRUE(d.Snapshot(main, png));
    EXPECT_GT(fs::file_size(png), 1000u);
    d.Advance(2000);
    PostMessageW(main->GetHWND(), CMainFrameHost::kTrayMessage, 0, WM_RBUTTONUP);
    d.Idle();
    ui::Window* menu = d.FindWindow(L"NIM_DUILIB_MENU_WINDOW");
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(d.Snapshot(menu, dir + "/tray_menu.png"));
  });
}

}  // namespace
}  // namespace mftest
