#include "win32/thread.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "win32/error.h"
#include "win32/handle.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace win32 {
namespace {

class ThreadObject : public WaitableObject {
 public:
  bool TryAcquire() override { return ended.load(); }
  std::atomic<bool> ended{false};
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
};

}  // namespace
}  // namespace win32

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id) {
  if (!start || (flags & CREATE_SUSPENDED)) {
    SetLastError(start ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<win32::ThreadObject>();
  // The new thread reports its id before CreateThread returns, as Windows fills it in at once.
  struct IdSlot {
    std::mutex lock;
    std::condition_variable cv;
    DWORD id = 0;
  };
  auto slot = std::make_shared<IdSlot>();
  try {
    std::thread([object, slot, start, parameter] {
      {
        std::lock_guard<std::mutex> guard(slot->lock);
        slot->id = GetCurrentThreadId();
        slot->cv.notify_all();
      }
      DWORD code = start(parameter);
      object->exit_code = code;
      object->ended = true;
      win32::NotifyWaiters();
    }).detach();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> guard(slot->lock);
    slot->cv.wait(guard, [&] { return slot->id != 0; });
    if (thread_id) *thread_id = slot->id;
  }
  return win32::RegisterHandle(object);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto object = win32::LookupHandleAs<win32::ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (exit_code) *exit_code = object->exit_code.load();
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  *info = SYSTEM_INFO{};
  info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  info->dwAllocationGranularity = 65536;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
}
