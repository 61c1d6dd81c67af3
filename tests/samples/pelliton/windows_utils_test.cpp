// The library's Windows utilities on the recorded machine state, in virtual time: service state
// machines, the hosts file, path helpers, time zones, the Xbox repair's policy values and fix_net.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "proxy_api.h"
#include "stdafx.h"
#include "ustd/logger.h"
#include "win32/fail_calls.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/records.h"
#include "win32/services.h"
#include "win32/shellexec.h"
#include "win32/timezone.h"
#include "win32/wininet.h"
#include "win32/wow64.h"

namespace {

class WindowsUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelliton_winutil_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    log_instance().output_bits = 0;
    win32::SetFakeClock(1'800'000'000'000, 1'000'000);
    win32::ResetPrivilegesForTest();
  }
  void TearDown() override {
    win32::ClearFakeClock();
    win32::SetFailCallsForTest("");
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }
  static void service(const wchar_t* name, DWORD state, int start_polls = 0, int stop_polls = 0, bool stuck = false,
                      DWORD start_type = SERVICE_DEMAND_START) {
    win32::ServiceRecord r;
    r.name = name;
    r.state = state;
    r.process_id = state == SERVICE_RUNNING ? 900 : 0;
    r.run_pid = 901;
    r.start_polls = start_polls;
    r.stop_polls = stop_polls;
    r.stuck = stuck;
    r.start_type = start_type;
    r.wait_hint = 2000;
    ASSERT_TRUE(win32::WriteServiceRecord(r));
  }
  static DWORD state_of(const wchar_t* name) {
    win32::ServiceRecord r;
    return win32::ReadServiceRecord(name, r) ? r.state : 0;
  }
  std::filesystem::path root_;
};

TEST_F(WindowsUtils, ServiceStateMachines) {
  struct row {
    const char* what;
    DWORD state;
    int start_polls, stop_polls;
    bool stuck;
    DWORD start_type;
    bool start_ok;
    DWORD after;
  } rows[] = {
      {"already running", SERVICE_RUNNING, 0, 0, false, SERVICE_DEMAND_START, true, SERVICE_RUNNING},
      {"pending three polls", SERVICE_STOPPED, 3, 0, false, SERVICE_DEMAND_START, true, SERVICE_RUNNING},
      {"stuck pending", SERVICE_STOPPED, 1, 0, true, SERVICE_DEMAND_START, false, SERVICE_START_PENDING},
      {"disabled, reconfigured", SERVICE_STOPPED, 0, 0, false, SERVICE_DISABLED, true, SERVICE_RUNNING},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    service(L"GameSvc", r.state, r.start_polls, r.stop_polls, r.stuck, r.start_type);
    uint64_t t0 = GetTickCount64();
    EXPECT_EQ(start_service("GameSvc", true), r.start_ok);
    EXPECT_EQ(state_of(L"GameSvc"), r.after);
    if (r.start_polls) {
      EXPECT_GE(GetTickCount64() - t0, 1000u);  // polls slept on the virtual clock
    }
    EXPECT_EQ(win32::OpenServiceHandleCount(), 0);
  }
  // Without reconfiguration a disabled service stays stopped.
  service(L"GameSvc", SERVICE_STOPPED, 0, 0, false, SERVICE_DISABLED);
  EXPECT_FALSE(start_service("GameSvc", false));
  EXPECT_EQ(win32::OpenServiceHandleCount(), 0);
  // Process id: running gives it, stopped gives 0, missing gives 0.
  service(L"GameSvc", SERVICE_RUNNING);
  EXPECT_EQ(get_service_process_id("GameSvc"), 900u);
  EXPECT_TRUE(is_service_running("GameSvc"));
  service(L"GameSvc", SERVICE_STOPPED);
  EXPECT_EQ(get_service_process_id("GameSvc"), 0u);
  EXPECT_EQ(get_service_process_id("NoSuchSvc"), 0u);
  // Stop: pending polls, then deleted on request; a stuck stop gives up after 30 s of virtual time.
  service(L"GameSvc", SERVICE_RUNNING, 0, 2);
  EXPECT_TRUE(stop_service("GameSvc", true));
  EXPECT_EQ(state_of(L"GameSvc"), 0u);  // deleted
  service(L"GameSvc", SERVICE_RUNNING, 0, 1, true);
  uint64_t t0 = GetTickCount64();
  EXPECT_FALSE(stop_service("GameSvc", true));
  EXPECT_GE(GetTickCount64() - t0, 30000u);
  EXPECT_EQ(state_of(L"GameSvc"), static_cast<DWORD>(SERVICE_STOP_PENDING));  // not deleted
  EXPECT_EQ(win32::OpenServiceHandleCount(), 0);
}

