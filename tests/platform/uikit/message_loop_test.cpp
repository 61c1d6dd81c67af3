// The message loop's order, delay, quit and timer rules, on a virtual clock and on the test's
// own thread (RunUntilIdle), so every step is deterministic.
#include <string>
#include <vector>

#include "nbase/base.h"
#include "test_support.h"
#include "ui/timer_manager.h"

using nbase::MessageLoop;
using nbase::TimeDelta;
using kit_test::Counted;

namespace {

TimeDelta Ms(int64_t ms) { return TimeDelta::FromMilliseconds(ms); }

class LoopTest : public ::testing::Test {
 protected:
  nbase::ManualTickClock clock_;
  MessageLoop loop_{MessageLoop::kDefaultMessageLoop, &clock_};
  std::vector<std::string> ran_;

  nbase::StdClosure Log(const std::string& name) {
    return [this, name] { ran_.push_back(name); };
  }
  void AdvanceAndRun(int64_t ms) {
    clock_.Advance(Ms(ms));
    loop_.RunUntilIdle();
  }
};

TEST_F(LoopTest, ImmediateTasksRunInPostingOrder) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop_.PostTask(Log(std::to_string(i))));
  loop_.RunUntilIdle();
  EXPECT_EQ(ran_, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(LoopTest, DueDelayedTaskRunsAfterImmediateTasksPostedBeforeIt) {
  loop_.PostTask(Log("a"));
  loop_.PostTask(Log("b"));
  loop_.PostDelayedTask(Log("d0"), Ms(0));
  loop_.PostTask(Log("c"));
  loop_.RunUntilIdle();
  // d0 is due at once: it keeps its place in the posting sequence.
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b", "d0", "c"}));
}

TEST_F(LoopTest, NegativeDelayCountsAsZero) {
  loop_.PostTask(Log("a"));
  loop_.PostDelayedTask(Log("neg"), Ms(-50));
  loop_.RunUntilIdle();
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "neg"}));
}

// Each row: a delay, and the virtual times at which the loop looks; the task must run at the
// first look at or after its due time and never before.
struct DelayRow {
  int64_t delay_ms;
  std::vector<int64_t> looks_ms;
  int64_t expect_run_at_ms;
};

TEST_F(LoopTest, DelayedTaskNeverRunsEarly) {
  const DelayRow rows[] = {
      {100, {0, 50, 99, 100}, 100},
      {100, {99, 101}, 101},
      {1, {0, 1}, 1},
      {2000, {1999, 2000, 2001}, 2000},
  };
  for (const auto& row : rows) {
    nbase::ManualTickClock clock;
    MessageLoop loop(MessageLoop::kDefaultMessageLoop, &clock);
    int64_t ran_at = -1;
    loop.PostDelayedTask([&] { ran_at = clock.NowTicks().ToMicroseconds() / 1000; }, Ms(row.delay_ms));
    for (int64_t t : row.looks_ms) {
      clock.SetNow(nbase::TimeTicks::FromMicroseconds(t * 1000));
      loop.RunUntilIdle();
      if (t < row.delay_ms) {
        EXPECT_EQ(ran_at, -1) << "delay " << row.delay_ms << " ran at " << t;
      }
    }
    EXPECT_EQ(ran_at, row.expect_run_at_ms) << "delay " << row.delay_ms;
  }
}

TEST_F(LoopTest, DueDelayedTasksRunByDueTimeThenPostingOrder) {
  loop_.PostDelayedTask(Log("late"), Ms(30));
  loop_.PostDelayedTask(Log("early"), Ms(10));
  loop_.PostDelayedTask(Log("early2"), Ms(10));
  AdvanceAndRun(50);
  EXPECT_EQ(ran_, (std::vector<std::string>{"early", "early2", "late"}));
}

TEST_F(LoopTest, TaskPostedFromTaskRunsAfterQueuedOnes) {
  loop_.PostTask([this] {
    ran_.push_back("first");
    loop_.PostTask(Log("nested"));
  });
  loop_.PostTask(Log("second"));
  loop_.RunUntilIdle();
  EXPECT_EQ(ran_, (std::vector<std::string>{"first", "second", "nested"}));
}

