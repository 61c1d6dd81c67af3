#include <shellapi.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <map>

#include "win32/disk.h"
#include "win32/fail_calls.h"
#include "win32/iphlpapi.h"
#include "win32/netconfig.h"
#include "wait_until.h"
#include "win32_fixture.h"

extern char** environ;

namespace {

using kestest::WaitUntil;

std::vector<std::pair<DWORD, std::wstring>> Snapshot() {
  std::vector<std::pair<DWORD, std::wstring>> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e = {};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    out.emplace_back(e.th32ProcessID, e.szExeFile);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(snap);
  return out;
}

bool Listed(DWORD pid) {
  for (const auto& [p, name] : Snapshot()) {
    if (p == pid) return true;
  }
  return false;
}

class ProcessesTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::copy_file(ARGRECORDER, exe_dir_ + "/Recorder.exe");
    std::filesystem::copy_file("/bin/sleep", exe_dir_ + "/Sleeper.exe");
  }
  void TearDown() override {
    for (HANDLE process : started_) {
      TerminateProcess(process, 1);
      CloseHandle(process);
    }
    for (pid_t pid : spawned_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    win32::SetBuiltinModuleMissingForTest(L"dhcpcsvc", false);
    win32::SetAdaptersForTest(std::nullopt);
    win32::SetDiskFreeSpaceForTest(std::nullopt);
    Win32Test::TearDown();
  }
  // Starts a program as a process of another simulated machine.
  pid_t SpawnWithRoot(const std::string& path, const std::string& root) {
    std::string env_root = "KESTRUN_PLATFORM_ROOT=" + root;
    std::vector<char*> envp{env_root.data(), nullptr};
    std::string arg = "30";
    char* argv[] = {const_cast<char*>(path.c_str()), arg.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    if (pid > 0) spawned_.push_back(pid);  // kill(0) would reach the whole process group
    return pid;
  }
  DWORD StartSleeper(const std::wstring& name) {
    std::filesystem::copy_file("/bin/sleep", exe_dir_ + "/" + win32::WideToUtf8(name),
                               std::filesystem::copy_options::overwrite_existing);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    std::wstring file = L"C:\\Program Files (x86)\\Kestrun\\" + name;
    info.lpFile = file.c_str();
    info.lpParameters = L"30";
    EXPECT_TRUE(ShellExecuteExW(&info));
    EXPECT_NE(info.hProcess, nullptr);
    DWORD pid = GetProcessId(info.hProcess);
    // The handle is kept for the clean-up: a bare pid could by then name another process (or be
    // 0, which kill() takes as the whole process group of the test runner).
    if (info.hProcess != nullptr) started_.push_back(info.hProcess);
    return pid;
  }
  std::vector<pid_t> spawned_;
  std::vector<HANDLE> started_;
};

TEST_F(ProcessesTest, SnapshotNamesProgramsByExecutableAndListsOnlyThisMachine) {
  DWORD ours = StartSleeper(L"Haldrum.exe");
  DWORD long_name = StartSleeper(L"AVeryLongProgramNameBeyondComm.exe");
  pid_t other = SpawnWithRoot(exe_dir_ + "/Sleeper.exe", "/tmp/another_machine_root");
  ASSERT_NE(ours, 0u);
  ASSERT_TRUE(WaitUntil([&] { return win32::ProcessAlive(ours) && win32::ProcessAlive(long_name); }));
  auto list = Snapshot();
  std::map<DWORD, std::wstring> by_pid(list.begin(), list.end());
  EXPECT_EQ(by_pid[ours], L"Haldrum.exe");
  EXPECT_EQ(by_pid[long_name], L"AVeryLongProgramNameBeyondComm.exe");
  EXPECT_TRUE(by_pid.count(GetCurrentProcessId()));
  EXPECT_FALSE(by_pid.count(static_cast<DWORD>(other)));
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(other)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  PROCESSENTRY32W bad = {};
  bad.dwSize = 12;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_FALSE(Process32FirstW(snap, &bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  CloseHandle(snap);
  EXPECT_EQ(CreateToolhelp32Snapshot(0, 0), INVALID_HANDLE_VALUE);
}

TEST_F(ProcessesTest, TerminateProcessEndsItAndNeedsTheRight) {
  DWORD pid = StartSleeper(L"Victim.exe");
  ASSERT_TRUE(WaitUntil([&] { return win32::ProcessAlive(pid); }));
  HANDLE query_only = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  ASSERT_NE(query_only, nullptr);
  EXPECT_FALSE(TerminateProcess(query_only, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(query_only);
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcessId(h), pid);
  EXPECT_TRUE(TerminateProcess(h, 0));
  CloseHandle(h);
  EXPECT_TRUE(WaitUntil([&] { return !Listed(pid); }));
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, pid), nullptr);
}

// Start and handle are one step: every program started comes back with its handle, also one
// that ends at once, and a snapshot taken the moment the start returns lists it under its own
// name. Many starts in a row while every core is busy, so that a child is often preempted half
// way through its exec.
TEST_F(ProcessesTest, EveryStartHasItsHandleAndIsListedAtOnceOnABusyMachine) {
  std::filesystem::copy_file("/bin/sleep", exe_dir_ + "/Quick.exe");
  std::filesystem::copy_file("/bin/sleep", exe_dir_ + "/Stays.exe");
  std::atomic<bool> busy{true};
  std::vector<std::thread> hogs;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    hogs.emplace_back([&] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    bool stays = i % 2 == 0;
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    std::wstring file = std::wstring(L"C:\\Program Files (x86)\\Kestrun\\") + (stays ? L"Stays.exe" : L"Quick.exe");
    info.lpFile = file.c_str();
    info.lpParameters = stays ? L"30" : L"0";
    ASSERT_TRUE(ShellExecuteExW(&info)) << i;
    ASSERT_NE(info.hProcess, nullptr) << i;
    started_.push_back(info.hProcess);
    DWORD pid = GetProcessId(info.hProcess);
    ASSERT_EQ(pid, win32::ShellExecuteRecords().back().started_pid) << i;
    if (stays) {
      auto list = Snapshot();
      std::map<DWORD, std::wstring> by_pid(list.begin(), list.end());
      EXPECT_EQ(by_pid[pid], L"Stays.exe") << i;
      HANDLE again = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
      EXPECT_NE(again, nullptr) << i;
      CloseHandle(again);
    }
  }
  busy = false;
  for (auto& t : hogs) t.join();
  // The handles end what they started, also after the quick ones' pids were reaped.
  for (HANDLE h : started_) TerminateProcess(h, 1);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& [pid, name] : Snapshot()) {
      if (name == L"Stays.exe") return false;
    }
    return true;
  }));
}

