// Window and pane bases, the animated button and the toast's adverts: their edge cases.
#include <gtest/gtest.h>
#include <windows.h>
#include <win32/shellexec.h>

#include <filesystem>
#include <fstream>

#include "base/animabutton.h"
#include "base/toast.h"
#include "base/uiwndbase.h"
#include "base/proto_thread.h"
#include "browser/cef_control.h"
#include "ui/global_manager.h"
#include "../../support/scoped_machine_root.h"
#include "../../support/ui_test_driver.h"

namespace {

class BasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(machine_.path().empty());
    app_ = machine_.SetProgram(L"Z:" + win32::Utf8ToWide(machine_.path() + "/app") + L"\\Kestrun.exe");
    theme_ = app_ + "/resources/themes/default";
    std::filesystem::create_directories(theme_ + "/toast");
    std::filesystem::create_directories(app_ + "/log");
    std::ofstream(theme_ + "/global.xml") << "<Global><Font id=\"system_14\" name=\"system\" size=\"14\" default=\"true\"/></Global>";
    std::ofstream(theme_ + "/toast/advertise_wnd.xml")
        << R"(<Window size="416,290"><HBox><Button name="to_advertise" width="376" height="290"/><Button name="advertise_close" width="30" height="30"/></HBox></Window>)";
    std::ofstream(theme_ + "/toast/advwnd.xml")
        << R"(<Window size="1000,630"><VBox><Button name="to_advertise" width="650" height="350"/><Button name="advertise_close" width="20" height="20"/></VBox></Window>)";
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    ui::GlobalManager::LoadGlobalResource();
    loop_ = std::make_unique<nbase::MessageLoop>(nbase::MessageLoop::kUIMessageLoop, &clock_);
    driver_ = std::make_unique<ui::test::Driver>(loop_.get(), &clock_);
    calls.clear();
  }
  void TearDown() override {
    while (!ui::Window::AllWindows().empty()) ui::Window::AllWindows().front()->Destroy();
    loop_->RunUntilIdle();
    driver_.reset();
    loop_.reset();
    ui::GlobalManager::Shutdown();
  }
  static std::vector<std::pair<int, int>> calls;
  static void Callback(int32_t value, int32_t kind) { calls.push_back({value, kind}); }

  kestest::ScopedMachineRoot machine_{"bases"};
  std::string app_, theme_;
  nbase::ManualTickClock clock_;
  std::unique_ptr<nbase::MessageLoop> loop_;
  std::unique_ptr<ui::test::Driver> driver_;
};
std::vector<std::pair<int, int>> BasesTest::calls;

class PlainWnd : public UIWndBase {
 public:
  PlainWnd() { m_strClassName = L"Plain"; }
  std::wstring GetSkinFile() override { return L"plain.xml"; }
};

TEST_F(BasesTest, CustomControlsByExactName) {
  PlainWnd w;
  struct Row { const wchar_t* name; const wchar_t* type; };
  const Row rows[] = {{L"AnimaButton", L"AnimaButton"}, {L"animabutton", nullptr}, {L"CefControl", L"CefNativeControl"},
                      {L"cefcontrol", nullptr}, {L"Button", nullptr}};
  for (const Row& r : rows) {
    std::unique_ptr<ui::Control> c(w.CreateCustomControl(r.name));
    if (!r.type) {
      EXPECT_EQ(c, nullptr) << win32::WideToUtf8(r.name);
      continue;
    }
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetType(), r.type);
  }
  std::unique_ptr<ui::Control> b(w.CreateCustomControl(L"AnimaButton"));
  EXPECT_EQ(static_cast<AnimaButton*>(b.get())->play_mode(), L"autoplay");
}

TEST_F(BasesTest, CopyToClipboardPlacesUtf16WithItsNul) {
  PlainWnd w;
  ui::RichEdit edit;
  ui::Clipboard::Clear();
  EXPECT_TRUE(w.CopyToClipboard(&edit));  // empty: opened and closed, clipboard untouched
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  edit.SetText(L"加速器ab");
  EXPECT_TRUE(w.CopyToClipboard(&edit));
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 12u);  // 5 characters and the NUL, two bytes each
  CloseClipboard();
  EXPECT_EQ(ui::Clipboard::GetText(), L"加速器ab");
  EXPECT_TRUE(w.CopyToClipboard(nullptr));
}

