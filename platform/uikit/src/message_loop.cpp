#include "nbase/message_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace nbase {

namespace {

struct Entry {
  uint64_t seq = 0;
  TimeTicks due;
  StdClosure task;
  bool quit = false;
};

// Heap order for delayed entries: the earliest due time on top, then the earliest post.
struct LaterFirst {
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.due != b.due) return a.due > b.due;
    return a.seq > b.seq;
  }
};

thread_local MessageLoop* t_current_loop = nullptr;

}  // namespace

struct MessageLoopProxy::Queue : public ClockObserver {
  explicit Queue(TickClock* c) : clock(c) {}
  ~Queue() override {
    if (event_fd >= 0) close(event_fd);
  }

  void OnClockAdvanced() override {
    std::lock_guard<std::mutex> lock(mu);
    wake = true;
    Notify();
  }

  // Wakes the loop: its condition variable, and on a UI loop the eventfd its GLib source polls
  // (posting threads never call GLib themselves). Called with `mu` held.
  void Notify() {
    cv.notify_all();
    if (event_fd >= 0) {
      uint64_t one = 1;
      ssize_t n = write(event_fd, &one, sizeof(one));
      (void)n;  // a full counter still wakes the poll
    }
  }

  // With `mu` held: a task is ready now, or how long until the next delayed one is due
  // (-1: none, or a virtual clock that only an Advance moves).
  bool ReadyOrTimeout(int* timeout_ms) {
    TimeTicks now = clock->NowTicks();
    if (!immediate.empty() || ended || wake) {
      *timeout_ms = 0;
      return true;
    }
    if (!delayed.empty()) {
      if (delayed.front().due <= now) {
        *timeout_ms = 0;
        return true;
      }
      if (!clock->IsVirtual()) {
        int64_t us = (delayed.front().due - now).ToMicroseconds();
        *timeout_ms = (int)std::min<int64_t>((us + 999) / 1000, 1 << 30);
        return false;
      }
    }
    *timeout_ms = -1;
    return false;
  }

  // Takes every queued entry out (to be destroyed by the caller outside the lock).
  std::vector<Entry> TakeAll() {
    std::vector<Entry> out;
    out.reserve(immediate.size() + delayed.size());
    for (auto& e : immediate) out.push_back(std::move(e));
    for (auto& e : delayed) out.push_back(std::move(e));
    immediate.clear();
    delayed.clear();
    return out;
  }

  TickClock* const clock;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> immediate;
  std::vector<Entry> delayed;  // a heap ordered by LaterFirst
  uint64_t next_seq = 0;
  bool quit_posted = false;  // no more posts accepted
  bool ended = false;        // the loop will not run anything any more
  bool wake = false;         // a virtual clock moved since the loop last looked
  int event_fd = -1;         // UI loops: the wake-up of the GLib source
};

// The UI loop's GLib source: polls the queue's eventfd and tells the main context how long it
// may sleep (until the next delayed task is due).
struct LoopSource {
  GSource base;
  MessageLoopProxy::Queue* q;
  gpointer tag;
};

static gboolean SourcePrepare(GSource* source, gint* timeout) {
  auto* ls = reinterpret_cast<LoopSource*>(source);
  std::lock_guard<std::mutex> lock(ls->q->mu);
  int t = -1;
  bool ready = ls->q->ReadyOrTimeout(&t);
  *timeout = t;
  return ready;
}

static gboolean SourceCheck(GSource* source) {
  auto* ls = reinterpret_cast<LoopSource*>(source);
  if (g_source_query_unix_fd(source, ls->tag) & G_IO_IN) return TRUE;
  std::lock_guard<std::mutex> lock(ls->q->mu);
  int t;
  return ls->q->ReadyOrTimeout(&t);
}

static gboolean SourceDispatch(GSource* source, GSourceFunc, gpointer) {
  auto* ls = reinterpret_cast<LoopSource*>(source);
  uint64_t v;
  while (read(ls->q->event_fd, &v, sizeof(v)) > 0) {
  }
  return G_SOURCE_CONTINUE;  // the loop itself runs the tasks after the iteration returns
}

static GSourceFuncs g_loop_source_funcs = {SourcePrepare, SourceCheck, SourceDispatch, nullptr, nullptr, nullptr};

MessageLoopProxy::MessageLoopProxy(TickClock* clock) : q_(std::make_unique<Queue>(clock)) {}

MessageLoopProxy::~MessageLoopProxy() = default;

TickClock* MessageLoopProxy::clock() const { return q_->clock; }

bool MessageLoopProxy::IsAccepting() const {
  std::lock_guard<std::mutex> lock(q_->mu);
  return !q_->quit_posted && !q_->ended;
}

bool MessageLoopProxy::PostTask(StdClosure task) {
  if (!task) return false;
  std::lock_guard<std::mutex> lock(q_->mu);
  if (q_->quit_posted || q_->ended) return false;  // `task` dies when this call returns
  Entry e;
  e.seq = q_->next_seq++;
  e.task = std::move(task);
  q_->immediate.push_back(std::move(e));
  q_->Notify();
  return true;
}

