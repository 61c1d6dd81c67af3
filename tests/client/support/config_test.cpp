#include "support/config.h"

#include <atomic>
#include <thread>

#include "../../support/stopped_writer.h"
#include "../base/machine_root.h"
#include "base/logger.h"
#include "datacenter/shareddef.h"

namespace {

// The data center fixes its data root once per process, so this program keeps one simulated
// machine for all its cases and empties the settings files and the registry before each case.
class ClientConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new kestest::ScopedMachineRoot("cfg", kestest::ScopedMachineRoot::kPrivate, kestest::MemoryTempBase());
    root_ = &machine_->path();
    ASSERT_FALSE(root_->empty());
    machine_->SetProgram();
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
    root_ = nullptr;
  }
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(Folder() + "/datacenter", ec);
    std::filesystem::remove_all(Folder() + "/plugin", ec);
    std::filesystem::remove(Folder() + "/config.ini", ec);
    std::filesystem::remove(Folder() + "/main.log", ec);
    std::filesystem::remove_all(*root_ + "/registry", ec);
    std::filesystem::create_directories(Folder() + "/datacenter");
    InitLogConfig();
  }
  static std::string Folder() { return win32::MapPath(testroot::kExeFolder); }
  static std::wstring DataRoot() { return testroot::kExeFolder; }
  static std::wstring SettingFile() { return DataRoot() + L"datacenter\\local_setting.ini"; }

  static std::vector<std::wstring> KeysOf(const std::wstring& file, const wchar_t* section) {
    std::vector<wchar_t> buffer(8192);
    DWORD n = GetPrivateProfileStringW(section, nullptr, L"", buffer.data(),
                                       static_cast<DWORD>(buffer.size()), file.c_str());
    std::vector<std::wstring> keys;
    for (DWORD i = 0; i < n;) {
      std::wstring key(buffer.data() + i);
      if (key.empty()) break;
      keys.push_back(key);
      i += static_cast<DWORD>(key.size()) + 1;
    }
    return keys;
  }
  static std::wstring Value(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
    wchar_t buffer[4096] = {0};
    GetPrivateProfileStringW(section, key, L"<missing>", buffer, 4096, file.c_str());
    return buffer;
  }
  static void SetChannel(REGSAM view, const wchar_t* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kestrun", 0, nullptr, 0,
                              KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (value) {
      std::wstring text = value;
      RegSetValueExW(key, L"src_channel", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }

  static kestest::ScopedMachineRoot* machine_;  // the program's one machine
  static const std::string* root_;
};
kestest::ScopedMachineRoot* ClientConfigTest::machine_ = nullptr;
const std::string* ClientConfigTest::root_ = nullptr;

TEST_F(ClientConfigTest, FreshRootGetsExactlyTheCreationKeys) {
  ClientConfig config;
  EXPECT_TRUE(config.Load());
  ASSERT_TRUE(config.WaitForWrites(60000));  // the first keys go through the store's writer
  const std::vector<std::wstring> expected = {
      L"autostart", L"close_min",       L"close_quit", L"close_warn",   L"accmodel",
      L"transmodel", L"notminddownload", L"auto_login", L"downloadpath", L"pluginpath"};
  EXPECT_EQ(KeysOf(SettingFile(), L"Setting_Info"), expected);
  EXPECT_EQ(KeysOf(SettingFile(), nullptr), std::vector<std::wstring>{L"Setting_Info"});
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"close_min"), L"1");
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"downloadpath"), DataRoot() + L"downloaded\\");
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"pluginpath"), DataRoot() + L"plugin\\");
  EXPECT_EQ(Value(DataRoot() + L"datacenter\\local_gamestartpath.ini", L"Start_Path", L"path_0"),
            L"C://test.exe");
  EXPECT_TRUE(std::filesystem::is_directory(Folder() + "/plugin"));
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/downloaded"));
  EXPECT_EQ(config.m_strConfigFile, DataRoot() + L"config.ini");
  EXPECT_TRUE(config.m_strProvCode.empty());

  SettingInfo info;
  config.GetSettingInfo(info);
  EXPECT_EQ(info.autostart, 0);
  EXPECT_EQ(info.close_min, 1);
  EXPECT_EQ(info.close_warn, 0);
  EXPECT_EQ(info.pluginpath, DataRoot() + L"plugin\\");
  WritePrivateProfileStringW(L"Setting_Info", L"autostart", nullptr, SettingFile().c_str());
  config.GetSettingInfo(info);
  EXPECT_EQ(info.autostart, 1);  // a missing key takes the read default

  // A second Load leaves an existing file as it is, even with keys missing.
  ClientConfig again;
  again.Load();
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"autostart"), L"<missing>");
}

