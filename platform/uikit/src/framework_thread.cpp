#include "nbase/framework_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "thread_internal.h"
#include "win32/thread.h"

namespace nbase {

struct FrameworkThread::Core {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;         // between the start and the end of the thread body
  bool started = false;         // the start event: Init has returned
  bool stop_requested = false;  // Stop/StopSoon came, perhaps before the loop existed
  bool finishing = false;       // the loop ended normally; the end hook runs
  bool ended = false;           // the body returned (or was abandoned)
  bool abandoned = false;       // a timed-out Stop gave the thread up
  std::shared_ptr<MessageLoopProxy> proxy;
  std::thread thread;           // touched by the owning thread only
};

namespace {

std::mutex g_abandoned_lock;
std::condition_variable g_abandoned_cv;
int g_abandoned_alive = 0;

// Windows ends a thread given up at a stop. Here it lives on, and once the process exits it
// would wake into objects the exit is destroying (the clock of its loop, the logger its task
// writes to). So an exit that finds a given-up thread still alive ends the process at once,
// with the exit's status, as it would with that thread already ended.
void end_before_teardown(int status, void*) {
  bool alive;
  {
    std::lock_guard<std::mutex> lock(g_abandoned_lock);
    alive = g_abandoned_alive > 0;
  }
  if (!alive) return;
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

FrameworkThread*& internal::CurrentFrameworkThread() {
  thread_local FrameworkThread* current = nullptr;
  return current;
}

FrameworkThread::FrameworkThread(const char* name)
    : name_(name ? name : ""), core_(std::make_shared<Core>()) {}

FrameworkThread::~FrameworkThread() {
  Stop(kDefaultStopTimeout);
  internal::ForgetThread(this);
}

bool FrameworkThread::StartWithLoop(MessageLoop::Type type) {
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->running || core_->ended || core_->thread.joinable()) return false;
    core_->running = true;
    loop_type_ = type;
  }
  try {
    core_->thread = std::thread(&FrameworkThread::ThreadMain, core_, this);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->running = false;
    return false;
  }
  return true;
}

bool FrameworkThread::WaitForStarted() {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->started || !core_->running || core_->abandoned; });
  return core_->started;
}

void FrameworkThread::RunOnCurrentThreadWithLoop(MessageLoop::Type type) {
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->running || core_->ended) return;
    core_->running = true;
    loop_type_ = type;
  }
  std::shared_ptr<Core> core = core_;
  Run();
  std::lock_guard<std::mutex> lock(core->mu);
  core->running = false;
  core->ended = true;
  core->cv.notify_all();
}

void FrameworkThread::ThreadMain(std::shared_ptr<Core> core, FrameworkThread* self) {
  win32::PrepareCurrentThread();
  self->Run();
  // From here on `self` may already be deleted (abandoned thread): only `core` is used.
  bool abandoned;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    abandoned = core->abandoned;
    core->running = false;
    core->ended = true;
    core->cv.notify_all();
  }
  if (abandoned) {
    std::lock_guard<std::mutex> lock(g_abandoned_lock);
    --g_abandoned_alive;
    g_abandoned_cv.notify_all();
  }
}

void FrameworkThread::Run() {
  std::shared_ptr<Core> core = core_;  // outlives `this` if the thread is abandoned
  MessageLoop loop(loop_type_, clock_);
  internal::CurrentFrameworkThread() = this;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    core->proxy = loop.message_loop_proxy();
    message_loop_ = &loop;
  }
  Init();
  bool stop_requested;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    if (core->abandoned) {  // the start hook itself outlasted a Stop
      internal::CurrentFrameworkThread() = nullptr;
      return;
    }
    core->started = true;
    stop_requested = core->stop_requested;
    core->cv.notify_all();
  }
  if (stop_requested) loop.PostQuit();
  loop.Run();
  {
    std::lock_guard<std::mutex> lock(core->mu);
    if (core->abandoned) {
      internal::CurrentFrameworkThread() = nullptr;
      return;
    }
    core->finishing = true;
    core->cv.notify_all();
  }
  Cleanup();
  internal::CurrentFrameworkThread() = nullptr;
  std::lock_guard<std::mutex> lock(core->mu);
  core->proxy.reset();
  message_loop_ = nullptr;
}

void FrameworkThread::StopSoon() {
  std::shared_ptr<MessageLoopProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (!core_->running) return;
    core_->stop_requested = true;
    proxy = core_->proxy;
  }
  if (proxy) proxy->PostQuit();
}

bool FrameworkThread::Stop(TimeDelta timeout) {
  StopSoon();
  if (!core_->thread.joinable()) return true;  // never started, or runs on another caller's stack
  if (core_->thread.get_id() == std::this_thread::get_id()) return true;  // cannot wait for itself

  std::unique_lock<std::mutex> lock(core_->mu);
  bool done = core_->cv.wait_for(lock, std::chrono::microseconds(timeout.ToMicroseconds()),
                                 [&] { return core_->finishing || core_->ended; });
  if (done) {
    lock.unlock();
    core_->thread.join();  // the end hook may still be running; it is not time-limited
    return true;
  }

  // Linux cannot terminate one thread. Give it up: its loop is shut (posts fail, the queue is
  // destroyed here), it never runs the end hook, and it leaves `this` alone when it wakes up.
  core_->abandoned = true;
  std::shared_ptr<MessageLoopProxy> proxy = core_->proxy;
  {
    std::lock_guard<std::mutex> alive(g_abandoned_lock);
    ++g_abandoned_alive;
  }
  // Registered after every object made before the first give-up, so it runs before their
  // destruction at exit.
  static const bool watched = on_exit(end_before_teardown, nullptr) == 0;
  (void)watched;
  core_->cv.notify_all();
  lock.unlock();
  MessageLoop::ShutDown(proxy);
  core_->thread.detach();
  std::fprintf(stderr, "nbase: thread \"%s\" still busy %lld ms after the stop request; abandoned\n",
               name_.c_str(), static_cast<long long>(timeout.ToMilliseconds()));
  return false;
}

bool FrameworkThread::IsRunning() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->running && !core_->abandoned;
}

std::shared_ptr<MessageLoopProxy> FrameworkThread::message_loop_proxy() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->proxy;
}

int FrameworkThread::AbandonedThreadsAlive() {
  std::lock_guard<std::mutex> lock(g_abandoned_lock);
  return g_abandoned_alive;
}

bool FrameworkThread::WaitForAbandonedThreads(TimeDelta timeout) {
  std::unique_lock<std::mutex> lock(g_abandoned_lock);
  return g_abandoned_cv.wait_for(lock, std::chrono::microseconds(timeout.ToMicroseconds()),
                                 [] { return g_abandoned_alive == 0; });
}

}  // namespace nbase
