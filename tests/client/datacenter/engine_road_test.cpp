// The road of a start: a start task on the Engin thread reaches the engine with the right
// commands, the engine's status comes back as events on the UI thread with the data center
// updated, the token refresh runs while accelerating, and stop and exit reach the engine.
#include <win32/clock.h>

#include <thread>

#include "dc_fixture.h"

namespace dctest {
namespace {

class EngineRoadTest : public DataCenterTest {};

TEST_F(EngineRoadTest, StartStatusRefreshStopAndExit) {
  AddGame(7, L"Game Seven", /*isFree=*/1, /*type=*/3);
  win32::SetFakeClock(1700000000000, 100000);
  bridge_->m_refreshPeriodMs = 2;

  ASSERT_EQ(LoadEngine(), 0);
  EXPECT_EQ(Calls(), "SetterHostSvr|\nInit|1\n");

  // The server chooser asks for the line group on the Proto thread.
  int32_t groupResult = -1;
  RunOn(THREAD_PROTO, [&] { groupResult = bridge_->GetGroupLine(7, 3); });
  EXPECT_EQ(groupResult, 0);

  // The acceleration pane on the UI thread: ensure the library, flags, post the start.
  bridge_->SetNodeName(L"Line A");
  bridge_->SetServerName(L"Server S");
  bridge_->m_nLineValueA = 5;
  bridge_->m_nLineValueB = 2;
  RunOn(THREAD_UI, [this] {
    EXPECT_EQ(bridge_->Init(), -1);  // already loaded
    bridge_->m_bGameInfo = true;
    bridge_->m_bAccelerating = false;
    CEngineLogicHelper* bridge = bridge_;
    PostTask(THREAD_ENGIN, [bridge] { StartAccTask(bridge, 7, 25000); });
  });
  ASSERT_EQ(Api<PFN_DravikTest_WaitCalls>("DravikTest_WaitCalls")("StartAccerate", 1, 60000), 1);
  EXPECT_EQ(Calls(),
            "SetterHostSvr|\nInit|1\nGetGroupLine|7,3\n"
            "SetUserData|{\"evn\":\"gameinfo\",\"free\":1, \"gameinfo\":1, "
            "\"appdata\":\"C:/ProgramData/Kestrun_Person/\", \"type\":3}\n"
            "StartAccerate|7,999999,3\n");
  EXPECT_EQ(bridge_->m_nStatus.load(), 0);
  EXPECT_EQ(bridge_->m_nEngineNodeId.load(), 999999);

  // The engine reports status 2 from its own thread.
  Raise(3, "2;7;10.0.0.9");
  ASSERT_TRUE(sink_.WaitFor(EVN_ENGIN_ACC_RESULT));
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].lParam, 2);
  EXPECT_TRUE(sink_.AllOnUiThread());
  EXPECT_TRUE(bridge_->m_bAccelerating.load());
  EXPECT_EQ(bridge_->m_nStatus.load(), 2);
  EXPECT_EQ(bridge_->GetSpeedAddress(), "10.0.0.9");
  EXPECT_EQ(bridge_->m_nAccGameId.load(), 7);
  LineRecord record;
  ASSERT_TRUE(dc_->m_userSession.FindLineRecord(7, record));
  EXPECT_EQ(record.serverId, 3);
  EXPECT_EQ(record.nodeId, 999999);
  EXPECT_EQ(record.nodeName, L"Line A");
  EXPECT_EQ(record.serverName, L"Server S");
  EXPECT_EQ(record.lineValueA, 5);
  EXPECT_EQ(record.lineValueB, 2);

