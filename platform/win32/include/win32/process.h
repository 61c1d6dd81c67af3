// The current process and thread, its command line and environment.
#pragma once
#include <string>

#include "win32/types.h"

// GetCurrentProcessId: the Linux pid.
DWORD GetCurrentProcessId();
// GetCurrentThreadId: a small id, stable for the thread's life, unique within the process
// (1, 2, 3 ... in order of first use; Windows ids are small numbers too, never 0).
DWORD GetCurrentThreadId();
// GetCurrentProcess / GetCurrentThread: the pseudo handles -1 and -2.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
// GetCommandLineW: the program's arguments from /proc/self/cmdline, the first being the
// module path, each quoted when it holds a blank, joined by blanks.
LPWSTR GetCommandLineW();
// ExpandEnvironmentStringsW: replaces %NAME% by the variable's value (names without case;
// unknown names stay as written); returns the characters needed including the NUL.
// The simulated machine's variables (SystemRoot, windir, ProgramData, LOCALAPPDATA, APPDATA,
// USERPROFILE, ProgramFiles, TEMP, TMP) take precedence over Linux variables.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR dest, DWORD size);
// GetEnvironmentVariableW: a simulated-machine variable as above, or the Linux one.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// GetEnvironmentStringsW: the process's Linux environment as a Windows block ("NAME=value"
// texts each ended by a NUL, the block by a second NUL); freed with FreeEnvironmentStringsW.
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWSTR block);
// GetProcessOwner: the account process `pid` runs as, which the sockets it makes get (compare
// GetTcpEntryOwner); FALSE with ERROR_INVALID_PARAMETER when there is no such process.
// On Linux: the file-system uid of /proc/<pid>/status.
BOOL GetProcessOwner(DWORD pid, PDWORD owner);

namespace win32 {

// The Windows user name used in the per-user folders ("kestrun" unless set).
std::wstring UserName();
void SetUserNameForTest(const std::wstring& name);

}  // namespace win32
