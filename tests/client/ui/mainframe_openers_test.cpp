// The web-window openers and their page addresses, the local page server test, the advert and
// recommended-package schedules, the updater hold and the started stand-ins.
#include "mainframe_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "web/ccenterwnd.h"
#include "web/crealnameauthorwnd.h"
#include "web/crechargewnd.h"
#include "web/crecommendrechargewnd.h"
#include "web/crepurchasewnd.h"
#include "web/page_addresses.h"
#include "mainframe_access.h"
#include "picture_probe.h"

namespace mftest {
namespace {

TEST(PageAddressTest, RechargeAddressTable) {
  struct Row {
    bool local;
    const char* charge;
    const wchar_t* expected;
  };
  const wchar_t* base = L"https://www.kestrun.com/web/";
  const wchar_t* local_base = L"http://127.0.0.1:18355/";  // the page server's reported address
  const Row rows[] = {
      {false, "", L"https://www.kestrun.com/web/recharge.html?lang=zh_CN&account_token=t%2Bk%3D&src_channel=guanwang"},
      {false, "123",
       L"https://www.kestrun.com/web/recharge.html?lang=zh_CN&chargeid=123&account_token=t%2Bk%3D&src_channel=guanwang"},
      {false, "a&b",
       L"https://www.kestrun.com/web/recharge.html?lang=zh_CN&chargeid=a%26b&account_token=t%2Bk%3D&src_channel=guanwang"},
      {true, "", L"http://127.0.0.1:18355/recharge.html?lang=zh_CN&timestamp=1765680000&account_token=t%2Bk%3D&src_channel=guanwang"},
      {true, "123",
       L"http://127.0.0.1:18355/recharge.html?lang=zh_CN&timestamp=1765680000&chargeid=123&account_token=t%2Bk%3D&src_channel=guanwang"},
      {true, "a&b",
       L"http://127.0.0.1:18355/recharge.html?lang=zh_CN&timestamp=1765680000&chargeid=a%26b&account_token=t%2Bk%3D&src_channel=guanwang"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(pages::RechargePageUrl(r.local ? local_base : base, r.local, r.charge, "t+k=", L"guanwang", 1765680000),
              r.expected);
  }
  EXPECT_EQ(pages::CenterPageUrl(base, "a b", L"渠道"),
            L"https://www.kestrun.com/web/personal.html?lang=zh_CN&account_token=a%20b&src_channel=%E6%B8%A0%E9%81%93");
  EXPECT_EQ(pages::MaskToken(L"x.html?account_token=secret&src_channel=g&account_token=s2"),
            L"x.html?account_token=***&src_channel=g&account_token=***");
}

// A started stand-in page server, ended by the test.
struct Child {
  pid_t pid = 0;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(MainFrameTest, LocalPageServerCountsOnlyTheProgramFoldersOwn) {
  // A foreign "Haldrum.exe" of another folder: never counted, never ended.
  std::string foreign_dir = root_ + "/elsewhere";
  fs::create_directories(foreign_dir);
  fs::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Haldrum.exe", foreign_dir + "/Haldrum.exe");
  Child foreign;
  {
    std::string exe = foreign_dir + "/Haldrum.exe";
    char* argv[] = {exe.data(), const_cast<char*>("-a"), const_cast<char*>("127.0.0.1:0"), foreign_dir.data(), nullptr};
    ASSERT_EQ(posix_spawn(&foreign.pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  fs::create_directories(win32::MapPath(L"C:\\ProgramData\\Kestrun_Person\\cef_temp"));
  EXPECT_FALSE(pages::IsLocalPageServerUp());
  // The web views' origins: the page base and the announcement host; the local page server's
  // only while this folder's own server runs (a foreign one on that port is not trusted).
  const std::vector<std::string> remote{"https://www.kestrun.com/web/", "https://www.kestrun.com/"};
  EXPECT_EQ(pages::WebOrigins(), remote);
  fs::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Haldrum.exe", programDir_ + "/Haldrum.exe");
  CLogicHelper::SetLocalWebServerAddress(L"127.0.0.1:0");
  OnUi([&](ui::test::Driver& d) {
    MakeMain();  // ends the program folder's page servers and starts its own
    EXPECT_NE(CLogicHelper::LocalWebServerPid(), 0u);
    // Up once it reported the address it listens on and answered this run's check value.
    bool up = false;
    for (int i = 0; i < 6000 && !up; ++i) {
      up = pages::IsLocalPageServerUp();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(up);
    std::vector<std::string> with_local = remote;
    with_local.push_back(CLogicHelper::LocalPageBase());
    EXPECT_EQ(with_local.back().rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_NE(with_local.back(), "http://127.0.0.1:10355/");
    EXPECT_EQ(pages::WebOrigins(), with_local);
  });
  EXPECT_TRUE(win32::ProcessAlive(foreign.pid));
  fs::remove_all(win32::MapPath(L"C:\\ProgramData\\Kestrun_Person\\cef_temp"));
  EXPECT_FALSE(pages::IsLocalPageServerUp());  // the folder is needed too
  EXPECT_EQ(pages::WebOrigins(), remote);
  DWORD own = CLogicHelper::LocalWebServerPid();
  if (own) {
    kill((pid_t)own, SIGKILL);
    waitpid((pid_t)own, nullptr, 0);
  }
}

TEST_F(MainFrameTest, RechargeOwnershipTable) {
  struct Row {
    const char* charge;
    bool recommend_open;
    bool recommend_after;
    bool over_recommend;
    bool has_chargeid;
  };
  const Row rows[] = {
      {"123", true, false, false, true},
      {"", true, true, true, false},
      {"", false, false, false, false},
      {"7", false, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "'" << r.charge << "' " << r.recommend_open);
    SignIn("tok-secret");
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      if (r.recommend_open) {
        main->ShowRecommendRechargeWnd();
        Answered(d);
      }
      // The opener leaves the window waiting for its page (held by the service meanwhile).
      sim_.Hold("GET", "/web/recharge.html");
      main->ShowRechargeWnd(r.charge);
      Answered(d);
      const bool waits_for_page = Panes(main).m_pRechargeWnd && Panes(main).m_pRechargeWnd->m_bShowOnLoad;
      sim_.ReleaseHeld("GET", "/web/recharge.html");
      d.Idle();
      EXPECT_EQ(Panes(main).m_pRecommendRechargeWnd != nullptr, r.recommend_after);
      ASSERT_NE(Panes(main).m_pRechargeWnd, nullptr);
      // Always owned by the main window; opened from the package window, shown over that one.
      EXPECT_EQ(Panes(main).m_pRechargeWnd->GetOwnerHWND(), main->GetHWND());
      if (r.over_recommend) {
        EXPECT_EQ(Panes(main).m_pRechargeWnd->m_hParent, Panes(main).m_pRecommendRechargeWnd->GetHWND());
      } else {
        EXPECT_EQ(Panes(main).m_pRechargeWnd->m_hParent, main->GetHWND());
      }
      const std::wstring& url = Panes(main).m_pRechargeWnd->GetCurrentUrl();
      EXPECT_EQ(url.find(L"chargeid=") != std::wstring::npos, r.has_chargeid) << url;
      EXPECT_EQ(url, Panes(main).m_pRechargeWnd->GetRemoteUrl());  // no local page server here
      EXPECT_EQ(url.find(L"timestamp="), std::wstring::npos);
      EXPECT_EQ(Panes(main).m_pRechargeWnd->GetPageName(), L"recharge.html");
      EXPECT_TRUE(waits_for_page);  // shown once its page has loaded
      EXPECT_TRUE(Panes(main).m_pRechargeWnd->IsBrowserVisible());
      // The recharge window is made once and reused.
      CRechargeWnd* first = Panes(main).m_pRechargeWnd;
      main->ShowRechargeWnd(r.charge);
      Answered(d);
      EXPECT_EQ(Panes(main).m_pRechargeWnd, first);
      EXPECT_EQ(first->LoadCount(), 2);
      EXPECT_EQ(Log().find("tok-secret"), std::string::npos);
    });
    um_->ResetForTest();
  }
  EXPECT_GE(sim_.Count("/client/sso"), 4);  // a fresh web token at every opening
}

// A web token that the service refuses for the signed-in account opens none of the account
// web windows, whichever opener asked; the account's forced log-out then follows its toast.
TEST_F(MainFrameTest, ARefusedWebTokenOpensNoAccountWindow) {
  sim_.Edit([](simsvc::State& s) { s.ssoCodes = {{"tok", 400816}}; });
  SignIn("tok");
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->m_bLoggedIn = true;
    struct Opener {
      const char* name;
      std::function<void()> open;
      std::function<bool()> made;
    } openers[] = {
        {"centre", [&] { main->ShowCenterWnd(); }, [&] { return Panes(main).m_pCenterWnd != nullptr; }},
        {"real name", [&] { main->ShowRealNameAuthorWnd(); }, [&] { return Panes(main).m_pRealNameWnd != nullptr; }},
        {"no real name", [&] { main->ShowNoRealNameAuthorWnd(); }, [&] { return Panes(main).m_pNoRealNameWnd != nullptr; }},
        {"recharge", [&] { main->ShowRechargeWnd("123"); }, [&] { return Panes(main).m_pRechargeWnd != nullptr; }},
        {"package", [&] { main->ShowRecommendRechargeWnd(); }, [&] { return Panes(main).m_pRecommendRechargeWnd != nullptr; }},
        {"repurchase", [&] { main->ShowRepurchaseWnd(); }, [&] { return Panes(main).m_pRepurchaseWnd != nullptr; }},
    };
    for (const Opener& o : openers) {
      SCOPED_TRACE(o.name);
      const int asked = sim_.Count("/client/sso");
      o.open();
      Answered(d);
      EXPECT_EQ(sim_.Count("/client/sso"), asked + 1);
      EXPECT_FALSE(o.made());
      EXPECT_TRUE(main->IsWindowEnabled());
    }
    EXPECT_FALSE(main->m_bCenterReload);  // no token came for the centre's own reload
    d.Advance(2000);
    EXPECT_FALSE(main->m_bLoggedIn);
  });
  EXPECT_EQ(Log().find("CMainFrameHost recharge page"), std::string::npos);
  EXPECT_EQ(Log().find("CMainFrameHost center page"), std::string::npos);
}

TEST_F(MainFrameTest, WebWindowsForgetThemselvesWhenClosedAndRecommendReloadsEveryTime) {
  SignIn("tok");
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->AfterLogin();
    Answered(d);
    main->ShowCenterWnd();
    // Set when the token is asked for; the token's page reload (event 6) comes before the
    // answer and is the opener's own.
    EXPECT_TRUE(main->m_bCenterReload);
    Answered(d);
    ASSERT_NE(Panes(main).m_pCenterWnd, nullptr);
    EXPECT_FALSE(main->m_bCenterReload);
    EXPECT_EQ(Panes(main).m_pCenterWnd->GetPageName(), L"personal.html");
    // The centre shows at its page's load end.
    EXPECT_TRUE(d.RunUntil([&] {
      nim_comp::CefManager::WaitForFetches(10000);
      return Panes(main).m_pCenterWnd->IsWindowVisible();
    }));
    main->ShowRecommendRechargeWnd();
    Answered(d);
    main->ShowRecommendRechargeWnd();
    Answered(d);
    EXPECT_EQ(Panes(main).m_pRecommendRechargeWnd->LoadCount(), 2);
    EXPECT_EQ(Panes(main).m_pRecommendRechargeWnd->GetPageName(), L"RecommendedPackage.html");
    main->ShowRepurchaseWnd();
    Answered(d);
    main->ShowRepurchaseWnd();
    Answered(d);
    EXPECT_EQ(Panes(main).m_pRepurchaseWnd->LoadCount(), 1);  // loaded while stale only
    // The offer's ids as the web-token reply of the stand-in service gave them.
    EXPECT_NE(Panes(main).m_pRepurchaseWnd->GetCurrentUrl().find(
                  L"redEnvelope.html?lang=zh_CN&price_id=12&rebuy_log_id=77&account_token=web-tok&src_channel="),
              std::wstring::npos)
        << win32::WideToUtf8(Panes(main).m_pRepurchaseWnd->GetCurrentUrl());
    main->ShowRealNameAuthorWnd();
    Answered(d);
    ASSERT_NE(Panes(main).m_pRealNameWnd, nullptr);
    EXPECT_FALSE(main->IsWindowEnabled());  // fake modal over the main window
    Panes(main).m_pRealNameWnd->Close(1);
    d.Idle();
    EXPECT_EQ(Panes(main).m_pRealNameWnd, nullptr);
    EXPECT_FALSE(main->IsWindowEnabled());  // the centre is still shown over it
    for (CWebWndBase* w : std::vector<CWebWndBase*>{Panes(main).m_pCenterWnd, Panes(main).m_pRecommendRechargeWnd, Panes(main).m_pRepurchaseWnd})
      w->Close(1);
    d.Idle();
    EXPECT_TRUE(main->IsWindowEnabled());
    EXPECT_EQ(Panes(main).m_pCenterWnd, nullptr);
    EXPECT_EQ(Panes(main).m_pRecommendRechargeWnd, nullptr);
    EXPECT_EQ(Panes(main).m_pRepurchaseWnd, nullptr);
  });
}

TEST_F(MainFrameTest, RechargeButtonsFollowLoginAndTheToolSetting) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    ui::Control* title = main->FindControl(L"rechargebtn");
    for (int popue : {0, 1}) {
      dc_->m_userSession.m_toolSetting.is_off_index_activity_popue = popue;
      main->ShowRechargeButtons(true);
      EXPECT_EQ(title->IsVisibleSelf(), popue == 1);
      main->ShowRechargeButtons(false);
      EXPECT_FALSE(title->IsVisibleSelf());
    }
  });
}

