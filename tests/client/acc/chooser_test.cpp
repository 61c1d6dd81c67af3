// The chooser window with its server list and line list, on the shipped skins: line groups
// come from the simulated engine after the server is applied (event 4 through the UI manager).
#include <cairo.h>

#include "acc_fixture.h"
#include "../../support/golden.h"
#include "../ui/mainframe_access.h"

namespace acctest {
namespace {

// The golden picture's text in the project's fonts.
const bool kFontsConfSet = (setenv("FONTCONFIG_FILE", KESTRUN_FONTS_CONF, 1), true);

class ChooserTest : public AccTest {
 protected:
  static GroupLineInfo Line(int entry, int line_id, const std::wstring& name, int isp, int delay, int mode = 0) {
    GroupLineInfo e;
    e.v0 = entry;
    e.lineId = line_id;
    e.name = name;
    e.isp = isp;
    e.lineValue = delay;
    e.mode = mode;
    return e;
  }
  // Game 9, "Nine", with a server for each id (named `before` id `after`), in the session's list.
  GameInfo NineWithServers(std::initializer_list<int> ids, const std::wstring& before = L"区",
                           const std::wstring& after = L"") {
    GameInfo game;
    game.id = 9;
    game.title = L"Nine";
    for (int id : ids) {
      GameAreaInfo a;
      a.area_id = id;
      a.title = before + std::to_wstring(id) + after;
      game.areas.push_back(a);
    }
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList1.push_back(game);
    return game;
  }
  // Opens the game (server list filled, a server applied), then the engine answers the line
  // group request with `group`.
  void OpenWithGroup(ui::test::Driver& d, int game, GameLineGroup group) {
    GameInfo info;
    ASSERT_TRUE(dc_->m_userSession.FindGame(game, info));
    pane_->ShowGame(info);
    Panes(main_).m_pSvrWnd->CreateSvrList(info, 0);
    ASSERT_TRUE(WaitCalls("GetGroupLine", ++group_requests_));
    group.gameId = game;
    group.serverId = pane_->m_ServerId;
    Api<PFN_DravikTest_SetGroupLine>("DravikTest_SetGroupLine")(&group);
    Raise(d, 1, "0");
    d.Idle();
  }
  std::vector<ui::Control*> Items() {
    std::vector<ui::Control*> out;
    auto* list = dynamic_cast<ui::ListBox*>(chooser()->FindControl(L"mobile_list_tlb"));
    for (size_t i = 0; list && i < list->GetCount(); ++i) out.push_back(list->GetItemAt(i));
    return out;
  }
  int VisibleItems() {
    int n = 0;
    for (auto* c : Items()) n += c->IsVisibleSelf() ? 1 : 0;
    return n;
  }
  static bool Marked(ui::Control* item) {
    auto* tip = static_cast<ui::Box*>(item)->FindSubControl(L"loc_tip");
    return tip && tip->IsVisibleSelf();
  }
  CCommonWnd* chooser() { return Panes(main_).m_pCommonWnd; }
  // The user opens the chooser, its line-group list, and clicks the group entry `entry`.
  void PickGroup(ui::test::Driver& d, const wchar_t* entry) {
    main_->ShowCommonWnd(L"select_node_btn");
    d.Idle();
    auto* combo = dynamic_cast<ui::Combo*>(chooser()->FindControl(L"mode_combo"));
    ASSERT_NE(combo, nullptr);
    combo->ShowDrop(true);
    d.Idle();
    ui::Window* drop = ui::test::Driver::FindWindow(L"ComboWnd");
    ASSERT_NE(drop, nullptr);
    ASSERT_TRUE(d.Click(drop, entry));
    d.Advance(250);
  }
  int group_requests_ = 0;
};

// Region 0: the flat list is copied into each of the five groups; only general lines are
// listed, padded to five, one visible per group.
TEST_F(ChooserTest, FlatListForRegionZero) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    dc_->m_userSession.m_geoIP.region_code = 0;
    GameLineGroup g;
    g.lines = {Line(1, 101, L"电信线", 0, 30), Line(2, 102, L"通用线（上海）", 3, 40), Line(3, 103, L"联通线", 1, 20),
               Line(4, 0, L"空", 3, 10)};
    OpenWithGroup(d, 7, g);
    CNodeWnd* node = Panes(main_).m_pNodeWnd;
    EXPECT_EQ(node->m_AllLines.size(), 15u);
    ASSERT_EQ(node->m_CurrentMobileVct.size(), 5u);
    for (const auto& l : node->m_CurrentMobileVct) EXPECT_EQ(l.lineid, 102);
    EXPECT_EQ(VisibleItems(), 1);
    EXPECT_EQ(pane_->m_NodeId, 102);
    EXPECT_EQ(Text(L"node_lbtn"), L"通用线");
    EXPECT_TRUE(Enabled(L"start_acc_btn"));
    std::lock_guard<std::mutex> lock(dc_->m_nodeIdLock);
    EXPECT_EQ(dc_->m_mapNodeId[102], 102);
  });
}

