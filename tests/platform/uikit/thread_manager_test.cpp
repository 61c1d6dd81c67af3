// The thread registry and framework threads on real threads: registration rules, posting
// order across threads, refused posts, weak binding, stop (queued tasks, delayed tasks, a stuck
// task), and a loop on a virtual clock.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "nbase/base.h"
#include "test_support.h"

using nbase::FrameworkThread;
using nbase::ThreadManager;
using nbase::TimeDelta;
using kit_test::Counted;
using kit_test::Signal;
using kit_test::TestThread;

namespace {

TimeDelta Ms(int64_t ms) { return TimeDelta::FromMilliseconds(ms); }

// Runs `fn` on the thread registered under `id` and waits for it.
template <typename Fn>
auto RunOn(int id, Fn fn) {
  std::promise<decltype(fn())> result;
  auto future = result.get_future();
  EXPECT_TRUE(ThreadManager::PostTask(id, [&] { result.set_value(fn()); }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST(Registry, StartHookRegistersAndEndHookUnregisters) {
  TestThread t(11);
  EXPECT_FALSE(ThreadManager::IsRegistered(11));
  ASSERT_TRUE(t.StartAndWait());
  EXPECT_TRUE(t.registered);
  EXPECT_TRUE(ThreadManager::IsRegistered(11));
  EXPECT_EQ(ThreadManager::QueryThreadId(&t), 11);
  EXPECT_EQ(t.registered_id(), 11);
  EXPECT_EQ(RunOn(11, [] { return ThreadManager::GetCurrentThreadIdentifier(); }), 11);
  EXPECT_EQ(RunOn(11, [] { return ThreadManager::CurrentThread(); }), &t);
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(t.cleanup_calls, 1);
  EXPECT_FALSE(ThreadManager::IsRegistered(11));
  EXPECT_EQ(ThreadManager::QueryThreadId(&t), -1);
}

TEST(Registry, RegistrationRules) {
  TestThread a(21), b(22);
  ASSERT_TRUE(a.StartAndWait());
  ASSERT_TRUE(b.StartAndWait());
  struct Row {
    const char* what;
    int on_thread;
    int id;
    bool expect;
  };
  const Row rows[] = {
      {"negative id", 21, -1, false},
      {"id held by another thread", 22, 21, false},
      {"registered thread asks for a second id", 21, 23, false},
      {"same thread, same id again", 21, 21, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunOn(row.on_thread, [&] { return ThreadManager::RegisterThread(row.id); }), row.expect)
        << row.what;
  }
  // Two registrations under 21 now: the first unregister keeps it, the second frees it.
  EXPECT_TRUE(RunOn(21, [] { return ThreadManager::UnregisterThread(); }));
  EXPECT_TRUE(ThreadManager::IsRegistered(21));
  EXPECT_TRUE(RunOn(21, [] { return ThreadManager::UnregisterThread(); }));
  EXPECT_FALSE(ThreadManager::IsRegistered(21));
  EXPECT_EQ(a.registered_id(), -1);
  EXPECT_FALSE(RunOn(22, [] { return ThreadManager::RegisterThread(-5); }));
}

TEST(Registry, PlainThreadCannotRegister) {
  bool registered = true, unregistered = true;
  std::thread([&] {
    registered = ThreadManager::RegisterThread(31);
    unregistered = ThreadManager::UnregisterThread();
  }).join();
  EXPECT_FALSE(registered);
  EXPECT_FALSE(unregistered);
  EXPECT_FALSE(ThreadManager::IsRegistered(31));
}

TEST(Posting, UnknownIdReturnsFalseAndDestroysClosureUnrun) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(ThreadManager::PostTask(4242, [&ran, c = Counted(alive)] { ran = true; }));
  EXPECT_EQ(*alive, 0);
  EXPECT_FALSE(ThreadManager::PostDelayedTask(4242, [&ran, c = Counted(alive)] { ran = true; }, Ms(1)));
  EXPECT_EQ(*alive, 0);
  nbase::WeakCallbackFlag flag;
  EXPECT_FALSE(ThreadManager::PostRepeatedTask(
      4242, flag.ToWeakCallback(nbase::StdClosure([&ran, c = Counted(alive)] { ran = true; })), Ms(1)));
  EXPECT_EQ(*alive, 0);
  EXPECT_FALSE(ran);
}

TEST(Posting, OrderFromOneThread) {
  std::vector<int> seen;
  {
    TestThread t(41);
    ASSERT_TRUE(t.StartAndWait());
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ThreadManager::PostTask(41, [&seen, i] { seen.push_back(i); }));
    ASSERT_TRUE(t.Stop());  // runs every queued task first
  }
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Posting, OrderFromSeveralThreadsIsKeptPerPoster) {
  constexpr int kPosters = 4, kEach = 1500;
  std::vector<std::pair<int, int>> seen;  // touched only by the target thread until joined
  TestThread t(42);
  ASSERT_TRUE(t.StartAndWait());
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&seen, p] {
      for (int i = 0; i < kEach; ++i) ThreadManager::PostTask(42, [&seen, p, i] { seen.emplace_back(p, i); });
    });
  }
  for (auto& th : posters) th.join();
  ASSERT_TRUE(t.Stop());
  ASSERT_EQ(seen.size(), size_t(kPosters * kEach));
  std::vector<int> next(kPosters, 0);
  for (auto [p, i] : seen) ASSERT_EQ(i, next[p]++) << "poster " << p;
}

