// The account web windows with real WebKitGTK views on an X display: the main window opens the
// login window, the test types the account and password into the service's login page with real
// key and pointer events (XTEST) and clicks "登录"; the page and the client speak only through
// the page bridge (the client codes the request, the page posts it to the stand-in service, the
// client decodes the answer) and the account signs in. The other account windows are opened
// over the signed-in main window and pictured (build/screenshots).
#include "account_pages_fixture.h"
#include "../../../support/screen_grab.h"

namespace {

using mftest::ReadBytes;
using webtest::AccountPagesWebKitTest;

// What a person does in the account windows over a signed-in main window, with real clicks and
// key presses in their pages: the personal centre's new nickname reaches the main window, its
// "购买时长" opens the recharge window for charge 123, the package window's recharge opens over
// it, and the repurchase page's "showRebuy" hides the navigation bar's repurchase button.
TEST_F(AccountPagesWebKitTest, AccountPagesActOnTheMainWindow) {
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    CMainFrameHost* main = SignedInMain(d);
    auto* name = dynamic_cast<ui::Label*>(main->FindControl(L"user_name"));
    ASSERT_NE(name, nullptr);
    // Clicks a page element of a window that may not have the X input focus yet.
    auto click = [&](CWebWndBase* w, const std::string& selector) {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(View(w)));
      if (GdkWindow* g = gtk_widget_get_window(top)) gdk_window_focus(g, GDK_CURRENT_TIME);
      gtk_widget_grab_focus(GTK_WIDGET(View(w)));
      // Below the fold in a small window: brought into view first.
      wd.Evaluate(View(w), "(document.querySelector(" + ui::test::WebDriver::Quote(selector) +
                               ").scrollIntoView({block: 'center'}), 1)");
      wd.Until([] { return false; }, 20);
      return wd.Click(View(w), selector);
    };
    // Closes a window through its page's own close button and waits for its slot to clear.
    auto close_by_page = [&](CWebWndBase* w, const std::function<CWebWndBase*()>& slot) {
      ASSERT_TRUE(click(w, "[data-verb='close']"));
      EXPECT_TRUE(wd.Until([&] {
        d.Advance(50);
        return slot() == nullptr;
      }, 300));
    };

    // The personal centre: a nickname typed and sent; the service takes it, then the client.
    main->ShowCenterWnd();
    ASSERT_TRUE(WaitForWindow(wd, [&] { return Panes(main).m_pCenterWnd; }));
    CWebWndBase* centre = Panes(main).m_pCenterWnd;
    ASSERT_TRUE(WaitForPage(wd, d, centre));
    TypeInto(wd, View(centre), "#f-nickname", "AliceNew");
    ASSERT_TRUE(click(centre, "[data-action='nickname']"));
    ASSERT_TRUE(wd.Until([&] { return name->GetText() == L"AliceNew"; }))
        << wd.Evaluate(View(centre), "document.getElementById('status').textContent");
    EXPECT_EQ(dc_->GetUserCopy().m_userName, L"AliceNew");
    EXPECT_NE(ReadBytes(DataFile("user.info")).find("AliceNew"), std::string::npos);
    EXPECT_EQ(sim_.Count("/web/nickname"), 1);
    Picture(wd, centre, "web-center-nickname");

    // "购买时长": the centre closes and the recharge window opens for charge 123.
    ASSERT_TRUE(click(centre, "[data-verb='chargeright']"));
    ASSERT_TRUE(wd.Until([&] {
      mftest::Drain(THREAD_PROTO);
      d.Advance(50);
      return Panes(main).m_pCenterWnd == nullptr && Panes(main).m_pRechargeWnd != nullptr;
    }, 300));
    CWebWndBase* recharge = Panes(main).m_pRechargeWnd;
    ASSERT_TRUE(WaitForPage(wd, d, recharge));
    EXPECT_TRUE(recharge->IsWindowVisible());
    EXPECT_NE(recharge->GetCurrentUrl().find(L"chargeid=123"), std::wstring::npos) << recharge->GetCurrentUrl();
    EXPECT_EQ(wd.Evaluate(View(recharge), "new URLSearchParams(location.search).get('chargeid')"), "\"123\"");
    Picture(wd, recharge, "web-recharge-chargeid");
    close_by_page(recharge, [&] { return Panes(main).m_pRechargeWnd; });
    EXPECT_TRUE(main->IsWindowEnabled());

