// Edge cases of the start-up documents, the game pictures, the settings requests and card
// renewal against the stand-in service.
#include <filesystem>
#include <chrono>
#include <thread>

#include "service_dc_fixture.h"

namespace svctest {
namespace {

using simsvc::Answer;

class StartupTest : public ServiceDcTest {
 protected:
  void ResetLocation() {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_geoIP = STGeoIP();
    dc_->m_apiHostSelection.SetRegionIndex(-1);
  }
  STGeoIP Location() {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    return dc_->m_userSession.m_geoIP;
  }
  // Writes a data-folder file whose creation time is `daysAgo` days back.
  void WriteAged(const std::string& name, const std::string& text, int daysAgo) {
    dctest::WriteBytes(DataFile(name), text);
    HANDLE file = CreateFileW((std::wstring(dctest::kProgramFolder) + L"datacenter\\" + Utf8ToWide(name)).c_str(),
                              GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint64_t v = (static_cast<uint64_t>(time(nullptr) - daysAgo * 86400) + 11644473600ull) * 10000000ull;
    FILETIME ft{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    ASSERT_TRUE(SetFileTime(file, &ft, nullptr, &ft));
    CloseHandle(file);
  }
  void OfflineTransfers() {
    TransferSettings settings = GetTransferSettings();
    settings.connectTo = {"::127.0.0.1:" + std::to_string(sim_.ClosedPort())};
    SetTransferSettings(settings);
  }
  std::string Today() { return FormatDate(time(nullptr)); }
};

TEST_F(StartupTest, LocationCacheTable) {
  // Today's cache: no request.
  dctest::WriteBytes(DataFile("geoip" + Today() + ".json"), simsvc::GeoIpJson(2, "GD", "China Unicom"));
  EXPECT_EQ(CLogicHelper::LoadGeoIP(), 0);
  EXPECT_EQ(sim_.Count("/geoip2/index.php"), 0);
  EXPECT_EQ(Location().region_code, 2);
  EXPECT_EQ(Location().isp_class, 1);
  EXPECT_EQ(dc_->m_apiHostSelection.GetRegionIndex(), 1);
  std::filesystem::remove(DataFile("geoip" + Today() + ".json"));

  // No cache of today: fetched and cached.
  ResetLocation();
  EXPECT_EQ(CLogicHelper::LoadGeoIP(), 0);
  EXPECT_EQ(sim_.Count("/geoip2/index.php"), 1);
  // Kept with the address it names sealed; read back as the reply.
  const std::string kept = dctest::ReadBytes(DataFile("geoip" + Today() + ".json"));
  EXPECT_EQ(kept.find("127.0.0.1"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"ip_address\":\"dpapi:"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"region_code\":1"), std::string::npos) << kept;
  EXPECT_EQ(Location().province_code, "hb");
  EXPECT_EQ(Location().ip_address, "127.0.0.1");
  ResetLocation();
  EXPECT_EQ(CLogicHelper::LoadGeoIP(), 0);  // from the kept file
  EXPECT_EQ(sim_.Count("/geoip2/index.php"), 1);
  EXPECT_EQ(Location().ip_address, "127.0.0.1");
  std::filesystem::remove(DataFile("geoip" + Today() + ".json"));

  // Offline: the newest older cache, by creation time; of two made the same day the one
  // listed last wins.
  OfflineTransfers();
  ResetLocation();
  WriteAged("geoip-old.json", simsvc::GeoIpJson(5, "SC", ""), 3);
  WriteAged("geoipA.json", simsvc::GeoIpJson(6, "BJ", ""), 1);
  WriteAged("geoipb.json", simsvc::GeoIpJson(7, "SH", ""), 1);
  EXPECT_EQ(CLogicHelper::FindLatestGeoIPFile(), L"geoipb.json");
  EXPECT_EQ(CLogicHelper::LoadGeoIP(), -1);
  EXPECT_EQ(Location().region_code, 7);
  EXPECT_EQ(dc_->m_apiHostSelection.GetRegionIndex(), 1);
  EXPECT_EQ(LogLines("CLogicHelper::GetGeoIP  net error."), 3);

  // Offline without a usable cache: region 1, "HB", the host choice stays off.
  for (const char* name : {"geoip-old.json", "geoipA.json", "geoipb.json"}) std::filesystem::remove(DataFile(name));
  WriteAged("geoipz.json", "not json", 1);
  ResetLocation();
  EXPECT_EQ(CLogicHelper::LoadGeoIP(), -1);
  EXPECT_EQ(Location().region_code, 1);
  EXPECT_EQ(Location().province_name, L"HB");
  EXPECT_EQ(dc_->m_apiHostSelection.GetRegionIndex(), -1);
  EXPECT_EQ(LogLines("getGeoIPDefalut  faild set default!"), 1);
}

TEST_F(StartupTest, BuildNumberUrlChoice) {
  std::string config = programDir_ + "/config.ini";
  struct Row {
    std::string ini;
    std::vector<std::string> urls;  // of three calls
  };
  const std::string fallback = "https://update.kestrun.com/pc/pc_kestrun2020_buildnum.xml";
  std::vector<Row> rows = {
      {"[url]\r\ngamelib=https://g/\r\ngame_lib1=https://one/\r\n", {"https://g/", "https://g/", "https://g/"}},
      {"[url]\r\ngame_lib1=https://one/\r\ngame_lib2=https://two/\r\n", {"https://one/", "https://one/", "https://one/"}},
      {"[url]\r\ngame_lib2=https://two/\r\n", {fallback, "https://two/", "https://two/"}},
      {"", {fallback, fallback, fallback}},
  };
  for (const Row& row : rows) {
    dctest::WriteBytes(config, row.ini);
    {
      std::lock_guard<std::mutex> lock(dc_->m_clientConfig.Lock());
      dc_->m_clientConfig.m_strGameLibAddr.clear();
      dc_->m_clientConfig.m_strGameLibMirrorAddr.clear();
    }
    CLogicHelper::ResetForTest();
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) urls.push_back(CLogicHelper::GetBuildNumUrl());
    EXPECT_EQ(urls, row.urls) << row.ini;
  }
  // A document that is not XML is a failed attempt: nothing stored or written.
  std::filesystem::remove(config);
  {
    std::lock_guard<std::mutex> lock(dc_->m_clientConfig.Lock());
    dc_->m_clientConfig.m_strGameLibMirrorAddr.clear();
  }
  for (int i = 0; i < 3; ++i) sim_.Script("GET", "/pc/pc_kestrun2020_buildnum.xml", Answer::Bytes("<oops", "text/xml"));
  EXPECT_EQ(CLogicHelper::GetGameLibrary(), -1);
  EXPECT_EQ(sim_.Count("/pc/pc_kestrun2020_buildnum.xml"), 3);
  EXPECT_FALSE(std::filesystem::exists(DataFile("gamelibrary.xml")));
  EXPECT_FALSE(std::filesystem::exists(programDir_ + "/user.ini"));
  EXPECT_EQ(CLogicHelper::GetGameLibrary(), 0);
  EXPECT_TRUE(std::filesystem::exists(DataFile("gamelibrary.xml")));
  ASSERT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));  // "user.ini" is written by the store's writer
  EXPECT_NE(dctest::ReadBytes(programDir_ + "/user.ini").find("imagebase=https://res.kestrun.com/pic"), std::string::npos);
}

TEST_F(StartupTest, GameLibraryPrefixesTheAdvertAddresses) {
  auto setAdverts = [this](std::vector<std::pair<std::string, std::string>> entries) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    for (EngineAdvertBlock& block : dc_->m_userSession.m_adverts) block.adverts.clear();
    for (auto& [link, picture] : entries) {
      AdvertInfo advert;
      advert.link = link;
      advert.s56 = picture;
      dc_->m_userSession.m_adverts[0].adverts.push_back(advert);
    }
    // Another slot's list is left as it is.
    AdvertInfo other;
    other.link = "keep";
    other.s56 = "keep.png";
    dc_->m_userSession.m_adverts[2].adverts.push_back(other);
  };
  auto adverts = [this](int slot) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    std::vector<std::pair<std::string, std::string>> out;
    for (const AdvertInfo& a : dc_->m_userSession.m_adverts[slot].adverts) out.emplace_back(a.link, a.s56);
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // A failed fetch (no document in three attempts) leaves the list alone.
  setAdverts({{"act/1.html", "/ad1.png"}});
  for (int i = 0; i < 3; ++i) sim_.Script("GET", "/pc/pc_kestrun2020_buildnum.xml", Answer::Bytes("<oops", "text/xml"));
  EXPECT_EQ(CLogicHelper::GetGameLibrary(), -1);
  EXPECT_EQ(adverts(0), (Pairs{{"act/1.html", "/ad1.png"}}));

