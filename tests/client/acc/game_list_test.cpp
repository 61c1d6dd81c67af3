// The acceleration page and its game list on the shipped skins: tabs, filters, pages revealed
// by scrolling, recent games, opening a game, event 17; list items from skin files.
#include "acc_fixture.h"
#include "../ui/mainframe_access.h"

namespace acctest {
namespace {

class GameListTest : public AccTest {
 protected:
  static GameInfo Game(int id, const std::wstring& label, int type = 0, int free = 0, int download_only = 0) {
    GameInfo g;
    g.id = id;
    g.title = L"Game " + std::to_wstring(id);
    g.game_label = label;
    g.game_type = type;
    g.is_free = free;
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
  void Build() {
    CGameListPane* list = Panes(main_).m_pGameListPane.get();
    list->ClearAll();
    list->RefreshGameList(dc_->m_userSession.m_gameListText1, dc_->m_userSession.m_gameList1);
    list->RefreshGameList(dc_->m_userSession.m_gameListText2, dc_->m_userSession.m_gameList2);
  }
  std::vector<int> VisibleIds() {
    std::vector<int> ids;
    auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"game_list_tlb"));
    for (size_t i = 0; list && i < list->GetCount(); ++i)
      if (list->GetItemAt(i)->IsVisibleSelf()) ids.push_back((int)wcstol(list->GetItemAt(i)->GetUTF8DataID().c_str(), nullptr, 10));
    return ids;
  }
  bool NoGame() { return main_->FindControl(L"nogame")->IsVisibleSelf(); }
};

TEST(GameListRules, FilterTablePerKind) {
  struct Row { const wchar_t* label; int free; std::vector<int> kinds; } rows[] = {
      {L"平台", 0, {2, 3}}, {L"腾讯平台游戏", 0, {2, 3}}, {L"steam", 0, {2, 4}}, {L"Origin", 1, {2, 5, 8}},
      {L"UPLAY", 0, {2, 6}}, {L"Epic", 0, {2, 7}}, {L"", 0, {2}}};
  for (const auto& r : rows) {
    GameInfo g;
    g.game_label = r.label;
    g.is_free = r.free;
    for (int kind = 0; kind <= 9; ++kind) {
      bool expected = std::find(r.kinds.begin(), r.kinds.end(), kind) != r.kinds.end();
      EXPECT_EQ(CGameListPane::Matches(kind, g), expected) << r.label << " kind " << kind;
    }
  }
}

// Tabs filter the list; download-only games never show; the first list's type-0 games come
// before the others.
TEST_F(GameListTest, TabsFilterAndDownloadOnlyNeverShows) {
  Library({Game(1, L"Steam"), Game(2, L"平台", 1), Game(3, L"Steam", 0, 0, 1), Game(4, L"Epic")}, {Game(5, L"steam")});
  OnUi([&](ui::test::Driver& d) {
    Build();
    EXPECT_EQ(VisibleIds(), (std::vector<int>{1, 2, 4, 5}));
    d.Down(main_, L"steam_btn");
    EXPECT_EQ(VisibleIds(), (std::vector<int>{1, 5}));
    EXPECT_EQ(main_->FindControl(L"steam_btn")->GetState(), ui::kControlStatePushed);
    EXPECT_EQ(main_->FindControl(L"all_btn")->GetState(), ui::kControlStateNormal);
    d.Up(main_, L"steam_btn");
    d.Down(main_, L"uplay_btn");
    EXPECT_TRUE(VisibleIds().empty());
    EXPECT_TRUE(NoGame());
    EXPECT_FALSE(main_->FindControl(L"game_list_tlb")->IsVisibleSelf());
    // "my_acc_btn" shows the current game and keeps the remembered tab.
    d.Down(main_, L"my_acc_btn");
    EXPECT_TRUE(Visible(L"current_acc_pane"));
    EXPECT_FALSE(Visible(L"game_list_pane"));
    EXPECT_EQ(Panes(main_).m_pGameAccPane->m_Remembered.tabName, L"uplay_btn");
    Snapshot("game_list_tabs");
  });
}

// Pages of 50: 0 games shows "nogame"; 50 all at once, scrolling reveals no more; 120 games
// reveal 50 more only when the list is scrolled 33 pixels or more beyond the largest so far.
TEST_F(GameListTest, PagingByScrolling) {
  OnUi([&](ui::test::Driver& d) {
    CGameListPane* list = Panes(main_).m_pGameListPane.get();
    auto* tlb = dynamic_cast<ui::ListBox*>(main_->FindControl(L"game_list_tlb"));
    Library({});
    Build();
    EXPECT_TRUE(NoGame());

    std::vector<GameInfo> fifty;
    for (int i = 1; i <= 50; ++i) fifty.push_back(Game(i, L""));
    Library(fifty);
    Build();
    EXPECT_FALSE(NoGame());
    EXPECT_EQ(VisibleIds().size(), 50u);

    std::vector<GameInfo> many;
    for (int i = 1; i <= 120; ++i) many.push_back(Game(i, L""));
    Library(many);
    Build();
    d.Idle();
    main_->EnsureLayout();
    EXPECT_EQ(VisibleIds().size(), 50u);
    tlb->SetScrollPosY(32);
    list->OnListScroll(nullptr);
    EXPECT_EQ(VisibleIds().size(), 50u);
    tlb->SetScrollPosY(33);
    list->OnListScroll(nullptr);
    EXPECT_EQ(VisibleIds().size(), 100u);
    tlb->SetScrollPosY(33);
    list->OnListScroll(nullptr);  // not beyond the largest distance so far
    EXPECT_EQ(VisibleIds().size(), 100u);
    tlb->SetScrollPosY(80);
    list->OnListScroll(nullptr);
    EXPECT_EQ(VisibleIds().size(), 120u);
  });
}

// Recent games: logged out shows "nogame"; deleting the last one shows "nogame".
TEST_F(GameListTest, RecentGamesAndDeletingTheLast) {
  Library({Game(1, L""), Game(2, L"")});
  OnUi([&](ui::test::Driver& d) {
    Build();
    dc_->m_userSession.m_userRecentGames = {2};
    d.Down(main_, L"often_play_btn");
    EXPECT_TRUE(NoGame());  // logged out
    LogIn();
    d.Down(main_, L"often_play_btn");
    EXPECT_EQ(VisibleIds(), (std::vector<int>{2}));
    auto* tlb = dynamic_cast<ui::ListBox*>(main_->FindControl(L"game_list_tlb"));
    ui::Control* tile = nullptr;
    for (size_t i = 0; i < tlb->GetCount(); ++i)
      if (tlb->GetItemAt(i)->GetUTF8DataID() == L"2") tile = tlb->GetItemAt(i);
    ASSERT_NE(tile, nullptr);
    ui::EventArgs down;
    down.pSender = static_cast<ui::Box*>(tile)->FindSubControl(L"model_close");
    ASSERT_NE(down.pSender, nullptr);
    Panes(main_).m_pGameListPane->OnDeleteOftenGame(&down);
    EXPECT_FALSE(tile->IsVisibleSelf());
    EXPECT_TRUE(NoGame());
    EXPECT_TRUE(dc_->m_userSession.m_userRecentGames.empty());
  });
}

// After start-up (events 1 and 40, then the show step's refresh 500 ms later) the user's first
// recent game opens in the current-game pane and the recent games are revealed; without recent
// games nothing opens and the list keeps its tab's view (the whole library, no placeholder).
TEST_F(GameListTest, AfterStartUpTheFirstRecentGameOpens) {
  Library({Game(1, L""), Game(2, L""), Game(3, L"")});
  struct Row { std::list<int32_t> recent; int opened; } rows[] = {{{3, 1}, 3}, {{}, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.opened);
    OnUi([&](ui::test::Driver& d) {
      LogIn();
      dc_->m_userSession.m_userRecentGames = r.recent;
      um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
      um_->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
      d.Advance(um_->delays.show_step_refresh_ms);
      // The recent games are revealed; without any, the library stays listed.
      EXPECT_FALSE(NoGame());
      std::vector<int> shown = VisibleIds();
      for (int id : r.recent) EXPECT_NE(std::find(shown.begin(), shown.end(), id), shown.end()) << id;
      if (r.recent.empty()) {
        EXPECT_EQ(shown, (std::vector<int>{1, 2, 3}));
      }
      d.Advance(Panes(main_).m_pGameListPane->open_delay_ms);
      EXPECT_EQ(pane_->m_GameId, r.opened);
      if (r.opened != 0) {
        EXPECT_EQ(Text(L"game_name_lb"), L"Game " + std::to_wstring(r.opened));
        EXPECT_TRUE(Visible(L"current_acc_pane"));
      } else {
        EXPECT_EQ(Text(L"game_name_lb"), L"暂无游戏");
      }
    });
  }
}

// Selecting a tile opens its game 100 ms later: the current-game pane shows it, the server
// list chooses its server; selecting it again only switches to tab 0.
TEST_F(GameListTest, SelectingATileOpensTheGame) {
  Library({Game(1, L""), Game(2, L"")});
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    Build();
    auto* tlb = dynamic_cast<ui::ListBox*>(main_->FindControl(L"game_list_tlb"));
    tlb->SelectItem(1);
    EXPECT_EQ(pane_->m_GameId, 0);
    d.Advance(100);
    EXPECT_EQ(pane_->m_GameId, 2);
    EXPECT_EQ(Text(L"game_name_lb"), L"Game 2");
    EXPECT_EQ(pane_->m_ServerId, 102);
    EXPECT_TRUE(Visible(L"current_acc_pane"));
    EXPECT_TRUE(WaitCalls("GetGroupLine", 1));
    Snapshot("game_chosen");
    Panes(main_).m_pGameAccPane->SelectTab(2);
    EXPECT_TRUE(Visible(L"game_list_pane"));
    ui::EventArgs again;
    again.pSender = tlb->GetItemAt(1);
    Panes(main_).m_pGameListPane->OnGameItemClick(&again);
    EXPECT_TRUE(Visible(L"current_acc_pane"));
  });
}