// A five-by-five table with two general lines in group 3 and recommended group 1: the faster
// is chosen, group 3 selected in the chooser, only its items visible; delay colours.
TEST_F(ChooserTest, TableWithGeneralLinesInOneGroup) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    GameLineGroup g;
    g.recommendGroup = 1;
    g.fixedLines[3 * 5 + 0] = Line(31, 3101, L"西南一（成都）", 3, 85, 1);
    g.fixedLines[3 * 5 + 1] = Line(32, 3102, L"西南二", 3, 79, 0);
    g.fixedLines[1 * 5 + 0] = Line(11, 1101, L"华南电信", 0, 10, 0);
    OpenWithGroup(d, 7, g);
    CNodeWnd* node = Panes(main_).m_pNodeWnd;
    ASSERT_EQ(node->m_CurrentMobileVct.size(), 5u);
    EXPECT_EQ(node->m_CurrentMobileVct[0].id, 32);
    EXPECT_EQ(node->m_CurrentMobileVct[1].id, 31);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(node->m_CurrentMobileVct[i].id, 32);
    EXPECT_EQ(pane_->m_NodeId, 32);
    EXPECT_EQ(chooser()->m_SelectedGroup, 3);
    EXPECT_EQ(dynamic_cast<ui::Label*>(chooser()->FindControl(L"ccm_text"))->GetText(), L"西南专线");
    EXPECT_EQ(VisibleItems(), 5);
    auto items = Items();
    EXPECT_TRUE(Marked(items[0]));
    EXPECT_FALSE(Marked(items[1]));
    auto* delay = dynamic_cast<ui::Label*>(static_cast<ui::Box*>(items[1])->FindSubControl(L"delay_time"));
    EXPECT_EQ(delay->GetText(), L"85");
    EXPECT_EQ(delay->GetStateTextColor(ui::kControlStateNormal), L"mycolorFFC43B");
    auto* mode = dynamic_cast<ui::Label*>(static_cast<ui::Box*>(items[1])->FindSubControl(L"mode_lb"));
    EXPECT_EQ(mode->GetText(), L"模式二");
    std::lock_guard<std::mutex> lock(dc_->m_nodeIdLock);
    EXPECT_EQ(dc_->m_mapNodeId[32], 3102);
  });
}

TEST_F(ChooserTest, DelayColoursAndModeTags) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    GameLineGroup g;
    struct Row { int delay; const wchar_t* text; const wchar_t* colour; } rows[] = {
        {79, L"79", L"mycolor5BE49F"}, {80, L"80", L"mycolorFFC43B"}, {89, L"89", L"mycolorFFC43B"},
        {90, L"90", L"mycolorFF5252"}, {0, L"00", L"mycolor5BE49F"}};
    for (int i = 0; i < 5; ++i) g.fixedLines[i] = Line(i + 1, 100 + i, L"L" + std::to_wstring(i), 3, rows[i].delay, 4);
    OpenWithGroup(d, 7, g);
    CNodeWnd* node = Panes(main_).m_pNodeWnd;
    auto items = Items();
    ASSERT_EQ(items.size(), 5u);
    for (size_t i = 0; i < items.size(); ++i) {
      const SelectAttribute& line = node->m_CurrentMobileVct[i];
      const Row* row = nullptr;
      for (const auto& r : rows)
        if (r.delay == line.delay) row = &r;
      ASSERT_NE(row, nullptr);
      auto* box = static_cast<ui::Box*>(items[i]);
      auto* delay = dynamic_cast<ui::Label*>(box->FindSubControl(L"delay_time"));
      EXPECT_EQ(delay->GetText(), row->text);
      EXPECT_EQ(delay->GetStateTextColor(ui::kControlStateNormal), row->colour);
      // Line type 4: the skin's mode text stays, the ISP text says general.
      EXPECT_EQ(dynamic_cast<ui::Label*>(box->FindSubControl(L"mode_lb"))->GetText(), L"模式一");
      EXPECT_EQ(dynamic_cast<ui::Label*>(box->FindSubControl(L"ispname"))->GetText(), L"通用");
    }
  });
}

