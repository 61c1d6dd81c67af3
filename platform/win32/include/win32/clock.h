// Time: every call here reads one clock, which tests replace with a fake one (a wall time and
// a tick count that only move when the test moves them).
//
// Real clock: wall time from CLOCK_REALTIME, ticks from CLOCK_MONOTONIC (milliseconds since an
// arbitrary start). Local time is the Linux local zone (TZ) unless a test sets a bias.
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
// GetLocalTime: the wall clock in the local zone.
void GetLocalTime(LPSYSTEMTIME time);
// GetSystemTimeAsFileTime: 100 ns units since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(LPFILETIME time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* system, LPFILETIME file);
BOOL FileTimeToSystemTime(const FILETIME* file, LPSYSTEMTIME system);
// SystemTimeToTzSpecificLocalTime: UTC to the zone given by its Bias (+StandardBias); the
// zone's daylight rules are not applied (a null zone means the local zone).
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     LPSYSTEMTIME local);
// GetTimeZoneInformation: Bias of the local zone, no daylight rules.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone);
// _time64: seconds since 1970 from the wall clock (the C runtime's time() reads the real clock;
// system code that must follow the fake clock calls this or win32::Now()).
int64_t _time64(int64_t* out);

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
// Local zone for GetLocalTime / GetTimeZoneInformation: minutes east of UTC (UTC+8 is 480).
// Unset (the default) means the Linux local zone.
void SetLocalZoneOffsetForTest(int minutes_east);
void ClearLocalZoneOffsetForTest();

}  // namespace win32
