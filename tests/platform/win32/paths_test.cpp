#include "win32_fixture.h"

namespace {

class PathsTest : public Win32Test {};

struct MapRow {
  const wchar_t* windows;
  const char* linux_below_root;  // relative to the machine root; "/..." means an absolute path
};

TEST_F(PathsTest, MapsWindowsSpellingsBelowTheMachineRoot) {
  const MapRow rows[] = {
      {L"C:\\ProgramData\\X", "C/ProgramData/X"},
      {L"c:\\ProgramData\\X\\", "C/ProgramData/X"},
      {L"D:/games//a/./b", "D/games/a/b"},
      {L"C:\\a\\b\\..\\c", "C/a/c"},
      {L"C:\\..\\..\\a", "C/a"},  // ".." stops at the drive root
      {L"\\\\?\\C:\\long\\path", "C/long/path"},
      {L"\\Windows\\hosts", "C/Windows/hosts"},
      {L"C://test.exe", "C/test.exe"},
      {L"C:\\name. \\x", "C/name/x"},  // trailing dots and blanks are dropped
      {L"log\\umain.log", "C/Program Files (x86)/Kestrun/log/umain.log"},
      {L"", "C/Program Files (x86)/Kestrun"},
      {L"Z:\\tmp\\z", "/tmp/z"},
      {L"/tmp/linux", "/tmp/linux"},
  };
  for (const auto& row : rows) {
    std::string want = row.linux_below_root[0] == '/' ? row.linux_below_root : R(row.linux_below_root);
    EXPECT_EQ(win32::MapPath(row.windows), want) << win32::WideToUtf8(row.windows);
  }
}

TEST_F(PathsTest, FindsExistingEntriesWithoutRegardToCase) {
  std::filesystem::create_directories(R("C/ProgramData/Kestrun_Person"));
  WriteBytes(R("C/ProgramData/Kestrun_Person/Config.INI"), "x");
  EXPECT_EQ(win32::MapPath(L"c:\\programdata\\KESTRUN_PERSON\\config.ini"),
            R("C/ProgramData/Kestrun_Person/Config.INI"));
  // A new name below an existing folder keeps the existing folder's spelling and its own.
  EXPECT_EQ(win32::MapPath(L"C:\\PROGRAMDATA\\New\\File.txt"), R("C/ProgramData/New/File.txt"));
  // Non-ASCII letters fold too.
  std::filesystem::create_directories(R("C/Übung"));
  EXPECT_EQ(win32::MapPath(L"C:\\übung"), R("C/Übung"));
}

TEST_F(PathsTest, WindowsSpellingOfLinuxPaths) {
  EXPECT_EQ(win32::ToWindowsPath(R("C/ProgramData/X")), L"C:\\ProgramData\\X");
  EXPECT_EQ(win32::ToWindowsPath(R("C")), L"C:\\");
  EXPECT_EQ(win32::ToWindowsPath("/usr/lib/x.so"), L"Z:\\usr\\lib\\x.so");
  EXPECT_EQ(win32::ToWindowsPath("/"), L"Z:\\");
  // Round trip through both directions.
  for (const wchar_t* p : {L"C:\\a\\b.txt", L"Z:\\opt\\c", L"E:\\x"}) {
    EXPECT_EQ(win32::ToWindowsPath(win32::MapPath(p)), p);
  }
}

TEST_F(PathsTest, MachineRootComesFromTheEnvironmentUnlessOverridden) {
  win32::SetMachineRoot("");
  setenv("KESTRUN_PLATFORM_ROOT", "/tmp/other_root/", 1);
  EXPECT_EQ(win32::MachineRoot(), "/tmp/other_root");
  EXPECT_EQ(win32::MapPath(L"C:\\a"), "/tmp/other_root/C/a");
  unsetenv("KESTRUN_PLATFORM_ROOT");
  EXPECT_NE(win32::MachineRoot().find("/.local/share/kestrun/platform"), std::string::npos);
  win32::SetMachineRoot(root_);
  EXPECT_EQ(win32::MachineRoot(), root_);
}

TEST_F(PathsTest, ModuleFolderAndRelativePathsAgree) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  EXPECT_EQ(std::wstring(buf, n), L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
  EXPECT_EQ(win32::ModuleFolder(), L"C:\\Program Files (x86)\\Kestrun\\");
  EXPECT_EQ(win32::MapPath(win32::ModuleFolder() + L"proto.ini"), win32::MapPath(L"proto.ini"));

  // Without the test override the real executable is reported through drive Z:.
  win32::SetModulePathForTest(L"");
  n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring real(buf, n);
  ASSERT_EQ(real.substr(0, 3), L"Z:\\");
  EXPECT_EQ(win32::MapPath(real), std::filesystem::canonical("/proc/self/exe").string());
}

TEST_F(PathsTest, ModuleFileNameTruncatesLikeWindows) {
  wchar_t small[8];
  SetLastError(0);
  DWORD n = GetModuleFileNameW(nullptr, small, 8);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(small), L"C:\\Prog");
  char narrow[MAX_PATH];
  n = GetModuleFileNameA(nullptr, narrow, MAX_PATH);
  EXPECT_EQ(std::string(narrow, n), "C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
}

TEST_F(PathsTest, ShellFoldersLieBelowTheMachineRoot) {
  wchar_t buf[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, buf), S_OK);
  EXPECT_EQ(std::wstring(buf), L"C:\\Users\\kestrun\\AppData\\Local");
  EXPECT_TRUE(Exists(R("C/Users/kestrun/AppData/Local")));
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, buf), S_OK);
  EXPECT_EQ(std::wstring(buf), L"C:\\ProgramData");
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, buf), E_INVALIDARG);
  EXPECT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 10u);
  EXPECT_EQ(std::wstring(buf), L"C:\\Windows");
  wchar_t tiny[4];
  EXPECT_EQ(GetWindowsDirectoryW(tiny, 4), 11u);  // the size needed, with the NUL
}

