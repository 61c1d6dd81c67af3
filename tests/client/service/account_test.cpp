// The account record and its file "datacenter\user.info".
#include <filesystem>
#include <regex>

#include "service_dc_fixture.h"

namespace svctest {
namespace {

class AccountTest : public ServiceDcTest {
 protected:
  std::wstring File() { return std::wstring(dctest::kProgramFolder) + L"datacenter\\user.info"; }
  std::string FileBytes() { return dctest::ReadBytes(DataFile("user.info")); }
  // A sealed value is new on every Save: the golden text holds a placeholder.
  static std::string MaskToken(const std::string& text) {
    return std::regex_replace(text, std::regex("\"dpapi:[A-Za-z0-9+/=]+\""), "\"<protected>\"");
  }
};

TEST_F(AccountTest, SaveWritesTheStyledFileWithAProtectedToken) {
  CUserMgr user;
  user.m_accountFile = File();
  user.m_token = "tok-golden";
  user.m_number = 42;
  user.m_userName = L"张三";
  user.mobile_num = L"13800000000";
  user.m_downAvatarPath = L"C:\\data\\avata.png";
  user.expired_time_second = L"86400";
  user.ip = L"1.2.3.4";
  user.isp = L"电信";
  user.in_line_type = 2;
  user.latitude = 30.5;
  user.m_storedExperienceExpiry = "2026-01-01";
  user.Save();
  EXPECT_TRUE(user.m_bLogin);
  const std::string golden =
      "{\n"
      "   \"account_token\" : \"<protected>\",\n"
      "   \"avata\" : \"C:\\\\data\\\\avata.png\",\n"
      "   \"client_ip_info\" : {\n"
      "      \"city_name_cn\" : \"\",\n"
      "      \"city_name_en\" : \"\",\n"
      "      \"city_name_iso_code\" : \"\",\n"
      "      \"city_town_name_cn\" : \"\",\n"
      "      \"city_town_name_en\" : \"\",\n"
      "      \"country_iso_code\" : \"\",\n"
      "      \"country_name_cn\" : \"\",\n"
      "      \"country_name_en\" : \"\",\n"
      "      \"in_line_type\" : 2,\n"
      "      \"ip\" : \"<protected>\",\n"
      "      \"isp\" : \"\xE7\x94\xB5\xE4\xBF\xA1\",\n"
      "      \"latitude\" : 30.5,\n"
      "      \"longitude\" : 0.0\n"
      "   },\n"
      "   \"expired_time_second\" : \"86400\",\n"
      "   \"heart_beat_interval\" : 0,\n"
      "   \"is_bind\" : 0,\n"
      "   \"is_pay_user\" : 1,\n"
      "   \"kestrun_number\" : 42,\n"
      "   \"mobile_num\" : \"<protected>\",\n"
      "   \"nickname\" : \"\xE5\xBC\xA0\xE4\xB8\x89\"\n"
      "}\n";
  EXPECT_EQ(MaskToken(FileBytes()), golden);
  // Texts are UTF-8; the token, the mobile number and the address are sealed.
  for (const char* secret : {"tok-golden", "13800000000", "1.2.3.4"}) EXPECT_EQ(FileBytes().find(secret), std::string::npos);
  EXPECT_EQ(FileBytes().find("experience_expiry_time"), std::string::npos);  // read, never written

  CUserMgr back;
  back.init(File());
  EXPECT_TRUE(back.m_bLogin);
  EXPECT_EQ(back.m_token, "tok-golden");
  EXPECT_EQ(back.m_number, 42);
  EXPECT_EQ(back.m_userName, L"张三");
  EXPECT_EQ(back.m_avatarPath, L"C:\\data\\avata.png");  // the avatar file became the address
  EXPECT_EQ(back.m_downAvatarPath, std::wstring(dctest::kProgramFolder) + L"datacenter\\avata.png");
  EXPECT_EQ(back.expired_time_second, L"86400");
  EXPECT_EQ(back.mobile_num, L"13800000000");
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(programDir_ + "/datacenter")) {
    files += entry.path().filename().string().find("user.info") == 0 ? 1 : 0;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(AccountTest, InitTable) {
  struct Row {
    std::string name;
    std::string bytes;  // "" : no file
    bool login;
    std::wstring nickname;
    int32_t number;
    bool fileKept;
  };
  std::vector<Row> rows = {
      {"no file", "", false, L"", 0, false},
      {"empty token", "{\"account_token\":\"\",\"kestrun_number\":7,\"nickname\":\"n\"}", false, L"n", 7, true},
      {"older plain token", "{\"account_token\":\"plain-tok\",\"kestrun_number\":\"8\"}", true, L"", 8, true},
      {"mobile as nickname", "{\"account_token\":\"t\",\"nickname\":\"\",\"mobile_num\":\"139\"}", true, L"139", 0, true},
      {"comments allowed", "{ // note\n\"account_token\":\"t\",\"is_pay_user\":0}", true, L"", 0, true},
      {"not JSON: deleted", "{broken", false, L"", 0, false},
      {"damaged protected token", "{\"account_token\":\"dpapi:AAAA\"}", false, L"", 0, true},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(DataFile("user.info"));
    if (!row.bytes.empty()) dctest::WriteBytes(DataFile("user.info"), row.bytes);
    CUserMgr user;
    user.init(File());
    EXPECT_EQ(user.m_bLogin, row.login) << row.name;
    EXPECT_EQ(user.m_userName, row.nickname) << row.name;
    EXPECT_EQ(user.m_number, row.number) << row.name;
    EXPECT_EQ(std::filesystem::exists(DataFile("user.info")), row.fileKept) << row.name;
    EXPECT_EQ(user.m_accountFile, File()) << row.name;
  }
  // An older plain token is sealed right where it is read, the rest of the file kept.
  dctest::WriteBytes(DataFile("user.info"), "{\"account_token\":\"plain-tok\",\"other\":1}");
  CUserMgr user;
  user.init(File());
  EXPECT_EQ(user.m_token, "plain-tok");
  EXPECT_EQ(FileBytes().find("plain-tok"), std::string::npos);
  EXPECT_NE(FileBytes().find("\"other\" : 1"), std::string::npos);
  CUserMgr again;
  again.init(File());
  EXPECT_EQ(again.m_token, "plain-tok");
  // A JSON text that is not an object is no account file: deleted like one that is not JSON.
  dctest::WriteBytes(DataFile("user.info"), "[\"account_token\"]");
  CUserMgr listed;
  listed.init(File());
  EXPECT_FALSE(listed.m_bLogin);
  EXPECT_FALSE(std::filesystem::exists(DataFile("user.info")));
}

TEST_F(AccountTest, SetNicknameAndClear) {
  CUserMgr user;
  user.m_accountFile = File();
  user.SetNickname(L"新名字");  // no file: nothing changes
  EXPECT_EQ(user.m_userName, L"");
  EXPECT_FALSE(std::filesystem::exists(DataFile("user.info")));
  user.m_token = "t";
  user.m_number = 9;
  user.Save();
  user.SetNickname(L"新名字");
  EXPECT_EQ(user.m_userName, L"新名字");
  CUserMgr back;
  back.init(File());
  EXPECT_EQ(back.m_userName, L"新名字");
  EXPECT_EQ(back.m_token, "t");

  user.m_webToken = "w";
  user.m_brealnameauth = true;
  user.rebuy_log_id = 5;
  user.price_id = 6;
  user.m_rebuyExpireTime = L"2099-01-01 00:00:00";
  user.m_avatarPath = L"https://res.kestrun.com/avatar/a.png";
  user.Clear();
  EXPECT_FALSE(user.m_bLogin);
  EXPECT_EQ(user.m_token, "");
  EXPECT_EQ(user.m_webToken, "");
  EXPECT_FALSE(user.m_brealnameauth);
  EXPECT_EQ(user.rebuy_log_id, 0);
  EXPECT_EQ(user.price_id, 0);
  EXPECT_EQ(user.m_rebuyExpireTime, L"");
  // Kept: the exit path saves the bound games of this number after the logout.
  EXPECT_EQ(user.m_number, 9);
  EXPECT_EQ(user.m_userName, L"新名字");
  EXPECT_EQ(user.m_avatarPath, L"https://res.kestrun.com/avatar/a.png");
}

}  // namespace
}  // namespace svctest
