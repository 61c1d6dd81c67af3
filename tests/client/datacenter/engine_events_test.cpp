// Engine events: each row raises one event (after preparing the engine's records) and checks
// the EvnData posted to the UI thread, in order, and what was stored first.
#include <algorithm>

#include "dc_fixture.h"

namespace dctest {
namespace {

struct Expected {
  int32_t id;
  int32_t lParam;
  int64_t rParam;
  std::string text;
};

GroupLineInfo Line(int32_t lineId, int32_t value) {
  GroupLineInfo line;
  line.lineId = lineId;
  line.lineValue = value;
  line.name = L"line " + std::to_wstring(lineId);
  return line;
}

GameLineGroup Group(int32_t gameId, int32_t serverId, std::wstring header, std::vector<GroupLineInfo> lines) {
  GameLineGroup group;
  group.gameId = gameId;
  group.serverId = serverId;
  group.headerText = std::move(header);
  group.lines = std::move(lines);
  group.fixedLines[24] = Line(99, 1);
  return group;
}

class EngineEventsTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    ASSERT_EQ(LoadEngine(), 0);
    RunOn(THREAD_PROTO, [this] { bridge_->GetGroupLine(7, 3); });
  }

  // Raises the event and checks exactly the events posted because of it.
  // With anyOrder the events may arrive in any order (they are posted from two threads).
  void Row(int32_t id, const std::string& text, std::vector<Expected> expected, bool anyOrder = false) {
    SCOPED_TRACE("engine event " + std::to_string(id) + " \"" + text + "\"");
    size_t before = sink_.Events().size();
    Raise(id, text);
    Drain(THREAD_UI);
    Drain(THREAD_UI);  // tasks that the first round posted (event 6 marks free games)
    auto events = sink_.Events();
    std::vector<Received> fresh(events.begin() + static_cast<long>(before), events.end());
    ASSERT_EQ(fresh.size(), expected.size());
    if (anyOrder) {
      auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
      std::sort(fresh.begin(), fresh.end(), byId);
      std::sort(expected.begin(), expected.end(), byId);
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(fresh[i].id, expected[i].id) << i;
      EXPECT_EQ(fresh[i].lParam, expected[i].lParam) << i;
      EXPECT_EQ(fresh[i].rParam, expected[i].rParam) << i;
      EXPECT_EQ(fresh[i].text, expected[i].text) << i;
    }
  }

  UserSession& S() { return dc_->m_userSession; }
};

TEST_F(EngineEventsTest, LineGroupsStoredAndAnnounced) {
  auto setGroup = Api<PFN_DravikTest_SetGroupLine>("DravikTest_SetGroupLine");
  Row(1, "-2", {{EVN_GROUPLINE_READY, 0, 0, ""}});
  EXPECT_TRUE(bridge_->m_bGroupLineFailed.load());

  setGroup(nullptr);
  Row(1, "0", {});  // a null record: nothing stored, nothing posted

  GameLineGroup first = Group(7, 3, L"first", {Line(11, 40), Line(12, 50)});
  setGroup(&first);
  Row(1, "0", {{EVN_GROUPLINE_READY, 7, 3, ""}});
  GameLineGroup other = Group(8, 1, L"other game", {Line(21, 60)});
  setGroup(&other);
  Row(1, "0", {});  // stored, but not the bridge's game
  GameLineGroup replaced = Group(7, 3, L"replaced", {Line(11, 41), Line(13, 70)});
  setGroup(&replaced);
  Row(1, "0", {{EVN_GROUPLINE_READY, 7, 3, ""}});
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    EXPECT_EQ(S().m_groupLines.size(), 2u);
    GameLineGroup* stored = S().FindGroupLine(7, 3);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->headerText, L"replaced");
    ASSERT_EQ(stored->lines.size(), 2u);
    EXPECT_EQ(stored->lines[1].lineId, 13);
    EXPECT_EQ(stored->fixedLines[24].lineId, 99);
    ASSERT_NE(S().FindGroupLine(8, 1), nullptr);
  }

  // Event 8 refreshes the values of lines with the same line id (first match).
  GameLineGroup fresh = Group(7, 3, L"fresh", {Line(13, 5), Line(11, 6), Line(11, 7)});
  Api<PFN_DravikTest_SetFoundGroupLine>("DravikTest_SetFoundGroupLine")(&fresh);
  Row(8, "7,3", {{EVN_LINE_VALUES, 7, 3, ""}});
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    GameLineGroup* stored = S().FindGroupLine(7, 3);
    EXPECT_EQ(stored->lines[0].lineValue, 6);
    EXPECT_EQ(stored->lines[1].lineValue, 5);
    EXPECT_EQ(stored->headerText, L"replaced");
  }
  Row(8, "7", {});
  Row(8, "", {});
  EXPECT_NE(Calls().find("FindGroupLineInfo|7,3"), std::string::npos);
}

