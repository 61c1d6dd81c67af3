// The common file dialogs: the request the caller's structure makes (title, initial folder,
// filters), the chosen path written back in Windows form with its name and extension offsets,
// Cancel, a buffer too small, and the folder chooser's handle, path and display name.
#include <commdlg.h>
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <string>

namespace {

class DialogsTest : public ::testing::Test {
 protected:
  void TearDown() override { win32::ScriptFileDialogsForTest({}); }
};

TEST_F(DialogsTest, OpenFileWritesTheChosenPathBack) {
  win32::ScriptFileDialogsForTest({std::string("/opt/games/Hero Game/hero.exe"), std::nullopt});
  wchar_t file[MAX_PATH] = L"";
  wchar_t title[MAX_PATH] = L"";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.lpstrFilter = L"程序 (*.exe)\0*.exe\0All\0*.*;*.lnk\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrFileTitle = title;
  ofn.nMaxFileTitle = MAX_PATH;
  ofn.lpstrTitle = L"选择游戏";
  ofn.lpstrInitialDir = L"Z:\\opt\\games";
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
  ASSERT_TRUE(GetOpenFileNameW(&ofn));
  std::wstring path = file;
  EXPECT_EQ(path, win32::ToWindowsPath("/opt/games/Hero Game/hero.exe"));
  EXPECT_EQ(std::wstring(title), L"hero.exe");
  EXPECT_EQ(path.substr(ofn.nFileOffset), L"hero.exe");
  EXPECT_EQ(path.substr(ofn.nFileExtension), L"exe");
  auto requests = win32::ScriptedFileDialogRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].folder);
  EXPECT_EQ(requests[0].title, L"选择游戏");
  EXPECT_EQ(requests[0].initial_dir, win32::MapPath(L"Z:\\opt\\games"));
  ASSERT_EQ(requests[0].filters.size(), 2u);
  EXPECT_EQ(requests[0].filters[0].first, L"程序 (*.exe)");
  EXPECT_EQ(requests[0].filters[0].second, L"*.exe");
  EXPECT_EQ(requests[0].filters[1].second, L"*.*;*.lnk");

  // Cancel: false, no error, the buffer untouched.
  file[0] = L'x';
  file[1] = 0;
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(std::wstring(file), L"x");
}

TEST_F(DialogsTest, PathLongerThanTheBufferIsAnError) {
  win32::ScriptFileDialogsForTest({std::string("/opt/games/a-rather-long-name.exe")});
  wchar_t file[8] = L"";
  OPENFILENAMEW ofn{};
  ofn.lpstrFile = file;
  ofn.nMaxFile = 8;
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), 0x3003u);
  EXPECT_EQ(file[0], 0);
}

TEST_F(DialogsTest, BrowseForFolderGivesAHandleWithThePath) {
  win32::ScriptFileDialogsForTest({std::string("/data/Steam Library"), std::nullopt});
  wchar_t name[MAX_PATH] = L"";
  BROWSEINFOW bi{};
  bi.pszDisplayName = name;
  bi.lpszTitle = L"游戏目录";
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
  ASSERT_NE(pidl, nullptr);
  EXPECT_EQ(std::wstring(name), L"Steam Library");
  wchar_t path[MAX_PATH] = L"";
  ASSERT_TRUE(SHGetPathFromIDListW(pidl, path));
  EXPECT_EQ(std::wstring(path), win32::ToWindowsPath("/data/Steam Library"));
  CoTaskMemFree(pidl);
  auto requests = win32::ScriptedFileDialogRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].folder);
  EXPECT_EQ(requests[0].title, L"游戏目录");
  // Cancel gives no handle; without a kit or a script, every dialog is cancelled.
  EXPECT_EQ(SHBrowseForFolderW(&bi), nullptr);
  EXPECT_FALSE(SHGetPathFromIDListW(nullptr, path));
}

}  // namespace
