// The home page and the announcement window with their real skins: the banner fetched from the
// stand-in service (first load shows it and raises event 40, "QrCodeReady" once), the bridge
// calls of the banner page, the news list, its click colours, the announcement window with
// its pending content, and its close callback on every close.
#include "frame_fixture.h"
#include "ui/cmainpage.h"
#include "ui/cnewswnd.h"
#include "mainframe_access.h"

namespace {

using frametest::FrameTest;

const char kThreeNews[] = R"({"code":0,"data":{"total":3,"current_page":1,"list":[
 {"id":7,"title":"维护公告","summary":"s1","publish_time_year":"2026","publish_time_month":"12","publish_time_day":"01"},
 {"id":8,"title":"新游上线","summary":"s2","publish_time_year":"2026","publish_time_month":"12","publish_time_day":"05"},
 {"id":9,"title":"活动","summary":"s3","publish_time_year":"2026","publish_time_month":"12","publish_time_day":"09"}]}})";

class MainPageTest : public FrameTest {
 protected:
  CMainPage* MakePage(CMainFrameHost* main) {
    // The main window builds its own home page into "function_operation_vb".
    if (Panes(main).m_pMainPage && Panes(main).m_pMainPage->root()) return Panes(main).m_pMainPage.get();
    auto* page = new CMainPage(L"qzf\\main\\main.xml", main);
    Panes(main).m_pMainPage.reset(page);
    page->AddToShow(dynamic_cast<ui::Box*>(main->FindControl(L"function_operation_vb")));
    return page;
  }
  void SetNews(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_broadcastList = text;
  }
  std::vector<std::wstring> ShellFiles() {
    std::vector<std::wstring> out;
    for (const auto& r : win32::ShellExecuteRecords()) out.push_back(r.file);
    return out;
  }
  std::wstring ItemText(ui::ListBox* list, size_t i, const wchar_t* name) {
    auto* l = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(name));
    return l ? l->GetText() : L"<none>";
  }
};

TEST_F(MainPageTest, BannerFirstLoadShowsTheMainWindowAndOffersTheQrCodeOnce) {
  OnUi([&](ui::test::Driver& d) {
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr.m_qrCode.qrcode = "https://www.kestrun.com/qr?scene=abc";
    }
    CMainFrameHost* main = MakeMain();
    CMainPage* page = MakePage(main);
    nim_comp::CefControlBase* banner = page->banner();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->GetURL().rfind(L"https://www.kestrun.com/web/banner.html?lang=zh_CN&timestamp=", 0), 0u);
    EXPECT_FALSE(banner->IsVisible());
    um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
    ASSERT_TRUE(WaitFor([&] { return banner->IsPageLoaded(); }));
    EXPECT_FALSE(main->IsWindowVisible());  // shown 50 ms after the load
    Advance(60);
    EXPECT_TRUE(banner->IsVisible());
    EXPECT_TRUE(main->IsWindowVisible());
    ASSERT_EQ(banner->js_calls().size(), 1u);
    EXPECT_EQ(banner->js_calls()[0].function, L"QrCodeReady");
    EXPECT_EQ(banner->js_calls()[0].params, L"https://www.kestrun.com/qr?scene=abc");
    EXPECT_TRUE(banner->IsCppFuncRegistered(L"CallCplusLogin"));
    EXPECT_TRUE(banner->IsCppFuncRegistered(L"CallCplusBanner"));
    // A later load of the same page neither offers the address again nor raises event 40 twice.
    banner->LoadURL(banner->GetURL());
    ASSERT_TRUE(WaitFor([&] { return banner->load_count() == 2; }));
    Advance(60);
    EXPECT_EQ(banner->js_calls().size(), 1u);
    EXPECT_EQ(sim_->Count("/web/banner.html"), 2);
    EXPECT_TRUE(d.Snapshot(main, ShotPath("main_window_home")));
  });
}