TEST_F(EngineEventsTest, StatusFiguresAndFailures) {
  Row(3, "2;9;10.1.1.1", {{EVN_ENGIN_ACC_RESULT, 2, 0, ""}});  // another game: passed on only
  EXPECT_FALSE(bridge_->m_bAccelerating.load());
  EXPECT_EQ(bridge_->GetSpeedAddress(), "");
  Row(3, "1;7", {});
  EXPECT_EQ(bridge_->m_nStatus.load(), 1);
  Row(3, "7;7", {{EVN_ENGIN_ACC_RESULT, 7, 0, ""}});
  EXPECT_EQ(bridge_->m_nStatus.load(), 7);
  Row(3, "", {});
  Row(3, "abc", {});
  EXPECT_EQ(bridge_->m_nStatus.load(), 0);
  Row(3, "9", {{EVN_ENGIN_ACC_RESULT, 9, 0, ""}});

  Row(4, "250;1;2", {{EVN_NET_QUALITY, 0, 0, ""}});
  int32_t figures[7];
  S().GetNetFigures(figures);
  EXPECT_EQ(std::vector<int32_t>(figures, figures + 7), (std::vector<int32_t>{200, 1, 2, 1, 0, 0, 0}));
  Row(4, "1;2", {});
  Row(4, "5;6;7;8;9;10;11", {{EVN_NET_QUALITY, 0, 0, ""}});
  S().GetNetFigures(figures);
  EXPECT_EQ(std::vector<int32_t>(figures, figures + 7), (std::vector<int32_t>{5, 6, 7, 8, 9, 10, 11}));

  Row(12, "400334", {{EVN_ENGIN_ACC_RESULT, 6, 0, ""}});
  Row(12, "5", {{EVN_ENGIN_FAILED, 0, 0, ""}});
  bridge_->m_bAccelerating = true;
  Row(16, "400334", {{EVN_ENGIN_ACC_RESULT, 6, 0, ""}});
  EXPECT_TRUE(bridge_->m_bAccelerating.load());
  Row(16, "3", {{EVN_ENGIN_FAILED, 0, 0, ""}, {EVN_ENGIN_STOPPED, 0, 0, ""}});
  EXPECT_FALSE(bridge_->m_bAccelerating.load());
  Row(21, "2", {{EVN_ACC_MODE_CHANGED, 2, 7, ""}});
  Row(14, "", {{EVN_ENGIN_18, 0, 0, ""}});
  for (int32_t id : {0, 2, 7, 18, 19, 20, 22, 25, 27, -1}) Row(id, "1", {});
}

