#include "win32/shell.h"

#include <cstring>
#include <string>

#include "internal.h"
#include "win32/paths.h"
#include "win32/process.h"

namespace win32 {
namespace {

bool FolderOf(int csidl, std::wstring* out) {
  std::wstring home = L"C:\\Users\\" + UserName();
  switch (csidl & 0xFF) {
    case CSIDL_LOCAL_APPDATA:
      *out = home + L"\\AppData\\Local";
      return true;
    case CSIDL_APPDATA:
      *out = home + L"\\AppData\\Roaming";
      return true;
    case CSIDL_COMMON_APPDATA:
      *out = L"C:\\ProgramData";
      return true;
    case CSIDL_WINDOWS:
      *out = L"C:\\Windows";
      return true;
    case CSIDL_SYSTEM:
      *out = L"C:\\Windows\\System32";
      return true;
    case CSIDL_PROGRAM_FILES:
      *out = L"C:\\Program Files (x86)";
      return true;
    default:
      return false;
  }
}

}  // namespace
}  // namespace win32

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  std::wstring folder;
  if (!path || !win32::FolderOf(csidl, &folder)) return E_INVALIDARG;
  // The simulated machine's well-known folders always exist, as they do on Windows.
  win32::MakeDirs(win32::MapPath(folder));
  std::wmemcpy(path, folder.c_str(), folder.size() + 1);
  return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create) {
  return SUCCEEDED(SHGetFolderPathW(owner, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr,
                                    SHGFP_TYPE_CURRENT, path))
             ? TRUE
             : FALSE;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  static const wchar_t kDir[] = L"C:\\Windows";
  UINT len = static_cast<UINT>(wcslen(kDir));
  if (!buffer || size <= len) return len + 1;
  std::wmemcpy(buffer, kDir, len + 1);
  return len;
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  static const char kDir[] = "C:\\Windows";
  UINT len = static_cast<UINT>(strlen(kDir));
  if (!buffer || size <= len) return len + 1;
  std::memcpy(buffer, kDir, len + 1);
  return len;
}
