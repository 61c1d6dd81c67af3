#include "gamesearchmgr.h"

#include <windows.h>

const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

namespace {

wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

bool EqualsNoCaseAscii(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

uint64_t NoCaseAsciiHash(const std::wstring& text) {
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : text) hash = (hash ^ static_cast<uint32_t>(AsciiLower(c))) * 1099511628211ull;
  return hash;
}

bool IsLauncherSubkey(const std::wstring& name) {
  static const wchar_t* const kLaunchers[] = {L"Steam", L"Uplay", L"Battle.net", L"Origin",
                                              L"Epic"};
  for (const wchar_t* launcher : kLaunchers) {
    if (EqualsNoCaseAscii(name, launcher)) return true;
  }
  return false;
}

bool ReadRegistryText(HKEY key, const wchar_t* value_name, std::wstring* text) {
  wchar_t buffer[MAX_PATH];
  DWORD type = REG_NONE;
  DWORD size = sizeof(buffer);  // the whole buffer, whatever the stored type
  if (RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer),
                       &size) != ERROR_SUCCESS) {
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  size_t count = size / sizeof(wchar_t);
  size_t length = 0;
  while (length < count && buffer[length] != L'\0') ++length;
  if (length == MAX_PATH) return false;  // no room for the terminator: does not fit
  std::wstring value(buffer, length);
  if (type == REG_EXPAND_SZ) {
    DWORD needed = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::wstring expanded(needed, L'\0');
    DWORD written = ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed);
    if (written == 0 || written > needed) return false;
    expanded.resize(written - 1);
    value = expanded.c_str();  // up to the terminator
  }
  *text = std::move(value);
  return true;
}

std::wstring FolderOfIconPath(const std::wstring& icon) {
  std::wstring path = icon;
  size_t first = path.find_first_not_of(L" \t");
  if (first != std::wstring::npos && path[first] == L'"') {
    // "C:\Games\Foo\foo.exe",0 -> C:\Games\Foo\foo.exe
    size_t close = path.find(L'"', first + 1);
    path = path.substr(first + 1, close == std::wstring::npos ? std::wstring::npos
                                                              : close - first - 1);
  }
  size_t last = path.find_last_of(L"\\/");
  if (last == std::wstring::npos) return std::wstring();
  std::wstring folder = path.substr(0, last + 1);
  while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  if (folder.empty()) return path.substr(0, 1);  // "\foo.exe": the root of the current drive
  if (folder.size() == 2 && folder[1] == L':') folder += path[2];  // "C:\" keeps its separator
  return folder;
}

bool FindInstallFolder(HKEY subkey, std::wstring* folder) {
  std::wstring text;
  if (ReadRegistryText(subkey, L"InstallLocation", &text) && !text.empty()) {
    *folder = text;
    return true;
  }
  if (ReadRegistryText(subkey, L"InstallSource", &text) && !text.empty()) {
    *folder = text;
    return true;
  }
  if (ReadRegistryText(subkey, L"DisplayIcon", &text)) {
    std::wstring icon_folder = FolderOfIconPath(text);
    if (!icon_folder.empty()) {
      *folder = icon_folder;
      return true;
    }
  }
  return false;
}
