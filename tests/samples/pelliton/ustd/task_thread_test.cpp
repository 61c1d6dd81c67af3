#include "ustd/task_thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <windows.h>

#include "test_util.h"

using ustd::detail::MultiThread;
using ustd::detail::TaskMultiThreadImpl;
using ustd::detail::TaskThreadImpl;
using ustd::detail::Timer;
using ustd::detail::TimerQueue;

namespace {

class FakeTick : public ::testing::Test {
 protected:
  void SetUp() override { win32::SetFakeClock(1773151407000LL, 1000); }
  void TearDown() override {
    win32::ClearFakeClock();
    ustd::detail::set_processor_count_override(0);
    ustd::detail::fail_thread_creation_after(-1);
  }
  static void advance(int64_t ms) { win32::AdvanceFakeClock(ms); }
};

Timer make_timer(uint64_t id, uint32_t period, std::function<void(unsigned long long)> cb = {}) {
  return Timer{id, period, GetTickCount(), cb ? cb : [](unsigned long long) {}};
}

using TimerQueueTest = FakeTick;

TEST_F(TimerQueueTest, LateTimerCatchesUpOnePeriodPerCallAndKeepsItsRhythm) {
  TimerQueue q;
  q.add(make_timer(1, 50));
  Timer out;
  int wait = 0;
  advance(40);
  EXPECT_FALSE(q.pop_expired(out, wait));
  EXPECT_EQ(wait, 10);
  advance(210);  // now t + 250: expiries due at t+50 .. t+250
  int fired = 0;
  while (q.pop_expired(out, wait)) {
    EXPECT_EQ(out.id, 1u);
    EXPECT_EQ(wait, -1);
    ++fired;
    q.done(out.id);
  }
  EXPECT_EQ(fired, 5);
  EXPECT_EQ(wait, 50);  // next at t + 300
}

TEST_F(TimerQueueTest, EqualRemainingTimeOrdersById) {
  TimerQueue q;
  for (uint64_t id : {9, 3, 5}) q.add(make_timer(id, 20));
  q.add(make_timer(1, 30));
  advance(30);
  std::vector<uint64_t> order;
  Timer out;
  int wait;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(q.pop_expired(out, wait));
    order.push_back(out.id);
    q.done(out.id);
  }
  // 3, 5, 9 were due at t+20 (and again at t+40), 1 at t+30.
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 5, 9, 1}));
}

// A timer handed out is not handed out again until its callback is done, even when it owes
// more expiries: two workers never run one timer's callback at once.
TEST_F(TimerQueueTest, RunningTimerIsNotHandedOutTwice) {
  TimerQueue q;
  q.add(make_timer(1, 10));
  q.add(make_timer(2, 50));
  advance(100);  // timer 1 owes ten expiries, timer 2 two
  Timer a, b, c;
  int wait;
  ASSERT_TRUE(q.pop_expired(a, wait));
  EXPECT_EQ(a.id, 1u);
  ASSERT_TRUE(q.pop_expired(b, wait));  // another worker gets the other timer, not timer 1
  EXPECT_EQ(b.id, 2u);
  EXPECT_FALSE(q.pop_expired(c, wait));
  EXPECT_EQ(wait, -1) << "nothing idle is waiting: no busy loop while callbacks run";
  EXPECT_EQ(q.next_wait_ms(), -1);
  q.done(1);
  ASSERT_TRUE(q.pop_expired(c, wait));
  EXPECT_EQ(c.id, 1u);
}

TEST_F(TimerQueueTest, TickWrapIsHarmless) {
  win32::SetFakeTick(0xFFFFFFF0ull);
  TimerQueue q;
  q.add(make_timer(7, 50));  // due at 0x22 after the wrap
  Timer out;
  int wait;
  win32::SetFakeTick(0x100000010ull);  // 32 ms later, wrapped
  EXPECT_FALSE(q.pop_expired(out, wait));
  EXPECT_EQ(wait, 18);
  win32::SetFakeTick(0x100000022ull);
  EXPECT_TRUE(q.pop_expired(out, wait));
  EXPECT_EQ(out.id, 7u);
}