TEST_F(ClientConfigTest, ValuesReadLikeTheCRuntime) {
  ClientConfig config;
  config.Load();
  ASSERT_TRUE(config.WaitForWrites(60000));
  struct Row {
    const wchar_t* key;
    const wchar_t* raw;  // null: key deleted
    int32_t SettingInfo::*field;
    int32_t expected;
  };
  const Row rows[] = {
      {L"autostart", L"12ab", &SettingInfo::autostart, 12},
      {L"autostart", L"", &SettingInfo::autostart, 1},
      {L"close_warn", L"", &SettingInfo::close_warn, 1},
      {L"close_quit", L"", &SettingInfo::close_quit, 0},
      {L"close_min", L"abc", &SettingInfo::close_min, 0},
      {L"close_min", nullptr, &SettingInfo::close_min, 1},
      {L"accmodel", L"-7", &SettingInfo::accmodel, -7},
      {L"transmodel", L"+5x", &SettingInfo::transmodel, 5},
      {L"client_adv_count", L"2147483647", &SettingInfo::client_adv_count, 2147483647},
      {L"active_is_show", nullptr, &SettingInfo::active_is_show, 0},
  };
  for (const Row& row : rows) {
    WritePrivateProfileStringW(L"Setting_Info", row.key, row.raw, SettingFile().c_str());
    SettingInfo info;
    config.GetSettingInfo(info);
    EXPECT_EQ(info.*row.field, row.expected) << row.key << " = " << (row.raw ? row.raw : L"(none)");
  }
}

SettingInfo MakeRecord(int k) {
  SettingInfo r;
  r.autostart = k;
  r.close_min = k + 1;
  r.close_quit = k + 2;
  r.close_warn = k + 3;
  r.accmodel = k + 4;
  r.transmodel = k + 5;
  r.notminddownload = k + 6;
  r.auto_login = k + 7;
  r.active_is_show = k + 8;
  r.client_adv_count = k + 9;
  r.recharge_adv_count = k + 10;
  r.loginafterheader_adv_count = k + 11;
  r.downloadpath = L"D:\\down" + std::to_wstring(k) + L"\\";
  r.pluginpath = L"D:\\插件" + std::to_wstring(k) + L"\\";
  r.active_show_time = L"2026-12-12 1" + std::to_wstring(k % 10);
  r.client_adv_time = L"c" + std::to_wstring(k);
  r.recharge_adv_time = L"r" + std::to_wstring(k);
  r.loginafterheader_adv_time = L"l" + std::to_wstring(k);
  return r;
}

void ExpectSameRecord(const SettingInfo& a, const SettingInfo& b) {
  EXPECT_EQ(a.autostart, b.autostart);
  EXPECT_EQ(a.close_min, b.close_min);
  EXPECT_EQ(a.close_quit, b.close_quit);
  EXPECT_EQ(a.close_warn, b.close_warn);
  EXPECT_EQ(a.accmodel, b.accmodel);
  EXPECT_EQ(a.transmodel, b.transmodel);
  EXPECT_EQ(a.notminddownload, b.notminddownload);
  EXPECT_EQ(a.auto_login, b.auto_login);
  EXPECT_EQ(a.active_is_show, b.active_is_show);
  EXPECT_EQ(a.client_adv_count, b.client_adv_count);
  EXPECT_EQ(a.recharge_adv_count, b.recharge_adv_count);
  EXPECT_EQ(a.loginafterheader_adv_count, b.loginafterheader_adv_count);
  EXPECT_EQ(a.downloadpath, b.downloadpath);
  EXPECT_EQ(a.pluginpath, b.pluginpath);
  EXPECT_EQ(a.active_show_time, b.active_show_time);
  EXPECT_EQ(a.client_adv_time, b.client_adv_time);
  EXPECT_EQ(a.recharge_adv_time, b.recharge_adv_time);
  EXPECT_EQ(a.loginafterheader_adv_time, b.loginafterheader_adv_time);
}