TEST_F(ProcessesTest, ProgramOfItsOwnFolderStartsWithWindowsArgumentsFolderAndRoot) {
  std::filesystem::create_directories(R("C/work dir"));
  HINSTANCE rc = ShellExecuteW(nullptr, L"open", L"C:\\Program Files (x86)\\Kestrun\\Recorder.exe",
                               L" -a 127.0.0.1:10355 \"C:\\Program Data\\x\" a\\\\\\\"b \"say \"\"hi\"\"\"",
                               L"C:\\work dir", SW_HIDE);
  EXPECT_GT(reinterpret_cast<uintptr_t>(rc), 32u);
  ASSERT_TRUE(WaitUntil([&] { return Exists(R("C/work dir/args.txt")); }));
  EXPECT_EQ(ReadBytes(R("C/work dir/args.txt")),
            "cwd=" + R("C/work dir") + "\nroot=" + root_ +
                "\narg=-a\narg=127.0.0.1:10355\narg=C:\\Program Data\\x\narg=a\\\"b\narg=say \"hi\"\n");
  auto records = win32::ShellExecuteRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].started_pid, 0u);
  EXPECT_EQ(records[0].directory, L"C:\\work dir");
  EXPECT_EQ(records[0].show, SW_HIDE);
}

// CreateProcessW with an environment block of its own (wide or ANSI) and a starting folder:
// the child sees exactly that block (and its starting folder); without a block, the caller's.
TEST_F(ProcessesTest, CreateProcessTakesAnEnvironmentBlockAndAStartingFolder) {
  std::filesystem::create_directories(R("C/start here"));
  const std::string root_entry = "KESTRUN_PLATFORM_ROOT=" + root_;
  std::wstring wide = win32::Utf8ToWide(root_entry) + L'\0' + L"ARGRECORDER_NOTE=宽 text" + L'\0' + L'\0';
  std::string ansi = root_entry + '\0' + "ARGRECORDER_NOTE=\xBC\xD3" + '\0' + '\0';  // code page 936
  struct Row {
    const char* name;
    void* block;
    DWORD flags;
    const char* note;  // as the child sees it (UTF-8); null: no such variable
  } rows[] = {
      {"wide block", wide.data(), CREATE_UNICODE_ENVIRONMENT, "宽 text"},
      {"ANSI block", ansi.data(), 0, "加"},
      {"inherited", nullptr, 0, nullptr},
  };
  setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(R("C/start here/args.txt"));
    std::wstring line = L"\"C:\\Program Files (x86)\\Kestrun\\Recorder.exe\" one";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(L"C:\\Program Files (x86)\\Kestrun\\Recorder.exe", line.data(), nullptr, nullptr,
                               FALSE, CREATE_NO_WINDOW | r.flags, r.block, L"C:\\start here", &startup, &info));
    started_.push_back(info.hProcess);
    CloseHandle(info.hThread);
    ASSERT_TRUE(WaitUntil([&] { return Exists(R("C/start here/args.txt")); }));
    std::string want = "cwd=" + R("C/start here") + "\nroot=" + root_ + "\narg=one\n";
    if (r.note) want += std::string("note=") + r.note + "\n";
    EXPECT_EQ(ReadBytes(R("C/start here/args.txt")), want);
  }
  unsetenv("KESTRUN_PLATFORM_ROOT");
  // A starting folder that does not exist: no process.
  std::wstring line = L"Recorder.exe";
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  EXPECT_FALSE(CreateProcessW(L"C:\\Program Files (x86)\\Kestrun\\Recorder.exe", line.data(), nullptr, nullptr, FALSE,
                              0, nullptr, L"C:\\no such folder", &startup, &info));
}

