// The machine's dynamic time zone and the process token's privileges.
//
// The current zone is a record <root>/machine/timezone ("key=value" lines); without one the
// machine is in "China Standard Time" (Bias -480). It is the machine's one zone: every call of
// win32/clock.h that gives or converts local time follows it (re-read when another process
// changed it), whatever TZ the process has. SetDynamicTimeZoneInformation needs the
// "SeTimeZonePrivilege" enabled in the process token (AdjustTokenPrivileges), as on Windows.
//
// Thread-safety: any thread.
#pragma once
#include "win32/clock.h"
#include "win32/types.h"

typedef struct _DYNAMIC_TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
  WCHAR TimeZoneKeyName[128];
  BYTE DynamicDaylightTimeDisabled;
} DYNAMIC_TIME_ZONE_INFORMATION, *PDYNAMIC_TIME_ZONE_INFORMATION;

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;
typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES;
typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_QUERY 0x0008
#define SE_PRIVILEGE_ENABLED 0x00000002L
#define ERROR_PRIVILEGE_NOT_HELD 1314L

// GetDynamicTimeZoneInformation: the record; TIME_ZONE_ID_UNKNOWN without daylight rules, else
// whether standard or daylight time is in force now. A number that does not read counts as 0.
DWORD GetDynamicTimeZoneInformation(PDYNAMIC_TIME_ZONE_INFORMATION zone);
// SetDynamicTimeZoneInformation: rewrites the record (atomically); ERROR_PRIVILEGE_NOT_HELD
// without the privilege.
BOOL SetDynamicTimeZoneInformation(const DYNAMIC_TIME_ZONE_INFORMATION* zone);
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL LookupPrivilegeValueW(const wchar_t* system, const wchar_t* name, PLUID luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD length,
                           PTOKEN_PRIVILEGES previous, LPDWORD return_length);

namespace win32 {
// Forgets the privileges this process enabled (tests).
void ResetPrivilegesForTest();
}  // namespace win32
