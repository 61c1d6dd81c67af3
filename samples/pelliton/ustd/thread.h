// Plain threads of the redirect library.
//
// `ustd::Thread` + `ustd::thread_start` run one function on a new thread; the owner waits for it
// (WaitForSingleObject on `handle`) and closes the handle. `ustd::detail::MultiThread` runs N
// copies of one body (the completion port workers and the multi-worker task threads).
//
// Thread-safety: `MultiThread::begin`, `stop` and `size` may be called from any thread (a
// recursive lock guards the list); `stop` must not be called from one of its own threads. A
// `Thread` object is owned by one thread.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <windows.h>

namespace ustd {

struct Thread {
  HANDLE handle = nullptr;
  DWORD id = 0;
  std::function<void()> body;
};

// Copies the body into `thread`, starts it and records handle and id. False (handle left null)
// when the thread cannot be created. The caller waits for the thread and closes the handle.
bool thread_start(Thread& thread, const std::function<void()>& body);

// Lets go of `ref`. When it is the last reference, the object is destroyed on a short-lived
// thread of its own instead of the calling one: a pool or timer thread that turned a weak
// reference into a strong one must never run the destructor of the object that joins it.
template <typename T>
void release_elsewhere(std::shared_ptr<T>& ref) {
  if (!ref) return;
  if (ref.use_count() > 1) {
    ref.reset();
    return;
  }
  // One shared slot holds the reference, so that whichever copy of the thread body goes last,
  // the object itself is let go on the reaper thread.
  auto slot = std::make_shared<std::shared_ptr<T>>(std::move(ref));
  Thread reaper;
  if (thread_start(reaper, [slot] { slot->reset(); })) {
    CloseHandle(reaper.handle);  // nobody waits for it
    return;
  }
  // No thread could be made: dropping here is the only choice left.
  slot->reset();
}

namespace detail {

// The processor count of GetSystemInfo, at least 2: the default worker count of the engine.
int default_worker_count();

class MultiThread {
 public:
  MultiThread() = default;
  MultiThread(const MultiThread&) = delete;
  MultiThread& operator=(const MultiThread&) = delete;
  ~MultiThread();  // joins threads still recorded (their body must already be returning)

  // Starts `count` threads running `body` (0: default_worker_count(); below 0: none, true).
  // When a thread cannot be created, the threads already started are joined (the body must
  // return on its own, see `on_partial_failure`) and false is returned.
  bool begin(const std::function<void()>& body, int count);
  // Waits without limit until every recorded thread has ended, closes the handles and clears the
  // list. It does not tell the threads to end: the owner makes the body return first.
  void stop();
  // Number of recorded threads, and their ids.
  int size();
  std::vector<uint32_t> ids();

  // Called by a failing `begin` with the number of threads already started, before it joins
  // them: the owner makes those bodies return (posts stop packets, sets an exit event).
  std::function<void(int started)> on_partial_failure;

 private:
  std::recursive_mutex m_lock;
  std::vector<std::pair<HANDLE, DWORD>> m_threads;
  std::function<void()> m_body;
};

// For tests: the processor count that default_worker_count() sees (0 = ask the system).
void set_processor_count_override(int count);
// For tests: after `succeed` more thread creations (thread_start and MultiThread::begin), the
// next one fails; -1 turns this off.
void fail_thread_creation_after(int succeed);

}  // namespace detail
}  // namespace ustd
