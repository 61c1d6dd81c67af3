// The user session: data root probe, game lookups, free games, recent games, line records.
#include "dc_fixture.h"

namespace dctest {
namespace {

class SessionTest : public DataCenterTest {
 protected:
  UserSession& S() { return dc_->m_userSession; }
  static GameAreaInfo Area(int32_t id, const std::wstring& codes) {
    GameAreaInfo area;
    area.area_id = id;
    area.include_region_codes = codes;
    return area;
  }
};

TEST_F(SessionTest, WritableProgramFolderIsTheDataRootAndKeepsNoProbe) {
  EXPECT_EQ(S().GetDataRoot(), kProgramFolder);
  for (const char* sub : {"datacenter", "gamepic", "zonepic", "listpic"}) {
    EXPECT_TRUE(fs::is_directory(programDir_ + "/" + sub)) << sub;
  }
  EXPECT_FALSE(fs::exists(programDir_ + "/readme.wb"));
  EXPECT_EQ(CDBHelper::GetDataFolder(), std::wstring(kProgramFolder) + L"datacenter\\");
}

TEST_F(SessionTest, UnwritableProgramFolderFallsBackToThePerUserFolder) {
  // A folder below a regular file cannot be created or written, even by root.
  WriteBytes(root_ + "/C/blocker", "x");
  std::wstring rootPath = UserSession::ProbeDataRoot(L"C:\\blocker\\Kestrun\\");
  EXPECT_EQ(rootPath, L"C:\\Users\\kestrun\\AppData\\Local\\KestrunData\\");
  for (const char* sub : {"datacenter", "gamepic", "zonepic", "listpic"}) {
    EXPECT_TRUE(fs::is_directory(root_ + "/C/Users/kestrun/AppData/Local/KestrunData/" + sub)) << sub;
  }
}

TEST_F(SessionTest, FindGamePrefersListTwoAndFiltersAreasByLineTypeForRegionMinusOne) {
  GameInfo one;
  one.id = 4;
  one.title = L"from list one";
  one.areas = {Area(1, L"1,2"), Area(2, L"3")};
  GameInfo two = one;
  two.title = L"from list two";
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    S().m_gameList1.push_back(one);
    S().m_gameList2.push_back(two);
  }
  GameInfo out;
  ASSERT_TRUE(S().FindGame(4, out));
  EXPECT_EQ(out.title, L"from list two");
  EXPECT_EQ(out.areas.size(), 2u);

  struct Row {
    int32_t region;
    int32_t lineType;
    std::vector<int32_t> areas;
  };
  for (const Row& row : {Row{-1, 2, {1}}, Row{-1, 3, {2}}, Row{-1, 9, {}}, Row{1, 2, {1, 2}}}) {
    S().m_geoIP.region_code = row.region;
    dc_->m_userMgr.in_line_type = row.lineType;
    GameInfo game;
    ASSERT_TRUE(S().FindGame(4, game));
    std::vector<int32_t> ids;
    for (const GameAreaInfo& area : game.areas) ids.push_back(area.area_id);
    EXPECT_EQ(ids, row.areas) << row.region << " " << row.lineType;
  }
  GameInfo missing;
  missing.title = L"untouched";
  S().m_geoIP.region_code = 1;
  EXPECT_FALSE(S().FindGame(99, missing));
  EXPECT_EQ(missing.title, L"untouched");
}

TEST_F(SessionTest, SearchGamesMatchesTitleOrAliasWithoutCase) {
  AddGame(1, L"xABy");
  AddGame(2, L"other");
  AddGame(1, L"xABy", 0, 0, /*listTwo=*/true);
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    S().m_gameList1[1].alias = L"the Abacus";
    S().m_gameList1[1].game_info = L"ab";
    GameInfo onlyInfo;
    onlyInfo.id = 3;
    onlyInfo.title = L"zzz";
    onlyInfo.game_info = L"ab";
    S().m_gameList1.push_back(onlyInfo);
  }
  struct Row {
    std::wstring text;
    std::vector<int32_t> ids;
  };
  for (const Row& row : {Row{L"ab", {1, 2, 1}}, Row{L"AB", {1, 2, 1}}, Row{L"", {1, 2, 3, 1}}, Row{L"qq", {}}}) {
    std::vector<GameInfo> out;
    S().SearchGames(out, row.text);
    std::vector<int32_t> ids;
    for (const GameInfo& game : out) ids.push_back(game.id);
    EXPECT_EQ(ids, row.ids);
  }
}