TEST_F(ClientConfigTest, SetThenGetRoundTripKeepsTheFileToken) {
  ClientConfig config;
  config.Load();
  ASSERT_TRUE(config.WaitForWrites(60000));
  WritePrivateProfileStringW(L"Setting_Info", L"token", L"tk中文", SettingFile().c_str());
  SettingInfo written = MakeRecord(40);
  written.token = "must not be written";
  config.SetSettingInfo(written);
  SettingInfo read;
  config.GetSettingInfo(read);
  ExpectSameRecord(read, written);
  EXPECT_EQ(read.token, "tk\xD6\xD0\xCE\xC4");  // the file's token, as GBK
  ASSERT_TRUE(config.WaitForWrites(60000));
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"token"), L"tk中文");
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"close_quit"), L"42");
  // No log line of the store carries the token.
  std::string log = testroot::ReadBytes(Folder() + "/main.log");
  EXPECT_EQ(log.find("tk"), std::string::npos);
  EXPECT_EQ(log.find("must not"), std::string::npos);
}

TEST_F(ClientConfigTest, StartPathVersionAutoLoginDns) {
  ClientConfig config;
  config.Load();
  ASSERT_TRUE(config.WaitForWrites(60000));
  const std::wstring startFile = DataRoot() + L"datacenter\\local_gamestartpath.ini";
  WritePrivateProfileStringW(L"Start_Path", L"path_-3", L"E:\\Game\\run.exe", startFile.c_str());
  std::wstring path = L"stale";
  config.GetGameStartPath(-3, path);
  EXPECT_EQ(path, L"E:\\Game\\run.exe");
  config.GetGameStartPath(3, path);
  EXPECT_EQ(path, L"");
  config.GetGameStartPath(0, path);
  EXPECT_EQ(path, L"C://test.exe");

  config.SetVersion(L"v1.2", true);
  config.SetVersion(L"v0.9", false);
  ASSERT_TRUE(config.WaitForWrites(60000));
  EXPECT_EQ(Value(DataRoot() + L"config.ini", L"version", L"version1"), L"v1.2");
  EXPECT_EQ(Value(DataRoot() + L"config.ini", L"version", L"version0"), L"v0.9");

  EXPECT_EQ(config.GetAutoLogin(), 0);
  config.SetAutoLogin();
  EXPECT_EQ(config.GetAutoLogin(), 1);
  ASSERT_TRUE(config.WaitForWrites(60000));
  WritePrivateProfileStringW(L"Setting_Info", L"auto_login", nullptr, SettingFile().c_str());
  EXPECT_EQ(config.GetAutoLogin(), 0);

  config.SetDnsInfo(-2);
  EXPECT_EQ(config.ReadKey(SettingFile(), L"Setting_Info", L"dnsinfo"), L"-2");
  ASSERT_TRUE(config.WaitForWrites(60000));
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"dnsinfo"), L"-2");
}

// A settings save while another process of the same account, stopped inside its own write of
// the settings file, holds the file's lock: the save returns at once, a read right after it
// gives the saved record, and once the other writer goes on both writes are in the file.
TEST_F(ClientConfigTest, ASaveNeverWaitsForAWriterHoldingTheFile) {
  ClientConfig config;
  config.Load();
  ASSERT_TRUE(config.WaitForWrites(60000));
  kestest::StoppedWriter other(*root_, {"profile", win32::WideToUtf8(SettingFile()), "Setting_Info", "other", "1"});
  ASSERT_TRUE(other.WaitStopped(60000));
  // The writer goes on after 5 s from a thread of its own: a save that waited for it would take
  // all of that (a generous ceiling of 2 s tells the two apart on a busy machine).
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    other.Continue();
  });
  const SettingInfo written = MakeRecord(7);
  const auto started = std::chrono::steady_clock::now();
  config.SetSettingInfo(written);
  config.SetDnsInfo(3);
  SettingInfo read;
  config.GetSettingInfo(read);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(2)) << "the save waited for the file's lock";
  ExpectSameRecord(read, written);
  EXPECT_EQ(config.ReadKey(SettingFile(), L"Setting_Info", L"dnsinfo"), L"3");
  release.join();
  EXPECT_EQ(other.Finish(60000), 0);
  ASSERT_TRUE(config.WaitForWrites(60000));
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"close_quit"), L"9");
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"loginafterheader_adv_time"), L"l7");
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"dnsinfo"), L"3");
  EXPECT_EQ(Value(SettingFile(), L"Setting_Info", L"other"), L"1");  // the other writer's too
}

