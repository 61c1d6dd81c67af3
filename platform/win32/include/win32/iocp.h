// I/O completion ports over epoll.
//
// A port is an epoll set of the sockets attached to it plus a queue of packets. Worker threads
// block in GetQueuedCompletionStatus, which waits on the port's epoll itself. An overlapped
// socket operation (WSARecv, WSASend, WSARecvFrom, WSASendTo, AcceptEx, ConnectEx; see
// <winsock2.h>, <mswsock.h>) is first tried at once on the calling thread with a non-blocking
// call; only when it would block is it parked in the socket's operation queue, and the thread
// that sees the socket ready finishes it and returns its completion itself, with no hand-off to
// another thread. Either way the caller's OVERLAPPED comes back exactly once through the port:
//
//   HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
//   CreateIoCompletionPort((HANDLE)s, port, (ULONG_PTR)handler, 0);   // attach with a key
//   WSARecv(s, &buf, 1, NULL, &flags, &rec->ov, NULL);                 // 0 or WSA_IO_PENDING
//   ... on a worker:
//   BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
//   DWORD err = ok ? 0 : GetLastError();                               // ov == rec: failed op
//
// Promises (as on Windows):
// - An operation that completes at once returns 0 and still queues exactly one packet (none
//   when the socket's FILE_SKIP_COMPLETION_PORT_ON_SUCCESS mode is set); one that fails at once
//   returns SOCKET_ERROR with the error and queues nothing.
// - Every pending operation completes exactly once: with its result, its error, or
//   ERROR_OPERATION_ABORTED (995) and 0 bytes when its socket is closed (closesocket aborts the
//   operations still queued, also while a worker runs another completion of the same socket).
// - A stream send completes only when every byte is in the kernel, with the full length.
// - The layer never queues a packet whose bytes, key and OVERLAPPED are all zero: that packet
//   only comes from PostQueuedCompletionStatus (the system uses it as the stop signal).
// - A failed operation dequeues with FALSE, the OVERLAPPED and bytes set, and the thread's last
//   error (GetLastError == WSAGetLastError) holding the Win32 code Windows reports through the
//   port: ERROR_NETNAME_DELETED 64 for a reset, ERROR_CONNECTION_REFUSED 1225 for a refused
//   ConnectEx, ERROR_PORT_UNREACHABLE 1234 for ICMP port unreachable on a connected UDP socket,
//   ERROR_OPERATION_ABORTED 995 for a closed socket (see win32/winsock_errors.h for the table).
// - OVERLAPPED.Internal holds that Win32 code (0 on success; not an NTSTATUS as on Windows) and
//   InternalHigh the byte count once the operation has completed; both are written before the
//   packet is queued.
//
// One socket's completions are delivered by one thread at a time: the thread that dequeued a
// completion of a socket has that socket until it calls GetQueuedCompletionStatus(Ex) again
// (or ends), and completions the socket gets meanwhile are returned to that thread first, in
// the order they were made. Windows lets any worker dequeue any completion, so this is one of
// the schedules a program must already accept. Completions made on a thread that is not
// waiting on the port (an operation that completes at once, an abort by closesocket), posted
// packets, and sockets found ready beyond what one call returns go through the port's queue,
// in order. Threads blocked in GetQueuedCompletionStatus are released last-in first-out, as on
// Windows, so a few hot workers take the traffic while the others sleep. While no thread waits
// on the port a backstop thread keeps parked operations moving (a long stream send finishes
// even before anyone dequeues).
//
// Differences from Windows:
// - There is no concurrency limit (the last argument of CreateIoCompletionPort is ignored).
// - Only sockets can be attached; CloseHandle does not close a socket (use closesocket).
// - Overlapped socket operations need a socket attached to a port (WSAEINVAL otherwise);
//   hEvent is never signalled and completion routines are refused (WSAEOPNOTSUPP).
// - OVERLAPPED.Internal holds a Win32 error code rather than an NTSTATUS.
//
// Thread-safety:
// - Every function here may be called from any thread, concurrently.
// - Operations on one socket may be issued from several threads; operations of one direction
//   (receives/accepts, or sends/connects) complete in the order they were issued.
// - Completion packets are made by the calling thread (immediate completions), by the thread
//   waiting on the port that finds the socket ready (parked operations; the backstop thread
//   while nobody waits) or by the thread calling closesocket (aborts).
// - A receive issued after the socket was last found empty is parked at once, without a
//   receive attempt; the next readable edge finishes it (it returns WSA_IO_PENDING even if
//   data arrived a moment before the call).
// - A waiter is chosen under the port's lock and woken after the lock is released.
// - CloseHandle(port) wakes every thread blocked in GetQueuedCompletionStatus on it (FALSE,
//   OVERLAPPED NULL, ERROR_ABANDONED_WAIT_0) and stops the backstop thread. Packets still in the FIFO,
//   and operations aborted later by closesocket on a socket of that port, are handed to the
//   drain hook on the closing thread instead of a dead port. Operations still parked on a socket
//   of a closed port stay parked until the socket is closed.
#pragma once
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/types.h"

