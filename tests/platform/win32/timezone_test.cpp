// One machine, one zone: every call that gives or converts local time follows the machine's
// zone record (<root>/machine/timezone, "China Standard Time" without one), with Windows'
// daylight rules, whatever TZ the process runs under.
#include <time.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "machine_zone.h"
#include "win32_fixture.h"

namespace {

// A yearly transition: the `week`th (5: last) `weekday` of `month` at `hour` local time.
SYSTEMTIME Rule(WORD month, WORD week, WORD hour) {
  SYSTEMTIME t{};
  t.wMonth = month;
  t.wDayOfWeek = 0;  // Sunday
  t.wDay = week;
  t.wHour = hour;
  return t;
}

DYNAMIC_TIME_ZONE_INFORMATION DaylightZone(const wchar_t* key, const wchar_t* daylight_name, LONG bias,
                                           SYSTEMTIME standard_date, SYSTEMTIME daylight_date) {
  DYNAMIC_TIME_ZONE_INFORMATION z = kestest::FixedZone(key, bias);
  std::wcsncpy(z.DaylightName, daylight_name, 31);
  z.StandardDate = standard_date;
  z.DaylightDate = daylight_date;
  z.DaylightBias = -60;
  return z;
}

enum ZoneName { kDefault, kTokyo, kEastern, kAusEastern, kGmt };

DYNAMIC_TIME_ZONE_INFORMATION ZoneOf(ZoneName name) {
  switch (name) {
    case kDefault: {
      DYNAMIC_TIME_ZONE_INFORMATION z = kestest::FixedZone(L"China Standard Time", -480);
      std::wcsncpy(z.DaylightName, L"China Daylight Time", 31);
      return z;
    }
    case kTokyo:
      return kestest::FixedZone(L"Tokyo Standard Time", -540);
    case kEastern:  // second Sunday of March 2:00 to first Sunday of November 2:00
      return DaylightZone(L"Eastern Standard Time", L"Eastern Daylight Time", 300, Rule(11, 1, 2), Rule(3, 2, 2));
    case kAusEastern:  // southern: first Sunday of October 2:00 to first Sunday of April 3:00
      return DaylightZone(L"AUS Eastern Standard Time", L"AUS Eastern Daylight Time", -600, Rule(4, 1, 3),
                          Rule(10, 1, 2));
    case kGmt:  // last Sunday of March 1:00 to last Sunday of October 2:00
      return DaylightZone(L"GMT Standard Time", L"GMT Daylight Time", 0, Rule(10, 5, 2), Rule(3, 5, 1));
  }
  return {};
}

struct Row {
  ZoneName zone;
  int64_t utc;       // seconds since 1970
  const char* local;  // "YYYY-MM-DD hh:mm:ss weekday"
  DWORD id;          // what GetTimeZoneInformation answers at that moment
};

const Row kRows[] = {
    // 2026-12-12 09:07:21 UTC (a Saturday) and 2026-07-04 12:00:00 UTC.
    {kDefault, 1797066441, "2026-12-12 17:07:21 6", TIME_ZONE_ID_UNKNOWN},
    {kDefault, 1783166400, "2026-07-04 20:00:00 6", TIME_ZONE_ID_UNKNOWN},
    {kTokyo, 1797066441, "2026-12-12 18:07:21 6", TIME_ZONE_ID_UNKNOWN},
    {kEastern, 1797066441, "2026-12-12 04:07:21 6", TIME_ZONE_ID_STANDARD},
    {kEastern, 1783166400, "2026-07-04 08:00:00 6", TIME_ZONE_ID_DAYLIGHT},
    {kAusEastern, 1797066441, "2026-12-12 20:07:21 6", TIME_ZONE_ID_DAYLIGHT},
    {kAusEastern, 1783166400, "2026-07-04 22:00:00 6", TIME_ZONE_ID_STANDARD},
    {kGmt, 1797066441, "2026-12-12 09:07:21 6", TIME_ZONE_ID_STANDARD},
    {kGmt, 1783166400, "2026-07-04 13:00:00 6", TIME_ZONE_ID_DAYLIGHT},
    // The last second before each change and the first after it.
    {kEastern, 1772953199, "2026-03-08 01:59:59 0", TIME_ZONE_ID_STANDARD},
    {kEastern, 1772953200, "2026-03-08 03:00:00 0", TIME_ZONE_ID_DAYLIGHT},
    {kEastern, 1793512799, "2026-11-01 01:59:59 0", TIME_ZONE_ID_DAYLIGHT},
    {kEastern, 1793512800, "2026-11-01 01:00:00 0", TIME_ZONE_ID_STANDARD},
    {kAusEastern, 1775318399, "2026-04-05 02:59:59 0", TIME_ZONE_ID_DAYLIGHT},
    {kAusEastern, 1775318400, "2026-04-05 02:00:00 0", TIME_ZONE_ID_STANDARD},
    {kAusEastern, 1791043199, "2026-10-04 01:59:59 0", TIME_ZONE_ID_STANDARD},
    {kAusEastern, 1791043200, "2026-10-04 03:00:00 0", TIME_ZONE_ID_DAYLIGHT},
    // March 2026 has five Sundays (the 29th is the fifth), October four (the 25th is the last).
    {kGmt, 1774745999, "2026-03-29 00:59:59 0", TIME_ZONE_ID_STANDARD},
    {kGmt, 1774746000, "2026-03-29 02:00:00 0", TIME_ZONE_ID_DAYLIGHT},
    {kGmt, 1792889999, "2026-10-25 01:59:59 0", TIME_ZONE_ID_DAYLIGHT},
    {kGmt, 1792890000, "2026-10-25 01:00:00 0", TIME_ZONE_ID_STANDARD},
};

// Process zones far from every machine zone above: UTC and UTC+5:45.
const char* const kProcessZones[] = {"UTC0", "NPT-5:45"};

std::string Text(const SYSTEMTIME& t) {
  char s[48];
  std::snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u %u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wDayOfWeek);
  return s;
}

