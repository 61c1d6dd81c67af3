// The last game opened at start after a restart: the account's line record (the server and line
// the user last accelerated it on, read 1500 ms after the sign-in) decides its server and line
// whether the game opened before the record was read or after, the start goes out on them, and
// the exit leaves the record as it was. Each run is driven as the client starts: the main window
// with its automatic sign-in 500 ms later, the library's and the window's start-up events, the
// game list 500 ms after them opening the account's last game, and the bound games read by the
// after-login step; the engine stand-in answers the line groups and the start by its script.
#include "mainframe_fixture.h"

#include "acc/ccommonwnd.h"
#include "mainframe_access.h"

namespace mftest {
namespace {

constexpr int kGame = 1001;
constexpr int kAccount = 77;

// Game 1001 offers the same two lines on every server: 华东一线 is the faster one (the automatic
// choice), 华东二线 the one the user picked. A start is accelerated 20 ms after it reaches the
// engine.
const char kScript[] = R"({"games": {"1001": {
    "group": {"recommend": 0, "fixed": [
        {"slot": 0, "entry": 1, "line": 101, "name": "华东一线（电信）", "isp": 3, "delay": 28},
        {"slot": 1, "entry": 2, "line": 102, "name": "华东二线（电信）", "isp": 3, "delay": 35}]},
    "group_delay_ms": 20, "status": ["2;1001;127.0.0.1"], "status_delay_ms": 20}}})";