// Advert entry of the client-advert list with a loadable picture.
AdvertInfo MakeAdvert(const std::string& programDir, int interval, int max, int follow, bool picture = true) {
  AdvertInfo a;
  a.v4 = 77;
  a.link = "https://www.kestrun.com/promo";
  a.intervalDays = interval;
  a.maxCount = max;
  a.v188 = follow;
  a.v192 = 1;
  if (picture) {
    std::string png = programDir + "/advert.png";
    fs::copy_file(std::string(KESTRUN_SOURCE_DIR) + "/tests/client/ui/testdata/advert.png", png,
                  fs::copy_options::overwrite_existing);
    a.picturePath = win32::ToWindowsPath(png);
  }
  return a;
}

TEST_F(MainFrameTest, ClientAdvertScheduleAcrossDays) {
  struct Step {
    int day;
    bool shown;
    int count;
  };
  struct Row {
    int interval, max;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {1, 2, {{0, true, 1}, {0, true, 2}, {0, false, 2}, {1, true, 1}, {1, true, 2}, {1, false, 2}}},
      {0, 1, {{0, true, 1}, {0, true, 1}, {0, true, 1}}},
      {3, 1, {{0, true, 1}, {2, false, 1}, {3, true, 1}}},
  };
  const int64_t day0 = 1765670400000;  // 2025-12-14 00:00 UTC
  win32::SetLocalZoneOffsetForTest(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.interval << "/" << r.max);
    SetSettings([](SettingInfo& s) {
      s.client_adv_count = 0;
      s.client_adv_time.clear();  // never shown: counts as long past
    });
    dc_->m_userSession.m_adverts[2].adverts = {MakeAdvert(programDir_, r.interval, r.max, 0)};
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->ShowWindow(true, true);
      for (const Step& s : r.steps) {
        win32::SetFakeClock(day0 + (int64_t)s.day * 86400000 + 3600000, 0);
        main->ShowClientAdvert();
        ui::Window* popup = d.FindWindow(L"Toast");
        EXPECT_EQ(popup != nullptr, s.shown) << "day " << s.day;
        if (popup) popup->Close(0);
        d.Idle();
        SettingInfo info;
        dc_->m_clientConfig.GetSettingInfo(info);
        EXPECT_EQ(info.client_adv_count, s.count) << "day " << s.day;
      }
    });
    um_->ResetForTest();
  }
}

