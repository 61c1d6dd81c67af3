// Report archives of the program folder read back with the zip reader, the dump and log file
// rules, and the crash-report upload against the stand-in service.
#include "dc_fixture.h"
#include "datacenter/clogichelper.h"
#include "datacenter/zipreader.h"
#include "service_fixture.h"

namespace dctest {
namespace {

class ReportsTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    SetCrashDumpDeleteWaitMs(0);
    ASSERT_TRUE(sim_.Start(root_));
    svctest::PointTransfersAt(sim_);
    ApiHostSelection& s = dc_->m_apiHostSelection;
    std::lock_guard<std::recursive_mutex> lock(s.m_lock);
    s.m_regionIndex = 0;
    s.m_currentHost = L"https://api.kestrun.com/";
  }
  void TearDown() override {
    if (!childRan_) sim_.Stop();
    DataCenterTest::TearDown();
  }
  // Sets a file's creation time to now minus `days`.
  void Created(const std::string& rel, int days) {
    std::wstring path = std::wstring(kProgramFolder) + win32::Utf8ToWide(rel);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t;
    t.QuadPart = (static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) -
                 static_cast<uint64_t>(days) * 864000000000ull;
    FILETIME ft{static_cast<DWORD>(t.QuadPart), static_cast<DWORD>(t.QuadPart >> 32)};
    EXPECT_TRUE(SetFileTime(h, &ft, &ft, &ft));
    CloseHandle(h);
  }
  static std::string Today(const char* fmt) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, fmt, now.wYear, now.wMonth, now.wDay);
    return text;
  }
  std::map<std::wstring, std::string> Entries(const std::wstring& archive) {
    std::map<std::wstring, std::string> out;
    CZipReader reader;
    EXPECT_TRUE(reader.Open(archive));
    for (int i = 0; i < reader.Count(); ++i) {
      std::wstring dest = std::wstring(kProgramFolder) + L"unz\\" + std::to_wstring(i);
      EXPECT_TRUE(reader.Extract(i, dest));
      out[reader.Name(i)] = ReadBytes(win32::MapPath(dest));
    }
    return out;
  }
  simsvc::ServiceSim sim_;
};

TEST_F(ReportsTest, CrashArchiveHoldsLogsDatedCopyAndTodaysDump) {
  const std::string today = Today("%04d_%02d_%02d");
  WriteBytes(programDir_ + "/log/Logic.log", "logic-line");
  WriteBytes(programDir_ + "/log/umain.log", "umain-line");
  WriteBytes(programDir_ + "/log/Kestrun" + Today("%04d%02d%02d") + ".log", "dated");
  WriteBytes(programDir_ + "/crash_" + today + ".dmp", "0123456789A");   // 11 bytes, today
  WriteBytes(programDir_ + "/small_" + today + ".dmp", "0123456789");    // 10 bytes
  WriteBytes(programDir_ + "/old_" + today + ".dmp", "0123456789AB");    // made yesterday
  WriteBytes(programDir_ + "/noname.dmp", "0123456789ABC");              // today, no date in name
  Created("crash_" + today + ".dmp", 0);
  Created("small_" + today + ".dmp", 0);
  Created("old_" + today + ".dmp", 1);
  EXPECT_EQ(win32::WideToUtf8(FindTodaysCrashDump()), "crash_" + today + ".dmp");
  std::wstring archive = CLogicHelper::PackCrashLogs();
  ASSERT_FALSE(archive.empty());
  auto entries = Entries(archive);
  std::map<std::wstring, std::string> expected = {
      {L"Logic.log", "logic-line"},
      {L"umain.log", "umain-line"},
      {L"Kestrun" + win32::Utf8ToWide(Today("%04d%02d%02d")) + L".text", "dated"},
      {win32::Utf8ToWide("crash_" + today + ".dmp"), "0123456789A"},
  };
  EXPECT_EQ(entries, expected);
  for (const auto& e : fs::directory_iterator(programDir_)) EXPECT_NE(e.path().extension(), ".dmp") << e.path();
}

TEST_F(ReportsTest, LogCopyAndDumpDeletionTables) {
  WriteBytes(programDir_ + "/log/a.log", "A");
  WriteBytes(programDir_ + "/log/b.log", "B");
  std::wstring copy = CopyLastLogToText();
  EXPECT_EQ(copy, L"b.txt");
  EXPECT_EQ(ReadBytes(programDir_ + "/log/b.txt"), "B");
  struct Row {
    const char* name;
    bool deleted;
  } rows[] = {{"crashdump_1.dmp", true}, {"CRASHDUMP_x", true}, {"crash", false}, {"c", false},
              {"crashdump.txt", false}, {"my_crashdump_1", false}};
  for (const auto& r : rows) WriteBytes(programDir_ + "/" + r.name, "x");
  DeleteCrashDumpFiles();
  for (const auto& r : rows) EXPECT_EQ(!fs::exists(programDir_ + "/" + r.name), r.deleted) << r.name;
}

TEST_F(ReportsTest, UploadSendsTheArchiveWithVersionAndToken) {
  WriteBytes(programDir_ + "/log/Logic.log", "logic-line");
  std::wstring archive = CLogicHelper::PackCrashLogs();
  dc_->m_userMgr.m_token = "";
  CLogicHelper::UploadLogReq(archive);
  EXPECT_EQ(sim_.Count("/tools/user/crash/report"), 0);
  dc_->m_userMgr.m_token = "tok-1";
  CLogicHelper::UploadLogReq(archive);
  auto requests = sim_.Requests("/tools/user/crash/report");
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, std::string> parts;
  for (const auto& p : requests[0].form) parts[p.name] = p.content;
  EXPECT_EQ(parts["account_token"], "tok-1");
  EXPECT_TRUE(parts.count("client_version"));
  EXPECT_EQ(parts["file"], ReadBytes(win32::MapPath(archive)));
  // Three tries when the service fails.
  for (int i = 0; i < 3; ++i) sim_.Script("POST", "/tools/user/crash/report", simsvc::Answer::Truncated("x"));
  CLogicHelper::UploadLogReq(archive);
  EXPECT_EQ(sim_.Count("/tools/user/crash/report"), 4);
}

}  // namespace
}  // namespace dctest