    // The package window, then its recharge over it: the package window waits disabled.
    main->ShowRecommendRechargeWnd();
    ASSERT_TRUE(WaitForWindow(wd, [&] { return Panes(main).m_pRecommendRechargeWnd; }));
    CWebWndBase* package = Panes(main).m_pRecommendRechargeWnd;
    ASSERT_TRUE(WaitForPage(wd, d, package));
    ASSERT_TRUE(click(package, "[data-verb='chargeright']"));
    ASSERT_TRUE(WaitForWindow(wd, [&] { return Panes(main).m_pRechargeWnd; }));
    recharge = Panes(main).m_pRechargeWnd;
    ASSERT_TRUE(WaitForPage(wd, d, recharge));
    EXPECT_TRUE(recharge->IsWindowVisible());
    EXPECT_TRUE(package->IsWindowVisible());
    EXPECT_FALSE(package->IsWindowEnabled());
    EXPECT_EQ(recharge->GetCurrentUrl().find(L"chargeid="), std::wstring::npos) << recharge->GetCurrentUrl();
    Picture(wd, recharge, "web-recommendrecharge-recharge");
    close_by_page(recharge, [&] { return Panes(main).m_pRechargeWnd; });
    EXPECT_TRUE(package->IsWindowEnabled());
    EXPECT_EQ(Panes(main).m_pRecommendRechargeWnd, package);
    close_by_page(package, [&] { return Panes(main).m_pRecommendRechargeWnd; });

    // The repurchase page's "showRebuy": the service is told, the main window hides the button.
    ui::Control* rebuy = Panes(main).m_pLeftNavPane->repurchase_btn();
    ASSERT_NE(rebuy, nullptr);
    rebuy->SetVisible(true);
    int rebuys = sim_.Count("/client/user/update_card_rebuy");
    main->ShowRepurchaseWnd();
    ASSERT_TRUE(WaitForWindow(wd, [&] { return Panes(main).m_pRepurchaseWnd; }));
    CWebWndBase* repurchase = Panes(main).m_pRepurchaseWnd;
    ASSERT_TRUE(WaitForPage(wd, d, repurchase));
    Picture(wd, repurchase, "web-repurchase-rebuy");
    ASSERT_TRUE(click(repurchase, "[data-verb='showRebuy']"));
    ASSERT_TRUE(wd.Until([&] {
      mftest::Drain(THREAD_PROTO);
      return !rebuy->IsVisible();
    }));
    EXPECT_EQ(sim_.Count("/client/user/update_card_rebuy"), rebuys + 1);
    EXPECT_NE(Panes(main).m_pRepurchaseWnd, nullptr) << "the window stays open";
    ASSERT_TRUE(main->Snapshot((std::filesystem::path(KESTRUN_TEST_BIN_DIR) / ".." / "screenshots" /
                                "web-main-rebuy-hidden.png").string()));
  });
}

TEST_F(AccountPagesWebKitTest, TypingIntoTheLoginPageSignsInAndTheAccountWindowsShowTheirPages) {
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    CLoginWnd* login = LoginOver(wd, d, main);
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->IsWindowVisible());
    EXPECT_FALSE(main->IsWindowEnabled());
    WebKitWebView* view = View(login);
    TypeInto(wd, view, "#account", "alice");
    TypeInto(wd, view, "#password", "pw-Alice-7");
    Picture(wd, login, "web-login");
    ASSERT_TRUE(wd.Click(view, "#login"));
    ASSERT_TRUE(wd.Until([&] { return Panes(main).m_pLoginWnd == nullptr; }))
        << wd.Evaluate(view, "document.getElementById('status').textContent");
    // The membership times come from the Proto thread; the after-login steps follow them.
    ASSERT_TRUE(wd.Until([&] {
      mftest::Drain(THREAD_PROTO);
      return main->m_bLoggedIn;
    }));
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
        {[&] { main->ShowCenterWnd(); }, [&] { return Panes(main).m_pCenterWnd; }, "web-center"},
        {[&] { main->ShowRechargeWnd(std::string()); }, [&] { return Panes(main).m_pRechargeWnd; }, "web-recharge"},
        {[&] { main->ShowRecommendRechargeWnd(); }, [&] { return Panes(main).m_pRecommendRechargeWnd; }, "web-recommendrecharge"},
        {[&] { main->ShowRepurchaseWnd(); }, [&] { return Panes(main).m_pRepurchaseWnd; }, "web-repurchase"},
        {[&] { main->ShowRealNameAuthorWnd(); }, [&] { return Panes(main).m_pRealNameWnd; }, "web-realname"},
        {[&] { main->ShowNoRealNameAuthorWnd(); }, [&] { return Panes(main).m_pNoRealNameWnd; }, "web-norealname"},
    };
    for (Row& r : rows) {
      SCOPED_TRACE(r.picture);
      r.open();
      ASSERT_TRUE(WaitForWindow(wd, r.slot));
      CWebWndBase* w = r.slot();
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
    CLoginWnd* login = LoginOver(wd, d, main);
    ASSERT_NE(login, nullptr);
    WebKitWebView* view = View(login);
    TypeInto(wd, view, "#account", "bob");
    TypeInto(wd, view, "#password", "pw-Bob-8");
    ASSERT_TRUE(wd.Click(view, "#login"));
    ASSERT_TRUE(wd.Until([&] { return dc_->GetUserCopy().m_bLogin; }));
    EXPECT_EQ(Panes(main).m_pLoginWnd, login);
    // The web token arrives on the Proto thread; its event loads the binding page here.
    ASSERT_TRUE(wd.Until([&] { return login->GetPageName() == L"bindphone.html"; }));
    ASSERT_TRUE(WaitForPage(wd, d, login));
    EXPECT_TRUE(login->IsWindowVisible());
    Picture(wd, login, "web-bindphone");
  });
}

