// The coded call frame, the probe, the server time and the sign-in operations against the
// stand-in service; events on the UI loop thread.
#include <filesystem>

#include "../../support/machine_zone.h"
#include "service_dc_fixture.h"
#include "sim_codec.h"

namespace svctest {
namespace {

using simsvc::Answer;

class SignInTest : public ServiceDcTest {};

TEST_F(SignInTest, FailedTryThenSuccessPostsOneEventAndLaterTriesUseTheDnsList) {
  UseApiHost("api.kestrun.com");
  ObserveTransfers();
  sim_.Script("POST", "/client/sso", Answer::Empty());
  CLogicHelper::GetWebToken("tok-frame-1");
  EXPECT_EQ(EventsOf(EVN_ACCOUNT_PAGES_RELOAD).size(), 1u);
  EXPECT_EQ(EventIds(), (std::vector<int32_t>{EVN_ACCOUNT_PAGES_RELOAD}));
  EXPECT_EQ(Observed(), (std::vector<std::string>{"HttpPostJson https://api.kestrun.com/client/sso",
                                                  "HttpPostJson https://api.kestrun.com/client/sso dns"}));
  EXPECT_EQ(LogLines("CLogicHelper::GetWebToken  net error."), 1);
  EXPECT_EQ(dc_->GetUserCopy().m_webToken, "web-tok-frame-1");
  auto requests = sim_.Requests("/client/sso");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].json, "{\"account_token\":\"tok-frame-1\"}\n");
}

TEST_F(SignInTest, ThreeFailedTriesUndecodableRepliesAndNoSinkPostNothing) {
  UseApiHost("api.kestrun.com");
  for (int i = 0; i < 3; ++i) sim_.Script("POST", "/client/sso", Answer::Empty());
  CLogicHelper::GetWebToken("tok-frame-2");
  EXPECT_EQ(LogLines("CLogicHelper::GetWebToken  net error."), 3);
  EXPECT_EQ(sim_.Count("/client/sso"), 3);
  sim_.Script("POST", "/client/sso", Answer::Json("{\"code\":0,\"data\":{\"account_token\":\"x\"}}"));  // not coded
  CLogicHelper::GetWebToken("tok-frame-2");
  EXPECT_EQ(LogLines("CLogicHelper::GetWebToken  PraseBase  error."), 1);
  EXPECT_EQ(LogLines("CLogicHelper::GetWebToken  <---"), 2);
  EXPECT_TRUE(EventIds().empty());
  dctest::RunOn(THREAD_UI, [this] { dc_->m_pEvnCallBack = nullptr; });
  CLogicHelper::GetWebToken("tok-frame-2");  // a good reply, but nobody to tell
  EXPECT_EQ(sim_.Count("/client/sso"), 5);
  dctest::Drain(THREAD_UI);
  EXPECT_TRUE(sink_.Events().empty());
}

TEST_F(SignInTest, ProbeAndSystemTimeTables) {
  struct ProbeRow {
    Answer answer;
    bool expected;
  };
  for (const ProbeRow& row : {ProbeRow{Answer::Json("{\"code\":0,\"data\":{\"Time\":1}}"), true},
                              ProbeRow{Answer::Json("ok"), false}, ProbeRow{Answer::Empty(), false},
                              ProbeRow{Answer::Truncated("{\"time\":1, \"more\":"), false},
                              ProbeRow{Answer::Status(500, "<html>no</html>"), false}}) {
    sim_.Script("GET", "/tools/system_time", row.answer);
    EXPECT_EQ(CLogicHelper::ProbeApiHost(L"https://api2.kestrun.com/"), row.expected) << row.answer.body;
  }
  EXPECT_FALSE(CLogicHelper::ProbeApiHost(L"https://nohost.kestrun.com/"));
  UseApiHost("api.kestrun.com");
  struct TimeRow {
    Answer answer;
    int result;
    std::string text;
  };
  for (const TimeRow& row : {TimeRow{Answer::Json("{\"data\":{\"time\":\" 2026-1-2 3:4:5 \"}}"), 0, "2026-1-2 3:4:5"},
                             TimeRow{Answer::Json("{\"code\":0}"), 0, ""}, TimeRow{Answer::Json("not json"), 0, ""},
                             TimeRow{Answer::Json("{\"data\":\"2026\"}"), -1, "untouched"},
                             TimeRow{Answer::Truncated("{\"data\":"), -1, "untouched"}}) {
    sim_.Script("GET", "/tools/system_time", row.answer);
    std::string text = "untouched";
    EXPECT_EQ(CLogicHelper::GetSysTime(text), row.result) << row.answer.body;
    EXPECT_EQ(text, row.text) << row.answer.body;
  }
}