TEST(Posting, DelayedRunsAfterImmediateQueuedBeforeIt) {
  std::vector<std::string> seen;
  TestThread t(43);
  ASSERT_TRUE(t.StartAndWait());
  Signal gate;
  ASSERT_TRUE(ThreadManager::PostTask(43, [&gate] { gate.Wait(); }));
  ThreadManager::PostTask(43, [&] { seen.push_back("a"); });
  ThreadManager::PostTask(43, [&] { seen.push_back("b"); });
  ThreadManager::PostDelayedTask(43, [&] { seen.push_back("d"); }, Ms(0));
  gate.Notify();
  Signal done;
  ThreadManager::PostDelayedTask(43, [&] { done.Notify(); }, Ms(0));
  ASSERT_TRUE(done.Wait());
  ASSERT_TRUE(t.Stop());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "d"}));
}

TEST(Posting, DelayedTaskOnVirtualClockNeverRunsEarly) {
  nbase::ManualTickClock clock;
  TestThread t(44, &clock);
  ASSERT_TRUE(t.StartAndWait());
  Signal ran;
  std::atomic<int64_t> ran_at_us{-1};
  ASSERT_TRUE(ThreadManager::PostDelayedTask(44, [&] {
    ran_at_us = clock.NowTicks().ToMicroseconds();
    ran.Notify();
  }, Ms(100)));
  for (int64_t step : {50, 49}) {
    clock.Advance(Ms(step));
    // A probe posted after the advance runs after a delayed task that the advance made due.
    Signal probe;
    ThreadManager::PostTask(44, [&] { probe.Notify(); });
    ASSERT_TRUE(probe.Wait());
    EXPECT_FALSE(ran.IsSet()) << "ran before its delay";
  }
  clock.Advance(Ms(1));
  ASSERT_TRUE(ran.Wait());
  EXPECT_EQ(ran_at_us, 100000);
  EXPECT_TRUE(t.Stop());
}

TEST(Posting, CancelledTimerOnThreadNeverFires) {
  nbase::ManualTickClock clock;
  TestThread t(45, &clock);
  ASSERT_TRUE(t.StartAndWait());
  nbase::WeakCallbackFlag flag;  // used on this thread only
  std::atomic<int> ticks{0};
  ASSERT_TRUE(ThreadManager::PostRepeatedTask(45, flag.ToWeakCallback(nbase::StdClosure([&] { ++ticks; })), Ms(10)));
  auto sync = [] {
    Signal probe;
    ThreadManager::PostTask(45, [&] { probe.Notify(); });
    ASSERT_TRUE(probe.Wait());
  };
  clock.Advance(Ms(10));
  sync();
  EXPECT_EQ(ticks, 1);
  flag.Cancel();
  for (int i = 0; i < 5; ++i) {
    clock.Advance(Ms(10));
    sync();
  }
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(t.Stop());
}

class Window : public nbase::SupportWeakCallback {
 public:
  void Touch() { ++touched; }
  int touched = 0;
};

