// The simulated machine's Windows version: what GetVersionExW, RtlGetNtVersionNumbers,
// GetNativeSystemInfo and GetSystemMetrics(SM_SERVERR2) report, and the product type.
//
// The version is a record under the machine root (<root>/machine/windows_version, "key=value"
// lines) that a test or the demo writes with win32::SetWindowsVersion; without a record the
// machine is a 64-bit Windows 10 workstation (10.0.19044, DisplayVersion "21H2"). Writing the
// record also stores DisplayVersion and CurrentBuild under
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion (both registry views), where Windows keeps
// them; a fresh machine (no HKLM hive yet) holds the values of its record there, or the
// default's.
//
// Thread-safety: any thread; every call reads the record afresh, so a change made by another
// process (or by a test) is seen at once.
#pragma once
#include <string>

#include "win32/error.h"
#include "win32/thread.h"
#include "win32/types.h"

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

#define VER_SUITE_SINGLEUSERTS 0x00000100

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xffff

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_SERVERR2 89
// Icon sizes: GetSystemMetrics answers 0 for them here (the icon loader then keeps its size).
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

typedef OSVERSIONINFOW OSVERSIONINFO;
typedef OSVERSIONINFOEXW OSVERSIONINFOEX;

// GetVersionExW: the record's version; dwOSVersionInfoSize must be the size of
// OSVERSIONINFOW or OSVERSIONINFOEXW (the extended fields filled only for the latter), else
// FALSE with ERROR_INSUFFICIENT_BUFFER. Unlike a manifest-less program on Windows 8.1 and
// later, the real version is reported (the record is what the test wants seen). Fails with
// ERROR_ACCESS_DENIED when listed in KESTRUN_FAIL_CALLS.
BOOL GetVersionExW(LPOSVERSIONINFOW info);
// RtlGetNtVersionNumbers: major, minor and the build number with 0xF0000000 set (a free
// build), as ntdll reports them; any pointer may be null.
void RtlGetNtVersionNumbers(LPDWORD major, LPDWORD minor, LPDWORD build);
// GetNativeSystemInfo: GetSystemInfo with the machine's native processor architecture (the
// record's; GetSystemInfo itself reports what a 32-bit program sees, INTEL).
void GetNativeSystemInfo(LPSYSTEM_INFO info);
// GetSystemMetrics: SM_SERVERR2 from the record; SM_CXSCREEN/SM_CYSCREEN 1920x1080; other
// indexes 0, as Windows answers for an unknown index.
int GetSystemMetrics(int index);

namespace win32 {

// The machine's Windows version as the record holds it.
struct WindowsVersion {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19044;
  DWORD platform_id = VER_PLATFORM_WIN32_NT;
  BYTE product_type = VER_NT_WORKSTATION;  // anything but 1 counts as a server
  WORD service_pack_major = 0;
  WORD service_pack_minor = 0;
  WORD suite_mask = VER_SUITE_SINGLEUSERTS;
  std::wstring csd_version;                            // "Service Pack 1", or empty
  WORD native_architecture = PROCESSOR_ARCHITECTURE_AMD64;
  int server_r2 = 0;                                   // GetSystemMetrics(SM_SERVERR2)
  std::wstring display_version = L"21H2";              // registry "DisplayVersion" ("": none)
  std::wstring current_build = L"19044";               // registry "CurrentBuild"

  bool operator==(const WindowsVersion&) const = default;
};

// The record of the current machine root, or the default above when none was written (or it
// cannot be read).
WindowsVersion MachineWindowsVersion();
// Writes the record and the registry values (an empty display_version removes
// "DisplayVersion"); false when the machine root cannot be written.
bool SetWindowsVersion(const WindowsVersion& version);
// Removes the record (the machine reports the default again); the registry is left as it is.
void ClearWindowsVersion();

}  // namespace win32
