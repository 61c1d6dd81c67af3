// Windows: creation from skins, modal and fake-modal, close codes and vetoes, owned windows,
// focus and activation, centring, weak tasks after close.
#include "kit_fixture.h"

using namespace ui;
using kit_test::SkinWnd;

namespace {

const char* kDialog = R"(<Window size="300,200" caption="0,0,0,30" sizebox="4,4,4,4">
  <VBox bkcolor="ground">
    <HBox height="30"><Label name="title" text="标题"/><Button name="minbtn" width="30"/><Button name="closebtn" width="30"/></HBox>
    <RichEdit name="edit" height="30"/>
    <Button name="ok" text="OK" height="30"/>
  </VBox>
</Window>)";

class WindowTest : public kit_test::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    if (HasFatalFailure()) return;
    Write("t/dialog.xml", kDialog);
  }
  SkinWnd* Make(HWND owner = nullptr, const std::wstring& cls = L"Dialog") {
    auto* w = new SkinWnd(L"t", L"dialog.xml", cls);
    EXPECT_NE(w->Create(owner, cls.c_str(), WS_POPUP, 0), nullptr);
    return w;
  }
};

TEST_F(WindowTest, ModalReturnsTheCloseCode) {
  SkinWnd* main = Make(nullptr, L"Main");
  main->ShowWindow(true, true);
  SkinWnd* dlg = Make(main->GetHWND(), L"Modal");
  dlg->FindControl(L"ok")->AttachClick([dlg](EventArgs*) { dlg->Close(42); return true; });
  driver_->AnswerModal(L"Modal", L"ok");
  UINT code = dlg->ShowModal();
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(driver_->FindWindow(L"Modal"), nullptr);
  EXPECT_TRUE(main->IsWindowEnabled());  // the owner takes input again
  EXPECT_EQ(GetActiveWindow(), main->GetHWND());
}

TEST_F(WindowTest, OwnerTakesNoInputWhileModalIsUp) {
  SkinWnd* main = Make(nullptr, L"Main");
  main->ShowWindow(true, true);
  int clicks = 0;
  main->FindControl(L"ok")->AttachClick([&](EventArgs*) { ++clicks; return true; });
  SkinWnd* dlg = Make(main->GetHWND(), L"Modal");
  bool checked = false;
  // While the modal loop runs: a click on the owner does nothing, then the modal is answered.
  loop_->PostTask([&] {
    driver_->Click(main, L"ok");
    checked = !main->IsWindowEnabled() && clicks == 0;
    dlg->Close(7);
  });
  EXPECT_EQ(dlg->ShowModal(), 7u);
  EXPECT_TRUE(checked);
  driver_->Click(main, L"ok");
  EXPECT_EQ(clicks, 1);
}

TEST_F(WindowTest, QuitInsideModalEndsItWithZeroThenTheOuterLoop) {
  SkinWnd* main = Make(nullptr, L"Main");
  main->ShowWindow(true, true);
  SkinWnd* dlg = Make(main->GetHWND(), L"Modal");
  bool after_quit_ran = false;
  loop_->PostTask([] { PostQuitMessage(0); });
  UINT code = dlg->ShowModal();
  EXPECT_EQ(code, 0u);
  // The outer loop ends at once: Run returns without running later posts.
  loop_->PostTask([&] { after_quit_ran = true; });
  loop_->Run();
  EXPECT_FALSE(after_quit_ran);
  EXPECT_TRUE(loop_->ended());
}

TEST_F(WindowTest, FakeModalDisablesTheOwnerUntilClosed) {
  SkinWnd* main = Make(nullptr, L"Main");
  main->ShowWindow(true, true);
  SkinWnd* login = Make(nullptr, L"Login");
  login->ShowModalFake(main->GetHWND());
  EXPECT_TRUE(login->IsFakeModal());
  EXPECT_FALSE(IsWindowEnabled(main->GetHWND()));
  EXPECT_EQ(GetActiveWindow(), login->GetHWND());
  driver_->Click(login, L"closebtn");
  EXPECT_EQ(driver_->FindWindow(L"Login"), nullptr);
  EXPECT_TRUE(IsWindowEnabled(main->GetHWND()));
  EXPECT_EQ(GetActiveWindow(), main->GetHWND());
}

