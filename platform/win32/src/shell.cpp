#include "win32/shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "win32/codepage.h"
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
    case CSIDL_STARTUP:
      *out = home + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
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

namespace win32 {

bool SaveShellLink(const std::wstring& link_path, const ShellLinkInfo& link) {
  std::string text = "[ShellLink]\ntarget=" + WideToUtf8(link.target) + "\narguments=" + WideToUtf8(link.arguments) +
                     "\nworking_folder=" + WideToUtf8(link.working_folder) + "\nshow=" + std::to_string(link.show) + "\n";
  std::string path = MapPath(link_path);
  std::string temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (fclose(f) == 0) && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    remove(temp.c_str());
    return false;
  }
  return true;
}

bool LoadShellLink(const std::wstring& link_path, ShellLinkInfo* link) {
  FILE* f = fopen(MapPath(link_path).c_str(), "rb");
  if (!f) return false;
  std::string text;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  if (text.rfind("[ShellLink]\n", 0) != 0) return false;
  ShellLinkInfo out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "target") out.target = Utf8ToWide(value);
    else if (key == "arguments") out.arguments = Utf8ToWide(value);
    else if (key == "working_folder") out.working_folder = Utf8ToWide(value);
    else if (key == "show") out.show = atoi(value.c_str());
  }
  if (link) *link = out;
  return true;
}

}  // namespace win32
