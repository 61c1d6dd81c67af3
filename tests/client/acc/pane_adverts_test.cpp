// The acceleration pane's adverts, feedback-group link, daily advert popup, launch buttons and
// card animations on the shipped skins.
#include <win32/shellexec.h>

#include <set>

#include "acc/cmonitorwnd.h"
#include "acc/ctoolwnds.h"
#include "acc_fixture.h"
#include "base/toast.h"
#include "../ui/mainframe_access.h"

namespace acctest {
namespace {

// A 1 x 1 PNG.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                              0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

class PaneAdvertTest : public AccTest {
 protected:
  // The pane as the page shows it for a game (its tab) in the accelerated phase, where the
  // adverts and the row of launch buttons are on screen.
  void ShowPane(ui::test::Driver& d) {
    Panes(main_).m_pGameAccPane->SelectTab(0);
    pane_->ShowAccPhase(3);
    d.Idle();
  }
  std::wstring Picture(const std::string& name) {
    std::ofstream(app_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof(kPng));
    return L"Z:" + win32::Utf8ToWide(app_) + L"\\" + win32::Utf8ToWide(name);
  }
  // Waits until the Proto thread ran what was posted to it before now.
  void DrainProto() {
    std::atomic<bool> done{false};
    if (PostTask(THREAD_PROTO, [&] { done = true; }))
      while (!done) usleep(1000);
  }
  std::vector<std::wstring> Opened(size_t from) {
    std::vector<std::wstring> out;
    auto records = win32::ShellExecuteRecords();
    for (size_t i = from; i < records.size(); ++i) out.push_back(records[i].file);
    return out;
  }
  int Toasts() {
    int n = 0;
    for (ui::Window* w : ui::Window::AllWindows())
      if (dynamic_cast<nim_comp::Toast*>(w)) ++n;
    return n;
  }
  void CloseToasts() {
    std::vector<ui::Window*> toasts;
    for (ui::Window* w : ui::Window::AllWindows())
      if (dynamic_cast<nim_comp::Toast*>(w)) toasts.push_back(w);
    for (ui::Window* w : toasts) w->Destroy();
    ::EnableWindow(main_->GetHWND(), TRUE);
  }
};

// Three adverts of slot "client_acc_ad1" and none of "..._ad2": adv1 and adv2 show the first
// two; a later list changes nothing. A click opens a web link on the Proto thread and reports
// the advert to the engine; a link that is not a web address is not opened.
TEST_F(PaneAdvertTest, AdvertsKeepTheFirstTwoAndOpenOnlyWebLinks) {
  const std::wstring pic1 = Picture("a1.png"), pic2 = Picture("a2.png"), pic3 = Picture("a3.png");
  auto set_list = [&](const std::vector<std::tuple<int, std::string, std::wstring, std::string>>& rows) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    auto& list = dc_->m_userSession.m_adverts[0].adverts;
    list.clear();
    for (const auto& [id, slot, pic, link] : rows) {
      AdvertInfo a;
      a.id = id;
      a.slotName = slot;
      a.picturePath = pic;
      a.link = link;
      list.push_back(a);
    }
  };
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    ShowPane(d);
    const std::wstring skin1 = main_->FindControl(L"adv1")->GetBkImage();
    // Fewer than two entries: nothing at all.
    set_list({{1, "client_acc_ad1", pic1, "https://www.kestrun.com/one"}});
    pane_->ShowAdvertise();
    EXPECT_TRUE(pane_->m_Adverts.empty());
    EXPECT_EQ(main_->FindControl(L"adv1")->GetBkImage(), skin1);

    set_list({{5, "client_index_ad1", pic3, "https://www.kestrun.com/home"},
              {6, "client_acc_ad1", pic1, "https://www.kestrun.com/six"},
              {7, "client_acc_ad1", pic2, "file:///C:/Windows/System32/calc.exe"},
              {8, "client_acc_ad1", pic3, "https://www.kestrun.com/eight"}});
    pane_->ShowAdvertise();
    ASSERT_EQ(pane_->m_Adverts.size(), 2u);
    EXPECT_EQ(pane_->m_Adverts[0].id, 6);
    EXPECT_EQ(pane_->m_Adverts[1].id, 7);
    EXPECT_EQ(main_->FindControl(L"adv1")->GetBkImage(), pic1);
    EXPECT_EQ(main_->FindControl(L"adv2")->GetBkImage(), pic2);