TEST_F(MainFrameTest, MissingAdvertPictureSpendsTheShowing) {
  win32::SetFakeClock(1765670400000, 0);
  dc_->m_userSession.m_adverts[2].adverts = {MakeAdvert(programDir_, 1, 5, 0, false)};
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowClientAdvert();
    EXPECT_EQ(d.FindWindow(L"Toast"), nullptr);
    SettingInfo info;
    dc_->m_clientConfig.GetSettingInfo(info);
    EXPECT_EQ(info.client_adv_count, 1);
  });
}

// The client advert over the main window shows its picture whole in the 650 x 350 box of its
// skin, its proportions kept and centred, whatever the picture's own size.
TEST_F(MainFrameTest, ClientAdvertPictureKeepsItsProportionsInItsBox) {
  struct Row {
    const char* name;
    int width, height;     // the picture's pixels
    int shown_w, shown_h;  // what it covers of the 650 x 350 box
  } rows[] = {{"window sized", 1000, 630, 556, 350}, {"tall", 200, 400, 175, 350},
              {"wide", 1300, 350, 650, 175}, {"the box's own", 650, 350, 650, 350}};
  const uint32_t kGreen = 0x30C060;
  win32::SetFakeClock(1765670400000, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AdvertInfo advert = MakeAdvert(programDir_, 0, 5, 0, false);
    const std::string png = programDir_ + "/advert-" + std::to_string(r.width) + "x" + std::to_string(r.height) + ".png";
    ASSERT_TRUE(picprobe::WriteSolidPng(png, r.width, r.height, kGreen));
    advert.picturePath = win32::ToWindowsPath(png);
    dc_->m_userSession.m_adverts[2].adverts = {advert};
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->ShowWindow(true, true);
      main->ShowClientAdvert();
      ui::Window* popup = d.FindWindow(L"Toast");
      ASSERT_NE(popup, nullptr);
      d.Idle();
      ui::Control* picture = popup->FindControl(L"to_advertise");
      ASSERT_NE(picture, nullptr);
      const ui::UiRect box = picture->GetPos();
      ASSERT_EQ(box.GetWidth(), 650);
      ASSERT_EQ(box.GetHeight(), 350);
      if (r.width == 1000) {
        fs::path dir = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "screenshots";
        fs::create_directories(dir);
        EXPECT_TRUE(d.Snapshot(popup, (dir / "client_advert_fitted.png").string()));
      }
      const ui::UiRect seen = picprobe::ColourBounds(popup, box, kGreen);
      EXPECT_NEAR(seen.GetWidth(), r.shown_w, 1) << seen.left << "," << seen.top << " " << seen.GetWidth() << "x" << seen.GetHeight();
      EXPECT_NEAR(seen.GetHeight(), r.shown_h, 1) << seen.left << "," << seen.top << " " << seen.GetWidth() << "x" << seen.GetHeight();
      EXPECT_NEAR(seen.left - box.left, (650 - r.shown_w) / 2, 1);
      EXPECT_NEAR(seen.top - box.top, (350 - r.shown_h) / 2, 1);
      popup->Close(0);
      d.Idle();
    });
    um_->ResetForTest();
  }
}