class LastGameTest : public MainFrameTest {
 protected:
  void SetUp() override {
    MainFrameTest::SetUp();
    if (HasFatalFailure()) return;
    LoadEngine();
    if (HasFatalFailure()) return;
    const std::string script = root_ + "/dravik.json";
    WriteBytes(script, kScript);
    ASSERT_EQ(Api<PFN_DravikTest_LoadScript>("DravikTest_LoadScript")(script.c_str()), 1);
    GameInfo game;
    game.id = kGame;
    game.title = L"G1";
    for (int id : {11, 12}) {
      GameAreaInfo area;
      area.area_id = id;
      area.title = id == 11 ? L"电信一区" : L"电信二区";
      game.areas.push_back(area);
    }
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      dc_->m_userSession.m_gameList1 = {game};
    }
    dc_->m_clientConfig.SetAutoLogin();
    SetSettings([](SettingInfo& s) {
      s.close_warn = 1;  // the close button quits at once
      s.close_quit = 1;
    });
  }
  void TearDown() override {
    if (!dc_) return MainFrameTest::TearDown();  // set-up failed early
    if (engineLoaded_) {
      WriteBytes(root_ + "/dravik.json", "{}");
      Api<PFN_DravikTest_LoadScript>("DravikTest_LoadScript")((root_ + "/dravik.json").c_str());
    }
    NewProcess();  // the next test's process starts clean too
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      dc_->m_userSession.m_gameList1.clear();
    }
    MainFrameTest::TearDown();
  }

  // What a new process of the client starts with: no line records, line groups, node ids or
  // recent games in memory, an idle engine bridge, and the saved account (with its phone bound)
  // and its membership.
  void NewProcess() {
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      UserSession& s = dc_->m_userSession;
      s.m_lineRecords.clear();
      s.m_gameToServer.clear();
      s.m_bindGamesOwner = 0;
      s.m_bindGamesRead = 0;
      s.m_groupLines.clear();
      s.m_userRecentGames.clear();
      s.m_expiredTime = STExpiredTime();
      s.m_expiredTime.expiry_moment = _time64(nullptr) + 86400;
    }
    dc_->ClearNodeIds();
    CEngineLogicHelper& bridge = dc_->m_engineLogicHelper;
    bridge.m_nGameId = 0;
    bridge.m_nServerId = 0;
    bridge.m_nAccGameId = 0;
    bridge.m_nNodeId = 0;
    bridge.m_nEngineNodeId = 0;
    bridge.m_nLineValueA = -1;
    bridge.m_nLineValueB = -1;
    bridge.m_nStatus = 0;
    bridge.m_bAccelerating = false;
    bridge.m_nStartState = CEngineLogicHelper::kNoStart;
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr = CUserMgr();
    dc_->m_userMgr.m_token = "tok-last-game";
    dc_->m_userMgr.m_number = kAccount;
    dc_->m_userMgr.m_bLogin = true;
    dc_->m_userMgr.mobile_num = L"13800000000";  // bound: the sign-in shows no phone-binding page
  }

  // Moves the loop's clock in 10 ms steps, so that each task runs at its own time.
  static void Step(ui::test::Driver& d, int ms) {
    for (int t = 0; t < ms; t += 10) d.Advance(10);
  }
  // The engine's answers to what was asked of it so far have reached the windows.
  void Settle(ui::test::Driver& d) {
    for (int i = 0; i < 3; ++i) {
      Drain(THREAD_PROTO);
      Drain(THREAD_ENGIN);
      ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(30000), 1);
      d.Idle();
    }
  }
  // The journal's lines since `from` (a length of the journal taken earlier).
  std::string CallsFrom(size_t from) {
    std::string calls = Calls();
    return calls.size() > from ? calls.substr(from) : std::string();
  }
  static std::wstring Text(CMainFrameHost* main, const wchar_t* name) {
    auto* label = dynamic_cast<ui::Label*>(main->FindControl(name));
    return label ? label->GetText() : L"(none)";
  }
  // Starts, waits until the engine reports the game accelerated and the pane shows it, stops,
  // and exits with the close button; the exit task (engine released, bound games saved) ends
  // the loop.
  void StartStopAndExit(ui::test::Driver& d, CMainFrameHost* main, int starts_before) {
    CCurrentAccPane* pane = Panes(main).m_pCurrentAccPane.get();
    ASSERT_TRUE(d.Click(main, L"start_acc_btn"));
    ASSERT_NE(pane->m_AccState, 0);
    auto wait_calls = Api<PFN_DravikTest_WaitCalls>("DravikTest_WaitCalls");
    ASSERT_EQ(wait_calls("StartAccerate", starts_before + 1, 30000), 1);
    ASSERT_TRUE(d.WaitFor([&] { return pane->m_AccState == 2; })) << pane->m_AccState;
    ASSERT_TRUE(d.RunUntil([&] { return pane->m_AccDisplay == 2; }, 10000, 50));
    ASSERT_TRUE(d.Click(main, L"stop_acc_btn"));
    ASSERT_EQ(wait_calls("StopAccerate", starts_before + 1, 30000), 1);
    ASSERT_TRUE(d.Click(main, L"systemclosebtn"));
    ASSERT_TRUE(d.RunUntil([] { return nbase::MessageLoop::current()->ended(); }, 5000, 10));
  }
  // The last line of a bound-games text: the game-to-server map's entry of the one game.
  static std::string MapLine(const std::string& text) { return text.substr(text.rfind('\n') + 1); }
  // A picture's path: build/bin/screenshots/last_game_<name>.png.
  static std::string Shot(const std::string& name) {
    std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
    fs::create_directories(dir);
    return dir + "/last_game_" + name + ".png";
  }
  // The run before the restarts: the account has no record yet and G1 no recent use. The user
  // opens G1 from the library (it opens on its first server, 11, with the faster line), picks
  // server 12 and then 华东二线 in the chooser, accelerates and exits. Returns the bound-games
  // file it leaves.
  std::string FirstRun() {
    NewProcess();
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
      um_->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
      Step(d, 2100);  // signed in at 500, the list at 500, the after-login step at 2000
      ASSERT_TRUE(main->m_bLoggedIn);
      CCurrentAccPane* pane = Panes(main).m_pCurrentAccPane.get();
      ASSERT_EQ(pane->m_GameId, 0);  // nothing used yet: no game opens by itself
      ASSERT_TRUE(d.Click(main, L"game_acc_btnb"));
      auto* list = dynamic_cast<ui::ListBox*>(main->FindControl(L"game_list_tlb"));
      ASSERT_NE(list, nullptr);
      ui::Control* tile = nullptr;
      for (size_t i = 0; i < list->GetCount(); ++i)
        if (list->GetItemAt(i)->GetUTF8DataID() == std::to_wstring(kGame)) tile = list->GetItemAt(i);
      ASSERT_NE(tile, nullptr);
      LPARAM at = ui::test::Driver::Center(main, tile);
      d.Post(main, WM_MOUSEMOVE, 0, at);
      d.Post(main, WM_LBUTTONDOWN, MK_LBUTTON, at);
      d.Post(main, WM_LBUTTONUP, 0, at);
      Step(d, 200);
      Settle(d);
      ASSERT_EQ(pane->m_GameId, kGame);
      ASSERT_EQ(pane->m_ServerId, 11);
      ASSERT_EQ(pane->m_NodeId, 1);
      // Server 12, then its slower line.
      ASSERT_TRUE(d.Click(main, L"svr_lb"));
      CCommonWnd* chooser = Panes(main).m_pCommonWnd;
      ASSERT_NE(chooser, nullptr);
      ASSERT_TRUE(d.Click(chooser, L"12"));
      Settle(d);
      ASSERT_EQ(pane->m_ServerId, 12);
      ASSERT_EQ(pane->m_NodeId, 1);
      d.AnswerModal(L"MessageBox", L"ok", [&](ui::Window* w) { EXPECT_TRUE(w->Snapshot(Shot("line_question"))); });
      ASSERT_TRUE(d.Click(chooser, L"华东二线（电信）"));
      Step(d, 200);
      ASSERT_EQ(pane->m_NodeId, 2);
      EXPECT_TRUE(chooser->Snapshot(Shot("first_run_chooser")));
      ASSERT_TRUE(d.Click(chooser, L"select_node_ok"));
      EXPECT_TRUE(main->Snapshot(Shot("first_run")));
      StartStopAndExit(d, main, 0);
    });
    if (HasFatalFailure()) return std::string();
    EXPECT_NE(Calls().find("StartAccerate|1001,102,12"), std::string::npos) << Calls();
    // The record of (G1, 12) with line 102 and its server name, then the map line G1 -> 12.
    const std::string stored = BindGames();
    EXPECT_EQ(stored.find("1001\x01" "12\x01" "12\x01" "102\x01"), 0u) << stored;
    EXPECT_NE(stored.find("\x01" "电信二区\x01"), std::string::npos) << stored;
    EXPECT_EQ(MapLine(stored), "1001\x01" "12") << stored;
    return stored;
  }
  std::string BindGames() { return ReadBytes(DataFile("bind_game_" + std::to_string(kAccount) + ".dat")); }
};

