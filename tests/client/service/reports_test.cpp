// Report archives of the program folder read back with the zip reader, the dump and log file
// rules, and the crash-report upload against the stand-in service.
#include "dc_fixture.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "datacenter/zipreader.h"
#include "raw_front.h"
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


// The problem report: screenshots first, then the archive with the report's nine fields.
class ProblemReportTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    ResetProblemReportLimit();
  }
  void TearDown() override {
    if (!childRan_) win32::ClearFakeClock();
    ReportsTest::TearDown();
  }
  std::wstring Picture(const std::string& name, const std::string& bytes) {
    WriteBytes(programDir_ + "/" + name, bytes);
    return std::wstring(kProgramFolder) + win32::Utf8ToWide(name);
  }
  // A fresh archive and a crash dump beside it; both must be gone after every report.
  std::wstring Archive() {
    WriteBytes(programDir_ + "/log/Logic.log", "logic-line");
    WriteBytes(programDir_ + "/crashdump_1.dmp", "dump");
    std::wstring archive = CLogicHelper::PackProblemLogs();
    EXPECT_FALSE(archive.empty());
    return archive;
  }
  void Report(const std::wstring& archive) {
    CLogicHelper::UploadProblemReport(archive, -7, "10.0.0.9", "2", "lag", "it stutters", "12345", "a.png,b.png",
                                      "2.0.3.15");
    EXPECT_EQ(GetFileAttributesW(archive.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(fs::exists(programDir_ + "/crashdump_1.dmp"));
  }
  static std::string Base64(const std::string& bytes) {
    std::string out;
    CProtoHelper::Base64Encode(bytes, out);
    return out;
  }
};

TEST_F(ProblemReportTest, PackedArchiveHoldsTheLogsAndTheLastLogCopy) {
  WriteBytes(programDir_ + "/Logic.log", "logic");
  WriteBytes(programDir_ + "/UI.log", "ui");
  fs::create_directories(programDir_ + "/datacenter");
  WriteBytes(programDir_ + "/datacenter/startacc.dat", "start");
  WriteBytes(programDir_ + "/log/z.log", "last");
  std::wstring archive = CLogicHelper::PackProblemLogs();
  ASSERT_FALSE(archive.empty());
  std::map<std::wstring, std::string> expected = {{L"Logic.log", "logic"},
                                                  {L"UI.log", "ui"},
                                                  {L"datacenter\\startacc.dat", "start"},
                                                  {L"log\\z.txt", "last"}};
  EXPECT_EQ(Entries(archive), expected);
}

TEST_F(ProblemReportTest, UploadImageJoinsTheStoredPathsOfGoodUploads) {
  const std::string png1 = std::string("\x89PNG\r\n\x1a\n", 8) + "one";
  std::vector<std::wstring> two = {Picture("a.png", png1), Picture("b.png", "two")};
  std::wstring out;
  CLogicHelper::UploadImage(two, out);
  EXPECT_EQ(out, L"Error_Image/1.png,Error_Image/2.png");
  auto requests = sim_.Requests("//tools/upload");
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].form.size(), 3u);
  EXPECT_EQ(requests[0].form[0].name, "filename");
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(requests[0].form[0].content.rfind(prefix, 0), 0u);
  std::string decoded;
  ASSERT_TRUE(CProtoHelper::Base64Decode(requests[0].form[0].content.substr(prefix.size()), decoded));
  EXPECT_EQ(decoded, png1);
  EXPECT_EQ(requests[0].form[1].name, "folder_name");
  EXPECT_EQ(requests[0].form[1].content, "Error_Image");
  EXPECT_EQ(requests[0].form[2].name, "submit");
}

TEST_F(ProblemReportTest, UploadImageLeavesOutFailedAndUnusableReplies) {
  struct Row {
    const char* name;
    simsvc::Answer first;
    std::wstring firstPath;  // what the first picture adds
  } rows[] = {
      {"first fails", simsvc::Answer::Status(500, "no"), L""},
      {"first dropped", simsvc::Answer::Truncated("x"), L""},
      {"not json", simsvc::Answer::Bytes("<html>", "text/html"), L""},
      {"code not 0", simsvc::Answer::Json(R"({"code":"3","data":{"file_path":"x"}})"), L""},
      {"empty path", simsvc::Answer::Json(R"({"code":0,"data":{"file_path":"  "}})"), L""},
      {"path not a text", simsvc::Answer::Json(R"({"code":0,"data":{"file_path":5}})"), L""},
      {"trimmed", simsvc::Answer::Json(R"({"code":0.0,"data":{"file_path":" p/1.png "}})"), L"p/1.png,"},
  };
  int row = 0;
  for (auto& r : rows) {
    ++row;
    sim_.Script("POST", "//tools/upload", r.first);
    std::wstring got;
    // The second picture is unreadable: it is still sent, with empty content, and answered by
    // the default route, which numbers its pictures.
    CLogicHelper::UploadImage({Picture("a.png", "A"), std::wstring(kProgramFolder) + L"missing.png"}, got);
    EXPECT_EQ(got, r.firstPath + L"Error_Image/" + std::to_wstring(row) + L".png") << r.name;
    auto requests = sim_.Requests("//tools/upload");
    ASSERT_EQ(requests.size(), static_cast<size_t>(2 * row)) << r.name;
    EXPECT_EQ(requests[2 * row - 2].form[0].content, "data:image/png;base64," + Base64("A")) << r.name;
    EXPECT_EQ(requests[2 * row - 1].form[0].content, "data:image/png;base64,") << r.name;
  }
  std::wstring out = L"kept";
  CLogicHelper::UploadImage({}, out);
  EXPECT_EQ(out, L"kept");
}

