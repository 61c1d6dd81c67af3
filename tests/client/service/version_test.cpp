// The version check: comparison of dotted versions and the update document's copy.
#include "dc_fixture.h"
#include "datacenter/clogichelper.h"
#include "service_fixture.h"

namespace dctest {
namespace {

using simsvc::Answer;

TEST(CompareVersions, Table) {
  struct Row {
    const wchar_t* a;
    const wchar_t* b;
    bool higher;
  } rows[] = {
      {L"2.0.10.0", L"2.0.9.9", true}, {L"2.0.9.9", L"2.0.10.0", false}, {L"2.1", L"2.0.0.0", false},
      {L"2.0.0.0.1", L"2.0.0.0", false}, {L"2.0.0.0", L"2.0.0.0", false}, {L"3.0.0.0", L"2.9.9.9", true},
      {L"", L"1.0.0.0", false}, {L"1.0.0.1", L"1.0.0", false}, {L"10.0.0.0", L"9.0.0.0", true},
  };
  for (const auto& r : rows) EXPECT_EQ(CompareVersionStrings(r.a, r.b), r.higher) << win32::WideToUtf8(r.a);
}

class VersionTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    dc_->m_userSession.GetDataRoot();
    fs::create_directories(fs::path(DataFile("x")).parent_path());
    ASSERT_TRUE(sim_.Start(root_));
    svctest::PointTransfersAt(sim_);
  }
  void TearDown() override {
    if (!childRan_) sim_.Stop();
    DataCenterTest::TearDown();
  }
  simsvc::ServiceSim sim_;
};

TEST_F(VersionTest, DocumentTable) {
  struct Row {
    std::string name;
    std::string xml;
    std::wstring minimum;
    std::wstring remote;
  } rows[] = {
      {"all three",
       "<root><buildnum>1</buildnum><min_upgrade_app_version>2.0.3.15</min_upgrade_app_version>"
       "<base_remote_url>https://res.kestrun.com/r/</base_remote_url><app_file_list_url>https://u/l</app_file_list_url></root>",
       L"2.0.3.15", L"https://res.kestrun.com/r/"},
      {"root of another name", "<doc><buildnum/><min_upgrade_app_version>9.0.0.0</min_upgrade_app_version></doc>", L"",
       L"keep"},
      {"no buildnum", "<root><min_upgrade_app_version>9.0.0.0</min_upgrade_app_version></root>", L"", L"keep"},
      {"empty file", "", L"", L"keep"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dc_->m_strRemoteBaseUrl = L"keep";
    dc_->m_strAppFileListUrl = L"keep";
    sim_.Script("GET", "/pc/pc_kestrun2020_buildnum.xml", Answer::Bytes(r.xml, "application/xml"));
    EXPECT_EQ(CLogicHelper::DownloadUpdateInfo(), r.minimum);
    EXPECT_EQ(dc_->m_strRemoteBaseUrl, r.remote);
  }
  EXPECT_EQ(dc_->m_strAppFileListUrl, L"keep");
  auto requests = sim_.Requests("/pc/pc_kestrun2020_buildnum.xml");
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& q : requests) EXPECT_EQ(q.host, "update.kestrun.com");
}

TEST_F(VersionTest, UnstampedFileLeavesTheTextUnchanged) {
  WriteBytes(programDir_ + "/plain.bin", "no version here");
  std::wstring out = L"before";
  GetFileVersionString(std::wstring(kProgramFolder) + L"plain.bin", out);
  EXPECT_EQ(out, L"before");
  out.clear();
  GetFileVersionString(std::wstring(kProgramFolder) + L"missing.exe", out);
  EXPECT_EQ(out, L"");
}

}  // namespace
}  // namespace dctest