  // The document's bases go in front: base_remote_url before the link, base_pic_url before
  // the picture address (empty ones included).
  setAdverts({{"act/1.html", "/ad1.png"}, {"", ""}});
  EXPECT_EQ(CLogicHelper::GetGameLibrary(), 0);
  EXPECT_EQ(adverts(0), (Pairs{{"https://res.kestrun.com/act/1.html", "https://res.kestrun.com/pic/ad1.png"},
                               {"https://res.kestrun.com/", "https://res.kestrun.com/pic"}}));
  EXPECT_EQ(adverts(2), (Pairs{{"keep", "keep.png"}}));

  // An empty list stays empty.
  setAdverts({});
  EXPECT_EQ(CLogicHelper::GetGameLibrary(), 0);
  EXPECT_TRUE(adverts(0).empty());
}

TEST_F(StartupTest, GameListVersionKeysMoveOnlyAfterGames) {
  ASSERT_TRUE(dc_->m_clientConfig.Load());
  auto version1 = [this] {
    EXPECT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));  // the keys are written by the store's writer
    wchar_t text[65] = {0};
    GetPrivateProfileStringW(L"version", L"version1", L"0", text, 64, dc_->m_clientConfig.m_strConfigFile.c_str());
    return std::wstring(text);
  };
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_buildNumber.base_game_lib_url = "https://res.kestrun.com/gamelib";
    dc_->m_userSession.m_buildNumber.gamelib_version = L"v2";
  }
  for (int i = 0; i < 3; ++i) sim_.Script("GET", "/gamelib/pc_kestrun2020_game_list_zh_CN.xml", Answer::Empty());
  CLogicHelper::GetGameList();
  EXPECT_EQ(sim_.Count("/gamelib/pc_kestrun2020_game_list_zh_CN.xml"), 3);
  EXPECT_EQ(version1(), L"0");  // a failed fetch leaves the keys
  CLogicHelper::GetGameList();
  EXPECT_EQ(version1(), L"v2");
  EXPECT_EQ(sim_.Count("/gamelib/pc_kestrun2020_game_list_zh_CN.xml"), 4);
  dctest::Drain(THREAD_LOG);
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList1.clear();
  }
  CLogicHelper::GetGameList();  // same version: the cache file
  EXPECT_EQ(sim_.Count("/gamelib/pc_kestrun2020_game_list_zh_CN.xml"), 4);
  std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
  EXPECT_EQ(dc_->m_userSession.m_gameList1.size(), 3u);
}