// A window shown over another window than its owner (a dialog owned by the main window, opened
// over a second dialog) disables and hands back that other window; the owner is left as it was.
TEST_F(WindowTest, FakeModalOverAnotherWindowThanItsOwnerGivesThatWindowBack) {
  SkinWnd* main = Make(nullptr, L"Main");
  main->ShowWindow(true, true);
  SkinWnd* package = Make(main->GetHWND(), L"Package");
  package->ShowModalFake(main->GetHWND());
  SkinWnd* recharge = Make(main->GetHWND(), L"Recharge");
  recharge->ShowModalFake(package->GetHWND());
  EXPECT_EQ(recharge->GetOwnerHWND(), main->GetHWND());
  EXPECT_FALSE(package->IsWindowEnabled());
  EXPECT_FALSE(main->IsWindowEnabled());
  EXPECT_EQ(GetActiveWindow(), recharge->GetHWND());
  driver_->Click(recharge, L"closebtn");
  EXPECT_EQ(driver_->FindWindow(L"Recharge"), nullptr);
  EXPECT_TRUE(package->IsWindowEnabled());
  EXPECT_FALSE(main->IsWindowEnabled());  // still under the package window
  EXPECT_EQ(GetActiveWindow(), package->GetHWND());
  driver_->Click(package, L"closebtn");
  EXPECT_TRUE(main->IsWindowEnabled());
  EXPECT_EQ(GetActiveWindow(), main->GetHWND());
}

// Two fake-modal windows over one window, closed in either order: it stays disabled until both
// have ended. Showing one of them again over the same window is still one hold.
TEST_F(WindowTest, AWindowDisabledByTwoFakeModalWindowsStaysDisabledUntilBothEnd) {
  for (bool first_closes_first : {true, false}) {
    SCOPED_TRACE(first_closes_first ? "first closes first" : "second closes first");
    SkinWnd* main = Make(nullptr, L"Main");
    main->ShowWindow(true, true);
    SkinWnd* a = Make(main->GetHWND(), L"A");
    SkinWnd* b = Make(main->GetHWND(), L"B");
    a->ShowModalFake(main->GetHWND());
    b->ShowModalFake(main->GetHWND());
    b->ShowModalFake(main->GetHWND());  // shown again after a reload of its page
    EXPECT_FALSE(main->IsWindowEnabled());
    SkinWnd* one = first_closes_first ? a : b;
    SkinWnd* two = first_closes_first ? b : a;
    driver_->Click(one, L"closebtn");
    EXPECT_FALSE(main->IsWindowEnabled());
    EXPECT_TRUE(two->IsWindowEnabled());
    driver_->Click(two, L"closebtn");
    EXPECT_TRUE(main->IsWindowEnabled());
    EXPECT_EQ(GetActiveWindow(), main->GetHWND());
    HWND h = main->GetHWND();
    main->Close(1);
    loop_->RunUntilIdle();
    EXPECT_FALSE(IsWindow(h));
  }
}

// A fake-modal window hidden (not closed) gives back the window it disabled, unless another one
// still holds it; shown again over it, it takes it again.
TEST_F(WindowTest, AHiddenFakeModalWindowLetsGoOfTheWindowItDisabled) {
  SkinWnd* main = Make(nullptr, L"Main");
  main->ShowWindow(true, true);
  SkinWnd* about = Make(main->GetHWND(), L"About");
  about->ShowModalFake(main->GetHWND());
  about->ShowWindow(false, false);
  EXPECT_TRUE(main->IsWindowEnabled());
  EXPECT_EQ(GetActiveWindow(), main->GetHWND());
  SkinWnd* dlg = Make(main->GetHWND(), L"Dialog");
  dlg->ShowModalFake(main->GetHWND());
  driver_->Click(dlg, L"closebtn");
  EXPECT_TRUE(main->IsWindowEnabled());  // the hidden one holds nothing any more
  about->ShowModalFake(main->GetHWND());
  EXPECT_FALSE(main->IsWindowEnabled());
  SkinWnd* other = Make(main->GetHWND(), L"Other");
  other->ShowModalFake(main->GetHWND());
  other->ShowWindow(false, false);
  EXPECT_FALSE(main->IsWindowEnabled());  // still under the about window
  driver_->Click(about, L"closebtn");
  EXPECT_TRUE(main->IsWindowEnabled());
}

