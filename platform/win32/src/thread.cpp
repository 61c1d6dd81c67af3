#include "win32/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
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

// A thread's handle is signalled once the thread has wholly ended, its thread-local clean-up
// included, as on Windows: a waiter that then lets the process exit must not race that clean-up
// (a library's per-thread state freed after the library itself was cleaned up at exit is lost).
// The reaper joins each thread whose body returned and only then signals its handle.
class Reaper {
 public:
  // Never destroyed: threads may end during exit. A child of fork() has no reaper thread (nor
  // the threads it was to join): its first thread start makes a new one.
  static Reaper& Instance() {
    static const bool fork_handler = [] {
      pthread_atfork([] { s_make_lock.lock(); }, [] { s_make_lock.unlock(); },
                     [] {
                       s_reaper = nullptr;
                       s_make_lock.unlock();
                     });
      return true;
    }();
    (void)fork_handler;
    std::lock_guard<std::mutex> guard(s_make_lock);
    if (!s_reaper) s_reaper = new Reaper;
    return *s_reaper;
  }
  void Add(pthread_t thread, std::shared_ptr<ThreadObject> object, DWORD code) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ended.push_back({thread, std::move(object), code});
    m_cv.notify_one();
  }

 private:
  struct Ended {
    pthread_t thread;
    std::shared_ptr<ThreadObject> object;
    DWORD code;
  };
  Reaper() { std::thread([this] { Run(); }).detach(); }
  void Run() {
    for (;;) {
      Ended next;
      {
        std::unique_lock<std::mutex> guard(m_lock);
        m_cv.wait(guard, [this] { return !m_ended.empty(); });
        next = std::move(m_ended.front());
        m_ended.pop_front();
      }
      pthread_join(next.thread, nullptr);
      next.object->exit_code = next.code;
      next.object->ended = true;
      NotifyWaiters();
    }
  }
  static inline std::mutex s_make_lock;
  static inline Reaper* s_reaper = nullptr;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<Ended> m_ended;
};

struct ThreadStart {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  std::mutex lock;  // the id, reported before CreateThread returns as Windows fills it in at once
  std::condition_variable cv;
  DWORD id = 0;
};

void* RunThread(void* arg) {
  std::shared_ptr<ThreadStart> self;
  {
    std::unique_ptr<std::shared_ptr<ThreadStart>> owned(static_cast<std::shared_ptr<ThreadStart>*>(arg));
    self = std::move(*owned);
  }
  PrepareCurrentThread();
  {
    std::lock_guard<std::mutex> guard(self->lock);
    self->id = GetCurrentThreadId();
    self->cv.notify_all();
  }
  DWORD code = self->start(self->parameter);
  Reaper::Instance().Add(pthread_self(), self->object, code);
  return nullptr;
}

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
  auto start_info = std::make_shared<win32::ThreadStart>();
  start_info->object = object;
  start_info->start = start;
  start_info->parameter = parameter;
  // The reaper's own thread starts with the process's first thread, not later when some thread
  // ends: a count of the process's threads taken after a start must come back to that count.
  win32::Reaper::Instance();
  auto* arg = new std::shared_ptr<win32::ThreadStart>(start_info);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &win32::RunThread, arg) != 0) {
    delete arg;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> guard(start_info->lock);
    start_info->cv.wait(guard, [&] { return start_info->id != 0; });
    if (thread_id) *thread_id = start_info->id;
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