    // A second announcement with new adverts leaves the pictures.
    set_list({{9, "client_acc_ad2", pic3, "https://www.kestrun.com/nine"},
              {10, "client_acc_ad1", L"Z:\\missing.png", "https://www.kestrun.com/ten"}});
    pane_->ShowAdvertise();
    EXPECT_EQ(pane_->m_Adverts.size(), 2u);
    EXPECT_EQ(main_->FindControl(L"adv2")->GetBkImage(), pic2);

    Api<PFN_DravikTest_Reset>("DravikTest_Reset")();
    size_t before = win32::ShellExecuteRecords().size();
    ASSERT_TRUE(d.Click(main_, L"adv2"));  // not a web address: reported, not opened
    ASSERT_TRUE(d.Click(main_, L"adv1"));
    DrainProto();
    EXPECT_EQ(Opened(before), std::vector<std::wstring>{L"https://www.kestrun.com/six"});
    ASSERT_TRUE(WaitCalls("BannerBury", 2));
    EXPECT_NE(Calls().find("BannerBury|7\nBannerBury|6\n"), std::string::npos) << Calls();
  });
}

// A picture that does not load keeps the skin's picture and is logged.
TEST_F(PaneAdvertTest, AdvertPictureThatDoesNotLoadKeepsTheSkin) {
  const std::wstring pic = Picture("ok.png");
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    auto& list = dc_->m_userSession.m_adverts[0].adverts;
    list.resize(2);
    list[0].slotName = "client_acc_ad2", list[0].picturePath = L"Z:\\none.png";
    list[1].slotName = "client_acc_ad1", list[1].picturePath = pic;
  }
  OnUi([&](ui::test::Driver& d) {
    ShowPane(d);
    const std::wstring skin1 = main_->FindControl(L"adv1")->GetBkImage();
    pane_->ShowAdvertise();
    EXPECT_EQ(main_->FindControl(L"adv1")->GetBkImage(), skin1);
    EXPECT_EQ(main_->FindControl(L"adv2")->GetBkImage(), pic);
    EXPECT_NE(UmainLog().find("CCurrentAccPane::ShowAdvertise invalid Z:\\none.png"), std::string::npos);
  });
}

// The feedback button: without the service its text stays empty and a click opens nothing; with
// the group's entry it shows the title and opens the link on the Proto thread.
TEST_F(PaneAdvertTest, FeedbackGroupButton) {
  OnUi([&](ui::test::Driver& d) {
    ShowPane(d);
    // The binding's request found no service (none runs here).
    DrainProto();
    d.Idle();
    EXPECT_FALSE(pane_->m_feedCall.pending());
    EXPECT_EQ(Text(L"btn_feed_addgroup"), L"");
    size_t before = win32::ShellExecuteRecords().size();
    ASSERT_TRUE(d.Click(main_, L"btn_feed_addgroup"));
    DrainProto();
    EXPECT_TRUE(Opened(before).empty());

    std::atomic<int> asked{0};
    std::atomic<bool> onUi{true};
    pane_->feed_source = [&](std::wstring& title, std::wstring& link) {
      ++asked;
      onUi = nbase::ThreadManager::GetCurrentThreadIdentifier() == THREAD_UI;
      title = L"加群领福利";
      link = L"https://www.kestrun.com/group";
      return true;
    };
    pane_->RequestFeedTitle();
    EXPECT_TRUE(pane_->m_feedCall.pending());
    pane_->RequestFeedTitle();  // one request at a time
    DrainProto();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(onUi);  // asked on the Proto thread
    EXPECT_EQ(Text(L"btn_feed_addgroup"), L"");  // shown by the UI thread once the answer is back
    d.Idle();
    EXPECT_FALSE(pane_->m_feedCall.pending());
    EXPECT_EQ(Text(L"btn_feed_addgroup"), L"加群领福利");
    ASSERT_TRUE(d.Click(main_, L"btn_feed_addgroup"));
    DrainProto();
    EXPECT_EQ(Opened(before), std::vector<std::wstring>{L"https://www.kestrun.com/group"});
  });
}

