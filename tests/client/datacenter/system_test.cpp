// The client's command line, Windows description, process ending by name, DNS repair and
// folder test, over the simulated machine.
#include <gtest/gtest.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tlhelp32.h>
#include <windows.h>
#include <win32/module.h>
#include <win32/netconfig.h>
#include <win32/paths.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "datacenter/systemhelper.h"
#include "scoped_machine_root.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;

using kestest::WaitUntil;

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    exe_dir_ = machine_.SetProgram();
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (HANDLE process : started_) {
      TerminateProcess(process, 1);
      CloseHandle(process);
    }
    win32::SetAdaptersForTest(std::nullopt);
    win32::FailAdaptersForTest(0);
    win32::SetBuiltinModuleMissingForTest(L"dhcpcsvc", false);
    win32::SetBuiltinModuleMissingForTest(L"dnsapi", false);
  }
  // A copy of a sleeper in the program folder under `name`, started through the shell.
  DWORD StartSleeper(const std::string& name) {
    fs::copy_file("/bin/sleep", exe_dir_ + "/" + name, fs::copy_options::overwrite_existing);
    std::wstring file = L"C:\\Program Files (x86)\\Kestrun\\" + win32::Utf8ToWide(name);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = L"60";
    EXPECT_TRUE(ShellExecuteExW(&info));
    EXPECT_NE(info.hProcess, nullptr);
    DWORD pid = GetProcessId(info.hProcess);
    // The handle is kept for the clean-up: a bare pid could by then name another process (or be
    // 0, which kill() takes as the whole process group of the test runner).
    if (info.hProcess != nullptr) started_.push_back(info.hProcess);
    return pid;
  }
  kestest::ScopedMachineRoot machine_{"sys"};
  std::string root_ = machine_.path(), exe_dir_;
  std::vector<pid_t> children_;
  std::vector<HANDLE> started_;
};

TEST_F(SystemTest, CommandLineSetsTheWholeCaseSensitiveFlags) {
  struct Case {
    const wchar_t* line;
    int flags[4];  // -noupdate, -installreport, -uninstallreport, -test
  } cases[] = {
      {L"-test", {0, 0, 0, 1}},
      {L"-Test", {0, 0, 0, 0}},
      {L"--test", {0, 0, 0, 0}},
      {L"\"-test\"", {0, 0, 0, 1}},
      {L"  -noupdate   -test ", {1, 0, 0, 1}},
      {L"-installreport -uninstallreport", {0, 1, 1, 0}},
      {L"-noupdatex -tes t", {0, 0, 0, 0}},
      {L"\"a b\" -noupdate", {1, 0, 0, 0}},
      {L"\"-test -noupdate\"", {0, 0, 0, 0}},
      {L"", {0, 0, 0, 0}},
  };
  UserSession& session = CDataCenter::GetInstance()->m_userSession;
  for (const auto& c : cases) {
    for (int& f : session.m_startFlags) f = 0;
    CLogicHelper::ParseCommandLine(c.line);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(session.m_startFlags[i], c.flags[i]) << win32::WideToUtf8(c.line) << " flag " << i;
  }
  for (int& f : session.m_startFlags) f = 0;
  CLogicHelper::ParseCommandLine(nullptr);  // the test program's own arguments carry no flag
  for (int f : session.m_startFlags) EXPECT_EQ(f, 0);
}

