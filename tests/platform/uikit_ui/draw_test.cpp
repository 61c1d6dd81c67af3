// Drawing on image surfaces: pixel probes of state strips, corner slices, round corners, state
// colours and CJK text; the image-text parser; a golden picture with tolerance.
#include "kit_fixture.h"
#include "../../support/golden.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace ui;
using kit_test::Pixel;
using kit_test::SkinWnd;

namespace {

class DrawTest : public kit_test::KitTest {
 protected:
  SkinWnd* Build(const std::string& skin) {
    Write("t/draw.xml", skin);
    auto* w = new SkinWnd(L"t", L"draw.xml");
    EXPECT_NE(w->Create(nullptr, L"draw", 0, 0), nullptr);
    w->ShowWindow(true, false);
    return w;
  }
};

// A 3-state strip: 20 x 10 per state, red, green, blue.
uint32_t Strip(int x, int) { return x < 20 ? 0xFFFF0000 : x < 40 ? 0xFF00FF00 : 0xFF0000FF; }

TEST_F(DrawTest, StateImageFromAStripFollowsTheState) {
  WritePng("t/strip.png", 60, 10, Strip);
  SkinWnd* w = Build(R"(<Window size="100,40"><VBox bkcolor="#FF000000">
    <Button name="b" width="40" height="20"
      normalimage="file='t/strip.png' source='0,0,20,10'"
      hotimage="file = 't/strip.png' source = '20,0,40,10'"
      pushedimage="file='t/strip.png' source='40,0,60,10'"/></VBox></Window>)");
  auto probe = [&] {
    cairo_surface_t* s = w->RenderToSurface();
    uint32_t p = Pixel(s, 20, 10);
    cairo_surface_destroy(s);
    return p;
  };
  EXPECT_EQ(probe(), 0xFFFF0000u);
  driver_->Enter(w, L"b");
  EXPECT_EQ(probe(), 0xFF00FF00u);
  driver_->Down(w, L"b");
  EXPECT_EQ(probe(), 0xFF0000FFu);
  driver_->Up(w, L"b");
  EXPECT_EQ(probe(), 0xFF00FF00u);
  w->FindControl(L"b")->SetEnabled(false);
  EXPECT_EQ(probe(), 0xFFFF0000u);  // no disabled image: the normal one
}

TEST_F(DrawTest, CornerSlicesKeepTheirSizeWhenStretched) {
  // 10 x 10 picture: a 2-pixel white frame around black.
  WritePng("t/frame.png", 10, 10, [](int x, int y) {
    return (x < 2 || y < 2 || x >= 8 || y >= 8) ? 0xFFFFFFFF : 0xFF000000;
  });
  SkinWnd* w = Build(R"(<Window size="100,100"><VBox>
    <Control name="c" width="100" height="100" bkimage="file='t/frame.png' corner='2,2,2,2'"/></VBox></Window>)");
  cairo_surface_t* s = w->RenderToSurface();
  EXPECT_EQ(Pixel(s, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Pixel(s, 1, 50), 0xFFFFFFFFu);   // the edge stays 2 pixels wide
  EXPECT_EQ(Pixel(s, 3, 50), 0xFF000000u);   // not scaled to 20
  EXPECT_EQ(Pixel(s, 50, 98), 0xFFFFFFFFu);
  EXPECT_EQ(Pixel(s, 50, 50), 0xFF000000u);
  cairo_surface_destroy(s);
}

TEST_F(DrawTest, DestAndFadePlaceAndBlendThePicture) {
  WritePng("t/red.png", 4, 4, [](int, int) { return 0xFFFF0000; });
  SkinWnd* w = Build(R"(<Window size="60,60"><VBox bkcolor="#FF000000">
    <Control name="c" width="60" height="60" bkimage="file='t/red.png' dest='10,10,20,20' fade='128'"/></VBox></Window>)");
  cairo_surface_t* s = w->RenderToSurface();
  EXPECT_EQ(Pixel(s, 5, 5), 0xFF000000u);
  uint32_t p = Pixel(s, 15, 15);
  EXPECT_NEAR((int)((p >> 16) & 0xFF), 128, 2);
  EXPECT_EQ(Pixel(s, 25, 25), 0xFF000000u);
  cairo_surface_destroy(s);
}

TEST_F(DrawTest, RoundCornersAreTransparent) {
  SkinWnd* w = Build(R"(<Window size="100,60" roundcorner="10,10"><VBox bkcolor="#FF20202F"/></Window>)");
  cairo_surface_t* s = w->RenderToSurface();
  EXPECT_EQ(Pixel(s, 0, 0) >> 24, 0u);
  EXPECT_EQ(Pixel(s, 99, 59) >> 24, 0u);
  EXPECT_EQ(Pixel(s, 50, 30), 0xFF20202Fu);
  EXPECT_EQ(Pixel(s, 10, 0), 0xFF20202Fu);
  cairo_surface_destroy(s);
}

TEST_F(DrawTest, StateColoursAndNamedColours) {
  SkinWnd* w = Build(R"(<Window size="100,40"><VBox>
    <Button name="b" height="40" normalcolor="ground" hotcolor="accent" pushedcolor="warning"/></VBox></Window>)");
  auto probe = [&] {
    cairo_surface_t* s = w->RenderToSurface();
    uint32_t p = Pixel(s, 50, 20);
    cairo_surface_destroy(s);
    return p;
  };
  EXPECT_EQ(probe(), 0xFF16171Du);
  driver_->Enter(w, L"b");
  EXPECT_EQ(probe(), 0xFF00FFEEu);
  driver_->Down(w, L"b");
  EXPECT_EQ(probe(), 0xFFFFC43Bu);
}

TEST_F(DrawTest, CjkTextIsInked) {
  SkinWnd* w = Build(R"(<Window size="200,40"><VBox bkcolor="#FF000000">
    <Label name="l" text="全部加速器" font="system_14" normaltextcolor="white"/></VBox></Window>)");
  cairo_surface_t* s = w->RenderToSurface();
  int inked = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x)
      if (((Pixel(s, x, y) >> 16) & 0xFF) > 128) ++inked;
  cairo_surface_destroy(s);
  EXPECT_GT(inked, 60);
  // Five CJK characters at 14 px take about 70 px: measured, not guessed.
  UiSize size = MeasureText(L"全部加速器", GlobalManager::GetPangoFont(L"system_14"), 0, DT_SINGLELINE_);
  EXPECT_GE(size.cx, 60);
  EXPECT_LE(size.cx, 80);
}

// Each thread that draws text keeps fonts of its own for as long as it lives: a program whose
// other thread still holds fonts when it ends leaves normally, without an abort in the text
// caches' teardown nor a leak report (the child process runs the body and exits).
TEST_F(DrawTest, ProgramEndsNormallyWhileAnotherThreadStillHoldsFonts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SkinWnd* w = Build(R"(<Window size="200,40"><VBox bkcolor="#FF000000">
          <Label name="l" text="全部加速器" font="system_14" normaltextcolor="white"/></VBox></Window>)");
        cairo_surface_destroy(w->RenderToSurface());
        std::promise<int> measured;
        std::thread([&measured] {
          UiSize size = MeasureText(L"全部加速器", GlobalManager::GetPangoFont(L"system_14"), 0, DT_SINGLELINE_);
          measured.set_value(size.cx);
          for (;;) pause();
        }).detach();
        std::future<int> width = measured.get_future();
        if (width.wait_for(std::chrono::seconds(60)) != std::future_status::ready) _exit(3);
        exit(width.get() > 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DrawTest, EllipsisKeepsTextInsideItsWidth) {
  SkinWnd* w = Build(R"(<Window size="300,40"><VBox bkcolor="#FF000000">
    <HBox><Label name="l" width="60" text="a long text that does not fit at all" endellipsis="true" normaltextcolor="white"/></HBox></VBox></Window>)");
  cairo_surface_t* s = w->RenderToSurface();
  int beyond = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 61; x < 300; ++x)
      if (((Pixel(s, x, y) >> 16) & 0xFF) > 64) ++beyond;
  cairo_surface_destroy(s);
  EXPECT_EQ(beyond, 0);
}

TEST_F(DrawTest, MissingPictureIsLoggedOnceAndTheRestIsDrawn) {
  SkinWnd* w = Build(R"(<Window size="100,40"><VBox bkcolor="#FF102030">
    <Control name="a" height="20" bkimage="t/none.png"/><Control name="b" height="20" bkimage="t/none.png"/></VBox></Window>)");
  cairo_surface_t* s = w->RenderToSurface();
  EXPECT_EQ(Pixel(s, 50, 10), 0xFF102030u);
  cairo_surface_destroy(s);
  s = w->RenderToSurface();
  cairo_surface_destroy(s);
  int lines = 0;
  for (auto& l : GlobalManager::LoggedLines())
    if (l.find(L"t/none.png") != std::wstring::npos) ++lines;
  EXPECT_EQ(lines, 1);
}

struct ImageTextCase {
  const wchar_t* text;
  bool ok;
  const wchar_t* file;
  bool source;
  UiRect src;
  int fade;
};

TEST(ImageText, ParsesTheKitsImageTexts) {
  const ImageTextCase cases[] = {
      {L"a.png", true, L"a.png", false, {}, 255},
      {L"file='a.png' source='1,2,3,4'", true, L"a.png", true, {1, 2, 3, 4}, 255},
      {L"file = 'a.png'  source = '1, 2, 3, 4' fade='100'", true, L"a.png", true, {1, 2, 3, 4}, 100},
      {L"file=\"b.png\" corner='1,1,1,1'", true, L"b.png", false, {}, 255},
      {L"file='a.png' source='1,2,3'", false, L"", false, {}, 255},
      {L"file='a.png' fade='300'", false, L"", false, {}, 255},
      {L"file='a.png", false, L"", false, {}, 255},
      {L"file=a.png", false, L"", false, {}, 255},
  };
  for (const auto& c : cases) {
    ImageAttribute a;
    bool ok = a.Parse(c.text);
    EXPECT_EQ(ok, c.ok) << win32::WideToUtf8(c.text);
    if (!ok || !c.ok) continue;
    EXPECT_EQ(a.file, c.file);
    EXPECT_EQ(a.has_source, c.source);
    if (c.source) {
      EXPECT_EQ(a.source, c.src);
    }
    EXPECT_EQ(a.fade, c.fade);
  }
}

// A golden picture of a small window. KESTRUN_UPDATE_GOLDEN=1 rewrites it (see the message).
TEST_F(DrawTest, GoldenDialogWithinTolerance) {
  SkinWnd* w = Build(R"(<Window size="160,80" roundcorner="8,8"><VBox bkcolor="#FF20202F" padding="10,10,10,10" childmargin="8">
    <Control height="20" bkcolor="accent" borderround="8,8"/>
    <HBox childmargin="8"><Control bkcolor="warning"/><Control bkcolor="#FF5BE49F" bordersize="2" bordercolor="white"/></HBox>
  </VBox></Window>)");
  cairo_surface_t* got = w->RenderToSurface();
  kestest::ExpectLikeGolden(got, std::string(KESTRUN_SOURCE_DIR) + "/tests/platform/uikit_ui/golden/dialog.png");
  cairo_surface_destroy(got);
}

TEST_F(DrawTest, SnapshotDirGetsAPictureWhenShownAndBeforeClosing) {
  std::string dir = root_ + "/shots";
  std::filesystem::create_directories(dir);
  setenv("KESTRUN_UI_SNAPSHOT_DIR", dir.c_str(), 1);
  SkinWnd* w = Build(R"(<Window size="50,20"><VBox bkcolor="accent"/></Window>)");
  w->Close(0);
  loop_->RunUntilIdle();
  unsetenv("KESTRUN_UI_SNAPSHOT_DIR");
  int shown = 0, closed = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.find("SkinWnd-show.png") != std::string::npos) ++shown;
    if (n.find("SkinWnd-close.png") != std::string::npos) ++closed;
  }
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(closed, 1);
}

