#include "win32/clock.h"

#include <mutex>

#include "win32/error.h"

namespace win32 {
namespace {

constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

struct ClockState {
  std::mutex lock;
  bool fake = false;
  int64_t wall_ms = 0;
  uint64_t tick_ms = 0;
  bool zone_set = false;
  int zone_minutes_east = 0;
};

ClockState& State() {
  static ClockState* s = new ClockState;
  return *s;
}

uint64_t RealTickMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int64_t RealWallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t TickMs() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.fake ? s.tick_ms : RealTickMs();
}

// Calendar fields of ms since 1970 shifted by `offset_minutes` (as UTC fields).
void ToSystemTime(int64_t ms, int offset_minutes, SYSTEMTIME* st) {
  ms += static_cast<int64_t>(offset_minutes) * 60000;
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  time_t t = static_cast<time_t>(secs);
  tm parts;
  gmtime_r(&t, &parts);
  st->wYear = static_cast<WORD>(parts.tm_year + 1900);
  st->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  st->wDay = static_cast<WORD>(parts.tm_mday);
  st->wHour = static_cast<WORD>(parts.tm_hour);
  st->wMinute = static_cast<WORD>(parts.tm_min);
  st->wSecond = static_cast<WORD>(parts.tm_sec);
  st->wMilliseconds = static_cast<WORD>(ms - secs * 1000);
}

// The local zone's offset east of UTC in minutes at the moment `ms`.
int LocalOffsetMinutes(int64_t ms) {
  ClockState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.zone_set) return s.zone_minutes_east;
  }
  time_t t = static_cast<time_t>(ms / 1000);
  tm parts;
  localtime_r(&t, &parts);
  return static_cast<int>(parts.tm_gmtoff / 60);
}

}  // namespace

int64_t NowMs() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.fake ? s.wall_ms : RealWallMs();
}

int64_t Now() {
  int64_t ms = NowMs();
  return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}

void SetFakeClock(int64_t unix_ms, uint64_t tick_ms) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fake = true;
  s.wall_ms = unix_ms;
  s.tick_ms = tick_ms;
}

void AdvanceFakeClock(int64_t ms) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.fake) return;
  s.wall_ms += ms;
  s.tick_ms += static_cast<uint64_t>(ms);
}

void SetFakeTick(uint64_t tick_ms) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.tick_ms = tick_ms;
}

void ClearFakeClock() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fake = false;
}

bool FakeClockActive() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.fake;
}

void SetLocalZoneOffsetForTest(int minutes_east) {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.zone_set = true;
  s.zone_minutes_east = minutes_east;
}

void ClearLocalZoneOffsetForTest() {
  ClockState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.zone_set = false;
}

}  // namespace win32

DWORD GetTickCount() { return static_cast<DWORD>(win32::TickMs()); }
ULONGLONG GetTickCount64() { return win32::TickMs(); }

void GetSystemTime(LPSYSTEMTIME time) { win32::ToSystemTime(win32::NowMs(), 0, time); }

void GetLocalTime(LPSYSTEMTIME time) {
  int64_t ms = win32::NowMs();
  win32::ToSystemTime(ms, win32::LocalOffsetMinutes(ms), time);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  uint64_t v = static_cast<uint64_t>(win32::NowMs() * 10000 + win32::kEpochDiff100ns);
  time->dwLowDateTime = static_cast<DWORD>(v);
  time->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 ||
      st->wYear < 1601) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tm parts{};
  parts.tm_year = st->wYear - 1900;
  parts.tm_mon = st->wMonth - 1;
  parts.tm_mday = st->wDay;
  parts.tm_hour = st->wHour;
  parts.tm_min = st->wMinute;
  parts.tm_sec = st->wSecond;
  int64_t secs = timegm(&parts);
  if (parts.tm_mday != st->wDay) {  // 30 February and the like
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = static_cast<uint64_t>((secs * 1000 + st->wMilliseconds) * 10000 + win32::kEpochDiff100ns);
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t v = static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime);
  if (v < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  win32::ToSystemTime((v - win32::kEpochDiff100ns) / 10000, 0, st);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     LPSYSTEMTIME local) {
  FILETIME ft;
  if (!local || !SystemTimeToFileTime(utc, &ft)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t ms = static_cast<int64_t>(((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime)) / 10000 -
               win32::kEpochDiff100ns / 10000;
  int east = zone ? -(zone->Bias + zone->StandardBias) : win32::LocalOffsetMinutes(ms);
  win32::ToSystemTime(ms, east, local);
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone) {
  if (!zone) return TIME_ZONE_ID_INVALID;
  *zone = TIME_ZONE_INFORMATION{};
  zone->Bias = -win32::LocalOffsetMinutes(win32::NowMs());
  return TIME_ZONE_ID_UNKNOWN;
}

int64_t _time64(int64_t* out) {
  int64_t t = win32::Now();
  if (out) *out = t;
  return t;
}
