// The acceleration pane's start road on the shipped skins: the preconditions that refuse a
// start, the road through the engine (journal of the simulated engine) to the accelerated
// display, failure, timeout and stop.
#include <win32/shellexec.h>

#include <future>

#include "acc/crepairpoppane.h"
#include "acc_fixture.h"
#include "../ui/mainframe_access.h"

namespace acctest {
namespace {

class PaneStartTest : public AccTest {
 protected:
  // The library's tiles in the game list, its "全部" tab shown.
  void ShowTiles(ui::test::Driver& d) {
    main_->RefreshGameList();
    Panes(main_).m_pGameAccPane->SelectTab(2);
    d.Idle();
  }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  // Runs the UI loop while the workers run, until `done` or 60 s of real time.
  bool WaitUi(ui::test::Driver& d, const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
      d.Idle();
      if (done()) break;
      usleep(10000);
    }
    return done();
  }
  // The engine's script: game 7 with one line, a start it never answers, and a success that
  // comes only after the stop of that start (a late answer).
  void LateSuccessScript() {
    std::string path = root_ + "/dravik.json";
    std::ofstream(path) << R"({"games": {"7": {
        "group": {"recommend": 0, "fixed": [{"slot": 0, "entry": 1, "line": 5, "name": "华东（电信）", "isp": 3, "delay": 28}]},
        "group_delay_ms": 10, "status": [], "after_stop": ["2;7;127.0.0.1"], "status_delay_ms": 20}}})";
    ASSERT_EQ(Api<PFN_DravikTest_LoadScript>("DravikTest_LoadScript")(path.c_str()), 1);
  }
  void LoadScript(const std::string& json) {
    std::string path = root_ + "/dravik.json";
    std::ofstream(path) << json;
    ASSERT_EQ(Api<PFN_DravikTest_LoadScript>("DravikTest_LoadScript")(path.c_str()), 1);
  }
  // The engine's script: games 7 and 8 (server 3) whose lines' shown ids (their entries) are not
  // the engine's ids; starts it never answers. Game 7 offers entry 1 (engine line 501) in the
  // recommended group and entries 4 and 3 (504, 503, in that order of delay) in group 2; game 8
  // offers entry 2 (502).
  void LinesScript() {
    LoadScript(R"({"games": {
        "7": {"group": {"recommend": 0, "fixed": [{"slot": 0, "entry": 1, "line": 501, "name": "华东（电信）", "isp": 3, "delay": 28},
                                                  {"slot": 10, "entry": 3, "line": 503, "name": "北方一线（联通）", "isp": 3, "delay": 45},
                                                  {"slot": 11, "entry": 4, "line": 504, "name": "北方二线（移动）", "isp": 3, "delay": 33}]},
              "group_delay_ms": 10, "status": []},
        "8": {"group": {"recommend": 0, "fixed": [{"slot": 0, "entry": 2, "line": 502, "name": "华南（联通）", "isp": 3, "delay": 31}]},
              "group_delay_ms": 10, "status": []}}})");
  }
  // A row of a table starts afresh: the line script loaded, the engine stand-in's calls
  // forgotten, no line record.
  void FreshRound() {
    LinesScript();
    Api<PFN_DravikTest_Reset>("DravikTest_Reset")();
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_lineRecords.clear();
    dc_->m_userSession.m_gameToServer.clear();
  }
  // Posts a task to the Engin thread and waits (60 s of real time at most) until it ran: every
  // engine call posted before it has returned.
  bool EnginRan() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (!PostTask(THREAD_ENGIN, [done] { done->store(true); })) return false;
    return kestest::WaitUntil([&] { return done->load(); }, std::chrono::seconds(60));
  }
  // The game's tile pressed; waits until its line group came and applied the line `node`.
  void OpenGame(ui::test::Driver& d, int game, int node) {
    ShowTiles(d);
    PressTile(d, game);
    d.Advance(100);  // the tile's game opens, its first server is chosen
    ASSERT_TRUE(d.WaitFor([&] { return pane_->m_GameId == game && pane_->m_NodeId == node; }))
        << "game " << pane_->m_GameId << " line " << pane_->m_NodeId;
    ASSERT_TRUE(Enabled(L"start_acc_btn"));
  }
};