// No general line: nothing listed and the pane receives the empty line; a missing group
// (event 4 without a group) does the same.
TEST_F(ChooserTest, NoGeneralLineAppliesTheEmptyLine) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    GameLineGroup g;
    g.fixedLines[0] = Line(1, 100, L"电信", 0, 20);
    OpenWithGroup(d, 7, g);
    EXPECT_TRUE(Panes(main_).m_pNodeWnd->m_CurrentMobileVct.empty());
    EXPECT_EQ(Text(L"node_lbtn"), L"中部专线");
    EXPECT_FALSE(Enabled(L"start_acc_btn"));
    SelectAttribute l;
    l.kind = 2;
    l.id = 9;
    l.name = L"某线";
    pane_->SetSelectAttribute(l);
    Panes(main_).m_pNodeWnd->CreateNodeList(nullptr);
    EXPECT_EQ(pane_->m_NodeId, 0);
    EXPECT_TRUE(Items().empty());
  });
}

// A recorded line in the list is chosen again: the record holds the engine's line id (what the
// bridge stores when the engine reports the game accelerated), and the line with that id is
// marked and applied to the pane, though another line is faster.
TEST_F(ChooserTest, RecordedLineIsChosenAgain) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    dc_->m_userSession.SetLineRecord(7, 3, 4200, L"", L"记录线", 0);
    dc_->m_userSession.m_gameToServer[7] = 3;
    GameLineGroup g;
    g.fixedLines[0] = Line(41, 4100, L"快线", 3, 10);
    g.fixedLines[1] = Line(42, 4200, L"记录线", 3, 50);
    OpenWithGroup(d, 7, g);
    EXPECT_EQ(pane_->m_NodeId, 42);
    EXPECT_EQ(Text(L"node_lbtn"), L"记录线");
    auto items = Items();
    ASSERT_FALSE(items.empty());
    int marked = 0;
    for (size_t i = 0; i < items.size(); ++i)
      if (Marked(items[i])) {
        ++marked;
        EXPECT_EQ(Panes(main_).m_pNodeWnd->m_CurrentMobileVct[i].id, 42);
      }
    EXPECT_EQ(marked, 1);
  });
}

