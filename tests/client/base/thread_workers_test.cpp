// The client's worker threads: ids and names, start order, registration from the start hook,
// stop order and the stop time limit.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/proto_thread.h"

using nbase::FrameworkThread;
using nbase::ThreadManager;

namespace {

// Waits (with a long guard) for a flag set by another thread.
bool WaitTrue(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

template <typename Fn>
auto RunOn(ThreadId id, Fn fn) {
  std::promise<decltype(fn())> result;
  auto future = result.get_future();
  EXPECT_TRUE(PostTask(id, [&] { result.set_value(fn()); }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST(ThreadIds, ValuesAreFixed) {
  EXPECT_EQ(THREAD_UI, 0);
  EXPECT_EQ(THREAD_PROTO, 1);
  EXPECT_EQ(THREAD_LOG, 2);
  EXPECT_EQ(THREAD_ENGIN, 3);
}

TEST(Workers, StartRegistersEachUnderItsIdWithItsName) {
  struct Row {
    ThreadId id;
    const char* name;
  };
  const Row rows[] = {{THREAD_PROTO, "Proto Thread"}, {THREAD_LOG, "Log Thread"}, {THREAD_ENGIN, "Engin Thread"}};
  for (const Row& row : rows) EXPECT_FALSE(ThreadManager::IsRegistered(row.id)) << row.name;

  WorkerSlots slots;
  ASSERT_EQ(StartWorkerThreads(slots), 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(slots[i]);
    EXPECT_EQ(slots[i]->thread_id(), rows[i].id);
    EXPECT_EQ(slots[i]->thread_name(), rows[i].name);
    EXPECT_EQ(slots[i]->loop_type(), nbase::MessageLoop::kDefaultMessageLoop);
    EXPECT_EQ(ThreadManager::QueryThreadId(slots[i].get()), rows[i].id);
    // A task posted to the id runs on that very worker.
    EXPECT_EQ(RunOn(rows[i].id, [] { return ThreadManager::CurrentThread(); }), slots[i].get());
  }
  EXPECT_EQ(StopWorkerThreads(slots), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(slots[i]);
    EXPECT_FALSE(ThreadManager::IsRegistered(rows[i].id)) << rows[i].name;
  }
}

TEST(Workers, PostBeforeStartAndAfterStopIsRefused) {
  std::atomic<bool> ran{false};
  EXPECT_FALSE(PostTask(THREAD_LOG, [&] { ran = true; })) << "no Log thread yet: the line is lost";
  WorkerSlots slots;
  ASSERT_EQ(StartWorkerThreads(slots), 3);
  EXPECT_EQ(StopWorkerThreads(slots), 0);
  EXPECT_FALSE(PostTask(THREAD_LOG, [&] { ran = true; }));
  EXPECT_FALSE(PostDelayedTask(THREAD_ENGIN, [&] { ran = true; }, 10));
  EXPECT_FALSE(ran);
}

TEST(Workers, NegativeIdRegistersNothing) {
  ProtoThread worker(static_cast<ThreadId>(-1), "Nameless");
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.WaitForStarted());
  EXPECT_EQ(ThreadManager::QueryThreadId(&worker), -1);
  EXPECT_FALSE(ThreadManager::IsRegistered(-1));
  EXPECT_TRUE(worker.Stop());
}

TEST(Workers, StopRunsQueuedTasksInProtoLogEnginOrder) {
  WorkerSlots slots;
  ASSERT_EQ(StartWorkerThreads(slots), 3);
  std::atomic<int> proto_runs{0};
  for (int i = 0; i < 100; ++i) PostTask(THREAD_PROTO, [&] { ++proto_runs; });
  // The Engin thread holds a task until Proto and Log have ended: only the stop order Proto,
  // Log, Engin lets it finish in time.
  std::atomic<bool> engin_saw_others_gone{false};
  PostTask(THREAD_ENGIN, [&] {
    engin_saw_others_gone = WaitTrue([] {
      return !ThreadManager::IsRegistered(THREAD_PROTO) && !ThreadManager::IsRegistered(THREAD_LOG);
    });
  });
  EXPECT_EQ(StopWorkerThreads(slots, 30000), 0);
  EXPECT_EQ(proto_runs, 100);
  EXPECT_TRUE(engin_saw_others_gone);
}

TEST(Workers, WorkerStuckAtExitIsGivenUpAfterTheTimeLimit) {
  WorkerSlots slots;
  ASSERT_EQ(StartWorkerThreads(slots), 3);
  std::promise<void> entered_p, release_p;
  auto entered = entered_p.get_future();
  auto release = release_p.get_future().share();
  PostTask(THREAD_PROTO, [&entered_p, release] {
    entered_p.set_value();
    release.wait();  // a blocking service request
  });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::atomic<int> log_runs{0};
  PostTask(THREAD_LOG, [&] { ++log_runs; });

  // A limit far above what a free thread needs to stop on a busy machine: only the stuck one reaches it.
  EXPECT_EQ(StopWorkerThreads(slots, 3000), 1);  // only Proto is given up
  EXPECT_EQ(log_runs, 1);
  for (auto& slot : slots) EXPECT_FALSE(slot);
  for (ThreadId id : {THREAD_PROTO, THREAD_LOG, THREAD_ENGIN}) EXPECT_FALSE(ThreadManager::IsRegistered(id));
  EXPECT_FALSE(PostTask(THREAD_PROTO, [] {}));

  release_p.set_value();
  EXPECT_TRUE(FrameworkThread::WaitForAbandonedThreads(nbase::TimeDelta::FromSeconds(30)));
}

TEST(Workers, DefaultStopTimeIsOneSecond) {
  EXPECT_EQ(kWorkerStopTimeoutMs, 1000);
  EXPECT_EQ(FrameworkThread::kDefaultStopTimeout, nbase::TimeDelta::FromMilliseconds(1000));
}

}  // namespace
