#include "win32/clock.h"

#include <cerrno>
#include <mutex>

#include "internal.h"
#include "win32/error.h"
#include "win32/timezone.h"

namespace win32 {
namespace {

constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
constexpr int64_t kMsPerDay = 86400000;

struct ClockState {
  std::mutex lock;
  bool fake = false;
  int64_t wall_ms = 0;
  uint64_t tick_ms = 0;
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

// The calendar is plain arithmetic (no C library time calls, which take the zone lock), so the
// conversions below are safe in a signal handler.

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// 0 (Sunday) to 6 of a day counted from 1970-01-01, a Thursday.
unsigned Weekday(int64_t days) { return static_cast<unsigned>(((days % 7) + 11) % 7); }

// Calendar fields of ms since 1970 shifted by `offset_minutes` (as UTC fields).
void ToSystemTime(int64_t ms, int offset_minutes, SYSTEMTIME* st) {
  ms += static_cast<int64_t>(offset_minutes) * 60000;
  const int64_t days = FloorDiv(ms, kMsPerDay);
  const int64_t rest = ms - days * kMsPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDayOfWeek = static_cast<WORD>(Weekday(days));
  st->wDay = static_cast<WORD>(d);
  st->wHour = static_cast<WORD>(rest / 3600000);
  st->wMinute = static_cast<WORD>(rest / 60000 % 60);
  st->wSecond = static_cast<WORD>(rest / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(rest % 1000);
}

// ms since 1970 of calendar fields read as UTC; false when they name no moment Windows accepts.
bool FromSystemTime(const SYSTEMTIME& st, int64_t* ms) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999)
    return false;
  *ms = DaysFromCivil(st.wYear, st.wMonth, st.wDay) * kMsPerDay + st.wHour * 3600000LL + st.wMinute * 60000LL +
        st.wSecond * 1000LL + st.wMilliseconds;
  return true;
}

int64_t FileTimeValue(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void SetFileTimeValue(int64_t v, FILETIME* ft) {
  ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v));
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
}

// The local wall time (ms since 1970 as if UTC) at which the transition `rule` falls in `year`:
// the yearly form (wYear 0: the wDay-th wDayOfWeek of wMonth, 5 meaning the last) or a date of
// its own year only. False when the rule names no day of that year.
bool TransitionIn(const SYSTEMTIME& rule, int64_t year, int64_t* local_ms) {
  if (rule.wMonth < 1 || rule.wMonth > 12) return false;
  unsigned day;
  if (rule.wYear != 0) {
    if (rule.wYear != year || rule.wDay < 1 || rule.wDay > DaysInMonth(year, rule.wMonth)) return false;
    day = rule.wDay;
  } else {
    if (rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6) return false;
    const unsigned first = Weekday(DaysFromCivil(year, rule.wMonth, 1));
    day = 1 + (rule.wDayOfWeek + 7 - first) % 7 + (rule.wDay - 1u) * 7;
    while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
  }
  *local_ms = DaysFromCivil(year, rule.wMonth, day) * kMsPerDay + rule.wHour * 3600000LL + rule.wMinute * 60000LL +
              rule.wSecond * 1000LL + rule.wMilliseconds;
  return true;
}

}  // namespace

TIME_ZONE_INFORMATION ZoneRules(const DYNAMIC_TIME_ZONE_INFORMATION& d) {
  TIME_ZONE_INFORMATION z{};
  z.Bias = d.Bias;
  std::copy(std::begin(d.StandardName), std::end(d.StandardName), z.StandardName);
  z.StandardDate = d.StandardDate;
  z.StandardBias = d.StandardBias;
  std::copy(std::begin(d.DaylightName), std::end(d.DaylightName), z.DaylightName);
  z.DaylightDate = d.DaylightDate;
  z.DaylightBias = d.DaylightBias;
  return z;
}