// The main window appears whatever the banner does: when its first load never ends, or fails,
// the window shows once the page's wait for the banner (banner_wait_ms) is over, and not before;
// the banner stays hidden until a load of it ends, and the log says what happened.
TEST_F(MainPageTest, TheMainWindowShowsWhenTheBannerNeverLoads) {
  struct Row {
    const char* name;
    bool fails;  // the banner's load fails (else it never ends)
  } rows[] = {{"never ends", false}, {"fails", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.fails) sim_->Script("GET", "/web/banner.html", simsvc::Answer::Truncated("<html><body>banner"));
    else sim_->Hold("GET", "/web/banner.html");
    const size_t shown_before = Count(Log(), "the banner did not load within 8000 ms; the main window shows without it");
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();  // its home page starts the banner's load
      CMainPage* page = Panes(main).m_pMainPage.get();
      ASSERT_NE(page->banner(), nullptr);
      um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});  // the game list is in
      if (r.fails) {
        ASSERT_TRUE(WaitFor([&] { return !page->banner()->IsLoading(); }));
      } else {
        ASSERT_TRUE(sim_->WaitHeld("GET", "/web/banner.html", 1));
      }
      Advance(page->banner_wait_ms - 100);
      EXPECT_FALSE(main->IsWindowVisible()) << "shown before the wait for the banner was over";
      Advance(200);
      EXPECT_TRUE(main->IsWindowVisible()) << "the main window waited for the banner for ever";
      EXPECT_FALSE(page->banner()->IsVisible());
      EXPECT_FALSE(page->banner()->IsPageLoaded());
      if (!r.fails) {
        EXPECT_TRUE(d.Snapshot(main, ShotPath("main_window_banner_never_loaded")));
      }
      if (r.fails) {
        EXPECT_EQ(Count(Log(), "the banner's first load failed"), 1u);
      }
      Advance(page->banner_wait_ms);  // nothing more afterwards
      EXPECT_EQ(Count(Log(), "the banner did not load within 8000 ms; the main window shows without it"),
                shown_before + 1);
    });
    sim_->ReleaseHeld("GET", "/web/banner.html");
    sim_->ClearScripts();
  }
}

TEST_F(MainPageTest, NoQrCodeMeansTheBannerIsNeverTold) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CMainPage* page = MakePage(main);
    ASSERT_TRUE(WaitFor([&] { return page->banner()->IsPageLoaded(); }));
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr.m_qrCode.qrcode = "https://www.kestrun.com/qr?scene=late";
    }
    page->banner()->LoadURL(page->banner()->GetURL());
    ASSERT_TRUE(WaitFor([&] { return page->banner()->load_count() == 2; }));
    EXPECT_TRUE(page->banner()->js_calls().empty());
  });
}