TEST_F(BasesTest, PaneHideThenShowRestores) {
  UIPaneBase pane(nullptr);
  EXPECT_TRUE(pane.Hide());
  EXPECT_FALSE(pane.IsVisibleSelf());
  EXPECT_TRUE(pane.Show());
  EXPECT_TRUE(pane.IsVisibleSelf());
}

TEST_F(BasesTest, AnimaButtonAttributesAndFrames) {
  AnimaButton b;
  b.SetAttribute(L"animasize", L"40,40,12");
  b.SetAttribute(L"split_h", L"6");  // the last one wins
  EXPECT_EQ(b.frame_count(), 6);
  EXPECT_EQ(b.frame_width(), 40);
  EXPECT_EQ(b.frame_height(), 40);
  b.SetAttribute(L"animaimage", L"qzf/sprite.png");
  EXPECT_EQ(b.FrameImage(2), L"file='qzf/sprite.png' source='80,0,120,40'");
  b.SetAttribute(L"dest", L"0,0,20,20");
  EXPECT_EQ(b.FrameImage(0), L"file='qzf/sprite.png' source='0,0,40,40' dest='0,0,20,20'");
  // Never cut, whatever the length of the names.
  std::wstring longname(200, L'x');
  b.SetAttribute(L"animaimage", longname);
  EXPECT_NE(b.FrameImage(1).find(longname), std::wstring::npos);
}

TEST_F(BasesTest, AnimaButtonModes) {
  struct Row { const wchar_t* mode; int frames; int advance_ticks; bool enter; std::vector<int> seen; int rest; };
  // "enterplay" of 5: frames 0..4 once, resting on 4; count 1 stops at the first tick on 0.
  const Row rows[] = {
      {L"enterplay", 5, 7, true, {0, 1, 2, 3, 4}, 4},
      {L"enterplay", 1, 3, true, {0}, 0},
      {L"autoplay", 3, 7, false, {0, 1, 2, 0, 1, 2, 0}, -2},
  };
  for (const Row& r : rows) {
    auto* box = new ui::VBox();
    auto* b = new AnimaButton();
    box->Add(b);
    b->SetAttribute(L"animadelay", L"100");
    b->SetAttribute(L"animasize", L"10,10," + std::to_wstring(r.frames));
    b->SetAttribute(L"animaimage", L"s.png");
    b->SetAttribute(L"animamode", r.mode);
    if (r.enter) {
      ui::EventArgs a;
      a.Type = ui::kEventMouseEnter;
      b->HandleMessageTemplate(a);
    }
    std::vector<int> seen;
    for (int i = 0; i < r.advance_ticks; ++i) {
      clock_.Advance(nbase::TimeDelta::FromMilliseconds(100));
      loop_->RunUntilIdle();
      std::wstring img = b->GetStateImage(ui::kControlStateNormal);
      size_t p = img.find(L"source='");
      if (p == std::wstring::npos) continue;
      int f = std::stoi(img.substr(p + 8)) / 10;
      if (seen.empty() || seen.back() != f || r.rest == -2) seen.push_back(f);
    }
    if (r.rest >= 0) {
      while (!seen.empty() && seen.size() > r.seen.size()) seen.pop_back();
      EXPECT_EQ(seen, r.seen) << win32::WideToUtf8(r.mode) << " " << r.frames;
      EXPECT_EQ(b->current_frame(), -1);
      EXPECT_EQ(b->GetStateImage(ui::kControlStateNormal), b->FrameImage(r.rest));
    } else {
      EXPECT_EQ(seen, r.seen);
    }
    delete box;
  }
}

