// Dynamic time zone record and token privileges (win32/timezone.h).
#include "win32/timezone.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/error.h"
#include "win32/fail_calls.h"
#include "win32/handle.h"
#include "win32/paths.h"

namespace {

std::mutex g_lock;  // guards the record's cache and the test zone
std::atomic<bool> g_time_zone_privilege{false};
const LUID kTimeZoneLuid{34, 0};

struct token_object : win32::KernelObject {};

// The record as last read, and which file it was (the root may change between tests).
struct zone_cache {
  bool valid = false;
  std::string file;
  bool exists = false;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  off_t size = 0;
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
};
zone_cache g_cache;
std::optional<int> g_test_minutes_east;

std::string zone_file() { return win32::MachineRoot() + "/machine/timezone"; }

void put_time(std::ostream& out, const char* key, const SYSTEMTIME& t) {
  out << key << "=" << t.wYear << "," << t.wMonth << "," << t.wDayOfWeek << "," << t.wDay << "," << t.wHour << ","
      << t.wMinute << "," << t.wSecond << "," << t.wMilliseconds << "\n";
}

// A decimal number of the record in [lo, hi]; 0 for one that does not read.
long long read_number(const std::string& v, long long lo, long long hi) {
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != 0 || n < lo || n > hi) return 0;
  return n;
}

void get_time(const std::string& v, SYSTEMTIME& t) {
  WORD* fields[] = {&t.wYear, &t.wMonth, &t.wDayOfWeek, &t.wDay, &t.wHour, &t.wMinute, &t.wSecond, &t.wMilliseconds};
  std::istringstream in(v);
  std::string piece;
  for (WORD* f : fields) {
    if (!std::getline(in, piece, ',')) break;
    *f = static_cast<WORD>(read_number(piece, 0, 0xFFFF));
  }
}

void put_name(WCHAR* dst, size_t size, const std::string& utf8) {
  std::wstring w = win32::Utf8ToWide(utf8);
  size_t n = std::min(w.size(), size - 1);
  std::wmemcpy(dst, w.c_str(), n);
  dst[n] = 0;
}

// What a machine without a record is set to.
DYNAMIC_TIME_ZONE_INFORMATION default_zone() {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  zone.Bias = -480;
  put_name(zone.StandardName, 32, "China Standard Time");
  put_name(zone.DaylightName, 32, "China Daylight Time");
  put_name(zone.TimeZoneKeyName, 128, "China Standard Time");
  return zone;
}

// The record's "key=value" lines; a field missing or unreadable is 0 (or empty).
DYNAMIC_TIME_ZONE_INFORMATION parse_zone(const std::string& text) {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    auto bias = [&v] { return static_cast<LONG>(read_number(v, INT32_MIN, INT32_MAX)); };
    if (k == "Bias") zone.Bias = bias();
    else if (k == "StandardName") put_name(zone.StandardName, 32, v);
    else if (k == "StandardDate") get_time(v, zone.StandardDate);
    else if (k == "StandardBias") zone.StandardBias = bias();
    else if (k == "DaylightName") put_name(zone.DaylightName, 32, v);
    else if (k == "DaylightDate") get_time(v, zone.DaylightDate);
    else if (k == "DaylightBias") zone.DaylightBias = bias();
    else if (k == "TimeZoneKeyName") put_name(zone.TimeZoneKeyName, 128, v);
    else if (k == "DynamicDaylightTimeDisabled") zone.DynamicDaylightTimeDisabled = v == "1";
  }
  return zone;
}

}  // namespace

namespace win32 {

DYNAMIC_TIME_ZONE_INFORMATION MachineZone() {
  const std::string file = zone_file();
  struct stat st;
  const bool exists = ::stat(file.c_str(), &st) == 0;
  const int64_t mtime = exists ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
  std::lock_guard lock(g_lock);
  zone_cache& c = g_cache;
  const bool same = c.valid && c.file == file && c.exists == exists &&
                    (!exists || (c.ino == st.st_ino && c.mtime_ns == mtime && c.size == st.st_size));
  if (!same) {
    std::string text;
    c.valid = true;
    c.file = file;
    c.exists = exists && ReadWholeFile(file, &text);
    c.ino = exists ? st.st_ino : 0;
    c.mtime_ns = mtime;
    c.size = exists ? st.st_size : 0;
    c.zone = c.exists ? parse_zone(text) : default_zone();
  }
  DYNAMIC_TIME_ZONE_INFORMATION zone = c.zone;
  if (g_test_minutes_east) {
    zone.Bias = -*g_test_minutes_east;
    zone.StandardBias = zone.DaylightBias = 0;
    zone.StandardDate = zone.DaylightDate = SYSTEMTIME{};
  }
  return zone;
}

void SetLocalZoneOffsetForTest(int minutes_east) {
  std::lock_guard lock(g_lock);
  g_test_minutes_east = minutes_east;
}

void ClearLocalZoneOffsetForTest() {
  std::lock_guard lock(g_lock);
  g_test_minutes_east.reset();
}

}  // namespace win32

DWORD GetDynamicTimeZoneInformation(PDYNAMIC_TIME_ZONE_INFORMATION zone) {
  if (!zone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  *zone = win32::MachineZone();
  DWORD id;
  win32::ZoneBiasAt(win32::ZoneRules(*zone), win32::NowMs(), &id);
  return id;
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
  g_cache.valid = false;
  if (!win32::MakeDirs(win32::MachineRoot() + "/machine") || !win32::AtomicWriteFile(zone_file(), out.str())) {
    SetLastError(win32::ErrnoToWin32(errno, zone_file()));
    return FALSE;
  }
  return TRUE;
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