TEST_F(StartupTest, PictureTasksCachedFreshNonImageAndUnsafeNames) {
  sim_.Edit([](simsvc::State& s) {
    s.games = simsvc::MakeGames(1);
    simsvc::GameDoc bad;
    bad.id = 2000;
    bad.title = "bad";
    bad.region_codes = "1";
    bad.small_image = "pic/notimage.png";    // an HTML page: left on disk, default used
    bad.background_image = "pic/CON.jpg";    // a device name: nothing written
    bad.areas.push_back(simsvc::AreaDoc{1, "a", "1", "pic/a:b.png"});
    s.games.push_back(bad);
  });
  std::string doc = simsvc::GameListXml("https://res.kestrun.com/", sim_.Snapshot().games);
  ASSERT_TRUE(CLogicHelper::ParseGameList(doc, false, true));
  dctest::Drain(THREAD_LOG);
  auto games = [this] {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    return dc_->m_userSession.m_gameList1;
  };
  std::vector<GameInfo> list = games();
  ASSERT_EQ(list.size(), 2u);
  std::wstring folder = std::wstring(dctest::kProgramFolder) + L"datacenter\\game_pic\\chn\\";
  EXPECT_EQ(list[0].small_image_path, folder + L"s1001.png");
  EXPECT_EQ(list[0].background_image_path, folder + L"bk_b1001.jpg");
  EXPECT_EQ(list[1].small_image_path, L"mainframe_icon\\deafult_game_samll.png");
  EXPECT_TRUE(std::filesystem::exists(programDir_ + "/datacenter/game_pic/chn/notimage.png"));
  EXPECT_EQ(list[1].background_image_path, L"mainframe_icon\\deafult_game.png");
  EXPECT_EQ(list[1].areas[0].area_image_path, L"mainframe_icon\\china.png");
  EXPECT_EQ(sim_.Count("/pic/CON.jpg"), 0);
  EXPECT_EQ(sim_.Count("/pic/a:b.png"), 0);
  int fetched = sim_.Count("/pic/s1001.png") + sim_.Count("/pic/b1001.jpg") + sim_.Count("/pic/a1001.png");
  EXPECT_EQ(fetched, 3);
  // No event 17 before the start-up is complete.
  EXPECT_TRUE(EventsOf(EVN_GAMEINFO_UPDATED).empty());

  // From the cache with every file present: no download at all; area tasks and event tasks
  // still run, and the flag now lets the events through.
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList1.clear();
  }
  dc_->m_bGameRefreshGate = 1;
  sim_.ClearRecords();
  ASSERT_TRUE(CLogicHelper::ParseGameList(doc, true, true));
  list = games();
  EXPECT_EQ(list[0].small_image_path, folder + L"s1001.png");  // set at once from the cache
  dctest::Drain(THREAD_LOG);
  EXPECT_EQ(sim_.Count("/pic/s1001.png") + sim_.Count("/pic/b1001.jpg") + sim_.Count("/pic/a1001.png"), 0);
  EXPECT_EQ(sim_.Count("/pic/notimage.png"), 1);  // not loadable: fetched again
  std::vector<int32_t> updated;
  for (const auto& e : EventsOf(EVN_GAMEINFO_UPDATED)) updated.push_back(e.lParam);
  EXPECT_EQ(updated, (std::vector<int32_t>{1001, 2000}));
}