TEST_F(SignInTest, WebTokenCodes) {
  UseApiHost("api.kestrun.com");
  struct Row {
    std::string reply;
    int32_t event;  // 0: none
    std::string webToken;
    bool errorLine;
  };
  std::vector<Row> rows = {
      {"{\"code\":0,\"data\":{\"account_token\":\"web-1\"}}", EVN_ACCOUNT_PAGES_RELOAD, "web-1", false},
      {"{\"code\":0,\"data\":{\"account_token\":\"\"}}", 0, "", true},
      {"{\"code\":400006,\"msg\":\"bad\"}", EVN_LOGOUT, "", false},
      {"{\"code\":400007}", EVN_LOGOUT, "", false},
      {"{\"code\":400334}", EVN_LOGIN_ELSEWHERE, "", false},
      {"{\"code\":400816}", EVN_LOGIN_EXPIRED, "", false},
      {"{\"code\":500,\"data\":{\"account_token\":\"web-9\"}}", 0, "web-9", true},
  };
  size_t errors = 0;
  for (const Row& row : rows) {
    size_t before = sink_.Events().size();
    sim_.Script("POST", "/client/sso", Answer::Coded(row.reply));
    CLogicHelper::GetWebToken("tok-code");
    dctest::Drain(THREAD_UI);
    auto events = sink_.Events();
    if (row.event == 0) {
      EXPECT_EQ(events.size(), before) << row.reply;
    } else {
      ASSERT_EQ(events.size(), before + 1) << row.reply;
      EXPECT_EQ(events.back().id, row.event) << row.reply;
      EXPECT_EQ(events.back().lParam, 0);
    }
    EXPECT_EQ(dc_->GetUserCopy().m_webToken, row.webToken) << row.reply;
    errors += row.errorLine ? 1 : 0;
    EXPECT_EQ(LogLines("CLogicHelper::GetWebToken  nCode =. "), static_cast<int>(errors)) << row.reply;
  }
}

// The web-token request answers with the reply's code, so that an opener can tell a refused
// account's token from a given one; -1 when no reply could be read.
TEST_F(SignInTest, WebTokenReturnsTheReplysCode) {
  UseApiHost("api.kestrun.com");
  struct Row {
    Answer answer;
    int tries;  // answers scripted
    int32_t code;
  };
  const Row rows[] = {
      {Answer::Coded("{\"code\":0,\"data\":{\"account_token\":\"web-1\"}}"), 1, 0},
      {Answer::Coded("{\"code\":400334}"), 1, 400334},
      {Answer::Coded("{\"code\":400816}"), 1, 400816},
      {Answer::Coded("{\"code\":400007}"), 1, 400007},
      {Answer::Json("{\"code\":0,\"data\":{\"account_token\":\"x\"}}"), 1, -1},  // not coded: no parse
      {Answer::Empty(), 3, -1},                                                   // three failed tries
  };
  for (const Row& r : rows) {
    for (int i = 0; i < r.tries; ++i) sim_.Script("POST", "/client/sso", r.answer);
    EXPECT_EQ(CLogicHelper::GetWebToken("tok-code"), r.code) << r.answer.body;
  }
}

