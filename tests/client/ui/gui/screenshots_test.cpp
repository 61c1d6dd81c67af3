// Every window of the main frame under the GTK backend on an X display, with fixture data:
// each saved as build/screenshots/gtk_<name>.png at the window's size, not blank, and none of
// its visible texts drawn with glyphs its font lacks (pango's unknown-glyph count).
#include <cairo.h>
#include <pango/pangocairo.h>

#include <set>

#include "../mainframe_fixture.h"
#include "connect_proxy.h"
#include "ui/caboutwnd.h"
#include "ui/cmainpage.h"
#include "ui/cmenupane.h"
#include "ui/cnewswnd.h"
#include "ui/cnoticewnd.h"
#include "ui/coldwnd.h"
#include "base/cpromptwnd.h"
#include "ui/csetbownd.h"
#include "ui/ctesttipswnd.h"
#include "ui/cuserinfomenu.h"
#include "ui/controls.h"
#include "ui/rich_edit.h"
#include "../mainframe_access.h"

namespace mftest {
namespace {

class ScreenshotsTest : public MainFrameTest {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs it under Xvfb)";
    MainFrameTest::SetUp();
    if (HasFatalFailure()) return;
    // The home page's web view reaches the stand-in's web host through the loopback proxy.
    ASSERT_TRUE(proxy_.Start(simsvc::ConnectProxy::RoutesOf(sim_.ConnectTo())));
    nim_comp::CefNetworkSettings net = nim_comp::CefManager::GetNetworkSettings();
    net.web_proxy = proxy_.Url();
    nim_comp::CefManager::SetNetworkSettings(net);
    dir_ = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dc_) return;
    MainFrameTest::TearDown();
    proxy_.Stop();
  }

  // Texts of visible controls whose font lacks some of their characters.
  static void MissingGlyphs(ui::Control* c, std::vector<std::string>* out) {
    if (!c || !c->IsVisible()) return;
    std::wstring text, font;
    if (auto* l = dynamic_cast<ui::Label*>(c)) text = l->GetText(), font = l->GetFont();
    else if (auto* b = dynamic_cast<ui::LabelBox*>(c)) text = b->GetText(), font = b->GetFont();
    if (!text.empty()) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
      cairo_t* cr = cairo_create(s);
      PangoLayout* layout = pango_cairo_create_layout(cr);
      if (PangoFontDescription* d = ui::GlobalManager::GetPangoFont(font)) pango_layout_set_font_description(layout, d);
      std::string utf8 = win32::WideToUtf8(text);
      pango_layout_set_text(layout, utf8.c_str(), -1);
      if (int unknown = pango_layout_get_unknown_glyphs_count(layout))
        out->push_back(win32::WideToUtf8(c->GetName()) + " \"" + utf8 + "\": " + std::to_string(unknown));
      g_object_unref(layout);
      cairo_destroy(cr);
      cairo_surface_destroy(s);
    }
    if (auto* box = dynamic_cast<ui::Box*>(c))
      for (size_t i = 0; i < box->GetCount(); ++i) MissingGlyphs(box->GetItemAt(i), out);
  }

  // Saves the window and checks the picture.
  void Shot(ui::Window* w, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_NE(w, nullptr);
    w->EnsureLayout();
    std::string path = (dir_ / ("gtk_" + name + ".png")).string();
    ASSERT_TRUE(w->Snapshot(path));
    saved_.push_back(name);
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    int width = cairo_image_surface_get_width(png), height = cairo_image_surface_get_height(png);
    ui::UiRect r = w->GetWindowRect();
    EXPECT_EQ(width, r.GetWidth());
    EXPECT_EQ(height, r.GetHeight());
    // Not blank: a window of these skins has background, pictures and text, so many colours.
    std::set<uint32_t> colours;
    cairo_surface_flush(png);
    const unsigned char* data = cairo_image_surface_get_data(png);
    int stride = cairo_image_surface_get_stride(png);
    for (int y = 0; y < height && colours.size() < 64; y += 2)
      for (int x = 0; x < width && colours.size() < 64; x += 2)
        colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
    EXPECT_GE(colours.size(), 8u) << "a blank or flat picture";
    cairo_surface_destroy(png);
    std::vector<std::string> missing;
    MissingGlyphs(w->GetRoot(), &missing);
    std::string all;
    for (const auto& m : missing) all += m + "\n";
    EXPECT_TRUE(missing.empty()) << all;
  }

  void Membership() {
    SignIn("tok-shots");
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.m_userName = L"小明";
    dc_->m_userMgr.m_number = 10086;
    std::lock_guard<std::recursive_mutex> session(dc_->m_userSession.m_lock);
    STExpiredTime& t = dc_->m_userSession.m_expiredTime;
    t.mobile_num = "13800000000";
    t.expired_time_stamp = 90061;
    t.expiry_date = "2026-12-15";
    t.expiry_moment = win32::Now() + 90061;
    t.reply_tick_ms = GetTickCount64();
  }

  simsvc::ConnectProxy proxy_;
  fs::path dir_;
  std::vector<std::string> saved_;
};

