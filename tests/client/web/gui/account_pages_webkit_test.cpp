// The account web windows with real WebKitGTK views on an X display: the main window opens the
// login window, the test types the account and password into the service's login page with real
// key and pointer events (XTEST) and clicks "登录"; the page and the client speak only through
// the page bridge (the client codes the request, the page posts it to the stand-in service, the
// client decodes the answer) and the account signs in. The other account windows are opened
// over the signed-in main window and pictured (build/screenshots).
#include <gtest/gtest.h>
#include <windows.h>

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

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

namespace {

using mftest::ReadBytes;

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

TEST_F(AccountPagesWebKitTest, TypingIntoTheLoginPageSignsInAndTheAccountWindowsShowTheirPages) {
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    main->ShowLoginWnd(false);
    CLoginWnd* login = main->m_pLoginWnd;
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(WaitForPage(wd, d, login));
    EXPECT_TRUE(login->IsWindowVisible());
    EXPECT_FALSE(main->IsWindowEnabled());
    WebKitWebView* view = View(login);
    TypeInto(wd, view, "#account", "alice");
    TypeInto(wd, view, "#password", "pw-Alice-7");
    Picture(wd, login, "web-login");
    ASSERT_TRUE(wd.Click(view, "#login"));
    ASSERT_TRUE(wd.Until([&] { return main->m_pLoginWnd == nullptr; }))
        << wd.Evaluate(view, "document.getElementById('status').textContent");
    d.Idle();
    CUserMgr u = dc_->GetUserCopy();
    EXPECT_TRUE(u.m_bLogin);
    EXPECT_EQ(u.m_token, "tok-alice-secret");
    EXPECT_EQ(u.m_userName, L"Alice");
    EXPECT_EQ(u.mobile_num, L"13800001111");
    EXPECT_TRUE(main->m_bLoggedIn);
    EXPECT_TRUE(main->IsWindowEnabled());
    EXPECT_EQ(sim_.Count("/web/login"), 1);
    std::string file = ReadBytes(DataFile("user.info"));
    EXPECT_NE(file.find("4242"), std::string::npos);
    std::string calls = ReadBytes(DataFile("call_login.log"));
    EXPECT_NE(calls.find("afterlogin"), std::string::npos) << calls;
    for (const char* secret : {"tok-alice-secret", "pw-Alice-7", "13800001111"}) {
      EXPECT_EQ(calls.find(secret), std::string::npos) << secret;
      EXPECT_EQ(Log().find(secret), std::string::npos) << secret;
    }
    mftest::Drain(THREAD_PROTO);
    d.Idle();

    // The other account windows, each over the signed-in main window.
    struct Row {
      std::function<void()> open;
      std::function<CWebWndBase*()> slot;
      const char* picture;
    } rows[] = {
        {[&] { main->ShowCenterWnd(); }, [&] { return main->m_pCenterWnd; }, "web-center"},
        {[&] { main->ShowRechargeWnd(std::string()); }, [&] { return main->m_pRechargeWnd; }, "web-recharge"},
        {[&] { main->ShowRecommendRechargeWnd(); }, [&] { return main->m_pRecommendRechargeWnd; }, "web-recommendrecharge"},
        {[&] { main->ShowRepurchaseWnd(); }, [&] { return main->m_pRepurchaseWnd; }, "web-repurchase"},
        {[&] { main->ShowRealNameAuthorWnd(); }, [&] { return main->m_pRealNameWnd; }, "web-realname"},
        {[&] { main->ShowNoRealNameAuthorWnd(); }, [&] { return main->m_pNoRealNameWnd; }, "web-norealname"},
    };
    for (Row& r : rows) {
      SCOPED_TRACE(r.picture);
      r.open();
      CWebWndBase* w = r.slot();
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(WaitForPage(wd, d, w));
      EXPECT_TRUE(w->IsWindowVisible());
      EXPECT_FALSE(main->IsWindowEnabled());
      Picture(wd, w, r.picture);
      // The page's own close button speaks "close" through the bridge.
      wd.Evaluate(View(w), "(document.querySelector(\"[data-verb='close']\").click(), 1)");
      wd.Until([&] {
        d.Advance(50);
        return r.slot() == nullptr;
      }, 300);
      EXPECT_EQ(r.slot(), nullptr);
      EXPECT_TRUE(main->IsWindowEnabled());
    }
  });
}

TEST_F(AccountPagesWebKitTest, AnAccountWithoutMobileNumberStaysForThePhoneBindingPage) {
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    main->ShowLoginWnd(false);
    CLoginWnd* login = main->m_pLoginWnd;
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(WaitForPage(wd, d, login));
    WebKitWebView* view = View(login);
    TypeInto(wd, view, "#account", "bob");
    TypeInto(wd, view, "#password", "pw-Bob-8");
    ASSERT_TRUE(wd.Click(view, "#login"));
    ASSERT_TRUE(wd.Until([&] { return dc_->GetUserCopy().m_bLogin; }));
    EXPECT_EQ(main->m_pLoginWnd, login);
    // The web token arrives on the Proto thread; its event loads the binding page here.
    ASSERT_TRUE(wd.Until([&] { return login->GetPageName() == L"bindphone.html"; }));
    ASSERT_TRUE(WaitForPage(wd, d, login));
    EXPECT_TRUE(login->IsWindowVisible());
    Picture(wd, login, "web-bindphone");
  });
}

}  // namespace