TEST_F(MainFrameTest, RecommendPopupBranchTable) {
  struct Row {
    int popue, is_pay_user;
    const wchar_t* mobile;
    int64_t expiry_offset;  // seconds from now
    bool adverts;
    const char* log;        // the line written, or null for none
    bool opened;
  };
  const Row rows[] = {
      {0, 0, L"138", 0, true, "is_off_index_activity_popue==0 ", false},
      {1, 0, L"138", 0, false, "clientAdvertiseList.vctItems.empty()==true ", false},
      {1, 0, L"138", 0, true, "st.is_pay_user=0 and ShowRecommendRechargeWnd() ", true},
      {1, 0, L"", 0, true, nullptr, false},
      {1, 1, L"138", 3600, true, nullptr, false},  // membership still running
      {1, 1, L"138", -10, true, "st.is_pay_user=1 and ShowRecommendRechargeWnd() ", true},
      {1, 1, L"", -10, true, nullptr, false},
      {1, 2, L"138", -10, true, nullptr, false},
  };
  win32::SetFakeClock(1765680000000, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.popue << " pay " << r.is_pay_user << " mobile '" << (r.mobile[0] ? "y" : "")
                                    << "' " << r.expiry_offset);
    SetSettings([](SettingInfo& s) {
      s.recharge_adv_count = 0;
      s.recharge_adv_time.clear();
    });
    SignIn("tok");
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr.mobile_num = r.mobile;
    }
    dc_->m_userSession.m_toolSetting.is_off_index_activity_popue = r.popue;
    dc_->m_userSession.m_expiredTime.is_pay_user = r.is_pay_user;
    dc_->m_userSession.m_expiredTime.expiry_moment = 1765680000 + r.expiry_offset;
    dc_->m_userSession.m_adverts[2].adverts.clear();
    if (r.adverts) dc_->m_userSession.m_adverts[2].adverts = {MakeAdvert(programDir_, 1, 3, 0)};
    fs::remove(programDir_ + "/log/umain.log");
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->ShowRecommendPopup();
      Answered(d);
      EXPECT_EQ(Panes(main).m_pRecommendRechargeWnd != nullptr, r.opened);
      std::string log = Log();
      for (const char* line : {"is_off_index_activity_popue==0 ", "clientAdvertiseList.vctItems.empty()==true ",
                               "st.is_pay_user=0 and ShowRecommendRechargeWnd() ",
                               "st.is_pay_user=1 and ShowRecommendRechargeWnd() "}) {
        bool expected = r.log && std::string(r.log) == line;
        EXPECT_EQ(log.find(line) != std::string::npos, expected) << line;
      }
    });
    SettingInfo info;
    dc_->m_clientConfig.GetSettingInfo(info);
    EXPECT_EQ(info.recharge_adv_count, r.opened ? 1 : 0);
    um_->ResetForTest();
  }
}