TEST(Posting, WeaklyBoundTaskOfDeadOwnerNeverRuns) {
  TestThread t(46);
  ASSERT_TRUE(t.StartAndWait());
  auto live = std::make_unique<Window>();
  auto dead = std::make_unique<Window>();
  std::atomic<int> dead_runs{0};
  Signal gate;
  ThreadManager::PostTask(46, [&gate] { gate.Wait(); });
  ThreadManager::PostTask(46, dead->ToWeakCallback([&dead_runs] { ++dead_runs; }));
  ThreadManager::PostTask(46, nbase::Bind(&Window::Touch, dead.get()));
  ThreadManager::PostDelayedTask(46, nbase::Bind(&Window::Touch, live.get()), Ms(0));
  dead.reset();  // the window closes between posting and running
  gate.Notify();
  ASSERT_TRUE(t.Stop());
  EXPECT_EQ(dead_runs, 0);
  EXPECT_EQ(live->touched, 1);
}

TEST(Stop, RunsQueuedTasksAndDropsDelayedNotYetDue) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> immediate_runs{0};
  std::atomic<bool> delayed_ran{false};
  TestThread t(51);
  ASSERT_TRUE(t.StartAndWait());
  Signal gate;
  ThreadManager::PostTask(51, [&gate] { gate.Wait(); });
  for (int i = 0; i < 10; ++i) ThreadManager::PostTask(51, [&immediate_runs] { ++immediate_runs; });
  ASSERT_TRUE(ThreadManager::PostDelayedTask(
      51, [&delayed_ran, c = Counted(alive)] { delayed_ran = true; }, TimeDelta::FromMinutes(60)));
  EXPECT_EQ(*alive, 1);
  t.StopSoon();  // the quit is queued while the gate still holds the thread
  EXPECT_FALSE(ThreadManager::PostTask(51, [c = Counted(alive)] {})) << "quitting thread refuses posts";
  gate.Notify();
  ASSERT_TRUE(t.Stop());
  EXPECT_EQ(immediate_runs, 10);
  EXPECT_FALSE(delayed_ran);
  EXPECT_EQ(*alive, 0);
  EXPECT_EQ(t.cleanup_calls, 1);
  EXPECT_FALSE(t.IsRunning());
}

TEST(Stop, PostingAfterStopReturnsFalse) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  TestThread t(52);
  ASSERT_TRUE(t.StartAndWait());
  auto proxy = t.message_loop_proxy();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(t.Stop());
  EXPECT_FALSE(ThreadManager::PostTask(52, [c = Counted(alive)] {}));
  EXPECT_FALSE(ThreadManager::PostDelayedTask(52, [c = Counted(alive)] {}, Ms(5)));
  EXPECT_FALSE(proxy->PostTask([c = Counted(alive)] {})) << "a kept proxy refuses too";
  EXPECT_EQ(*alive, 0);
  EXPECT_FALSE(t.message_loop_proxy());
  EXPECT_TRUE(t.Stop()) << "stopping twice is harmless";
}

TEST(Stop, StuckTaskIsAbandonedAfterTimeoutAndEndHookSkipped) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> queued_ran{false};
  Signal entered, release;
  auto t = std::make_unique<TestThread>(53, nullptr, "stuck");
  ASSERT_TRUE(t->StartAndWait());
  ThreadManager::PostTask(53, [&] {
    entered.Notify();
    release.Wait();  // a blocking call that outlasts the stop
  });
  ThreadManager::PostTask(53, [&queued_ran, c = Counted(alive)] { queued_ran = true; });
  ASSERT_TRUE(entered.Wait());

  EXPECT_FALSE(t->Stop(Ms(20)));  // returns once the (small) timeout has passed
  EXPECT_EQ(FrameworkThread::AbandonedThreadsAlive(), 1);
  EXPECT_FALSE(t->IsRunning());
  EXPECT_EQ(*alive, 0) << "the abandoned thread's queue is destroyed by the stopper";
  EXPECT_TRUE(ThreadManager::IsRegistered(53)) << "its registration stays while the object lives";
  EXPECT_FALSE(ThreadManager::PostTask(53, [c = Counted(alive)] {}));
  EXPECT_EQ(*alive, 0);

  release.Notify();
  ASSERT_TRUE(FrameworkThread::WaitForAbandonedThreads(TimeDelta::FromSeconds(30)));
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(t->cleanup_calls, 0) << "an abandoned thread must not run its end hook";
  t.reset();
  EXPECT_FALSE(ThreadManager::IsRegistered(53));
}