// The daily advert popup opens on the first success of each UTC day: 2 March yes, again on 2
// March no, 3 March yes (the settings keep the day).
TEST_F(PaneAdvertTest, DailyAdvertOncePerUtcDay) {
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    AdvertInfo a;
    a.id = 3;
    a.picturePath = Picture("w.png");
    dc_->m_userSession.m_adverts[1].adverts.push_back(a);
  }
  struct Row {
    const char* when;  // UTC
    bool shown;
  } rows[] = {{"2027-03-02 00:00:05", true}, {"2027-03-02 23:59:59", false}, {"2027-03-03 00:00:00", true},
              {"2027-03-03 12:00:00", false}};
  OnUi([&](ui::test::Driver& d) {
    ShowPane(d);
    for (const auto& r : rows) {
      struct tm t {};
      strptime(r.when, "%Y-%m-%d %H:%M:%S", &t);
      win32::SetFakeClock((int64_t)timegm(&t) * 1000, 1000000);
      pane_->ShowDailyAdvertWnd();
      d.Idle();
      EXPECT_EQ(Toasts(), r.shown ? 1 : 0) << r.when;
      CloseToasts();
      SettingInfo info;
      dc_->m_clientConfig.GetSettingInfo(info);
      EXPECT_EQ(info.active_is_show, 1);
      EXPECT_EQ(info.active_show_time, win32::Utf8ToWide(std::string(r.when, 10))) << r.when;
    }
  });
}

// "启动游戏": where the path and the launch texts come from decides what opens.
TEST_F(PaneAdvertTest, StartGameDecisionTable) {
  struct Row {
    const char* name;
    int game;
    std::wstring stored;  // [Start_Path] path_<id>
    std::string launch;   // client_launch_config
    bool found_path;      // game_path.json names an existing file
    std::vector<std::wstring> opened;
    std::vector<std::wstring> platforms;  // the launch-platform window's choices (none: no window)
  } rows[] = {
      {"stored path only", 11, L"D:\\Games\\a.exe", "", false, {L"D:\\Games\\a.exe"}, {}},
      {"single launch entry, no path", 12, L"", "lauchurl=steam://rungameid/570&#10;x=1", false, {L"steam://rungameid/570"}, {}},
      {"single launch entry and a stored path", 13, L"D:\\b.exe", "lauchurl=uplay://launch/1", false,
       {L"uplay://launch/1", L"D:\\b.exe"}, {}},
      {"two entries with a stored path", 14, L"D:\\c.exe", "lauchurl=steam://a||WeGame:b", false, {},
       {L"steam://a", L"WeGame:b"}},
      {"library text that is a path is not opened", 15, L"", "lauchurl=C:\\Windows\\System32\\cmd.exe", false, {}, {}},
      {"path search result", 16, L"", "", true, {L"<found>"}, {}},
      {"game 1904 without a path", 1904, L"", "", false, {}, {L"LOL:", L"wegame:"}},
      {"game 1904 with a launch text", 1904, L"D:\\lol.exe", "lauchurl=lol://x", false, {}, {L"LOL:", L"wegame:"}},
  };
  // The path search's file, found for game 16.
  fs::create_directories(app_ + "/games");
  std::ofstream(app_ + "/games/g16.exe") << "x";
  const std::wstring found = L"Z:" + win32::Utf8ToWide(app_) + L"\\games\\g16.exe";
  std::string folder = win32::WideToUtf8(L"Z:" + win32::Utf8ToWide(app_) + L"\\games"), escaped;
  for (char c : folder) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::ofstream(app_ + "/game_path.json") << R"([{"game_id":16,"info":{"reg_loaclpath":")" << escaped
                                          << R"(","reg_relativepath":"g16.exe"}}])";
  std::set<int> added;
  for (const auto& r : rows)
    if (added.insert(r.game).second) AddGame(r.game, L"Game");
  OnUi([&](ui::test::Driver& d) {
    ShowPane(d);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      {
        std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
        for (auto& g : dc_->m_userSession.m_gameList1)
          if (g.id == r.game) g.client_launch_config = r.launch;
      }
      if (!r.stored.empty()) CSetStartGamePathWnd::SaveGamePath(r.game, r.stored);
      pane_->m_GameId = r.game;
      size_t before = win32::ShellExecuteRecords().size();
      ASSERT_TRUE(d.Click(main_, L"start_game_btn"));
      d.Idle();
      std::vector<std::wstring> expected = r.opened;
      for (auto& e : expected)
        if (e == L"<found>") e = found;
      EXPECT_EQ(Opened(before), expected);
      auto* platforms = dynamic_cast<CPlatformListWnd*>(ui::test::Driver::FindWindow(L"uiPlatformList"));
      if (r.platforms.empty()) {
        EXPECT_EQ(platforms, nullptr);
      } else {
        ASSERT_NE(platforms, nullptr);
        EXPECT_EQ(platforms->m_Launches, r.platforms);
        EXPECT_EQ(platforms->m_GameId, r.game);
        platforms->Destroy();
        ::EnableWindow(main_->GetHWND(), TRUE);
      }
      EXPECT_EQ(ui::test::Driver::FindWindow(L"uiGamePath"), nullptr);
    }
  });
}