LONG ZoneBiasAt(const TIME_ZONE_INFORMATION& zone, int64_t utc_ms, DWORD* id) {
  DWORD ignored;
  if (!id) id = &ignored;
  // As on Windows, StandardBias counts only with a StandardDate, and daylight time needs both dates.
  const LONG standard = zone.Bias + (zone.StandardDate.wMonth != 0 ? zone.StandardBias : 0);
  if (zone.StandardDate.wMonth == 0 || zone.DaylightDate.wMonth == 0) {
    *id = TIME_ZONE_ID_UNKNOWN;
    return standard;
  }
  const LONG daylight = zone.Bias + zone.DaylightBias;
  int64_t year;
  unsigned month, day;
  CivilFromDays(FloorDiv(utc_ms - standard * 60000LL, kMsPerDay), &year, &month, &day);
  int64_t begin, end;
  *id = TIME_ZONE_ID_STANDARD;
  if (!TransitionIn(zone.DaylightDate, year, &begin) || !TransitionIn(zone.StandardDate, year, &end)) return standard;
  begin += standard * 60000LL;  // daylight time begins at a standard-time wall clock,
  end += daylight * 60000LL;    // and ends at a daylight-time one
  const bool in_daylight = begin < end ? utc_ms >= begin && utc_ms < end : utc_ms >= begin || utc_ms < end;
  if (!in_daylight) return standard;
  *id = TIME_ZONE_ID_DAYLIGHT;
  return daylight;
}

LONG MachineBiasAt(int64_t utc_ms, DWORD* id) { return ZoneBiasAt(ZoneRules(MachineZone()), utc_ms, id); }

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

}  // namespace win32

DWORD GetTickCount() { return static_cast<DWORD>(win32::TickMs()); }
ULONGLONG GetTickCount64() { return win32::TickMs(); }

void GetSystemTime(LPSYSTEMTIME time) { win32::ToSystemTime(win32::NowMs(), 0, time); }

void GetLocalTime(LPSYSTEMTIME time) {
  const int64_t ms = win32::NowMs();
  win32::ToSystemTime(ms, -win32::MachineBiasAt(ms, nullptr), time);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  win32::SetFileTimeValue(win32::NowMs() * 10000 + win32::kEpochDiff100ns, time);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  int64_t ms;
  if (!st || !ft || !win32::FromSystemTime(*st, &ms)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  win32::SetFileTimeValue(ms * 10000 + win32::kEpochDiff100ns, ft);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || win32::FileTimeValue(*ft) < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  win32::ToSystemTime((win32::FileTimeValue(*ft) - win32::kEpochDiff100ns) / 10000, 0, st);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t bias = win32::MachineBiasAt(win32::NowMs(), nullptr);
  win32::SetFileTimeValue(win32::FileTimeValue(*ft) - bias * 600000000LL, local);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
  if (!local || !ft) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t bias = win32::MachineBiasAt(win32::NowMs(), nullptr);
  win32::SetFileTimeValue(win32::FileTimeValue(*local) + bias * 600000000LL, ft);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     LPSYSTEMTIME local) {
  int64_t ms;
  if (!utc || !local || !win32::FromSystemTime(*utc, &ms)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const LONG bias = zone ? win32::ZoneBiasAt(*zone, ms, nullptr) : win32::MachineBiasAt(ms, nullptr);
  win32::ToSystemTime(ms, -bias, local);
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone) {
  if (!zone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  *zone = win32::ZoneRules(win32::MachineZone());
  DWORD id;
  win32::ZoneBiasAt(*zone, win32::NowMs(), &id);
  return id;
}

int64_t _time64(int64_t* out) {
  int64_t t = win32::Now();
  if (out) *out = t;
  return t;
}

errno_t _localtime64_s(struct tm* out, const int64_t* time) {
  if (!out) return EINVAL;
  if (!time || *time < 0) {  // as the C runtime: no moment before 1970
    *out = tm{};
    out->tm_sec = out->tm_min = out->tm_hour = out->tm_mday = out->tm_mon = out->tm_year = -1;
    out->tm_wday = out->tm_yday = out->tm_isdst = -1;
    return EINVAL;
  }
  const int64_t ms = *time * 1000;
  DWORD id;
  const LONG bias = win32::MachineBiasAt(ms, &id);
  SYSTEMTIME st;
  win32::ToSystemTime(ms, -bias, &st);
  *out = tm{};
  out->tm_sec = st.wSecond;
  out->tm_min = st.wMinute;
  out->tm_hour = st.wHour;
  out->tm_mday = st.wDay;
  out->tm_mon = st.wMonth - 1;
  out->tm_year = st.wYear - 1900;
  out->tm_wday = st.wDayOfWeek;
  out->tm_yday = static_cast<int>(win32::DaysFromCivil(st.wYear, st.wMonth, st.wDay) -
                                  win32::DaysFromCivil(st.wYear, 1, 1));
  out->tm_isdst = id == TIME_ZONE_ID_DAYLIGHT ? 1 : 0;
  return 0;
}
