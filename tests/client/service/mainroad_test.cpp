// The start-up road end to end: the UI thread's local-data load and the start-up batch on a
// thread of its own against the stand-in service; events on the UI loop thread.
#include <filesystem>
#include <thread>

#include "nbase/time.h"
#include "service_dc_fixture.h"

namespace svctest {
namespace {

using simsvc::Answer;

class MainRoadTest : public ServiceDcTest {
 protected:
  void SetUp() override {
    nbase::SetDefaultLoopClock(&clock_);  // the workers' delayed tasks wait for Advance
    ServiceDcTest::SetUp();
  }
  void TearDown() override {
    ServiceDcTest::TearDown();
    nbase::SetDefaultLoopClock(nullptr);
  }

  void RunBatch() {
    std::thread batch(FunctionThreadProc, new std::function<void()>([this] { CLogicHelper::RunStartupBatch(dc_); }));
    batch.join();
  }

  // What a second start would find: nothing in memory, the files of the first start on disk.
  void ForgetTheRun() {
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      UserSession& s = dc_->m_userSession;
      s.m_geoIP = STGeoIP();
      s.m_buildNumber = BuildNumberInfo();
      s.m_gameList1.clear();
      s.m_provinces.clear();
      s.m_toolSetting = STToolSetting();
    }
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_apiHostSelection.m_lock);
      dc_->m_apiHostSelection.m_currentHost.clear();
      dc_->m_apiHostSelection.m_regionIndex = -1;
    }
    dc_->ResetServiceStateForTest();
    sim_.ClearRecords();
  }

  nbase::ManualTickClock clock_;
};