// No path at all for another game: the prompt; "确定" opens the start-path window for the game,
// the other answer nothing.
TEST_F(PaneAdvertTest, StartGameWithoutAPathOffersTheStartPathWindow) {
  AddGame(21, L"Game");
  OnUi([&](ui::test::Driver& d) {
    ShowPane(d);
    pane_->m_GameId = 21;
    auto text = AnswerPrompt(d, L"cancel_btn");
    ASSERT_TRUE(d.Click(main_, L"start_game_btn"));
    d.Idle();
    EXPECT_EQ(*text, L"系统未检测到该游戏路径，\n请手动添加游戏路径或者手动开启游戏即可!");
    EXPECT_EQ(ui::test::Driver::FindWindow(L"uiGamePath"), nullptr);

    AnswerPrompt(d, L"ok_btn");
    ASSERT_TRUE(d.Click(main_, L"start_game_btn"));
    d.Idle();
    auto* wnd = dynamic_cast<CSetStartGamePathWnd*>(ui::test::Driver::FindWindow(L"uiGamePath"));
    ASSERT_NE(wnd, nullptr);
    EXPECT_EQ(wnd->m_GameId, 21);
    EXPECT_EQ(Panes(main_).m_pNodeWnd ? Panes(main_).m_pNodeWnd->m_GameId : 21, 21);
    wnd->Destroy();
    ::EnableWindow(main_->GetHWND(), TRUE);

    // "游戏启动路径" opens it with the stored path.
    CSetStartGamePathWnd::SaveGamePath(21, L"E:\\g21.exe");
    ASSERT_TRUE(d.Click(main_, L"game_path_btn"));
    wnd = dynamic_cast<CSetStartGamePathWnd*>(ui::test::Driver::FindWindow(L"uiGamePath"));
    ASSERT_NE(wnd, nullptr);
    EXPECT_EQ(wnd->m_Path, L"E:\\g21.exe");
    wnd->Destroy();
  });
}

// The monitor button shows the monitor over the disabled main window and asks the engine bridge
// for game information.
TEST_F(PaneAdvertTest, MonitorButton) {
  OnUi([&](ui::test::Driver& d) {
    ShowPane(d);
    bridge_->m_bGameInfo = false;
    ASSERT_TRUE(d.Click(main_, L"monitor_btn"));
    CMonitorWnd* mon = um_->GetMonitorWnd();
    ASSERT_NE(mon, nullptr);
    EXPECT_TRUE(mon->IsWindowVisible());
    EXPECT_FALSE(main_->IsWindowEnabled());
    EXPECT_TRUE(bridge_->m_bGameInfo.load());
  });
}