// While a game is accelerated, the tile of another game asks whether to switch; "取消" keeps the
// accelerated game and gives the list its old selection back, so that the same tile asks again
// at its next press; "确定" then switches.
TEST_F(GameListTest, ACancelledSwitchLeavesTheTileToBePickedAgain) {
  Library({Game(1, L""), Game(2, L"")});
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    Build();
    auto* tlb = dynamic_cast<ui::ListBox*>(main_->FindControl(L"game_list_tlb"));
    PressTile(d, 1);
    d.Advance(100);
    ASSERT_EQ(pane_->m_GameId, 1);
    const int first_tile = tlb->GetCurSel();
    ASSERT_GE(first_tile, 0);
    // Game 1 accelerated: started with its server and a line, the engine says it runs.
    ChooseGame(1, 101, 5);
    ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
    ASSERT_TRUE(WaitCalls("StartAccerate", 1));
    Raise(d, 3, "2;1;127.0.0.1");
    for (int tick = 0; tick < 96; ++tick) d.Advance(50);
    ASSERT_EQ(pane_->m_AccState, 2);
    ASSERT_EQ(pane_->m_AccDisplay, 2);
    Panes(main_).m_pGameAccPane->SelectTab(2);
    d.Idle();
    for (int press = 0; press < 2; ++press) {
      SCOPED_TRACE(press);
      auto asked = AnswerPrompt(d, L"cancel_btn");
      PressTile(d, 2);
      ASSERT_EQ(*asked, L"切换会导致当前游戏停止加速\n确认是否继续操作?");
      d.Advance(100);
      EXPECT_EQ(pane_->m_GameId, 1);
      EXPECT_EQ(pane_->m_AccState, 2);
      ASSERT_EQ(tlb->GetCurSel(), first_tile);
      EXPECT_TRUE(Visible(L"game_list_pane"));
    }
    Snapshot("game_list_switch_cancelled");
    auto asked = AnswerPrompt(d, L"ok_btn");
    PressTile(d, 2);
    ASSERT_EQ(*asked, L"切换会导致当前游戏停止加速\n确认是否继续操作?");
    EXPECT_EQ(pane_->m_AccState, 0);
    d.Advance(100);
    EXPECT_EQ(pane_->m_GameId, 2);
    EXPECT_EQ(Text(L"game_name_lb"), L"Game 2");
    ASSERT_TRUE(WaitCalls("StopAccerate", 1));
  });
}