TEST_F(ProcessesTest, OtherTargetsAreRecordedNotStarted) {
  std::filesystem::create_directories(R("D/Games"));
  std::filesystem::copy_file(ARGRECORDER, R("D/Games/game.exe"));
  std::filesystem::copy_file(ARGRECORDER, exe_dir_ + "/notes.txt");
  struct Case {
    const wchar_t* verb;
    const wchar_t* file;
  } cases[] = {
      {L"open", L"https://www.kestrun.com/pay?x=1"},
      {L"open", L"D:\\Games\\game.exe"},
      {L"open", L"C:\\Program Files (x86)\\Kestrun\\notes.txt"},
      {L"open", L"C:\\Program Files (x86)\\Kestrun\\..\\Other\\x.exe"},
      {L"open", L"cmd.exe"},
      {L"runas", L"C:\\Program Files (x86)\\Kestrun\\Recorder.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_GT(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, c.verb, c.file, L"x", L"D:\\Games", SW_SHOW)), 32u);
  }
  auto records = win32::ShellExecuteRecords();
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].file, cases[i].file);
    EXPECT_EQ(records[i].verb, cases[i].verb);
    EXPECT_EQ(records[i].started_pid, 0u) << i;
  }
  EXPECT_FALSE(Exists(R("D/Games/args.txt")));
  // A program of ours that is missing is an error, and recorded too.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(
                ShellExecuteW(nullptr, L"open", L"C:\\Program Files (x86)\\Kestrun\\Gone.exe", nullptr, nullptr, 0)),
            static_cast<uintptr_t>(SE_ERR_FNF));
  EXPECT_EQ(win32::ShellExecuteRecords().size(), std::size(cases) + 1);
}

TEST_F(ProcessesTest, RegisteredToolFolderIsStartable) {
  std::filesystem::create_directories(R("C/ProgramData/Tools"));
  std::filesystem::copy_file(ARGRECORDER, R("C/ProgramData/Tools/tool.exe"));
  win32::AddProgramFolder(L"C:\\ProgramData\\Tools\\");
  ShellExecuteW(nullptr, L"open", L"C:\\ProgramData\\Tools\\tool.exe", L"", L"C:\\ProgramData\\Tools", SW_HIDE);
  EXPECT_TRUE(WaitUntil([&] { return Exists(R("C/ProgramData/Tools/args.txt")); }));
}

TEST(SplitWindowsArguments, FollowsCommandLineToArgvRules) {
  struct Case {
    std::wstring text;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"", {}},
      {L"  a  b\tc ", {L"a", L"b", L"c"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"a\\\\b", {L"a\\\\b"}},
      {L"a\\\"b", {L"a\"b"}},
      {L"a\\\\\"b c\"", {L"a\\b c"}},
      {L"\"\"", {L""}},
      {L"\"a\"\"b\"", {L"a\"b"}},
      {L"x\"y z\"w", {L"xy zw"}},
  };
  for (const auto& c : cases) EXPECT_EQ(win32::SplitWindowsArguments(c.text), c.args) << win32::WideToUtf8(c.text);
}