TEST_F(MainPageTest, CallCplusBannerTable) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CMainPage* page = MakePage(main);
    nim_comp::CefControlBase* banner = page->banner();
    ASSERT_TRUE(WaitFor([&] { return banner->IsPageLoaded(); }));
    struct Row {
      const char* name;
      std::string message;
      std::wstring opened;  // empty: nothing opens
    } rows[] = {
        {"openbrowser", R"({"message":{"operation":"openbrowser","url":"https://www.kestrun.com/web/activity.html?id=17","id":"17"}})",
         L"https://www.kestrun.com/web/activity.html?id=17"},
        {"other operation", R"({"message":{"operation":"close","url":"https://www.kestrun.com/x","id":"3"}})", L""},
        {"file url", R"({"message":{"operation":"openbrowser","url":"file:///C:/Windows/System32/calc.exe","id":"4"}})", L""},
        {"program", R"({"message":{"operation":"openbrowser","url":"C:\\Windows\\System32\\calc.exe","id":"5"}})", L""},
        {"not json", "{not json", L""},
    };
    for (const Row& r : rows) {
      const size_t before = win32::ShellExecuteRecords().size();
      EXPECT_TRUE(banner->RaisePageCall(L"CallCplusBanner", r.message)) << r.name;
      PostTask(THREAD_PROTO, [] {});
      ASSERT_TRUE(WaitFor([&] { return !r.opened.empty() ? win32::ShellExecuteRecords().size() > before : true; }));
      usleep(50000);  // a refused link would have been posted by now
      auto records = win32::ShellExecuteRecords();
      if (r.opened.empty()) {
        EXPECT_EQ(records.size(), before) << r.name;
      } else {
        ASSERT_EQ(records.size(), before + 1) << r.name;
        EXPECT_EQ(records.back().file, r.opened);
        EXPECT_EQ(records.back().verb, L"open");
        EXPECT_EQ(records.back().show, SW_SHOWNORMAL);
      }
    }
    // The login call opens only web addresses too.
    EXPECT_TRUE(banner->RaisePageCall(L"CallCplusLogin", R"({"message":{"operation":"x","data":{"url":"https://www.kestrun.com/login"}}})"));
    ASSERT_TRUE(WaitFor([&] {
      auto f = ShellFiles();
      return !f.empty() && f.back() == L"https://www.kestrun.com/login";
    }));
    // The banner cannot navigate away from the service's pages, and a foreign page is not heard.
    EXPECT_FALSE(banner->RaiseNavigation(L"https://elsewhere.example/phish.html"));
    EXPECT_TRUE(banner->RaiseNavigation(L"https://www.kestrun.com/web/banner.html?lang=zh_CN"));
    const size_t before = win32::ShellExecuteRecords().size();
    banner->LoadURL(L"https://elsewhere.example/phish.html");  // as if it got there anyway
    EXPECT_TRUE(banner->RaisePageCall(L"CallCplusBanner",
                                      R"({"message":{"operation":"openbrowser","url":"https://elsewhere.example/x","id":"1"}})"));
    usleep(100000);
    d.Idle();
    EXPECT_EQ(win32::ShellExecuteRecords().size(), before);
  });
}

TEST_F(MainPageTest, NewsReplyTableAndClickColours) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    CMainPage* page = MakePage(main);
    auto* list = dynamic_cast<ui::ListBox*>(main->FindControl(L"msg_list"));
    ASSERT_NE(list, nullptr);
    SetNews(kThreeNews);
    page->RequestContent();
    ASSERT_EQ(list->GetCount(), 3u);
    const wchar_t* ids[] = {L"7", L"8", L"9"};
    const wchar_t* titles[] = {L"维护公告", L"新游上线", L"活动"};
    const wchar_t* dates[] = {L"2026-12-01", L"2026-12-05", L"2026-12-09"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ItemText(list, i, L"id"), ids[i]);
      EXPECT_EQ(ItemText(list, i, L"title"), titles[i]);
      EXPECT_EQ(ItemText(list, i, L"publishtime"), dates[i]);
    }
    // "total" 0 and a text that does not parse leave the list as it was, with their log lines.
    SetNews(R"({"code":0,"data":{"total":0,"list":[]}})");
    page->RequestContent();
    SetNews("<html>");
    page->RequestContent();
    EXPECT_EQ(list->GetCount(), 3u);
    EXPECT_NE(Log().find("CMainPage::RequestContent  total = 0"), std::string::npos);
    EXPECT_NE(Log().find("CMainPage::RequestContent  data error"), std::string::npos);
    EXPECT_TRUE(d.Snapshot(main, ShotPath("main_window_news")));

    // A click on the second item colours only it, and opens the window on that announcement.
    // The content comes before the page could load (the service holds the page meanwhile): it
    // waits, then follows "ClientReady".
    sim_->Hold("GET", "/announcement.html");
    list->GetItemAt(1)->Activate();
    ASSERT_NE(page->news_wnd(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return !page->news_wnd()->pending_content().empty(); }));
    EXPECT_EQ(page->news_wnd()->pending_content(), L"公告正文");
    sim_->ReleaseHeld("GET", "/announcement.html");
    d.Idle();
    for (size_t i = 0; i < 3; ++i) {
      const bool mine = i == 1;
      auto* title = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(L"title"));
      auto* time = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(L"publishtime"));
      EXPECT_EQ(title->GetStateTextColor(ui::kControlStateNormal), mine ? L"my_color00FFDC" : L"TDDDDDD") << i;
      EXPECT_EQ(title->GetFont(), mine ? L"system_underline_14" : L"microsoft_14") << i;
      EXPECT_EQ(time->GetStateTextColor(ui::kControlStateNormal), mine ? L"my_color00FFDC" : L"TDDDDDD") << i;
      EXPECT_EQ(list->GetItemAt(i)->FindSubControl(L"readedflag")->GetStateImage(ui::kControlStateNormal),
                mine ? L"file='main_icon/readed-s.png' source='15,0,30,15'" : L"file='main_icon/readed-s.png' source='0,0,15,15'")
          << i;
    }
    CNewsWnd* wnd = page->news_wnd();
    ASSERT_NE(wnd, nullptr);
    EXPECT_FALSE(main->IsWindowEnabled());  // over the disabled main window
    EXPECT_EQ(wnd->list()->GetCount(), 3u);
    nim_comp::CefControlBase* view = wnd->content_view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetURL().rfind(L"https://www.kestrun.com/announcement.html?timestamp=", 0), 0u);
    ASSERT_TRUE(WaitFor([&] { return view->IsPageLoaded(); }));
    ASSERT_EQ(view->js_calls().size(), 2u);
    EXPECT_EQ(view->js_calls()[0].function, L"ClientReady");
    EXPECT_EQ(view->js_calls()[0].params, L"{\"data\":\"Can call Cplus now\"}");
    EXPECT_EQ(view->js_calls()[1].function, L"showcontent");
    EXPECT_EQ(view->js_calls()[1].params, L"{\"data\":\"公告正文\"}");
    Advance(200);
    EXPECT_TRUE(view->IsVisible());
    EXPECT_EQ(sim_->Count("/api/news/8"), 1);
    EXPECT_TRUE(d.Snapshot(wnd, ShotPath("announcement_window")));

    // An item click in the window asks for that announcement on the Proto thread; the answer
    // (event 33) reaches the page at once now that it was told.
    wnd->list()->GetItemAt(2)->Activate();
    ASSERT_TRUE(WaitFor([&] { return sim_->Count("/api/news/9") == 1; }));
    auto* t2 = dynamic_cast<ui::Label*>(wnd->list()->GetItemAt(2)->FindSubControl(L"title"));
    auto* t0 = dynamic_cast<ui::Label*>(wnd->list()->GetItemAt(0)->FindSubControl(L"title"));
    EXPECT_EQ(t2->GetStateTextColor(ui::kControlStateNormal), L"my_color00FFDC");
    EXPECT_EQ(t0->GetStateTextColor(ui::kControlStateNormal), L"TDDDDDD");
    EXPECT_EQ(wnd->list()->GetItemAt(2)->FindSubControl(L"itembox")->GetStateImage(ui::kControlStateNormal),
              L"file='main_icon/selectednews.png' source='266,0,532,50' dest='0,0,266,50'");
    ASSERT_TRUE(WaitFor([&] { return !dc_->m_userSession.m_announcement.empty(); }));
    page->ShowNewsContent();
    EXPECT_EQ(view->js_calls().back().function, L"showcontent");
    // Selecting an id that is not listed changes nothing and asks nothing.
    const size_t requests = sim_->Requests().size();
    wnd->SelectNewsById(L"42");
    EXPECT_EQ(sim_->Requests().size(), requests);
  });
}

