// The Startup shell folder, shell links kept as files naming their target, and the open-file
// dialog answered by its provider.
#include "win32_fixture.h"
#include "win32/commdlg.h"
#include "win32/paths.h"
#include "win32/shell.h"

namespace {

class ShellDialogTest : public Win32Test {
 protected:
  void TearDown() override {
    win32::SetOpenFileDialogProvider(nullptr);
    Win32Test::TearDown();
  }
};

TEST_F(ShellDialogTest, StartupFolderAndLinks) {
  wchar_t folder[MAX_PATH] = {0};
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_STARTUP | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
  const std::wstring startup = folder;
  EXPECT_EQ(startup, L"C:\\Users\\kestrun\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  EXPECT_TRUE(std::filesystem::is_directory(win32::MapPath(startup)));

  const std::wstring link = startup + L"\\Kestrun.lnk";
  win32::ShellLinkInfo info;
  info.target = L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe";
  info.arguments = L"-autostart \"x y\"";
  info.show = 0;
  ASSERT_TRUE(win32::SaveShellLink(link, info));
  win32::ShellLinkInfo read;
  ASSERT_TRUE(win32::LoadShellLink(link, &read));
  EXPECT_EQ(read.target, info.target);
  EXPECT_EQ(read.arguments, info.arguments);
  EXPECT_EQ(read.show, 0);
  // Something that is not a link, a missing file and an unwritable place.
  WriteBytes(win32::MapPath(startup + L"\\notes.lnk"), "hello");
  EXPECT_FALSE(win32::LoadShellLink(startup + L"\\notes.lnk", &read));
  EXPECT_FALSE(win32::LoadShellLink(startup + L"\\none.lnk", &read));
  EXPECT_FALSE(win32::SaveShellLink(startup + L"\\no such folder\\a.lnk", info));
}

TEST_F(ShellDialogTest, OpenFileDialogAnswersThroughItsProvider) {
  wchar_t file[16] = {0};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.lpstrFilter = L"Png文件\0*.png\0All\0*.*\0\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = 16;
  ofn.lpstrTitle = L"请选择一个文件";
  EXPECT_FALSE(GetOpenFileNameW(&ofn));  // no provider: cancelled
  std::wstring seen;
  std::wstring answer = L"C:\\a.png";
  win32::SetOpenFileDialogProvider([&](const win32::OpenFileDialogRequest& r, std::wstring* path) {
    seen = r.title + L"|" + r.filter;
    if (answer.empty()) return false;
    *path = answer;
    return true;
  });
  EXPECT_TRUE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(std::wstring(file), L"C:\\a.png");
  EXPECT_EQ(seen, L"请选择一个文件|Png文件|*.png|All|*.*");
  answer = L"C:\\a_much_longer_name.png";  // does not fit 16 characters
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  answer.clear();
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
}

}  // namespace