// After a restart the line the game was last accelerated on is chosen again while the engine
// still offers it. The first run picks the second line of the group "北方专线" in the chooser,
// starts and is accelerated; its exit saves the bound games. The next run (a fresh pane, node
// map and session, the bound games read back) restores the server and, when the line group
// comes, marks and applies that line and shows its group, not the fastest line of the
// recommended group.
TEST_F(ChooserTest, TheRecordedLineIsChosenAgainAfterARestart) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  GameLineGroup g;
  g.recommendGroup = 0;
  g.fixedLines[0] = Line(41, 4100, L"快线（电信）", 3, 10);
  g.fixedLines[2 * 5 + 0] = Line(51, 5100, L"北方一线（联通）", 3, 30);
  g.fixedLines[2 * 5 + 1] = Line(52, 5200, L"北方二线（移动）", 3, 40);
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    for (int step = 0; step < 5; ++step) d.Advance(100);  // the chooser's group list settles
    OpenWithGroup(d, 7, g);
    ASSERT_EQ(pane_->m_NodeId, 41);
    // The group list: "北方专线".
    ASSERT_NO_FATAL_FAILURE(PickGroup(d, L"2"));
    ASSERT_EQ(chooser()->m_SelectedGroup, 2);
    ASSERT_EQ(pane_->m_NodeId, 51);
    // Its second line, confirmed once.
    d.AnswerModal(L"MessageBox", L"ok");
    ASSERT_TRUE(d.Click(chooser(), L"北方二线（移动）"));
    d.Advance(200);
    ASSERT_EQ(pane_->m_NodeId, 52);
    ASSERT_TRUE(d.Click(chooser(), L"select_node_ok"));
    // Started and accelerated on it, then stopped.
    ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
    ASSERT_TRUE(WaitCalls("StartAccerate", 1));
    EXPECT_NE(Calls().find("StartAccerate|7,5200,3"), std::string::npos) << Calls();
    Raise(d, 3, "2;7;127.0.0.1");
    for (int tick = 0; tick < 96; ++tick) d.Advance(50);
    ASSERT_EQ(pane_->m_AccDisplay, 2);
    ASSERT_TRUE(d.Click(main_, L"stop_acc_btn"));
    ASSERT_TRUE(WaitCalls("StopAccerate", 1));
  });
  // The exit saves the bound games; the next run starts without any of this run's choices.
  dc_->m_userSession.SaveBindGames();
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_lineRecords.clear();
    dc_->m_userSession.m_gameToServer.clear();
    dc_->m_userSession.m_groupLines.clear();
  }
  dc_->ClearNodeIds();
  dc_->m_userSession.LoadBindGames();
  LineRecord record;
  ASSERT_TRUE(dc_->m_userSession.FindLineRecord(7, record));
  EXPECT_EQ(record.nodeId, 5200);

  OnUi([&](ui::test::Driver& d) {
    LogIn();
    for (int step = 0; step < 5; ++step) d.Advance(100);
    ASSERT_EQ(pane_->m_NodeId, 0);
    OpenWithGroup(d, 7, g);
    d.Advance(250);
    EXPECT_EQ(pane_->m_ServerId, 3);
    EXPECT_EQ(pane_->m_NodeId, 52);
    EXPECT_EQ(Text(L"node_lbtn"), L"北方二线");
    EXPECT_TRUE(Enabled(L"start_acc_btn"));
    EXPECT_EQ(chooser()->m_SelectedGroup, 2);
    EXPECT_EQ(dynamic_cast<ui::Label*>(chooser()->FindControl(L"ccm_text"))->GetText(), L"北方专线");
    CNodeWnd* node = Panes(main_).m_pNodeWnd;
    auto items = Items();
    ASSERT_EQ(items.size(), node->m_CurrentMobileVct.size());
    int marked = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i]->IsVisibleSelf(), node->m_CurrentMobileVct[i].group == 2) << i;
      if (Marked(items[i])) {
        ++marked;
        EXPECT_EQ(node->m_CurrentMobileVct[i].id, 52);
      }
    }
    EXPECT_EQ(marked, 1);
    main_->ShowCommonWnd(L"select_node_btn");
    d.Idle();
    std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
    fs::create_directories(dir);
    EXPECT_TRUE(chooser()->Snapshot(dir + "/chooser_recorded_line.png"));
    Snapshot("acc_pane_recorded_line");
    // The start goes out on the recorded line.
    ASSERT_TRUE(d.Click(chooser(), L"select_node_ok"));
    ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
    ASSERT_TRUE(WaitCalls("StartAccerate", 2)) << Calls();
    std::string calls = Calls();
    EXPECT_NE(calls.find("StartAccerate|7,5200,3", calls.find("StopAccerate|")), std::string::npos) << calls;
  });
}