TEST_F(WindowTest, CloseAfterAPostedTaskRunsTheTaskFirst) {
  SkinWnd* w = Make();
  w->ShowWindow(true, true);
  std::vector<std::string> order;
  loop_->PostTask([&] { order.push_back("task"); });
  w->AttachWindowClose([&](EventArgs*) { order.push_back("closed"); return true; });
  w->Close(3);
  loop_->RunUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"task", "closed"}));
}

TEST_F(WindowTest, OnCloseVetoKeepsTheWindow) {
  SkinWnd* w = Make();
  w->ShowWindow(true, true);
  w->veto_close = true;
  w->Close(1);
  loop_->RunUntilIdle();
  EXPECT_EQ(w->close_requests, 1);
  EXPECT_TRUE(IsWindow(w->GetHWND()));
  EXPECT_TRUE(w->IsWindowVisible());
  w->veto_close = false;
  HWND h = w->GetHWND();
  w->Close(1);
  loop_->RunUntilIdle();
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowTest, OwnedWindowsDieWithTheirOwner) {
  int finals = 0;
  SkinWnd* main = Make(nullptr, L"Main");
  main->final_count = &finals;
  SkinWnd* child = Make(main->GetHWND(), L"Child");
  child->final_count = &finals;
  SkinWnd* grandchild = Make(child->GetHWND(), L"Grandchild");
  grandchild->final_count = &finals;
  HWND hc = child->GetHWND(), hg = grandchild->GetHWND();
  main->Close(0);
  loop_->RunUntilIdle();
  EXPECT_EQ(finals, 3);
  EXPECT_FALSE(IsWindow(hc));
  EXPECT_FALSE(IsWindow(hg));
}

TEST_F(WindowTest, ActivationMovesFocusMessages) {
  SkinWnd* a = Make(nullptr, L"A");
  SkinWnd* b = Make(nullptr, L"B");
  a->ShowWindow(true, true);
  EXPECT_EQ(a->set_focus, 1);
  b->ShowWindow(true, true);
  EXPECT_EQ(a->kill_focus, 1);
  EXPECT_EQ(b->set_focus, 1);
  EXPECT_EQ(GetForegroundWindow(), b->GetHWND());
  driver_->Deactivate();
  EXPECT_EQ(b->kill_focus, 1);
  EXPECT_EQ(GetActiveWindow(), nullptr);
}

TEST_F(WindowTest, ControlFocusFollowsClicksAndKeysGoToIt) {
  SkinWnd* w = Make();
  w->ShowWindow(true, true);
  auto* edit = dynamic_cast<RichEdit*>(w->FindControl(L"edit"));
  int kills = 0;
  edit->AttachKillFocus([&](EventArgs*) { ++kills; return true; });
  driver_->Click(w, L"edit");
  EXPECT_TRUE(edit->IsFocused());
  driver_->Type(w, L"ab中");
  EXPECT_EQ(edit->GetText(), L"ab中");
  driver_->Click(w, L"ok");
  EXPECT_FALSE(edit->IsFocused());
  EXPECT_EQ(kills, 1);
}

TEST_F(WindowTest, CentresOnOwnerOrWorkArea) {
  SkinWnd* main = Make(nullptr, L"Main");
  main->SetPos(UiRect(100, 100, 700, 500), false, SWP_NOZORDER);
  main->ShowWindow(true, true);
  SkinWnd* dlg = Make(main->GetHWND(), L"Dlg");
  dlg->CenterWindow();
  EXPECT_EQ(dlg->GetWindowRect(), UiRect(250, 200, 550, 400));
  ShowWindow(main->GetHWND(), SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(main->GetHWND()));
  dlg->CenterWindow();  // a minimised owner: the work area (1920 x 1040)
  EXPECT_EQ(dlg->GetWindowRect(), UiRect(810, 420, 1110, 620));
  ShowWindow(main->GetHWND(), SW_RESTORE);
  EXPECT_FALSE(IsIconic(main->GetHWND()));
}

