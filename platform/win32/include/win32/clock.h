// Time: every call here reads one clock, which tests replace with a fake one (a wall time and
// a tick count that only move when the test moves them).
//
// Real clock: wall time from CLOCK_REALTIME, ticks from CLOCK_MONOTONIC (milliseconds since an
// arbitrary start). Local time is the machine's zone (its record, win32/timezone.h: China Standard
// Time on a fresh machine) with Windows' daylight rules, never the process's TZ: every call here
// that gives or converts local time agrees with GetDynamicTimeZoneInformation.
//
// Thread-safety: any thread; switching clocks while other threads read is allowed.
#pragma once
#include <cstdint>
#include <ctime>

#include "win32/types.h"

typedef struct _TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes; UTC = local time + Bias (UTC+8 is -480)
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2
#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFF)

// GetTickCount: milliseconds of the tick clock, cut to 32 bits (wraps after 49.7 days).
DWORD GetTickCount();
// GetTickCount64: the same, 64-bit.
ULONGLONG GetTickCount64();
// GetSystemTime: the wall clock as UTC calendar time (with milliseconds and day of week).
void GetSystemTime(LPSYSTEMTIME time);
// GetLocalTime: the wall clock in the machine's zone.
void GetLocalTime(LPSYSTEMTIME time);
// GetSystemTimeAsFileTime: 100 ns units since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(LPFILETIME time);
// SystemTimeToFileTime / FileTimeToSystemTime: calendar fields and 100 ns units, no zone
// (ERROR_INVALID_PARAMETER for fields that name no moment). Async-signal-safe.
BOOL SystemTimeToFileTime(const SYSTEMTIME* system, LPFILETIME file);
BOOL FileTimeToSystemTime(const FILETIME* file, LPSYSTEMTIME system);
// FileTimeToLocalFileTime / LocalFileTimeToFileTime: shift by the machine zone's bias in force
// now, whatever the moment converted (as on Windows).
BOOL FileTimeToLocalFileTime(const FILETIME* file, LPFILETIME local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME file);
// SystemTimeToTzSpecificLocalTime: UTC to the local time of `zone` (null: the machine's) under
// the rule in force at that moment: daylight time between its DaylightDate and StandardDate
// (yearly "n-th weekday of the month", 5 the last; or a date with its year). With a zone given
// it is async-signal-safe.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     LPSYSTEMTIME local);
// GetTimeZoneInformation: the machine's zone record; TIME_ZONE_ID_UNKNOWN without daylight rules,
// else whether standard or daylight time is in force now.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone);
// _time64: seconds since 1970 from the wall clock (the C runtime's time() reads the real clock;
// system code that must follow the fake clock calls this or win32::Now()).
int64_t _time64(int64_t* out);
typedef int errno_t;
// _localtime64_s: the calendar fields of `time` in the machine's zone (tm_isdst 1 in daylight
// time); EINVAL for a null argument or a moment before 1970. The C library's localtime and
// mktime follow the process's TZ instead: system code calls this.
errno_t _localtime64_s(struct tm* out, const int64_t* time);

namespace win32 {

// Seconds since 1970 UTC from the layer's clock.
int64_t Now();
// Milliseconds since 1970 UTC from the layer's clock.
int64_t NowMs();

// Replaces the real clock by a fake one showing wall time `unix_ms` (ms since 1970 UTC) and
// tick count `tick_ms`, until ClearFakeClock.
void SetFakeClock(int64_t unix_ms, uint64_t tick_ms);
// Moves the fake clock's wall time and tick count forward by `ms` (no effect on a real clock).
void AdvanceFakeClock(int64_t ms);
// Sets the fake tick count alone (for wrap tests), keeping the wall time.
void SetFakeTick(uint64_t tick_ms);
void ClearFakeClock();
bool FakeClockActive();
// The machine's zone for this process, for every call above and GetDynamicTimeZoneInformation:
// a fixed zone `minutes_east` of UTC (UTC+8 is 480) without daylight rules, over whatever the
// record says, until cleared.
void SetLocalZoneOffsetForTest(int minutes_east);
void ClearLocalZoneOffsetForTest();

}  // namespace win32
