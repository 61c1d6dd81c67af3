// Engine library loading and entry points: a missing library or entry point makes each call
// return -1 (or do nothing) without a log line; node-id translation; command texts.
#include <future>

#include "dc_fixture.h"
#include "../../support/wait_until.h"

namespace dctest {
namespace {

class EngineCallsTest : public DataCenterTest {};

class MissingLibraryTest : public DataCenterTest {};

TEST_F(MissingLibraryTest, EveryCallReturnsMinusOneWithoutLogLinesThenLoadsOnceTheFileIsThere) {
  int32_t init = 0;
  RunOn(THREAD_ENGIN, [&] { init = bridge_->Init(); });
  EXPECT_EQ(init, -1);
  EXPECT_FALSE(bridge_->IsLoaded());
  std::vector<int32_t> results;
  RunOn(THREAD_ENGIN, [&] {
    results.push_back(bridge_->SetUserData("{\"evn\":\"x\"}"));
    results.push_back(bridge_->GetGroupLine(1, 2));
    results.push_back(bridge_->ReportGame(2, L"report"));
    results.push_back(bridge_->Mendrick());
    bridge_->BannerBury(5);
    bridge_->CrashDumpBury();
    bridge_->StopAcc();
    bridge_->Release();
    StartAccTask(bridge_, 7, 1);
    bridge_->HandleEngineEvent(5, "");  // the getters are skipped; event 11 still posted
  });
  EXPECT_EQ(results, (std::vector<int32_t>{-1, -1, -1, -1}));
  EXPECT_EQ(bridge_->m_nGameId.load(), 0);  // GetGroupLine stored nothing
  ASSERT_TRUE(sink_.WaitFor(EVN_GET_NEWS));
  Drain(THREAD_LOG);
  EXPECT_FALSE(fs::exists(programDir_ + "/log/Engine.log"));
  EXPECT_FALSE(fs::exists(programDir_ + "/log/Logic.log"));

  // The next ensuring call loads the library once it is there.
  InstallEngine();
  int32_t result = -1;
  RunOn(THREAD_ENGIN, [&] { result = bridge_->SetUserData("{\"evn\":\"x\"}"); });
  engineLoaded_ = bridge_->IsLoaded();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Calls(), "SetterHostSvr|\nInit|1\nSetUserData|{\"evn\":\"x\"}\n");
  int32_t again = 0;
  RunOn(THREAD_UI, [&] { again = bridge_->Init(); });
  EXPECT_EQ(again, -1);
  EXPECT_EQ(Api<PFN_DravikTest_CallCount>("DravikTest_CallCount")("Init"), 1);
}

struct VariantRow {
  const char* variant;
  int32_t init;        // result of the first Init
  bool hostHandedOver;
  bool engineInitialised;
  bool startReached;
};

class EngineVariantTest : public DataCenterTest, public ::testing::WithParamInterface<VariantRow> {};

TEST_P(EngineVariantTest, MissingEntryPoints) {
  const VariantRow& row = GetParam();
  AddGame(7, L"seven");
  EXPECT_EQ(LoadEngine(row.variant), row.init);
  EXPECT_TRUE(bridge_->IsLoaded());  // the library stays loaded in every case
  EXPECT_EQ(Api<PFN_DravikTest_Host>("DravikTest_Host")() != nullptr, row.hostHandedOver);
  EXPECT_EQ(Api<PFN_DravikTest_CallCount>("DravikTest_CallCount")("Init"), row.engineInitialised ? 1 : 0);
  int32_t again = 0;
  RunOn(THREAD_ENGIN, [&] { again = bridge_->Init(); });
  EXPECT_EQ(again, -1);

  bridge_->m_nStatus = 5;
  RunOn(THREAD_ENGIN, [this] { StartAccTask(bridge_, 7, 15000); });
  std::string calls = Calls();
  EXPECT_NE(calls.find("SetUserData|{\"evn\":\"gameinfo\""), std::string::npos);  // always sent first
  EXPECT_EQ(calls.find("StartAccerate|") != std::string::npos, row.startReached);
  if (row.startReached) {
    EXPECT_NE(calls.find("StartAccerate|7,-1,0"), std::string::npos);
    EXPECT_EQ(bridge_->m_nStatus.load(), 0);
    EXPECT_EQ(bridge_->m_nGameId.load(), 7);
  } else {
    EXPECT_EQ(bridge_->m_nStatus.load(), 5);  // nothing stored without the entry point
    EXPECT_EQ(bridge_->m_nGameId.load(), 0);
    EXPECT_EQ(LogText("log/Engine.log").find("StartAcc:"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, EngineVariantTest,
                         ::testing::Values(VariantRow{"Dravik", 0, true, true, true},
                                           VariantRow{"Dravik_nohost", 0, false, true, true},
                                           VariantRow{"Dravik_noinit", -1, true, false, true},
                                           VariantRow{"Dravik_nostart", 0, true, true, false}),
                         [](const ::testing::TestParamInfo<VariantRow>& info) {
                           return std::string(info.param.variant);
                         });

TEST_F(EngineCallsTest, NodeIdTranslationTable) {
  dc_->SetNodeId(15000, 33);
  dc_->SetNodeId(20, 21);
  struct Row {
    int32_t chosen;
    int32_t engine;
  };
  for (const Row& row : {Row{25000, 999999}, Row{20001, 999999}, Row{20000, -1}, Row{15000, 33}, Row{10001, -1},
                         Row{10000, 10000}, Row{20, 21}, Row{19, 19}, Row{-5, -5}, Row{0, 0}}) {
    EXPECT_EQ(CEngineLogicHelper::TranslateNodeId(row.chosen), row.engine) << row.chosen;
  }
  // End to end: the translated id reaches StartAccerate, the chosen one the log line.
  AddGame(7, L"seven");
  ASSERT_EQ(LoadEngine(), 0);
  RunOn(THREAD_ENGIN, [this] { StartAccTask(bridge_, 7, 15000); });
  RunOn(THREAD_ENGIN, [this] { StartAccTask(bridge_, 7, 30000); });
  std::string calls = Calls();
  EXPECT_NE(calls.find("StartAccerate|7,33,0\n"), std::string::npos);
  EXPECT_NE(calls.find("StartAccerate|7,999999,0\n"), std::string::npos);
  std::string log = LogText("log/Engine.log");
  EXPECT_NE(log.find("CEngineLogicHelper::StartAcc:7--15000--0"), std::string::npos);
  EXPECT_EQ(bridge_->m_nNodeId.load(), 30000);
  EXPECT_EQ(bridge_->m_nEngineNodeId.load(), 999999);
}

// A line of a line group is known to the engine only by its node-id map entry. When the map is
// emptied (a sign-in, on the UI thread) after the UI checked the line and before the start runs on
// the Engin thread, nothing reaches the engine: no game information, no start with the shown id
// or the id the fallback rule would make of it; the start says so and leaves the bridge's start
// fields as they were. Ids that came from no line group keep the fallback rule.
TEST_F(EngineCallsTest, AGroupLineStartsOnlyOnItsMapEntry) {
  using Result = CEngineLogicHelper::StartResult;
  AddGame(7, L"seven");
  ASSERT_EQ(LoadEngine(), 0);
  struct Row {
    const char* name;
    int32_t shown;
    bool groupLine;
    bool emptied;       // the map emptied between the check and the start
    Result result;
    const char* start;  // the engine's start call (null: none)
  };
  const Row rows[] = {
      {"group line with its entry", 1, true, false, Result::kSent, "StartAccerate|7,501,0\n"},
      {"group line, map emptied", 1, true, true, Result::kNoEngineLine, nullptr},
      {"group line above 20000, map emptied", 25000, true, true, Result::kNoEngineLine, nullptr},
      {"group line 10001 to 20000, map emptied", 15000, true, true, Result::kNoEngineLine, nullptr},
      {"line of no group above 20000, map emptied", 25000, false, true, Result::kSent, "StartAccerate|7,999999,0\n"},
      {"line of no group, map emptied", 20, false, true, Result::kSent, "StartAccerate|7,20,0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dc_->ClearNodeIds();
    dc_->SetNodeId(row.shown, 501);
    bridge_->m_nNodeId = -7;
    bridge_->m_nEngineNodeId = -7;
    const size_t before = Calls().size();
    int32_t checked = 0;
    ASSERT_TRUE(dc_->FindNodeId(row.shown, checked));  // the UI's check

    // The Engin thread is held while the start is posted and the map emptied.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    std::atomic<bool> holding{false};
    ASSERT_TRUE(PostTask(THREAD_ENGIN, [&holding, held] {
      holding = true;
      held.wait_for(std::chrono::seconds(60));
    }));
    auto result = std::make_shared<std::atomic<int>>(-1);
    ASSERT_TRUE(PostTask(THREAD_ENGIN, [this, result, row] {
      result->store(static_cast<int>(StartAccTask(bridge_, 7, row.shown, row.groupLine)));
    }));
    ASSERT_TRUE(kestest::WaitUntil([&] { return holding.load(); }));
    if (row.emptied) RunOn(THREAD_UI, [this] { dc_->ClearNodeIds(); });
    release.set_value();
    Drain(THREAD_ENGIN);

    EXPECT_EQ(result->load(), static_cast<int>(row.result));
    const std::string sent = Calls().substr(before);
    if (row.start) {
      EXPECT_NE(sent.find("SetUserData|{\"evn\":\"gameinfo\""), std::string::npos) << sent;
      EXPECT_NE(sent.find(row.start), std::string::npos) << sent;
      EXPECT_EQ(bridge_->m_nNodeId.load(), row.shown);
    } else {
      EXPECT_EQ(sent, "");
      EXPECT_EQ(bridge_->m_nNodeId.load(), -7);
      EXPECT_EQ(bridge_->m_nEngineNodeId.load(), -7);
      EXPECT_NE(LogText("log/Engine.log").find("CEngineLogicHelper::StartAcc: no engine id for line:7--" +
                                               std::to_string(row.shown)),
                std::string::npos);
    }
  }
}

TEST_F(EngineCallsTest, CommandsAndWrappersReachTheEngineWithTheirArguments) {
  ASSERT_TRUE(dc_->m_clientConfig.Load());
  AddGame(7, L"seven", /*isFree=*/0, /*type=*/2);
  ASSERT_EQ(LoadEngine(), 0);
  auto setResult = Api<PFN_DravikTest_SetResult>("DravikTest_SetResult");
  setResult("ReportGame", 12);
  setResult("Mendrick", 13);
  int32_t report = 0, repair = 0;
  RunOn(THREAD_UI, [&] {
    report = bridge_->ReportGame(1, L"游戏 slow");
    repair = bridge_->Mendrick();
    bridge_->SetUserData("{\"evn\":\"visible_fix\", \"mode\":1}");
    bridge_->SetUserData(nullptr);
  });
  EXPECT_EQ(report, 12);
  EXPECT_EQ(repair, 13);
  SettingInfo settings;
  dc_->m_clientConfig.GetSettingInfo(settings);
  settings.accmodel = 3;
  dc_->m_clientConfig.SetSettingInfo(settings);  // read at the moment of sending
  bridge_->m_bGameInfo = false;
  RunOn(THREAD_ENGIN, [this] {
    bridge_->SetMode();
    bridge_->BannerBury(88);
    bridge_->CrashDumpBury();
    bridge_->SetUserData("{\"evn\":\"engincrash\"}");
    bridge_->SendGameInfo(7);
    bridge_->SendGameInfo(99);  // unknown game: nothing sent
  });
  EXPECT_EQ(Calls(),
            "SetterHostSvr|\nInit|1\nReportGame|1,游戏 slow\nMendrick|\n"
            "SetUserData|{\"evn\":\"visible_fix\", \"mode\":1}\n"
            "SetUserData|{\"evn\":\"setmode\", \"mode\":3}\n"
            "BannerBury|88\nCrashDumpBury|\n"
            "SetUserData|{\"evn\":\"engincrash\"}\n"
            "SetUserData|{\"evn\":\"gameinfo\",\"free\":0, \"gameinfo\":0, "
            "\"appdata\":\"C:/ProgramData/Kestrun_Person/\", \"type\":2}\n");
  std::string logic = LogText("log/Logic.log");
  EXPECT_NE(logic.find("CEngineLogicHelper::BannerBury:88"), std::string::npos);
  EXPECT_NE(logic.find("CEngineLogicHelper::CrashDumpBury:"), std::string::npos);
  std::string engine = LogText("log/Engine.log");
  EXPECT_NE(engine.find("CEngineLogicHelper::ReportGame:"), std::string::npos);
  EXPECT_NE(engine.find("CEngineLogicHelper::Mendrick:"), std::string::npos);
  EXPECT_NE(engine.find("CEngineLogicHelper::SetUserData:{\"evn\":\"setmode\", \"mode\":3}"), std::string::npos);
}

}  // namespace
}  // namespace dctest

namespace dctest {
namespace {

class SimEngineTest : public DataCenterTest {};

TEST_F(SimEngineTest, DelayedEventsArriveInDueOrderOnTheEnginesThread) {
  ASSERT_EQ(LoadEngine(), 0);
  auto raise = Api<PFN_DravikTest_RaiseEvent>("DravikTest_RaiseEvent");
  raise(9, "late", 40);
  raise(9, "early", 0);
  raise(9, "middle", 20);
  ASSERT_TRUE(sink_.WaitFor(EVN_MONITOR_TEXT, 3));
  std::vector<std::string> texts;
  for (const Received& r : sink_.Events()) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"early", "middle", "late"}));
  EXPECT_TRUE(sink_.AllOnUiThread());
}

}  // namespace
}  // namespace dctest
