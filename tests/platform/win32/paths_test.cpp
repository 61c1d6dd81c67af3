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
