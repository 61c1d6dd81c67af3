// Task threads: a FIFO of tasks and a timer list served by one worker (`TaskThreadImpl<T>`) or
// by several (`TaskMultiThreadImpl<T>`).
//
//   ustd::detail::TaskMultiThreadImpl<std::shared_ptr<dns_query>> pool;
//   pool.begin([](const std::shared_ptr<dns_query>& q) { q->run(); }, 0);  // 0: CPUs, >= 2
//   pool.push(query);                                   // runs once, on some worker
//   pool.add_timer(7, 1500, [&](unsigned long long id) { retry(); pool.remove_timer(id); });
//   pool.stop();                                        // joins; queued tasks are dropped
//
// Thread-safety:
// - `push`, `add_timer` and `remove_timer` may be called from any thread, also from inside a
//   handler or timer callback of the same task thread (handlers run without any lock held).
// - `begin` and `stop` belong to the owner and must not be called from a worker. A task pushed
//   after `stop` (or before `begin`) is kept but never run; it is released with the object.
// - Destroying a running task thread stops it first.
// - A handler or callback that throws is logged at Error level; the worker goes on.
// - Each task runs exactly once on one worker; each due timer expiry runs on exactly one worker.
//   Periods are milliseconds of GetTickCount (the layer's replaceable clock).
#pragma once
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include <windows.h>

#include "ustd/logger.h"
#include "ustd/thread.h"
#include "ustd/timer_queue.h"

namespace ustd {
namespace detail {

// Runs fn; an exception is logged at Error level with `where` and swallowed.
template <typename Fn>
void run_guarded(const char* where, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_write(LOG_LEVEL_ERROR, __FILE__, __LINE__, where, "%s, handler threw: %s", where, e.what());
  } catch (...) {
    log_write(LOG_LEVEL_ERROR, __FILE__, __LINE__, where, "%s, handler threw", where);
  }
}

template <typename T>
class TaskMultiThreadImpl {
 public:
  using Handler = std::function<void(const T&)>;
  using TimerCallback = std::function<void(unsigned long long)>;

  TaskMultiThreadImpl() = default;
  TaskMultiThreadImpl(const TaskMultiThreadImpl&) = delete;
  TaskMultiThreadImpl& operator=(const TaskMultiThreadImpl&) = delete;
  ~TaskMultiThreadImpl() { stop(); }

  // Creates the events and starts `count` workers (0: CPUs, at least 2). False when an event or
  // a thread cannot be made; then nothing is left running.
  bool begin(const Handler& handler, int count) {
    m_handler = handler;
    m_exit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_exit_event) return false;
    m_work_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_work_event) {
      CloseHandle(m_exit_event);
      m_exit_event = nullptr;
      return false;
    }
    m_workers.on_partial_failure = [this](int) { SetEvent(m_exit_event); };
    if (!m_workers.begin([this] { run(); }, count)) {
      CloseHandle(m_exit_event);
      CloseHandle(m_work_event);
      m_exit_event = m_work_event = nullptr;
      return false;
    }
    return true;
  }

  void push(const T& task) {
    {
      std::lock_guard<std::mutex> guard(m_queue_lock);
      m_queue.push_back(task);
    }
    std::lock_guard<std::mutex> guard(m_event_lock);
    if (m_work_event) SetEvent(m_work_event);
  }

  // First expiry one period after the call; an existing timer with this id is replaced.
  void add_timer(uint64_t id, uint32_t period_ms, const TimerCallback& callback) {
    m_timers.add(Timer{id, period_ms, first_due_base(period_ms), callback});
    std::lock_guard<std::mutex> guard(m_event_lock);
    if (m_work_event) SetEvent(m_work_event);
  }

  void remove_timer(uint64_t id) { m_timers.remove(id); }
  TimerQueue& timers() { return m_timers; }

  // Sets the exit event only (any thread, also a worker): workers end after their current turn.
  void signal_stop() {
    std::lock_guard<std::mutex> guard(m_event_lock);
    if (m_exit_event) SetEvent(m_exit_event);
  }

  // Sets the exit event and joins every worker; queued tasks are not run. Idempotent.
  void stop() {
    if (!m_exit_event) return;
    SetEvent(m_exit_event);
    m_workers.stop();
    std::lock_guard<std::mutex> guard(m_event_lock);
    CloseHandle(m_exit_event);
    CloseHandle(m_work_event);
    m_exit_event = m_work_event = nullptr;
  }

  size_t queued() {
    std::lock_guard<std::mutex> guard(m_queue_lock);
    return m_queue.size();
  }

 private:
  void run() {
    const HANDLE events[2] = {m_exit_event, m_work_event};
    DWORD timeout = 0;
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, events, FALSE, timeout);
      if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
      bool ran_task = false;
      if (r == WAIT_OBJECT_0 + 1) {
        bool have = false;
        T task{};
        {
          std::lock_guard<std::mutex> guard(m_queue_lock);
          if (!m_queue.empty()) {
            task = std::move(m_queue.front());
            m_queue.pop_front();
            have = true;
          }
        }
        if (have) {
          run_guarded("ustd::detail::TaskMultiThreadImpl::run", [&] { m_handler(task); });
          task = T{};  // release the task before waiting
          ran_task = true;
        }
      }
      Timer timer;
      int wait_ms = -1;
      if (m_timers.pop_expired(timer, wait_ms)) {
        run_guarded("ustd::detail::TaskMultiThreadImpl::run", [&] { timer.callback(timer.id); });
        m_timers.done(timer.id);
      }
      bool more;
      {
        std::lock_guard<std::mutex> guard(m_queue_lock);
        more = !m_queue.empty();
      }
      if (ran_task || more) {
        timeout = 0;
        continue;
      }
      {
        std::lock_guard<std::mutex> event_guard(m_event_lock);
        std::lock_guard<std::mutex> guard(m_queue_lock);
        if (m_queue.empty()) ResetEvent(m_work_event);
      }
      // Wait no longer than until the earliest timer is due (also right after a timer ran).
      wait_ms = m_timers.next_wait_ms();
      timeout = wait_ms < 0 ? INFINITE : static_cast<DWORD>(wait_ms);
    }
  }

  Handler m_handler;
  std::mutex m_event_lock;
  MultiThread m_workers;
  std::mutex m_queue_lock;
  std::deque<T> m_queue;
  TimerQueue m_timers;
  HANDLE m_work_event = nullptr;
  HANDLE m_exit_event = nullptr;
};

