// The account at rest: after every road that reads or writes "datacenter\user.info" (page
// login, automatic login, its refusal, a nickname change, logout, and a start over an older
// client's file) the token, the mobile number and the client's address are nowhere in the
// data folder's bytes, the account file is the user's alone (0600 in 0700 folders) and valid
// UTF-8, and what was sealed opens to the values the client works with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>

#include "../ui/mainframe_fixture.h"
#include "web/ccenterwnd.h"
#include "web/cloginwnd.h"
#include "../ui/mainframe_access.h"

namespace {

using mftest::Drain;
using mftest::ReadBytes;
namespace fs = std::filesystem;

// An older client's account file: secrets in the clear, the provider in code page 936 ("电信"),
// readable by everyone.
const char kOlderFile[] =
    "{\n   \"account_token\" : \"tok-OLD-SECRET\",\n   \"avata\" : \"\",\n   \"client_ip_info\" : {\n"
    "      \"ip\" : \"10.9.8.7\",\n      \"isp\" : \"\xB5\xE7\xD0\xC5\"\n   },\n   \"is_bind\" : 1,\n"
    "   \"kestrun_number\" : 4321,\n   \"mobile_num\" : \"13700001111\",\n   \"nickname\" : \"Old\"\n}\n";
const char* const kSecrets[] = {"tok-OLD-SECRET", "13700001111", "10.9.8.7",        // the older file's
                                "tok-PAGE-SECRET", "13912345678", "10.1.2.3",       // the page login's
                                "13800000000", "2000-01-01"};                       // the service's reply

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool ValidUtf8(const std::string& s) {
  return s.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0;
}

class AccountFileTest : public mftest::MainFrameTest {
 protected:
  std::wstring AccountFile() { return dc_->m_userSession.GetDataRoot() + L"datacenter\\user.info"; }

  // A start of the client over an older install: the older file, folders and file readable by
  // everyone; the data root probed again, as a start does.
  void OlderInstall() {
    mftest::WriteBytes(DataFile("user.info"), kOlderFile);
    fs::permissions(DataFile("user.info"), fs::perms(0644));
    fs::permissions(programDir_ + "/datacenter", fs::perms(0755));
    fs::permissions(programDir_, fs::perms(0755));
    dc_->m_userSession.m_dataRoot.clear();
    dc_->m_userSession.GetDataRoot();
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr = CUserMgr();
    dc_->m_userMgr.m_accountFile = AccountFile();
  }
  // The start-up's read of the account file.
  void LoadAccount() {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.init(AccountFile());
  }