TEST_F(MainPageTest, EveryCloseOfTheAnnouncementWindowLetsThePageForgetIt) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    CMainPage* page = MakePage(main);
    SetNews(kThreeNews);
    page->RequestContent();
    page->OpenNewsList();
    CNewsWnd* wnd = page->news_wnd();
    ASSERT_NE(wnd, nullptr);
    EXPECT_TRUE(wnd->m_bSelectFirst);
    d.Click(wnd, L"close_btn");
    EXPECT_EQ(page->news_wnd(), nullptr);
    EXPECT_TRUE(main->IsWindowEnabled());
    // The system close (Alt+F4) is no different.
    page->OpenNewsList();
    wnd = page->news_wnd();
    ASSERT_NE(wnd, nullptr);
    PostMessageW(wnd->GetHWND(), WM_SYSCOMMAND, SC_CLOSE, 0);
    d.Idle();
    EXPECT_EQ(page->news_wnd(), nullptr);
    EXPECT_TRUE(main->IsWindowEnabled());
    page->OpenNewsList();  // and it opens again
    EXPECT_NE(page->news_wnd(), nullptr);
  });
}

TEST_F(MainPageTest, AdvertsKeepTheFirstTwoHomeSlotsInListOrder) {
  // A 1 x 1 PNG for the second home advert; the first names a missing file.
  static const unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                      0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                                      0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                                      0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  std::ofstream(app_ + "/ad.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof(png));
  const std::wstring pic = L"Z:" + win32::Utf8ToWide(app_) + L"\\ad.png";
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    auto& list = dc_->m_userSession.m_adverts[0].adverts;
    list.resize(4);
    list[0].id = 21, list[0].slotName = "client_index_ad2", list[0].picturePath = pic, list[0].link = "https://www.kestrun.com/a2";
    list[1].id = 22, list[1].slotName = "client_window_ad", list[1].link = "https://www.kestrun.com/w";
    list[2].id = 23, list[2].slotName = "client_index_ad1", list[2].picturePath = L"Z:\\none.png", list[2].link = "";
    list[3].id = 24, list[3].slotName = "client_index_ad1", list[3].link = "https://www.kestrun.com/late";
  }
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    CMainPage* page = MakePage(main);
    page->ShowAdvertise();
    ASSERT_EQ(page->adverts().size(), 2u);
    EXPECT_EQ(page->adverts()[0].id, 21);  // "client_index_ad2" came first: it goes on "a1"
    EXPECT_EQ(page->adverts()[1].id, 23);
    EXPECT_EQ(main->FindControl(L"a1")->GetBkImage(), pic);
    EXPECT_NE(Log().find("CMainPage::ShowAdvertise  invalid Z:\\none.png"), std::string::npos);
    page->ShowAdvertise();  // a second announcement adds nothing once two are kept
    EXPECT_EQ(page->adverts().size(), 2u);
    // "a1" opens its link; "a2" has none and does nothing.
    const size_t before = win32::ShellExecuteRecords().size();
    d.Click(main, L"a2");
    d.Click(main, L"a1");
    ASSERT_TRUE(WaitFor([&] { return win32::ShellExecuteRecords().size() > before; }));
    usleep(50000);
    auto records = win32::ShellExecuteRecords();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().file, L"https://www.kestrun.com/a2");
  });
}

TEST_F(MainPageTest, DeveloperToolsOnlyWithTheTestSwitch) {
  for (int flag : {0, 1}) {
    dc_->m_userSession.m_startFlags[3] = flag;
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->ShowWindow(true, true);
      CMainPage* page = MakePage(main);
      page->OpenNewsList();
      ASSERT_NE(page->news_wnd(), nullptr);
      nim_comp::CefControlBase* view = page->news_wnd()->content_view();
      ASSERT_TRUE(WaitFor([&] { return view->IsPageLoaded(); }));
      EXPECT_EQ(view->IsAttachedDevTools(), flag == 1);
      EXPECT_FALSE(page->news_wnd()->FindControl(L"msg_cef_control_dev")->IsVisible());  // windowed runtime
    });
  }
}

}  // namespace