std::string Text(const tm& t) {
  char s[48];
  std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d %d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, t.tm_wday);
  return s;
}

bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
         a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
         a.wMilliseconds == b.wMilliseconds;
}

// The fields GetTimeZoneInformation shares with the dynamic record.
TIME_ZONE_INFORMATION StaticPart(const DYNAMIC_TIME_ZONE_INFORMATION& d) {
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

std::wstring Name(const WCHAR* w, size_t n) { return std::wstring(w, wcsnlen(w, n)); }

class TimeZoneTest : public Win32Test {
 protected:
  void TearDown() override {
    win32::ClearLocalZoneOffsetForTest();
    Win32Test::TearDown();
  }
};

TEST_F(TimeZoneTest, EveryLocalTimeCallFollowsTheMachinesZoneWhateverTheProcessZone) {
  for (const char* process_zone : kProcessZones) {
    kestest::ScopedProcessZone tz(process_zone);
    for (const Row& row : kRows) {
      const DYNAMIC_TIME_ZONE_INFORMATION record = ZoneOf(row.zone);
      SCOPED_TRACE(std::string(process_zone) + " " + win32::WideToUtf8(record.TimeZoneKeyName) + " " +
                   std::to_string(row.utc));
      if (row.zone == kDefault) {
        std::remove(R("machine/timezone").c_str());
      } else {
        kestest::SetMachineZone(record);
      }
      win32::SetFakeClock(row.utc * 1000 + 250, 0);

      SYSTEMTIME local{};
      GetLocalTime(&local);
      EXPECT_EQ(Text(local), row.local);
      EXPECT_EQ(local.wMilliseconds, 250);

      DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
      EXPECT_EQ(GetDynamicTimeZoneInformation(&dynamic), row.id);
      TIME_ZONE_INFORMATION zone{};
      EXPECT_EQ(GetTimeZoneInformation(&zone), row.id);
      const TIME_ZONE_INFORMATION from_dynamic = StaticPart(dynamic);
      for (const TIME_ZONE_INFORMATION* z : {&from_dynamic, const_cast<const TIME_ZONE_INFORMATION*>(&zone)}) {
        EXPECT_EQ(z->Bias, record.Bias);
        EXPECT_EQ(z->StandardBias, record.StandardBias);
        EXPECT_EQ(z->DaylightBias, record.DaylightBias);
        EXPECT_TRUE(SameTime(z->StandardDate, record.StandardDate));
        EXPECT_TRUE(SameTime(z->DaylightDate, record.DaylightDate));
        EXPECT_EQ(Name(z->StandardName, 32), Name(record.StandardName, 32));
        EXPECT_EQ(Name(z->DaylightName, 32), Name(record.DaylightName, 32));
      }
      EXPECT_EQ(Name(dynamic.TimeZoneKeyName, 128), Name(record.TimeZoneKeyName, 128));

      SYSTEMTIME utc{}, converted{};
      GetSystemTime(&utc);
      ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &converted));
      EXPECT_TRUE(SameTime(converted, local)) << Text(converted);
      ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&zone, &utc, &converted));
      EXPECT_TRUE(SameTime(converted, local)) << Text(converted);

      FILETIME now{}, local_file{};
      GetSystemTimeAsFileTime(&now);
      ASSERT_TRUE(FileTimeToLocalFileTime(&now, &local_file));
      ASSERT_TRUE(FileTimeToSystemTime(&local_file, &converted));
      EXPECT_TRUE(SameTime(converted, local)) << Text(converted);

      const int64_t seconds = row.utc;
      tm parts{};
      ASSERT_EQ(_localtime64_s(&parts, &seconds), 0);
      EXPECT_EQ(Text(parts), row.local);
      EXPECT_EQ(parts.tm_isdst, row.id == TIME_ZONE_ID_DAYLIGHT ? 1 : 0);
    }
  }
}