// Each refused start shows its own window and leaves the pane idle: no engine call, the
// choices still enabled, phase 1.
TEST_F(PaneStartTest, PreconditionsRefuseTheStart) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    ChooseGame(7, 3, 5);
    d.Idle();
    ASSERT_TRUE(Enabled(L"start_acc_btn"));
    Api<PFN_DravikTest_Reset>("DravikTest_Reset")();

    // Logged out: the login window instead.
    dc_->m_userMgr.m_bLogin = false;
    d.Click(main_, L"start_acc_btn");
    EXPECT_NE(UmainLog().find("CMainFrameHost::ShowLoginWnd 1"), std::string::npos);
    EXPECT_EQ(pane_->m_AccState, 0);

    // The membership ends this very second: the recharge tips.
    LogIn(0);
    d.Click(main_, L"start_acc_btn");
    EXPECT_EQ(pane_->m_AccState, 0);
    ExpectRechargeTipsAndClose(d);

    // The client is older than the service's minimum: the version window is the main window's.
    LogIn(3600);
    dc_->m_nVersionResult = 0;
    d.Click(main_, L"start_acc_btn");
    EXPECT_EQ(pane_->m_AccState, 0);
    dc_->m_nVersionResult = 1;

    EXPECT_TRUE(Visible(L"start_acc_btn"));
    EXPECT_FALSE(Visible(L"accelerate_progress_btn"));
    EXPECT_TRUE(pane_->m_ChoiceEnabled);
    EXPECT_TRUE(Enabled(L"svr_btnb"));
  });
  EXPECT_EQ(CallCount("StartAccerate"), 0);
  EXPECT_EQ(CallCount("SetUserData"), 0);
}

// Another accelerator running under the other letter case refuses the start; the client's own
// executable name in the list is ignored.
TEST_F(PaneStartTest, OtherAcceleratorRunningRefusesTheStart) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  // A real process whose executable is "sleep"; the list names it in upper case.
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  wchar_t cmd[] = L"sleep 30";
  ASSERT_TRUE(CreateProcessW(L"Z:\\bin\\sleep", cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_conflictProcesses = {L"SLEEP", L"kestrun.exe"};
  }
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    ChooseGame(7, 3, 5);
    d.Click(main_, L"start_acc_btn");
    EXPECT_EQ(pane_->m_AccState, 0);
    ASSERT_EQ(pane_->last_conflicts.size(), 1u);
    EXPECT_EQ(pane_->last_conflicts[0], L"SLEEP");
    // The notice names the running programs under its message.
    ui::Window* notice = ui::test::Driver::FindWindow(L"other process window");
    ASSERT_NE(notice, nullptr);
    auto* tips = dynamic_cast<ui::Label*>(notice->FindControl(L"process_tips"));
    ASSERT_NE(tips, nullptr);
    EXPECT_EQ(tips->GetText(), L"系统检测到您正在使用其他加速器，请关闭后重试。\nSLEEP");
    EXPECT_TRUE(pane_->m_ChoiceEnabled);
  });
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(CallCount("StartAccerate"), 0);
}