// What the user picks in the chooser (a line, a line group, a server) is his own choice of the
// shown game's line, which a line record read later leaves alone; what the chooser selects by
// itself (the recorded line and its group, here in "北方专线") is not. Showing the game again
// forgets the user's choice.
TEST_F(ChooserTest, PicksInTheChooserAreTheUsersOwnChoices) {
  NineWithServers({11, 12});
  LoadEngine();
  GameLineGroup g;
  g.recommendGroup = 0;
  g.fixedLines[0] = Line(41, 4100, L"快线（电信）", 3, 10);
  g.fixedLines[1] = Line(42, 4200, L"慢线（电信）", 3, 20);
  g.fixedLines[2 * 5 + 0] = Line(51, 5100, L"北方一线（联通）", 3, 30);
  g.fixedLines[2 * 5 + 1] = Line(52, 5200, L"北方二线（移动）", 3, 40);
  dc_->m_userSession.SetLineRecord(9, 12, 5200, L"", L"北方二线（移动）", 0);
  dc_->m_userSession.m_gameToServer[9] = 12;
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    for (int step = 0; step < 5; ++step) d.Advance(100);  // the chooser's group list settles
    struct Pick {
      const char* name;
      std::function<void()> pick;
    };
    const Pick picks[] = {
        {"a line", [&] {
           main_->ShowCommonWnd(L"select_node_btn");
           d.Idle();
           d.AnswerModal(L"MessageBox", L"ok");
           ASSERT_TRUE(d.Click(chooser(), L"北方一线（联通）"));
           d.Advance(200);
           EXPECT_EQ(pane_->m_NodeId, 51);
         }},
        {"a line group", [&] {
           ASSERT_NO_FATAL_FAILURE(PickGroup(d, L"0"));
           EXPECT_EQ(pane_->m_NodeId, 41);
         }},
        {"a server", [&] {
           main_->ShowCommonWnd(L"select_svr_btn");
           d.Idle();
           ASSERT_TRUE(d.Click(chooser(), L"11"));
           EXPECT_EQ(pane_->m_ServerId, 11);
         }},
    };
    for (const Pick& p : picks) {
      SCOPED_TRACE(p.name);
      OpenWithGroup(d, 9, g);
      d.Advance(250);
      ASSERT_EQ(pane_->m_ServerId, 12);
      ASSERT_EQ(pane_->m_NodeId, 52);
      ASSERT_EQ(chooser()->m_SelectedGroup, 2);
      EXPECT_FALSE(pane_->m_ChoiceByUser);
      p.pick();
      EXPECT_TRUE(pane_->m_ChoiceByUser);
      chooser()->CloseChooser();
      d.Idle();
    }
  });
}

// A manual pick of another line asks once per game; the marked line asks nothing.
TEST_F(ChooserTest, ManualPickAsksOncePerGame) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    GameLineGroup g;
    g.fixedLines[0] = Line(1, 100, L"一线", 3, 10);
    g.fixedLines[1] = Line(2, 200, L"二线", 3, 20);
    OpenWithGroup(d, 7, g);
    main_->ShowCommonWnd(L"select_node_btn");
    d.Idle();
    ASSERT_EQ(pane_->m_NodeId, 1);
    std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
    fs::create_directories(dir);
    EXPECT_TRUE(chooser()->Snapshot(dir + "/chooser_lines.png"));
    main_->ShowCommonWnd(L"select_svr_btn");
    d.Idle();
    EXPECT_TRUE(chooser()->Snapshot(dir + "/chooser_servers.png"));
    main_->ShowCommonWnd(L"select_node_btn");
    d.Idle();
    auto items = Items();
    ui::Control* second = nullptr;
    for (size_t i = 0; i < items.size(); ++i)
      if (Panes(main_).m_pNodeWnd->m_CurrentMobileVct[i].id == 2) second = items[i];
    ASSERT_NE(second, nullptr);
    d.AnswerModal(L"MessageBox", L"ok");
    ui::EventArgs down;
    down.pSender = second;
    Panes(main_).m_pNodeWnd->OnLineItemDown(&down);
    EXPECT_EQ(pane_->m_NodeId, 2);
    EXPECT_TRUE(Marked(second));
    EXPECT_EQ(Panes(main_).m_pNodeWnd->m_ConfirmedGames.count(7), 1u);
    // Back to the first line: no question this time (no modal is answered).
    for (size_t i = 0; i < items.size(); ++i)
      if (Panes(main_).m_pNodeWnd->m_CurrentMobileVct[i].id == 1) down.pSender = items[i];
    Panes(main_).m_pNodeWnd->OnLineItemDown(&down);
    EXPECT_EQ(pane_->m_NodeId, 1);
    d.Advance(100);
  });
}