  void ExpectNothingInTheClear(const std::string& road) {
    SCOPED_TRACE(road);
    Drain(THREAD_PROTO);
    const std::string file = ReadBytes(DataFile("user.info"));
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(ValidUtf8(file)) << file;
    EXPECT_EQ(ModeOf(DataFile("user.info")), 0600u);
    EXPECT_EQ(ModeOf(programDir_ + "/datacenter"), 0700u);
    EXPECT_EQ(ModeOf(programDir_), 0700u);
    for (const auto& entry : fs::directory_iterator(programDir_ + "/datacenter")) {
      if (!entry.is_regular_file()) continue;
      // Every file the client made there is the user's alone.
      EXPECT_EQ(ModeOf(entry.path().string()), 0600u) << entry.path().filename();
      const std::string bytes = ReadBytes(entry.path().string());
      for (const char* secret : kSecrets)
        EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path().filename() << " holds " << secret;
    }
    for (const char* log : {"log/umain.log", "log/Logic.log"}) {
      const std::string text = Log(log);
      for (const char* secret : {"tok-OLD-SECRET", "tok-PAGE-SECRET", "13700001111", "13912345678"})
        EXPECT_EQ(text.find(secret), std::string::npos) << log << " holds " << secret;
    }
  }
  // The file as the next start reads it.
  CUserMgr ReadBack() {
    CUserMgr user;
    user.init(AccountFile());
    return user;
  }
};

TEST_F(AccountFileTest, AnOlderFileIsSealedAtTheFirstStart) {
  OlderInstall();
  LoadAccount();
  ExpectNothingInTheClear("start over an older file");
  CUserMgr user = dc_->GetUserCopy();
  EXPECT_EQ(user.m_token, "tok-OLD-SECRET");
  EXPECT_TRUE(user.m_bLogin);
  EXPECT_EQ(user.mobile_num, L"13700001111");
  EXPECT_EQ(user.m_number, 4321);
  const std::string file = ReadBytes(DataFile("user.info"));
  EXPECT_NE(file.find("\"isp\" : \"电信\""), std::string::npos) << file;  // code page 936 made UTF-8
  EXPECT_NE(file.find("\"nickname\" : \"Old\""), std::string::npos) << file;  // the nickname stays plain
  EXPECT_NE(Log("log/Logic.log").find("CUserMgr::init  older account file sealed"), std::string::npos);
  // Once: the next start finds nothing to seal and leaves the file as it is.
  const std::string sealed = file;
  LoadAccount();
  EXPECT_EQ(ReadBytes(DataFile("user.info")), sealed);
  EXPECT_EQ(ReadBack().m_token, "tok-OLD-SECRET");
}

TEST_F(AccountFileTest, EveryRoadLeavesTheAccountSealedAndPrivate) {
  struct Row {
    const char* road;
    std::function<void(ui::test::Driver&)> run;
    const char* token_after;  // what the next start reads; "" for none
  };
  const Row rows[] = {
      {"page login",
       [&](ui::test::Driver& d) {
         CMainFrameHost* main = MakeMain();
         main->ShowLoginWnd(false);
         for (int i = 0; i < 2; ++i) {
           Drain(THREAD_PROTO);
           nim_comp::CefManager::WaitForFetches(10000);
           d.Idle();
         }
         ASSERT_NE(Panes(main).m_pLoginWnd, nullptr);
         Panes(main).m_pLoginWnd->GetBrowser()->RaisePageCall(
             L"CallCplusLogin",
             "{\"message\":{\"operation\":\"afterlogin\",\"data\":{\"account_token\":\"tok-PAGE-SECRET\","
             "\"nickname\":\"新名\",\"kestrun_number\":88,\"mobile_num\":\"13912345678\"},"
             "\"client_ip_info\":{\"ip\":\"10.1.2.3\",\"isp\":\"电信\"}}}");
         Drain(THREAD_PROTO);
         d.Idle();
       },
       "tok-PAGE-SECRET"},
      {"automatic login",
       [&](ui::test::Driver& d) {
         LoadAccount();
         dc_->m_clientConfig.SetAutoLogin();
         CMainFrameHost* main = MakeMain();
         d.Advance(500);
         Drain(THREAD_PROTO);
         d.Idle();
         EXPECT_TRUE(main->m_bLoggedIn);
         CLogicHelper::GetUpdateTime(dc_->GetUserCopy().m_token);  // the membership reply kept too
       },
       "tok-OLD-SECRET"},
      {"automatic login refused",
       [&](ui::test::Driver& d) {
         sim_.Edit([](simsvc::State& s) { s.ssoCodes.push_back({"tok-OLD-SECRET", 400006}); });
         LoadAccount();
         dc_->m_clientConfig.SetAutoLogin();
         CMainFrameHost* main = MakeMain();
         d.Advance(500);
         Drain(THREAD_PROTO);
         d.Idle();
         EXPECT_FALSE(main->m_bLoggedIn);
         EXPECT_FALSE(dc_->GetUserCopy().m_bLogin);
       },
       "tok-OLD-SECRET"},
      {"nickname change",
       [&](ui::test::Driver& d) {
         SignIn("tok-OLD-SECRET");  // signed in, the file not read again (an older one on disk)
         CMainFrameHost* main = MakeMain();
         main->ShowWindow(true, false);
         main->AfterLogin();
         main->ShowCenterWnd();
         // The window opens when its web token is back from the protocol thread.
         Drain(THREAD_PROTO);
         for (int i = 0; i < 3; ++i) {
           nim_comp::CefManager::WaitForFetches(10000);
           d.Idle();
         }
         ASSERT_NE(Panes(main).m_pCenterWnd, nullptr);
         Panes(main).m_pCenterWnd->GetBrowser()->RaisePageCall(
             L"CallCplusCenter", "{\"message\":{\"operation\":\"changenickname\",\"nickname\":\"改名\"}}");
         EXPECT_NE(ReadBytes(DataFile("user.info")).find("改名"), std::string::npos);
       },
       "tok-OLD-SECRET"},
      {"logout",
       [&](ui::test::Driver& d) {
         LoadAccount();
         CMainFrameHost* main = MakeMain();
         main->AfterLogin();
         main->Logout();
         Drain(THREAD_PROTO);
         d.Idle();
         EXPECT_FALSE(dc_->GetUserCopy().m_bLogin);
       },
       "tok-OLD-SECRET"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.road);
    sim_.Edit([](simsvc::State& s) { s.ssoCodes.clear(); });
    OlderInstall();
    OnUi([&](ui::test::Driver& d) { r.run(d); });
    um_->ResetForTest();
    ExpectNothingInTheClear(r.road);
    EXPECT_EQ(ReadBack().m_token, r.token_after);
    if (std::string(r.road) == "page login") {
      CUserMgr user = ReadBack();
      EXPECT_EQ(user.mobile_num, L"13912345678");
      EXPECT_EQ(user.m_userName, L"新名");
    }
  }
}

}  // namespace