TEST_F(LastGameTest, TheRecordedServerAndLineApplyWhetherTheGameOpensBeforeOrAfterTheRecordsLoad) {
  const std::string stored = FirstRun();
  ASSERT_FALSE(HasFailure());

  // The restarts. The window's start-up events come when the game library is in: before the
  // after-login step reads the record at 2000 (the game opens at 1600) or after it (at 2600).
  // A line that the user picks himself before the record is read stays his choice.
  struct Restart {
    const char* name;
    int events_at;
    bool opens_first;
    bool picks_line;  // 华东二线 on the first server, picked in the chooser at 1700
    int server, node;
    const wchar_t* server_text;
    const char* start;
  };
  const Restart rows[] = {
      {"game opens first", 1000, true, false, 12, 2, L"电信二区", "StartAccerate|1001,102,12"},
      {"records load first", 2000, false, false, 12, 2, L"电信二区", "StartAccerate|1001,102,12"},
      {"user picks before the load", 1000, true, true, 11, 2, L"电信一区", "StartAccerate|1001,102,11"},
  };
  for (const Restart& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t from = Calls().size();
    const int starts = Api<PFN_DravikTest_CallCount>("DravikTest_CallCount")("StartAccerate");
    NewProcess();
    WriteBytes(DataFile("bind_game_" + std::to_string(kAccount) + ".dat"), stored);
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      CCurrentAccPane* pane = Panes(main).m_pCurrentAccPane.get();
      Step(d, r.events_at);
      um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
      um_->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
      Step(d, 1700 - r.events_at);
      Settle(d);
      // Before the after-login step: the game is open (on its first server, with the faster
      // line) or not yet.
      ASSERT_TRUE(main->m_bLoggedIn);
      if (r.opens_first) {
        ASSERT_EQ(pane->m_GameId, kGame);
        ASSERT_EQ(pane->m_ServerId, 11);
        ASSERT_EQ(pane->m_NodeId, 1);
      } else {
        ASSERT_EQ(pane->m_GameId, 0);
      }
      size_t picked_at = 0;
      if (r.picks_line) {
        ASSERT_TRUE(d.Click(main, L"game_acc_btnb"));
        ASSERT_TRUE(d.Click(main, L"node_lbtn"));
        CCommonWnd* chooser = Panes(main).m_pCommonWnd;
        ASSERT_NE(chooser, nullptr);
        d.AnswerModal(L"MessageBox", L"ok");
        ASSERT_TRUE(d.Click(chooser, L"华东二线（电信）"));
        Step(d, 200);
        ASSERT_EQ(pane->m_NodeId, 2);
        ASSERT_TRUE(d.Click(chooser, L"select_node_ok"));
        picked_at = Calls().size();
      }
      Step(d, 2800 - 1700);
      Settle(d);
      ASSERT_EQ(pane->m_GameId, kGame);
      ASSERT_TRUE(d.Click(main, L"game_acc_btnb"));  // the user turns to the acceleration page
      // The engine was asked for the recorded server's lines (not after the user's own pick),
      // and the pane shows the server and line in force.
      std::string calls = CallsFrom(from);
      if (r.picks_line) {
        EXPECT_EQ(CallsFrom(picked_at).find("GetGroupLine|"), std::string::npos) << calls;
      } else {
        EXPECT_NE(calls.find("GetGroupLine|1001,12"), std::string::npos) << calls;
      }
      EXPECT_EQ(pane->m_ServerId, r.server);
      EXPECT_EQ(pane->m_NodeId, r.node);
      EXPECT_EQ(Text(main, L"svr_lb"), r.server_text);
      EXPECT_EQ(Text(main, L"node_lbtn"), L"华东二线");
      std::string shot = r.picks_line ? "picked_before_load" : r.opens_first ? "opened_first" : "opened_after";
      EXPECT_TRUE(main->Snapshot(Shot(shot)));
      // The chooser's line tab shows the same line marked.
      ASSERT_TRUE(d.Click(main, L"node_lbtn"));
      CCommonWnd* chooser = Panes(main).m_pCommonWnd;
      CNodeWnd* lines = Panes(main).m_pNodeWnd;
      ASSERT_TRUE(chooser != nullptr && lines != nullptr);
      ASSERT_GE(lines->m_ChosenPos, 0);
      EXPECT_EQ(lines->m_CurrentMobileVct[lines->m_ChosenPos].id, r.node);
      EXPECT_TRUE(chooser->Snapshot(Shot(shot + "_chooser")));
      ASSERT_TRUE(d.Click(chooser, L"select_node_ok"));
      StartStopAndExit(d, main, starts);
    });
    ASSERT_FALSE(HasFatalFailure());
    std::string calls = CallsFrom(from);
    EXPECT_NE(calls.find(r.start), std::string::npos) << calls;
    EXPECT_EQ(calls.find("StartAccerate|1001,101,"), std::string::npos) << calls;
    // The exit leaves the record as it was; a line the user picked is recorded beside it.
    std::string saved = BindGames();
    if (r.picks_line) {
      EXPECT_EQ(saved.find(stored.substr(0, stored.find('\n') + 1)), 0u) << saved;
      EXPECT_EQ(MapLine(saved), "1001\x01" "11") << saved;
    } else {
      EXPECT_EQ(saved, stored);
    }
  }
}