TEST_F(TimerQueueTest, AddingAnExistingIdReplacesAndRestartsThePeriod) {
  TimerQueue q;
  q.add(make_timer(4, 50));
  advance(30);
  q.add(make_timer(4, 50));
  EXPECT_EQ(q.size(), 1u);
  Timer out;
  int wait;
  advance(20);
  EXPECT_FALSE(q.pop_expired(out, wait));
  EXPECT_EQ(wait, 30);
  q.remove(4);
  EXPECT_FALSE(q.pop_expired(out, wait));
  EXPECT_EQ(wait, -1);
}

// Blocks a handler until released.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void enter_and_wait() {
    std::unique_lock<std::mutex> g(lock);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    cv.notify_all();
  }
};

using TaskThreadTest = FakeTick;

TEST_F(TaskThreadTest, HeldUpSingleWorkerRunsEveryMissedExpiryInARow) {
  TaskThreadImpl<int> thread;
  Gate gate;
  std::atomic<int> fired{0};
  ASSERT_TRUE(thread.begin([&](const int&) { gate.enter_and_wait(); }));
  thread.add_timer(1, 50, [&](unsigned long long) { ++fired; });
  advance(40);
  thread.push(0);
  gate.wait_entered();
  // A timer counts from the tick after the call (never early): due at t + 51, 101, ..., 251.
  advance(211);  // t + 251 while the worker is held
  gate.release();
  ASSERT_TRUE(testutil::wait_for([&] { return fired.load() >= 5; }));
  // Next due at t + 301: the frozen tick never reaches it.
  EXPECT_EQ(thread.timers().next_wait_ms(), 50);
  EXPECT_EQ(fired.load(), 5);
  thread.stop();
}

TEST_F(TaskThreadTest, AddedTimerNeverFiresBeforeAFullPeriod) {
  // The call may come at the very end of a tick: a full period of ticks after that tick is not
  // yet a full period of time, so the first expiry waits for one more tick (both thread kinds).
  TaskThreadImpl<int> single;
  TaskMultiThreadImpl<int> pool;
  ASSERT_TRUE(single.begin([](const int&) {}));
  ASSERT_TRUE(pool.begin([](const int&) {}, 2));
  std::atomic<int> fired{0};
  single.add_timer(1, 40, [&](unsigned long long) { ++fired; });
  pool.add_timer(1, 40, [&](unsigned long long) { ++fired; });
  advance(40);
  single.push(0);
  pool.push(0);
  EXPECT_EQ(single.timers().next_wait_ms(), 1);
  EXPECT_EQ(pool.timers().next_wait_ms(), 1);
  EXPECT_EQ(fired.load(), 0);
  advance(1);
  single.push(0);
  pool.push(0);
  ASSERT_TRUE(testutil::wait_for([&] { return fired.load() == 2; }));
  single.stop();
  pool.stop();
}

TEST_F(TaskThreadTest, TimerThatRemovesItselfFiresOnce) {
  TaskMultiThreadImpl<int> pool;
  ASSERT_TRUE(pool.begin([](const int&) {}, 2));
  std::atomic<int> fired{0};
  pool.add_timer(5, 10, [&](unsigned long long id) {
    ++fired;
    pool.remove_timer(id);
  });
  std::atomic<int> other{0};
  pool.add_timer(6, 10, [&](unsigned long long) { ++other; });
  advance(101);  // ten periods after the tick that follows the calls
  pool.push(1);  // wake a worker to look at the timers
  ASSERT_TRUE(testutil::wait_for([&] { return other.load() >= 10; }));
  EXPECT_EQ(fired.load(), 1);
  pool.stop();
}

TEST_F(TaskThreadTest, EightProducersTasksRunExactlyOnce) {
  constexpr int kProducers = 8, kEach = 10000;
  std::vector<std::atomic<int>> runs(kProducers * kEach);
  TaskMultiThreadImpl<std::shared_ptr<int>> pool;
  ASSERT_TRUE(pool.begin([&](const std::shared_ptr<int>& t) { ++runs[*t]; }, 4));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) pool.push(std::make_shared<int>(p * kEach + i));
    });
  for (auto& t : producers) t.join();
  ASSERT_TRUE(testutil::wait_for([&] { return pool.queued() == 0; }));
  pool.stop();
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