TEST_F(EngineEventsTest, TextsNewsAdvertsInformationAndFreeGames) {
  Row(9, "monitor one", {{EVN_MONITOR_TEXT, 0, 0, "monitor one"}});
  Row(10, "ten", {{EVN_ENGIN_TEXT_19, 0, 0, "ten"}});
  Row(11, "eleven", {{EVN_ENGIN_TEXT_20, 0, 0, "eleven"}});
  Row(17, "seventeen", {{EVN_ENGIN_TEXT_28, 0, 0, "seventeen"}});
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    EXPECT_EQ(S().m_monitorTexts, (std::list<std::string>{"monitor one"}));
  }

  // Event 5 without prepared records still announces; with them, copies are kept.
  Row(5, "", {{EVN_GET_NEWS, 0, 0, ""}});
  EngineNewsBlock news;
  news.code = 3;
  news.items.resize(2);
  news.items[1].title = L"headline";
  Api<PFN_DravikTest_SetNews>("DravikTest_SetNews")(&news);
  EngineAdvertBlock adverts;
  adverts.adverts.resize(1);
  adverts.adverts[0].id = 77;
  adverts.adverts[0].link = "https://ad.example/";
  Api<PFN_DravikTest_SetAdvert>("DravikTest_SetAdvert")(2, &adverts);
  Row(5, "", {{EVN_GET_NEWS, 0, 0, ""}});
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    EXPECT_EQ(S().m_news.code, 3);
    ASSERT_EQ(S().m_news.items.size(), 2u);
    EXPECT_EQ(S().m_news.items[1].title, L"headline");
    EXPECT_TRUE(S().m_adverts[0].adverts.empty());
    ASSERT_EQ(S().m_adverts[2].adverts.size(), 1u);
    EXPECT_EQ(S().m_adverts[2].adverts[0].link, "https://ad.example/");
  }

  // Information records: kept one per kind; kind 1 is announced.
  EngineInfoRecord info;
  info.kind = 1;
  info.text = L"notice";
  info.entries.resize(3);
  Api<PFN_DravikTest_SetInfo>("DravikTest_SetInfo")(&info);
  Row(13, "", {{EVN_INFOMATION, 0, 0, ""}});
  info.kind = 2;
  Api<PFN_DravikTest_SetInfo>("DravikTest_SetInfo")(&info);
  Row(13, "", {});
  info.kind = 1;
  info.text = L"notice 2";
  Api<PFN_DravikTest_SetInfo>("DravikTest_SetInfo")(&info);
  Row(13, "", {{EVN_INFOMATION, 0, 0, ""}});
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    ASSERT_EQ(S().m_infoList.size(), 2u);
    EXPECT_EQ(S().m_infoList.front().text, L"notice 2");
    EXPECT_EQ(S().m_infoList.front().entries.size(), 3u);
  }

  Api<PFN_DravikTest_SetResult>("DravikTest_SetResult")("GetInfoDetail", 1);
  Row(15, "44", {{EVN_INFO_DETAIL, 44, 0, ""}});
  Api<PFN_DravikTest_SetResult>("DravikTest_SetResult")("GetInfoDetail", 0);
  Row(15, "45", {});

  // Free games: stored on the UI thread (which then posts event 14) and event 29.
  AddGame(5, L"five");
  AddGame(7, L"seven", 0, 0, /*listTwo=*/true);
  AddGame(8, L"eight");
  Row(6, ",5,,7", {{EVN_GAMELIST_REFRESH, 0, 0, ""}, {EVN_FREEGAMES_MARKED, 0, 0, ""}}, /*anyOrder=*/true);
  GameInfo game;
  ASSERT_TRUE(S().FindGame(5, game));
  EXPECT_EQ(game.is_free, 1);
  ASSERT_TRUE(S().FindGame(7, game));
  EXPECT_EQ(game.is_free, 1);
  ASSERT_TRUE(S().FindGame(8, game));
  EXPECT_EQ(game.is_free, 0);
  Row(6, "", {{EVN_GAMELIST_REFRESH, 0, 0, ""}});
  EXPECT_EQ(S().m_freeGameIds, (std::vector<int32_t>{5, 7}));
}

TEST_F(EngineEventsTest, AreaAveragesFromTheEnginesMap) {
  EngineSampleMap* map = Api<PFN_DravikTest_SampleMap>("DravikTest_SampleMap")();
  Row(26, std::to_string(reinterpret_cast<uintptr_t>(map)), {});  // empty map: nothing
  EXPECT_TRUE(S().m_sampleMap.empty());
  (*map)["GD"] = {{"a", 10, 0}, {"b", 0, 0}, {"c", 21, 0}};
  (*map)["BJ"] = {{"a", 0, 0}};
  Row(26, std::to_string(reinterpret_cast<uintptr_t>(map)), {});
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    ASSERT_EQ(S().m_sampleMap.size(), 2u);
    EXPECT_EQ(S().m_sampleMap["GD"].size(), 3u);
  }
  EXPECT_NE(LogText("log/umain.log").find("GAUEmpty!"), std::string::npos);
  {
    std::lock_guard<std::recursive_mutex> lock(S().m_lock);
    S().m_areaAverages.resize(2);
    S().m_areaAverages[0].name = "gd";
    S().m_areaAverages[1].name = "bj";
    S().m_areaAverages[1].value = -5;
  }
  Row(26, std::to_string(reinterpret_cast<uintptr_t>(map)), {});
  std::lock_guard<std::recursive_mutex> lock(S().m_lock);
  EXPECT_EQ(S().m_areaAverages[0].value, 15);  // (10 + 21) / 2, zero samples left out
  EXPECT_EQ(S().m_areaAverages[1].value, -5);  // no non-zero sample: unchanged
}

TEST_F(EngineEventsTest, TextEventsWithoutASinkAreDroppedWithoutLeaks) {
  RunOn(THREAD_UI, [this] {
    dc_->m_pEvnCallBack = nullptr;
    bridge_->m_pEvnCallBack = nullptr;
  });
  Row(9, "nobody listens", {});
  Row(17, "nobody listens", {});
  Row(10, "nobody listens", {});
  // LeakSanitizer reports a text that was not freed when the process ends.
}

}  // namespace
}  // namespace dctest