// Tabs: the line tab shows the header's line labels and the group box; the server tab hides
// them; the area tab marks itself and hides both panes.
TEST_F(ChooserTest, TabsSwitchPanesAndHeader) {
  OnUi([&](ui::test::Driver& d) {
    CCommonWnd* c = chooser();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->IsWindowVisible());
    struct Row { const wchar_t* tab; bool svr, node, header; } rows[] = {
        {L"select_node_btn", false, true, true}, {L"select_svr_btn", true, false, false},
        {L"select_area_btn", false, false, false}};
    for (const auto& r : rows) {
      main_->ShowCommonWnd(r.tab);
      d.Idle();
      EXPECT_TRUE(c->IsWindowVisible());
      EXPECT_FALSE(IsWindowEnabled(main_->GetHWND()));
      EXPECT_EQ(c->FindControl(L"svr_box")->IsVisibleSelf(), r.svr) << r.tab;
      EXPECT_EQ(c->FindControl(L"node_box")->IsVisibleSelf(), r.node) << r.tab;
      for (const wchar_t* n : {L"node_lb_com", L"model_lb_com", L"line2", L"line3", L"custom_combo_bk"})
        EXPECT_EQ(c->FindControl(n)->IsVisibleSelf(), r.header) << r.tab << " " << n;
      auto* b = c->FindControl(r.tab);
      EXPECT_EQ(b->GetState(), ui::kControlStatePushed);
    }
    d.Click(c, L"dialog_close_btn");
    EXPECT_FALSE(c->IsWindowVisible());
    EXPECT_TRUE(IsWindowEnabled(main_->GetHWND()));
  });
}

// The group list: accmodel 2 preselects "北方专线", 100 ms later the recorded group (0
// without a record) becomes the selected group; an index outside the entries is ignored.
TEST_F(ChooserTest, GroupListPreselectionAndBounds) {
  SettingInfo info;
  dc_->m_clientConfig.GetSettingInfo(info);
  info.accmodel = 2;
  dc_->m_clientConfig.SetSettingInfo(info);
  OnUi([&](ui::test::Driver& d) {
    // The chooser was built before the delay ran out: see the state at creation and after.
    CCommonWnd* c = chooser();
    auto* combo = dynamic_cast<ui::Combo*>(c->FindControl(L"mode_combo"));
    ASSERT_NE(combo, nullptr);
    d.Advance(250);
    EXPECT_EQ(c->m_SelectedGroup, 0);
    EXPECT_EQ(combo->GetCurSel(), 0);
    c->SelectComboGroup(3);
    EXPECT_EQ(c->m_SelectedGroup, 3);
    EXPECT_EQ(dynamic_cast<ui::Label*>(c->FindControl(L"ccm_text"))->GetText(), L"西南专线");
    EXPECT_EQ(bridge_->m_nLineValueB.load(), 3);
    c->SelectComboGroup(7);
    EXPECT_EQ(c->m_SelectedGroup, 3);
    c->SelectComboGroup(5);
    EXPECT_EQ(c->m_SelectedGroup, 3);
  });
}

// The line-group drop-down as the user opens it: the kit's combo window 140 x 180, each group
// once beside its mark, on the list items' colours (the chosen one's). Golden picture:
// KESTRUN_UPDATE_GOLDEN=1 rewrites it.
TEST_F(ChooserTest, TheLineGroupListShowsEachGroupOnce) {
  ASSERT_TRUE(kFontsConfSet);
  OnUi([&](ui::test::Driver& d) {
    CCommonWnd* c = chooser();
    d.Advance(250);
    c->ShowWindow(true, true);
    dynamic_cast<ui::Combo*>(c->FindControl(L"mode_combo"))->ShowDrop(true);  // as "custom_combo" opens it
    d.Idle();
    ui::Window* drop = ui::test::Driver::FindWindow(L"ComboWnd");
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->GetWindowRect().GetWidth(), 140);
    EXPECT_EQ(drop->GetWindowRect().GetHeight(), 180);
    cairo_surface_t* s = drop->RenderToSurface();
    cairo_surface_write_to_png(s, (std::string(KESTRUN_TEST_BIN_DIR) + "/../screenshots/chooser_line_groups.png").c_str());
    kestest::ExpectLikeGolden(s, std::string(KESTRUN_SOURCE_DIR) + "/tests/client/acc/golden/line_groups.png");
    cairo_surface_destroy(s);
  });
}