TEST_F(StartupTest, LayoutTable) {
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_geoIP.province_code = "BJ";
    dc_->m_userSession.m_geoIP.province_name = L"";
  }
  dctest::WriteBytes(DataFile("layout.ini"),
                     "[area_hd]\nfilter=sh,Bj\n[area_zxs]\nfilter=bj,sh\n[lang_cn]\nsh=上海\nxz=西藏\nbj=北京\nALL=全部\n"
                     "vpn1=v\nx1024=k\n[area_hn]\nfilter=xz\n[lang_cn]\nxz=西藏2\n");
  CLogicHelper::ParseLayout();
  std::vector<ProvinceInfo> provinces;
  std::wstring name;
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    provinces = dc_->m_userSession.m_provinces;
    name = dc_->m_userSession.m_geoIP.province_name;
  }
  ASSERT_EQ(provinces.size(), 4u);
  EXPECT_EQ(provinces[0].key, L"bj");  // the user's province first, letter case aside
  EXPECT_EQ(provinces[0].area, 3);
  EXPECT_EQ(provinces[0].municipality, 1);
  EXPECT_EQ(name, L"北京");
  EXPECT_EQ(provinces[1].key, L"sh");
  EXPECT_EQ(provinces[2].key, L"xz");
  EXPECT_EQ(provinces[2].area, 0);  // its filter comes later in the file
  EXPECT_EQ(provinces[3].area, 1);
}

TEST_F(StartupTest, ToolSettingsThreeThreadsOneRequest) {
  UseApiHost("api.kestrun.com");
  sim_.Route("POST", "/client/setting", [](const simsvc::Request&) {
    return Answer::Coded("{\"code\":0,\"data\":[{\"key\":\"invite_switch\",\"value\":1}]}").Delay(50);
  }, true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { CLogicHelper::GetToolSetting(dc_); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sim_.Count("/client/setting"), 1);
  EXPECT_TRUE(std::filesystem::exists(DataFile("toolsetting,txt")));
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    EXPECT_EQ(dc_->m_userSession.m_toolSetting.invite_switch, 1);
  }
  // A reply with another code sets the flag, but the next call asks again.
  dc_->ResetServiceStateForTest();
  sim_.Route("POST", "/client/setting", [](const simsvc::Request&) { return Answer::Coded("{\"code\":7}"); }, true);
  CLogicHelper::GetToolSetting(dc_);
  CLogicHelper::GetToolSetting(dc_);
  EXPECT_EQ(sim_.Count("/client/setting"), 3);
  // The customer-service request goes to the base followed by "/client/setting".
  EXPECT_EQ(CLogicHelper::GetProblemType(), 0);
  EXPECT_EQ(sim_.Count("//client/setting"), 1);
}