// The main road: the start reaches the engine with the game's information and the line, the
// bar moves 95 ticks, status 2 gives the accelerated display at the 96th tick, the clock runs
// (also past 99 hours), and the stop reaches the engine.
TEST_F(PaneStartTest, StartSucceedsAtThe96thTickAndStopReachesTheEngine) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    ChooseGame(7, 3, 25000);
    Api<PFN_DravikTest_Reset>("DravikTest_Reset")();
    d.Click(main_, L"start_acc_btn");
    EXPECT_EQ(pane_->m_AccState, 1);
    EXPECT_TRUE(Visible(L"accelerate_progress_btn"));
    EXPECT_FALSE(Visible(L"start_acc_btn"));
    EXPECT_FALSE(pane_->m_ChoiceEnabled);
    EXPECT_FALSE(Enabled(L"svr_btnb"));
    ASSERT_TRUE(WaitCalls("StartAccerate", 1));
    std::string calls = Calls();
    size_t info = calls.find("SetUserData|{\"evn\":\"gameinfo\"");
    size_t start = calls.find("StartAccerate|7,999999,3");
    EXPECT_NE(info, std::string::npos) << calls;
    EXPECT_NE(start, std::string::npos) << calls;
    EXPECT_LT(info, start);

    // The engine accelerates before the bar is through.
    Raise(d, 3, "2;7;127.0.0.1");
    EXPECT_EQ(pane_->m_AccState, 2);
    for (int tick = 1; tick <= 95; ++tick) d.Advance(50);
    EXPECT_EQ(Text(L"accelerate_progress_btn"), L"开启加速中95%");
    EXPECT_EQ(pane_->m_AccDisplay, 0);
    d.Advance(50);  // the 96th tick sees the bar past 95 %
    EXPECT_EQ(pane_->m_AccDisplay, 2);
    EXPECT_TRUE(Visible(L"start_stop_path_vb"));
    EXPECT_FALSE(Visible(L"accelerate_progress_btn"));
    EXPECT_TRUE(pane_->m_ChoiceEnabled);
    Snapshot("acc_pane_accelerated");

    // The clock: 1 h 2 min 3 s, then past 99 hours.
    win32::AdvanceFakeClock(3723000);
    d.Advance(150);
    EXPECT_EQ(Text(L"straight_time_h"), L"01");
    EXPECT_EQ(Text(L"straight_time_m"), L"02");
    EXPECT_EQ(Text(L"straight_time_s"), L"03");
    win32::AdvanceFakeClock(100LL * 3600000);
    d.Advance(150);
    EXPECT_EQ(Text(L"straight_time_h"), L"101");

    // The recent game and, with accmodel 0, no server mode for the pair.
    EXPECT_EQ(dc_->m_userSession.m_userRecentGames.front(), 7);
    EXPECT_FALSE(CLogicHelper::GetGameSvrMode(7, 3));

    d.Click(main_, L"stop_acc_btn");
    EXPECT_EQ(pane_->m_AccState, 0);
    EXPECT_TRUE(Visible(L"start_acc_btn"));
    EXPECT_FALSE(Visible(L"start_stop_path_vb"));
    EXPECT_EQ(Text(L"straight_time_h"), L"00");
    ASSERT_TRUE(WaitCalls("StopAccerate", 1));
  });
}

// A first failure of a game offers the network repair (declined here), a second failure of the
// same game in the same run shows the plain failure prompt.
TEST_F(PaneStartTest, FirstFailureOffersRepairSecondShowsPrompt) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    ChooseGame(7, 3, 5);
    d.Click(main_, L"start_acc_btn");
    ASSERT_TRUE(WaitCalls("StartAccerate", 1));  // the engine answers a start it has received
    Raise(d, 3, "3;7");
    EXPECT_EQ(pane_->m_AccState, 3);
    auto offer = AnswerPrompt(d, L"cancel_btn");
    for (int tick = 0; tick < 100 && pane_->m_AccState != 0; ++tick) d.Advance(50);
    EXPECT_EQ(pane_->m_AccState, 0);
    EXPECT_EQ(*offer, L"检测到您本地网络异常\n请点击一键修复后重新加速");
    EXPECT_TRUE(Visible(L"start_acc_btn"));
    EXPECT_EQ(CallCount("Mendrick"), 0);  // declined

    d.Click(main_, L"start_acc_btn");
    ASSERT_TRUE(WaitCalls("StartAccerate", 2));
    Raise(d, 3, "4;7");
    auto failed = AnswerPrompt(d, L"ok_btn");
    for (int tick = 0; tick < 100 && pane_->m_AccState != 0; ++tick) d.Advance(50);
    d.Advance(50);
    EXPECT_EQ(*failed, L"加速失败,请重新加速!");
    EXPECT_TRUE(pane_->m_ChoiceEnabled);
  });
}

// No answer: after the bar stopped, 201 waiting ticks and the next one time out; the engine is
// told to stop and the prompt shows; a late status 2 leaves the pane idle.
TEST_F(PaneStartTest, NoAnswerTimesOutAndStops) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    ChooseGame(7, 3, 5);
    d.Click(main_, L"start_acc_btn");
    ASSERT_TRUE(WaitCalls("StartAccerate", 1));
    auto timed_out = AnswerPrompt(d, L"ok_btn");
    for (int tick = 0; tick < 95 + 202; ++tick) d.Advance(50);
    EXPECT_EQ(pane_->m_AccState, 0);
    EXPECT_TRUE(pane_->m_TimedOut);
    d.Advance(50);
    EXPECT_EQ(*timed_out, L"加速超时,请稍后重试!");
    ASSERT_TRUE(WaitCalls("StopAccerate", 1));
    EXPECT_TRUE(Visible(L"start_acc_btn"));
    pane_->OnEnginAccRes(2);
    EXPECT_EQ(pane_->m_AccState, 0);
  });
}