// The glyph check itself: a private-use character no font of the project has is reported, the
// same label with plain Chinese text is not.
TEST_F(ScreenshotsTest, MissingGlyphCheckSeesAnUnknownCharacter) {
  OnUi([&](ui::test::Driver&) {
    ui::Label label;
    label.SetText(L"加速\uF8FF");
    std::vector<std::string> missing;
    MissingGlyphs(&label, &missing);
    EXPECT_EQ(missing.size(), 1u);
    label.SetText(L"加速器");
    missing.clear();
    MissingGlyphs(&label, &missing);
    EXPECT_TRUE(missing.empty());
  });
}

TEST_F(ScreenshotsTest, EveryWindowOfTheMainFrame) {
  Membership();
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    Panes(main).m_pLeftNavPane->SetLoginState(true);
    Shot(main, "main_window");

    // The tray icon's menu.
    PostMessageW(main->GetHWND(), CMainFrameHost::kTrayMessage, 0, WM_RBUTTONUP);
    d.Idle();
    Shot(d.FindWindow(L"NIM_DUILIB_MENU_WINDOW"), "tray_menu");
    d.Deactivate();
    d.Idle();

    // The settings menu and the user menu.
    auto* menu = new CMenuPane(main->GetHWND(), main->Hosts());
    Panes(main).m_pMenuPane = menu;
    menu->ShowMenu();
    Shot(menu, "settings_menu");
    d.Deactivate();
    main->ShowUserInfoMenu();
    Shot(Panes(main).m_pUserInfoMenu, "user_menu");
    d.Deactivate();

    // About, exit and game report dialogs.
    auto* about = new CAboutWnd(main->GetHWND());
    about->ShowAboutWnd();
    Shot(d.FindWindow(L"uiAbout"), "about");
    d.Deactivate();
    auto* exit_wnd = new CExitWnd(main->GetHWND());
    Panes(main).m_pExitWnd = exit_wnd;
    exit_wnd->ShowExitWnd();
    exit_wnd->LoadOptions();
    Shot(exit_wnd, "exit");
    exit_wnd->ShowWindow(false, false);
    auto* report = new CGameReportWnd(main->GetHWND(), main);
    report->ShowReportWnd();
    Shot(report, "game_report");
    report->Close(0);
    d.Idle();
    main->ShowSuccessToast(L"上报成功", L"我们将在3个工作日内进行添加");
    Shot(d.FindWindow(L"uiSuccess"), "success_toast");

    // The settings window, both pages.
    CSet_BoWnd* settings = CSet_BoWnd::Open(main->GetHWND(), main->Hosts());
    ASSERT_NE(settings, nullptr);
    Shot(settings, "settings_general");
    d.Click(settings, L"accset");
    Shot(settings, "settings_acceleration");
    settings->CloseWnd();
    d.Idle();

    // The feedback window.
    COldWnd* feedback = COldWnd::ShowFeedbackWnd(main->GetHWND());
    ASSERT_NE(feedback, nullptr);
    feedback->ShowWindow(true, true);
    Shot(feedback, "feedback");
    feedback->Close(0);
    d.Idle();

    // Prompts and notices.
    {
      CPromptWnd prompt(main->GetHWND());
      prompt.CreatePrompt(true, L"切换会导致当前游戏停止加速\n确认是否继续操作?", L"继续");
      prompt.ShowWindow(true, true);
      Shot(&prompt, "prompt");
    }
    {
      CTestTipsWnd tips(main->GetHWND());
      tips.Create(main->GetHWND(), L"uiTestTips", 0x00CE0000, 0);
      tips.ShowWindow(true, true);
      Shot(&tips, "test_tips");
    }
    auto* other = new COtherProcessWnd({L"b.exe", L"a.exe"});
    other->ShowOver(main->GetHWND());
    Shot(other, "other_process");
    d.Click(other, L"yes");
    auto* recharge_tips = new CRechargeTipsWnd(main->GetHWND(), main);
    recharge_tips->ShowWnd();
    Shot(recharge_tips, "recharge_tips");
    d.Click(recharge_tips, L"closebtn");
    auto* low = new CVersionLowWnd(main->GetHWND());
    low->ShowWnd();
    Shot(low, "version_low");
    d.Click(low, L"ok_btn");

    // The home page with its announcements, and the announcement window over it.
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      dc_->m_userSession.m_broadcastList = R"({"code":0,"data":{"total":2,"current_page":1,"list":[
       {"id":7,"title":"维护公告","summary":"s1","publish_time_year":"2026","publish_time_month":"12","publish_time_day":"01"},
       {"id":8,"title":"新游上线","summary":"s2","publish_time_year":"2026","publish_time_month":"12","publish_time_day":"05"}]}})";
    }
    CMainPage* page = Panes(main).m_pMainPage.get();
    ASSERT_NE(page, nullptr);
    page->RequestContent();
    Shot(main, "main_window_news");
    auto* list = dynamic_cast<ui::ListBox*>(main->FindControl(L"msg_list"));
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->GetCount(), 1u);
    list->GetItemAt(0)->Activate();
    d.Idle();
    CNewsWnd* news = page->news_wnd();
    ASSERT_NE(news, nullptr);
    // The list and frame of the window; its web view shows the control's own face here (the
    // pages themselves are in the end-to-end run's pictures).
    Shot(news, "announcement");
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      dc_->m_userSession.m_broadcastList.clear();
    }
  });
  std::string list;
  for (const auto& s : saved_) list += " gtk_" + s + ".png";
  RecordProperty("screenshots", list);
}

}  // namespace
}  // namespace mftest