TEST_F(WindowsUtils, HostsFileMovesOnceAndComesBack) {
  std::filesystem::path hosts = root_ / "C/Windows/System32/drivers/etc/hosts";
  std::filesystem::create_directories(hosts.parent_path());
  std::ofstream(hosts) << "one";
  clear_host(true);
  EXPECT_FALSE(std::filesystem::exists(hosts));
  std::ofstream(hosts) << "written meanwhile";
  clear_host(true);  // the backup exists: nothing happens
  EXPECT_TRUE(std::filesystem::exists(hosts));
  clear_host(false);
  std::ifstream in(hosts);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "one");
  clear_host(false);  // no backup: nothing changes
  EXPECT_TRUE(std::filesystem::exists(hosts));
  // A move asked for by a start that was stopped since does nothing.
  uint64_t generation = next_host_generation();
  end_host_generation();
  clear_host(true, generation);
  EXPECT_TRUE(std::filesystem::exists(hosts));
}

TEST_F(WindowsUtils, PathJoinTable) {
  EXPECT_EQ(path_join(L"C:\\a\\", L"\\b"), L"C:\\a\\b");
  EXPECT_EQ(path_join(L"C:\\a", L"b"), L"C:\\a\\b");
  EXPECT_EQ(path_join(L"C:\\a\\", L"b"), L"C:\\a\\b");
  EXPECT_EQ(path_join(L"", L"b"), L"b");
  EXPECT_FALSE(module_folder().empty());
  EXPECT_NE(module_folder().back(), L'\\');
}

TEST_F(WindowsUtils, TimeZoneTwiceThenStopGivesTheSavedZone) {
  auto zone = [](const wchar_t* key, const wchar_t* std_name, int32_t bias) {
    HKEY k = nullptr;
    std::wstring path = std::wstring(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\") + key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    std::wstring s = std_name;
    RegSetValueExW(k, L"Std", 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                   static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(k, L"Dlt", 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                   static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t)));
    BYTE tzi[44] = {};
    std::memcpy(tzi, &bias, 4);
    RegSetValueExW(k, L"TZI", 0, REG_BINARY, tzi, sizeof tzi);
    RegCloseKey(k);
  };
  zone(L"Tokyo Standard Time", L"Tokyo", -540);
  zone(L"GMT Standard Time", L"GMT", 0);
  ASSERT_TRUE(proxy_init_ex(false));
  log_instance().output_bits = 0;
  DYNAMIC_TIME_ZONE_INFORMATION saved{};
  GetDynamicTimeZoneInformation(&saved);
  EXPECT_FALSE(set_time_zone("No Such Zone", 0));
  EXPECT_FALSE(set_time_zone("..\\Tokyo Standard Time", 0));  // a path, not a zone name
  EXPECT_TRUE(set_time_zone("Tokyo Standard Time", 0));
  EXPECT_TRUE(set_time_zone("GMT Standard Time", 0));
  DYNAMIC_TIME_ZONE_INFORMATION now{};
  GetDynamicTimeZoneInformation(&now);
  EXPECT_EQ(now.Bias, 0);
  EXPECT_EQ(std::wstring(now.TimeZoneKeyName), L"GMT Standard Time");
  EXPECT_TRUE(set_time_zone("No Such Zone", 0));  // an earlier change is still in effect
  stop_proxy();  // not started: only the zone comes back
  GetDynamicTimeZoneInformation(&now);
  EXPECT_EQ(now.Bias, saved.Bias);
  EXPECT_EQ(std::wstring(now.TimeZoneKeyName), std::wstring(saved.TimeZoneKeyName));
  proxy_uninit();
}

