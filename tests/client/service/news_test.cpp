// The news list and one announcement against the stand-in service, with their events on the
// UI thread and the list's cache file.
#include "dc_fixture.h"
#include "datacenter/clogichelper.h"
#include "service_fixture.h"

namespace dctest {
namespace {

using simsvc::Answer;

class NewsTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    dc_->m_userSession.GetDataRoot();
    fs::create_directories(fs::path(DataFile("x")).parent_path());
    ASSERT_TRUE(sim_.Start(root_));
    svctest::PointTransfersAt(sim_);
    ApiHostSelection& s = dc_->m_apiHostSelection;
    std::lock_guard<std::recursive_mutex> lock(s.m_lock);
    s.m_currentHost = L"https://api.kestrun.com/";
  }
  void TearDown() override {
    if (!childRan_) sim_.Stop();
    DataCenterTest::TearDown();
  }
  std::vector<std::string> Targets(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests(path)) out.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }
  simsvc::ServiceSim sim_;
};

TEST_F(NewsTest, ListUrlsCacheAndEvent) {
  struct Row {
    std::string province;
    std::string query;
  } rows[] = {{"gd", "size=100&page=1&isvalid=1&provicecode=GD"},
              {"", "size=100&page=1&isvalid=1&provicecode="},
              {"a&b=c", "size=100&page=1&isvalid=1&provicecode=A%26B%3DC"}};
  for (const auto& row : rows) {
    sim_.ClearRecords();
    dc_->m_userSession.m_geoIP.province_code = row.province;
    EXPECT_EQ(CLogicHelper::GetBroadcastList(), 0);
    EXPECT_EQ(Targets("/api/news"), (std::vector<std::string>{"/api/news?" + row.query}));
  }
  ASSERT_TRUE(sink_.WaitFor(EVN_NEWS_LIST, 3));
  // The stand-in's whole answer, as the home page reads it: the count and the list.
  std::string cached = ReadBytes(DataFile("broadcast.txt"));
  EXPECT_NE(cached.find(R"("total":3)"), std::string::npos) << cached;
  EXPECT_NE(cached.find(R"("id":11,"title":"维护公告")"), std::string::npos) << cached;
  EXPECT_EQ(dc_->m_userSession.m_broadcastList, cached);
}

TEST_F(NewsTest, ListFailuresLeaveTheCacheAndPostNothing) {
  WriteBytes(DataFile("broadcast.txt"), "cached");
  dc_->m_userSession.m_broadcastList = "cached";  // as the start-up batch read it
  sim_.Script("GET", "/api/news", Answer::Truncated("partial-"));
  sim_.Script("GET", "/api/news", Answer::Empty());
  sim_.Script("GET", "/api/news", Answer::Empty());
  EXPECT_EQ(CLogicHelper::GetBroadcastList(), -1);
  EXPECT_EQ(sim_.Count("/api/news"), 3);
  EXPECT_EQ(ReadBytes(DataFile("broadcast.txt")), "cached");
  EXPECT_EQ(dc_->m_userSession.m_broadcastList, "cached");  // the home page keeps what it has
  Drain(THREAD_UI);
  EXPECT_EQ(sink_.Count(EVN_NEWS_LIST), 0u);
  EXPECT_NE(ReadBytes(programDir_ + "/log/umain.log").find("CLogicHelper::GetBroadcastList error   "), std::string::npos);

  // A failed try's partial body is not glued in front of the next reply.
  sim_.Script("GET", "/api/news", Answer::Truncated("partial-"));
  sim_.Script("GET", "/api/news", Answer::Json("{\"fresh\":1}"));
  EXPECT_EQ(CLogicHelper::GetBroadcastList(), 0);
  EXPECT_EQ(ReadBytes(DataFile("broadcast.txt")), "{\"fresh\":1}");
}

TEST_F(NewsTest, AnnouncementById) {
  std::string out = "unchanged";
  EXPECT_EQ(CLogicHelper::GetAnnounceContent("42", out), 0);
  EXPECT_EQ(out, "{\"code\":0,\"data\":{\"id\":42,\"content\":\"公告正文\"}}");
  EXPECT_EQ(Targets("/api/news/42"), (std::vector<std::string>{"/api/news/42"}));
  ASSERT_TRUE(sink_.WaitFor(EVN_NEWS_DETAIL));
  for (const char* bad : {"", "4x", "../tools", "1?a=b", "-1"}) {
    out = "unchanged";
    EXPECT_EQ(CLogicHelper::GetAnnounceContent(bad, out), -1) << bad;
    EXPECT_EQ(out, "unchanged");
  }
  EXPECT_EQ(sim_.Requests().size(), 1u);
  for (int i = 0; i < 3; ++i) sim_.Script("GET", "/api/news/7", Answer::Empty());
  EXPECT_EQ(CLogicHelper::GetAnnounceContent("7", out), -1);
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(sim_.Count("/api/news/7"), 3);
}

}  // namespace
}  // namespace dctest