TEST_F(SignInTest, MembershipTable) {
  kestest::ScopedProcessZone process_zone("UTC0");  // the machine's zone decides, not the process's
  UseApiHost("api.kestrun.com");
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.m_serverTime = 5;
  }
  struct Row {
    std::string data;
    Answer timeAnswer;
    int32_t remain;
    bool dated;
    bool verified;
    int32_t serverTime;
  };
  int64_t serverTime = ParseDateTime("2026-12-13 12:00:00");
  std::vector<Row> rows = {
      {"{\"expired_time_stamp\":86400,\"is_auth_identity\":1,\"user_birthday\":\"2000-01-01\"}",
       Answer::Json("{\"data\":{\"time\":\"2026-12-13 12:00:00\"}}"), 86400, true, true, static_cast<int32_t>(serverTime)},
      {"{\"expired_time_stamp\":0,\"is_auth_identity\":2}", Answer::Truncated("{\"data\":"), 0, false, false,
       static_cast<int32_t>(serverTime)},  // a failing time request keeps the old server time
      {"{\"expired_time_stamp\":-5}", Answer::Json("{\"data\":{\"time\":\"2027-1-1 0:0:0\"}}"), 0, false, false,
       static_cast<int32_t>(ParseDateTime("2027-1-1 0:0:0"))},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    sim_.Script("POST", "/client/updatetime", Answer::Coded("{\"code\":0,\"data\":" + row.data + "}"));
    sim_.Script("GET", "/tools/system_time", row.timeAnswer);
    int64_t before = time(nullptr);
    CLogicHelper::GetUpdateTime("tok-member");
    int64_t after = time(nullptr);
    EXPECT_EQ(EventsOf(EVN_USERINFO_UPDATE).size(), i + 1);
    CUserMgr user = dc_->GetUserCopy();
    EXPECT_EQ(user.m_remainTime, row.remain) << i;
    EXPECT_EQ(user.m_brealnameauth, row.verified) << i;
    EXPECT_EQ(user.m_serverTime, row.serverTime) << i;
    STExpiredTime record;
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      record = dc_->m_userSession.m_expiredTime;
    }
    if (row.dated) {
      EXPECT_GE(record.expiry_moment, before + 86400);
      EXPECT_LE(record.expiry_moment, after + 86400);
      EXPECT_EQ(record.expiry_date, FormatDate(record.expiry_moment));
      EXPECT_EQ(record.expiry_date.size(), 10u);
      EXPECT_EQ(user.m_birthday, "2000-01-01");
    } else {
      EXPECT_EQ(record.expiry_moment, 0) << i;
      EXPECT_EQ(record.expiry_date, "") << i;
    }
    EXPECT_NE(record.reply_tick_ms, 0u);
  }
  EXPECT_EQ(sim_.Requests("/client/updatetime")[0].json, "{\"account_token\":\"tok-member\"}\n");
  // The last reply is kept with the member's mobile number and birthday sealed.
  sim_.Script("POST", "/client/updatetime",
              Answer::Coded("{\"code\":0,\"data\":{\"expired_time_stamp\":1,\"mobile_num\":\"13800000000\","
                            "\"user_birthday\":\"2000-01-01\"}}"));
  CLogicHelper::GetUpdateTime("tok-member");
  const std::string kept = dctest::ReadBytes(DataFile("UptadeTime.txt"));
  EXPECT_NE(kept.find("\"expired_time_stamp\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"mobile_num\":\"dpapi:"), std::string::npos) << kept;
  for (const char* secret : {"13800000000", "2000-01-01"}) EXPECT_EQ(kept.find(secret), std::string::npos) << kept;
  // The same moment gives another date in another zone of the machine, whatever TZ the process has.
  for (const char* tz : {"UTC0", "NPT-5:45"}) {
    kestest::ScopedProcessZone other(tz);
    kestest::SetMachineZone(kestest::FixedZone(L"UTC", 0));
    EXPECT_EQ(FormatDate(1700000000 - 3600 * 23), "2023-11-13") << tz;
    std::filesystem::remove(root_ + "/machine/timezone");  // the fresh machine's China Standard Time
    EXPECT_EQ(FormatDate(1700000000 - 3600 * 23), "2023-11-14") << tz;
  }
}

TEST_F(SignInTest, QrCodeRequestCarriesTheServerTimeAndIsSkippedWithoutIt) {
  UseApiHost("api.kestrun.com");
  CLogicHelper::GetQrCodeUrl();
  ASSERT_EQ(EventsOf(EVN_QRCODE_READY).size(), 1u);
  auto requests = sim_.Requests("/client/login/qrcode/url");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json, "{\"request_time\":\"2026-12-13 12:00:00\"}\n");
  std::string agent;
  for (const auto& h : requests[0].headers) {
    if (h.first == "User-Agent") agent = h.second;
  }
  EXPECT_EQ(agent, "RequestTime/2026-12-13 12:00:00");
  CUserMgr user = dc_->GetUserCopy();
  EXPECT_EQ(user.m_qrCode.qrcode, sim_.Snapshot().qrCode);
  EXPECT_EQ(user.m_qrCode.scene_str, "scene-1");
  EXPECT_EQ(user.m_qrCode.code, 0);

  sim_.Script("GET", "/tools/system_time", Answer::Truncated("{\"data\":"));
  CLogicHelper::GetQrCodeUrl();
  EXPECT_EQ(sim_.Count("/client/login/qrcode/url"), 1);
  EXPECT_EQ(LogLines("CLogicHelper::GetQrCodeUrl  GetSysTime error"), 1);
  EXPECT_EQ(EventsOf(EVN_QRCODE_READY).size(), 1u);
}