// Event 17 refreshes the tile's logo and the current game's card.
TEST_F(GameListTest, GameInfoUpdatedRefreshesPictures) {
  Library({Game(1, L"")});
  OnUi([&](ui::test::Driver& d) {
    Build();
    // A picture file as the data center writes it (any PNG will do: the window's own).
    ASSERT_TRUE(main_->Snapshot(app_ + "/logo_1.png"));
    GameInfo g = Game(1, L"");
    g.small_image_path = std::wstring(kProgramFolder) + L"logo_1.png";
    g.large_image_path = g.small_image_path;
    Panes(main_).m_pGameListPane->OnGame(1);
    Panes(main_).m_pGameListPane->OnGameInfoUpdated(1, g);
    EXPECT_EQ(Panes(main_).m_pGameListPane->m_Games1[0].logo->GetBkImage(), g.small_image_path);
    EXPECT_EQ(main_->FindControl(L"current_game_btn")->GetBkImage(), g.large_image_path);
  });
}

// The game list gives no large picture: the current game's card shows the game's cover (its
// background picture), and the skin's default card when that does not load either.
TEST_F(GameListTest, TheCardShowsTheGamesCoverWithoutALargePicture) {
  Library({Game(1, L"")});
  OnUi([&](ui::test::Driver& d) {
    Build();
    ASSERT_TRUE(main_->Snapshot(app_ + "/bk_cover_1.png"));
    GameInfo g = Game(1, L"");
    g.large_image_path.clear();
    g.background_image_path = std::wstring(kProgramFolder) + L"bk_cover_1.png";
    Panes(main_).m_pGameListPane->OnGame(1);
    Panes(main_).m_pGameListPane->OnGameInfoUpdated(1, g);
    EXPECT_EQ(main_->FindControl(L"current_game_btn")->GetBkImage(), g.background_image_path);
    g.background_image_path = std::wstring(kProgramFolder) + L"no_such_cover.png";
    Panes(main_).m_pGameListPane->OnGameInfoUpdated(1, g);
    EXPECT_EQ(main_->FindControl(L"current_game_btn")->GetBkImage(), L"mainframe_icon/deafult_game.png");
  });
}

// Two items from one skin file are independent.
TEST_F(GameListTest, ListItemsFromOneSkinAreIndependent) {
  OnUi([&](ui::test::Driver& d) {
    ui::ListContainerElement* a = CreateListItemFromXml(L"qzf\\game_acc\\game_mode.xml");
    ui::ListContainerElement* b = CreateListItemFromXml(L"qzf\\game_acc\\game_mode.xml");
    EXPECT_EQ(a->GetName(), L"game_box");
    EXPECT_FALSE(a->IsVisibleSelf());  // the skin creates it hidden
    auto* name_a = dynamic_cast<ui::Label*>(a->FindSubControl(L"game_name"));
    auto* name_b = dynamic_cast<ui::Label*>(b->FindSubControl(L"game_name"));
    ASSERT_NE(name_a, nullptr);
    ASSERT_NE(name_b, nullptr);
    EXPECT_NE(name_a, name_b);
    name_a->SetText(L"A");
    EXPECT_EQ(name_b->GetText(), L"");
    delete a;
    delete b;
  });
}

}  // namespace
}  // namespace acctest