// The picture of a showing is taken once the window has been painted, not at ShowWindow: what
// the code puts in right after showing it (the repair popup fills its box after showing itself)
// is in it. A window closed before that gets its showing's picture before its closing's.
TEST_F(DrawTest, SnapshotDirShowPictureHoldsWhatTheCodeAddedAfterShowing) {
  std::string dir = root_ + "/shots";
  std::filesystem::create_directories(dir);
  setenv("KESTRUN_UI_SNAPSHOT_DIR", dir.c_str(), 1);
  SkinWnd* w = Build(R"(<Window size="50,20"><VBox name="holder"/></Window>)");
  auto* filled = new ui::Control();
  filled->SetBkColor(L"accent");
  dynamic_cast<ui::Box*>(w->FindControl(L"holder"))->Add(filled);
  loop_->RunUntilIdle();
  SkinWnd* quick = Build(R"(<Window size="50,20"><VBox bkcolor="warning"/></Window>)");
  quick->Close(0);
  loop_->RunUntilIdle();
  unsetenv("KESTRUN_UI_SNAPSHOT_DIR");
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(names[0].find("-show.png"), std::string::npos) << names[0];
  EXPECT_NE(names[1].find("-show.png"), std::string::npos) << names[1];
  EXPECT_NE(names[2].find("-close.png"), std::string::npos) << names[2];
  cairo_surface_t* s = cairo_image_surface_create_from_png((dir + "/" + names[0]).c_str());
  EXPECT_EQ(Pixel(s, 25, 10), 0xFF00FFEEu) << "the control added after ShowWindow";
  cairo_surface_destroy(s);
}

}  // namespace
