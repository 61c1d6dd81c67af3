// The prompt window: its results, the owner disabled while a modal prompt is up, a quit
// ending the modal loop with 0, a non-modal prompt hiding on focus loss and deleting itself
// when closed, and the texts it shows.
#include "frame_fixture.h"
#include "base/cpromptwnd.h"

namespace {

using frametest::FrameTest;

class PromptTest : public FrameTest {};

TEST_F(PromptTest, ModalResultsAndTheOwnerDisabledMeanwhile) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    struct Row {
      const wchar_t* button;
      int expected;
    } rows[] = {{L"ok_btn", 1}, {L"cancel_btn", 2}, {L"prompt_closebtn", 2}};
    for (const Row& r : rows) {
      bool disabled_while_up = false;
      d.AnswerModal(L"uiPrompt", r.button);
      // Looks at the owner while the prompt is up (before the answer's click runs).
      auto flag = std::make_shared<nbase::WeakCallbackFlag>();
      nbase::MessageLoop::current()->message_loop_proxy()->PostRepeatedTask(
          flag->ToWeakCallback(nbase::StdClosure([&, flag] {
            ui::Window* p = ui::test::Driver::FindWindow(L"uiPrompt");
            if (p && p->IsWindowVisible()) {
              disabled_while_up = !main->IsWindowEnabled();
              flag->Cancel();
            }
          })),
          nbase::TimeDelta::FromMilliseconds(5));
      EXPECT_EQ(main->ShowModalPrompt(L"第一行\n第二行", L"好的"), r.expected) << r.button;
      EXPECT_TRUE(disabled_while_up) << r.button;
      EXPECT_TRUE(main->IsWindowEnabled()) << r.button;
      EXPECT_EQ(ui::test::Driver::FindWindow(L"uiPrompt"), nullptr);  // a modal prompt leaves nothing
    }
  });
}

TEST_F(PromptTest, TextsGoWhereTheyBelong) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CPromptWnd prompt(main->GetHWND());
    prompt.CreatePrompt(true, L"切换会导致当前游戏停止加速\n确认是否继续操作?", L"继续");
    auto* text = dynamic_cast<ui::Label*>(prompt.FindControl(L"error_text_lb"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetText(), L"切换会导致当前游戏停止加速\n确认是否继续操作?");
    EXPECT_EQ(dynamic_cast<ui::Button*>(prompt.FindControl(L"ok_btn"))->GetText(), L"继续");
    EXPECT_EQ(dynamic_cast<ui::Button*>(prompt.FindControl(L"cancel_btn"))->GetText(), L"取消");
    EXPECT_FALSE(prompt.IsWindowVisible());  // a modal prompt waits for its loop
    prompt.ShowWindow(true, true);
    prompt.EnsureLayout();
    // The two lines lay out as two: the label is taller than one line of its font.
    EXPECT_GT(text->GetPos().GetHeight(), 30);
    EXPECT_TRUE(prompt.Snapshot(ShotPath("prompt")));
  });
}

TEST_F(PromptTest, QuitEndsTheModalLoopWithZeroAndStillQuits) {
  int result = -1;
  bool enabled_after = false;
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    PostDelayedTask(THREAD_UI, [] { PostQuitMessage(0); }, 100);
    Advance(0);
    // The virtual clock must move while the nested loop waits.
    auto step = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak = step;
    *step = [this, weak] {
      win32::AdvanceFakeClock(10);
      clock_.Advance(nbase::TimeDelta::FromMilliseconds(10));
      if (auto s = weak.lock()) PostTask(THREAD_UI, [s] { (*s)(); });
    };
    PostTask(THREAD_UI, [step] { (*step)(); });
    result = main->ShowModalPrompt(L"退出?", L"确定");
    enabled_after = main->IsWindowEnabled();
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(enabled_after);
}

TEST_F(PromptTest, NonModalHidesOnFocusLossAndDeletesItselfWhenClosed) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    EXPECT_TRUE(main->ShowPrompt(L"已复制"));
    ui::Window* p = ui::test::Driver::FindWindow(L"uiPrompt");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->IsWindowVisible());
    EXPECT_TRUE(main->IsWindowEnabled());  // a message does not hold the main window
    EXPECT_EQ(dynamic_cast<ui::Button*>(p->FindControl(L"ok_btn"))->GetText(), L"确定");
    d.Deactivate();
    EXPECT_FALSE(p->IsWindowVisible());
    EXPECT_EQ(ui::test::Driver::FindWindow(L"uiPrompt"), p);  // hidden, not destroyed

    EXPECT_TRUE(main->ShowPrompt(L"第二条"));
    ui::Window* second = nullptr;
    for (ui::Window* w : ui::Window::AllWindows())
      if (w != p && w->GetWindowClassName() == L"uiPrompt") second = w;
    ASSERT_NE(second, nullptr);
    d.Click(second, L"ok_btn");
    for (ui::Window* w : ui::Window::AllWindows()) EXPECT_NE(w, second);  // gone (ASan checks the delete)
  });
}

}  // namespace