  // The refresh called the engine once at status 2; its chain keeps running on the Engin
  // thread but reaches the engine again only after the throttle period.
  auto waitCalls = Api<PFN_DravikTest_WaitCalls>("DravikTest_WaitCalls");
  auto callCount = Api<PFN_DravikTest_CallCount>("DravikTest_CallCount");
  ASSERT_EQ(waitCalls("UpdateToken", 1, 10000), 1);
  auto waitRuns = [this](uint32_t runs) {
    for (int i = 0; i < 20000 && bridge_->m_refreshRuns.load() < runs; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return bridge_->m_refreshRuns.load() >= runs;
  };
  ASSERT_TRUE(waitRuns(bridge_->m_refreshRuns.load() + 5));
  EXPECT_EQ(callCount("UpdateToken"), 1);
  win32::AdvanceFakeClock(2501);
  ASSERT_EQ(waitCalls("UpdateToken", 2, 10000), 1);
  ASSERT_TRUE(waitRuns(bridge_->m_refreshRuns.load() + 5));
  EXPECT_EQ(callCount("UpdateToken"), 2);

  // A second status 2 replaces the chain instead of adding one: still one run per period.
  Raise(3, "2;7");
  uint32_t before = bridge_->m_refreshRuns.load();
  ASSERT_TRUE(waitRuns(before + 20));

  // Stop reaches the engine and ends the refresh.
  PostTask(THREAD_ENGIN, [bridge = bridge_] { StopAccTask(bridge); });
  ASSERT_EQ(waitCalls("StopAccerate", 1, 10000), 1);
  Drain(THREAD_ENGIN);
  EXPECT_FALSE(bridge_->m_bAccelerating.load());
  EXPECT_EQ(bridge_->m_nStatus.load(), 0);
  uint32_t runsAtStop = bridge_->m_refreshRuns.load();
  win32::AdvanceFakeClock(10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Drain(THREAD_ENGIN);
  EXPECT_EQ(bridge_->m_refreshRuns.load(), runsAtStop);
  int updates = callCount("UpdateToken");
  EXPECT_LE(updates, 3);

  // Exit: Release, then the bound games of the account are saved.
  dc_->m_userMgr.m_number = 42;
  RunOn(THREAD_ENGIN, [this] { bridge_->ExitEngine(); });
  EXPECT_EQ(callCount("Release"), 1);
  std::string saved = ReadBytes(DataFile("bind_game_42.dat"));
  EXPECT_EQ(saved, "7\x01" "3\x01" "3\x01" "999999\x01Line A\x01\x01\x01Server S\x01" "5\x01" "2\r\r\n7\x01" "3");

  // Every call was logged, in order, with copies of its values.
  std::string log = LogText("log/Engine.log");
  for (const char* line : {"CEngineLogicHelper::Init:1", "CEngineLogicHelper::GetGroupLine:7--3",
                           "CEngineLogicHelper::SetUserData:{\"evn\":\"gameinfo\"", "CEngineLogicHelper::StartAcc:7--25000--3",
                           "CEngineLogicHelper::UpdateToken:", "CEngineLogicHelper::StopAcc:",
                           "CEngineLogicHelper::Release:"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_LT(log.find("StartAcc:"), log.find("StopAcc:"));
}

// The engine's answers to a start that has ended: stopped (also by the pane's time-out), or
// replaced by the start of another game. None of them changes anything: no event for the UI,
// no status, no line record, no accelerating flag, no token refresh.
TEST_F(EngineRoadTest, AnswersToAnEndedStartChangeNothing) {
  ASSERT_EQ(LoadEngine(), 0);
  bridge_->m_refreshPeriodMs = 2;
  auto start = [this](int32_t game) {
    RunOn(THREAD_PROTO, [this, game] { bridge_->GetGroupLine(game, 3); });
    RunOn(THREAD_ENGIN, [this, game] { StartAccTask(bridge_, game, 25000); });
  };
  auto stop = [this] { RunOn(THREAD_ENGIN, [this] { StopAccTask(bridge_); }); };
  struct Row {
    const char* name;
    std::function<void()> end;
    std::string answer;
  } rows[] = {
      {"stopped, then accelerated", [&] { start(7); stop(); }, "2;7;10.0.0.9"},
      {"stopped, then accelerated (no game id)", [&] { start(7); stop(); }, "2"},
      {"stopped, then failed", [&] { start(7); stop(); }, "4;7"},
      {"replaced, then accelerated", [&] { start(7); stop(); start(8); }, "2;7;10.0.0.9"},
      {"replaced, then failed", [&] { start(7); stop(); start(8); }, "3;7"},
  };
  auto callCount = Api<PFN_DravikTest_CallCount>("DravikTest_CallCount");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.end();
    const size_t events = sink_.Events().size();
    const int32_t status = bridge_->m_nStatus.load();
    const uint32_t runs = bridge_->m_refreshRuns.load();
    Raise(3, row.answer);
    Drain(THREAD_ENGIN);
    Drain(THREAD_UI);
    EXPECT_EQ(sink_.Events().size(), events);
    EXPECT_EQ(bridge_->m_nStatus.load(), status);
    EXPECT_FALSE(bridge_->m_bAccelerating.load());
    EXPECT_EQ(bridge_->m_refreshRuns.load(), runs);
    EXPECT_EQ(callCount("UpdateToken"), 0);
    EXPECT_EQ(bridge_->GetSpeedAddress(), "");
    LineRecord record;
    EXPECT_FALSE(dc_->m_userSession.FindLineRecord(7, record));
    EXPECT_NE(bridge_->m_nAccGameId.load(), 7);
  }
  // The start that is still on is answered as before.
  Raise(3, "2;8;10.0.0.8");
  ASSERT_TRUE(sink_.WaitFor(EVN_ENGIN_ACC_RESULT));
  EXPECT_TRUE(bridge_->m_bAccelerating.load());
  EXPECT_EQ(bridge_->GetSpeedAddress(), "10.0.0.8");
  LineRecord record;
  EXPECT_TRUE(dc_->m_userSession.FindLineRecord(8, record));
  RunOn(THREAD_ENGIN, [this] { StopAccTask(bridge_); });
}

TEST_F(EngineRoadTest, LoginSendsUserInfoRepeatsFailedLineGroupThenMode) {
  ASSERT_TRUE(dc_->m_clientConfig.Load());
  SettingInfo settings;
  dc_->m_clientConfig.GetSettingInfo(settings);
  settings.accmodel = 1;
  dc_->m_clientConfig.SetSettingInfo(settings);
  ASSERT_EQ(LoadEngine(), 0);
  RunOn(THREAD_PROTO, [this] { bridge_->GetGroupLine(9, 4); });
  Raise(1, "-2");
  ASSERT_TRUE(sink_.WaitFor(EVN_GROUPLINE_READY));
  EXPECT_TRUE(bridge_->m_bGroupLineFailed.load());

  dc_->m_userMgr.m_token = "secret-token-1";
  dc_->m_userMgr.m_number = 42;
  dc_->m_userMgr.m_userName = L"张三";
  dc_->m_userSession.m_buildNumber.base_pic_url = "https://pic.example/";
  dc_->SetNodeId(1, 2);
  RunOn(THREAD_UI, [this] { bridge_->OnLogin(); });
  auto waitCalls = Api<PFN_DravikTest_WaitCalls>("DravikTest_WaitCalls");
  ASSERT_EQ(waitCalls("SetUserData", 2, 10000), 1);
  Drain(THREAD_ENGIN);
  EXPECT_EQ(Calls(),
            "SetterHostSvr|\nInit|1\nGetGroupLine|9,4\n"
            "SetUserData|{\"basepath\":\"C:\\\\Program Files (x86)\\\\Kestrun\\\\datacenter\\\\\",\"evn\":\"userinfo\","
            "\"picbaseurl\":\"https://pic.example/\",\"token\":\"secret-token-1\",\"userid\":42,\"username\":\"张三\"}\n\n"
            "GetGroupLine|9,4\n"
            "SetUserData|{\"evn\":\"setmode\", \"mode\":1}\n");
  int32_t mapped = 0;
  EXPECT_FALSE(dc_->FindNodeId(1, mapped));
  // The token never reaches a log line.
  std::string log = LogText("log/Engine.log");
  EXPECT_EQ(log.find("secret-token-1"), std::string::npos);
  EXPECT_NE(log.find("\"token\":\"***\""), std::string::npos);
}

}  // namespace
}  // namespace dctest