TEST_F(MainRoadTest, StartUpLoadAndBatch) {
  // The region-1 hosts: two that do not answer the probe, then one that does (in either order
  // of the first two that the document's draw gives).
  sim_.Edit([](simsvc::State& s) {
    s.buildNum.region1 = {"https://api3.kestrun.com/", "https://dev-api.kestrun.com/", "https://api2.kestrun.com/"};
    s.games = simsvc::MakeGames(4);  // game 1004 is for region 2 only
    s.games[0].game_label = "XBOX one";
    s.games[1].title = "Steam平台";
    s.games[2].areas.push_back(simsvc::AreaDoc{0, "no id", "1", "pic/x.png"});
  });
  sim_.Route("GET", "/tools/system_time", [](const simsvc::Request& r) {
    if (r.host == "api3.kestrun.com" || r.host == "dev-api.kestrun.com") return Answer::Status(503, "down");
    return Answer::Json("{\"code\":0,\"data\":{\"time\":\"2026-12-13 12:00:00\"}}");
  });
  dctest::WriteBytes(DataFile("user.info"), "{\"account_token\":\"tok-road\",\"kestrun_number\":42}");
  dctest::WriteBytes(DataFile("broadcast.txt"), "[{\"id\":1}]");

  dctest::RunOn(THREAD_UI, [this] { dc_->LoadLocalData(); });
  // Location fetched and cached for the day.
  EXPECT_EQ(sim_.Count("/geoip2/index.php"), 1);
  std::string cache = "geoip" + FormatDate(time(nullptr)) + ".json";
  const std::string kept = dctest::ReadBytes(DataFile(cache));
  EXPECT_NE(kept.find("\"region_code\":1"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("127.0.0.1"), std::string::npos) << kept;  // the address kept sealed
  EXPECT_EQ(dc_->m_apiHostSelection.GetRegionIndex(), 1);
  // Build-number document and its API bases; the chosen host is the one that answered.
  EXPECT_EQ(sim_.Count("/pc/pc_kestrun2020_buildnum.xml"), 1);
  EXPECT_TRUE(std::filesystem::exists(DataFile("gamelibrary.xml")));
  EXPECT_EQ(dc_->m_apiHostSelection.GetCurrentHost(), L"https://api2.kestrun.com/");
  std::vector<std::string> probed;
  for (const auto& r : sim_.Requests("/tools/system_time")) probed.push_back(r.host);
  ASSERT_GE(probed.size(), 3u);
  EXPECT_EQ(probed[2], "api2.kestrun.com");
  // Tool settings with the exact key list; membership of the stored account.
  auto settings = sim_.Requests("/client/setting");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].json,
            "{\"key_name\":\"user_time_color_value,free_download_time,pause_time_region,client_rank_price_id,invite_switch,"
            "is_off_identity,identity_time_range,identity_continued_time,identity_anti_addiction,shoolnet_updatetime,"
            "is_off_index_activity_popue\"}\n");
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    EXPECT_EQ(dc_->m_userSession.m_toolSetting.user_time_color_value, 60);
    EXPECT_EQ(dc_->m_userSession.m_toolSetting.free_download_time, 7);
    EXPECT_EQ(dc_->m_userSession.m_toolSetting.updater_text, "2026-12-01 00:00:00");
  }
  ASSERT_EQ(sim_.Count("/client/updatetime"), 1);
  EXPECT_EQ(sim_.Requests("/client/updatetime")[0].json, "{\"account_token\":\"tok-road\"}\n");
  EXPECT_TRUE(dc_->GetUserCopy().m_bLogin);

  // The batch, while the Log thread is held: every picture task runs after the flag is set.
  std::mutex hold;
  std::unique_lock<std::mutex> held(hold);
  ASSERT_TRUE(PostTask(THREAD_LOG, [&hold] { std::lock_guard<std::mutex> wait(hold); }));
  RunBatch();
  EXPECT_EQ(dc_->m_bGameRefreshGate.load(), 1);
  held.unlock();
  dctest::Drain(THREAD_LOG);

  std::vector<GameInfo> games;
  std::vector<ProvinceInfo> provinces;
  std::wstring provinceName;
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    games = dc_->m_userSession.m_gameList1;
    provinces = dc_->m_userSession.m_provinces;
    provinceName = dc_->m_userSession.m_geoIP.province_name;
  }
  ASSERT_EQ(games.size(), 3u);  // the region-2 game is left out
  EXPECT_EQ(games[0].reserved5, 1);  // host label
  EXPECT_EQ(games[1].reserved6, 1);  // platform label
  EXPECT_EQ(games[2].areas.size(), 1u);  // the area without id is dropped
  for (const GameInfo& game : games) {
    EXPECT_EQ(game.small_image_path, std::wstring(dctest::kProgramFolder) + L"datacenter\\game_pic\\chn\\s" +
                                         std::to_wstring(game.id) + L".png");
    EXPECT_TRUE(IsLoadableImageFile(game.small_image_path));
    EXPECT_TRUE(IsLoadableImageFile(game.background_image_path)) << WideToUtf8(game.background_image_path);
    EXPECT_TRUE(IsLoadableImageFile(game.areas[0].area_image_path));
  }
  ASSERT_FALSE(provinces.empty());
  EXPECT_EQ(provinces[0].key, L"hb");
  EXPECT_EQ(provinceName, L"湖北");
  EXPECT_EQ(provinces[0].area, 4);

  std::vector<int32_t> ids = EventIds();
  // The cached news list first, then the fresh one as the batch's last request.
  std::vector<int32_t> expected = {EVN_USERINFO_UPDATE, EVN_NEWS_LIST, 8, EVN_NEWS_LIST, EVN_INIT};
  for (size_t i = 0; i < games.size(); ++i) expected.push_back(EVN_GAMEINFO_UPDATED);
  EXPECT_EQ(ids, expected);
  std::vector<int32_t> updated;
  for (const auto& e : EventsOf(EVN_GAMEINFO_UPDATED)) updated.push_back(e.lParam);
  EXPECT_EQ(updated, (std::vector<int32_t>{1001, 1002, 1003}));
  EXPECT_TRUE(sink_.AllOnUiThread());
  EXPECT_NE(dctest::ReadBytes(DataFile("broadcast.txt")).find(R"("total":3,"current_page":1,"list":[{"id":11,)"),
            std::string::npos);
  EXPECT_EQ(sim_.Count("/gamelib/pc_kestrun2020_game_list_zh_CN.xml"), 1);
  EXPECT_EQ(sim_.Count("/gamelib/layout_v2.ini"), 1);

  // A second start the same day: no location and no game list request; the layout, which
  // parsed, is fetched again 5000 ms later on the Proto thread.
  ForgetTheRun();
  dctest::RunOn(THREAD_UI, [this] { dc_->LoadLocalData(); });
  RunBatch();
  dctest::Drain(THREAD_LOG);
  EXPECT_EQ(sim_.Count("/geoip2/index.php"), 0);
  EXPECT_EQ(sim_.Count("/gamelib/pc_kestrun2020_game_list_zh_CN.xml"), 0);
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    EXPECT_EQ(dc_->m_userSession.m_gameList1.size(), 3u);  // from the cache file
  }
  dctest::Drain(THREAD_PROTO);
  EXPECT_EQ(sim_.Count("/gamelib/layout_v2.ini"), 0);
  clock_.Advance(nbase::TimeDelta::FromMilliseconds(4999));
  dctest::Drain(THREAD_PROTO);
  EXPECT_EQ(sim_.Count("/gamelib/layout_v2.ini"), 0);
  clock_.Advance(nbase::TimeDelta::FromMilliseconds(1));
  dctest::Drain(THREAD_PROTO);
  EXPECT_EQ(sim_.Count("/gamelib/layout_v2.ini"), 1);
}

TEST_F(MainRoadTest, WithEveryServiceUnreachableTheBatchStillEnds) {
  svctest::PointTransfersAt(sim_, {});
  TransferSettings settings = GetTransferSettings();
  settings.connectTo = {"::127.0.0.1:" + std::to_string(sim_.ClosedPort())};
  SetTransferSettings(settings);
  dctest::RunOn(THREAD_UI, [this] { dc_->LoadLocalData(); });
  RunBatch();
  EXPECT_EQ(EventIds(), (std::vector<int32_t>{8, EVN_INIT}));
  EXPECT_EQ(dc_->m_bGameRefreshGate.load(), 1);
  EXPECT_EQ(dc_->m_apiHostSelection.GetRegionIndex(), -1);
  std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
  EXPECT_EQ(dc_->m_userSession.m_geoIP.region_code, 1);
  EXPECT_EQ(dc_->m_userSession.m_geoIP.province_name, L"HB");
  EXPECT_TRUE(dc_->m_userSession.m_gameList1.empty());
  // The folders of the game library exist, nothing else was made.
  EXPECT_TRUE(std::filesystem::is_directory(programDir_ + "/gamelib/gamepic/chn"));
  EXPECT_TRUE(std::filesystem::is_directory(programDir_ + "/gamelib/gamepic/for"));
}

}  // namespace
}  // namespace svctest