TEST_F(MainFrameTest, AdvertClickReportsTheIdAndFollowUpRunsTheRecommendRules) {
  LoadEngine();
  SignIn("tok");
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.mobile_num = L"138";
  }
  dc_->m_userSession.m_toolSetting.is_off_index_activity_popue = 1;
  dc_->m_userSession.m_adverts[2].adverts = {MakeAdvert(programDir_, 1, 3, 1)};
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CMainFrameHost::OnAdvertResult(77, 2);  // picture click
    Answered(d);
    EXPECT_NE(Panes(main).m_pRecommendRechargeWnd, nullptr);
    Panes(main).m_pRecommendRechargeWnd->Close(1);
    d.Idle();
    CMainFrameHost::OnAdvertResult(-1, 2);  // the advert's own close button: no report
    Answered(d);
    EXPECT_NE(Panes(main).m_pRecommendRechargeWnd, nullptr);
  });
  std::string calls = Calls();
  EXPECT_EQ(Occurrences(calls, "BannerBury|77"), 1) << calls;
  EXPECT_EQ(Occurrences(calls, "BannerBury|"), 1) << calls;
}

TEST_F(MainFrameTest, UpdaterHoldTimeTable) {
  struct Row {
    const char* hold;
    bool now;            // started at once
    bool at_first_tick;  // started by the 30-minute timer
  };
  // Now: 2025-12-14 02:00:00 local (zone UTC).
  const Row rows[] = {
      {"", true, false},
      {"2025-12-14 01:00:00", true, false},
      {"2025-12-14 02:00:00", true, false},
      {"2025-12-14 02:20:00", false, true},
      {"2025-12-14 03:00:00", false, false},  // one hour ahead: the second tick
      {"1234567", false, false},
      {"x", false, false},
      {"garbage-text", false, false},
  };
  win32::SetLocalZoneOffsetForTest(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hold);
    win32::SetFakeClock(1765677600000, 0);
    dc_->m_userSession.m_toolSetting.updater_text = r.hold;
    size_t before = 0;
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();  // starts the page server stand-in through the shell
      before = win32::ShellExecuteRecords().size();
      main->RunUpdater(L"C:\\Program Files (x86)\\Kestrun\\updater.exe", L"-h5 -xKestrun.exe");
      EXPECT_EQ(win32::ShellExecuteRecords().size() - before, r.now ? 1u : 0u);
      win32::AdvanceFakeClock(1800000);
      d.Advance(1800000);
      EXPECT_EQ(win32::ShellExecuteRecords().size() - before, (r.now || r.at_first_tick) ? 1u : 0u);
      win32::AdvanceFakeClock(1800000);
      d.Advance(1800000);
      bool second = std::string(r.hold) == "2025-12-14 03:00:00";
      EXPECT_EQ(win32::ShellExecuteRecords().size() - before, (r.now || r.at_first_tick || second) ? 1u : 0u);
      win32::AdvanceFakeClock(1800000 * 4);
      d.Advance(1800000 * 4);
      EXPECT_EQ(win32::ShellExecuteRecords().size() - before, (r.now || r.at_first_tick || second) ? 1u : 0u);
    });
    auto records = win32::ShellExecuteRecords();
    if (records.size() > before) {
      EXPECT_EQ(records.back().verb, L"open");
      EXPECT_EQ(records.back().parameters, L"-h5 -xKestrun.exe");
      EXPECT_EQ(records.back().show, SW_SHOW);
    }
    um_->ResetForTest();
  }
}

TEST_F(MainFrameTest, GamePathSearchStartsOrrikelFromTheProgramFolder) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    size_t before = win32::ShellExecuteRecords().size();
    main->StartGamePathSearch();
    auto records = win32::ShellExecuteRecords();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().verb, L"open");
    EXPECT_EQ(ToLowerWString(records.back().file), ToLowerWString(std::wstring(kProgramFolder) + L"Orrikel.exe"));
    EXPECT_EQ(records.back().parameters, L"");
    EXPECT_EQ(ToLowerWString(records.back().directory), ToLowerWString(kProgramFolder));
    EXPECT_EQ(records.back().show, SW_SHOWNORMAL);
  });
}

}  // namespace
}  // namespace mftest
