// Dynamic time zone record and token privileges (win32/timezone.h).
#include "win32/timezone.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <sstream>

#include "win32/codepage.h"
#include "win32/error.h"
#include "win32/fail_calls.h"
#include "win32/handle.h"
#include "win32/paths.h"

namespace {

std::mutex g_lock;
std::atomic<bool> g_time_zone_privilege{false};
const LUID kTimeZoneLuid{34, 0};

struct token_object : win32::KernelObject {};

std::string zone_file() { return win32::MachineRoot() + "/machine/timezone"; }

void put_time(std::ostream& out, const char* key, const SYSTEMTIME& t) {
  out << key << "=" << t.wYear << "," << t.wMonth << "," << t.wDayOfWeek << "," << t.wDay << "," << t.wHour << ","
      << t.wMinute << "," << t.wSecond << "," << t.wMilliseconds << "\n";
}

void get_time(const std::string& v, SYSTEMTIME& t) {
  unsigned f[8] = {};
  std::sscanf(v.c_str(), "%u,%u,%u,%u,%u,%u,%u,%u", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]);
  t.wYear = static_cast<WORD>(f[0]);
  t.wMonth = static_cast<WORD>(f[1]);
  t.wDayOfWeek = static_cast<WORD>(f[2]);
  t.wDay = static_cast<WORD>(f[3]);
  t.wHour = static_cast<WORD>(f[4]);
  t.wMinute = static_cast<WORD>(f[5]);
  t.wSecond = static_cast<WORD>(f[6]);
  t.wMilliseconds = static_cast<WORD>(f[7]);
}

void put_name(WCHAR* dst, size_t size, const std::string& utf8) {
  std::wstring w = win32::Utf8ToWide(utf8);
  size_t n = std::min(w.size(), size - 1);
  std::wmemcpy(dst, w.c_str(), n);
  dst[n] = 0;
}

}  // namespace

DWORD GetDynamicTimeZoneInformation(PDYNAMIC_TIME_ZONE_INFORMATION zone) {
  if (!zone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::lock_guard lock(g_lock);
  *zone = DYNAMIC_TIME_ZONE_INFORMATION{};
  std::ifstream in(zone_file());
  if (!in) {
    zone->Bias = -480;
    put_name(zone->StandardName, 32, "China Standard Time");
    put_name(zone->DaylightName, 32, "China Daylight Time");
    put_name(zone->TimeZoneKeyName, 128, "China Standard Time");
    return TIME_ZONE_ID_UNKNOWN;
  }
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "Bias") zone->Bias = std::stoi(v);
    else if (k == "StandardName") put_name(zone->StandardName, 32, v);
    else if (k == "StandardDate") get_time(v, zone->StandardDate);
    else if (k == "StandardBias") zone->StandardBias = std::stoi(v);
    else if (k == "DaylightName") put_name(zone->DaylightName, 32, v);
    else if (k == "DaylightDate") get_time(v, zone->DaylightDate);
    else if (k == "DaylightBias") zone->DaylightBias = std::stoi(v);
    else if (k == "TimeZoneKeyName") put_name(zone->TimeZoneKeyName, 128, v);
    else if (k == "DynamicDaylightTimeDisabled") zone->DynamicDaylightTimeDisabled = v == "1";
  }
  return TIME_ZONE_ID_UNKNOWN;
}

BOOL SetDynamicTimeZoneInformation(const DYNAMIC_TIME_ZONE_INFORMATION* zone) {
  if (!zone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!g_time_zone_privilege.load() || win32::ShouldFailCall("SetDynamicTimeZoneInformation")) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  std::ostringstream out;
  auto text = [](const WCHAR* w, size_t n) { return win32::WideToUtf8(std::wstring(w, wcsnlen(w, n))); };
  out << "Bias=" << zone->Bias << "\nStandardName=" << text(zone->StandardName, 32) << "\n";
  put_time(out, "StandardDate", zone->StandardDate);
  out << "StandardBias=" << zone->StandardBias << "\nDaylightName=" << text(zone->DaylightName, 32) << "\n";
  put_time(out, "DaylightDate", zone->DaylightDate);
  out << "DaylightBias=" << zone->DaylightBias << "\nTimeZoneKeyName=" << text(zone->TimeZoneKeyName, 128)
      << "\nDynamicDaylightTimeDisabled=" << (zone->DynamicDaylightTimeDisabled ? 1 : 0) << "\n";
  std::lock_guard lock(g_lock);
  ::mkdir(win32::MachineRoot().c_str(), 0755);
  ::mkdir((win32::MachineRoot() + "/machine").c_str(), 0755);
  std::string tmp = zone_file() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << out.str();
    if (!f) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  return std::rename(tmp.c_str(), zone_file().c_str()) == 0 ? TRUE : FALSE;
}

BOOL OpenProcessToken(HANDLE, DWORD, PHANDLE token) {
  if (!token || win32::ShouldFailCall("OpenProcessToken")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *token = win32::RegisterHandle(std::make_shared<token_object>());
  return TRUE;
}

BOOL LookupPrivilegeValueW(const wchar_t*, const wchar_t* name, PLUID luid) {
  if (!name || !luid || std::wcscmp(name, L"SeTimeZonePrivilege") != 0) {
    SetLastError(1313L);  // ERROR_NO_SUCH_PRIVILEGE: only the time-zone privilege is known here
    return FALSE;
  }
  *luid = kTimeZoneLuid;
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, PTOKEN_PRIVILEGES state, DWORD, PTOKEN_PRIVILEGES, LPDWORD) {
  if (!win32::LookupHandleAs<token_object>(token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (win32::ShouldFailCall("AdjustTokenPrivileges")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (state)
    for (DWORD i = 0; i < state->PrivilegeCount && i < 1; ++i)
      if (state->Privileges[i].Luid.LowPart == kTimeZoneLuid.LowPart)
        g_time_zone_privilege = (state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace win32 {
void ResetPrivilegesForTest() { g_time_zone_privilege = false; }
}  // namespace win32
