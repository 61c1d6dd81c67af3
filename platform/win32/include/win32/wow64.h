// Version tests and WOW64 from the machine's Windows-version record (win32/sysinfo.h).
//
// IsWow64Process is TRUE for a 32-bit process (win32::ProcessIs32Bit, the default) on a machine
// whose native architecture is 64-bit. For such a process the file system is redirected as on
// Windows: win32::MapPath (so every file call of the layer) takes C:\Windows\System32 for
// C:\Windows\SysWOW64, except the folders Windows exempts (catroot, catroot2, drivers\etc,
// logfiles, spool, and driverstore from Windows 7 on), and C:\Windows\Sysnative (while it is
// on) for the real System32. Wow64DisableWow64FsRedirection switches the calling thread's
// redirection off until Wow64RevertWow64FsRedirection; win32::MapSystemPath gives the
// redirected Windows spelling.
//
// Thread-safety: any thread; the redirection state is per thread.
#pragma once
#include <string>

#include "win32/sysinfo.h"
#include "win32/types.h"

typedef uint64_t DWORDLONG;
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define ERROR_OLD_WIN_VERSION 1150L

// Major, minor and service-pack major compared in that order with the condition; only the
// conditions VER_GREATER_EQUAL, VER_GREATER and VER_EQUAL are known. FALSE with
// ERROR_OLD_WIN_VERSION when the machine does not satisfy them.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD type_mask, DWORDLONG condition_mask);
DWORDLONG VerSetConditionMask(DWORDLONG mask, DWORD type_bit, BYTE condition);
BOOL IsWow64Process(HANDLE process, BOOL* wow64);
BOOL Wow64DisableWow64FsRedirection(void** old_value);
BOOL Wow64RevertWow64FsRedirection(void* old_value);

namespace win32 {
// True for a 32-bit process on a 64-bit machine (IsWow64Process without its failure injection).
bool ProcessIsWow64();
// True when the calling thread switched redirection off.
bool ThreadFsRedirectionOff();
// True when the calling thread's System32 paths are redirected to SysWOW64.
bool ThreadFsRedirected();
// A path under the Windows folder's System32 written as SysWOW64 when the thread is redirected.
std::wstring MapSystemPath(const std::wstring& windows_path);
}  // namespace win32
