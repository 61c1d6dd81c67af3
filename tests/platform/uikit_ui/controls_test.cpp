// Controls and events: the handler chain, option groups, check boxes, lists of 1000, combo
// (its drop-down list against a golden picture), rich edit, attributes kept, animated GIFs on
// the virtual clock.
#include "kit_fixture.h"
#include "../../support/golden.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

using namespace ui;
using kit_test::SkinWnd;

namespace {

// The golden picture's text in the project's fonts.
const bool kFontsConfSet = (setenv("FONTCONFIG_FILE", KESTRUN_FONTS_CONF, 1), true);

class ControlsTest : public kit_test::KitTest {
 protected:
  SkinWnd* Build(const std::string& skin, const std::wstring& cls = L"Controls") {
    Write("t/c.xml", skin);
    auto* w = new SkinWnd(L"t", L"c.xml", cls);
    EXPECT_NE(w->Create(nullptr, cls.c_str(), 0, 0), nullptr);
    w->ShowWindow(true, true);
    return w;
  }
};

struct EventCase {
  const char* action;
  std::vector<std::string> events;  // of the button "b", in order
};

TEST_F(ControlsTest, InputRaisesEventsInOrder) {
  const EventCase cases[] = {
      {"enter", {"mouseenter"}},
      {"click", {"mouseenter", "buttondown", "setfocus", "buttonup", "click"}},
      {"double", {"doubleclick"}},
      {"leave", {"mouseenter", "mouseleave"}},
  };
  for (const auto& c : cases) {
    SkinWnd* w = Build(R"(<Window size="200,100"><VBox><Button name="b" height="40"/><Button name="other" height="40"/></VBox></Window>)");
    std::vector<std::string> seen;
    w->FindControl(L"b")->AttachAllEvents([&](EventArgs* a) {
      if (a->Type != kEventMouseMove) seen.push_back(EventTypeName(a->Type));
      return true;
    });
    std::string act = c.action;
    if (act == "enter") driver_->Enter(w, L"b");
    if (act == "click") driver_->Click(w, L"b");
    if (act == "double") driver_->DoubleClick(w, L"b");
    if (act == "leave") {
      driver_->Enter(w, L"b");
      driver_->Leave(w);
    }
    std::vector<std::string> want = c.events;
    // Focus is given before the button-down handlers run.
    if (act == "click") want = {"mouseenter", "setfocus", "buttondown", "buttonup", "click"};
    EXPECT_EQ(seen, want) << act;
    w->Destroy();
  }
}

TEST_F(ControlsTest, FalseStopsTheChainAndBubblingReachesTheRoot) {
  SkinWnd* w = Build(R"(<Window size="200,100"><VBox name="root"><HBox name="row" height="40"><Button name="b"/></HBox></VBox></Window>)");
  std::vector<std::string> order;
  Control* b = w->FindControl(L"b");
  b->AttachClick([&](EventArgs*) { order.push_back("first"); return true; });
  b->AttachClick([&](EventArgs*) { order.push_back("second"); return true; });
  w->FindControl(L"row")->AttachBubbledEvent(kEventClick, [&](EventArgs* a) {
    order.push_back("row:" + win32::WideToUtf8(a->pSender->GetName()));
    return true;
  });
  driver_->Click(w, L"b");
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "row:b"}));
  order.clear();
  b->AttachEvent(kEventClick, [&](EventArgs*) { order.push_back("stop"); return false; });
  driver_->Click(w, L"b");
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "stop"}));
}

TEST_F(ControlsTest, DisabledAndHiddenControlsTakeNoClick) {
  SkinWnd* w = Build(R"(<Window size="200,100"><VBox><Button name="b" height="40" enabled="false"/><Button name="h" height="40" visible="false"/></VBox></Window>)");
  int clicks = 0;
  w->FindControl(L"b")->AttachClick([&](EventArgs*) { ++clicks; return true; });
  w->FindControl(L"h")->AttachClick([&](EventArgs*) { ++clicks; return true; });
  driver_->Click(w, L"b");
  driver_->ClickAt(w, 100, 60);
  EXPECT_EQ(clicks, 0);
  w->FindControl(L"b")->SetEnabled(true);
  driver_->Click(w, L"b");
  EXPECT_EQ(clicks, 1);
}