TEST_F(BasesTest, AnimaButtonWithoutModeNeverPlaysAndImageLateStillAnimates) {
  AnimaButton quiet;
  quiet.SetPlayMode(L"autoplay");  // from creation, without the attribute
  quiet.SetAttribute(L"animaimage", L"s.png");
  clock_.Advance(nbase::TimeDelta::FromMilliseconds(1000));
  loop_->RunUntilIdle();
  EXPECT_EQ(quiet.current_frame(), -1);
  AnimaButton late;
  late.SetAttribute(L"animadelay", L"100");
  late.SetAttribute(L"animamode", L"autoplay");
  clock_.Advance(nbase::TimeDelta::FromMilliseconds(300));
  loop_->RunUntilIdle();
  EXPECT_EQ(late.current_frame(), -1);  // ticks draw nothing without a picture
  late.SetAttribute(L"animaimage", L"s.png");
  clock_.Advance(nbase::TimeDelta::FromMilliseconds(100));
  loop_->RunUntilIdle();
  EXPECT_EQ(late.current_frame(), 0);
}

TEST_F(BasesTest, AdvertLinksOpenOnlyForWebAddresses) {
  struct Row { int kind; const wchar_t* link; bool opened; };
  const Row rows[] = {{1, L"https://www.example.test/a?b=1", true}, {2, L"http://h.test/", true},
                      {1, L"file:///etc/passwd", false}, {2, L"C:\\Windows\\calc.exe", false},
                      {1, L"javascript:alert(1)", false}, {2, L"", false}};
  HWND owner_hwnd = nullptr;
  for (const Row& r : rows) {
    calls.clear();
    const size_t before = win32::ShellExecuteRecords().size();
    auto* toast = nim_comp::Toast::ShowAdvert(owner_hwnd, 77, &BasesTest::Callback, 1, r.kind, L"", r.link);
    ASSERT_NE(toast, nullptr);
    driver_->Click(toast, L"to_advertise");
    // The shell's "open" verb with the address, no parameters and show command 0.
    auto records = win32::ShellExecuteRecords();
    ASSERT_EQ(records.size(), before + (r.opened ? 1u : 0u)) << win32::WideToUtf8(r.link);
    if (r.opened) {
      EXPECT_EQ(records.back().verb, L"open");
      EXPECT_EQ(records.back().file, r.link);
      EXPECT_EQ(records.back().parameters, L"");
      EXPECT_EQ(records.back().show, 0);
    }
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{77, r.kind}}));  // the callback runs anyway
    EXPECT_EQ(driver_->FindWindow(L"Toast"), nullptr);
  }
}

TEST_F(BasesTest, AdvertHoldsItsOwnerDisabledAndCloseReportsMinusOne) {
  class Owner : public ui::Window {
   public:
    std::wstring GetWindowClassName() const override { return L"Owner"; }
  };
  auto* owner = new Owner();
  owner->Create(nullptr, L"owner", 0, 0, true, ui::UiRect(0, 0, 800, 600));
  owner->ShowWindow(true, true);
  calls.clear();
  auto* small = nim_comp::Toast::ShowAdvert(owner->GetHWND(), 5, &BasesTest::Callback, 1, 1, L"", L"");
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(IsWindowEnabled(owner->GetHWND()));
  driver_->Click(small, L"advertise_close");
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{-1, 1}}));
  EXPECT_TRUE(IsWindowEnabled(owner->GetHWND()));
  EXPECT_EQ(GetActiveWindow(), owner->GetHWND());
  // Large advert: the close control follows showClose and stays so on mouse moves.
  auto* large = nim_comp::Toast::ShowAdvert(owner->GetHWND(), 5, &BasesTest::Callback, 0, 2, L"", L"");
  EXPECT_FALSE(large->FindControl(L"advertise_close")->IsVisibleSelf());
  driver_->Enter(large, L"to_advertise");
  EXPECT_FALSE(large->FindControl(L"advertise_close")->IsVisibleSelf());
  driver_->Key(large, VK_ESCAPE);
  EXPECT_EQ(driver_->FindWindow(L"Toast"), nullptr);
  EXPECT_EQ(calls.size(), 1u);  // Escape reports nothing
}

}  // namespace