TEST_F(StartupTest, CardRenewal) {
  dc_->m_apiHostSelection.SetRegionIndex(0);  // the built-in hosts answer the probe
  UseApiHost("api.kestrun.com");
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.m_token = "tok-rebuy";
  }
  for (int i = 0; i < 3; ++i) sim_.Script("POST", "/client/user/check_card_rebuy", Answer::Empty());
  EXPECT_EQ(CLogicHelper::GetCheckRebuy(), -1);
  auto hides = EventsOf(EVN_REBUY_STATE);
  ASSERT_EQ(hides.size(), 3u);
  for (const auto& e : hides) EXPECT_EQ(e.lParam, 0);
  EXPECT_EQ(LogLines("[ERROR]"), 6);
  EXPECT_EQ(sim_.Count("/tools/system_time"), 4);  // one probe per host switch

  struct Row {
    std::string reply;
    int32_t lParam;
    int32_t priceId;
  };
  auto at = [](int64_t offset) {
    const int64_t t = static_cast<int64_t>(time(nullptr)) + offset;
    struct tm local;
    _localtime64_s(&local, &t);  // the service writes the machine's local time
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  std::vector<Row> rows = {
      {"{\"code\":0,\"data\":{\"rebuy_log_id\":5,\"expire_time\":\"" + at(60) + "\",\"package_info\":{\"price_id\":12},}}",
       1, 12},
      {"{\"code\":0,\"data\":{\"rebuy_log_id\":6,\"expire_time\":\"" + at(-60) + "\"}}", 0, 12},
      {"{\"code\":\"0\",\"data\":{\"rebuy_log_id\":7,\"expire_time\":\"garbage\"}}", 0, 12},
      {"{\"code\":3,\"data\":{}}", 0, 12},
      {"not json", 0, 12},
  };
  for (const Row& row : rows) {
    size_t before = EventsOf(EVN_REBUY_STATE).size();
    sim_.Script("POST", "/client/user/check_card_rebuy", Answer::Coded(row.reply));
    EXPECT_EQ(CLogicHelper::GetCheckRebuy(), 0) << row.reply;
    auto events = EventsOf(EVN_REBUY_STATE);
    ASSERT_EQ(events.size(), before + 1) << row.reply;
    EXPECT_EQ(events.back().lParam, row.lParam) << row.reply;
    EXPECT_EQ(dc_->GetUserCopy().price_id, row.priceId) << row.reply;
  }
  EXPECT_EQ(LogLines("CLogicHelper::GetCardRebuy cur_time:"), 2);
  EXPECT_EQ(dc_->GetUserCopy().rebuy_log_id, 7);
  auto check = sim_.Requests("/client/user/check_card_rebuy").back();
  EXPECT_EQ(check.value["account_token"].asString(), "tok-rebuy");
  EXPECT_TRUE(check.value.isMember("client_version"));

  // An update whose reply says failure still hides the entry.
  sim_.Script("POST", "/client/user/update_card_rebuy", Answer::Coded("{\"code\":500}"));
  size_t before = EventsOf(EVN_REBUY_STATE).size();
  EXPECT_EQ(CLogicHelper::UpdateCardRebuy(), 0);
  EXPECT_EQ(EventsOf(EVN_REBUY_STATE).size(), before + 1);
  EXPECT_EQ(sim_.Requests("/client/user/update_card_rebuy").back().json,
            "{\"account_token\":\"tok-rebuy\",\"rebuy_log_id\":7}\n");
}

TEST_F(StartupTest, ReadingTheHostDoesNotWaitForAProbe) {
  dc_->m_apiHostSelection.SetRegionIndex(0);
  sim_.Route("GET", "/tools/system_time", [](const simsvc::Request& r) {
    if (r.host == "api.kestrun.com") return Answer::BlackHole();
    return Answer::Json("{\"data\":{\"time\":\"2026-12-13 12:00:00\"}}");
  });
  std::thread engine([this] { dc_->m_apiHostSelection.GetApiBaseUrl(); });
  // The probe of the first host is now held by the service.
  while (sim_.Count("/tools/system_time") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::wstring seen = L"unset";
  dctest::RunOn(THREAD_UI, [&] { seen = dc_->m_apiHostSelection.GetCurrentHost(); });
  EXPECT_EQ(seen, L"");
  EXPECT_EQ(sim_.Count("/tools/system_time"), 1);  // still held: the read did not wait for it
  sim_.Release();
  engine.join();
  EXPECT_EQ(dc_->m_apiHostSelection.GetCurrentHost(), L"https://api2.kestrun.com/");
}

}  // namespace
}  // namespace svctest
