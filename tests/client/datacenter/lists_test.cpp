// The search history, the played-game list and the server-mode keys: session lists and their
// files in the data folder, as real files with exact bytes.
#include <thread>

#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "dc_fixture.h"

namespace dctest {
namespace {

class ListsTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    dc_->m_userSession.GetDataRoot();
    fs::create_directories(fs::path(DataFile("x")).parent_path());
  }
  UserSession& S() { return dc_->m_userSession; }
};

TEST_F(ListsTest, ReadingRuleTable) {
  struct Case {
    const char* bytes;
    std::list<int32_t> ids;
  } cases[] = {
      {"5", {5}},          {"5,7,", {5, 7}},   {",,5", {5}},          {" ", {}},
      {"-4,3", {-4, 3}},   {"7,x,8", {7, 8}},  {"7,3abc,8", {7, 8}},  {" 9 , 2", {9, 2}},
      {"99999999999", {}}, {"", {}},           {"1,1,2", {1, 1, 2}},
  };
  for (const auto& c : cases) {
    S().m_recentGames.clear();
    S().m_recentGamesLoaded = false;  // as at a fresh start
    WriteBytes(DataFile("recent_game.dat"), c.bytes);
    CLogicHelper::LoadRecentGames();
    EXPECT_EQ(S().m_recentGames, c.ids) << c.bytes;
  }
  S().m_recentGames = {4};
  S().m_recentGamesLoaded = false;
  fs::remove(DataFile("recent_game.dat"));
  CLogicHelper::LoadRecentGames();
  EXPECT_EQ(S().m_recentGames, (std::list<int32_t>{4}));  // no file: nothing appended
}

TEST_F(ListsTest, SearchHistoryNewestFirstWithoutMovingKnownGames) {
  CLogicHelper::AddRecentGame(5);
  CLogicHelper::AddRecentGame(7);
  EXPECT_EQ(ReadBytes(DataFile("recent_game.dat")), "7,5");
  fs::remove(DataFile("recent_game.dat"));
  CLogicHelper::AddRecentGame(5);  // already listed: neither moved nor written
  EXPECT_EQ(S().m_recentGames, (std::list<int32_t>{7, 5}));
  EXPECT_FALSE(fs::exists(DataFile("recent_game.dat")));
  CLogicHelper::ClearRecentGames();
  EXPECT_TRUE(S().m_recentGames.empty());
  EXPECT_EQ(ReadBytes(DataFile("recent_game.dat")), " ");
  S().m_recentGamesLoaded = false;  // as at the next start
  CLogicHelper::LoadRecentGames();  // a cleared list reads back empty, not as game 0
  EXPECT_TRUE(S().m_recentGames.empty());
}

// The search window can take a pick before the start-up batch reaches its load: the pick must
// not replace the stored history, nor the load append the picked ids a second time.
TEST_F(ListsTest, PickBeforeTheStartUpLoadKeepsTheStoredHistory) {
  WriteBytes(DataFile("recent_game.dat"), "1,2,3");
  CLogicHelper::AddRecentGame(9);
  EXPECT_EQ(S().m_recentGames, (std::list<int32_t>{9, 1, 2, 3}));
  EXPECT_EQ(ReadBytes(DataFile("recent_game.dat")), "9,1,2,3");
  CLogicHelper::LoadRecentGames();
  EXPECT_EQ(S().m_recentGames, (std::list<int32_t>{9, 1, 2, 3}));
  CLogicHelper::AddRecentGame(2);  // stored before: neither moved nor added again
  EXPECT_EQ(S().m_recentGames, (std::list<int32_t>{9, 1, 2, 3}));

  // A clear before the load stays a clear.
  S().m_recentGames.clear();
  S().m_recentGamesLoaded = false;
  WriteBytes(DataFile("recent_game.dat"), "4,5");
  CLogicHelper::ClearRecentGames();
  CLogicHelper::LoadRecentGames();
  EXPECT_TRUE(S().m_recentGames.empty());
  EXPECT_EQ(ReadBytes(DataFile("recent_game.dat")), " ");
}

TEST_F(ListsTest, ServerModeSetBeforeTheStartUpLoadKeepsTheStoredKeys) {
  WriteBytes(DataFile("game_svr_mode2.dat"), "5_1,9_9");
  CLogicHelper::SetGameSvrMode(7, 2);
  EXPECT_EQ(ReadBytes(DataFile("game_svr_mode2.dat")), "5_1,7_2,9_9");
  CLogicHelper::RemoveGameSvrMode(9, 9);
  EXPECT_EQ(ReadBytes(DataFile("game_svr_mode2.dat")), "5_1,7_2");
  CLogicHelper::LoadGameSvrModes();
  EXPECT_EQ(S().m_serverModes, (std::set<std::string>{"5_1", "7_2"}));
}