// Without the engine library ("Dravik.dll" missing) no line group ever comes, yet the game shown
// can be started: the bar runs to 95 % and, the engine never answering, about 10 s later the
// pane says "加速超时,请稍后重试!" and is back at its start button.
TEST_F(PaneStartTest, WithoutTheEngineLibraryTheStartTimesOut) {
  AddGame(7, L"Game Seven");
  fs::remove(app_ + "/Dravik.dll");
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    ShowTiles(d);
    PressTile(d, 7);
    d.Advance(100);  // the tile's game opens, its first server is chosen
    ASSERT_EQ(pane_->m_GameId, 7);
    ASSERT_TRUE(WaitUi(d, [&] { return Enabled(L"start_acc_btn"); })) << "no way to start without the engine";
    EXPECT_FALSE(bridge_->IsLoaded());
    EXPECT_EQ(pane_->m_NodeId, 0);
    ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
    EXPECT_EQ(pane_->m_AccState, 1);
    EXPECT_TRUE(Visible(L"accelerate_progress_btn"));
    for (int tick = 0; tick < 95; ++tick) d.Advance(50);
    EXPECT_EQ(Text(L"accelerate_progress_btn"), L"开启加速中95%");
    Snapshot("acc_pane_engine_missing_95");
    auto timed_out = AnswerPrompt(d, L"ok_btn");
    for (int tick = 0; tick < 202; ++tick) d.Advance(50);
    d.Advance(50);
    EXPECT_EQ(*timed_out, L"加速超时,请稍后重试!");
    EXPECT_EQ(pane_->m_AccState, 0);
    EXPECT_TRUE(Visible(L"start_acc_btn"));
    EXPECT_FALSE(Visible(L"accelerate_progress_btn"));
  });
}

// The engine's success that comes after the pane stopped the start, either by the start's
// time-out or because the user picked another game and confirmed the stop: the pane stays idle
// (its start button, no accelerated display, no clock), however long it waits.
TEST_F(PaneStartTest, LateSuccessAfterTheStartWasStoppedLeavesThePaneIdle) {
  AddGame(7, L"Game Seven");
  AddGame(8, L"Game Eight");
  LoadEngine();
  LateSuccessScript();
  enum class Stop { kTimeOut, kOtherGame };
  for (Stop stop : {Stop::kTimeOut, Stop::kOtherGame}) {
    SCOPED_TRACE(stop == Stop::kTimeOut ? "time-out" : "other game");
    Api<PFN_DravikTest_Reset>("DravikTest_Reset")();
    auto late_results = [&] { return Occurrences(UmainLog(), "OnEnginAccRes ---0"); };
    const int before = late_results();
    OnUi([&](ui::test::Driver& d) {
      LogIn();
      ChooseGame(7, 3, 5);
      ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
      ASSERT_TRUE(WaitCalls("StartAccerate", 1));
      if (stop == Stop::kTimeOut) {
        auto timed_out = AnswerPrompt(d, L"ok_btn");
        for (int tick = 0; tick < 95 + 203; ++tick) d.Advance(50);
        EXPECT_EQ(*timed_out, L"加速超时,请稍后重试!");
      } else {
        for (int tick = 0; tick < 20; ++tick) d.Advance(50);
        ShowTiles(d);
        auto asked = AnswerPrompt(d, L"ok_btn");  // answered as soon as it shows
        PressTile(d, 8);
        EXPECT_EQ(*asked, L"切换会导致当前游戏停止加速\n确认是否继续操作?");
        d.Advance(100);
        ASSERT_EQ(pane_->m_GameId, 8);
      }
      ASSERT_TRUE(WaitCalls("StopAccerate", 1));
      // The late answer, queued by the engine's stop, has been delivered.
      ASSERT_TRUE(EnginRan());
      ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(10000), 1);
      d.Idle();
      EXPECT_EQ(late_results(), before) << "the late answer reached the pane";
      for (int tick = 0; tick < 400; ++tick) d.Advance(50);
      EXPECT_EQ(pane_->m_AccState, 0);
      EXPECT_EQ(pane_->m_AccDisplay, 0);
      EXPECT_EQ(pane_->m_TimedOut, stop == Stop::kTimeOut);  // until the next start
      EXPECT_FALSE(Visible(L"start_stop_path_vb"));
      EXPECT_FALSE(Visible(L"accelerate_progress_btn"));
      EXPECT_EQ(Text(L"straight_time_s"), L"00");
      EXPECT_EQ(Text(L"game_name_lb"), stop == Stop::kTimeOut ? L"Game Seven" : L"Game Eight");
    });
  }
}