template <typename T>
class TaskThreadImpl {
 public:
  using Handler = std::function<void(const T&)>;
  using TimerCallback = std::function<void(unsigned long long)>;

  TaskThreadImpl() = default;
  TaskThreadImpl(const TaskThreadImpl&) = delete;
  TaskThreadImpl& operator=(const TaskThreadImpl&) = delete;
  ~TaskThreadImpl() { stop(); }

  // Creates the auto-reset event and starts the worker. False when either fails.
  bool begin(const Handler& handler) {
    m_handler = handler;
    m_stop = false;
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_event) return false;
    if (!thread_start(m_worker, [this] { run(); })) {
      CloseHandle(m_event);
      m_event = nullptr;
      return false;
    }
    return true;
  }

  void push(const T& task) {
    {
      std::lock_guard<std::mutex> guard(m_queue_lock);
      m_queue.push_back(task);
    }
    wake();
  }

  void add_timer(uint64_t id, uint32_t period_ms, const TimerCallback& callback) {
    m_timers.add(Timer{id, period_ms, first_due_base(period_ms), callback});
    wake();
  }

  void remove_timer(uint64_t id) { m_timers.remove(id); }
  TimerQueue& timers() { return m_timers; }

  // Sets the stop flag, wakes and joins the worker, closes its handle and the event. Idempotent.
  void stop() {
    if (!m_event) return;
    m_stop = true;
    SetEvent(m_event);
    if (m_worker.handle) {
      WaitForSingleObject(m_worker.handle, INFINITE);
      CloseHandle(m_worker.handle);
      m_worker.handle = nullptr;
    }
    std::lock_guard<std::mutex> guard(m_event_guard);
    CloseHandle(m_event);
    m_event = nullptr;
  }

 private:
  void wake() {
    std::lock_guard<std::mutex> guard(m_event_guard);
    if (m_event) SetEvent(m_event);
  }

  void run() {
    if (m_stop) return;
    DWORD timeout = 0;
    for (;;) {
      DWORD r = WaitForSingleObject(m_event, timeout);
      if (r == WAIT_FAILED) return;
      if (r == WAIT_OBJECT_0 && !m_stop) {
        for (;;) {
          T task{};
          {
            std::lock_guard<std::mutex> guard(m_queue_lock);
            if (m_queue.empty()) break;
            task = std::move(m_queue.front());
            m_queue.pop_front();
          }
          run_guarded("ustd::detail::TaskThreadImpl::run", [&] { m_handler(task); });
        }
      }
      Timer timer;
      int wait_ms = -1;
      while (!m_stop && m_timers.pop_expired(timer, wait_ms)) {
        run_guarded("ustd::detail::TaskThreadImpl::run", [&] { timer.callback(timer.id); });
        m_timers.done(timer.id);
      }
      timeout = wait_ms < 0 ? INFINITE : static_cast<DWORD>(wait_ms);
      if (m_stop) return;
    }
  }

  Handler m_handler;
  Thread m_worker;
  std::mutex m_queue_lock;
  std::deque<T> m_queue;
  TimerQueue m_timers;
  std::mutex m_event_guard;
  HANDLE m_event = nullptr;
  std::atomic<bool> m_stop{false};
};

}  // namespace detail
}  // namespace ustd
