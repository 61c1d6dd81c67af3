// Layout: skin fragments to control rectangles, one table, at 100 % and at 150 %.
#include "kit_fixture.h"

using namespace ui;

namespace {

struct LayoutCase {
  const char* name;
  const char* skin;                                  // the root's children, inside a 400 x 300 window
  std::vector<std::pair<const char*, UiRect>> expect;  // control name -> rectangle
};

const LayoutCase kCases[] = {
    {"fixed_in_vbox",
     R"(<VBox><Control name="a" height="40"/><Control name="b" height="60"/></VBox>)",
     {{"a", {0, 0, 400, 40}}, {"b", {0, 40, 400, 100}}}},
    {"stretch_shares_rest",
     R"(<VBox><Control name="a" height="100"/><Control name="b"/><Control name="c"/></VBox>)",
     {{"a", {0, 0, 400, 100}}, {"b", {0, 100, 400, 200}}, {"c", {0, 200, 400, 300}}}},
    {"childmargin_and_padding",
     R"(<VBox padding="10,20,10,20" childmargin="5"><Control name="a" height="50"/><Control name="b" height="50"/></VBox>)",
     {{"a", {10, 20, 390, 70}}, {"b", {10, 75, 390, 125}}}},
    {"margin",
     R"(<VBox><Control name="a" height="50" margin="5,6,7,8"/><Control name="b" height="10"/></VBox>)",
     {{"a", {5, 6, 393, 56}}, {"b", {0, 64, 400, 74}}}},
    {"hbox_fixed_stretch",
     R"(<HBox><Control name="a" width="100"/><Control name="b"/><Control name="c" width="50"/></HBox>)",
     {{"a", {0, 0, 100, 300}}, {"b", {100, 0, 350, 300}}, {"c", {350, 0, 400, 300}}}},
    {"hidden_takes_no_room",
     R"(<HBox><Control name="a" width="100" visible="false"/><Control name="b" width="50"/></HBox>)",
     {{"b", {0, 0, 50, 300}}}},
    {"min_and_max_of_stretch",
     R"(<HBox><Control name="a" maxwidth="100"/><Control name="b"/><Control name="c" minwidth="250"/></HBox>)",
     {{"a", {0, 0, 100, 300}}, {"b", {100, 0, 150, 300}}, {"c", {150, 0, 400, 300}}}},
    {"align_in_box",
     R"(<Box><Control name="a" width="100" height="50" halign="center" valign="center"/><Control name="b" width="40" height="20" halign="right" valign="bottom"/></Box>)",
     {{"a", {150, 125, 250, 175}}, {"b", {360, 280, 400, 300}}}},
    {"cross_axis_align_in_vbox",
     R"(<VBox><Control name="a" width="100" height="20" halign="right"/><Control name="b" width="100" height="20" halign="center"/></VBox>)",
     {{"a", {300, 0, 400, 20}}, {"b", {150, 20, 250, 40}}}},
    {"float_pos",
     R"(<VBox><Control name="a" height="40"/><Control name="f" float="true" margin="30,40,0,0" width="20" height="10"/><Control name="b" height="40"/></VBox>)",
     {{"a", {0, 0, 400, 40}}, {"f", {30, 40, 50, 50}}, {"b", {0, 40, 400, 80}}}},
    {"pos_attribute",
     R"(<Box><Control name="p" pos="10,20,110,70"/></Box>)",
     {{"p", {10, 20, 110, 70}}}},
    {"auto_height_from_children",
     R"(<VBox><VBox name="auto" height="auto" padding="0,5,0,5"><Control name="a" height="30"/><Control name="b" height="20"/></VBox><Control name="rest"/></VBox>)",
     {{"auto", {0, 0, 400, 60}}, {"a", {0, 5, 400, 35}}, {"rest", {0, 60, 400, 300}}}},
    {"tile_rows",
     R"(<TileBox itemsize="100,50" childmargin="10"><Control name="t0"/><Control name="t1"/><Control name="t2"/><Control name="t3"/></TileBox>)",
     {{"t0", {0, 0, 100, 50}}, {"t1", {110, 0, 210, 50}}, {"t2", {220, 0, 320, 50}}, {"t3", {0, 60, 100, 110}}}},
    {"tile_columns",
     R"(<TileBox itemsize="100,50" columns="2"><Control name="t0"/><Control name="t1"/><Control name="t2"/></TileBox>)",
     {{"t0", {0, 0, 100, 50}}, {"t1", {100, 0, 200, 50}}, {"t2", {0, 50, 100, 100}}}},
};

class LayoutTable : public kit_test::KitTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTable, SkinFragmentGivesRectangles) {
  const LayoutCase& c = GetParam();
  Write("t/layout.xml", std::string("<Window size=\"400,300\">") + c.skin + "</Window>");
  auto* w = new kit_test::SkinWnd(L"t", L"layout.xml");
  ASSERT_NE(w->Create(nullptr, L"layout", 0, 0), nullptr);
  w->ShowWindow(true, false);
  for (auto& [name, rc] : c.expect) {
    Control* ctl = w->FindControl(win32::Utf8ToWide(name));
    ASSERT_NE(ctl, nullptr) << name;
    EXPECT_EQ(ctl->GetPos(), rc) << c.name << ": " << name << " at " << ctl->GetPos().left << ","
                                 << ctl->GetPos().top << "," << ctl->GetPos().right << ","
                                 << ctl->GetPos().bottom;
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, LayoutTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutTable, ScaledAt150PercentWhenAdapting) {
  GlobalManager::SetDpiScale(150);
  GlobalManager::SetAdaptDpi(true);
  Write("t/dpi.xml", R"(<Window size="400,300" roundcorner="5,5"><VBox padding="3,3,3,3"><Control name="a" height="41" margin="1,1,1,1"/></VBox></Window>)");
  auto* w = new kit_test::SkinWnd(L"t", L"dpi.xml");
  ASSERT_NE(w->Create(nullptr, L"dpi", 0, 0), nullptr);
  w->ShowWindow(true, false);
  EXPECT_EQ(w->GetWindowRect().GetWidth(), 600);
  EXPECT_EQ(w->GetWindowRect().GetHeight(), 450);
  // MulDiv rounding: 41 * 1.5 = 61.5 -> 62; 3 -> 5 (4.5 rounded away from zero); 1 -> 2.
  EXPECT_EQ(w->FindControl(L"a")->GetPos(), UiRect(5 + 2, 5 + 2, 600 - 5 - 2, 5 + 2 + 62));
  EXPECT_EQ(w->GetRoundCorner(), (UiSize{8, 8}));
  EXPECT_EQ(ui::MulDiv(5, 150, 100), 8);
  EXPECT_EQ(ui::MulDiv(-5, 150, 100), -8);
}

TEST_F(LayoutTable, SkinsStayAt100PercentWhileAdaptationIsOff) {
  GlobalManager::SetDpiScale(150);
  GlobalManager::SetAdaptDpi(false);
  Write("t/dpi.xml", R"(<Window size="400,300"><VBox><Control name="a" height="41"/></VBox></Window>)");
  auto* w = new kit_test::SkinWnd(L"t", L"dpi.xml");
  ASSERT_NE(w->Create(nullptr, L"dpi", 0, 0), nullptr);
  w->ShowWindow(true, false);
  EXPECT_EQ(w->GetWindowRect().GetWidth(), 400);
  EXPECT_EQ(w->FindControl(L"a")->GetPos(), UiRect(0, 0, 400, 41));
}

TEST_F(LayoutTable, ScrollBoxScrollsPastItsHeight) {
  std::string items;
  for (int i = 0; i < 10; ++i) items += "<Control name=\"i" + std::to_string(i) + "\" height=\"50\"/>";
  Write("t/scroll.xml", "<Window size=\"200,120\"><VScrollableBox name=\"s\" vscrollunit=\"30\">" + items + "</VScrollableBox></Window>");
  auto* w = new kit_test::SkinWnd(L"t", L"scroll.xml");
  ASSERT_NE(w->Create(nullptr, L"s", 0, 0), nullptr);
  w->ShowWindow(true, false);
  auto* s = dynamic_cast<ScrollableBox*>(w->FindControl(L"s"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetScrollRange().cy, 500 - 120);
  int changes = 0;
  s->AttachScrollChange([&](EventArgs*) { ++changes; return true; });
  driver_->Wheel(w, L"i0", -WHEEL_DELTA);
  EXPECT_EQ(s->GetScrollPos().cy, 30);
  EXPECT_EQ(w->FindControl(L"i0")->GetPos().top, -30);
  s->SetScrollPosY(10000);
  EXPECT_EQ(s->GetScrollPos().cy, 380);
  EXPECT_EQ(w->FindControl(L"i9")->GetPos().bottom, 120);
  EXPECT_EQ(changes, 2);
  driver_->Wheel(w, L"i9", WHEEL_DELTA);
  EXPECT_EQ(s->GetScrollPos().cy, 350);
}

}  // namespace
