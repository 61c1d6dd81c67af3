#include "win32_fixture.h"

namespace {

class ClockTest : public Win32Test {};

// 2026-12-12 09:07:21.345 UTC, a Saturday.
constexpr int64_t kWall = 1797066441345LL;

TEST_F(ClockTest, EveryCallReadsTheFakeClock) {
  win32::SetFakeClock(kWall, 5000);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2026);
  EXPECT_EQ(st.wMonth, 12);
  EXPECT_EQ(st.wDay, 12);
  EXPECT_EQ(st.wDayOfWeek, 6);
  EXPECT_EQ(st.wHour, 9);
  EXPECT_EQ(st.wMinute, 7);
  EXPECT_EQ(st.wSecond, 21);
  EXPECT_EQ(st.wMilliseconds, 345);
  EXPECT_EQ(GetTickCount(), 5000u);
  EXPECT_EQ(win32::Now(), kWall / 1000);
  EXPECT_EQ(_time64(nullptr), kWall / 1000);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_EQ(v, static_cast<uint64_t>(kWall) * 10000 + 116444736000000000ULL);
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wHour, 9);
  EXPECT_EQ(back.wMilliseconds, 345);

  win32::AdvanceFakeClock(1500);
  EXPECT_EQ(GetTickCount64(), 6500u);
  EXPECT_EQ(win32::NowMs(), kWall + 1500);
}

TEST_F(ClockTest, TickCountWrapsAt32Bits) {
  win32::SetFakeClock(kWall, 0xFFFFFFFFull - 10);
  DWORD before = GetTickCount();
  win32::AdvanceFakeClock(20);
  DWORD after = GetTickCount();
  EXPECT_EQ(after, 9u);
  EXPECT_EQ(static_cast<DWORD>(after - before), 20u);  // unsigned differences still work
  EXPECT_EQ(GetTickCount64(), 0xFFFFFFFFull + 10);
  win32::SetFakeTick(42);
  EXPECT_EQ(GetTickCount(), 42u);
}

TEST_F(ClockTest, LocalTimeAndFixedZones) {
  win32::SetFakeClock(kWall, 0);
  win32::SetLocalZoneOffsetForTest(-300);  // UTC-5
  SYSTEMTIME local;
  GetLocalTime(&local);
  EXPECT_EQ(local.wHour, 4);
  TIME_ZONE_INFORMATION tz{};
  EXPECT_EQ(GetTimeZoneInformation(&tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
  EXPECT_EQ(tz.Bias, 300);
  // UTC+8 whatever the local zone.
  TIME_ZONE_INFORMATION utc8{};
  utc8.Bias = -480;
  SYSTEMTIME utc, beijing;
  GetSystemTime(&utc);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&utc8, &utc, &beijing));
  EXPECT_EQ(beijing.wHour, 17);
  EXPECT_EQ(beijing.wDay, 12);
  win32::ClearLocalZoneOffsetForTest();
}

TEST_F(ClockTest, RealClockMovesAgainAfterClear) {
  win32::SetFakeClock(0, 0);
  EXPECT_TRUE(win32::FakeClockActive());
  win32::ClearFakeClock();
  EXPECT_FALSE(win32::FakeClockActive());
  EXPECT_GT(win32::Now(), 1700000000);  // a real date, not the fake epoch
  SYSTEMTIME bad{2020, 2, 0, 30, 10, 0, 0, 0};
  FILETIME ft;
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

}  // namespace