TEST_F(TaskThreadTest, StopWithQueuedTasksRunsNoneOfThem) {
  TaskMultiThreadImpl<int> pool;
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.begin([&](const int& v) {
    ++ran;
    if (v == 0) gate.enter_and_wait();
  }, 1));
  pool.push(0);
  gate.wait_entered();
  for (int i = 1; i <= 100; ++i) pool.push(i);
  pool.signal_stop();  // the exit event is set before the running handler returns
  gate.release();
  pool.stop();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.queued(), 100u);
}

// CPU time used by the process's threads other than the calling one, in microseconds, read
// from /proc (utime + stime of every task).
static long long other_threads_cpu_us() {
  long long total = 0;
  long ticks = sysconf(_SC_CLK_TCK);
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (e.path().filename() == std::to_string(self)) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    total += (utime + stime) * 1000000LL / ticks;
  }
  return total;
}

TEST_F(TaskThreadTest, IdleWorkersWithFarTimersSleepAndStopPromptly) {
  TaskMultiThreadImpl<int> pool;
  ASSERT_TRUE(pool.begin([](const int&) {}, 3));
  pool.add_timer(1, 3600000, [](unsigned long long) {});
  TaskThreadImpl<int> single;
  ASSERT_TRUE(single.begin([](const int&) {}));
  single.add_timer(1, 3600000, [](unsigned long long) {});
  // Idle, the four workers wait on their events: over a stretch of the test's own idleness they
  // use next to no CPU. A busy-polling worker would use the whole stretch (its CPU time grows
  // with the stretch whatever its length; the bound is a fraction of it).
  long long before = other_threads_cpu_us();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long long stretch_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  long long used = other_threads_cpu_us() - before;
  EXPECT_LT(used, stretch_us / 4) << "idle workers used " << used << " us of CPU in " << stretch_us << " us";
  pool.stop();  // returns without any timer being due (a hang would trip the test timeout)
  single.stop();
  EXPECT_EQ(pool.timers().size(), 1u) << "the far timer never ran";
}

TEST_F(TaskThreadTest, WorkerWakesForTheNextTimerAfterOneFired) {
  // With a real clock: a 5 ms periodic timer keeps firing without any task being pushed.
  win32::ClearFakeClock();
  TaskMultiThreadImpl<int> pool;
  ASSERT_TRUE(pool.begin([](const int&) {}, 2));
  std::atomic<int> fired{0};
  pool.add_timer(1, 5, [&](unsigned long long) { ++fired; });
  EXPECT_TRUE(testutil::wait_for([&] { return fired.load() >= 5; }));
  pool.stop();
}

TEST_F(TaskThreadTest, ThrowingHandlerIsLoggedAndTheWorkerGoesOn) {
  TaskMultiThreadImpl<int> pool;
  std::atomic<int> ok{0};
  ASSERT_TRUE(pool.begin([&](const int& v) {
    if (v < 0) throw std::runtime_error("bad task");
    ++ok;
  }, 1));
  pool.push(-1);
  pool.push(1);
  pool.push(-2);
  pool.push(2);
  ASSERT_TRUE(testutil::wait_for([&] { return ok.load() == 2; }));
  pool.stop();

  TaskThreadImpl<int> single;
  std::atomic<int> fired{0};
  ASSERT_TRUE(single.begin([](const int&) { throw 42; }));
  single.push(1);
  single.add_timer(1, 0, [&](unsigned long long id) {
    ++fired;
    single.remove_timer(id);
  });
  ASSERT_TRUE(testutil::wait_for([&] { return fired.load() == 1; }));
  single.stop();
}

