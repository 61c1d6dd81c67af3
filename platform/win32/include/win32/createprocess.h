// CreateProcessW: starts a program by its absolute path (mapped below the machine root, or a Z:
// path), without a shell (posix_spawn), its command line split as Windows programs split theirs.
// When $KESTRUN_PRELOAD names the interposition library (or the library "nfhook.so" lies beside
// the caller's executable), the child gets it preloaded, so its sockets go through the packet
// filter. The child inherits the environment (the machine root with it) unless `environment`
// gives a block of its own ("NAME=value" texts each ended by a NUL, the block by a second NUL;
// wide texts with CREATE_UNICODE_ENVIRONMENT, else ANSI), starts in `current_directory` when
// one is given, and is reaped by the layer; hProcess is a process handle (win32/toolhelp.h),
// hThread a plain handle.
#pragma once
#include "win32/types.h"

#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_NO_WINDOW 0x08000000

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, void* process_attributes, void* thread_attributes,
                    BOOL inherit_handles, DWORD flags, void* environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info);