// Bob signs in without a mobile number, gets the phone binding page and clicks its "返回登录":
// that is no finished login. The login window comes back on the login page, which is not asked
// for the automatic login, and the setting is off as it was before.
TEST_F(AccountPagesWebKitTest, BackingOutOfThePhoneBindingShowsTheLoginPageWithoutAutomaticLogin) {
  SettingInfo info;
  dc_->m_clientConfig.GetSettingInfo(info);
  info.auto_login = 0;
  dc_->m_clientConfig.SetSettingInfo(info);
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    CLoginWnd* login = LoginOver(wd, d, main);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(wd.Evaluate(View(login), "new URLSearchParams(location.search).get('autologin')"), "null");
    WebKitWebView* view = View(login);
    TypeInto(wd, view, "#account", "bob");
    TypeInto(wd, view, "#password", "pw-Bob-8");
    ASSERT_TRUE(wd.Click(view, "#login"));
    ASSERT_TRUE(wd.Until([&] { return dc_->GetUserCopy().m_bLogin; }));
    ASSERT_TRUE(wd.Until([&] { return login->GetPageName() == L"bindphone.html"; }));
    ASSERT_TRUE(WaitForPage(wd, d, login));
    EXPECT_TRUE(login->IsWindowVisible());
    // "返回登录" in the binding page, clicked as a person does.
    ASSERT_TRUE(wd.Click(view, "[data-verb='backlogin']"));
    // The account is forgotten and a new login window shows the login page.
    auto again = [&]() -> CLoginWnd* {
      CLoginWnd* w = Panes(main).m_pLoginWnd;
      return w && w->GetPageName() == L"login.html" ? w : nullptr;
    };
    ASSERT_TRUE(wd.Until([&] {
      mftest::Drain(THREAD_PROTO);
      return again() != nullptr;
    }));
    CLoginWnd* fresh = again();
    ASSERT_TRUE(WaitForPage(wd, d, fresh));
    EXPECT_TRUE(fresh->IsWindowVisible());
    EXPECT_FALSE(dc_->GetUserCopy().m_bLogin);
    EXPECT_EQ(wd.Evaluate(View(fresh), "new URLSearchParams(location.search).get('autologin')"), "null")
        << wd.Evaluate(View(fresh), "location.search");
    EXPECT_EQ(dc_->m_clientConfig.GetAutoLogin(), 0);
    Picture(wd, fresh, "web-login-after-backlogin");
    // The picture is what the X screen shows of the window.
    const std::string png =
        (std::filesystem::path(KESTRUN_TEST_BIN_DIR) / ".." / "screenshots" / "web-login-after-backlogin.png").string();
    cairo_surface_t* own = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(own), CAIRO_STATUS_SUCCESS);
    cairo_surface_t* screen = kestest::GrabScreen(fresh->GetWindowRect());
    ASSERT_NE(screen, nullptr);
    kestest::PictureDiff diff = kestest::ComparePictures(own, screen, 24);
    EXPECT_LE(diff.Share(), 0.01) << diff.Text();
    cairo_surface_destroy(own);
    cairo_surface_destroy(screen);
  });
}

}  // namespace