TEST_F(ControlsTest, OptionGroupKeepsOneSelected) {
  SkinWnd* w = Build(R"(<Window size="300,40"><HBox>
    <Option name="o1" group="g" selected="true"/><Option name="o2" group="g"/><Option name="o3" group="g"/>
    <CheckBox name="cb"/></HBox></Window>)");
  auto* o1 = dynamic_cast<Option*>(w->FindControl(L"o1"));
  auto* o2 = dynamic_cast<Option*>(w->FindControl(L"o2"));
  auto* o3 = dynamic_cast<Option*>(w->FindControl(L"o3"));
  std::vector<std::string> ev;
  for (Option* o : {o1, o2, o3}) {
    o->AttachSelect([&, o](EventArgs*) { ev.push_back("select:" + win32::WideToUtf8(o->GetName())); return true; });
    o->AttachUnSelect([&, o](EventArgs*) { ev.push_back("unselect:" + win32::WideToUtf8(o->GetName())); return true; });
  }
  driver_->Click(w, L"o2");
  EXPECT_FALSE(o1->IsSelected());
  EXPECT_TRUE(o2->IsSelected());
  EXPECT_FALSE(o3->IsSelected());
  EXPECT_EQ(ev, (std::vector<std::string>{"unselect:o1", "select:o2"}));
  driver_->Click(w, L"o2");  // clicking the selected one keeps it
  EXPECT_TRUE(o2->IsSelected());
  auto* cb = dynamic_cast<CheckBox*>(w->FindControl(L"cb"));
  driver_->Click(w, L"cb");
  EXPECT_TRUE(cb->IsSelected());
  driver_->Click(w, L"cb");
  EXPECT_FALSE(cb->IsSelected());
}

TEST_F(ControlsTest, UnknownAttributesAreKeptAndLoggedOnce) {
  SkinWnd* w = Build(R"(<Window size="100,40"><VBox><Control name="a" wibble="1" height="x"/><Control name="b" wibble="2"/></VBox></Window>)");
  EXPECT_EQ(w->FindControl(L"a")->GetAttribute(L"wibble"), L"1");
  EXPECT_EQ(w->FindControl(L"b")->GetAttribute(L"wibble"), L"2");
  int unknown = 0, bad = 0;
  for (auto& l : GlobalManager::LoggedLines()) {
    if (l.find(L"unknown attribute 'wibble'") != std::wstring::npos) ++unknown;
    if (l.find(L"bad value 'x'") != std::wstring::npos) ++bad;
  }
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(bad, 1);
  // The bad height left the control's height as it was: it stretches.
  EXPECT_EQ(w->FindControl(L"a")->GetFixedHeight(), DUI_LENGTH_STRETCH);
}

TEST_F(ControlsTest, ClassAttributesApplyBeforeTheElementsOwn) {
  SkinWnd* w = Build(R"(<Window size="100,100"><VBox><Button name="a" class="btn_accent"/><Button name="b" class="btn_accent" height="50"/></VBox></Window>)");
  EXPECT_EQ(w->FindControl(L"a")->GetFixedHeight(), 30);
  EXPECT_EQ(w->FindControl(L"b")->GetFixedHeight(), 50);
  EXPECT_EQ(w->FindControl(L"a")->GetBkColorValue(), 0xFF00FFEEu);
}

TEST_F(ControlsTest, ListOfAThousandSelectsScrollsAndKeys) {
  SkinWnd* w = Build(R"(<Window size="200,300"><VBox><ListBox name="list" vscrollunit="40"/></VBox></Window>)");
  auto* list = dynamic_cast<ListBox*>(w->FindControl(L"list"));
  for (int i = 0; i < 1000; ++i) {
    auto* item = new ListContainerElement();
    item->SetName(L"item" + std::to_wstring(i));
    item->SetFixedHeight(30);
    list->Add(item);
  }
  w->EnsureLayout();
  EXPECT_EQ(list->GetScrollRange().cy, 1000 * 30 - 300);
  std::vector<std::pair<int, int>> selects;
  list->AttachSelect([&](EventArgs* a) { selects.push_back({(int)a->wParam, (int)a->lParam}); return true; });
  driver_->Click(w, L"item3");
  EXPECT_EQ(list->GetCurSel(), 3);
  EXPECT_TRUE(dynamic_cast<ListContainerElement*>(list->GetItemAt(3))->IsSelected());
  list->SelectItem(999);
  EXPECT_EQ(list->GetScrollPos().cy, 1000 * 30 - 300);  // the chosen item scrolled into view
  EXPECT_FALSE(dynamic_cast<ListContainerElement*>(list->GetItemAt(3))->IsSelected());
  driver_->Key(w, VK_UP);  // the focus is on item3 (clicked), which hands keys to its list
  EXPECT_EQ(list->GetCurSel(), 998);
  EXPECT_EQ(selects, (std::vector<std::pair<int, int>>{{3, -1}, {999, 3}, {998, 999}}));
  list->RemoveAt(0);
  EXPECT_EQ(list->GetCurSel(), 997);
  EXPECT_EQ(dynamic_cast<ListContainerElement*>(list->GetItemAt(997))->GetIndex(), 997);
  cairo_surface_destroy(w->RenderToSurface());  // only the visible items are painted
}