TEST_F(LoopTest, QuitRunsQueuedTasksAndDropsDelayedNotYetDue) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  loop_.PostTask(Log("a"));
  loop_.PostDelayedTask(Log("due"), Ms(5));
  loop_.PostDelayedTask([this, c = Counted(alive)] { ran_.push_back("not due"); }, Ms(500));
  loop_.PostTask(Log("b"));
  clock_.Advance(Ms(10));
  ASSERT_TRUE(loop_.PostQuit());
  EXPECT_EQ(*alive, 1);
  loop_.Run();  // returns at the quit
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "due", "b"}));
  EXPECT_EQ(*alive, 0) << "the delayed task not yet due must be destroyed when the loop ends";
  EXPECT_TRUE(loop_.ended());
}

TEST_F(LoopTest, PostsAfterQuitAreRefusedAndDestroyed) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(loop_.PostQuit());
  EXPECT_FALSE(loop_.PostQuit());
  EXPECT_FALSE(loop_.PostTask([this, c = Counted(alive)] { ran_.push_back("x"); }));
  EXPECT_EQ(*alive, 0);
  EXPECT_FALSE(loop_.PostDelayedTask([this, c = Counted(alive)] { ran_.push_back("y"); }, Ms(1)));
  EXPECT_EQ(*alive, 0);
  loop_.Run();
  EXPECT_TRUE(ran_.empty());
}

TEST_F(LoopTest, ProxyOutlivesLoopAndRefusesPosts) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<nbase::MessageLoopProxy> proxy;
  {
    MessageLoop loop(MessageLoop::kDefaultMessageLoop, &clock_);
    proxy = loop.message_loop_proxy();
    ASSERT_TRUE(proxy->PostTask([c = Counted(alive)] {}));
    EXPECT_EQ(*alive, 1);
  }
  EXPECT_EQ(*alive, 0) << "a loop destroyed with queued closures destroys them";
  EXPECT_FALSE(proxy->IsAccepting());
  EXPECT_FALSE(proxy->PostTask([c = Counted(alive)] {}));
  EXPECT_EQ(*alive, 0);
}

TEST_F(LoopTest, CurrentIsTheLoopBuiltOnThisThread) {
  EXPECT_EQ(MessageLoop::current(), &loop_);
  EXPECT_TRUE(nbase::ThreadManager::PostTask(Log("self")));
  loop_.RunUntilIdle();
  EXPECT_EQ(ran_, (std::vector<std::string>{"self"}));
}

// Timers.

TEST_F(LoopTest, RepeatedTaskFiresCountTimesOnPeriod) {
  nbase::WeakCallbackFlag flag;
  std::vector<int64_t> ticks;
  auto tick = flag.ToWeakCallback(nbase::StdClosure(
      [&] { ticks.push_back(clock_.NowTicks().ToMicroseconds() / 1000); }));
  ASSERT_TRUE(loop_.message_loop_proxy()->PostRepeatedTask(tick, Ms(10), 3));
  for (int i = 0; i < 10; ++i) AdvanceAndRun(5);
  EXPECT_EQ(ticks, (std::vector<int64_t>{10, 20, 30}));
}

TEST_F(LoopTest, LateTimerFiresOnceAndKeepsItsPhase) {
  nbase::WeakCallbackFlag flag;
  std::vector<int64_t> ticks;
  auto tick = flag.ToWeakCallback(nbase::StdClosure(
      [&] { ticks.push_back(clock_.NowTicks().ToMicroseconds() / 1000); }));
  ASSERT_TRUE(loop_.message_loop_proxy()->PostRepeatedTask(tick, Ms(10)));
  AdvanceAndRun(35);  // ticks due at 10, 20, 30 all missed
  AdvanceAndRun(4);   // 39: nothing
  AdvanceAndRun(1);   // 40: on phase
  EXPECT_EQ(ticks, (std::vector<int64_t>{35, 40}));
}

