// Time zones in tests: the process's own C library zone (TZ), which the simulated machine must not
// follow, and the simulated machine's zone record, which every local-time call of the layer does.
//
//   kestest::ScopedProcessZone tz("NPT-5:45");        // localtime_r now says UTC+5:45
//   kestest::SetMachineZone(kestest::FixedZone(L"Tokyo Standard Time", -540));
//
// Thread-safety: the test's thread, while no other thread reads TZ or the machine's zone.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>

#include "win32/timezone.h"

namespace kestest {

// Sets TZ (a POSIX zone text needs no zone database) for the lifetime of the object, then puts
// back what was there.
class ScopedProcessZone {
 public:
  explicit ScopedProcessZone(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedProcessZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedProcessZone(const ScopedProcessZone&) = delete;
  ScopedProcessZone& operator=(const ScopedProcessZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A zone record without daylight rules: `bias` minutes west of UTC (UTC+9 is -540).
inline DYNAMIC_TIME_ZONE_INFORMATION FixedZone(const wchar_t* key, LONG bias) {
  DYNAMIC_TIME_ZONE_INFORMATION z{};
  z.Bias = bias;
  std::wcsncpy(z.StandardName, key, 31);
  std::wcsncpy(z.DaylightName, key, 31);
  std::wcsncpy(z.TimeZoneKeyName, key, 127);
  return z;
}

// Writes the machine's zone record through SetDynamicTimeZoneInformation, with the time-zone
// privilege enabled for the call and dropped again afterwards.
inline void SetMachineZone(const DYNAMIC_TIME_ZONE_INFORMATION& zone) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeTimeZonePrivilege", &tp.Privileges[0].Luid));
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr));
  CloseHandle(token);
  ASSERT_TRUE(SetDynamicTimeZoneInformation(&zone));
  win32::ResetPrivilegesForTest();
}

}  // namespace kestest
