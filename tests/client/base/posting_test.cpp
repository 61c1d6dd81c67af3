// Posting to the client's threads by ThreadId: delays in milliseconds on a virtual clock,
// refused posts, weakly bound closures.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "base/proto_thread.h"

namespace {

class Posting : public ::testing::Test {
 protected:
  void SetUp() override {
    nbase::SetDefaultLoopClock(&clock_);  // the workers' loops run on virtual time
    ASSERT_EQ(StartWorkerThreads(slots_), 3);
  }
  void TearDown() override {
    EXPECT_EQ(StopWorkerThreads(slots_), 0);
    nbase::SetDefaultLoopClock(nullptr);
  }
  // Returns once `id` has run everything that was ready before this call.
  void Sync(ThreadId id) {
    std::promise<void> done;
    ASSERT_TRUE(PostTask(id, [&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  nbase::ManualTickClock clock_;
  WorkerSlots slots_;
};

class Counted {
 public:
  explicit Counted(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  Counted(const Counted& o) : alive_(o.alive_) { ++*alive_; }
  ~Counted() { --*alive_; }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
};

TEST_F(Posting, DelayIsInMilliseconds) {
  std::atomic<int64_t> ran_at_us{-1};
  ASSERT_TRUE(PostDelayedTask(THREAD_ENGIN, [&] { ran_at_us = clock_.NowTicks().ToMicroseconds(); }, 8000));
  clock_.Advance(nbase::TimeDelta::FromMilliseconds(7999));
  Sync(THREAD_ENGIN);
  EXPECT_EQ(ran_at_us, -1) << "ran before 8000 ms";
  clock_.Advance(nbase::TimeDelta::FromMilliseconds(1));
  Sync(THREAD_ENGIN);
  EXPECT_EQ(ran_at_us, 8000 * 1000);
}

TEST_F(Posting, TaskRunsOnTheTargetThread) {
  std::promise<int> where;
  ASSERT_TRUE(PostTask(THREAD_LOG, [&] { where.set_value(nbase::ThreadManager::GetCurrentThreadIdentifier()); }));
  auto f = where.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), THREAD_LOG);
}

TEST_F(Posting, UnregisteredIdDestroysClosureUnrun) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> ran{false};
  // THREAD_UI has no thread in this test: nothing is registered under 0.
  EXPECT_FALSE(PostTask(THREAD_UI, [&ran, c = Counted(alive)] { ran = true; }));
  EXPECT_FALSE(PostDelayedTask(THREAD_UI, [&ran, c = Counted(alive)] { ran = true; }, 5));
  EXPECT_EQ(*alive, 0);
  EXPECT_FALSE(ran);
}

class Pane : public nbase::SupportWeakCallback {
 public:
  std::atomic<int> calls{0};
};

TEST_F(Posting, WeakClosureOfClosedWindowDoesNothing) {
  auto closed = std::make_unique<Pane>();
  auto open = std::make_unique<Pane>();
  Pane* closed_raw = closed.get();
  ASSERT_TRUE(PostDelayedTask(THREAD_PROTO, closed->ToWeakCallback([closed_raw] { ++closed_raw->calls; }), 2000));
  ASSERT_TRUE(PostDelayedTask(THREAD_PROTO, open->ToWeakCallback([p = open.get()] { ++p->calls; }), 2000));
  closed.reset();  // the window closes between posting and running
  clock_.Advance(nbase::TimeDelta::FromMilliseconds(2000));
  Sync(THREAD_PROTO);
  EXPECT_EQ(open->calls, 1);
}

}  // namespace