TEST_F(TaskThreadTest, DestroyedWithoutStopStopsItself) {
  std::atomic<int> ran{0};
  {
    TaskMultiThreadImpl<int> pool;
    ASSERT_TRUE(pool.begin([&](const int&) { ++ran; }, 2));
    pool.push(1);
    ASSERT_TRUE(testutil::wait_for([&] { return ran.load() == 1; }));
    TaskThreadImpl<int> single;
    ASSERT_TRUE(single.begin([&](const int&) { ++ran; }));
    single.push(1);
    ASSERT_TRUE(testutil::wait_for([&] { return ran.load() == 2; }));
  }
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(FakeTick, MultiThreadCounts) {
  std::atomic<int> started{0};
  ustd::detail::set_processor_count_override(1);
  {
    MultiThread mt;
    ASSERT_TRUE(mt.begin([&] { ++started; }, 0));
    EXPECT_EQ(mt.size(), 2);
    mt.stop();
    EXPECT_EQ(mt.size(), 0);
    EXPECT_EQ(started.load(), 2);
  }
  MultiThread none;
  EXPECT_TRUE(none.begin([&] { ++started; }, -1));
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(started.load(), 2);
}

TEST_F(FakeTick, MultiThreadBeginFailingPartWayJoinsTheStartedThreads) {
  // The body waits for an exit event that the failure path sets.
  HANDLE exit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> running{0}, ended{0};
  MultiThread mt;
  int told = -1;
  mt.on_partial_failure = [&](int started) {
    told = started;
    SetEvent(exit_event);
  };
  ustd::detail::fail_thread_creation_after(2);
  EXPECT_FALSE(mt.begin([&] {
    ++running;
    WaitForSingleObject(exit_event, INFINITE);
    ++ended;
  }, 4));
  EXPECT_EQ(told, 2);
  EXPECT_EQ(mt.size(), 0);
  EXPECT_EQ(ended.load(), running.load());  // joined before begin returned
  CloseHandle(exit_event);

  // A task pool whose second worker cannot start fails cleanly, and can begin again.
  TaskMultiThreadImpl<int> pool;
  ustd::detail::fail_thread_creation_after(1);
  EXPECT_FALSE(pool.begin([](const int&) {}, 3));
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.begin([&](const int&) { ++ran; }, 2));
  pool.push(1);
  ASSERT_TRUE(testutil::wait_for([&] { return ran.load() == 1; }));
}

TEST(ThreadStart, RunsTheBodyAndReportsFailure) {
  ustd::Thread t;
  std::atomic<int> ran{0};
  ASSERT_TRUE(ustd::thread_start(t, [&] { ++ran; }));
  EXPECT_NE(t.id, 0u);
  EXPECT_EQ(WaitForSingleObject(t.handle, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(t.handle);
  EXPECT_EQ(ran.load(), 1);
  ustd::Thread f;
  ustd::detail::fail_thread_creation_after(0);
  EXPECT_FALSE(ustd::thread_start(f, [&] { ++ran; }));
  EXPECT_EQ(f.handle, nullptr);
}

}  // namespace

// An object that owns a task thread and is reached from that thread's tasks through a weak
// reference. When the owner lets go while a task holds the last strong reference, the object
// must be destroyed elsewhere: its destructor joins the very thread the task runs on.
TEST_F(TaskThreadTest, LastReferenceDroppedOnItsOwnThreadIsReleasedElsewhere) {
  struct Owner {
    TaskThreadImpl<int> thread;
    std::atomic<bool>* destroyed = nullptr;
    std::atomic<DWORD>* destroyed_on = nullptr;
    ~Owner() {
      thread.stop();  // joins its worker
      *destroyed_on = GetCurrentThreadId();
      *destroyed = true;
    }
  };
  std::atomic<bool> destroyed{false};
  std::atomic<DWORD> destroyed_on{0}, timer_thread{0};
  Gate gate;
  auto owner = std::make_shared<Owner>();
  owner->destroyed = &destroyed;
  owner->destroyed_on = &destroyed_on;
  std::weak_ptr<Owner> weak = owner;
  ASSERT_TRUE(owner->thread.begin([weak, &gate, &timer_thread](const int&) {
    auto self = weak.lock();
    if (!self) return;
    timer_thread = GetCurrentThreadId();
    gate.enter_and_wait();  // the owner lets go meanwhile: `self` is now the last reference
    ustd::release_elsewhere(self);
  }));
  owner->thread.push(1);
  gate.wait_entered();
  owner.reset();
  gate.release();
  ASSERT_TRUE(testutil::wait_for([&] { return destroyed.load(); })) << "the destructor joined its own thread";
  EXPECT_NE(destroyed_on.load(), timer_thread.load());
}
