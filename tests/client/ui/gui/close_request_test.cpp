// The main window under GTK on an X display, closed the way a person closes a window with the
// window manager (Alt+F4, the title bar's close): the X request WM_DELETE_WINDOW. While a game
// is accelerated the close asks the question that the close button asks; cancelling keeps the
// program, the acceleration and the account; OK stops and exits.
#include "../mainframe_fixture.h"
#include "base/cpromptwnd.h"

#include "../../../support/x_input.h"
#include "../mainframe_access.h"

namespace mftest {
namespace {

// Runs `arm` when the window's close command arrives from the window system, before the window
// handles it: the answer to the question it raises is set up then (an answer waiting earlier
// would keep the loop busy moving its clock while the X server's request is on its way).
class OnCloseCommand : public ui::IUIMessageFilter {
 public:
  explicit OnCloseCommand(std::function<void()> arm) : arm_(std::move(arm)) {}
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM, bool& handled) override {
    handled = false;
    if (msg == WM_SYSCOMMAND && (wp & 0xFFF0) == SC_CLOSE) {
      ++seen;
      if (arm_) arm_();
    }
    return 0;
  }
  void Arm(std::function<void()> arm) { arm_ = std::move(arm); }
  int seen = 0;

 private:
  std::function<void()> arm_;
};

class CloseRequestTest : public MainFrameTest {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs it under Xvfb)";
    MainFrameTest::SetUp();
    if (HasFatalFailure()) return;
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
    MainFrameTest::TearDown();
  }
  void RequestClose(unsigned long xid) { kestest::RequestWindowClose(x_, xid); }
  // Runs the UI loop (the display's events with it) until `done`, at most 60 s of real time.
  static bool PumpUntil(ui::test::Driver& d, const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
      d.Idle();
      if (done()) break;
      usleep(10000);
    }
    return done();
  }

  Display* x_ = nullptr;
  std::unique_ptr<OnCloseCommand> filter_;
};

TEST_F(CloseRequestTest, CloseRequestWhileAcceleratingAsksFirst) {
  SignIn("tok");
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    SignIn("tok");  // the start clears the flag while auto_login is 0
    main->ShowWindow(true, true);
    ASSERT_STREQ(ui::Screen::BackendName(), "gtk");
    unsigned long xid = main->GetNativeId();
    ASSERT_NE(xid, 0u);
    Panes(main).m_pCurrentAccPane->m_AccState = 2;
    auto asked = std::make_shared<std::wstring>();
    auto answer = [&d, asked](const wchar_t* button) {
      return [&d, asked, button] {
        d.AnswerModal(L"uiPrompt", button, [asked](ui::Window* w) {
          if (auto* l = dynamic_cast<ui::Label*>(w->FindControl(L"error_text_lb"))) *asked = l->GetText();
        });
      };
    };
    filter_ = std::make_unique<OnCloseCommand>(answer(L"cancel_btn"));  // outlives the windows
    OnCloseCommand& filter = *filter_;
    main->AddMessageFilter(&filter);

    // Cancel: everything stays as it was.
    RequestClose(xid);
    ASSERT_TRUE(PumpUntil(d, [&] { return !asked->empty(); })) << "no question was asked (close commands seen: "
                                                                 << filter.seen << ")";
    d.Idle();
    EXPECT_EQ(*asked, L"您正在加速游戏，退出客户端会\n停止加速，确认退出吗？");
    EXPECT_TRUE(main->IsWindowVisible());
    EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 2);
    EXPECT_TRUE(dc_->GetUserCopy().m_bLogin);
    EXPECT_FALSE(um_->IsStopped());
    EXPECT_EQ(win32::TrayIcons().size(), 1u);

    // OK: the acceleration stops and the program exits.
    asked->clear();
    filter.Arm(answer(L"ok_btn"));
    RequestClose(xid);
    ASSERT_TRUE(PumpUntil(d, [&] { return um_->IsStopped(); })) << "the close did not go through";
    EXPECT_EQ(*asked, L"您正在加速游戏，退出客户端会\n停止加速，确认退出吗？");
    EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 0);
    EXPECT_TRUE(win32::TrayIcons().empty());
    EXPECT_TRUE(PumpUntil(d, [] { return nbase::MessageLoop::current()->ended(); }));
    EXPECT_EQ(filter.seen, 2);
  });
}

}  // namespace
}  // namespace mftest