TEST_F(LoopTest, CancelledTimerNeverFiresAgain) {
  nbase::WeakCallbackFlag flag;
  int ticks = 0;
  ASSERT_TRUE(ui::TimerManager::GetInstance()->AddCancelableTimer(
      flag.GetWeakFlag(), [&] { ++ticks; }, 10, ui::TimerManager::kRepeatForever));
  AdvanceAndRun(10);
  AdvanceAndRun(10);
  EXPECT_EQ(ticks, 2);
  flag.Cancel();
  for (int i = 0; i < 5; ++i) AdvanceAndRun(10);
  EXPECT_EQ(ticks, 2);
}

TEST_F(LoopTest, TimerCancelledFromItsOwnCallbackStops) {
  nbase::WeakCallbackFlag flag;
  int ticks = 0;
  ASSERT_TRUE(ui::TimerManager::GetInstance()->AddCancelableTimer(
      flag.GetWeakFlag(), [&] { if (++ticks == 3) flag.Cancel(); }, 7, 100));
  for (int i = 0; i < 10; ++i) AdvanceAndRun(7);
  EXPECT_EQ(ticks, 3);
}

TEST_F(LoopTest, TimerOfDestroyedOwnerNeverFires) {
  int ticks = 0;
  auto owner = std::make_unique<nbase::SupportWeakCallback>();
  ASSERT_TRUE(ui::TimerManager::GetInstance()->AddCancelableTimer(
      owner->GetWeakFlag(), [&] { ++ticks; }, 10, 1));
  owner.reset();
  AdvanceAndRun(100);
  EXPECT_EQ(ticks, 0);
}

TEST_F(LoopTest, TimerManagerRefusesBadArguments) {
  nbase::WeakCallbackFlag flag;
  auto* tm = ui::TimerManager::GetInstance();
  EXPECT_FALSE(tm->AddCancelableTimer(flag.GetWeakFlag(), [] {}, 0, 1));
  EXPECT_FALSE(tm->AddCancelableTimer(flag.GetWeakFlag(), [] {}, 10, 0));
  std::weak_ptr<nbase::WeakFlag> dead;
  EXPECT_FALSE(tm->AddCancelableTimer(dead, [] {}, 10, 1));
}

TEST(TimerManagerWithoutLoop, RefusedOnThreadWithoutLoop) {
  nbase::WeakCallbackFlag flag;
  EXPECT_FALSE(ui::TimerManager::GetInstance()->AddCancelableTimer(flag.GetWeakFlag(), [] {}, 10, 1));
}

// Weak callbacks.

class Owner : public nbase::SupportWeakCallback {
 public:
  int Add(int v) { return total += v; }
  int total = 0;
};

// The callbacks are called after their owner is gone on purpose: the weak flag stops them, which
// GCC's use-after-free analysis of the optimised build cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
TEST(WeakCallback, RunsWhileOwnerLivesAndReturnsDefaultAfter) {
  auto owner = std::make_unique<Owner>();
  auto add = owner->ToWeakCallback([o = owner.get()](int v) { return o->Add(v); });
  auto bound = nbase::Bind(&Owner::Add, owner.get(), 5);
  EXPECT_EQ(add(2), 2);
  EXPECT_EQ(bound(), 7);
  EXPECT_FALSE(bound.Expired());
  owner.reset();
  EXPECT_TRUE(add.Expired());
  EXPECT_EQ(add(2), 0);
  EXPECT_EQ(bound(), 0);
}
#pragma GCC diagnostic pop

TEST(WeakCallback, CancelKillsEarlierCallbacksOnly) {
  nbase::WeakCallbackFlag flag;
  int runs = 0;
  auto before = flag.ToWeakCallback([&] { ++runs; });
  flag.Cancel();
  auto after = flag.ToWeakCallback([&] { ++runs; });
  before();
  after();
  EXPECT_EQ(runs, 1);
}

}  // namespace

namespace {

TEST(WeakCallback, MutableCallableKeepsItsStateAcrossCalls) {
  nbase::SupportWeakCallback owner;
  auto counter = owner.ToWeakCallback([n = 0]() mutable { return ++n; });
  EXPECT_EQ(counter(), 1);
  EXPECT_EQ(counter(), 2);
  nbase::StdClosure as_closure = owner.ToWeakCallback([n = 0]() mutable { ++n; });
  as_closure();
}

}  // namespace