struct ChannelRow {
  const char* name;
  const wchar_t* value32;  // null: no value in the 32-bit view
  const wchar_t* value64;  // null: nothing in the 64-bit view
  bool createKey;
  const wchar_t* expected;
  const char* logged;
};

void PrintTo(const ChannelRow& row, std::ostream* os) { *os << row.name; }

class ChannelTest : public ClientConfigTest, public ::testing::WithParamInterface<ChannelRow> {};

TEST_P(ChannelTest, InstallChannelFromThe32BitView) {
  const ChannelRow& row = GetParam();
  if (row.createKey) SetChannel(KEY_WOW64_32KEY, row.value32);
  if (row.value64) SetChannel(KEY_WOW64_64KEY, row.value64);
  ClientConfig config;
  config.Load();
  EXPECT_EQ(config.m_strChannel, row.expected);
  std::string log = testroot::ReadBytes(Folder() + "/main.log");
  EXPECT_NE(log.find(row.logged), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN]"), std::string::npos);

  // A filled channel stays as it is.
  SetChannel(KEY_WOW64_32KEY, L"changed");
  config.ReadInstallChannel();
  EXPECT_EQ(config.m_strChannel, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelTest,
    ::testing::Values(
        ChannelRow{"Set", L"qudao7", nullptr, true, L"qudao7", "src_channel value succ:qudao7"},
        ChannelRow{"OnlyIn64BitView", nullptr, L"wrongview", false, L"guanwang",
                   "Read src_channel reg error."},
        ChannelRow{"KeyWithoutValue", nullptr, nullptr, true, L"guanwang", "src_channel value error."},
        ChannelRow{"EmptyValue", L"", nullptr, true, L"guanwang", "src_channel value succ:"},
        ChannelRow{"NoKey", nullptr, nullptr, false, L"guanwang", "Read src_channel reg error."}),
    [](const ::testing::TestParamInfo<ChannelRow>& info) { return std::string(info.param.name); });

TEST_F(ClientConfigTest, TwoThreadsNeverSeeATornRecord) {
  ClientConfig config;
  config.Load();
  const SettingInfo a = MakeRecord(100);
  const SettingInfo b = MakeRecord(200);
  config.SetSettingInfo(a);
  std::atomic<int> torn{0};
  auto worker = [&](const SettingInfo& mine) {
    for (int i = 0; i < 1000; ++i) {
      config.SetSettingInfo(mine);
      SettingInfo got;
      config.GetSettingInfo(got);
      // Each record is written whole under the lock: what a reader sees is one of the two.
      bool isA = got.autostart == 100, isB = got.autostart == 200;
      const SettingInfo& want = isA ? a : b;
      if ((!isA && !isB) || got.loginafterheader_adv_count != want.loginafterheader_adv_count ||
          got.loginafterheader_adv_time != want.loginafterheader_adv_time ||
          got.downloadpath != want.downloadpath || got.close_warn != want.close_warn) {
        ++torn;
      }
    }
  };
  std::thread t1(worker, std::cref(a));
  std::thread t2(worker, std::cref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

namespace {

class ClientConfigVersionTest : public ClientConfigTest {};

TEST_F(ClientConfigVersionTest, LoadReadsTheProgramsFileVersion) {
  ClientConfig config;
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.m_strVersion, L"");  // no version record in the program file
  std::filesystem::copy_file(WIN32_TESTLIB, win32::MapPath(testroot::kExePath),
                             std::filesystem::copy_options::overwrite_existing);
  ClientConfig stamped;
  ASSERT_TRUE(stamped.Load());
  EXPECT_EQ(stamped.m_strVersion, L"3.1.0.5");
  EXPECT_EQ(stamped.m_strClientVersion, L"3.1.0.5");
  std::filesystem::remove(win32::MapPath(testroot::kExePath));
}

}  // namespace