// The server tile just picked looks as the picked tile does when the chooser opens on it after
// a restart (the recorded server): bright cyan under dark text, also under the pointer. The
// tiles are compared pixel for pixel in the chooser's picture.
TEST_F(ChooserTest, ThePickedServerTileHasOneLook) {
  GameInfo game = NineWithServers({11, 12, 13}, L"电信", L"区");
  std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
  fs::create_directories(dir);
  // The pixels of the tile of server 12 in the chooser as it is drawn now.
  auto tile_pixels = [&](const std::string& shot) {
    CCommonWnd* c = chooser();
    c->EnsureLayout();
    ui::UiRect at = c->FindControl(L"12")->GetPos();
    cairo_surface_t* s = c->RenderToSurface();
    cairo_surface_flush(s);
    cairo_surface_write_to_png(s, (dir + "/" + shot + ".png").c_str());
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    std::vector<uint32_t> pixels;
    for (int y = at.top; y < at.bottom; ++y)
      for (int x = at.left; x < at.right; ++x) pixels.push_back(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF);
    cairo_surface_destroy(s);
    return pixels;
  };
  OnUi([&](ui::test::Driver& d) {
    CSvrWnd* svr = Panes(main_).m_pSvrWnd;
    pane_->ShowGame(game);
    svr->CreateSvrList(game, 0);
    ASSERT_EQ(pane_->m_ServerId, 11);
    // Picked in the open chooser, which then turns to its lines; opened again at once.
    main_->ShowCommonWnd(L"select_svr_btn");
    d.Idle();
    ASSERT_TRUE(d.Click(chooser(), L"12"));
    ASSERT_EQ(pane_->m_ServerId, 12);
    d.Click(chooser(), L"dialog_close_btn");
    main_->ShowCommonWnd(L"select_svr_btn");
    d.Leave(chooser());
    std::vector<uint32_t> again = tile_pixels("chooser_server_picked_again");
    d.Enter(chooser(), L"12");
    std::vector<uint32_t> again_hot = tile_pixels("chooser_server_picked_again_hot");
    d.Leave(chooser());
    d.Click(chooser(), L"dialog_close_btn");
    // After a restart the chooser opens on the recorded server.
    dc_->m_userSession.SetLineRecord(9, 12, 5, L"", L"线", 0);
    dc_->m_userSession.m_gameToServer[9] = 12;
    svr->CreateSvrList(game, 0);
    ASSERT_EQ(pane_->m_ServerId, 12);
    main_->ShowCommonWnd(L"select_svr_btn");
    d.Leave(chooser());
    std::vector<uint32_t> restart = tile_pixels("chooser_server_picked_restart");
    d.Enter(chooser(), L"12");
    std::vector<uint32_t> restart_hot = tile_pixels("chooser_server_picked_restart_hot");
    ASSERT_FALSE(restart.empty());
    EXPECT_TRUE(again == restart) << "the picked tile looks different when picked just now";
    EXPECT_TRUE(again_hot == restart) << "the picked tile changes under the pointer";
    EXPECT_TRUE(restart_hot == restart) << "the picked tile changes under the pointer";
    // Bright cyan ground (inside the rounded corners) under dark text.
    const ui::UiRect at = chooser()->FindControl(L"12")->GetPos();
    const int width = at.right - at.left;
    EXPECT_EQ(restart[6 * width + 6], 0x00FFEEu);
    size_t darkest = 0;
    auto luma = [](uint32_t p) { return ((p >> 16) & 0xFF) * 3 + ((p >> 8) & 0xFF) * 6 + (p & 0xFF); };
    for (size_t i = 0; i < restart.size(); ++i)
      if (luma(restart[i]) < luma(restart[darkest])) darkest = i;
    EXPECT_LT(luma(restart[darkest]), luma(0x00FFEE) / 3) << "no dark text on the picked tile";
    // The tile picked before is back to the unpicked look.
    d.Leave(chooser());
    CCommonWnd* c = chooser();
    ui::UiRect other = c->FindControl(L"11")->GetPos();
    cairo_surface_t* s = c->RenderToSurface();
    cairo_surface_flush(s);
    uint32_t ground = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                         (other.top + 6) * cairo_image_surface_get_stride(s) + (other.left + 6) * 4);
    cairo_surface_destroy(s);
    EXPECT_NE(ground & 0xFFFFFF, 0x00FFEEu);
  });
}