TEST_F(WindowTest, WeakTaskAfterCloseDoesNothing) {
  SkinWnd* w = Make();
  int ran = 0;
  loop_->PostDelayedTask(w->ToWeakCallback([&] { ++ran; }), nbase::TimeDelta::FromMilliseconds(50));
  w->Close(0);
  loop_->RunUntilIdle();  // the window is gone before the task is due
  driver_->Advance(100);
  EXPECT_EQ(ran, 0);
}

TEST_F(WindowTest, CloseAndMinimiseButtons) {
  SkinWnd* w = Make();
  w->ShowWindow(true, true);
  driver_->Click(w, L"minbtn");
  EXPECT_TRUE(IsIconic(w->GetHWND()));
  ShowWindow(w->GetHWND(), SW_RESTORE);
  HWND h = w->GetHWND();
  driver_->Click(w, L"closebtn");
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowTest, HitTestGivesCaptionAndSizeBox) {
  SkinWnd* w = Make();
  w->SetPos(UiRect(10, 10, 310, 210), false, SWP_NOZORDER);
  w->ShowWindow(true, true);
  auto hit = [&](int x, int y) { return SendMessageW(w->GetHWND(), WM_NCHITTEST, 0, MAKELPARAM(10 + x, 10 + y)); };
  EXPECT_EQ(hit(1, 1), HTTOPLEFT);
  EXPECT_EQ(hit(150, 199), HTBOTTOM);
  EXPECT_EQ(hit(50, 15), HTCAPTION);     // on the title label
  EXPECT_EQ(hit(300 - 45, 15), HTCLIENT);  // over the minimise button: stays clickable
  EXPECT_EQ(hit(150, 100), HTCLIENT);
}

TEST_F(WindowTest, MissingOrBrokenSkinFailsCreationWithAPositionedLogLine) {
  auto* missing = new SkinWnd(L"t", L"nothere.xml", L"Missing");
  EXPECT_EQ(missing->Create(nullptr, L"m", 0, 0), nullptr);
  Write("t/broken.xml", "<Window size=\"10,10\">\n<VBox>\n<Label text=\"a\">\n</VBox></Window>");
  auto* broken = new SkinWnd(L"t", L"broken.xml", L"Broken");
  EXPECT_EQ(broken->Create(nullptr, L"b", 0, 0), nullptr);
  EXPECT_EQ(driver_->FindWindow(L"Missing"), nullptr);
  EXPECT_EQ(driver_->FindWindow(L"Broken"), nullptr);
  bool named_missing = false, named_position = false;
  for (auto& l : GlobalManager::LoggedLines()) {
    if (l.find(L"nothere.xml") != std::wstring::npos) named_missing = true;
    if (l.find(L"broken.xml") != std::wstring::npos && l.find(L"line 4") != std::wstring::npos) named_position = true;
  }
  EXPECT_TRUE(named_missing);
  EXPECT_TRUE(named_position);
}

TEST_F(WindowTest, FindWindowByClassAndTitle) {
  SkinWnd* w = Make(nullptr, L"uimainframehost");
  w->SetText(L"Kestrun加速器");
  EXPECT_EQ(FindWindowW(L"uimainframehost", L"Kestrun加速器"), w->GetHWND());
  EXPECT_EQ(FindWindowW(L"uimainframehost", L"other"), nullptr);
  wchar_t buf[64];
  EXPECT_EQ(GetClassNameW(w->GetHWND(), buf, 64), 15);
  EXPECT_STREQ(buf, L"uimainframehost");
}

TEST_F(WindowTest, MessageBoxAnsweredByButton) {
  driver_->AnswerModal(L"MessageBox", L"cancel");
  EXPECT_EQ(MessageBoxW(nullptr, L"确认退出吗？", L"Kestrun", MB_OKCANCEL), IDCANCEL);
  driver_->AnswerModal(L"MessageBox", L"ok");
  EXPECT_EQ(MessageBoxW(nullptr, L"x", L"y", MB_OK), IDOK);
}

}  // namespace
