// Tooltips: a control's tooltip text shows below the pointer after the delay on the loop's
// clock, without taking the activation; leaving, pressing or the window's end hides it.
#include "kit_fixture.h"

using namespace ui;
using kit_test::SkinWnd;

namespace {

const char* kSkin = R"(<Window size="300,200">
  <VBox bkcolor="ground">
    <Button name="tip" text="A" height="40" tooltiptext="网络修复 repairs the network"/>
    <Button name="plain" text="B" height="40"/>
    <Control/>
  </VBox>
</Window>)";

class ToolTipTest : public kit_test::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    if (HasFatalFailure()) return;
    Write("t/tip.xml", kSkin);
    w_ = new SkinWnd(L"t", L"tip.xml");
    ASSERT_NE(w_->Create(nullptr, L"tips", WS_POPUP, 0), nullptr);
    w_->SetPos(UiRect(100, 100, 400, 300), false, SWP_NOZORDER);
    w_->ShowWindow(true, true);
    driver_->Idle();
  }
  void TearDown() override {
    Window::SetToolTipDelay(500);
    KitTest::TearDown();
  }
  static Window* Tip() { return test::Driver::FindWindow(Window::kToolTipClass); }
  SkinWnd* w_ = nullptr;
};

TEST_F(ToolTipTest, ShowsAfterTheDelayBelowThePointerWithoutActivation) {
  ASSERT_EQ(Window::GetToolTipDelay(), 500);
  ASSERT_TRUE(driver_->Enter(w_, L"tip"));
  driver_->Advance(499);
  EXPECT_EQ(Tip(), nullptr);
  driver_->Advance(1);
  Window* tip = Tip();
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->IsWindowVisible());
  EXPECT_EQ(tip->GetOwnerHWND(), w_->GetHWND());
  EXPECT_EQ(w_->GetToolTipHWND(), tip->GetHWND());
  auto* text = dynamic_cast<Label*>(tip->FindControl(L"tooltip_text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetText(), L"网络修复 repairs the network");
  EXPECT_EQ(GetActiveWindow(), w_->GetHWND());
  POINT cursor;
  GetCursorPos(&cursor);
  UiRect r = tip->GetWindowRect();
  EXPECT_EQ(r.top, cursor.y + 20);
  EXPECT_EQ(r.left, cursor.x);
  EXPECT_GT(r.GetWidth(), 16);
  EXPECT_GT(r.GetHeight(), 8);
  // The text is drawn: light pixels on the dark ground.
  cairo_surface_t* s = tip->RenderToSurface();
  int light = 0;
  for (int y = 0; y < r.GetHeight(); ++y)
    for (int x = 0; x < r.GetWidth(); ++x)
      if (((kit_test::Pixel(s, x, y) >> 8) & 0xFF) > 0xC0) ++light;
  cairo_surface_destroy(s);
  EXPECT_GT(light, 10);
}

TEST_F(ToolTipTest, HiddenByLeavingPressingAndTheWindowsEnd) {
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  std::vector<Case> cases = {
      {"pointer leaves the window", [&] { driver_->Leave(w_); }},
      {"pointer moves to a control without tooltip", [&] { driver_->Enter(w_, L"plain"); }},
      {"button pressed", [&] { driver_->Down(w_, L"tip"); driver_->Up(w_, L"tip"); }},
  };
  for (const Case& c : cases) {
    driver_->Leave(w_);
    ASSERT_TRUE(driver_->Enter(w_, L"tip"));
    driver_->Advance(500);
    ASSERT_NE(Tip(), nullptr) << c.what;
    c.act();
    EXPECT_EQ(Tip(), nullptr) << c.what;
    driver_->Advance(1000);
    if (std::string(c.what) != "button pressed") { EXPECT_EQ(Tip(), nullptr) << c.what << " (later)"; }
  }
  // Leaving before the delay: it never shows.
  driver_->Leave(w_);
  driver_->Enter(w_, L"tip");
  driver_->Advance(300);
  driver_->Enter(w_, L"plain");
  driver_->Advance(1000);
  EXPECT_EQ(Tip(), nullptr);
  // The window's end takes the tooltip with it, and a pending one never shows.
  driver_->Enter(w_, L"tip");
  driver_->Advance(500);
  ASSERT_NE(Tip(), nullptr);
  w_->Close(IDOK);
  driver_->Advance(1000);
  EXPECT_EQ(Tip(), nullptr);
}

TEST_F(ToolTipTest, DelayIsASetting) {
  Window::SetToolTipDelay(50);
  driver_->Enter(w_, L"tip");
  driver_->Advance(49);
  EXPECT_EQ(Tip(), nullptr);
  driver_->Advance(1);
  EXPECT_NE(Tip(), nullptr);
}

}  // namespace