TEST_F(ProcessesTest, BuiltinSystemModulesExportTheLayersFunctions) {
  using RtlFn = void (*)(LPDWORD, LPDWORD, LPDWORD);
  HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(GetModuleHandleW(L"NTDLL"), ntdll);
  auto rtl = reinterpret_cast<RtlFn>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"));
  ASSERT_NE(rtl, nullptr);
  DWORD major = 0;
  rtl(&major, nullptr, nullptr);
  EXPECT_EQ(major, 10u);
  EXPECT_EQ(GetProcAddress(ntdll, "NtNoSuchThing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(ntdll));
  EXPECT_NE(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo"), nullptr);
  HMODULE dns = LoadLibraryW(L"dnsapi");
  ASSERT_NE(dns, nullptr);
  EXPECT_NE(GetProcAddress(dns, "DnsFlushResolverCache"), nullptr);
  ASSERT_NE(LoadLibraryW(L"DHCPCSVC.DLL"), nullptr);
  win32::SetBuiltinModuleMissingForTest(L"dhcpcsvc", true);
  EXPECT_EQ(LoadLibraryW(L"dhcpcsvc"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ProcessesTest, PerAdapterDnsComesFromRegistryOrRecordAndNetworkCallsAreRecorded) {
  win32::AdapterRecord wired;
  wired.name = "{AAAA}";
  wired.dns = {"8.8.8.8", "1.1.1.1"};
  win32::AdapterRecord bare;
  bare.name = "{BBBB}";
  win32::SetAdaptersForTest(std::vector<win32::AdapterRecord>{wired, bare});
  ULONG size = 0;
  EXPECT_EQ(GetPerAdapterInfo(1, nullptr, &size), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  std::vector<unsigned char> buf(size);
  auto* info = reinterpret_cast<PIP_PER_ADAPTER_INFO>(buf.data());
  ASSERT_EQ(GetPerAdapterInfo(1, info, &size), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_STREQ(info->DnsServerList.IpAddress.String, "8.8.8.8");
  ASSERT_NE(info->DnsServerList.Next, nullptr);
  EXPECT_STREQ(info->DnsServerList.Next->IpAddress.String, "1.1.1.1");
  EXPECT_EQ(GetPerAdapterInfo(9, info, &size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{BBBB}",
                            0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t server[] = L"114.114.114.114";
  RegSetValueExW(key, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server), sizeof server);
  RegCloseKey(key);
  size = static_cast<ULONG>(buf.size());
  ASSERT_EQ(GetPerAdapterInfo(2, info, &size), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_STREQ(info->DnsServerList.IpAddress.String, "114.114.114.114");
  EXPECT_EQ(info->DnsServerList.Next, nullptr);

  wchar_t adapter[] = L"{BBBB}";
  EXPECT_EQ(DhcpNotifyConfigChange(nullptr, adapter, FALSE, 0, 0, 0, 0), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(DnsFlushResolverCache());
  EXPECT_EQ(win32::NetConfigRecords(),
            (std::vector<std::string>{"DhcpNotifyConfigChange {BBBB} 0 0 0 0 0", "DnsFlushResolverCache"}));
}

TEST_F(ProcessesTest, DiskFreeSpaceOfAFolderStillToBeMade) {
  ULARGE_INTEGER avail = {}, total = {}, free_all = {};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\ProgramData\\not\\yet", &avail, &total, &free_all));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(avail.QuadPart, total.QuadPart);
  win32::SetDiskFreeSpaceForTest(1234);
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &avail, nullptr, nullptr));
  EXPECT_EQ(avail.QuadPart, 1234u);
}

}  // namespace

namespace {

// A declined elevation: ShellExecuteExW listed in KESTRUN_FAIL_CALLS does nothing and fails with
// ERROR_CANCELLED; ShellExecuteW is not affected by that name.
TEST_F(Win32Test, ShellExecuteExFailureIsADeclinedElevation) {
  win32::SetFailCallsForTest("ShellExecuteExW");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = L"runas";
  info.lpFile = L"C:\\Program Files (x86)\\Kestrun\\Mendrick.exe";
  SetLastError(0);
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
  EXPECT_EQ(info.hProcess, nullptr);
  EXPECT_TRUE(win32::ShellExecuteRecords().empty());
  EXPECT_GT(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, L"runas", info.lpFile, nullptr, nullptr, SW_HIDE)), 32u);
  win32::SetFailCallsForTest("");
  ASSERT_EQ(win32::ShellExecuteRecords().size(), 1u);
  EXPECT_EQ(win32::ShellExecuteRecords()[0].verb, L"runas");
  EXPECT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(win32::ShellExecuteRecords().size(), 2u);
}

}  // namespace