TEST_F(SignInTest, AvatarTable) {
  ObserveTransfers();
  std::wstring file = std::wstring(dctest::kProgramFolder) + L"datacenter\\avata.png";
  struct Row {
    std::wstring url;
    bool event;
  };
  std::vector<Row> rows = {{L"//res.kestrun.com/avatar/a.png", true},   // "http:" put in front
                           {L"https://res.kestrun.com/avatar/b.png", true},
                           {L"https://res.kestrun.com/avatar/missing.png", false},
                           {L"https://nohost.kestrun.com/avatar/c.png", false},
                           {L"", false}};
  size_t events = 0;
  for (const Row& row : rows) {
    CLogicHelper::DownloadUserAvatar(row.url, file);
    events += row.event ? 1 : 0;
    EXPECT_EQ(EventsOf(EVN_AVATAR_READY).size(), events) << WideToUtf8(row.url);
  }
  EXPECT_TRUE(IsLoadableImageFile(file));  // the good avatar stays after the failures
  auto first = sim_.Requests("/avatar/a.png");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].host, "res.kestrun.com");
  ASSERT_FALSE(Observed().empty());
  EXPECT_EQ(Observed()[0], "DownLoadFile http://res.kestrun.com/avatar/a.png");  // plain http, as the address said
  EXPECT_EQ(LogLines("CLogicHelper::DownloadUserAvatar   error."), 3);
}

TEST_F(SignInTest, UserInfoCommand) {
  CUserMgr user;
  std::string out;
  ASSERT_TRUE(CProtoHelper::MakeUserInfoCommand(out, user, ""));
  EXPECT_EQ(out.find("username"), std::string::npos);
  EXPECT_EQ(out.find("userid"), std::string::npos);
  EXPECT_EQ(out.find("token"), std::string::npos);
  user.m_token = "t1";
  user.m_number = 42;
  user.m_userName = L"张三";
  ASSERT_TRUE(CProtoHelper::MakeUserInfoCommand(out, user, "https://res.kestrun.com/pic"));
  EXPECT_EQ(out.rfind("{\"basepath\":\"C:\\\\Program Files (x86)\\\\Kestrun\\\\datacenter\\\\\",", 0), 0u) << out;
  EXPECT_NE(out.find("\"evn\":\"userinfo\",\"picbaseurl\":\"https://res.kestrun.com/pic\",\"token\":\"t1\",\"userid\":42,"
                     "\"username\":\"张三\"}\n"),
            std::string::npos)
      << out;
}

TEST_F(SignInTest, NoLogOrStderrCarriesTokensOrTheTicket) {
  const std::string token = "SECRET-ACCOUNT-TOKEN-77";
  const std::string ticket = "TICKET-QR-SECRET-88";
  sim_.Edit([&](simsvc::State& s) {
    s.qrCode = ticket;
    s.ssoCodes.push_back({token, 123});  // an unknown code: the error path logs
  });
  std::string stderrFile = root_ + "/stderr.txt";
  {
    StderrCapture capture(stderrFile);
    UseApiHost("api.kestrun.com");
    CLogicHelper::GetWebToken(token);
    sim_.Script("POST", "/client/sso", Answer::Coded("{\"code\":0,\"data\":{\"account_token\":\"" + token + "-web\"}}"));
    CLogicHelper::GetWebToken(token);
    CLogicHelper::GetUpdateTime(token);
    CLogicHelper::GetQrCodeUrl();
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr.m_token = token;
      dc_->m_userMgr.m_accountFile = std::wstring(dctest::kProgramFolder) + L"datacenter\\user.info";
      dc_->m_userMgr.Save();
    }
    CLogicHelper::GetCheckRebuy();
    CLogicHelper::UpdateCardRebuy();
    CLogicHelper::DownloadUserAvatar(L"https://nohost.kestrun.com/a.png",
                                     std::wstring(dctest::kProgramFolder) + L"datacenter\\secret.png");
    dctest::Drain(THREAD_LOG);
  }
  std::vector<std::string> secrets = {token, ticket, simsvc::EncodeBody("{\"account_token\":\"" + token + "\"}\n")};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path().string();
    if (path.find("/log/") == std::string::npos && path.find("stderr") == std::string::npos &&
        path.find("user.info") == std::string::npos) {
      continue;
    }
    std::string text = dctest::ReadBytes(path);
    for (const std::string& secret : secrets) EXPECT_TRUE(Lacks(text, secret, path));
  }
  EXPECT_FALSE(dctest::ReadBytes(programDir_ + "/log/Logic.log").empty());
}

}  // namespace
}  // namespace svctest
