// The tools interface's conflict-process list and start advert against the stand-in service:
// the base chosen by the host selection, "-test" reaching the development host, retries.
#include <filesystem>

#include "../base/machine_root.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "service_fixture.h"

namespace {

using simsvc::Answer;

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    machine_.SetProgram();
    std::filesystem::create_directories(win32::MapPath(std::wstring(testroot::kExeFolder) + L"log"));
    ASSERT_TRUE(sim_.Start(root_));
    svctest::PointTransfersAt(sim_);
    dc_ = CDataCenter::GetInstance();
    SetSelection(0, L"https://api.kestrun.com/", L"https://api2.kestrun.com/");
  }
  void TearDown() override {
    EXPECT_TRUE(sim_.ProtocolErrors().empty());
    sim_.Stop();
  }
  void SetSelection(int32_t index, const std::wstring& current, const std::wstring& second) {
    ApiHostSelection& s = dc_->m_apiHostSelection;
    std::lock_guard<std::recursive_mutex> lock(s.m_lock);
    s.m_regionIndex = index;
    s.m_currentHost = current;
    s.m_secondHost = second;
    dc_->m_userSession.m_startFlags[3] = 0;
  }
  std::vector<std::string> Hosts(const std::string& path) {
    std::vector<std::string> hosts;
    for (const auto& r : sim_.Requests(path)) hosts.push_back(r.host + " " + r.query);
    return hosts;
  }
  std::vector<std::wstring>& Conflicts() { return dc_->m_userSession.m_conflictProcesses; }

  kestest::ScopedMachineRoot machine_{"tools", kestest::ScopedMachineRoot::kPrivate, kestest::MemoryTempBase()};
  std::string root_ = machine_.path();
  simsvc::ServiceSim sim_;
  CDataCenter* dc_ = nullptr;
};

TEST_F(ToolsTest, ConflictListFromTheChosenBaseAppended) {
  Conflicts() = {L"Old.exe"};
  CLogicHelper::GetConflictProcessList();
  EXPECT_EQ(Conflicts(), (std::vector<std::wstring>{L"Old.exe", L"Conflict.exe", L"其他程序.exe"}));
  EXPECT_EQ(Hosts("/tools/conflict/process/list"), (std::vector<std::string>{"api.kestrun.com "}));

  // Index not 0: the second base; "-test": the development host whatever the selection holds.
  sim_.ClearRecords();
  SetSelection(1, L"https://api.kestrun.com/", L"https://api2.kestrun.com/");
  CLogicHelper::GetConflictProcessList();
  dc_->m_userSession.m_startFlags[3] = 1;
  CLogicHelper::GetConflictProcessList();
  EXPECT_EQ(Hosts("/tools/conflict/process/list"),
            (std::vector<std::string>{"api2.kestrun.com ", "dev-api.kestrun.com "}));
}

TEST_F(ToolsTest, ConflictReplyTable) {
  struct Row {
    std::string name;
    std::vector<Answer> answers;
    std::vector<std::wstring> list;
    int requests;
  };
  std::vector<Row> rows = {
      {"empty array", {Answer::Json(R"({"data":[]})")}, {}, 1},
      {"data an object", {Answer::Json(R"({"data":{"a":"b"}})")}, {}, 1},
      {"no data", {Answer::Json(R"({"code":0})")}, {}, 1},
      {"comments allowed", {Answer::Json("{/* c */ \"data\":[\"A.exe\"]}")}, {L"A.exe"}, 1},
      {"empty, not JSON, then good",
       {Answer::Empty(), Answer::Json("not json"), Answer::Json(R"({"data":["B.exe","C.exe"]})")},
       {L"B.exe", L"C.exe"},
       3},
      {"three failures", {Answer::Status(500, ""), Answer::Empty(), Answer::Json("<html>")}, {}, 3},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conflicts().clear();
    sim_.ClearRecords();
    sim_.ClearScripts();
    for (auto& a : row.answers) sim_.Script("GET", "/tools/conflict/process/list", a);
    CLogicHelper::GetConflictProcessList();
    EXPECT_EQ(Conflicts(), row.list);
    EXPECT_EQ(sim_.Count("/tools/conflict/process/list"), row.requests);
  }
}

TEST_F(ToolsTest, AdvertOfTheStartGroup) {
  std::wstring title = L"unchanged", link = L"unchanged";
  EXPECT_TRUE(CLogicHelper::GetAdvertiseList(title, link));
  EXPECT_EQ(title, L"加速礼包");
  EXPECT_EQ(link, L"https://www.kestrun.com/gift");
  EXPECT_EQ(Hosts("/tools/advertise/list"), (std::vector<std::string>{"api.kestrun.com group=startacc_qq&region_code=1"}));

  struct Row {
    std::string name;
    std::string reply;
    bool found;
    int requests;
  };
  std::vector<Row> rows = {
      {"other groups only", R"({"data":[{"group":"x","title":"t","url":"https://a/"}]})", false, 3},
      {"link not a web address", R"({"data":[{"group":"startacc_qq","title":"t","url":"file:///etc/passwd"}]})", false, 3},
      {"second element", R"({"data":[{"group":"startacc_qq","url":"javascript:x"},{"group":"startacc_qq","title":"T2","url":"HTTP://b/"}]})", true, 1},
      {"empty data", R"({"data":[]})", false, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_.ClearRecords();
    sim_.ClearScripts();
    for (int i = 0; i < 3; ++i) sim_.Script("GET", "/tools/advertise/list", Answer::Json(row.reply));
    title = L"unchanged";
    link = L"unchanged";
    EXPECT_EQ(CLogicHelper::GetAdvertiseList(title, link), row.found);
    EXPECT_EQ(sim_.Count("/tools/advertise/list"), row.requests);
    if (!row.found) { EXPECT_EQ(title + link, L"unchangedunchanged"); }
  }
  EXPECT_EQ(link, L"unchanged");
  sim_.ClearScripts();
  dc_->m_userSession.m_startFlags[3] = 1;
  sim_.ClearRecords();
  EXPECT_TRUE(CLogicHelper::GetAdvertiseList(title, link));
  EXPECT_EQ(Hosts("/tools/advertise/list"), (std::vector<std::string>{"dev-api.kestrun.com group=startacc_qq&region_code=1"}));
}

}  // namespace