TEST(Stop, AbandonedThreadObjectMayBeDeletedWhileStillStuck) {
  Signal entered, release;
  auto t = std::make_unique<TestThread>(54, nullptr, "stuck");
  ASSERT_TRUE(t->StartAndWait());
  ThreadManager::PostTask(54, [&] {
    entered.Notify();
    release.Wait();
  });
  ASSERT_TRUE(entered.Wait());
  EXPECT_FALSE(t->Stop(Ms(10)));
  t.reset();  // deleted before the stuck task returns
  EXPECT_FALSE(ThreadManager::IsRegistered(54));
  release.Notify();
  ASSERT_TRUE(FrameworkThread::WaitForAbandonedThreads(TimeDelta::FromSeconds(30)));
}

// Made before the kit's clock and everything else the given-up thread below uses, so destroyed
// after them at exit: it lets that thread go on and waits for it, so that the thread wakes into
// a process whose exit has torn those objects down.
struct ExitGate {
  Signal* release = new Signal;  // outlives the exit: the thread may still wait on it
  ~ExitGate() {
    release->Notify();
    FrameworkThread::WaitForAbandonedThreads(TimeDelta::FromSeconds(30));
  }
};

[[noreturn]] void ExitWhileAGivenUpThreadIsBusy() {
  static ExitGate gate;
  auto* entered = new Signal;
  auto* t = new TestThread(55, nullptr, "stuck at exit");
  if (!t->StartAndWait()) std::_Exit(3);
  ThreadManager::PostTask(55, [entered, release = gate.release] {
    entered->Notify();
    release->Wait();
    std::fprintf(stderr, "the given-up thread went on during the exit\n");
  });
  if (!entered->Wait() || t->Stop(Ms(10))) std::_Exit(4);
  std::exit(7);
}

// Windows ends a thread a stop gives up; here it lives on, and an exit must not wake it into
// the objects the exit destroys (its loop's clock, the logger of its task): the process ends
// with the exit's own status first.
TEST(Stop, AnExitWhileAGivenUpThreadIsBusyEndsBeforeTheTeardownWakesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileAGivenUpThreadIsBusy(), ::testing::ExitedWithCode(7),
              ::testing::Not(::testing::HasSubstr("went on during the exit")));
}

// The UI thread's way: the body runs on the calling thread; a quit posted from the start hook
// ends the loop after the tasks queued before it, then the end hook runs.
class UiThread : public FrameworkThread {
 public:
  UiThread() : FrameworkThread("MainThread") {}
  std::vector<std::string> seen;

 protected:
  void Init() override {
    seen.push_back(ThreadManager::RegisterThread(0) ? "registered" : "not registered");
    ThreadManager::PostTask(0, [this] { seen.push_back("task"); });
    ThreadManager::PostQuit(0);
    seen.push_back(ThreadManager::PostTask(0, [this] { seen.push_back("late"); }) ? "late accepted"
                                                                                  : "late refused");
  }
  void Cleanup() override {
    seen.push_back("cleanup");
    set_quit_properly(true);
    ThreadManager::UnregisterThread();
  }
};

TEST(MainThreadStyle, RunsOnCallingThreadUntilQuit) {
  UiThread ui;
  ui.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);
  EXPECT_EQ(ui.seen, (std::vector<std::string>{"registered", "late refused", "task", "cleanup"}));
  EXPECT_TRUE(ui.quit_properly());
  EXPECT_FALSE(ThreadManager::IsRegistered(0));
  EXPECT_EQ(ThreadManager::CurrentThread(), nullptr);
  EXPECT_EQ(nbase::MessageLoop::current(), nullptr);
}

TEST(StartStop, StopBeforeLoopRunsStillEndsCleanly) {
  TestThread t(55);
  ASSERT_TRUE(t.Start());
  EXPECT_TRUE(t.Stop());  // may come before the thread has built its loop
  EXPECT_EQ(t.init_calls, 1);
  EXPECT_EQ(t.cleanup_calls, 1);
  EXPECT_FALSE(t.Start()) << "a thread object runs once";
}

}  // namespace