TEST_F(WindowsUtils, RepairXboxPolicyValuesAndCommands) {
  // Values already in the effective policy that the repair must replace or delete.
  HKEY k = nullptr;
  const wchar_t* policy = L"Software\\Policies\\Microsoft\\Windows\\TCPIP\\v6Transition";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, policy, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  const std::wstring stale = L"Disabled";
  RegSetValueExW(k, L"Teredo_State", 0, REG_SZ, reinterpret_cast<const BYTE*>(stale.c_str()),
                 static_cast<DWORD>((stale.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  win32::ClearRecords();
  testing::internal::CaptureStdout();
  repair_xbox();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("save suc!!"), std::string::npos);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, policy, 0, KEY_READ | KEY_WOW64_64KEY, &k), ERROR_SUCCESS);
  DWORD value = 99, size = sizeof value, type = 0;
  ASSERT_EQ(RegQueryValueExW(k, L"Teredo_RefreshRate", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 30u);
  size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(k, L"Teredo_ClientPort", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  wchar_t text[64] = {};
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(k, L"Teredo_State", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"Enterprise Client");
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(k, L"Teredo_DefaultQualified", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"Enabled");
  RegCloseKey(k);
  auto lines = win32::ReadRecords();
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "WinExec netsh advfirewall set currentprofile firewallpolicy blockinbound,allowoutbound|0");
  EXPECT_EQ(lines[lines.size() - 2], "WinExec netsh interface teredo set state enterpriseclient server=default|0");
  EXPECT_EQ(lines.back(),
            "GroupPolicy Save machine add {35378EAC-683F-11D2-A89A-00C04FBBCFA2} {3D271CFC-2BC6-4AC2-B633-3BDFF5BDAB2A}");
}

// A failing step of the policy object ends the Teredo policy: nothing reaches the effective
// policy, nothing is saved and no success is printed.
TEST_F(WindowsUtils, RepairXboxPolicyStepFailing) {
  for (const char* fail : {"CoCreateInstance", "OpenLocalMachineGPO", "GetRegistryKey", "GroupPolicySave"}) {
    SCOPED_TRACE(fail);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    win32::SetFailCallsForTest(fail);
    testing::internal::CaptureStdout();
    repair_xbox();
    std::string out = testing::internal::GetCapturedStdout();
    win32::SetFailCallsForTest("");
    EXPECT_EQ(out.find("save suc!!"), std::string::npos);
    HKEY k = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Microsoft\\Windows\\TCPIP\\v6Transition", 0,
                            KEY_READ | KEY_WOW64_64KEY, &k),
              ERROR_SUCCESS);
    if (k) RegCloseKey(k);
    for (const auto& line : win32::ReadRecords()) EXPECT_EQ(line.find("GroupPolicy"), std::string::npos) << line;
  }
}

TEST_F(WindowsUtils, FixNetStartsMendrickOnlyOn64BitWindows) {
  std::filesystem::path folder = win32::MapPath(module_folder());
  std::filesystem::path mendrick = folder / "Mendrick.exe";
  bool made = !std::filesystem::exists(mendrick);
  if (made) std::ofstream(mendrick) << "#!/bin/sh\n";
  std::filesystem::permissions(mendrick, std::filesystem::perms::owner_all);
  win32::WindowsVersion v;
  v.native_architecture = PROCESSOR_ARCHITECTURE_INTEL;
  win32::SetWindowsVersion(v);
  size_t before = win32::ShellExecuteRecords().size();
  EXPECT_TRUE(fix_net());
  EXPECT_EQ(win32::ShellExecuteRecords().size(), before);
  v.native_architecture = PROCESSOR_ARCHITECTURE_AMD64;
  win32::SetWindowsVersion(v);
  EXPECT_TRUE(fix_net());
  auto records = win32::ShellExecuteRecords();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().verb, L"runas");
  EXPECT_EQ(records.back().file, path_join(module_folder(), L"Mendrick.exe"));
  EXPECT_EQ(records.back().show, SW_HIDE);
  // The elevation declined: fix_net fails and nothing is started.
  win32::SetFailCallsForTest("ShellExecuteExW");
  EXPECT_FALSE(fix_net());
  win32::SetFailCallsForTest("");
  EXPECT_EQ(win32::ShellExecuteRecords().size(), before + 1);
  if (made) std::filesystem::remove(mendrick);
}