TEST_F(PathsTest, ExpandsMachineVariables) {
  wchar_t out[MAX_PATH];
  DWORD n = ExpandEnvironmentStringsW(L"%SystemRoot%\\System32;%localappdata%\\x;%NOPE_%", out, MAX_PATH);
  EXPECT_EQ(std::wstring(out), L"C:\\Windows\\System32;C:\\Users\\kestrun\\AppData\\Local\\x;%NOPE_%");
  EXPECT_EQ(n, wcslen(out) + 1);
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%windir%", nullptr, 0), 11u);
}

}  // namespace

namespace {

class RedirectionTest : public Win32Test {
 protected:
  void TearDown() override {
    win32::SetProcessIs32Bit(true);
    win32::ClearWindowsVersion();
    Win32Test::TearDown();
  }
  static void Machine(WORD arch, DWORD major, DWORD minor) {
    win32::WindowsVersion v;
    v.native_architecture = arch;
    v.major = major;
    v.minor = minor;
    win32::SetWindowsVersion(v);
  }
};

// WOW64 file-system redirection inside MapPath: what a 32-bit process on 64-bit Windows reaches
// by System32 and Sysnative, with its thread's redirection on and off, and the exempt folders.
TEST_F(RedirectionTest, System32OfA32BitProcessOn64BitWindows) {
  struct Row {
    const char* what;
    WORD arch;
    DWORD major, minor;
    bool is32, off;
    const wchar_t* windows;
    const char* below_root;
  };
  const WORD x64 = PROCESSOR_ARCHITECTURE_AMD64, x86 = PROCESSOR_ARCHITECTURE_INTEL;
  const Row rows[] = {
      {"redirected", x64, 10, 0, true, false, L"C:\\Windows\\System32\\drivers\\x.sys", "C/Windows/SysWOW64/drivers/x.sys"},
      {"any spelling", x64, 10, 0, true, false, L"c:/WINDOWS/system32/wpcap.dll", "C/WINDOWS/SysWOW64/wpcap.dll"},
      {"the folder itself", x64, 10, 0, true, false, L"C:\\Windows\\System32", "C/Windows/SysWOW64"},
      {"drive-less", x64, 10, 0, true, false, L"\\Windows\\System32\\a", "C/Windows/SysWOW64/a"},
      {"long-path prefix", x64, 10, 0, true, false, L"\\\\?\\C:\\Windows\\System32\\a", "C/Windows/SysWOW64/a"},
      {"through ..", x64, 10, 0, true, false, L"C:\\Windows\\Temp\\..\\System32\\a", "C/Windows/SysWOW64/a"},
      {"switched off", x64, 10, 0, true, true, L"C:\\Windows\\System32\\drivers\\x.sys", "C/Windows/System32/drivers/x.sys"},
      {"hosts file exempt", x64, 10, 0, true, false, L"C:\\Windows\\System32\\drivers\\etc\\hosts",
       "C/Windows/System32/drivers/etc/hosts"},
      {"spool exempt", x64, 10, 0, true, false, L"C:\\Windows\\System32\\spool\\a", "C/Windows/System32/spool/a"},
      {"catroot2 exempt", x64, 10, 0, true, false, L"C:\\Windows\\System32\\CatRoot2\\a", "C/Windows/System32/CatRoot2/a"},
      {"logfiles exempt", x64, 10, 0, true, false, L"C:\\Windows\\System32\\LogFiles\\a", "C/Windows/System32/LogFiles/a"},
      {"driverstore exempt on 7", x64, 6, 1, true, false, L"C:\\Windows\\System32\\DriverStore\\a",
       "C/Windows/System32/DriverStore/a"},
      {"driverstore redirected on Vista", x64, 6, 0, true, false, L"C:\\Windows\\System32\\DriverStore\\a",
       "C/Windows/SysWOW64/DriverStore/a"},
      {"a look-alike name", x64, 10, 0, true, false, L"C:\\Windows\\System32x\\a", "C/Windows/System32x/a"},
      {"not below Windows", x64, 10, 0, true, false, L"C:\\Tools\\System32\\a", "C/Tools/System32/a"},
      {"another drive", x64, 10, 0, true, false, L"D:\\Windows\\System32\\a", "D/Windows/System32/a"},
      {"Sysnative is System32", x64, 10, 0, true, false, L"C:\\Windows\\Sysnative\\a.exe", "C/Windows/System32/a.exe"},
      {"no Sysnative with it off", x64, 10, 0, true, true, L"C:\\Windows\\Sysnative\\a.exe", "C/Windows/Sysnative/a.exe"},
      {"64-bit process", x64, 10, 0, false, false, L"C:\\Windows\\System32\\a", "C/Windows/System32/a"},
      {"64-bit process has no Sysnative", x64, 10, 0, false, false, L"C:\\Windows\\Sysnative\\a", "C/Windows/Sysnative/a"},
      {"32-bit Windows", x86, 6, 1, true, false, L"C:\\Windows\\System32\\a", "C/Windows/System32/a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Machine(row.arch, row.major, row.minor);
    win32::SetProcessIs32Bit(row.is32);
    void* old = nullptr;
    if (row.off) { ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old)); }
    EXPECT_EQ(win32::MapPath(row.windows), R(row.below_root));
    if (row.off) { ASSERT_TRUE(Wow64RevertWow64FsRedirection(old)); }
  }
}