// The card animations' frames: the add card's first cycle draws frames 1 to 25 and ends on the
// skin's rest picture; the next cycle starts one frame earlier. The success sheet steps down its
// five rows. Leaving the card stops and hides the card animation.
TEST_F(PaneAdvertTest, CardAnimationFrames) {
  AddGame(31, L"Game");
  OnUi([&](ui::test::Driver& d) {
    ShowPane(d);
    auto frames = [&](const std::wstring& label, int ticks) {
      std::vector<std::wstring> seen;
      for (int i = 0; i < ticks; ++i) {
        d.Advance(pane_->cartoon_period_ms);
        seen.push_back(main_->FindControl(label)->GetBkImage());
      }
      return seen;
    };
    auto src = [](const char* sheet, int l, int t, int r, int b) {
      return L"file='game_acc_icon/" + win32::Utf8ToWide(sheet) + L"' source ='" + std::to_wstring(l) + L"," +
             std::to_wstring(t) + L"," + std::to_wstring(r) + L"," + std::to_wstring(b) + L"'";
    };
    // No game: the mouse over the card plays the add animation.
    pane_->m_GameId = 0;
    ASSERT_TRUE(d.Enter(main_, L"current_game_btn"));
    EXPECT_TRUE(Visible(L"add_cartoon"));
    EXPECT_FALSE(Visible(L"replace_cartoon"));
    auto cycle = frames(L"add_cartoon", 27);
    std::vector<std::wstring> expected;
    for (int i = 1; i <= 13; ++i) expected.push_back(src("add_game.png", (i - 1) * 190, 0, i * 190, 278));
    for (int i = 1; i <= 12; ++i) expected.push_back(src("add_game.png", (i - 1) * 190, 278, i * 190, 556));
    EXPECT_EQ(expected.back(), L"file='game_acc_icon/add_game.png' source ='2090,278,2280,556'");
    // Tick 26 ends the cycle (the picture stays), tick 27 draws the new cycle's first frame.
    expected.push_back(expected.back());
    expected.push_back(src("add_game.png", 0, 0, 190, 278));
    EXPECT_EQ(cycle, expected);
    EXPECT_EQ(pane_->m_CartoonPos[0].counter, 1);
    EXPECT_EQ(pane_->m_CartoonPos[0].x, 190);

    // Leaving stops it: no further frames, hidden, position back to its start.
    ASSERT_TRUE(d.Leave(main_));
    EXPECT_FALSE(Visible(L"add_cartoon"));
    EXPECT_EQ(pane_->m_CartoonPos[0].x, 0);
    EXPECT_EQ(pane_->m_CartoonPos[0].counter, 1);
    std::wstring rest = main_->FindControl(L"add_cartoon")->GetBkImage();
    d.Advance(10 * pane_->cartoon_period_ms);
    EXPECT_EQ(main_->FindControl(L"add_cartoon")->GetBkImage(), rest);

    // With a game the replace animation plays instead.
    pane_->m_GameId = 31;
    ASSERT_TRUE(d.Enter(main_, L"current_game_btn"));
    EXPECT_FALSE(Visible(L"add_cartoon"));
    EXPECT_TRUE(Visible(L"replace_cartoon"));
    EXPECT_EQ(frames(L"replace_cartoon", 1).front(), src("replace_game.png", 0, 0, 190, 278));
    ASSERT_TRUE(d.Leave(main_));

    // The success sheet: 13 frames per row, five rows, 60 frames.
    pane_->ShowCartoon(2);
    EXPECT_TRUE(Visible(L"accing_cartoon"));
    auto success = frames(L"accing_cartoon", 60);
    EXPECT_EQ(success[0], src("acc_success.png", 0, 0, 190, 278));
    EXPECT_EQ(success[13], src("acc_success.png", 0, 278, 190, 556));
    EXPECT_EQ(success[52], src("acc_success.png", 0, 1112, 190, 1390));
    EXPECT_EQ(success[59], src("acc_success.png", 1330, 1112, 1520, 1390));
    // A card animation meanwhile leaves the success animation running.
    ASSERT_TRUE(d.Enter(main_, L"current_game_btn"));
    ASSERT_TRUE(d.Leave(main_));
    d.Advance(pane_->cartoon_period_ms);  // the cycle's end (a new timer from here)
    d.Advance(pane_->cartoon_period_ms);  // the new cycle's first frame
    EXPECT_EQ(main_->FindControl(L"accing_cartoon")->GetBkImage(), src("acc_success.png", 0, 0, 190, 278));
  });
}

}  // namespace
}  // namespace acctest
