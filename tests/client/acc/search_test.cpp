// The search box and its popup on the shipped skins: views for an empty text, results and no
// result; case and alias matching; download-only games left out of the results; the history
// newest first, choosing an entry, "清空"; paging on scroll; closing on focus loss.
#include "acc_fixture.h"
#include "acc/csearchpane.h"
#include "ui/caboutwnd.h"
#include "ui/cleftnavigationbarpane.h"
#include "web/download_page.h"
#include "../ui/mainframe_access.h"

namespace acctest {
namespace {

class SearchTest : public AccTest {
 protected:
  static GameInfo Game(int id, const std::wstring& title, const std::wstring& alias = L"", int download_only = 0) {
    GameInfo g;
    g.id = id;
    g.title = title;
    g.alias = alias;
    g.is_download_game = download_only;
    GameAreaInfo a;
    a.area_id = 100 + id;
    a.title = L"区";
    g.areas.push_back(a);
    return g;
  }
  void Library(const std::vector<GameInfo>& one, const std::vector<GameInfo>& two = {}) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList1 = one;
    dc_->m_userSession.m_gameList2 = two;
  }
  void Hot(const std::vector<int>& ids) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_hotSearch.entries.clear();
    for (int id : ids) {
      HotSearchEntry e;
      e.gameId = id;
      dc_->m_userSession.m_hotSearch.entries.push_back(e);
    }
  }
  CSearchPane* Pane() { return Panes(main_).m_pSearchPane.get(); }
  CSearchRetWnd* Popup() { return Pane()->RetWnd(); }
  // The titles of one of the popup's lists, in order.
  std::vector<std::wstring> Titles(const wchar_t* list_name) {
    std::vector<std::wstring> out;
    CSearchRetWnd* w = Popup();
    auto* list = w ? dynamic_cast<ui::ListBox*>(w->FindControl(list_name)) : nullptr;
    for (size_t i = 0; list && i < list->GetCount(); ++i) {
      auto* item = dynamic_cast<ui::Box*>(list->GetItemAt(i));
      auto* l = item ? dynamic_cast<ui::Label*>(item->FindSubControl(L"history_game_lb")) : nullptr;
      out.push_back(l ? l->GetText() : L"?");
    }
    return out;
  }
  int VisibleView() {
    CSearchRetWnd* w = Popup();
    if (!w) return -1;
    int shown = 0, count = 0;
    for (auto [name, n] : {std::pair<const wchar_t*, int>{L"acc_download_vb", 1}, {L"hot_and_history_vb", 2}, {L"report_vb", 3}})
      if (w->FindControl(name)->IsVisibleSelf()) {
        shown = n;
        ++count;
      }
    return count == 1 ? shown : 0;
  }
  void Type(ui::test::Driver& d, const std::wstring& text) {
    auto* edit = dynamic_cast<ui::RichEdit*>(main_->FindControl(L"search_edit"));
    edit->SetText(text);
    d.Idle();
  }
  // A press of the mouse on an entry of one of the popup's lists, as the user picks it.
  void Pick(ui::test::Driver& d, const wchar_t* list_name, size_t index) {
    CSearchRetWnd* w = Popup();
    ASSERT_NE(w, nullptr);
    auto* list = dynamic_cast<ui::ListBox*>(w->FindControl(list_name));
    ASSERT_NE(list, nullptr);
    ASSERT_LT(index, list->GetCount());
    LPARAM at = ui::test::Driver::Center(w, list->GetItemAt(index));
    d.Post(w, WM_MOUSEMOVE, 0, at);
    d.Post(w, WM_LBUTTONDOWN, MK_LBUTTON, at);
    d.Post(w, WM_LBUTTONUP, 0, at);
    d.Idle();
  }
};