TEST_F(SystemTest, OsDescriptionFollowsTheMachinesVersion) {
  EXPECT_EQ(GetOsDescription(), "Microsoft Windows 10 : Bit64 21H2");  // a fresh machine's release
  struct Case {
    DWORD major, minor, platform;
    BYTE product;
    WORD arch;
    int r2;
    const wchar_t* display;
    const wchar_t* build;
    const char* text;
  } cases[] = {
      {10, 0, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, L"21H2", L"19044", "Microsoft Windows 10 : Bit64 21H2"},
      {10, 0, 2, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_AMD64, 0, L"", L"14393", "Microsoft Windows Server 2016 Technical Preview : Bit64 14393"},
      {6, 1, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, L"", L"7601", "Microsoft Windows 7 : Bit32 7601"},
      {6, 1, 2, VER_NT_DOMAIN_CONTROLLER, PROCESSOR_ARCHITECTURE_AMD64, 0, L"", L"7601", "Microsoft Windows Server 2008 R2 : Bit64 7601"},
      {6, 3, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_IA64, 0, L"", L"", "Microsoft Windows 8.1 : Bit64 "},
      {5, 2, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, L"", L"3790", "Microsoft Windows XP Professional x64 Edition : Bit64 3790"},
      {5, 2, 2, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_INTEL, 0, L"", L"3790", "Microsoft Windows Server 2003 : Bit32 3790"},
      {5, 2, 2, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_INTEL, 1, L"", L"3790", "Microsoft Windows Server 2003 R2 : Bit32 3790"},
      {5, 1, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, L"", L"2600", "Microsoft Windows XP : Bit32 2600"},
      {4, 0, 1, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, L"", L"950", "Microsoft Windows 95 : Bit32 950"},
      {4, 0, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, L"", L"1381", "Microsoft Windows NT 4.0 : Bit32 1381"},
      {4, 90, 1, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, L"", L"3000", "Microsoft Windows Me : Bit32 3000"},
      {11, 0, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, L"23H2", L"22631", "unknown OperatingSystem. : Bit64 23H2"},
  };
  for (const auto& c : cases) {
    win32::WindowsVersion v;
    v.major = c.major;
    v.minor = c.minor;
    v.platform_id = c.platform;
    v.product_type = c.product;
    v.native_architecture = c.arch;
    v.server_r2 = c.r2;
    v.display_version = c.display;
    v.current_build = c.build;
    ASSERT_TRUE(win32::SetWindowsVersion(v));
    EXPECT_EQ(GetOsDescription(), c.text);
  }
  std::string out = "old";
  GetSystemVersion(out);
  EXPECT_EQ(out, "unknown OperatingSystem. : Bit64 23H2");
}

