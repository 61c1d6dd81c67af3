// Events, mutexes and waits, plus the single-instance flag that replaces a shared image section.
//
// Events are real: unnamed events live in the process; named events ("kestrun_close_event")
// are shared by every process of the same machine root through a small mapped file under
// <root>/.kernel/objects/, woken with futexes. A named object lives as long as some process
// holds a handle to it (each holder keeps a shared lock on its file), as on Windows: once the
// last holder has closed it or ended, the next CreateEventW starts it afresh.
//
// A process ends another process's waiter on a named event the Windows way:
//   HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"kestrun_close_event");
//   if (e) { SetEvent(e); CloseHandle(e); }
// win32::SignalNamedEvent wraps exactly these three calls.
//
// Thread-safety: every call may be made from any thread. Closing a handle while another thread
// waits on it is allowed; the waiter keeps the object alive until it returns.
#pragma once
#include <memory>

#include "win32/handle.h"
#include "win32/types.h"

// Declared in full by the file calls; a pointer is all these calls take (and ignore).
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif
#ifndef WAIT_OBJECT_0
#define WAIT_OBJECT_0 0x00000000L
#endif
#ifndef WAIT_ABANDONED
#define WAIT_ABANDONED 0x00000080L
#endif
#ifndef WAIT_ABANDONED_0
#define WAIT_ABANDONED_0 0x00000080L
#endif
#ifndef WAIT_TIMEOUT
#define WAIT_TIMEOUT 258L
#endif
#ifndef WAIT_FAILED
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#endif
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64
#endif

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef EVENT_MODIFY_STATE
#define EVENT_MODIFY_STATE 0x0002
#endif
#ifndef EVENT_ALL_ACCESS
#define EVENT_ALL_ACCESS 0x1F0003
#endif
#ifndef MUTEX_ALL_ACCESS
#define MUTEX_ALL_ACCESS 0x1F0001
#endif
#ifndef CREATE_EVENT_MANUAL_RESET
#define CREATE_EVENT_MANUAL_RESET 0x00000001
#endif
#ifndef CREATE_EVENT_INITIAL_SET
#define CREATE_EVENT_INITIAL_SET 0x00000002
#endif

namespace win32 {

// Base of every handle WaitForSingleObject / WaitForMultipleObjects accept (events, mutexes,
// and the process and thread objects of other areas of the layer).
class WaitableObject : public KernelObject {
 public:
  // Takes the object's signal when it is signalled (an auto-reset event resets, a mutex becomes
  // owned by the calling thread) and returns true; false when it is not signalled. Never blocks.
  virtual bool TryAcquire() = 0;
  // True when another process can change the signalled state (named objects): multi-object
  // waits then re-check it every few milliseconds.
  virtual bool ChangesFromOutside() const { return false; }
  // Waits for this one object: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_ABANDONED. The default
  // re-checks TryAcquire whenever NotifyWaiters is called.
  virtual DWORD Wait(DWORD timeout_ms);
};

// Objects of this process call this after every change that may signal them, so that threads
// blocked in a wait look again.
void NotifyWaiters();

// Single-instance flag of a program, standing in for a 32-bit word in a shared data section
// of the image (which all processes of one program file see as one copy). Test-and-set in one
// step: true when no other process of the same executable file (same machine root) holds the
// flag, and this process holds it from now on; false when another process holds it. The flag
// is an exclusive lock on a file under <root>/.kernel/sections/, so it clears itself when the
// holding process ends, however it ends. `section` names the section ("Shared").
bool TestAndSetSharedSectionFlag(const char* section);

// OpenEventW + SetEvent + CloseHandle on a named event; false when no such event exists.
bool SignalNamedEvent(LPCWSTR name);

}  // namespace win32

// CreateEventW: a new event, or the existing named one (then GetLastError() is
// ERROR_ALREADY_EXISTS and the arguments about its state are ignored). Named events are shared
// across processes of the same machine root (files of <root>/.kernel/objects/ that only this
// account can open); names are case-sensitive. Null on failure: ERROR_TIMEOUT when another
// process kept the object's creation lock (a process stopped while it creates or opens the same
// name) past the stores' bound (win32/store_lock.h).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
// CreateEventExW: flags CREATE_EVENT_MANUAL_RESET / CREATE_EVENT_INITIAL_SET; access ignored.
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access);
// OpenEventW: the existing named event; null with ERROR_FILE_NOT_FOUND when no process holds
// one of that name. The access mask is not enforced.
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
// SetEvent / ResetEvent: change the state; FALSE with ERROR_INVALID_HANDLE for a
// handle that is not an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// CreateMutexW: a recursive mutex owned by threads. Named mutexes are shared within this
// process only (not across processes here). GetLastError() is ERROR_ALREADY_EXISTS when the
// name existed.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name);
// OpenMutexW: a named mutex of this process; null with ERROR_FILE_NOT_FOUND otherwise.
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
// ReleaseMutex: FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

// WaitForSingleObject: WAIT_OBJECT_0 once signalled, WAIT_TIMEOUT after timeout_ms
// (INFINITE: no limit), WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that cannot be
// waited on.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
// WaitForMultipleObjects: wait_all FALSE returns WAIT_OBJECT_0 + the lowest signalled index
// (only that object's signal is taken); wait_all TRUE returns WAIT_OBJECT_0 once every object
// has been signalled. Here the signals are taken one by one as the objects become signalled
// (Windows takes them all at one moment). A change made by another process is noticed within
// about 2 ms.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);

#ifdef UNICODE
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW
#define CreateMutex CreateMutexW
#define OpenMutex OpenMutexW
#else
#define CreateEvent CreateEventA
#define OpenEvent OpenEventA
#define CreateMutex CreateMutexA
#endif

#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif
