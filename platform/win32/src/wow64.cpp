// Version tests and WOW64 (win32/wow64.h).
#include "win32/wow64.h"

#include <cwctype>

#include "win32/error.h"
#include "win32/fail_calls.h"
#include "win32/registry.h"

namespace {
thread_local bool t_redirection_off = false;

int compare(DWORD a, DWORD b) { return a < b ? -1 : (a > b ? 1 : 0); }

BYTE condition_of(DWORDLONG mask, DWORD bit) {
  int index = 0;
  while (bit > 1) {
    bit >>= 1;
    ++index;
  }
  return static_cast<BYTE>((mask >> (index * 3)) & 7);
}
}  // namespace

DWORDLONG VerSetConditionMask(DWORDLONG mask, DWORD type_bit, BYTE condition) {
  int index = 0;
  DWORD bit = type_bit;
  while (bit > 1) {
    bit >>= 1;
    ++index;
  }
  return mask | (static_cast<DWORDLONG>(condition & 7) << (index * 3));
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD type_mask, DWORDLONG condition_mask) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  win32::WindowsVersion v = win32::MachineWindowsVersion();
  // Windows compares the parts in order: the first part that differs decides.
  int c = 0;
  if (type_mask & VER_MAJORVERSION) c = compare(v.major, info->dwMajorVersion);
  if (c == 0 && (type_mask & VER_MINORVERSION)) c = compare(v.minor, info->dwMinorVersion);
  if (c == 0 && (type_mask & VER_SERVICEPACKMAJOR)) c = compare(v.service_pack_major, info->wServicePackMajor);
  BYTE cond = condition_of(condition_mask, (type_mask & VER_MAJORVERSION) ? VER_MAJORVERSION : VER_MINORVERSION);
  bool ok = cond == VER_EQUAL ? c == 0 : cond == VER_GREATER ? c > 0 : c >= 0;
  if (!ok) SetLastError(ERROR_OLD_WIN_VERSION);
  return ok ? TRUE : FALSE;
}

BOOL IsWow64Process(HANDLE, BOOL* wow64) {
  if (!wow64 || win32::ShouldFailCall("IsWow64Process")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  win32::WindowsVersion v = win32::MachineWindowsVersion();
  bool native64 = v.native_architecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                  v.native_architecture == PROCESSOR_ARCHITECTURE_ARM64 ||
                  v.native_architecture == PROCESSOR_ARCHITECTURE_IA64;
  *wow64 = native64 && win32::ProcessIs32Bit() ? TRUE : FALSE;
  return TRUE;
}

BOOL Wow64DisableWow64FsRedirection(void** old_value) {
  if (old_value) *old_value = reinterpret_cast<void*>(t_redirection_off ? 1 : 0);
  t_redirection_off = true;
  return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(void* old_value) {
  t_redirection_off = old_value != nullptr;
  return TRUE;
}

namespace win32 {

bool ProcessIsWow64() {
  // Not through IsWow64Process: a path lookup must not use up a failure a test injected there.
  win32::WindowsVersion v = win32::MachineWindowsVersion();
  bool native64 = v.native_architecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                  v.native_architecture == PROCESSOR_ARCHITECTURE_ARM64 ||
                  v.native_architecture == PROCESSOR_ARCHITECTURE_IA64;
  return native64 && win32::ProcessIs32Bit();
}

bool ThreadFsRedirectionOff() { return t_redirection_off; }

bool ThreadFsRedirected() { return !t_redirection_off && ProcessIsWow64(); }

// (MapPath applies the same redirection to every file call; this only shows the spelling.)
std::wstring MapSystemPath(const std::wstring& path) {
  if (!ThreadFsRedirected()) return path;
  std::wstring lower = path;
  for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  const std::wstring key = L"\\windows\\system32";
  size_t at = lower.find(key);
  if (at == std::wstring::npos) return path;
  size_t end = at + key.size();
  if (end < lower.size() && lower[end] != L'\\') return path;
  return path.substr(0, at) + L"\\Windows\\SysWOW64" + path.substr(end);
}

}  // namespace win32
