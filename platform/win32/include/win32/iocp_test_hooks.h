// Test hooks of the completion layer. They are always compiled in and inert until a test sets
// them (each check is one relaxed atomic load on the operation path), so the product and the
// tests run the same code. Product code never calls them.
//
// Thread-safety: every hook may be set from any thread; the counters are read atomically.
// Hooks are process-wide: a test sets them and clears them (Reset) before it ends.
#pragma once
#include <cstdint>
#include <winsock2.h>

namespace win32::iocp_test {

enum class OpKind { Recv, RecvFrom, Send, SendTo, Accept, Connect, kCount };

// Every overlapped operation on socket `s` (or on all sockets for INVALID_SOCKET) skips the
// at-once attempt and is parked, so it completes through the reactor (returns WSA_IO_PENDING).
void ForcePending(SOCKET s, bool on);
// Completions of socket `s` (at once, from the reactor and aborts; for AcceptEx the listening
// socket counts) are held back instead of queued, until ReleaseCompletions(s) queues them in
// their original order and ends the hold. The operations themselves still finish on time.
void HoldCompletions(SOCKET s);
void ReleaseCompletions(SOCKET s);
// The next operation of `kind` (on any socket) fails with `error`: at once (the call returns
// the WSA code `error`, nothing queued), or, with through_port, it is accepted as pending and
// completes through the port with the Win32 code `error` and 0 bytes. One shot per call.
void FailNext(OpKind kind, DWORD error, bool through_port = false);
// On: completions a thread finds while it waits in GetQueuedCompletionStatus are not returned
// by it on the spot but go through the port's queue to whichever thread takes them next, as
// they do when the finding thread cannot take them. Not cleared by Reset: a test sets it for
// its whole run (the conformance tests run once each way).
void DeliverThroughPort(bool on);
// Clears every hook above (pending forcing, holds with their held packets queued, fail-next).
void Reset();

// Operations parked in socket queues, waiting for readiness.
int64_t PendingOperations();
// Records the layer holds: accepted operations not yet handed back (parked, held, queued in a
// port's FIFO) — 0 once every completion has been dequeued or drained.
int64_t LiveRecords();
// Records that had to be dropped because a port was closed and no drain hook was set.
int64_t DroppedRecords();
// Socket objects alive (open sockets plus closed ones still referenced by an in-flight event).
int64_t LiveSockets();
// Receive attempts (at once or from the reactor) that found nothing to read, since the start.
int64_t EmptyReads();
// Threads blocked in GetQueuedCompletionStatus(Ex) on `port` right now (waiting for its
// sockets or its queue); -1 when `port` is no completion port.
int BlockedWaiters(HANDLE port);

}  // namespace win32::iocp_test