// A sign-in empties the data center's map from shown line ids to the engine's. A start pressed
// at once, before the line group came again, waits for it and then starts on the engine's id of
// the line the list chose (the recorded one when there is a record); when the engine no longer
// offers a group for the game, the start never reaches the engine and ends with the time-out
// text. A shown id never reaches the engine.
TEST_F(PaneStartTest, AStartRightAfterASignInWaitsForTheEngineLine) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  struct Row {
    const char* name;
    bool offered_again;
    int recorded;  // the engine's id of the game's recorded line (0: none)
    int shown;     // the line the pane shows
    int engine;    // its engine id
    const wchar_t* label;
  } rows[] = {{"the line group comes again", true, 0, 1, 501, L"华东"},
              {"the recorded line, the line group coming again", true, 503, 3, 503, L"北方一线"},
              {"no line group any more", false, 0, 1, 501, L"华东"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshRound();
    if (row.recorded != 0) {
      dc_->m_userSession.SetLineRecord(7, 3, row.recorded, L"", L"北方一线（联通）", 0);
      dc_->m_userSession.m_gameToServer[7] = 3;
    }
    OnUi([&](ui::test::Driver& d) {
      LogIn();
      dc_->m_userMgr.m_token = "pane-token";
      OpenGame(d, 7, row.shown);
      EXPECT_EQ(Text(L"node_lbtn"), row.label);
      if (!row.offered_again) LoadScript(R"({"games": {"7": {"group_delay_ms": 10, "status": []}}})");
      // The main window's steps after a sign-in, then the start in the same turn of the loop.
      main_->AfterLogin();
      int32_t mapped = 0;
      EXPECT_FALSE(dc_->FindNodeId(row.shown, mapped)) << "the sign-in keeps emptying the map";
      ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
      EXPECT_EQ(pane_->m_AccState, 1);
      EXPECT_TRUE(Visible(L"accelerate_progress_btn"));
      if (row.offered_again) {
        ASSERT_TRUE(d.WaitFor([&] { return CallCount("StartAccerate") >= 1; }));
        std::string calls = Calls();
        size_t asked = calls.find("GetGroupLine|7,3", calls.find("\"evn\":\"userinfo\""));
        size_t start = calls.find("StartAccerate|7," + std::to_string(row.engine) + ",3");
        EXPECT_NE(start, std::string::npos) << calls;
        EXPECT_LT(asked, start) << calls;
        EXPECT_EQ(CallCount("StartAccerate"), 1) << calls;
        EXPECT_EQ(pane_->m_NodeId, row.shown);
        EXPECT_EQ(Text(L"node_lbtn"), row.label);
      } else {
        auto timed_out = AnswerPrompt(d, L"ok_btn");
        ASSERT_TRUE(d.WaitFor([&] { return CallCount("GetGroupLine") >= 2; }));
        ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
        d.Idle();
        for (int tick = 0; tick < 95 + 203; ++tick) d.Advance(50);
        EXPECT_EQ(*timed_out, L"加速超时,请稍后重试!");
        EXPECT_EQ(pane_->m_AccState, 0);
        EXPECT_TRUE(Visible(L"start_acc_btn"));
        ASSERT_TRUE(EnginRan());
        EXPECT_EQ(CallCount("StartAccerate"), 0) << Calls();
        EXPECT_EQ(CallCount("StopAccerate"), 0) << "nothing to stop: the start never reached the engine";
      }
      Snapshot(std::string("acc_pane_start_after_sign_in_") + std::to_string(&row - rows));
      for (int shown : {1, 3, 4})
        EXPECT_EQ(Calls().find("StartAccerate|7," + std::to_string(shown) + ","), std::string::npos) << Calls();
    });
  }
}

