// The pictures the client writes of its web windows show what the X screen shows: the home
// page's banner in the main window, the login window and the personal centre, each written the
// way the driver's "snapshot" and KESTRUN_UI_SNAPSHOT_DIR write them (Window::SnapshotWhenReady)
// and compared pixel by pixel with a grab of the same window on the Xvfb screen taken right
// after. A picture of a page laid out at another size, stretched, or the page's address instead
// of the page would differ from the screen in most of the page's area.
#include "account_pages_fixture.h"
#include "ui/cmainpage.h"
#include "../../../support/screen_grab.h"

namespace {

namespace fs = std::filesystem;
using webtest::AccountPagesWebKitTest;

class WebPicturesTest : public AccountPagesWebKitTest {
 protected:
  // Writes the window's picture as the product does, grabs the screen at once and compares the
  // two: at most 1 % of the pixels off by more than 24 in a channel. The page area must hold
  // the page, not the view's plain background.
  void ExpectPictureIsTheScreen(ui::test::WebDriver& wd, ui::Window* w, nim_comp::CefControlBase* web,
                                const std::string& name) {
    SCOPED_TRACE(name);
    fs::path dir = fs::path(KESTRUN_TEST_BIN_DIR) / ".." / "screenshots";
    fs::create_directories(dir);
    std::string png = (dir / (name + ".png")).string();
    bool written = false, ok = false;
    cairo_surface_t* screen = nullptr;
    w->SnapshotWhenReady(png, [&](bool result) {
      written = true;
      ok = result;
      screen = kestest::GrabScreen(w->GetWindowRect());
    });
    ASSERT_TRUE(wd.Until([&] { return written; }));
    ASSERT_TRUE(ok);
    ASSERT_NE(screen, nullptr);
    // Kept beside the window's picture, for people comparing them.
    cairo_surface_write_to_png(screen, (dir / (name + "-screen.png")).string().c_str());
    cairo_surface_t* own = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(own), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(own), w->GetWindowRect().GetWidth());
    EXPECT_EQ(cairo_image_surface_get_height(own), w->GetWindowRect().GetHeight());
    kestest::PictureDiff diff = kestest::ComparePictures(own, screen, 24);
    EXPECT_LE(diff.Share(), 0.01) << diff.Text();
    EXPECT_LT(diff.mean, 4.0) << diff.Text();
    // The page is in the picture: its area is not the view's background alone.
    ui::UiRect page = web->GetPos();
    long unlike = 0, all = 0;
    const unsigned char* data = cairo_image_surface_get_data(own);
    int stride = cairo_image_surface_get_stride(own);
    for (int y = page.top; y < page.bottom; y += 2)
      for (int x = page.left; x < page.right; x += 2, ++all)
        unlike += (reinterpret_cast<const uint32_t*>(data + y * stride)[x] | 0xFF000000u) != web->ViewBackground();
    EXPECT_GT(unlike, all / 20) << "the page area shows only the view's background";
    cairo_surface_destroy(own);
    cairo_surface_destroy(screen);
  }
};

TEST_F(WebPicturesTest, TheHomeBannerAndTheLoginWindowPicturesAreTheScreen) {
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);

    // The home page's banner: loaded, then shown after its delay.
    auto* banner = dynamic_cast<nim_comp::CefControlBase*>(main->FindControl(L"banner_cef_control"));
    ASSERT_NE(banner, nullptr);
    ASSERT_TRUE(wd.Until([&] {
      d.Advance(100);
      auto* view = static_cast<WebKitWebView*>(banner->native_view());
      return banner->IsPageLoaded() && banner->IsVisible() && view && !webkit_web_view_is_loading(view);
    }));
    ExpectPictureIsTheScreen(wd, main, banner, "web-picture-banner");
    // Laid out at the banner's own size (775 x 220 at 100 %).
    EXPECT_EQ(wd.Evaluate(static_cast<WebKitWebView*>(banner->native_view()), "innerWidth"),
              std::to_string(banner->GetPos().GetWidth()));

    // The login window over it.
    CLoginWnd* login = LoginOver(wd, d, main);
    ASSERT_NE(login, nullptr);
    ExpectPictureIsTheScreen(wd, login, login->GetBrowser(), "web-picture-login");
  });
}

TEST_F(WebPicturesTest, ThePersonalCentrePictureIsTheScreen) {
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    CMainFrameHost* main = SignedInMain(d);
    main->ShowCenterWnd();
    ASSERT_TRUE(WaitForWindow(wd, [&] { return Panes(main).m_pCenterWnd; }));
    CWebWndBase* centre = Panes(main).m_pCenterWnd;
    ASSERT_TRUE(WaitForPage(wd, d, centre));
    ExpectPictureIsTheScreen(wd, centre, centre->GetBrowser(), "web-picture-centre");
  });
}

// The service answers the recharge page with 404 once, which WebKit reports as a finished load:
// the window is not shown on that error page. A second later it reloads the page with a fresh
// timestamp, shows it, and its picture is what the screen shows.
TEST_F(WebPicturesTest, TheRechargePageAfterAnErrorStatusIsReloadedAndItsPictureIsTheScreen) {
  simsvc::Answer missing;  // (Xlib's Status macro hides Answer's maker of that name here)
  missing.status = 404;
  missing.contentType = "text/html";
  missing.body = "<html><body>404 Not Found</body></html>";
  sim_.Script("GET", "/web/recharge.html", missing);
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    CMainFrameHost* main = SignedInMain(d);
    main->ShowRechargeWnd(std::string());
    ASSERT_TRUE(WaitForWindow(wd, [&] { return Panes(main).m_pRechargeWnd; }));
    CRechargeWnd* recharge = Panes(main).m_pRechargeWnd;
    // The error page: loaded, not shown, one reload waiting.
    ASSERT_TRUE(WaitForPage(wd, d, recharge));
    EXPECT_EQ(sim_.Count("/web/recharge.html"), 1);
    EXPECT_FALSE(recharge->IsWindowVisible());
    EXPECT_TRUE(main->IsWindowEnabled());
    EXPECT_EQ(recharge->ReloadCount(), 1);
    d.Advance(1000);
    ASSERT_TRUE(WaitForPage(wd, d, recharge));
    EXPECT_EQ(sim_.Count("/web/recharge.html"), 2);
    EXPECT_NE(sim_.Requests("/web/recharge.html").back().query.find("timestamp="), std::string::npos);
    EXPECT_TRUE(recharge->IsWindowVisible());
    EXPECT_FALSE(main->IsWindowEnabled());
    EXPECT_EQ(wd.Evaluate(View(recharge), "document.body.dataset.bridge"), "\"CallCplusRecharge\"");
    ExpectPictureIsTheScreen(wd, recharge, recharge->GetBrowser(), "web-picture-recharge-reloaded");
    EXPECT_TRUE(recharge->GetBrowser()->IsCppFuncRegistered(L"CallCplusRecharge"));
  });
}

}  // namespace
