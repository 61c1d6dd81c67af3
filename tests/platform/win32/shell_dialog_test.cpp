// The Startup shell folder and shell links kept as files naming their target.
#include "win32_fixture.h"
#include "win32/paths.h"
#include "win32/shell.h"

namespace {

class ShellDialogTest : public Win32Test {};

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

}  // namespace
