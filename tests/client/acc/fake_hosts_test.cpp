// The acceleration pane built against a small recording host instead of the main window: what
// it asks of each host interface (prompts, navigation, the acceleration page, its popups) when
// the user acts or the engine answers.
#include <memory>
#include <vector>

#include "acc_fixture.h"
#include "fake_hosts.h"

namespace {

using acctest::AccTest;
using fakehost::FakeHost;

class FakeHostTest : public AccTest {
 protected:
  // Runs `body` on the UI thread with the acceleration pane built into a fake host's window.
  void OnHost(std::function<void(ui::test::Driver&)> body) {
    if (!ready_) return;  // ran in a child process
    ui_.Run([&](ui::test::Driver& d) {
      host_ = std::make_unique<FakeHost>();
      ASSERT_NE(host_->Create(nullptr, L"fakehost", WS_POPUP, 0, false), nullptr);
      host_->ShowWindow(true, true);
      pane_ = new CCurrentAccPane(L"qzf\\game_acc\\acc.xml", host_.get(), true, host_->Hosts());
      pane_->AddToShow(dynamic_cast<ui::Box*>(host_->FindControl(L"function_operation_vb")));
      // The page's tab of the current game, as the acceleration page shows it.
      pane_->GetRoot()->SetVisible(true);
      d.Idle();
      body(d);
      if (bridge_->IsLoaded()) Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000);
      while (!ui::Window::AllWindows().empty()) ui::Window::AllWindows().front()->Destroy();
      delete pane_;
      pane_ = nullptr;
      nbase::MessageLoop::current()->RunUntilIdle();
      host_.reset();
    });
  }
  bool HostEnabled(const std::wstring& name) {
    ui::Control* c = host_->FindControl(name);
    return c && c->IsEnabled();
  }

  std::unique_ptr<FakeHost> host_;
};

// IAccPageHost: the card returns to the game list; a start asks to stop the game accelerated
// first, and a refusal leaves the pane idle without a version check.
TEST_F(FakeHostTest, PageHostReturnsToTheListAndARefusedStopKeepsThePaneIdle) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnHost([&](ui::test::Driver& d) {
    ASSERT_TRUE(d.Click(host_.get(), L"current_game_btn"));
    EXPECT_EQ(host_->Count(L"RetBeforeGamePane"), 1u);

    LogIn();
    ChooseGame(7, 3, 5);
    d.Idle();
    EXPECT_EQ(host_->Count(L"SelectAccTab 0"), 1u);  // the page turns to the pane
    ASSERT_TRUE(HostEnabled(L"start_acc_btn"));
    host_->confirm_stop = false;
    ASSERT_TRUE(d.Click(host_.get(), L"start_acc_btn"));
    EXPECT_EQ(host_->Count(L"ConfirmStopAcc"), 1u);
    EXPECT_EQ(host_->Count(L"CheckVersion start|start_acc_btn"), 0u);
    EXPECT_EQ(pane_->m_AccState, 0);
  });
}

// INavigationHost: logged out, the start opens the login window (nothing else asked); logged in,
// the start waits for the version check and, the membership used up, opens the recharge tips.
TEST_F(FakeHostTest, NavigationHostGetsTheLoginTheVersionCheckAndTheRechargeTips) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnHost([&](ui::test::Driver& d) {
    ChooseGame(7, 3, 5);
    d.Idle();
    ASSERT_TRUE(HostEnabled(L"start_acc_btn"));
    dc_->m_userMgr.m_bLogin = false;
    ASSERT_TRUE(d.Click(host_.get(), L"start_acc_btn"));
    EXPECT_EQ(host_->Count(L"ShowLoginWnd 1"), 1u);
    EXPECT_EQ(host_->Count(L"ConfirmStopAcc"), 0u);

    LogIn(0);  // the membership ends this very second
    ASSERT_TRUE(d.Click(host_.get(), L"start_acc_btn"));
    EXPECT_EQ(host_->Count(L"CheckVersion start|start_acc_btn"), 1u);
    EXPECT_EQ(host_->Count(L"ShowRechargeTipsWnd"), 0u);  // not before the check passed
    ASSERT_TRUE(host_->version_passed);
    host_->version_passed();
    EXPECT_EQ(host_->Count(L"ShowRechargeTipsWnd"), 1u);
    EXPECT_EQ(pane_->m_AccState, 0);
  });
}

// IPromptHost (and the navigation it goes with): the engine's account and failure codes.
TEST_F(FakeHostTest, PromptHostShowsTheEnginesAccountAndFailureCodes) {
  struct Row {
    int code;
    std::vector<std::wstring> calls;
  } rows[] = {
      {6, {L"Logout", L"ShowModalPrompt 您的账号已经在其他设备上登录!|确定"}},
      {7, {L"ShowRechargeTipsWnd"}},
      {9, {L"OnLoginExpired"}},
      {10, {L"ShowModalPrompt 引擎初始化失败！|确定"}},
  };
  OnHost([&](ui::test::Driver& d) {
    LogIn();
    for (const Row& r : rows) {
      SCOPED_TRACE(r.code);
      host_->calls.clear();
      pane_->OnEnginAccRes(r.code);
      d.Idle();  // the prompts come from posted tasks
      EXPECT_EQ(host_->calls, r.calls);
      EXPECT_EQ(pane_->m_AccState, 0);
    }
  });
}

// IAccPopupHost: a game shown clears the line lists and becomes the lists' current game; the
// server button and its label open the chooser on the server tab (the skin's only choice button).
TEST_F(FakeHostTest, PopupHostClearsTheListsAndOpensTheChooserOnTheServerTab) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnHost([&](ui::test::Driver& d) {
    GameInfo game;
    ASSERT_TRUE(dc_->m_userSession.FindGame(7, game));
    pane_->ShowGame(game);
    EXPECT_EQ(host_->calls, (std::vector<std::wstring>{L"SelectAccTab 0", L"ClearNodeLists 1", L"SetCurrentGame 7"}));
    // A server chosen clears every line list again, an area only the lists below it.
    SelectAttribute server;
    server.kind = 0;
    server.id = 3;
    server.name = L"电信一区";
    host_->calls.clear();
    pane_->SetSelectAttribute(server);
    SelectAttribute area;
    area.kind = 1;
    area.id = 3;
    area.name = L"电信一区";
    pane_->SetSelectAttribute(area);
    EXPECT_EQ(host_->calls, (std::vector<std::wstring>{L"ClearNodeLists 1", L"ClearNodeLists 0"}));
    d.Idle();
    const std::pair<const wchar_t*, const wchar_t*> buttons[] = {
        {L"svr_btnb", L"ShowCommonWnd select_svr_btn"},
        {L"svr_lb", L"ShowCommonWnd select_svr_btn"},
    };
    for (const auto& [button, call] : buttons) {
      SCOPED_TRACE(button);
      host_->calls.clear();
      ASSERT_TRUE(d.Click(host_.get(), button));
      EXPECT_EQ(host_->calls, std::vector<std::wstring>{call});
    }
  });
}

}  // namespace