// The packet-capture installation: which shipped file lands where, by Windows version and
// bitness; existing files stay; the driver service is created (or an existing one started).
TEST_F(WindowsUtils, PacketCaptureCopyMatrix) {
  struct row {
    const char* what;
    WORD arch;
    DWORD major, minor;
    const char* existing_wpcap;  // System32\wpcap.dll before the installation, or null
    DWORD npf_before;            // 0: no service
    const char* fail;            // injected failing call
    bool result;
    std::vector<std::pair<const wchar_t*, const char*>> files;  // destination, content (null: absent)
  };
  const std::vector<row> rows = {
      {"64-bit Windows 10",
       PROCESSOR_ARCHITECTURE_AMD64, 10, 0, nullptr, 0, "", true,
       {{L"SysWOW64\\wpcap.dll", "wpcap_x86.dll"},
        {L"System32\\wpcap.dll", "wpcap_x64.dll"},
        {L"SysWOW64\\Packet.dll", "Packet_Vista_x86.dll"},
        {L"System32\\Packet.dll", "Packet_Vista_x64.dll"},
        {L"System32\\pthreadVC.dll", "pthreadVC.dll"},
        {L"System32\\Drivers\\npf.sys", "npf_nt5_nt6_x64.sys"}}},
      {"32-bit Windows 7",
       PROCESSOR_ARCHITECTURE_INTEL, 6, 1, nullptr, 0, "", true,
       {{L"System32\\wpcap.dll", "wpcap_x86.dll"},
        {L"System32\\Packet.dll", "Packet_Vista_x86.dll"},
        {L"SysWOW64\\wpcap.dll", nullptr},
        {L"System32\\pthreadVC.dll", "pthreadVC.dll"},
        {L"System32\\Drivers\\npf.sys", "npf_nt5_nt6_x64.sys"}}},
      {"Windows XP",
       PROCESSOR_ARCHITECTURE_INTEL, 5, 1, nullptr, 0, "", true,
       {{L"System32\\Packet.dll", "Packet_nt5_x86.dll"}, {L"System32\\Drivers\\npf.sys", "npf_nt5_nt6_x64.sys"}}},
      {"Windows 2000",
       PROCESSOR_ARCHITECTURE_INTEL, 5, 0, nullptr, 0, "", true,
       {{L"System32\\Packet.dll", "Packet_nt4_x86.dll"}, {L"System32\\Drivers\\npf.sys", "npf_nt4_x86.sys"}}},
      {"an existing library stays",
       PROCESSOR_ARCHITECTURE_AMD64, 10, 0, "old", 0, "", true,
       {{L"System32\\wpcap.dll", "old"}, {L"SysWOW64\\wpcap.dll", "wpcap_x86.dll"}}},
      {"a stopped service is started",
       PROCESSOR_ARCHITECTURE_AMD64, 10, 0, nullptr, SERVICE_STOPPED, "", true,
       {{L"System32\\Drivers\\npf.sys", "npf_nt5_nt6_x64.sys"}}},
      {"the driver does not start",
       PROCESSOR_ARCHITECTURE_AMD64, 10, 0, nullptr, 0, "StartServiceW", false,
       {{L"System32\\Drivers\\npf.sys", "npf_nt5_nt6_x64.sys"}}},
      {"no service manager",
       PROCESSOR_ARCHITECTURE_AMD64, 10, 0, nullptr, 0, "OpenSCManagerW", false,
       {{L"System32\\wpcap.dll", "wpcap_x64.dll"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
    win32::WindowsVersion v;
    v.native_architecture = r.arch;
    v.major = r.major;
    v.minor = r.minor;
    win32::SetWindowsVersion(v);
    std::filesystem::path pcap = win32::MapPath(L"C:\\Program Files (x86)\\Kestrun\\Drivers\\pcap");
    std::filesystem::create_directories(pcap);
    for (const char* f : {"wpcap_x86.dll", "wpcap_x64.dll", "pthreadVC.dll", "Packet_Vista_x64.dll",
                          "Packet_Vista_x86.dll", "Packet_nt5_x86.dll", "Packet_nt4_x86.dll", "npf_nt5_nt6_x64.sys",
                          "npf_nt4_x86.sys"})
      std::ofstream(pcap / f) << f;
    // The machine's folders by their real names: this thread is a 32-bit one whose System32 is
    // redirected, so only what the installation does with redirection off reaches System32.
    std::filesystem::path windows = root_ / "C" / "Windows";
    for (const char* d : {"System32/Drivers", "SysWOW64"}) std::filesystem::create_directories(windows / d);
    if (r.existing_wpcap) std::ofstream(windows / "System32" / "wpcap.dll") << r.existing_wpcap;
    if (r.npf_before) service(L"npf", r.npf_before);
    win32::SetFailCallsForTest(r.fail);
    SetLastError(0);
    bool result = pelliton::install_winpcap();
    DWORD error = GetLastError();
    win32::SetFailCallsForTest("");
    EXPECT_EQ(result, r.result);
    if (!r.result) {
      EXPECT_NE(error, 0u);
    }
    for (const auto& [name, content] : r.files) {
      std::string relative = win32::WideToUtf8Path(name);
      std::replace(relative.begin(), relative.end(), '\\', '/');
      std::filesystem::path file = windows / relative;
      SCOPED_TRACE(file.string());
      if (!content) {
        EXPECT_FALSE(std::filesystem::exists(file));
        continue;
      }
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, content);
    }
    win32::ServiceRecord npf;
    if (std::string(r.fail) == "OpenSCManagerW") {
      EXPECT_FALSE(win32::ReadServiceRecord(L"npf", npf));
    } else {
      ASSERT_TRUE(win32::ReadServiceRecord(L"npf", npf));
      EXPECT_EQ(npf.state, r.result ? static_cast<DWORD>(SERVICE_RUNNING) : static_cast<DWORD>(SERVICE_STOPPED));
      if (!r.npf_before) {
        EXPECT_EQ(npf.type, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
        EXPECT_EQ(npf.start_type, static_cast<DWORD>(SERVICE_SYSTEM_START));
        EXPECT_EQ(npf.image_path, L"system32\\drivers\\npf.sys");
        EXPECT_EQ(npf.group, L"NDIS");
        EXPECT_EQ(npf.display_name, L"npf");
      }
    }
    EXPECT_EQ(win32::OpenServiceHandleCount(), 0);
    if (r.result) {
      // Installed now: a second call finds everything in place and copies nothing, even with the
      // shipped files gone.
      std::filesystem::remove_all(pcap);
      EXPECT_TRUE(pelliton::install_winpcap());
    }
  }
  win32::SetModulePathForTest(L"");
  win32::SetWindowsVersion(win32::WindowsVersion{});
}

// Switching the system proxy off: the default connection, then every dial-up and VPN entry of
// the phone book, stopping at the first failure, each failure told on standard error.
TEST_F(WindowsUtils, SystemProxyOffTable) {
  struct row {
    const char* what;
    std::vector<win32::RasEntryRecord> book;
    const char* fail;
    bool result;
    std::vector<std::wstring> direct;  // connections left DIRECT ("" the default one)
    std::vector<std::wstring> untouched;
    const char* error_text;  // on standard error, or "" for nothing
  };
  const std::vector<row> rows = {
      {"no entries", {}, "", true, {L""}, {}, ""},
      {"two entries", {{L"Office VPN", 0}, {L"Dial-up 2", 0}}, "", true, {L"", L"Office VPN", L"Dial-up 2"}, {}, ""},
      {"the second entry fails",
       {{L"Office VPN", 0}, {L"Broken", ERROR_ACCESS_DENIED}, {L"Last", 0}},
       "",
       false,
       {L"", L"Office VPN"},
       {L"Broken", L"Last"},
       "Error setting options: 5 Access is denied.\r\n\n"},
      {"the phone book cannot be read", {{L"Office VPN", 0}}, "RasEnumEntriesW", false, {}, {L"", L"Office VPN"},
       "Error acquire buffer size\n"},
      {"no memory", {{L"Office VPN", 0}}, "HeapAlloc", false, {}, {L"", L"Office VPN"}, "Error HeapAlloc\n"},
      {"options refused", {}, "InternetSetOptionW", false, {}, {L""}, "Error setting options: 5 Access is denied.\r\n\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(win32::WriteRasEntries(r.book));
    win32::SetFailCallsForTest(r.fail);
    testing::internal::CaptureStderr();
    bool result = disable_sys_proxy();
    std::string err = testing::internal::GetCapturedStderr();
    win32::SetFailCallsForTest("");
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(err, r.error_text);
    for (const auto& c : r.direct) EXPECT_EQ(win32::ConnectionProxyFlags(c), static_cast<DWORD>(PROXY_TYPE_DIRECT));
    for (const auto& c : r.untouched) EXPECT_EQ(win32::ConnectionProxyFlags(c), 0u);
    // Every connection set is followed by both notifications, in order.
    auto lines = win32::ReadRecords();
    ASSERT_EQ(lines.size(), r.direct.size() * 3);
    for (size_t i = 0; i < r.direct.size(); ++i) {
      EXPECT_EQ(lines[i * 3], "InternetSetOption " + win32::WideToUtf8(r.direct[i]) + "|PER_CONN_FLAGS=1");
      EXPECT_EQ(lines[i * 3 + 1], "InternetSetOption PROXY_SETTINGS_CHANGED");
      EXPECT_EQ(lines[i * 3 + 2], "InternetSetOption REFRESH");
    }
  }
}

TEST_F(WindowsUtils, PhoneBookEnumerationAsksForItsSize) {
  ASSERT_TRUE(win32::WriteRasEntries({{L"A", 0}, {L"B", 0}}));
  DWORD size = 0, count = 0;
  EXPECT_EQ(RasEnumEntriesW(nullptr, nullptr, nullptr, &size, &count), static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, 2 * sizeof(RASENTRYNAMEW));
  EXPECT_EQ(count, 2u);
  std::vector<RASENTRYNAMEW> entries(2);
  entries[0].dwSize = sizeof(RASENTRYNAMEW) - 4;
  EXPECT_EQ(RasEnumEntriesW(nullptr, nullptr, entries.data(), &size, &count), static_cast<DWORD>(ERROR_INVALID_SIZE));
  entries[0].dwSize = entries[1].dwSize = sizeof(RASENTRYNAMEW);
  ASSERT_EQ(RasEnumEntriesW(nullptr, nullptr, entries.data(), &size, &count), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(std::wstring(entries[1].szEntryName), L"B");
  ASSERT_TRUE(win32::WriteRasEntries({}));
  size = 0;
  EXPECT_EQ(RasEnumEntriesW(nullptr, nullptr, nullptr, &size, &count), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(count, 0u);
}

}  // namespace

namespace {

// The interception driver's installation: where the shipped driver comes from and goes by
// Windows version, bitness and variant, and what registration leaves in the service manager.
class DriverInstall : public WindowsUtils {
 protected:
  void SetUp() override {
    WindowsUtils::SetUp();
    if (HasFatalFailure()) return;
    nfapi::control::reset();
    win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
    std::filesystem::create_directories(root_ / "C/Windows/System32/drivers");
    std::filesystem::create_directories(root_ / "C/Windows/SysWOW64/drivers");
  }
  void TearDown() override {
    nfapi::control::reset();
    win32::SetModulePathForTest(L"");
    win32::ClearWindowsVersion();
    WindowsUtils::TearDown();
  }
  static void machine(WORD arch, DWORD major, DWORD minor) {
    win32::WindowsVersion v;
    v.native_architecture = arch;
    v.major = major;
    v.minor = minor;
    win32::SetWindowsVersion(v);
  }
  // A shipped driver file below the program folder ("x64\\special" ...).
  void ship(const std::string& folder) {
    std::filesystem::path dir = root_ / "C/Program Files (x86)/Kestrun/Drivers" / folder;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "TvnCatcher.sys") << folder;
  }
  std::filesystem::path installed(const std::string& file) const { return root_ / "C/Windows/System32/drivers" / file; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void kernel_service(const wchar_t* name, DWORD state, const wchar_t* image) {
    win32::ServiceRecord r;
    r.name = name;
    r.type = SERVICE_KERNEL_DRIVER;
    r.start_type = SERVICE_SYSTEM_START;
    r.state = state;
    r.image_path = image;
    ASSERT_TRUE(win32::WriteServiceRecord(r));
  }
  static win32::ServiceRecord service_record(const wchar_t* name) {
    win32::ServiceRecord r;
    win32::ReadServiceRecord(name, r);
    return r;
  }
};

TEST_F(DriverInstall, SourceAndDestinationByVersionBitnessAndVariant) {
  const std::wstring program = L"C:\\Program Files (x86)\\Kestrun\\Drivers";
  struct row {
    const char* what;
    WORD arch;
    DWORD major, minor;
    bool tdi;
    const char* folder;  // the shipped folder the source is in; null: no source
    const char* file;    // destination file name
  } rows[] = {
      {"64-bit Windows 10, WFP", PROCESSOR_ARCHITECTURE_AMD64, 10, 0, false, "x64", "TvnCatcher.sys"},
      {"64-bit Windows 10, TDI", PROCESSOR_ARCHITECTURE_AMD64, 10, 0, true, "x64\\special", "TvnCatcherTdi.sys"},
      {"64-bit Windows 8, WFP", PROCESSOR_ARCHITECTURE_AMD64, 6, 2, false, "x64", "TvnCatcher.sys"},
      {"32-bit Windows 7, WFP", PROCESSOR_ARCHITECTURE_INTEL, 6, 1, false, "x32\\win7", "TvnCatcher.sys"},
      {"64-bit Windows 7, WFP", PROCESSOR_ARCHITECTURE_AMD64, 6, 1, false, "x64\\win7", "TvnCatcher.sys"},
      {"32-bit Windows 7, TDI", PROCESSOR_ARCHITECTURE_INTEL, 6, 1, true, "x32\\special", "TvnCatcherTdi.sys"},
      {"Vista, WFP: not installed", PROCESSOR_ARCHITECTURE_INTEL, 6, 0, false, nullptr, "TvnCatcher.sys"},
      {"Vista, TDI", PROCESSOR_ARCHITECTURE_INTEL, 6, 0, true, "x32\\special", "TvnCatcherTdi.sys"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove_all(root_ / "C/Program Files (x86)/Kestrun/Drivers");
    std::filesystem::remove_all(root_ / "C/Windows/System32/drivers");
    std::filesystem::create_directories(root_ / "C/Windows/System32/drivers");
    machine(r.arch, r.major, r.minor);
    for (const char* f : {"x64", "x32", "x64/win7", "x32/win7", "x64/special", "x32/special"}) ship(f);
    pelliton::driver_copy c = pelliton::copy_driver_to_sys(r.tdi);
    EXPECT_EQ(c.destination, std::wstring(L"C:\\Windows\\system32\\drivers\\") + win32::Utf8ToWidePath(r.file));
    if (!r.folder) {
      EXPECT_TRUE(c.source.empty());
      EXPECT_FALSE(c.copied);
      EXPECT_FALSE(std::filesystem::exists(installed(r.file)));
      continue;
    }
    EXPECT_EQ(c.source, program + L"\\" + win32::Utf8ToWidePath(r.folder) + L"\\TvnCatcher.sys");
    EXPECT_TRUE(c.copied);
    // Into the real System32 although this thread's System32 is the 32-bit one.
    std::string folder = r.folder;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    EXPECT_EQ(read(installed(r.file)), folder);
    EXPECT_FALSE(std::filesystem::exists(root_ / "C/Windows/SysWOW64/drivers" / r.file));
    EXPECT_TRUE(win32::ThreadFsRedirected() || r.arch == PROCESSOR_ARCHITECTURE_INTEL);  // switched back on
  }
}

TEST_F(DriverInstall, InitDriverRows) {
  machine(PROCESSOR_ARCHITECTURE_AMD64, 10, 0);
  const std::wstring source = L"C:\\Program Files (x86)\\Kestrun\\Drivers\\x64\\TvnCatcher.sys";
  struct row {
    const char* what;
    bool shipped;            // the driver file is in the program folder
    const char* old_file;    // content of a file already at the destination, or null
    DWORD state_before;      // 0: no service
    const char* fail;        // failing filter call
    bool result;
    const wchar_t* image;    // the service's image path afterwards (null: no service)
    const char* installed;   // destination content afterwards (null: absent)
  } rows[] = {
      {"copied and registered by name", true, nullptr, 0, "", true, L"system32\\drivers\\TvnCatcher.sys", "x64"},
      {"not shipped: registered from its source", false, nullptr, 0, "", true,
       L"C:\\Program Files (x86)\\Kestrun\\Drivers\\x64\\TvnCatcher.sys", nullptr},
      {"not shipped, an older file is used", false, "old", 0, "", true, L"system32\\drivers\\TvnCatcher.sys", "old"},
      {"running: nothing done", true, nullptr, SERVICE_RUNNING, "", true, L"C:\\elsewhere\\catcher.sys", nullptr},
      {"stopped: deleted and registered again", true, nullptr, SERVICE_STOPPED, "", true,
       L"system32\\drivers\\TvnCatcher.sys", "x64"},
      {"registration by name fails", true, nullptr, 0, "nf_registerDriver", false, nullptr, "x64"},
      {"registration from the source fails", false, nullptr, 0, "nf_registerDriverEx", false, nullptr, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    nfapi::control::reset();
    std::filesystem::remove_all(root_ / "C/Program Files (x86)/Kestrun/Drivers");
    std::filesystem::remove_all(installed("TvnCatcher.sys"));
    win32::DeleteServiceRecord(L"TvnCatcher");
    if (r.shipped) ship("x64");
    if (r.old_file) std::ofstream(installed("TvnCatcher.sys")) << r.old_file;
    if (r.state_before) kernel_service(L"TvnCatcher", r.state_before, L"C:\\elsewhere\\catcher.sys");
    // The other variant, registered before, is left alone whatever happens to this one.
    ASSERT_EQ(nfapi::nf_registerDriver("TvnCatcherTdi"), nfapi::NF_STATUS_SUCCESS);
    if (*r.fail) nfapi::control::fail_next(r.fail);
    EXPECT_EQ(pelliton::init_driver(false), r.result);
    win32::ServiceRecord s;
    if (r.image) {
      ASSERT_TRUE(win32::ReadServiceRecord(L"TvnCatcher", s));
      EXPECT_EQ(s.image_path, r.image);
      EXPECT_EQ(s.type, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
      EXPECT_EQ(s.state, static_cast<DWORD>(SERVICE_RUNNING));
    } else {
      EXPECT_FALSE(win32::ReadServiceRecord(L"TvnCatcher", s));
    }
    if (r.installed)
      EXPECT_EQ(read(installed("TvnCatcher.sys")), r.installed);
    else
      EXPECT_FALSE(std::filesystem::exists(installed("TvnCatcher.sys")));
    EXPECT_EQ(service_record(L"TvnCatcherTdi").state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(win32::ThreadFsRedirected());
    EXPECT_EQ(win32::OpenServiceHandleCount(), 0);
  }
}

// fix_net re-installs the drivers: the WFP service is stopped, deleted and registered afresh;
// a stopped TDI driver service is started again.
TEST_F(DriverInstall, FixNetReinstallsBothDrivers) {
  machine(PROCESSOR_ARCHITECTURE_AMD64, 10, 0);
  ship("x64");
  ship("x64/special");
  ASSERT_TRUE(pelliton::init_driver(false));
  ASSERT_TRUE(pelliton::init_driver(true));
  // The WFP service pointed elsewhere and the TDI driver stopped, as a broken machine may have them.
  win32::ServiceRecord wfp = service_record(L"TvnCatcher");
  wfp.image_path = L"C:\\elsewhere\\catcher.sys";
  ASSERT_TRUE(win32::WriteServiceRecord(wfp));
  nfapi::control::set_driver_running("TvnCatcherTdi", false);
  std::filesystem::remove(installed("TvnCatcher.sys"));
  EXPECT_TRUE(fix_net());
  wfp = service_record(L"TvnCatcher");
  EXPECT_EQ(wfp.image_path, L"system32\\drivers\\TvnCatcher.sys");
  EXPECT_EQ(wfp.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(read(installed("TvnCatcher.sys")), "x64");  // copied again
  EXPECT_EQ(service_record(L"TvnCatcherTdi").state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(win32::OpenServiceHandleCount(), 0);
}

TEST_F(DriverInstall, InternetCafeDetectionBySoftwareServices) {
  EXPECT_FALSE(pelliton::detect_internet_cafe());
  service(L"BarRemote2", SERVICE_STOPPED);  // installed but not running: no process
  service(L"Spooler", SERVICE_RUNNING);     // an ordinary service
  EXPECT_FALSE(pelliton::detect_internet_cafe());
  for (const wchar_t* name : {L"BarRemote2", L"lwclient", L"knbclient", L"EyoocoreSvc", L"xclient64", L"AuxNxpSvc"}) {
    SCOPED_TRACE(win32::WideToUtf8Path(name));
    service(name, SERVICE_RUNNING);
    EXPECT_TRUE(pelliton::detect_internet_cafe());
    win32::DeleteServiceRecord(name);
  }
}

}  // namespace