TEST_F(SystemTest, KillByNameEndsOtherProcessesOfThatNameOnly) {
  DWORD a = StartSleeper("Haldrum.exe");
  DWORD b = StartSleeper("HALDRUM.EXE");
  DWORD keep = StartSleeper("Other.exe");
  // A program of the same name on another simulated machine.
  std::string foreign = exe_dir_ + "/Haldrum.exe";
  std::string env = "KESTRUN_PLATFORM_ROOT=/tmp/some_other_machine";
  std::vector<char*> envp{env.data(), nullptr};
  char arg[] = "60";
  char* argv[] = {foreign.data(), arg, nullptr};
  pid_t other = 0;
  ASSERT_EQ(posix_spawn(&other, foreign.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  children_.push_back(other);
  ASSERT_TRUE(WaitUntil([&] { return win32::ProcessAlive(a) && win32::ProcessAlive(b) && win32::ProcessAlive(keep); }));

  EXPECT_FALSE(KillProcessesByName(L"haldrum.exe"));
  EXPECT_TRUE(WaitUntil([&] { return !win32::ProcessAlive(a) && !win32::ProcessAlive(b); }));
  EXPECT_TRUE(win32::ProcessAlive(keep));
  EXPECT_TRUE(win32::ProcessAlive(static_cast<DWORD>(other)));

  // The caller's own name: it survives (this line runs), and so does nothing else of that name.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::wstring selfName = win32::Utf8ToWide(fs::path(self).filename().string());
  EXPECT_FALSE(KillProcessesByName(selfName));
  EXPECT_TRUE(win32::ProcessAlive(GetCurrentProcessId()));
  EXPECT_EQ(GetSelfExeName(), L"Kestrun.exe");
}

class AdapterDnsTest : public SystemTest {
 protected:
  static win32::AdapterRecord Adapter(const char* name, UINT type, std::vector<std::string> dns) {
    win32::AdapterRecord a;
    a.name = name;
    a.type = type;
    a.dns = std::move(dns);
    return a;
  }
  void MakeKey(const char* name) {
    HKEY key = nullptr;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + win32::Utf8ToWide(name);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static std::wstring NameServer(const char* name) {
    HKEY key = nullptr;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + win32::Utf8ToWide(name);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
    wchar_t buf[128] = {};
    DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
    LSTATUS rc = RegQueryValueExW(key, L"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::wstring(buf) : L"<none>";
  }
};

TEST_F(AdapterDnsTest, WritesEveryWiredAdapterNotifiesAndFlushes) {
  win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{Adapter("{A}", MIB_IF_TYPE_ETHERNET, {"8.8.8.8"}),
                                                               Adapter("{W}", IF_TYPE_IEEE80211, {"8.8.8.8"}),
                                                               Adapter("{B}", MIB_IF_TYPE_ETHERNET, {}),
                                                               Adapter("{C}", MIB_IF_TYPE_ETHERNET, {"1.1.1.1"})});
  MakeKey("{A}");
  MakeKey("{W}");
  MakeKey("{B}");  // {C} has no key: not written, still notified
  EXPECT_TRUE(CLogicHelper::SetAdapterDns("114.114.114.114"));
  EXPECT_EQ(NameServer("{A}"), L"114.114.114.114");
  EXPECT_EQ(NameServer("{W}"), L"<none>");
  EXPECT_EQ(NameServer("{B}"), L"114.114.114.114");
  EXPECT_EQ(NameServer("{C}"), L"<no key>");
  EXPECT_EQ(win32::NetConfigRecords(),
            (std::vector<std::string>{"DhcpNotifyConfigChange {A} 0 0 0 0 0", "DhcpNotifyConfigChange {B} 0 0 0 0 0",
                                      "DhcpNotifyConfigChange {C} 0 0 0 0 0", "DnsFlushResolverCache"}));
  // Now the first wired adapter already uses it: nothing written, no flush.
  EXPECT_TRUE(CLogicHelper::SetAdapterDns("114.114.114.114"));
  EXPECT_EQ(win32::NetConfigRecords().size(), 4u);
}

TEST_F(AdapterDnsTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* dns;
    bool result;
    std::wstring first_value;  // NameServer of {A}
    std::vector<std::string> records;
  } cases[] = {
      {"first already set", [] { win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{Adapter("{A}", MIB_IF_TYPE_ETHERNET, {"9.9.9.9"}), Adapter("{B}", MIB_IF_TYPE_ETHERNET, {})}); },
       "9.9.9.9", true, L"<none>", {}},
      {"list failing", [] { win32::FailAdaptersForTest(ERROR_NO_DATA); }, "9.9.9.9", false, L"<none>", {}},
      {"no dhcpcsvc", [] {
         win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{Adapter("{A}", MIB_IF_TYPE_ETHERNET, {})});
         win32::SetBuiltinModuleMissingForTest(L"dhcpcsvc", true);
       },
       "9.9.9.9", true, L"9.9.9.9", {"DnsFlushResolverCache"}},
      {"no dnsapi", [] {
         win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{Adapter("{A}", MIB_IF_TYPE_ETHERNET, {})});
         win32::SetBuiltinModuleMissingForTest(L"dnsapi", true);
       },
       "9.9.9.9", true, L"9.9.9.9", {"DhcpNotifyConfigChange {A} 0 0 0 0 0"}},
      {"the wired adapter without its key", [] { win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{Adapter("{B}", MIB_IF_TYPE_ETHERNET, {})}); },
       "9.9.9.9", false, L"<none>", {"DhcpNotifyConfigChange {B} 0 0 0 0 0", "DnsFlushResolverCache"}},
      {"only a wireless adapter", [] { win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{Adapter("{A}", IF_TYPE_IEEE80211, {})}); },
       "9.9.9.9", false, L"<none>", {"DnsFlushResolverCache"}},
      {"not an address", [] { win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{Adapter("{A}", MIB_IF_TYPE_ETHERNET, {})}); },
       "9.9.9.9;rm", false, L"<none>", {}},
      {"octet too big", [] { win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{Adapter("{A}", MIB_IF_TYPE_ETHERNET, {})}); },
       "9.9.9.256", false, L"<none>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/registry");
    fs::remove_all(root_ + "/machine");
    MakeKey("{A}");
    c.arrange();
    EXPECT_EQ(CLogicHelper::SetAdapterDns(c.dns), c.result);
    EXPECT_EQ(NameServer("{A}"), c.first_value);
    EXPECT_EQ(win32::NetConfigRecords(), c.records);
    win32::FailAdaptersForTest(0);
    win32::SetBuiltinModuleMissingForTest(L"dhcpcsvc", false);
    win32::SetBuiltinModuleMissingForTest(L"dnsapi", false);
  }
}

TEST_F(SystemTest, DirectoryExistsOnlyForFolders) {
  fs::create_directories(root_ + "/C/ProgramData/Kestrun_Person/cef_temp");
  std::ofstream(root_ + "/C/ProgramData/file.txt") << "x";
  struct Case {
    const wchar_t* path;
    bool exists;
  } cases[] = {
      {L"C:\\ProgramData\\Kestrun_Person\\cef_temp", true},
      {L"c:\\programdata\\kestrun_person\\CEF_TEMP", true},
      {L"C:\\ProgramData\\Kestrun_Person\\cef_temp\\", false},
      {L"C:\\ProgramData\\file.txt", false},
      {L"C:\\ProgramData\\missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryExists(c.path), c.exists) << win32::WideToUtf8(c.path);
}

}  // namespace