TEST_F(ListsTest, PlayedGamesPerUser) {
  dc_->m_userMgr.m_number = 0;
  CLogicHelper::AddUserRecentGame(9);  // nobody signed in: nothing
  EXPECT_TRUE(S().m_userRecentGames.empty());
  EXPECT_FALSE(fs::exists(DataFile("recent_game_0.dat")));
  EXPECT_EQ(CLogicHelper::SaveUserRecentGames(9), 0);  // a removal writes user 0's file
  EXPECT_EQ(ReadBytes(DataFile("recent_game_0.dat")), " ");

  dc_->m_userMgr.m_number = 77;
  WriteBytes(DataFile("recent_game_77.dat"), "3,5,3,8");
  CLogicHelper::LoadUserRecentGames();
  EXPECT_EQ(S().m_userRecentGames, (std::list<int32_t>{3, 5, 8}));
  CLogicHelper::AddUserRecentGame(8);  // known: moves to the front
  EXPECT_EQ(ReadBytes(DataFile("recent_game_77.dat")), "8,3,5");
  CLogicHelper::AddUserRecentGame(1);
  EXPECT_EQ(ReadBytes(DataFile("recent_game_77.dat")), "1,8,3,5");
  EXPECT_EQ(CLogicHelper::SaveUserRecentGames(3), 3);
  EXPECT_EQ(ReadBytes(DataFile("recent_game_77.dat")), "1,8,5");
}

TEST_F(ListsTest, ServerModeKeysInByteOrder) {
  CLogicHelper::SetGameSvrMode(12, 3);
  CLogicHelper::SetGameSvrMode(2, 1);
  EXPECT_EQ(ReadBytes(DataFile("game_svr_mode2.dat")), "12_3,2_1");
  CLogicHelper::SetGameSvrMode(2, 1);  // present: the file is rewritten unchanged
  EXPECT_EQ(ReadBytes(DataFile("game_svr_mode2.dat")), "12_3,2_1");
  EXPECT_TRUE(CLogicHelper::GetGameSvrMode(12, 3));
  EXPECT_FALSE(CLogicHelper::GetGameSvrMode(12, 4));
  CLogicHelper::RemoveGameSvrMode(12, 3);
  CLogicHelper::RemoveGameSvrMode(2, 1);
  EXPECT_EQ(ReadBytes(DataFile("game_svr_mode2.dat")), " ");
  S().m_serverModesLoaded = false;  // as at the next start
  CLogicHelper::LoadGameSvrModes();
  EXPECT_TRUE(S().m_serverModes.empty());  // the single space is no key

  WriteBytes(DataFile("game_svr_mode2.dat"), "5_1,x_2,7_,_3,8_-1, 9_9 ,abc");
  S().m_serverModesLoaded = false;
  CLogicHelper::LoadGameSvrModes();
  EXPECT_EQ(S().m_serverModes, (std::set<std::string>{"5_1", "8_-1", "9_9"}));
}

TEST_F(ListsTest, ListsChangedFromSeveralThreads) {
  dc_->m_userMgr.m_number = 5;
  WriteBytes(DataFile("recent_game.dat"), "1,2,3");
  std::vector<std::thread> threads;
  threads.emplace_back([] { CLogicHelper::LoadRecentGames(); });
  threads.emplace_back([] {
    for (int i = 100; i < 140; ++i) CLogicHelper::AddRecentGame(i);
  });
  threads.emplace_back([] {
    for (int i = 0; i < 40; ++i) CLogicHelper::AddUserRecentGame(i % 7);
  });
  threads.emplace_back([] {
    for (int i = 0; i < 40; ++i) CLogicHelper::SaveUserRecentGames(i % 5);
  });
  threads.emplace_back([] {
    for (int i = 0; i < 40; ++i) CLogicHelper::SetGameSvrMode(i, 1);
  });
  for (auto& t : threads) t.join();
  std::list<int32_t> recent = S().m_recentGames;
  // The loader may run before or after some picks: every id is there, once.
  EXPECT_EQ(recent.size(), 43u);
  for (int i = 1; i <= 3; ++i) EXPECT_NE(std::find(recent.begin(), recent.end(), i), recent.end());
  for (int i = 100; i < 140; ++i) EXPECT_NE(std::find(recent.begin(), recent.end(), i), recent.end());
  EXPECT_EQ(S().m_serverModes.size(), 40u);
  // Each file holds the final list.
  auto joined = [](const auto& items) {
    std::string text;
    for (const auto& i : items) {
      if (!text.empty()) text += ",";
      if constexpr (std::is_same_v<std::decay_t<decltype(i)>, std::string>) {
        text += i;
      } else {
        text += std::to_string(i);
      }
    }
    return text.empty() ? std::string(" ") : text;
  };
  EXPECT_EQ(ReadBytes(DataFile("recent_game.dat")), joined(S().m_recentGames));
  EXPECT_EQ(ReadBytes(DataFile("recent_game_5.dat")), joined(S().m_userRecentGames));
  EXPECT_EQ(ReadBytes(DataFile("game_svr_mode2.dat")), joined(S().m_serverModes));
}

}  // namespace
}  // namespace dctest
