// Stores that several processes of the machine write at once (profile files, registry hives,
// service records, the proxy flags): each read-modify-write holds its store's lock, a lock file
// below <root>/.kernel/locks/ that only the machine root's account can open, so no other account
// can hold it. A call waits for another writer at most StoreLockTimeoutMs(), then fails with its
// store's busy error (ERROR_SHARING_VIOLATION; the service manager's ERROR_SERVICE_DATABASE_LOCKED)
// and writes nothing; a writer that ended holding a lock leaves it free.
//
// Thread-safety: every function may be called from any thread.
#pragma once
#include <functional>
#include <string>

#include "win32/types.h"

namespace win32 {

// How long a store call waits for a lock another writer holds: $KESTRUN_STORE_LOCK_TIMEOUT_MS
// (milliseconds, read on every call; 0: no wait at all), default 3000. Creating or opening a
// named event waits as long at most for another process creating or opening it.
DWORD StoreLockTimeoutMs();

// Test hook: called on the thread that took a store's lock, right after it took it, with the
// store's name (empty hook: none). A test stops a writer process there.
void SetStoreLockHookForTest(std::function<void(const std::string& store)> hook);

}  // namespace win32
