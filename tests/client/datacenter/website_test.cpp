// The web-page archive beside the client, unpacked when it changed, and the local page server
// started from the client's folder serving it over loopback HTTP (the Haldrum stand-in).
#include <curl/curl.h>
#include <signal.h>

#include <tlhelp32.h>

#include <sstream>
#include <thread>

#include "base/machine_id.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "datacenter/systemhelper.h"
#include "datacenter/zipwriter.h"
#include "dc_fixture.h"

namespace dctest {
namespace {

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class WebsiteTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    dc_->m_userSession.GetDataRoot();
    fs::create_directories(fs::path(DataFile("x")).parent_path());
  }
  void MakeArchive(const std::vector<std::pair<std::wstring, std::string>>& entries) {
    CZipWriter zip;
    ASSERT_TRUE(zip.Create(std::wstring(kProgramFolder) + L"kestrun_website.zip"));
    for (const auto& [name, bytes] : entries) ASSERT_TRUE(zip.AddBytes(name, bytes));
    ASSERT_TRUE(zip.Close());
  }
  std::string Site(const std::string& rel) { return root_ + "/C/ProgramData/Kestrun_Person/cef_temp/" + rel; }
  std::string Md5() { return Md5OfFile(std::wstring(kProgramFolder) + L"kestrun_website.zip"); }
};

TEST_F(WebsiteTest, UnpacksOnlyAChangedArchiveAndRecordsItsMd5) {
  MakeArchive({{L"index.html", "<p>one</p>"}, {L"js/app.js", "var a;"}});
  CLogicHelper::UpdateLocalWebsite();
  EXPECT_EQ(ReadBytes(Site("index.html")), "<p>one</p>");
  EXPECT_EQ(ReadBytes(Site("js/app.js")), "var a;");
  EXPECT_EQ(ReadBytes(DataFile("kestrun_website.zip.txt")), Md5());

  // Unchanged: nothing unpacked (a page edited on disk stays), only the log line.
  WriteBytes(Site("index.html"), "edited");
  CLogicHelper::UpdateLocalWebsite();
  EXPECT_EQ(ReadBytes(Site("index.html")), "edited");
  std::string log = ReadBytes(programDir_ + "/log/Logic.log");
  size_t lines = 0;
  for (size_t at = log.find("Md5 :kestrun_website.zip -- " + Md5() + " -- "); at != std::string::npos;
       at = log.find("Md5 :kestrun_website.zip -- ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);

  // Changed: unpacked over the old files; files the new one lacks stay.
  MakeArchive({{L"index.html", "<p>two</p>"}});
  CLogicHelper::UpdateLocalWebsite();
  EXPECT_EQ(ReadBytes(Site("index.html")), "<p>two</p>");
  EXPECT_EQ(ReadBytes(Site("js/app.js")), "var a;");
  EXPECT_EQ(ReadBytes(DataFile("kestrun_website.zip.txt")), Md5());

  // Missing archive: empty MD5, record kept.
  const std::string before = ReadBytes(DataFile("kestrun_website.zip.txt"));
  fs::remove(programDir_ + "/kestrun_website.zip");
  CLogicHelper::UpdateLocalWebsite();
  EXPECT_EQ(ReadBytes(DataFile("kestrun_website.zip.txt")), before);
  EXPECT_NE(ReadBytes(programDir_ + "/log/Logic.log").find("Md5 :kestrun_website.zip --  -- "), std::string::npos);
}

TEST_F(WebsiteTest, EntryLeavingTheFolderIsRefusedAndNoRecordWritten) {
  MakeArchive({{L"ok.html", "fine"}, {L"../../evil", "bad"}, {L"..\\..\\evil2", "bad"}});
  CLogicHelper::UpdateLocalWebsite();
  EXPECT_EQ(ReadBytes(Site("ok.html")), "fine");
  EXPECT_FALSE(fs::exists(root_ + "/C/ProgramData/evil"));
  EXPECT_FALSE(fs::exists(root_ + "/C/ProgramData/evil2"));
  EXPECT_FALSE(fs::exists(DataFile("kestrun_website.zip.txt")));
  // Only a name ending in website.zip is unpacked at all.
  extractZipFile(std::wstring(kProgramFolder) + L"other.zip");
  EXPECT_NE(ReadBytes(programDir_ + "/log/Logic.log").find("extractZipFile :" + win32::WideToUtf8(kProgramFolder) + "other.zip"),
            std::string::npos);
}

TEST_F(WebsiteTest, PageServerServesTheUnpackedPagesUntilEndedByName) {
  fs::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Haldrum.exe", programDir_ + "/Haldrum.exe");
  MakeArchive({{L"index.html", "<html>packed page</html>"}});
  CLogicHelper::UpdateLocalWebsite();
  ASSERT_TRUE(DirectoryExists(L"C:\\ProgramData\\Kestrun_Person\\cef_temp"));
  CLogicHelper::SetLocalWebServerAddress(L"127.0.0.1:0");  // a free port, reported in its record
  CLogicHelper::StartLocalWebServer();
  DWORD pid = CLogicHelper::LocalWebServerPid();
  ASSERT_NE(pid, 0u);
  // Its record: "<pid>|<working folder>|<port>|-a|<address>|<folder>".
  std::string record;
  for (int i = 0; i < 2000 && record.empty(); ++i) {
    record = ReadBytes(root_ + "/sim/haldrum.log");
    if (record.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(record.empty());
  std::vector<std::string> fields;
  std::stringstream ss(record.substr(0, record.find('\n')));
  for (std::string f; std::getline(ss, f, '|');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0], std::to_string(pid));
  EXPECT_EQ(fields[1], programDir_);
  EXPECT_EQ(fields[3], "-a");
  EXPECT_EQ(fields[4], "127.0.0.1:0");
  EXPECT_EQ(fields[5], "C:\\ProgramData\\Kestrun_Person\\cef_temp");

  std::string body;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + fields[2] + "/index.html";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "<html>packed page</html>");

  KillProcessesByName(L"Haldrum.exe");
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !win32::ProcessAlive(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
  if (!gone && pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace dctest