// A moment's local time follows the rule in force at that moment, not today's: a winter file
// time read in summer is still in standard time (FileTimeToLocalFileTime alone uses the current
// bias, as on Windows).
TEST_F(TimeZoneTest, ConversionsOfOtherMomentsUseTheRuleOfThatMoment) {
  kestest::ScopedProcessZone tz("UTC0");
  kestest::SetMachineZone(ZoneOf(kEastern));
  win32::SetFakeClock(1783166400000LL, 0);  // July: daylight time now
  SYSTEMTIME winter_utc{2026, 12, 6, 12, 9, 7, 21, 0}, local{};
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &winter_utc, &local));
  EXPECT_EQ(Text(local), "2026-12-12 04:07:21 6");
  const int64_t winter = 1797066441;
  tm parts{};
  ASSERT_EQ(_localtime64_s(&parts, &winter), 0);
  EXPECT_EQ(Text(parts), "2026-12-12 04:07:21 6");
  EXPECT_EQ(parts.tm_isdst, 0);
  FILETIME file{}, local_file{};
  ASSERT_TRUE(SystemTimeToFileTime(&winter_utc, &file));
  ASSERT_TRUE(FileTimeToLocalFileTime(&file, &local_file));
  ASSERT_TRUE(FileTimeToSystemTime(&local_file, &local));
  EXPECT_EQ(Text(local), "2026-12-12 05:07:21 6");
  FILETIME back{};
  ASSERT_TRUE(LocalFileTimeToFileTime(&local_file, &back));
  EXPECT_EQ(back.dwLowDateTime, file.dwLowDateTime);
  EXPECT_EQ(back.dwHighDateTime, file.dwHighDateTime);
  EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &local_file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(_localtime64_s(nullptr, &winter), EINVAL);
  EXPECT_EQ(_localtime64_s(&parts, nullptr), EINVAL);
}

// The test hook sets the machine's zone for this process: every call, the dynamic record
// included, agrees with it until it is cleared.
TEST_F(TimeZoneTest, TheTestZoneIsTheMachinesZoneForEveryCall) {
  kestest::ScopedProcessZone tz("NPT-5:45");
  kestest::SetMachineZone(ZoneOf(kEastern));
  win32::SetFakeClock(1783166400000LL, 0);  // 2026-07-04 12:00:00 UTC
  win32::SetLocalZoneOffsetForTest(-300);
  SYSTEMTIME local{};
  GetLocalTime(&local);
  EXPECT_EQ(Text(local), "2026-07-04 07:00:00 6");  // the fixed zone has no daylight time
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  EXPECT_EQ(GetDynamicTimeZoneInformation(&dynamic), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
  EXPECT_EQ(dynamic.Bias, 300);
  EXPECT_EQ(dynamic.DaylightDate.wMonth, 0);
  TIME_ZONE_INFORMATION zone{};
  EXPECT_EQ(GetTimeZoneInformation(&zone), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
  EXPECT_EQ(zone.Bias, 300);
  win32::ClearLocalZoneOffsetForTest();
  GetLocalTime(&local);
  EXPECT_EQ(Text(local), "2026-07-04 08:00:00 6");
  EXPECT_EQ(GetDynamicTimeZoneInformation(&dynamic), static_cast<DWORD>(TIME_ZONE_ID_DAYLIGHT));
  EXPECT_EQ(dynamic.Bias, 300);
}

// A record another program wrote by hand, with numbers that do not read, is no crash: the
// fields that read are kept and the others count as absent.
TEST_F(TimeZoneTest, ARecordWithUnreadableNumbersReadsAsFarAsItCan) {
  WriteBytes(R("machine/timezone"),
             "Bias=abc\nStandardName=Odd Time\nStandardBias=99999999999999999999\nDaylightBias=-60\n"
             "TimeZoneKeyName=Odd Time\n");
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  EXPECT_EQ(GetDynamicTimeZoneInformation(&dynamic), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
  EXPECT_EQ(dynamic.Bias, 0);
  EXPECT_EQ(dynamic.StandardBias, 0);
  EXPECT_EQ(dynamic.DaylightBias, -60);
  EXPECT_EQ(Name(dynamic.TimeZoneKeyName, 128), L"Odd Time");
  win32::SetFakeClock(1797066441000LL, 0);
  SYSTEMTIME local{};
  GetLocalTime(&local);
  EXPECT_EQ(Text(local), "2026-12-12 09:07:21 6");
}

}  // namespace