// The map from shown line ids to the engine's emptied (as a sign-in empties it) after the pane
// checked the line on the UI thread, before its start ran on the Engin thread: the shown id never
// reaches the engine. The start waits for its line as a start without one does: it goes out on
// the engine's id when the line group comes again, else it ends with the time-out text with
// nothing sent to the engine (no game information, no start, no stop).
TEST_F(PaneStartTest, ALineMapEmptiedBeforeTheEngineStartsNeverSendsTheShownId) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  struct Row {
    const char* name;
    bool offered_again;
  } rows[] = {{"the line group comes again", true}, {"no line group any more", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshRound();
    OnUi([&](ui::test::Driver& d) {
      LogIn();
      OpenGame(d, 7, 1);
      int32_t mapped = 0;
      ASSERT_TRUE(dc_->FindNodeId(1, mapped));
      ASSERT_EQ(mapped, 501);
      if (!row.offered_again) LoadScript(R"({"games": {"7": {"group_delay_ms": 10, "status": []}}})");
      ASSERT_TRUE(EnginRan());
      const size_t before = Calls().size();
      const int asked = CallCount("GetGroupLine");
      auto sent = [&] { return Calls().substr(before); };

      // The Engin thread is held while the pane checks the line and posts its start.
      auto release = std::make_shared<std::promise<void>>();
      auto holding = std::make_shared<std::atomic<bool>>(false);
      std::shared_future<void> held = release->get_future().share();
      ASSERT_TRUE(PostTask(THREAD_ENGIN, [held, holding] {
        holding->store(true);
        held.wait_for(std::chrono::seconds(60));
      }));
      ASSERT_TRUE(kestest::Eventually("the Engin thread is held", [&] { return holding->load(); }));
      ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
      EXPECT_EQ(pane_->m_AccState, 1);
      dc_->ClearNodeIds();
      release->set_value();
      ASSERT_TRUE(EnginRan());

      if (row.offered_again) {
        ASSERT_TRUE(d.WaitFor([&] { return CallCount("StartAccerate") >= 1; })) << sent();
        EXPECT_NE(sent().find("StartAccerate|7,501,3"), std::string::npos) << sent();
        EXPECT_EQ(CallCount("StartAccerate"), 1) << sent();
        EXPECT_EQ(pane_->m_AccState, 1);
        EXPECT_EQ(pane_->m_NodeId, 1);
      } else {
        auto timed_out = AnswerPrompt(d, L"ok_btn");
        d.Idle();
        ASSERT_TRUE(d.WaitFor([&] { return CallCount("GetGroupLine") > asked; })) << sent();
        ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
        d.Idle();
        for (int tick = 0; tick < 95 + 203; ++tick) d.Advance(50);
        EXPECT_EQ(*timed_out, L"加速超时,请稍后重试!");
        EXPECT_EQ(pane_->m_AccState, 0);
        EXPECT_TRUE(Visible(L"start_acc_btn"));
        EXPECT_TRUE(pane_->m_ChoiceEnabled);
        ASSERT_TRUE(EnginRan());
        EXPECT_EQ(sent().find("SetUserData|{\"evn\":\"gameinfo\""), std::string::npos) << sent();
        EXPECT_EQ(CallCount("StartAccerate"), 0) << sent();
        EXPECT_EQ(CallCount("StopAccerate"), 0) << "nothing to stop: the start never reached the engine";
      }
      Snapshot(std::string("acc_pane_line_map_emptied_") + (row.offered_again ? "line_again" : "timed_out"));
      for (int shown : {1, 3, 4})
        EXPECT_EQ(sent().find("StartAccerate|7," + std::to_string(shown) + ","), std::string::npos) << sent();
    });
  }
}