// While a game is accelerated, a press on another server asks first; "取消" keeps the server in
// use picked, and drawn so, and the pressed tile asks again at its next press.
TEST_F(ChooserTest, ADeclinedServerSwitchKeepsThePickedServer) {
  GameInfo game = NineWithServers({11, 12});
  OnUi([&](ui::test::Driver& d) {
    pane_->ShowGame(game);
    Panes(main_).m_pSvrWnd->CreateSvrList(game, 0);
    ASSERT_EQ(pane_->m_ServerId, 11);
    main_->ShowCommonWnd(L"select_svr_btn");
    d.Idle();
    auto* list = dynamic_cast<ui::ListBox*>(chooser()->FindControl(L"svr_list_tlb"));
    ASSERT_NE(list, nullptr);
    ui::Control* in_use = chooser()->FindControl(L"11");
    ui::Control* other = chooser()->FindControl(L"12");
    pane_->m_AccState = 2;
    for (int press = 0; press < 2; ++press) {
      SCOPED_TRACE(press);
      auto asked = AnswerPrompt(d, L"cancel_btn");
      ASSERT_TRUE(d.Click(chooser(), L"12"));
      ASSERT_EQ(*asked, L"切换会导致当前游戏停止加速\n确认是否继续操作?");
      EXPECT_EQ(pane_->m_ServerId, 11);
      EXPECT_EQ(pane_->m_AccState, 2);
      EXPECT_EQ(list->GetCurSel(), list->GetItemIndex(in_use));
      EXPECT_EQ(in_use->GetBkColor(), L"my_color00FFEE");
      EXPECT_EQ(other->GetBkColor(), L"");
      EXPECT_TRUE(chooser()->FindControl(L"svr_box")->IsVisible());  // still choosing servers
    }
    pane_->m_AccState = 0;
  });
}

// The initial server: the record's server, else (keep current) the pane's, else the first.
TEST_F(ChooserTest, InitialServerTable) {
  GameInfo game = NineWithServers({11, 12, 13});
  OnUi([&](ui::test::Driver& d) {
    CSvrWnd* svr = Panes(main_).m_pSvrWnd;
    pane_->ShowGame(game);
    svr->CreateSvrList(game, 0);
    EXPECT_EQ(pane_->m_ServerId, 11);
    EXPECT_EQ(svr->m_Servers[0].gameTitle, L"Nine");
    pane_->m_ServerId = 13;
    svr->CreateSvrList(game, 1);
    EXPECT_EQ(pane_->m_ServerId, 13);
    pane_->m_ServerId = 99;
    svr->CreateSvrList(game, 1);
    EXPECT_EQ(pane_->m_ServerId, 11);
    dc_->m_userSession.SetLineRecord(9, 12, 5, L"", L"线", 0);
    dc_->m_userSession.m_gameToServer[9] = 12;
    svr->CreateSvrList(game, 0);
    EXPECT_EQ(pane_->m_ServerId, 12);
    auto* tile = chooser()->FindControl(L"12");
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->GetBkColor(), L"my_color00FFEE");
    EXPECT_EQ(Text(L"svr_lb"), L"区12");
    // A game without areas: the empty line.
    GameInfo none;
    none.id = 10;
    svr->CreateSvrList(none, 0);
    EXPECT_EQ(pane_->m_NodeId, 0);
  });
}

}  // namespace
}  // namespace acctest