bool MessageLoopProxy::PostDelayedTask(StdClosure task, TimeDelta delay) {
  if (delay < TimeDelta()) delay = TimeDelta();
  return PostAt(std::move(task), q_->clock->NowTicks() + delay);
}

bool MessageLoopProxy::PostAt(StdClosure task, TimeTicks due) {
  if (!task) return false;
  std::lock_guard<std::mutex> lock(q_->mu);
  if (q_->quit_posted || q_->ended) return false;
  Entry e;
  e.seq = q_->next_seq++;
  e.due = due;
  e.task = std::move(task);
  q_->delayed.push_back(std::move(e));
  std::push_heap(q_->delayed.begin(), q_->delayed.end(), LaterFirst());
  q_->Notify();
  return true;
}

namespace {

struct RepeatState {
  RepeatState(const WeakCallback<StdClosure>& t) : task(t) {}
  WeakCallback<StdClosure> task;
  TimeDelta period;
  int remaining = 0;  // < 0: forever
  TimeTicks due;
  std::weak_ptr<MessageLoopProxy> proxy;
};

}  // namespace

bool MessageLoopProxy::PostRepeatedTask(const WeakCallback<StdClosure>& task, TimeDelta period,
                                        int times) {
  if (times == 0 || task.Expired()) return false;
  if (period < TimeDelta::FromMicroseconds(1)) period = TimeDelta::FromMicroseconds(1);
  auto state = std::make_shared<RepeatState>(task);
  state->period = period;
  state->remaining = times < 0 ? -1 : times;
  state->due = q_->clock->NowTicks() + period;
  struct Tick {
    static void Run(const std::shared_ptr<RepeatState>& s) {
      if (s->task.Expired()) return;
      s->task();
      if (s->remaining > 0 && --s->remaining == 0) return;
      if (s->task.Expired()) return;  // the callback cancelled its own timer
      std::shared_ptr<MessageLoopProxy> proxy = s->proxy.lock();
      if (!proxy) return;
      TimeTicks now = proxy->clock()->NowTicks();
      TimeTicks next = s->due + s->period;
      if (next <= now) {
        // Late: this run stood for the missed ticks; keep the phase.
        int64_t missed = (now - next).ToMicroseconds() / s->period.ToMicroseconds() + 1;
        next = next + TimeDelta::FromMicroseconds(missed * s->period.ToMicroseconds());
      }
      s->due = next;
      proxy->PostAt([s] { Run(s); }, next);
    }
  };
  state->proxy = weak_from_this();
  return PostAt([state] { Tick::Run(state); }, state->due);
}

bool MessageLoopProxy::PostQuit() {
  std::lock_guard<std::mutex> lock(q_->mu);
  if (q_->quit_posted || q_->ended) return false;
  q_->quit_posted = true;
  Entry e;
  e.seq = q_->next_seq++;
  e.quit = true;
  q_->immediate.push_back(std::move(e));
  q_->Notify();
  return true;
}

MessageLoop::MessageLoop(Type type, TickClock* clock)
    : type_(type), clock_(clock ? clock : GetDefaultLoopClock()), previous_(t_current_loop) {
  proxy_.reset(new MessageLoopProxy(clock_));
  if (type_ == kUIMessageLoop) AttachToMainContext();
  clock_->AddObserver(proxy_->q_.get());
  t_current_loop = this;
}

MessageLoop::~MessageLoop() {
  clock_->RemoveObserver(proxy_->q_.get());
  ShutDown(proxy_);
  DetachFromMainContext();
  t_current_loop = previous_;
}

void MessageLoop::AttachToMainContext() {
  // The thread's own context when it has one; else the default context (where GTK's events
  // arrive) when no other thread owns it; else a fresh context made this thread's default.
  GMainContext* ctx = g_main_context_get_thread_default();
  if (ctx) {
    g_main_context_ref(ctx);
  } else if (g_main_context_acquire(g_main_context_default())) {
    ctx = g_main_context_ref(g_main_context_default());
    acquired_default_ = true;
  } else {
    ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    pushed_ = true;
  }
  context_ = ctx;
  MessageLoopProxy::Queue& q = *proxy_->q_;
  q.event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto* src = reinterpret_cast<LoopSource*>(g_source_new(&g_loop_source_funcs, sizeof(LoopSource)));
  src->q = &q;
  src->tag = g_source_add_unix_fd(&src->base, q.event_fd, G_IO_IN);
  g_source_attach(&src->base, ctx);
  source_ = &src->base;
}

void MessageLoop::DetachFromMainContext() {
  if (!context_) return;
  GMainContext* ctx = static_cast<GMainContext*>(context_);
  g_source_destroy(static_cast<GSource*>(source_));
  g_source_unref(static_cast<GSource*>(source_));
  source_ = nullptr;
  if (pushed_) g_main_context_pop_thread_default(ctx);
  if (acquired_default_) g_main_context_release(ctx);
  g_main_context_unref(ctx);
  context_ = nullptr;
}

