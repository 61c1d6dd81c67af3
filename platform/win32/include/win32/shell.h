// Shell folders: the well-known folders of the simulated machine, all below the machine root.
//   CSIDL_LOCAL_APPDATA   C:\Users\<user>\AppData\Local
//   CSIDL_APPDATA         C:\Users\<user>\AppData\Roaming
//   CSIDL_STARTUP         C:\Users\<user>\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup
//   CSIDL_COMMON_APPDATA  C:\ProgramData
//   CSIDL_WINDOWS         C:\Windows
//   CSIDL_SYSTEM          C:\Windows\System32
//   CSIDL_PROGRAM_FILES   C:\Program Files (x86)   (the system is a 32-bit program)
// <user> is win32::UserName() (process.h), default "kestrun".
#pragma once
#include <string>
#include "win32/file.h"
#include "win32/types.h"

#define CSIDL_STARTUP 0x0007
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// SHGetFolderPathW: writes the folder's Windows path (no trailing backslash) into a buffer of
// MAX_PATH; S_OK, or E_INVALIDARG for an unknown CSIDL. CSIDL_FLAG_CREATE creates the folder.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);
// SHGetSpecialFolderPathW: the same; TRUE on success.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
// GetWindowsDirectoryW: "C:\Windows"; returns the length, or the size needed when too small.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);

namespace win32 {
// A shell link (".lnk") as this platform keeps it: a small UTF-8 text file naming its target
// ("target=<Windows path>"), its arguments, working folder and show command, one "key=value"
// a line. Written whole (replacing the file); false when the file cannot be written.
struct ShellLinkInfo {
  std::wstring target;
  std::wstring arguments;
  std::wstring working_folder;
  int show = 1;
};
bool SaveShellLink(const std::wstring& link_path, const ShellLinkInfo& link);
// Reads a link written by SaveShellLink; false when missing or not a link.
bool LoadShellLink(const std::wstring& link_path, ShellLinkInfo* link);
}  // namespace win32