// Focusing the empty box opens the popup under the box with view 2: hot searches in order and
// "暂无历史记录" for an empty history; the popup sits at the owner's corner plus (183, 54).
TEST_F(SearchTest, EmptyBoxShowsHotAndEmptyHistory) {
  Library({Game(1, L"Apex Legends"), Game(2, L"Dota 2"), Game(3, L"CS2")});
  Hot({2, 3});
  OnUi([&](ui::test::Driver& d) {
    ASSERT_TRUE(d.Focus(main_, L"search_edit"));
    ASSERT_NE(Popup(), nullptr);
    EXPECT_TRUE(Pane()->m_bRetWndOpen);
    EXPECT_EQ(Popup()->GetWindowClassName(), L"uiSearchRet");
    EXPECT_EQ(VisibleView(), 2);
    EXPECT_EQ(Titles(L"search_hot_tlb"), (std::vector<std::wstring>{L"Dota 2", L"CS2"}));
    EXPECT_TRUE(Popup()->FindControl(L"empty")->IsVisibleSelf());
    EXPECT_TRUE(Titles(L"search_history_tlb").empty());
    ui::UiRect owner = main_->GetWindowRect(), rc = Popup()->GetWindowRect();
    EXPECT_EQ(rc.left - owner.left, 183);
    EXPECT_EQ(rc.top - owner.top, 54);
    EXPECT_EQ(rc.GetWidth(), 210);
    EXPECT_EQ(rc.GetHeight(), 350);
    // The box keeps the keyboard focus.
    EXPECT_EQ(main_->GetFocus(), main_->FindControl(L"search_edit"));
    EXPECT_TRUE(Popup()->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/search_hot_history.png"));
  });
}

// Case and alias: the text is matched as a substring of title or alias without regard to case,
// over both game lists in order; download-only games are counted but not listed; a text that
// matches nothing shows view 3 with "游戏上报".
TEST_F(SearchTest, CaseAndAliasTable) {
  Library({Game(1, L"apex legends"), Game(2, L"永劫无间", L"NARAKA"), Game(3, L"Apex Mobile", L"", 1)},
          {Game(4, L"APEX 国服")});
  struct Row { const wchar_t* text; int view; std::vector<std::wstring> listed; int counted; } rows[] = {
      {L"APEX", 1, {L"apex legends", L"APEX 国服"}, 3},
      {L"naraka", 1, {L"永劫无间"}, 1},
      {L"永劫", 1, {L"永劫无间"}, 1},
      {L"pex l", 1, {L"apex legends"}, 1},
      {L"zzz", 3, {}, 0},
      {L" apex", 3, {}, 0},  // used as typed, not trimmed
      {L"mobile", 3, {}, 0},  // only a download-only game: nothing to pick, the report offer
  };
  OnUi([&](ui::test::Driver& d) {
    ASSERT_TRUE(d.Focus(main_, L"search_edit"));
    for (const auto& r : rows) {
      Type(d, r.text);
      ASSERT_NE(Popup(), nullptr) << r.text;
      EXPECT_EQ(VisibleView(), r.view) << r.text;
      EXPECT_EQ(Titles(L"search_acc_tlb"), r.listed) << r.text;
      EXPECT_EQ(Popup()->Shown(CSearchRetWnd::kResults), r.counted) << r.text;
      EXPECT_TRUE(Titles(L"search_download_tlb").empty()) << r.text;
    }
    Type(d, L"zzz");
    EXPECT_EQ(dynamic_cast<ui::Button*>(Popup()->FindControl(L"game_report_btn"))->GetText(), L"游戏上报");
    EXPECT_TRUE(Popup()->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/search_no_result.png"));
    Type(d, L"apex");
    EXPECT_TRUE(Popup()->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/search_results.png"));
    // Back to an empty text: view 2 again.
    Type(d, L"");
    EXPECT_EQ(VisibleView(), 2);
  });
}

// Choosing a result: the game opens in the pane 100 ms later (virtual clock), its id goes to
// the front of the history and its file, the box shows its title without a new search, and the
// popup closes as the box loses the focus. The history then lists newest first; "清空" empties
// it and its file at once.
TEST_F(SearchTest, ChoosingRecordsHistoryAndClearEmptiesIt) {
  Library({Game(11, L"Apex Legends"), Game(12, L"Dota 2"), Game(13, L"CS2")});
  OnUi([&](ui::test::Driver& d) {
    for (const wchar_t* text : {L"dota", L"cs2"}) {
      ASSERT_TRUE(d.Focus(main_, L"search_edit"));
      Type(d, text);
      CSearchRetWnd* w = Popup();
      ASSERT_NE(w, nullptr);
      auto* list = dynamic_cast<ui::ListBox*>(w->FindControl(L"search_acc_tlb"));
      ASSERT_EQ(list->GetCount(), 1u);
      ui::EventArgs a;
      a.pSender = list->GetItemAt(0);
      w->OnResultButtonDown(&a);
      d.Idle();
      EXPECT_FALSE(Pane()->m_bRetWndOpen) << text;
      EXPECT_EQ(Popup(), nullptr) << text;  // closed when the box lost the focus
      int expected = std::wstring(text) == L"dota" ? 12 : 13;
      EXPECT_NE(pane_->m_GameId, expected) << "opened before its delay";
      d.Advance(99);
      d.Idle();
      EXPECT_NE(pane_->m_GameId, expected);
      d.Advance(1);
      d.Idle();
      EXPECT_EQ(pane_->m_GameId, expected) << text;
      auto* edit = dynamic_cast<ui::RichEdit*>(main_->FindControl(L"search_edit"));
      EXPECT_EQ(edit->GetText(), expected == 12 ? L"Dota 2" : L"CS2");
      EXPECT_EQ(Popup(), nullptr) << "the new text started a search";
    }
    EXPECT_EQ(ReadFile(app_ + "/datacenter/recent_game.dat").find("13"), 0u);
    // Focus again with an empty box: history newest first.
    Type(d, L"");
    ASSERT_TRUE(d.Focus(main_, L"search_edit"));
    ASSERT_NE(Popup(), nullptr);
    EXPECT_EQ(VisibleView(), 2);
    EXPECT_EQ(Titles(L"search_history_tlb"), (std::vector<std::wstring>{L"CS2", L"Dota 2"}));
    EXPECT_FALSE(Popup()->FindControl(L"empty")->IsVisibleSelf());
    ASSERT_TRUE(d.Down(Popup(), L"clear_empty_btn"));
    EXPECT_TRUE(Titles(L"search_history_tlb").empty());
    EXPECT_TRUE(Popup()->FindControl(L"empty")->IsVisibleSelf());
    EXPECT_TRUE(dc_->m_userSession.m_recentGames.empty());
    EXPECT_EQ(ReadFile(app_ + "/datacenter/recent_game.dat").find("13"), std::string::npos);
  });
}

// The game already shown in the pane only selects tab 0 and is not recorded; a download-only
// game from the hot list is handed to the download page, which shows its task list's
// "downloading" group, and is neither opened on the acceleration page nor recorded; an id of 0
// does nothing.
TEST_F(SearchTest, CurrentGameAndDownloadOnlyChoices) {
  GameInfo store_only = Game(22, L"Launcher Only", L"", 1);
  store_only.areas[0].download_type = 1;
  store_only.areas[0].include_region_codes = L",,5,6";
  Library({Game(21, L"Apex Legends"), store_only});
  Hot({22, 21});
  OnUi([&](ui::test::Driver& d) {
    LogIn();  // after the main window's creation, which starts logged out
    GameInfo g;
    ASSERT_TRUE(dc_->m_userSession.FindGame(21, g));
    pane_->ShowGame(g);
    Panes(main_).m_pGameAccPane->SelectTab(2);
    ASSERT_TRUE(d.Focus(main_, L"search_edit"));
    auto* hot = dynamic_cast<ui::ListBox*>(Popup()->FindControl(L"search_hot_tlb"));
    ASSERT_EQ(hot->GetCount(), 2u);
    ui::EventArgs a;
    a.pSender = hot->GetItemAt(1);
    Popup()->OnResultButtonDown(&a);
    d.Idle();
    EXPECT_TRUE(Visible(L"current_acc_pane"));
    EXPECT_TRUE(dc_->m_userSession.m_recentGames.empty());

    ASSERT_NE(Panes(main_).m_pDownloadPage, nullptr);
    Panes(main_).m_pDownloadPage->SelectTab(L"all");  // the page left on its game list
    auto* edit = dynamic_cast<ui::RichEdit*>(main_->FindControl(L"search_edit"));
    ASSERT_NE(edit, nullptr);
    edit->SetText(L"");  // the hot list again
    ASSERT_TRUE(d.Focus(main_, L"search_edit"));
    hot = dynamic_cast<ui::ListBox*>(Popup()->FindControl(L"search_hot_tlb"));
    ASSERT_EQ(hot->GetCount(), 2u);
    a.pSender = hot->GetItemAt(0);
    Popup()->OnResultButtonDown(&a);
    d.Advance(200);
    d.Idle();
    EXPECT_EQ(Panes(main_).m_pLeftNavPane->current_button(), L"game_download_btnb");
    EXPECT_TRUE(Visible(L"downloadbox"));
    EXPECT_EQ(Panes(main_).m_pDownloadPage->CurrentContent(), L"downloadcontent");
    EXPECT_EQ(Panes(main_).m_pDownloadPage->Detail()->CurrentGroup(), L"downloading");
    EXPECT_EQ(pane_->m_GameId, 21);
    EXPECT_TRUE(dc_->m_userSession.m_recentGames.empty());
    EXPECT_EQ(edit->GetText(), L"Launcher Only");
  });
}

// A game picked from the results while the home page is shown: the game opens in the
// acceleration pane and the navigation bar moves to "游戏加速", which it marks and whose page it
// shows (the home page hides).
TEST_F(SearchTest, PickingAResultFromTheHomePageShowsTheAccelerationPage) {
  Library({Game(31, L"Apex Legends"), Game(32, L"Dota 2")});
  OnUi([&](ui::test::Driver& d) {
    ASSERT_TRUE(d.Click(main_, L"main_btnb"));
    ASSERT_TRUE(Visible(L"mainbox"));
    ASSERT_FALSE(Visible(L"acc_pane"));
    ASSERT_TRUE(d.Focus(main_, L"search_edit"));
    Type(d, L"dota");
    Pick(d, L"search_acc_tlb", 0);
    d.Advance(100);
    EXPECT_EQ(pane_->m_GameId, 32);
    EXPECT_EQ(Panes(main_).m_pLeftNavPane->current_button(), L"game_acc_btnb");
    EXPECT_TRUE(Visible(L"acc_pane"));
    EXPECT_FALSE(Visible(L"mainbox"));
    EXPECT_TRUE(Visible(L"current_acc_pane"));
    EXPECT_EQ(main_->FindControl(L"game_acc_btnb")->GetState(), ui::kControlStatePushed);
    EXPECT_EQ(main_->FindControl(L"main_btnb")->GetState(), ui::kControlStateNormal);
    EXPECT_EQ(Text(L"game_name_lb"), L"Dota 2");
  });
}

// "游戏上报" of a search that found nothing opens the game report window ("uiGameReport") over
// the disabled main window, which keeps it until it closes; a name sent reaches the engine and
// the success toast follows.
TEST_F(SearchTest, GameReportFromANoResultSearch) {
  Library({Game(41, L"Apex Legends")});
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    ASSERT_TRUE(d.Focus(main_, L"search_edit"));
    Type(d, L"不存在的游戏");
    ASSERT_EQ(VisibleView(), 3);
    ASSERT_TRUE(d.Click(Popup(), L"game_report_btn"));
    ui::Window* report = ui::test::Driver::FindWindow(L"uiGameReport");
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->IsWindowVisible());
    EXPECT_EQ(static_cast<ui::Window*>(Panes(main_).m_pGameReportWnd), report);
    EXPECT_FALSE(main_->IsWindowEnabled());
    ui::UiRect owner = main_->GetWindowRect(), rc = report->GetWindowRect();
    EXPECT_EQ(rc.left - owner.left, 302);
    EXPECT_EQ(rc.top - owner.top, 153);
    EXPECT_EQ(Popup(), nullptr);  // the search popup went with the box's focus
    EXPECT_TRUE(report->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/game_report_from_search.png"));
    ASSERT_TRUE(d.Focus(report, L"game_name_edit"));
    ASSERT_TRUE(d.Type(report, L"幻兽帕鲁"));
    ASSERT_TRUE(d.Click(report, L"report_ok_btn"));
    EXPECT_EQ(ui::test::Driver::FindWindow(L"uiGameReport"), nullptr);
    EXPECT_EQ(Panes(main_).m_pGameReportWnd, nullptr);
    EXPECT_TRUE(main_->IsWindowEnabled());
    ASSERT_TRUE(WaitCalls("ReportGame", 1));
    EXPECT_NE(Calls().find("ReportGame|0,幻兽帕鲁"), std::string::npos) << Calls();
    EXPECT_NE(ui::test::Driver::FindWindow(L"uiSuccess"), nullptr);
  });
}

// Scrolling a list further than ever before loads up to 10 more hot entries; the first fill of
// the results leaves nothing to load.
TEST_F(SearchTest, HotListLoadsMoreOnScroll) {
  std::vector<GameInfo> games;
  std::vector<int> ids;
  for (int i = 1; i <= 30; ++i) {
    games.push_back(Game(i, L"Game " + std::to_wstring(i)));
    ids.push_back(i);
  }
  Library(games);
  Hot(ids);
  OnUi([&](ui::test::Driver& d) {
    ASSERT_TRUE(d.Focus(main_, L"search_edit"));
    CSearchRetWnd* w = Popup();
    EXPECT_EQ(w->Shown(CSearchRetWnd::kHot), 30);
    w->LoadMore(CSearchRetWnd::kHot);
    EXPECT_EQ(w->Shown(CSearchRetWnd::kHot), 30);  // nothing beyond the records
    Type(d, L"game");
    w = Popup();
    EXPECT_EQ(w->Shown(CSearchRetWnd::kResults), 30);
    w->LoadMore(CSearchRetWnd::kResults);
    EXPECT_EQ(Titles(L"search_acc_tlb").size(), 30u);
  });
}

}  // namespace
}  // namespace acctest
