// The main window under GTK on an X display, closed the way a person closes a window with the
// window manager (Alt+F4, the title bar's close): the X request WM_DELETE_WINDOW. While a game
// is accelerated the close asks the question that the close button asks; cancelling keeps the
// program, the acceleration and the account; OK stops and exits.
#include "../mainframe_fixture.h"
#include "ui/cpromptwnd.h"

#include <X11/Xlib.h>

namespace mftest {
namespace {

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
  // What the window manager sends when the user closes the window.
  void RequestClose(unsigned long xid) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xid;
    ev.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(x_, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, xid, False, NoEventMask, &ev);
    XFlush(x_);
  }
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
    main->m_pCurrentAccPane->m_AccState = 2;

    // Cancel: everything stays as it was.
    auto asked = std::make_shared<std::wstring>();
    d.AnswerModal(L"uiPrompt", L"cancel_btn", [asked](ui::Window* w) {
      if (auto* l = dynamic_cast<ui::Label*>(w->FindControl(L"error_text_lb"))) *asked = l->GetText();
    });
    RequestClose(xid);
    ASSERT_TRUE(PumpUntil(d, [&] { return !asked->empty(); })) << "no question was asked";
    d.Idle();
    EXPECT_EQ(*asked, L"您正在加速游戏，退出客户端会\n停止加速，确认退出吗？");
    EXPECT_TRUE(main->IsWindowVisible());
    EXPECT_EQ(main->m_pCurrentAccPane->m_AccState, 2);
    EXPECT_TRUE(dc_->GetUserCopy().m_bLogin);
    EXPECT_FALSE(um_->IsStopped());
    EXPECT_EQ(win32::TrayIcons().size(), 1u);

    // OK: the acceleration stops and the program exits.
    asked->clear();
    d.AnswerModal(L"uiPrompt", L"ok_btn", [asked](ui::Window*) { *asked = L"answered"; });
    RequestClose(xid);
    ASSERT_TRUE(PumpUntil(d, [&] { return um_->IsStopped(); })) << "the close did not go through";
    EXPECT_EQ(*asked, L"answered");
    EXPECT_EQ(main->m_pCurrentAccPane->m_AccState, 0);
    EXPECT_TRUE(win32::TrayIcons().empty());
    EXPECT_TRUE(PumpUntil(d, [] { return nbase::MessageLoop::current()->ended(); }));
  });
}

}  // namespace
}  // namespace mftest