// A list longer than its box draws its scroll bar unless the skin says vscrollbar="false"
// (it still scrolls by the wheel).
TEST_F(ControlsTest, VScrollBarFalseScrollsWithoutDrawingTheBar) {
  int n = 0;
  for (const char* attr : {"", R"(vscrollbar="true")", R"(vscrollbar="false")"}) {
    std::string file = "bar" + std::to_string(++n) + ".xml";  // skins are cached by path
    Write("t/" + file, std::string(R"(<Window size="100,60"><VBox bkcolor="#FF000000"><ListBox name="l" )") + attr +
                           "/></VBox></Window>");
    auto* w = new SkinWnd(L"t", win32::Utf8ToWide(file));
    ASSERT_NE(w->Create(nullptr, L"bar", 0, 0), nullptr);
    auto* l = dynamic_cast<ListBox*>(w->FindControl(L"l"));
    for (int i = 0; i < 5; ++i) {
      auto* item = new ListContainerElement();
      item->SetFixedHeight(30);
      l->Add(item);
    }
    cairo_surface_t* s = w->RenderToSurface();
    bool drawn = kit_test::Pixel(s, 97, 5) != 0xFF000000u;
    EXPECT_EQ(drawn, std::string(attr).find("false") == std::string::npos) << attr;
    cairo_surface_destroy(s);
    w->Destroy();
  }
}

TEST_F(ControlsTest, HideSelectDrawsTheSelectedItemAsNormal) {
  WritePng("t/sel.png", 4, 4, [](int, int) { return 0xFFFF0000; });
  SkinWnd* w = Build(R"(<Window size="100,60"><VBox bkcolor="#FF000000"><ListBox name="l">
    <ListContainerElement name="a" height="30" selectednormalimage="t/sel.png"/>
    <ListContainerElement name="b" height="30" hideselect="true" selectednormalimage="t/sel.png"/></ListBox></VBox></Window>)");
  auto* l = dynamic_cast<ListBox*>(w->FindControl(L"l"));
  l->SelectItem(0);
  cairo_surface_t* s = w->RenderToSurface();
  EXPECT_EQ(kit_test::Pixel(s, 50, 15), 0xFFFF0000u);
  cairo_surface_destroy(s);
  l->SelectItem(1);
  s = w->RenderToSurface();
  EXPECT_EQ(kit_test::Pixel(s, 50, 45), 0xFF000000u);
  cairo_surface_destroy(s);
}

TEST_F(ControlsTest, ComboDropsAListWindowAndTakesTheChoice) {
  SkinWnd* w = Build(R"(<Window size="200,200"><VBox><Combo name="combo" height="30">
    <ListContainerElement name="c0" height="30"><Label name="l0" text="电信" mouse="false"/></ListContainerElement>
    <ListContainerElement name="c1" height="30"><Label name="l1" text="联通" mouse="false"/></ListContainerElement>
    </Combo></VBox></Window>)");
  auto* combo = dynamic_cast<Combo*>(w->FindControl(L"combo"));
  ASSERT_NE(combo, nullptr);
  int selected = -1;
  combo->AttachSelect([&](EventArgs* a) { selected = (int)a->wParam; return true; });
  driver_->Click(w, L"combo");
  ASSERT_TRUE(combo->IsDropped());
  Window* drop = driver_->FindWindow(L"ComboWnd");
  ASSERT_NE(drop, nullptr);
  driver_->Click(drop, L"c1");
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(driver_->FindWindow(L"ComboWnd"), nullptr);
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(combo->GetCurSel(), 1);
  // Dropped again, then closed by the focus leaving: nothing chosen.
  driver_->Click(w, L"combo");
  ASSERT_TRUE(combo->IsDropped());
  driver_->Deactivate();
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(combo->GetCurSel(), 1);
}

// A combo's drop-down list of items made of child controls (a mark, a label) that also carry
// their text for the combo, classed in code as the chooser's line groups are, on a list whose
// ground is black: each item shows its text once, where its label puts it, on the item colours
// of its class, its mark found in the combo window's skin folder; the list as wide as the
// combo's drop box. Golden picture: KESTRUN_UPDATE_GOLDEN=1 rewrites it.
TEST_F(ControlsTest, ComboListDrawsItemsOfChildControlsOnceOnTheirClassColours) {
  ASSERT_TRUE(kFontsConfSet);
  ui::GlobalManager::AddClass(L"listitem", LR"(height="30" normalcolor="#FF363642" hotcolor="#FF41414E" )"
                                           LR"(selectednormalcolor="#FF343540" normaltextcolor="white50" textpadding="6,0,6,0")");
  WritePng("qzf/mark_icon/mark.png", 18, 18, [](int x, int y) {
    return (x - 9) * (x - 9) + (y - 9) * (y - 9) <= 64 ? 0xFF00FFEEu : 0u;
  });
  Write("qzf/item.xml", R"(<Window><ListContainerElement name="item" width="134" height="32"><HBox mouse="false">
    <Control name="mark" width="18" height="18" margin="10,0,0,0" valign="center" mouse="false" bkimage="mark_icon/mark.png"/>
    <Label name="text" width="auto" height="32" margin="8,0,0,0" mouse="false" normaltextcolor="white" text=""/>
    </HBox></ListContainerElement></Window>)");
  Write("qzf/chooser.xml", R"(<Window size="300,240"><VBox bkcolor="ground" padding="20,20,20,20">
    <Combo name="combo" width="140" height="30" dropboxsize="140,180" textpadding="10,0,30,0" normaltextcolor="white" bkcolor="#FF20202F"/>
    </VBox></Window>)");
  auto* w = new SkinWnd(L"qzf", L"chooser.xml");
  ASSERT_NE(w->Create(nullptr, L"chooser", 0, 0), nullptr);
  w->ShowWindow(true, true);
  auto* combo = dynamic_cast<Combo*>(w->FindControl(L"combo"));
  ASSERT_NE(combo, nullptr);
  ListBox* list = combo->GetListBox();
  list->SetAttribute(L"padding", L"0,12,0,0");
  list->SetAttribute(L"bkcolor", L"#FF000000");
  const wchar_t* names[] = {L"中部专线", L"华南专线", L"北方专线", L"西南专线", L"东南专线"};
  for (const wchar_t* name : names) {
    WindowBuilder builder;
    auto* entry = dynamic_cast<ListContainerElement*>(builder.Create(L"qzf\\item.xml"));
    ASSERT_NE(entry, nullptr);
    entry->SetClass(L"listitem");
    entry->SetText(name);
    combo->Add(entry);
    dynamic_cast<Label*>(entry->FindSubControl(L"text"))->SetText(name);
  }
  combo->SelectItem(1, false);
  EXPECT_EQ(combo->GetText(), L"华南专线");
  EXPECT_EQ(list->GetItemAt(0)->GetFixedHeight(), 30) << "the class applies when set in code";
  driver_->Click(w, L"combo");
  Window* drop = driver_->FindWindow(L"ComboWnd");
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(drop->GetWindowRect().GetWidth(), 140);
  EXPECT_EQ(drop->GetWindowRect().GetHeight(), 180);
  cairo_surface_t* s = drop->RenderToSurface();
  EXPECT_EQ(kit_test::Pixel(s, 19, 12 + 15), 0xFF00FFEEu) << "the item's mark";
  EXPECT_EQ(kit_test::Pixel(s, 130, 12 + 30 + 5), 0xFF343540u) << "the chosen item's colour";
  EXPECT_EQ(kit_test::Pixel(s, 130, 12 + 5), 0xFF363642u) << "an item's colour";
  kestest::ExpectLikeGolden(s, std::string(KESTRUN_SOURCE_DIR) + "/tests/platform/uikit_ui/golden/combo_list.png");
  cairo_surface_destroy(s);
}

TEST_F(ControlsTest, RichEditTypingSelectionClipboardAndLimit) {
  SkinWnd* w = Build(R"(<Window size="300,200"><VBox>
    <RichEdit name="one" height="30" limittext="5" prompttext="请输入"/>
    <RichEdit name="multi" height="100" multiline="true" readonly="false"/></VBox></Window>)");
  auto* one = dynamic_cast<RichEdit*>(w->FindControl(L"one"));
  auto* multi = dynamic_cast<RichEdit*>(w->FindControl(L"multi"));
  int changes = 0, returns = 0;
  one->AttachTextChange([&](EventArgs*) { ++changes; return true; });
  one->AttachEvent(kEventReturn, [&](EventArgs*) { ++returns; return true; });
  driver_->Click(w, L"one");
  driver_->Type(w, L"abcdefg\r");
  EXPECT_EQ(one->GetText(), L"abcde");  // the limit holds
  EXPECT_EQ(returns, 1);
  EXPECT_EQ(changes, 5);
  driver_->Key(w, VK_LEFT);
  driver_->Type(w, L"\b");
  EXPECT_EQ(one->GetText(), L"abce");
  one->SetSel(1, 3);
  EXPECT_EQ(one->GetSelText(), L"bc");
  driver_->Type(w, std::wstring(1, (wchar_t)3));  // Ctrl+C
  EXPECT_EQ(Clipboard::GetText(), L"bc");
  driver_->Click(w, L"multi");
  driver_->Type(w, std::wstring(1, (wchar_t)22));  // Ctrl+V
  EXPECT_EQ(multi->GetText(), L"bc");
  // Event 16's way of appending: caret to the end, then replace the selection.
  multi->SetSel(-1, -1);
  multi->ReplaceSel(L"\r\nline2\rline3\n", false);
  EXPECT_EQ(multi->GetText(), L"bc\nline2\nline3\n");
  UiSize one_line = multi->GetNaturalSize(300, 0);
  multi->SetText(L"x");
  EXPECT_GT(one_line.cy, multi->GetNaturalSize(300, 0).cy * 3);
  multi->SetReadOnly(true);
  driver_->Type(w, L"zz");
  EXPECT_EQ(multi->GetText(), L"x");
}

TEST_F(ControlsTest, GifStepsThroughItsFramesOnTheVirtualClock) {
  // A two-frame GIF: red, then blue, 100 ms each, looping (made once with ImageMagick).
  const unsigned char gif[] = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b,
      0x4e, 0x45, 0x54, 0x53, 0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00,
      0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x02, 0x84, 0x51,
      0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x02,
      0x00, 0x02, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x02, 0x02, 0x84, 0x51, 0x00,
      0x3b};
  Write("t/anim.gif", std::string(reinterpret_cast<const char*>(gif), sizeof(gif)));
  SkinWnd* w = Build(R"(<Window size="20,20"><VBox><Control name="g" bkimage="t/anim.gif"/></VBox></Window>)");
  auto probe = [&] {
    cairo_surface_t* s = w->RenderToSurface();
    uint32_t p = kit_test::Pixel(s, 10, 10);
    cairo_surface_destroy(s);
    return p;
  };
  auto img = GlobalManager::GetImage(L"t/anim.gif", L"");
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(img->frames.size(), 2u);
  EXPECT_EQ(probe(), 0xFFFF0000u);
  driver_->Advance(100);
  EXPECT_EQ(probe(), 0xFF0000FFu);
  driver_->Advance(100);
  EXPECT_EQ(probe(), 0xFFFF0000u);
}

TEST_F(ControlsTest, StringTableAndTextId) {
  std::filesystem::create_directories(app_ + "/resources/lang/zh_CN");
  std::ofstream(app_ + "/resources/lang/zh_CN/gdstrings.ini") << "; comment\n[strings]\nSTRID_EXIT = 退出\nSTRID_TWO=a\\nb\n";
  ASSERT_TRUE(GlobalManager::LoadStringTableFile(L"resources\\lang\\zh_CN\\gdstrings.ini"));
  EXPECT_EQ(GlobalManager::GetString(L"STRID_EXIT"), L"退出");
  EXPECT_EQ(GlobalManager::GetString(L"STRID_TWO"), L"a\nb");
  SkinWnd* w = Build(R"(<Window size="100,40"><VBox><Label name="l" textid="STRID_EXIT"/></VBox></Window>)");
  EXPECT_EQ(dynamic_cast<Label*>(w->FindControl(L"l"))->GetText(), L"退出");
}

TEST_F(ControlsTest, IncludeAndCustomControls) {
  Write("t/part.xml", R"(<HBox name="part" height="20"><Button name="inner"/></HBox>)");
  Write("t/c.xml", R"(<Window size="100,100"><VBox><Include source="t\part.xml"/><Fancy name="f" height="20"/><Mystery name="m"/></VBox></Window>)");
  class CustomWnd : public SkinWnd {
   public:
    CustomWnd() : SkinWnd(L"t", L"c.xml", L"Custom") {}
    Control* CreateControl(const std::wstring& cls) override {
      if (cls == L"Fancy") return new Button();
      return nullptr;
    }
  };
  auto* w = new CustomWnd();
  ASSERT_NE(w->Create(nullptr, L"c", 0, 0), nullptr);
  EXPECT_NE(w->FindControl(L"inner"), nullptr);
  EXPECT_EQ(w->FindControl(L"f")->GetType(), L"Button");
  EXPECT_EQ(w->FindControl(L"m"), nullptr);  // unknown class: logged and skipped
  bool logged = false;
  for (auto& l : GlobalManager::LoggedLines())
    if (l.find(L"unknown control class 'Mystery'") != std::wstring::npos) logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