// The engine's success for a start that the pane already ended, by its time-out or by the
// start of another game, changes nothing anywhere: no token refresh, no line record for the
// bound games, no success in the pane.
TEST_F(PaneStartTest, ALateSuccessOfAnEndedStartChangesNothing) {
  AddGame(7, L"Game Seven");
  AddGame(8, L"Game Eight");
  LoadEngine();
  enum class End { kTimeOut, kReplaced };
  for (End end : {End::kTimeOut, End::kReplaced}) {
    SCOPED_TRACE(end == End::kTimeOut ? "time-out" : "replaced by game 8");
    FreshRound();
    bridge_->m_nAccGameId = 0;
    fs::remove(app_ + "/datacenter/bind_game_1001.dat");
    const int results_before = Occurrences(UmainLog(), "OnEnginAccRes");
    const int successes_before = Occurrences(UmainLog(), "AccSuccess");
    OnUi([&](ui::test::Driver& d) {
      LogIn();
      OpenGame(d, 7, 1);
      ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
      ASSERT_TRUE(WaitCalls("StartAccerate", 1));
      if (end == End::kTimeOut) {
        auto timed_out = AnswerPrompt(d, L"ok_btn");
        for (int tick = 0; tick < 95 + 203; ++tick) d.Advance(50);
        EXPECT_EQ(*timed_out, L"加速超时,请稍后重试!");
        ASSERT_TRUE(WaitCalls("StopAccerate", 1));
      } else {
        for (int tick = 0; tick < 20; ++tick) d.Advance(50);
        ShowTiles(d);
        auto asked = AnswerPrompt(d, L"ok_btn");  // answered as soon as it shows
        PressTile(d, 8);
        EXPECT_EQ(*asked, L"切换会导致当前游戏停止加速\n确认是否继续操作?");
        d.Advance(100);
        ASSERT_TRUE(d.WaitFor([&] { return pane_->m_GameId == 8 && pane_->m_NodeId == 2; }));
        ASSERT_TRUE(WaitCalls("StopAccerate", 1));
        ASSERT_TRUE(d.Click(main_, L"start_acc_btn"));
        ASSERT_TRUE(WaitCalls("StartAccerate", 2));
        EXPECT_NE(Calls().find("StartAccerate|8,502,3"), std::string::npos) << Calls();
      }
      ASSERT_TRUE(EnginRan());
      // The engine's late answer to the start of game 7.
      Raise(d, 3, "2;7;127.0.0.1");
      ASSERT_TRUE(EnginRan());
      d.Idle();
      EXPECT_EQ(CallCount("UpdateToken"), 0) << Calls();
      EXPECT_FALSE(bridge_->m_bAccelerating.load());
      EXPECT_NE(bridge_->m_nAccGameId.load(), 7);
      LineRecord record;
      EXPECT_FALSE(dc_->m_userSession.FindLineRecord(7, record)) << "line " << record.nodeId;
      EXPECT_EQ(Occurrences(UmainLog(), "OnEnginAccRes"), results_before) << "the answer reached the pane";
      // Past the bar's end: still no success (the start of game 8 is still waiting).
      for (int tick = 0; tick < 100; ++tick) d.Advance(50);
      EXPECT_EQ(Occurrences(UmainLog(), "AccSuccess"), successes_before);
      EXPECT_EQ(pane_->m_AccDisplay, 0);
      EXPECT_NE(pane_->m_AccState, 2);
      EXPECT_FALSE(Visible(L"start_stop_path_vb"));
      EXPECT_EQ(CallCount("UpdateToken"), 0);
      Snapshot(std::string("acc_pane_late_success_") + (end == End::kTimeOut ? "timed_out" : "replaced"));
    });
    // The bound games written at exit hold no line of game 7.
    dc_->m_userSession.SaveBindGames();
    std::string saved = ReadFile(app_ + "/datacenter/bind_game_1001.dat");
    EXPECT_EQ(saved.find("7\x01"), std::string::npos) << saved;
  }
}

// A stop while idle posts nothing to the engine.
TEST_F(PaneStartTest, StopWhileIdlePostsNothing) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    ChooseGame(7, 3, 5);
    pane_->StopAcc();
    d.Idle();
  });
  EXPECT_EQ(CallCount("StopAccerate"), 0);
}

}  // namespace
}  // namespace acctest

