// Kernel handles: every HANDLE the layer gives out names a shared KernelObject in one
// process-wide table, so CloseHandle works on any of them (events, ports, processes, files ...)
// and a late use of a closed handle finds nothing instead of freed memory.
//
// Thread-safety: all functions may be called from any thread.
#pragma once
#include <memory>
#include "win32/types.h"

namespace win32 {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called once by CloseHandle when the handle is removed from the table; wakes waiters or
  // aborts pending work as the object's Windows counterpart does. Others holding a
  // shared_ptr keep the object alive until they let go.
  virtual void OnClose() {}
};

// Registers the object and returns its new handle (never null or INVALID_HANDLE_VALUE).
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null when the handle is unknown or closed.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Typed lookup: null when the handle is unknown or names an object of another type.
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace win32

// CloseHandle: removes the handle from the table and calls OnClose; FALSE with
// ERROR_INVALID_HANDLE for an unknown handle.
BOOL CloseHandle(HANDLE handle);
