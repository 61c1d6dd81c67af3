// Threads: CreateThread over a detached std::thread whose handle is a waitable kernel object
// (signalled when the thread procedure returns), and the processor count of GetSystemInfo.
//
// Thread-safety: any thread. Closing a thread's handle does not end the thread, as on Windows.
#pragma once
#include <cstddef>

#include "win32/file.h"
#include "win32/types.h"

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define CREATE_SUSPENDED 0x00000004
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// CreateThread: starts `start(parameter)` on a new thread (stack size and security ignored;
// CREATE_SUSPENDED is not supported: ERROR_NOT_SUPPORTED). The handle is signalled when the
// procedure returns; *thread_id (if given) gets the id GetCurrentThreadId reports in it.
// Null with ERROR_NOT_ENOUGH_MEMORY when no thread can be made.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD thread_id);
// GetExitCodeThread: the procedure's result, or STILL_ACTIVE while it runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
// GetSystemInfo: page size and the number of online processors (sysconf).
void GetSystemInfo(LPSYSTEM_INFO info);

namespace win32 {

// Size of the alternate signal stack PrepareCurrentThread gives a thread.
extern const size_t kAltStackSize;

// Every thread the system starts calls this first: it gives the calling thread an alternate
// signal stack (once; released when the thread ends) unless it has one of at least
// kAltStackSize already, so that the crash handler still runs, and leaves its marker and dump,
// when the thread overflows its own stack. Windows needs no such step: there the exception
// handler runs on the guard page the system keeps. Cheap after the first call on a thread.
void PrepareCurrentThread();

}  // namespace win32
