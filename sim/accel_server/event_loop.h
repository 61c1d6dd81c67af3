// A single-threaded epoll loop for the stand-ins' connections. Each connection is served by a
// coroutine (`job`) written like blocking code: where a call on a non-blocking socket would
// block, it awaits the socket (or a pause) and the loop resumes it on the loop's thread. A
// thousand clients arriving at once cost an accept and a coroutine frame each, not a thread
// start each on the accept path.
//
//   event_loop loop;
//   loop.start();
//   job serve(event_loop& loop, int fd) {                     // runs on the loop's thread
//     uint8_t b[64];
//     ssize_t n = co_await loop.read_some(fd, b, sizeof b);   // waits while nothing is there
//     ...
//     loop.close(fd);
//   }
//   loop.post([&] { loop.adopt(fd); loop.spawn(serve(loop, fd)); });   // from any thread
//   loop.stop([&] { /* shut down the sockets the jobs wait on */ });  // joins
//
// Sockets are edge-triggered: the awaitables try the call first and wait only when it would
// block. A wait ends with true when the socket is ready (or hung up: the next call says how),
// false when its time-out passed or cancel() ended it.
//
// Thread-safety: start() and stop() belong to the owner; post() may be called from any thread;
// everything else (spawn, adopt, close, cancel, the awaitables) only on the loop's thread. stop()
// runs its callback on the loop's thread and returns once every job has ended; a job must end
// when the sockets it waits on are shut down or cancelled.
#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace accel_sim {

class event_loop;

// A coroutine the loop runs until it ends; its frame is freed at its end (nobody awaits it).
struct job {
  struct promise_type {
    event_loop* loop = nullptr;  // set by spawn
    job get_return_object() { return job{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
    ~promise_type();  // counts the job out of its loop
  };
  std::coroutine_handle<promise_type> handle;
};

// A coroutine that another coroutine awaits for its result; it starts at the co_await and hands
// control back to the awaiting one at its end.
template <typename T>
class [[nodiscard]] task {
 public:
  struct promise_type {
    T value{};
    std::coroutine_handle<> caller;
    task get_return_object() { return task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct back_to_caller {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().caller;
      }
      void await_resume() noexcept {}
    };
    back_to_caller final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };

  explicit task(std::coroutine_handle<promise_type> h) : m_handle(h) {}
  task(task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  task(const task&) = delete;
  task& operator=(const task&) = delete;
  ~task() {
    if (m_handle) m_handle.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    m_handle.promise().caller = caller;
    return m_handle;
  }
  T await_resume() { return std::move(m_handle.promise().value); }

 private:
  std::coroutine_handle<promise_type> m_handle;
};

class event_loop {
 public:
  enum direction { kRead = 0, kWrite = 1 };

  event_loop() = default;
  ~event_loop();  // stops (with no callback) if still running
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  bool start();                             // owner; false when epoll or the wake-up fd failed
  void stop(std::function<void()> on_loop);  // owner; on_loop runs on the loop's thread first
  void post(std::function<void()> fn);      // any thread; runs on the loop's thread, in order

  // Loop thread only.
  void spawn(job j);       // runs j now until its first wait
  bool adopt(int fd);      // makes fd non-blocking and watched; false on failure (fd stays open)
  void close(int fd);      // stops watching fd and closes it; nobody may be waiting on it
  void cancel(int fd);     // ends the waits on fd with false
  bool stopping() const { return m_stopping; }

  // Awaitable: true when fd is ready for `dir`, false after timeout_ms (-1: none) or cancel().
  struct wait_for {
    event_loop& loop;
    int fd;
    direction dir;
    int timeout_ms;
    bool ok = false;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { loop.watch(fd, dir, timeout_ms, h, &ok); }
    bool await_resume() const noexcept { return ok; }
  };
  wait_for wait(int fd, direction dir, int timeout_ms = -1) { return {*this, fd, dir, timeout_ms}; }

  // Awaitable: resumes after `ms` milliseconds.
  struct pause_for {
    event_loop& loop;
    int ms;
    bool await_ready() const noexcept { return ms <= 0; }
    void await_suspend(std::coroutine_handle<> h) { loop.add_timer(ms, -1, kRead, h); }
    void await_resume() const noexcept {}
  };
  pause_for sleep(int ms) { return {*this, ms}; }

  // On adopted sockets. read_some: > 0 bytes read, 0 end of stream, -1 error or cancelled.
  task<ssize_t> read_some(int fd, void* buf, size_t n);
  task<bool> read_exact(int fd, void* buf, size_t n);
  task<bool> write_all(int fd, const void* buf, size_t n);
  // Connects a non-blocking socket that is not adopted yet (it is adopted once the connect is
  // under way); true once connected.
  task<bool> connect(int fd, sockaddr_in to);
  // An adopted listening socket's next connection (close-on-exec, not yet adopted); -1 when
  // cancelled or failed. `peer_port`: the client's port (host order).
  task<int> accept(int listen_fd, uint16_t* peer_port);

 private:
  friend struct job::promise_type;
  using time_point = std::chrono::steady_clock::time_point;
  struct timer {
    int fd;  // -1: a sleep
    direction dir;
    std::coroutine_handle<> sleeper;
  };
  struct waiter {
    std::coroutine_handle<> handle;
    bool* ok = nullptr;
    std::multimap<time_point, timer>::iterator deadline;
    bool timed = false;
  };
  struct watched {
    uint32_t generation = 0;
    waiter waiting[2];
  };

  void run();
  void watch(int fd, direction dir, int timeout_ms, std::coroutine_handle<> h, bool* ok);
  void add_timer(int ms, int fd, direction dir, std::coroutine_handle<> h);
  void wake(watched& w, direction dir, bool ok);  // queues the waiter, if any
  int next_timeout() const;
  void fire_timers();

  int m_epoll = -1;
  int m_wake_fd = -1;
  std::thread m_thread;
  std::mutex m_posted_lock;
  std::vector<std::function<void()>> m_posted;  // under m_posted_lock
  // Loop thread only.
  bool m_stopping = false;
  int m_jobs = 0;
  uint32_t m_generation = 0;
  std::unordered_map<int, watched> m_fds;
  std::multimap<time_point, timer> m_timers;
  std::vector<std::coroutine_handle<>> m_ready;
};

}  // namespace accel_sim
