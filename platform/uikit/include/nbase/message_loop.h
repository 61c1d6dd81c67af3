// Message loops: the task queue a framework thread runs.
//
// A MessageLoop belongs to the thread that builds it and runs there (Run, RunUntilIdle). Other
// threads reach it only through its MessageLoopProxy, a shared handle that outlives the loop:
// posting through a proxy whose loop has ended returns false and destroys the closure unrun.
//
// Order: ready tasks run in the order they were posted (one sequence across threads: a post
// that returned before another post began runs first). A delayed task is ready once its due time
// (post time + delay, read from the loop's clock) has come; it never runs early, and never
// before an immediate task that was posted before it. Among due delayed tasks the earlier due
// time runs first.
//
// Quit: PostQuit queues the end of the loop behind everything already posted. From that moment
// the proxy refuses new posts (false, closure destroyed). The loop runs the tasks queued before
// the quit (and delayed tasks that are due by then), then ends; delayed tasks not yet due are
// destroyed unrun, on the loop's thread.
//
// Turns: one turn is one task run, or on a UI loop one iteration of its GLib main context (GDK
// input, drawing). running() tells code on the loop's thread that it runs inside a turn (Run,
// RunUntil or RunUntilIdle is on the stack); the turn observer, when set, is told the real time
// each turn took (tests and benchmarks measure how long the loop was kept from input).
//
// Thread-safety: MessageLoopProxy is safe from any thread. MessageLoop's Run/RunUntilIdle are
// called on the thread that built the loop; its Post* forward to the proxy. running(), turns()
// and the turn observer belong to the loop's thread.
// Closures run and are destroyed outside the queue's lock, so they may post freely.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include "nbase/callback.h"
#include "nbase/time.h"

namespace nbase {

class MessageLoop;

class MessageLoopProxy : public std::enable_shared_from_this<MessageLoopProxy> {
 public:
  static constexpr int kForever = -1;

  ~MessageLoopProxy();
  bool PostTask(StdClosure task);                         // false: loop gone or quitting
  bool PostDelayedTask(StdClosure task, TimeDelta delay);  // negative delay counts as 0
  // A cancellable timer on this loop: `task` runs every `period`, `times` times in all
  // (kForever: until cancelled). It stops for good when the flag of `task` dies (owner gone or
  // WeakCallbackFlag::Cancel), checked before each run, or when the loop ends. A late loop runs
  // a missed tick once (no burst of catch-up ticks) and keeps the timer's phase.
  bool PostRepeatedTask(const WeakCallback<StdClosure>& task, TimeDelta period,
                        int times = kForever);
  bool PostQuit();                  // false when the loop has ended or a quit is queued already
  bool IsAccepting() const;         // true until the quit is posted or the loop ends
  TickClock* clock() const;

  struct Queue;  // the state shared by proxy and loop (defined in the implementation)

 private:
  friend class MessageLoop;
  explicit MessageLoopProxy(TickClock* clock);
  bool PostAt(StdClosure task, TimeTicks due);
  std::unique_ptr<Queue> q_;
};

class MessageLoop {
 public:
  enum Type {
    kDefaultMessageLoop,  // a task loop for worker threads
    kUIMessageLoop,       // the UI thread's loop: same task rules, run on the thread's GLib
                          // main context (GDK events; posts wake it through an eventfd)
    kIOMessageLoop,       // accepted for completeness; behaves like the default loop
  };

  // Binds the loop to the calling thread (MessageLoop::current() there). `clock` null: the
  // default loop clock (see time.h). The clock must outlive the loop.
  explicit MessageLoop(Type type = kDefaultMessageLoop, TickClock* clock = nullptr);
  ~MessageLoop();  // ends the proxy; queued closures are destroyed unrun
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  static MessageLoop* current();  // the loop built on this thread, or null

  void Run();          // runs tasks until the quit is reached or the proxy is shut down
  void RunUntilIdle(); // runs every task that is ready now (and those they make ready), returns
  // A nested run (modal windows): runs tasks until `done()` holds (checked before each task) or
  // the loop ends. Returns false when the loop ended (a quit was reached): the caller returns at
  // once and the outer Run returns too.
  bool RunUntil(const std::function<bool()>& done);
  bool PostTask(StdClosure task) { return proxy_->PostTask(std::move(task)); }
  bool PostDelayedTask(StdClosure task, TimeDelta delay) {
    return proxy_->PostDelayedTask(std::move(task), delay);
  }
  bool PostQuit() { return proxy_->PostQuit(); }

  Type type() const { return type_; }
  TickClock* clock() const { return clock_; }
  bool running() const { return run_depth_ > 0; }  // a Run, RunUntil or RunUntilIdle is active
  uint64_t turns() const { return turns_; }        // turns taken since the loop was built
  // Called after each turn with its real duration; empty: none. Set on the loop's thread.
  void set_turn_observer(std::function<void(TimeDelta)> observer) { turn_observer_ = std::move(observer); }
  const std::shared_ptr<MessageLoopProxy>& message_loop_proxy() const { return proxy_; }
  bool ended() const;  // the quit was reached or the proxy was shut down

  // Ends the loop from outside at once: refuses posts, wakes Run so it returns after the task
  // in progress, and destroys every queued closure (on the calling thread). Used when a thread
  // that will not stop is abandoned.
  static void ShutDown(const std::shared_ptr<MessageLoopProxy>& proxy);

 private:
  void RunInternal(bool until_idle, const std::function<bool()>* done = nullptr);
  void RunInternalLoop(bool until_idle, const std::function<bool()>* done);
  bool IterateContext(bool may_block);  // one GLib iteration of a UI loop, counted as a turn
  void EndTurn(int64_t started_us);
  void AttachToMainContext();   // UI loops run on the thread's GLib main context
  void DetachFromMainContext();
  void* context_ = nullptr;     // GMainContext* of a UI loop
  void* source_ = nullptr;      // its GSource (the eventfd wake-up)
  bool acquired_default_ = false, pushed_ = false;
  Type type_;
  TickClock* clock_;
  std::shared_ptr<MessageLoopProxy> proxy_;
  MessageLoop* previous_;
  int run_depth_ = 0;
  uint64_t turns_ = 0;
  std::function<void(TimeDelta)> turn_observer_;
};

}  // namespace nbase