// File calls see the redirection of their own thread: a copy into System32 lands in SysWOW64
// unless the copying thread switched redirection off; another thread's switch changes nothing.
TEST_F(RedirectionTest, FileCallsFollowTheCallingThread) {
  Machine(PROCESSOR_ARCHITECTURE_AMD64, 10, 0);
  std::filesystem::create_directories(R("C/Windows/System32"));
  std::filesystem::create_directories(R("C/Windows/SysWOW64"));
  WriteBytes(R("C/src.dll"), "payload");
  ASSERT_TRUE(CopyFileW(L"C:\\src.dll", L"C:\\Windows\\System32\\a.dll", FALSE));
  EXPECT_TRUE(std::filesystem::exists(R("C/Windows/SysWOW64/a.dll")));
  EXPECT_FALSE(std::filesystem::exists(R("C/Windows/System32/a.dll")));

  std::thread other([] {
    void* old = nullptr;
    Wow64DisableWow64FsRedirection(&old);
    EXPECT_TRUE(CopyFileW(L"C:\\src.dll", L"C:\\Windows\\System32\\b.dll", FALSE));
  });
  other.join();
  EXPECT_TRUE(std::filesystem::exists(R("C/Windows/System32/b.dll")));
  // This thread still looks through redirection: b.dll is not in SysWOW64.
  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\System32\\b.dll"), INVALID_FILE_ATTRIBUTES);

  void* old = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\System32\\b.dll"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\System32\\a.dll"), INVALID_FILE_ATTRIBUTES);
  // Nested switches: reverting the inner one keeps it off, the outer one turns it back on.
  void* inner = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&inner));
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(inner));
  EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\System32\\b.dll"), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
  EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\System32\\a.dll"), INVALID_FILE_ATTRIBUTES);
  // The 64-bit files stay reachable through Sysnative.
  EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\Sysnative\\b.dll"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