namespace acctest {
namespace {

// An accepted repair offer: the popup sits 400, 250 from the main window's corner, owner-modal,
// shows the repairing line until both the minimum time has passed and the engine's repair
// answered, then the outcome (success only for a result of 0 or more), then closes and
// enables the main window. The DNS flush runs ipconfig by its system path, no "cmd".
class RepairPopTest : public AccTest {
 protected:
  void Run(int mendrick_result, const std::wstring& outcome) {
    AddGame(7, L"Game Seven");
    LoadEngine();
    Api<PFN_DravikTest_SetResult>("DravikTest_SetResult")("Mendrick", mendrick_result);
    OnUi([&](ui::test::Driver& d) {
      LogIn();
      ChooseGame(7, 3, 5);
      d.Click(main_, L"start_acc_btn");
      Raise(d, 3, "3;7");
      d.AnswerModal(L"uiPrompt", L"ok_btn");
      for (int tick = 0; tick < 100 && !pane_->RepairPop(); ++tick) d.Advance(10);
      CRepairPopPane* pop = pane_->RepairPop();
      ASSERT_NE(pop, nullptr);
      ui::UiRect owner = main_->GetWindowRect(), rc = pop->GetWindowRect();
      EXPECT_EQ(rc.left - owner.left, 400);
      EXPECT_EQ(rc.top - owner.top, 250);
      EXPECT_FALSE(main_->IsWindowEnabled());
      auto* lb = dynamic_cast<ui::Label*>(pop->FindControl(L"repair_lb"));
      auto* ok = dynamic_cast<ui::Label*>(pop->FindControl(L"repair_success_lb"));
      ASSERT_TRUE(lb && ok);
      EXPECT_EQ(lb->GetText(), L"正在修复网络...");
      EXPECT_TRUE(pop->FindControl(L"repair_hb")->IsVisibleSelf());
      EXPECT_FALSE(pop->FindControl(L"repair_success_hb")->IsVisibleSelf());
      EXPECT_TRUE(pop->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/repair_popup.png"));
      ASSERT_TRUE(WaitCalls("Mendrick", 1));
      ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
      d.Idle();
      EXPECT_TRUE(pop->FindControl(L"repair_hb")->IsVisibleSelf()) << "the outcome came before the minimum time";
      d.Advance(2000);
      ASSERT_EQ(pane_->RepairPop(), pop);
      EXPECT_TRUE(pop->FindControl(L"repair_success_hb")->IsVisibleSelf());
      EXPECT_EQ(ok->GetText(), outcome);
      // The picture says the same as the text: the tick only for a repaired network.
      const bool repaired = mendrick_result >= 0;
      EXPECT_EQ(pop->FindControl(L"repair_success_icon")->IsVisibleSelf(), repaired);
      EXPECT_EQ(pop->FindControl(L"repair_fail_icon")->IsVisibleSelf(), !repaired);
      EXPECT_TRUE(pop->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/repair_popup_" +
                                (repaired ? "repaired" : "failed") + ".png"));
      d.Advance(2000);
      EXPECT_EQ(pane_->RepairPop(), nullptr);
      EXPECT_TRUE(main_->IsWindowEnabled());
      EXPECT_NE(Calls().find("SetUserData"), std::string::npos);
      bool flushed = false;
      for (const auto& r : win32::ShellExecuteRecords()) {
        EXPECT_EQ(r.file.find(L"cmd"), std::wstring::npos) << "a command interpreter was started";
        if (r.file == L"C:\\Windows\\System32\\ipconfig.exe" && r.parameters == L"/flushdns") flushed = true;
      }
      EXPECT_TRUE(flushed);
    });
  }
};

TEST_F(RepairPopTest, RepairedShowsSuccessThenCloses) { Run(0, L"已成功修复网络..."); }
TEST_F(RepairPopTest, FailedRepairSaysSo) { Run(-1, L"网络修复未完成，请稍后重试"); }

// Switching to another program closes the popup at once; its pending steps do nothing.
TEST_F(RepairPopTest, DeactivationClosesEarly) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    ChooseGame(7, 3, 5);
    d.Click(main_, L"start_acc_btn");
    Raise(d, 3, "3;7");
    d.AnswerModal(L"uiPrompt", L"ok_btn");
    for (int tick = 0; tick < 100 && !pane_->RepairPop(); ++tick) d.Advance(10);
    ASSERT_NE(pane_->RepairPop(), nullptr);
    d.Deactivate();
    d.Idle();
    EXPECT_EQ(pane_->RepairPop(), nullptr);
    EXPECT_TRUE(main_->IsWindowEnabled());
    ASSERT_TRUE(WaitCalls("Mendrick", 1));
    ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
    d.Advance(5000);
    EXPECT_NE(UmainLog().find("CRepairPopPane: Close"), std::string::npos);
  });
}

}  // namespace
}  // namespace acctest