TEST_F(ProblemReportTest, ReportCarriesNineFieldsInOrderAndAnEncodedToken) {
  dc_->m_userMgr.m_token = "t&k=1";
  dc_->m_userSession.m_systemVersion = "Windows 10 x64";
  std::wstring archive = Archive();
  const std::string bytes = ReadBytes(win32::MapPath(archive));
  Report(archive);
  auto requests = sim_.Requests("/tools/user/error_report");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "account_token=t%26k%3D1");
  // The stand-in keeps the parts by name (cpp-httplib), so the fields are compared as a map.
  std::map<std::string, std::string> fields;
  for (const auto& p : requests[0].form) fields[p.name] = p.content;
  std::map<std::string, std::string> expected = {
      {"game_id", "-7"},     {"line_ip", "10.0.0.9"},    {"content", "it stutters"},
      {"net_type", "2"},     {"problem", "lag"},         {"user_qq", "12345"},
      {"img_url", "a.png,b.png"},                        {"client_version", "2.0.3.15"},
      {"system_version", "Windows 10 x64"},              {"file", bytes},
      {"filename", fields["filename"]},                  {"submit", fields["submit"]}};
  EXPECT_EQ(fields, expected);
  EXPECT_FALSE(fields["filename"].empty());
  const std::string log = LogText("log/Logic.log");
  EXPECT_NE(log.find("CLogicHelper::UploadLogReq"), std::string::npos);
  EXPECT_EQ(log.find("t&k=1"), std::string::npos);
  EXPECT_EQ(log.find("t%26k%3D1"), std::string::npos);
}

TEST_F(ProblemReportTest, SignedOutReportHasNoQueryAndEmptyFieldsStay) {
  dc_->m_userMgr.m_token = "";
  std::wstring archive = Archive();
  CLogicHelper::UploadProblemReport(archive, 0, "", "", "", "", "", "", "");
  EXPECT_EQ(GetFileAttributesW(archive.c_str()), INVALID_FILE_ATTRIBUTES);
  auto requests = sim_.Requests("/tools/user/error_report");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "");
  std::map<std::string, std::string> fields;
  for (const auto& p : requests[0].form) fields[p.name] = p.content;
  EXPECT_EQ(fields.size(), 12u);  // nine report fields, file, filename, submit
  for (const char* name : {"line_ip", "content", "net_type", "problem", "user_qq", "img_url", "client_version"}) {
    ASSERT_EQ(fields.count(name), 1u) << name;
    EXPECT_EQ(fields[name], "") << name;
  }
  EXPECT_EQ(fields["game_id"], "0");
  EXPECT_FALSE(fields["system_version"].empty());  // filled from the machine
}

TEST_F(ProblemReportTest, RateLimitOnTheTickClock) {
  struct Row {
    const char* name;
    uint64_t tick;  // fake tick of this report
    bool sent;
  } rows[] = {
      {"first after boot", 5000, true},
      {"119 s later", 5000 + 119000, false},
      {"exactly 120 s after the last sent", 5000 + 120000, false},
      {"121 s after the last sent", 5000 + 121000, true},
      {"just before the wrap", 0xFFFFFFFFull - 1000, true},
      {"wrapped, 60 s later", 0x100000000ull + 59000, false},
      {"wrapped, 130 s later", 0x100000000ull + 129000, true},
  };
  win32::SetFakeClock(1700000000000, 0);
  int expected = 0;
  for (const auto& r : rows) {
    win32::SetFakeTick(r.tick);
    Report(Archive());
    if (r.sent) ++expected;
    EXPECT_EQ(sim_.Count("/tools/user/error_report"), expected) << r.name;
  }
}

TEST_F(ProblemReportTest, FailedUploadStillDeletesTheArchive) {
  sim_.Script("POST", "/tools/user/error_report", simsvc::Answer::Truncated("x"));
  Report(Archive());
  EXPECT_EQ(sim_.Count("/tools/user/error_report"), 1);  // not retried
}

TEST_F(ProblemReportTest, ReportFieldsGoOutInTheirOrder) {
  // The raw front end keeps the form as sent, so the order of the parts is seen here.
  simsvc::RawFrontEnd raw(sim_.Ca(), "api.kestrun.com");
  svctest::PointTransfersAt(sim_, {{"api.kestrun.com", raw.Port()}});
  raw.SetDefault(simsvc::RawFrontEnd::Bytes(simsvc::RawFrontEnd::HttpReply(200, R"({"code":0})")));
  dc_->m_userMgr.m_token = "";
  Report(Archive());
  auto requests = raw.RawRequests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = simsvc::RawFrontEnd::BodyOf(requests[0]);
  size_t last = 0;
  for (const char* name : {"game_id", "line_ip", "content", "net_type", "problem", "user_qq", "img_url",
                           "client_version", "system_version", "file", "filename", "submit"}) {
    size_t at = body.find(std::string("name=\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

}  // namespace
}  // namespace dctest
