#include "win32_fixture.h"

namespace {

class ModuleTest : public Win32Test {};

typedef int (*AddFn)(int, int);
typedef int (*CountFn)();

TEST_F(ModuleTest, LoadsALibraryBesideTheExecutable) {
  EXPECT_EQ(LoadLibraryW(L"Dravik.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  std::filesystem::copy_file(WIN32_TESTLIB, exe_dir_ + "/Dravik.dll");

  HMODULE m = LoadLibraryW((win32::ModuleFolder() + L"Dravik.dll").c_str());
  ASSERT_NE(m, nullptr);
  auto add = reinterpret_cast<AddFn>(GetProcAddress(m, "TestAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(GetProcAddress(m, "Missing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  // A bare name (any case) finds the same loaded instance.
  HMODULE again = LoadLibraryW(L"DRAVIK.DLL");
  EXPECT_EQ(again, m);
  auto count = reinterpret_cast<CountFn>(GetProcAddress(m, "TestCount"));
  auto count2 = reinterpret_cast<CountFn>(GetProcAddress(again, "TestCount"));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count2(), 2);

  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
  EXPECT_EQ(std::wstring(path, n), L"C:\\Program Files (x86)\\Kestrun\\Dravik.dll");
  EXPECT_EQ(GetModuleHandleW(L"dravik.dll"), m);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_FALSE(FreeLibrary(m));
  EXPECT_EQ(GetModuleHandleW(L"dravik.dll"), nullptr);
}

TEST_F(ModuleTest, SystemLibrariesWithoutCounterpartFail) {
  EXPECT_EQ(LoadLibraryW(L"DBGHELP"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryW(L"C:\\Windows\\System32\\nothing.dll"), nullptr);
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);  // the executable itself
}

}  // namespace
