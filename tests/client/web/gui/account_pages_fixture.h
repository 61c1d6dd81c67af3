// The account web windows with real WebKitGTK views on an X display: the main window's fixture
// on the GTK backend, the stand-in service's web host reached through its loopback proxy, two
// web accounts, and helpers that type into pages, wait for them and picture their windows.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "../../ui/mainframe_access.h"
#include "../../ui/mainframe_fixture.h"
#include "connect_proxy.h"
#include "web_routes.h"
#include "web/ccenterwnd.h"
#include "web/cloginwnd.h"
#include "web/cnorealnameauthorwnd.h"
#include "web/crealnameauthorwnd.h"
#include "web/crechargewnd.h"
#include "web/crecommendrechargewnd.h"
#include "web/crepurchasewnd.h"
#include "../../../support/web_test_driver.h"

namespace webtest {

class AccountPagesWebKitTest : public mftest::MainFrameTest {
 protected:
  void SetUp() override {
    const char* d = getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no X display (scripts/test runs this under Xvfb)";
    ASSERT_TRUE(ui::Screen::UseBackendForTest("gtk"));
    MainFrameTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(proxy_.Start({{"www.kestrun.com:443", sim_.Port("www.kestrun.com")}}));
    nim_comp::CefNetworkSettings net = nim_comp::CefManager::GetNetworkSettings();
    net.web_proxy = proxy_.Url();
    nim_comp::CefManager::SetNetworkSettings(net);
    nim_comp::CefManager::SetAllowedOrigins([] { return std::vector<std::string>{"https://www.kestrun.com:443"}; });
    simsvc::WebAccount alice;
    alice.account = "alice";
    alice.password = "pw-Alice-7";
    alice.token = "tok-alice-secret";
    alice.nickname = "Alice";
    alice.number = 4242;
    alice.mobile = "13800001111";
    sim_.Web()->AddAccount(alice);
    simsvc::WebAccount bob = alice;
    bob.account = "bob";
    bob.password = "pw-Bob-8";
    bob.token = "tok-bob-secret";
    bob.nickname = "Bob";
    bob.mobile = "";
    sim_.Web()->AddAccount(bob);
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr = CUserMgr();
      dc_->m_userMgr.m_accountFile = win32::Utf8ToWide(DataFile("user.info"));
    }
  }
  void TearDown() override {
    nim_comp::CefManager::SetAllowedOrigins(nullptr);
    if (proxy_.Port()) proxy_.Stop();
    MainFrameTest::TearDown();
  }

  static WebKitWebView* View(CWebWndBase* w) { return static_cast<WebKitWebView*>(w->GetBrowser()->native_view()); }

  // Clicks a field and types into it; the window under the pointer gets the X input focus first
  // (Xvfb runs no window manager to give it).
  void TypeInto(ui::test::WebDriver& wd, WebKitWebView* view, const std::string& selector, const std::string& text) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GdkWindow* g = gtk_widget_get_window(top)) gdk_window_focus(g, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    // The first click may only activate the window; the second puts the caret in the field.
    ASSERT_TRUE(wd.Click(view, selector));
    wd.Until([] { return false; }, 20);
    ASSERT_TRUE(wd.Click(view, selector));
    wd.Type(text);
    std::string want = "\"" + text + "\"";
    EXPECT_TRUE(wd.Until([&] { return wd.Evaluate(view, "document.querySelector('" + selector + "').value") == want; }, 300))
        << wd.Evaluate(view, "document.querySelector('" + selector + "').value");
  }

  // The main window shown over Alice's session, as after her login; her account file is there
  // for a new nickname to be kept in.
  CMainFrameHost* SignedInMain(ui::test::Driver& d) {
    mftest::WriteBytes(DataFile("user.info"),
                       "{\"account_token\":\"tok-alice-secret\",\"kestrun_number\":4242,\"nickname\":\"Alice\"}");
    SignIn("tok-alice-secret");
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    main->AfterLogin();
    mftest::Drain(THREAD_PROTO);
    d.Idle();
    return main;
  }

  // The login window opened over the shown main window, its page loaded (nullptr when it is not).
  CLoginWnd* LoginOver(ui::test::WebDriver& wd, ui::test::Driver& d, CMainFrameHost* main) {
    main->ShowLoginWnd(false);
    CLoginWnd* login = Panes(main).m_pLoginWnd;
    return login && WaitForPage(wd, d, login) ? login : nullptr;
  }

  // Waits for an opener's window: it is made when its web token is back from the Proto thread.
  template <typename Slot>
  bool WaitForWindow(ui::test::WebDriver& wd, Slot slot) {
    return wd.Until([&] {
      mftest::Drain(THREAD_PROTO);
      return slot() != nullptr;
    });
  }

  // Waits for the window's page, then lets the delayed show steps run.
  bool WaitForPage(ui::test::WebDriver& wd, ui::test::Driver& d, CWebWndBase* w) {
    if (!wd.Until([&] { return w->GetBrowser()->IsPageLoaded() && View(w) && !webkit_web_view_is_loading(View(w)); }))
      return false;
    d.Advance(200);
    return true;
  }

  // The window's picture with the page drawn in it; true when the page area is not blank.
  void Picture(ui::test::WebDriver& wd, CWebWndBase* w, const std::string& name) {
    // The web process lays the page out again for the shown window's size before it is pictured.
    GtkWidget* view = GTK_WIDGET(View(w));
    wd.Until([&] { return gtk_widget_get_allocated_width(view) == w->GetBrowser()->GetPos().GetWidth(); }, 100);
    wd.Until([] { return false; }, 30);
    bool shot = false;
    w->GetBrowser()->RefreshSnapshot([&](bool ok) { shot = ok; });
    ASSERT_TRUE(wd.Until([&] { return shot; }));
    std::filesystem::path dir = std::filesystem::path(KESTRUN_TEST_BIN_DIR) / ".." / "screenshots";
    std::filesystem::create_directories(dir);
    std::string png = (dir / (name + ".png")).string();
    // The page is laid out for the window's size (which also lets the picture catch up with it).
    EXPECT_EQ(wd.Evaluate(View(w), "innerWidth"), std::to_string(w->GetBrowser()->GetPos().GetWidth())) << name;
    ASSERT_TRUE(w->Snapshot(png));
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(s);
    int wdt = cairo_image_surface_get_width(s), hgt = cairo_image_surface_get_height(s);
    int colours = 0;
    uint32_t first = 0;
    for (int y = 0; y < hgt; y += 7) {
      const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
      for (int x = 0; x < wdt; x += 7) {
        uint32_t p = reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFFu;
        if (x == 0 && y == 0) first = p;
        if (p != first) ++colours;
      }
    }
    cairo_surface_destroy(s);
    EXPECT_GT(colours, 50) << name << ": the page is not drawn";
  }

  simsvc::ConnectProxy proxy_;
};

}  // namespace webtest
