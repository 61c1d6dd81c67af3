// Engine library loading and entry points: a missing library or entry point makes each call
// return -1 (or do nothing) without a log line; node-id translation; command texts.
#include "dc_fixture.h"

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
