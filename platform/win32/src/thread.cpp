#include "win32/thread.h"

#include <signal.h>
#include <sys/mman.h>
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

// The alternate signal stack this layer gave the thread, released when the thread ends.
struct AltStack {
  void* memory = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (!memory) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(memory, size);
  }
};
thread_local AltStack t_alt_stack;

}  // namespace

const size_t kAltStackSize = 64 * 1024 + SIGSTKSZ;

void PrepareCurrentThread() {
  if (t_alt_stack.memory) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kAltStackSize) {
    return;  // the thread has one of its own already (a sanitizer's, say)
  }
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack = {};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltStackSize);
    return;
  }
  t_alt_stack.memory = memory;
  t_alt_stack.size = kAltStackSize;
}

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
      win32::PrepareCurrentThread();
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