MessageLoop* MessageLoop::current() { return t_current_loop; }

bool MessageLoop::ended() const {
  std::lock_guard<std::mutex> lock(proxy_->q_->mu);
  return proxy_->q_->ended;
}

void MessageLoop::ShutDown(const std::shared_ptr<MessageLoopProxy>& proxy) {
  if (!proxy) return;
  std::vector<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(proxy->q_->mu);
    proxy->q_->quit_posted = true;
    proxy->q_->ended = true;
    dropped = proxy->q_->TakeAll();
    proxy->q_->Notify();
  }
  // `dropped` is destroyed here, outside the lock.
}

void MessageLoop::Run() { RunInternal(false); }

void MessageLoop::RunUntilIdle() { RunInternal(true); }

bool MessageLoop::RunUntil(const std::function<bool()>& done) {
  RunInternal(false, &done);
  return !ended();
}

namespace {
int64_t RealMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void MessageLoop::EndTurn(int64_t started_us) {
  ++turns_;
  if (turn_observer_) turn_observer_(TimeDelta::FromMicroseconds(RealMicroseconds() - started_us));
}

bool MessageLoop::IterateContext(bool may_block) {
  GMainContext* ctx = static_cast<GMainContext*>(context_);
  if (!may_block) {
    int64_t started = RealMicroseconds();
    bool any = g_main_context_iteration(ctx, FALSE);
    if (any) EndTurn(started);
    return any;
  }
  // g_main_context_iteration(ctx, TRUE) in its documented steps, so that the wait for input is
  // not counted as part of the turn that follows it.
  if (!g_main_context_acquire(ctx)) return g_main_context_iteration(ctx, TRUE);
  gint priority = 0;
  g_main_context_prepare(ctx, &priority);
  gint timeout = 0;
  std::vector<GPollFD> fds(8);
  gint n;
  while ((n = g_main_context_query(ctx, priority, &timeout, fds.data(), (gint)fds.size())) > (gint)fds.size())
    fds.resize(n);
  g_main_context_get_poll_func(ctx)(fds.data(), (guint)n, timeout);
  int64_t started = RealMicroseconds();
  bool any = g_main_context_check(ctx, priority, fds.data(), n);
  if (any) g_main_context_dispatch(ctx);
  g_main_context_release(ctx);
  if (any) EndTurn(started);
  return any;
}

void MessageLoop::RunInternal(bool until_idle, const std::function<bool()>* done) {
  ++run_depth_;
  RunInternalLoop(until_idle, done);
  --run_depth_;
}

void MessageLoop::RunInternalLoop(bool until_idle, const std::function<bool()>* done) {
  MessageLoopProxy::Queue& q = *proxy_->q_;
  for (;;) {
    if (done && (*done)()) return;
    StdClosure task;
    {
      std::unique_lock<std::mutex> lock(q.mu);
      for (;;) {
        if (q.ended) return;
        q.wake = false;
        TimeTicks now = clock_->NowTicks();
        bool has_immediate = !q.immediate.empty();
        bool has_due = !q.delayed.empty() && q.delayed.front().due <= now;
        if (has_immediate || has_due) {
          Entry e;
          if (has_due && (!has_immediate || q.delayed.front().seq < q.immediate.front().seq)) {
            std::pop_heap(q.delayed.begin(), q.delayed.end(), LaterFirst());
            e = std::move(q.delayed.back());
            q.delayed.pop_back();
          } else {
            e = std::move(q.immediate.front());
            q.immediate.pop_front();
          }
          if (e.quit) {
            q.ended = true;
            std::vector<Entry> dropped = q.TakeAll();  // delayed tasks not yet due
            lock.unlock();
            return;  // `dropped` destroyed outside the lock
          }
          task = std::move(e.task);
          break;
        }
        if (until_idle) {
          if (context_) {
            // Events of the main context (GDK input) that are pending join the queue too.
            lock.unlock();
            bool any = IterateContext(false);
            lock.lock();
            if (any && (!q.immediate.empty() || q.wake)) continue;
          }
          return;
        }
        if (context_) {
          // Sleep in the main context: GDK events, the eventfd of posts, or the next due time.
          lock.unlock();
          IterateContext(true);
          // A display event may have ended a nested run (a dialog answered) without a task.
          if (done && (*done)()) return;
          lock.lock();
          continue;
        }
        if (!q.delayed.empty() && !clock_->IsVirtual()) {
          TimeDelta left = q.delayed.front().due - now;
          q.cv.wait_for(lock, std::chrono::microseconds(left.ToMicroseconds()));
        } else if (!q.wake) {
          q.cv.wait(lock);
        }
      }
    }
    int64_t started = RealMicroseconds();
    task();
    task = nullptr;  // destroy the closure before looking at the queue again
    EndTurn(started);
  }
}

}  // namespace nbase