#ifndef KESTRUN_OVERLAPPED_DEFINED
#define KESTRUN_OVERLAPPED_DEFINED
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;      // Win32 error code of the completed operation (here: not an NTSTATUS)
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;  // not signalled by this layer: completions go through the port only
} OVERLAPPED, *LPOVERLAPPED;
#endif

typedef struct _OVERLAPPED_ENTRY {
  ULONG_PTR lpCompletionKey;
  LPOVERLAPPED lpOverlapped;
  ULONG_PTR Internal;
  DWORD dwNumberOfBytesTransferred;
} OVERLAPPED_ENTRY, *LPOVERLAPPED_ENTRY;

typedef ULONG_PTR* PULONG_PTR;

#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif
#ifndef STATUS_PENDING
#define STATUS_PENDING ((DWORD)0x00000103L)
#endif
#define HasOverlappedIoCompleted(lpOverlapped) \
  (((DWORD)(lpOverlapped)->Internal) != STATUS_PENDING)

// CreateIoCompletionPort: (INVALID_HANDLE_VALUE, NULL, 0, n) makes a new port with its backstop
// thread (n is ignored: no concurrency limit here); (socket, port, key, 0) attaches a socket
// with its completion key and returns port; (socket, NULL, key, 0) makes a port and attaches.
// NULL with ERROR_INVALID_HANDLE for an unknown socket or port, ERROR_INVALID_PARAMETER for a
// socket already attached. Only sockets can be attached.
HANDLE CreateIoCompletionPort(HANDLE file_handle, HANDLE existing_port, ULONG_PTR key,
                              DWORD concurrent_threads);
// GetQueuedCompletionStatus: waits up to `milliseconds` (INFINITE: no limit) for the oldest
// packet. TRUE for a successful operation or a posted packet; FALSE with *overlapped set for a
// failed operation (last error = its code); FALSE with *overlapped NULL and WAIT_TIMEOUT on a
// time-out, ERROR_ABANDONED_WAIT_0 when the port is closed while waiting, ERROR_INVALID_HANDLE
// for an unknown port.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                               LPOVERLAPPED* overlapped, DWORD milliseconds);
// GetQueuedCompletionStatusEx: takes up to `count` packets at once (waits as above for the
// first); each entry's Internal holds its error code. alertable is ignored.
BOOL GetQueuedCompletionStatusEx(HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count,
                                 ULONG* removed, DWORD milliseconds, BOOL alertable);
// PostQueuedCompletionStatus: queues a packet with these three values (dequeued with TRUE).
// FALSE with ERROR_INVALID_HANDLE for an unknown or closed port.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);

// SetFileCompletionNotificationModes with FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: from now on an
// operation of this socket that completes at once (returns 0 / TRUE) queues no packet; the
// caller takes its result from the call (bytes, OVERLAPPED.InternalHigh). Pending operations,
// failures through the port and aborts still come through the port. The mode cannot be
// cleared. FILE_SKIP_SET_EVENT_ON_HANDLE is accepted (events are never set here). FALSE with
// ERROR_INVALID_HANDLE for an unknown socket, ERROR_INVALID_PARAMETER for other flags.
#define FILE_SKIP_COMPLETION_PORT_ON_SUCCESS 0x1
#define FILE_SKIP_SET_EVENT_ON_HANDLE 0x2
BOOL SetFileCompletionNotificationModes(HANDLE file_handle, UCHAR flags);

namespace win32 {

// Receives the operations that can no longer be delivered through a port: packets still queued
// when the port was closed, and operations aborted (error 995, 0 bytes) by closesocket after
// their port was closed (and operations issued on a socket of a closed port that complete at
// once). Called without any lock of the layer held; may free the record that holds
// `overlapped`. Runs on the thread that finds the port closed: the one closing the port or the
// socket, or (when an operation finishes while the port is being closed) a thread that was
// waiting on the port or its backstop thread.
using CompletionDrainHook = void (*)(ULONG_PTR key, LPOVERLAPPED overlapped, DWORD error,
                                     DWORD bytes);
// Installs the process-wide drain hook (NULL: such records are dropped and counted in
// iocp_test::DroppedRecords). Set it before traffic starts; returns the previous hook.
CompletionDrainHook SetCompletionDrainHook(CompletionDrainHook hook);

}  // namespace win32