TEST_F(SessionTest, FreeGamesAreSetMarkedAndAnnounced) {
  AddGame(5, L"five");
  AddGame(7, L"seven");
  RunOn(THREAD_UI, [this] { S().SetFreeGames(",5,,7"); });
  ASSERT_TRUE(sink_.WaitFor(EVN_FREEGAMES_MARKED));
  EXPECT_EQ(S().m_freeGameIds, (std::vector<int32_t>{5, 7}));
  RunOn(THREAD_UI, [this] { S().SetFreeGames(""); });
  RunOn(THREAD_UI, [this] { S().SetFreeGames(",,"); });
  Drain(THREAD_UI);
  EXPECT_EQ(sink_.Count(EVN_FREEGAMES_MARKED), 1u);
  EXPECT_EQ(S().m_freeGameIds, (std::vector<int32_t>{5, 7}));
  // A single id without separators counts too.
  RunOn(THREAD_UI, [this] { S().SetFreeGames("8"); });
  EXPECT_EQ(S().m_freeGameIds, (std::vector<int32_t>{8}));
}

TEST_F(SessionTest, UniqueRecentGamesKeepsFirstOccurrences) {
  S().m_userRecentGames = {3, 5, 3, 7, 5};
  EXPECT_EQ(S().UniqueRecentGames(), (std::list<int32_t>{3, 5, 7}));
}

TEST_F(SessionTest, LineRecordsAreCreatedUpdatedAndFound) {
  S().SetLineRecord(7, 3, 25, L"t", L"node", 0);
  LineRecord record;
  EXPECT_FALSE(S().FindLineRecord(7, record));  // the map has no entry: server 0 is looked for
  S().m_gameToServer[7] = 3;
  ASSERT_TRUE(S().FindLineRecord(7, record));
  EXPECT_EQ(record.createdServerId, 3);
  EXPECT_EQ(record.nodeId, 25);
  EXPECT_EQ(record.text2, L"t");
  EXPECT_EQ(record.lineValueA, -1);
  EXPECT_EQ(record.lineValueB, 0);
  EXPECT_EQ(record.last, -1);

  S().SetLineRecord(7, 3, 0, L"", L"", 0);  // changes nothing
  ASSERT_TRUE(S().FindLineRecord(7, record));
  EXPECT_EQ(record.nodeId, 25);
  EXPECT_EQ(record.nodeName, L"node");
  S().SetLineRecord(7, 0, 26, L"", L"renamed", 4);  // server 0: the map's server
  ASSERT_TRUE(S().FindLineRecord(7, record));
  EXPECT_EQ(record.nodeId, 26);
  EXPECT_EQ(record.nodeName, L"renamed");
  EXPECT_EQ(record.flag, 4);
  EXPECT_EQ(S().m_lineRecords.size(), 1u);

  S().m_gameToServer[8] = -1;
  S().SetLineRecord(8, 0, 1, L"", L"", 0);
  S().SetLineRecord(8, -1, 2, L"", L"", 0);
  EXPECT_FALSE(S().FindLineRecord(8, record));  // a negative map value looks for server 0
  LineRecord serverZero;
  serverZero.gameId = 8;
  serverZero.serverId = 0;
  serverZero.nodeId = 3;
  S().m_lineRecords.push_back(serverZero);
  ASSERT_TRUE(S().FindLineRecord(8, record));
  EXPECT_EQ(record.nodeId, 3);
}

TEST_F(SessionTest, EventPostedBeforeTheSinkExistsIsLost) {
  RunOn(THREAD_UI, [this] { dc_->m_pEvnCallBack = nullptr; });
  dc_->PostEvent(EvnData{EVN_INIT, 0, 0});
  dc_->PostEvent(EvnData{EVN_MONITOR_TEXT, 0, reinterpret_cast<intptr_t>(new std::string("freed"))});
  Drain(THREAD_UI);
  RunOn(THREAD_UI, [this] { dc_->m_pEvnCallBack = &sink_; });
  dc_->PostEvent(EvnData{EVN_INIT, 1, 2});
  ASSERT_TRUE(sink_.WaitFor(EVN_INIT));
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].lParam, 1);
  EXPECT_EQ(events[0].rParam, 2);
  EXPECT_EQ(CDataCenter::GetInstance(), dc_);
  EXPECT_EQ(dc_->m_nVersionResult, -1);
}

}  // namespace
}  // namespace dctest