// An exit before the records are read: the game opened on its first server, the user started
// it there at once, and closed the client while it was accelerated, all before the after-login
// step. The exit keeps the records of the account's file and records that start beside them.
TEST_F(LastGameTest, AnExitBeforeTheRecordsAreReadKeepsThem) {
  const std::string stored = FirstRun();
  ASSERT_FALSE(HasFailure());
  NewProcess();
  WriteBytes(DataFile("bind_game_" + std::to_string(kAccount) + ".dat"), stored);
  const size_t from = Calls().size();
  const int starts = Api<PFN_DravikTest_CallCount>("DravikTest_CallCount")("StartAccerate");
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    CCurrentAccPane* pane = Panes(main).m_pCurrentAccPane.get();
    Step(d, 1000);
    um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
    um_->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
    Step(d, 700);
    Settle(d);
    ASSERT_EQ(pane->m_GameId, kGame);
    ASSERT_EQ(pane->m_ServerId, 11);
    ASSERT_TRUE(d.Click(main, L"game_acc_btnb"));
    ASSERT_TRUE(d.Click(main, L"start_acc_btn"));
    auto wait_calls = Api<PFN_DravikTest_WaitCalls>("DravikTest_WaitCalls");
    ASSERT_EQ(wait_calls("StartAccerate", starts + 1, 30000), 1);
    ASSERT_TRUE(d.WaitFor([&] { return dc_->m_engineLogicHelper.m_bAccelerating.load(); }));
    d.AnswerModal(L"uiPrompt", L"ok_btn");  // quit while accelerated?
    ASSERT_TRUE(d.Click(main, L"systemclosebtn"));
    ASSERT_TRUE(d.WaitFor([] { return nbase::MessageLoop::current()->ended(); }));
  });
  ASSERT_FALSE(HasFatalFailure());
  std::string calls = CallsFrom(from);
  ASSERT_NE(calls.find("StartAccerate|1001,101,11"), std::string::npos) << calls;
  ASSERT_NE(calls.find("Release|"), std::string::npos) << calls;
  // The after-login step (its crash-marker check sends the statistics command) never ran.
  ASSERT_EQ(calls.find("poststatics"), std::string::npos) << calls;
  std::string saved = BindGames();
  EXPECT_EQ(saved.find(stored.substr(0, stored.find('\n') + 1)), 0u) << saved;
  EXPECT_NE(saved.find("\n1001\x01" "11\x01" "11\x01" "101\x01"), std::string::npos) << saved;
  EXPECT_EQ(MapLine(saved), "1001\x01" "11") << saved;
}

}  // namespace
}  // namespace mftest
