#include "ustd/iocp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <map>
#include <set>

#include <winsock2.h>
#include <windows.h>

#include "test_util.h"
#include "ustd/tcp_pool.h"
#include "ustd/thread.h"
#include "ustd/udp_pool.h"

using ustd::net::iocp::detail::IoCompletionPort;

namespace {

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ustd::net::iocp::iocp_uninit();
    ustd::detail::set_processor_count_override(0);
    ustd::detail::fail_thread_creation_after(-1);
  }
  testutil::LogCapture log_;
};

TEST_F(EngineTest, SecondInitKeepsOnePortAndOneSetOfWorkers) {
  ASSERT_TRUE(ustd::net::iocp::iocp_init());
  void* port = IoCompletionPort::instance().port();
  auto workers = IoCompletionPort::instance().worker_ids();
  ASSERT_TRUE(ustd::net::iocp::iocp_init());
  EXPECT_EQ(IoCompletionPort::instance().port(), port);
  EXPECT_EQ(IoCompletionPort::instance().worker_ids(), workers);
  EXPECT_EQ(static_cast<int>(workers.size()), ustd::detail::default_worker_count());
}

TEST_F(EngineTest, RestartGivesFreshWorkersAndIdsThatContinue) {
  ASSERT_TRUE(ustd::net::iocp::iocp_init());
  auto first_workers = IoCompletionPort::instance().worker_ids();
  ustd::net::iocp::tcp_callbacks tcb;
  ustd::net::iocp::udp_callbacks ucb;
  uint32_t t1 = ustd::net::iocp::tcp_create("127.0.0.1", 0, tcb);
  uint32_t u1 = ustd::net::iocp::udp_create("127.0.0.1", 1, ucb);
  ASSERT_NE(t1, 0u);
  ASSERT_NE(u1, 0u);
  ustd::net::iocp::iocp_uninit();
  EXPECT_FALSE(IoCompletionPort::exists());
  EXPECT_FALSE(ustd::net::iocp::tcp::TcpPool::exists());
  EXPECT_FALSE(ustd::net::iocp::udp::UdpPool::exists());

  ASSERT_TRUE(ustd::net::iocp::iocp_init());
  auto second_workers = IoCompletionPort::instance().worker_ids();
  EXPECT_EQ(second_workers.size(), first_workers.size());
  for (uint32_t id : second_workers)
    EXPECT_EQ(std::count(first_workers.begin(), first_workers.end(), id), 0) << id;
  uint32_t t2 = ustd::net::iocp::tcp_create("127.0.0.1", 0, tcb);
  uint32_t u2 = ustd::net::iocp::udp_create("127.0.0.1", 1, ucb);
  EXPECT_GT(t2, t1);
  EXPECT_GT(u2, u1);
}

TEST_F(EngineTest, OneProcessorStillGivesTwoWorkers) {
  ustd::detail::set_processor_count_override(1);
  ASSERT_TRUE(ustd::net::iocp::iocp_init());
  EXPECT_EQ(IoCompletionPort::instance().worker_count(), 2);
}

TEST_F(EngineTest, EveryWorkerWritesItsExitLineOnceAtStop) {
  ustd::detail::set_processor_count_override(3);
  ASSERT_TRUE(ustd::net::iocp::iocp_init());
  EXPECT_EQ(IoCompletionPort::instance().worker_count(), 3);
  std::multiset<DWORD> exit_threads;
  std::mutex lock;
  ustd::net::iocp::set_log_callback([&](int level, unsigned code, const std::string& text) {
    if (text == "ustd::net::iocp::detail::IoCompletionPort::wait_and_do, CompletionPort receive the "
                "event of exit" && level == 2 && code == 0) {
      std::lock_guard<std::mutex> guard(lock);
      exit_threads.insert(GetCurrentThreadId());
    }
  });
  auto workers = IoCompletionPort::instance().worker_ids();
  IoCompletionPort::instance().stop();
  EXPECT_EQ(IoCompletionPort::instance().worker_count(), 0);
  EXPECT_EQ(IoCompletionPort::instance().port(), nullptr);
  ASSERT_EQ(exit_threads.size(), 3u);
  for (uint32_t id : workers) EXPECT_EQ(exit_threads.count(id), 1u);
  ustd::net::iocp::set_log_callback(nullptr);
}

TEST_F(EngineTest, WorkerStartFailureStopsTheStartedWorkersAndFails) {
  ustd::detail::set_processor_count_override(4);
  ustd::detail::fail_thread_creation_after(2);
  EXPECT_FALSE(ustd::net::iocp::iocp_init());
  EXPECT_EQ(IoCompletionPort::instance().worker_count(), 0);
  EXPECT_EQ(IoCompletionPort::instance().port(), nullptr);
  EXPECT_TRUE(log_.has("ustd::net::iocp::detail::IoCompletionPort::begin, multi_thread_.begin failed", 1));
  EXPECT_TRUE(log_.has("ustd::net::iocp::iocp_init failed", 1));
  int exits = 0;
  for (auto& l : log_.lines())
    if (l.text.find("receive the event of exit") != std::string::npos) ++exits;
  EXPECT_EQ(exits, 2);  // the two started workers took their stop packet and ended
  // A later start works.
  ASSERT_TRUE(ustd::net::iocp::iocp_init());
  EXPECT_EQ(IoCompletionPort::instance().worker_count(), 4);
}

// A handler that throws must not end the worker: the key is called like any pool's handler.
void throwing_handler(uint32_t, uint32_t, void*) { throw std::runtime_error("handler failed"); }
std::atomic<int> g_plain_calls{0};
void counting_handler(uint32_t, uint32_t, void*) { ++g_plain_calls; }

TEST_F(EngineTest, ThrowingCompletionHandlerIsLoggedAndTheWorkerGoesOn) {
  ustd::detail::set_processor_count_override(1);  // 2 workers
  ASSERT_TRUE(ustd::net::iocp::iocp_init());
  HANDLE port = IoCompletionPort::instance().port();
  OVERLAPPED ov{};
  for (int i = 0; i < 4; ++i)
    PostQueuedCompletionStatus(port, 1, reinterpret_cast<ULONG_PTR>(&throwing_handler), &ov);
  for (int i = 0; i < 4; ++i)
    PostQueuedCompletionStatus(port, 1, reinterpret_cast<ULONG_PTR>(&counting_handler), &ov);
  ASSERT_TRUE(testutil::wait_for([] { return g_plain_calls.load() == 4; }));
  // One worker may take every throwing completion while the other runs the counting ones, so
  // the log line can come after the last count (the first throw of a process is slow).
  EXPECT_TRUE(testutil::wait_for([this] {
    return log_.has("ustd::net::iocp::detail::IoCompletionPort::wait_and_do, completion handler "
                    "threw: handler failed", 32);
  }));
  EXPECT_EQ(IoCompletionPort::instance().worker_count(), 2);
}

// A chain of completions that finish at once (a link whose data is always there), and plain
// packets that note how far the chain had come when they ran.
struct chain_state {
  std::atomic<int> runs{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable changed;
  bool hold = false;     // the chain's next run waits until released
  bool held = false;     // a run is waiting
  std::vector<int> seen;  // chain runs when each plain packet ran
};
chain_state* g_chain = new chain_state;  // never destroyed: a worker may still run the chain

void chain_handler(uint32_t, uint32_t bytes, void* record) {
  {
    std::unique_lock<std::mutex> guard(g_chain->lock);
    if (g_chain->hold) {
      g_chain->held = true;
      g_chain->changed.notify_all();
      g_chain->changed.wait(guard, [] { return !g_chain->hold; });
    }
  }
  ++g_chain->runs;
  if (!g_chain->stop) ustd::net::iocp::detail::complete_inline(&chain_handler, record, bytes);
}

void noting_handler(uint32_t, uint32_t, void*) {
  std::lock_guard<std::mutex> guard(g_chain->lock);
  g_chain->seen.push_back(g_chain->runs.load());
}

// The packets a worker takes from the port in one call run one after the other; the
// completions that finished at once wait for the end of the batch (at most a few of them run
// before the worker looks at the port again), so what the port hands out is not spread over
// hundreds of at-once completions of busy links.
TEST_F(EngineTest, ABatchFromThePortRunsBeforeTheCompletionsThatFinishedAtOnce) {
  chain_state& chain = *g_chain;
  ASSERT_TRUE(IoCompletionPort::instance().begin(1));
  HANDLE port = IoCompletionPort::instance().port();
  OVERLAPPED chain_ov{}, plain_ov{};
  PostQueuedCompletionStatus(port, 1, reinterpret_cast<ULONG_PTR>(&chain_handler), &chain_ov);
  ASSERT_TRUE(testutil::wait_for([&] { return chain.runs.load() > 200; }));
  // The worker is kept inside one run of the chain while a batch of packets is queued.
  {
    std::unique_lock<std::mutex> guard(chain.lock);
    chain.hold = true;
    ASSERT_TRUE(chain.changed.wait_for(guard, std::chrono::seconds(60), [&] { return chain.held; }));
  }
  const int kBatch = 16;
  for (int i = 0; i < kBatch; ++i)
    PostQueuedCompletionStatus(port, 1, reinterpret_cast<ULONG_PTR>(&noting_handler), &plain_ov);
  {
    std::lock_guard<std::mutex> guard(chain.lock);
    chain.hold = false;
    chain.changed.notify_all();
  }
  ASSERT_TRUE(testutil::wait_for([&] {
    std::lock_guard<std::mutex> guard(chain.lock);
    return chain.seen.size() == kBatch;
  }));
  chain.stop = true;
  std::vector<int> seen;
  {
    std::lock_guard<std::mutex> guard(chain.lock);
    seen = chain.seen;
  }
  // Taken in one or two calls: between the first and the last packet, at most one round of
  // at-once completions ran.
  EXPECT_LE(seen.back() - seen.front(), 32) << "chain runs from " << seen.front() << " to " << seen.back();
  IoCompletionPort::instance().stop();
}

// Completions that finished at once, noted in the order they run.
std::mutex g_order_lock;
std::vector<int> g_order;
void ordered_handler(uint32_t, uint32_t bytes, void*) {
  std::lock_guard<std::mutex> guard(g_order_lock);
  g_order.push_back(static_cast<int>(bytes));
}
// A packet whose handler finishes five operations at once, then one that goes next (an accept).
void issuing_handler(uint32_t, uint32_t, void* record) {
  for (uint32_t i = 1; i <= 5; ++i) ustd::net::iocp::detail::complete_inline(&ordered_handler, record, i);
  ustd::net::iocp::detail::complete_inline(&ordered_handler, record, 99, true);
}

TEST_F(EngineTest, ACompletionMarkedNextRunsBeforeTheOthersWaiting) {
  {
    std::lock_guard<std::mutex> guard(g_order_lock);
    g_order.clear();
  }
  ASSERT_TRUE(IoCompletionPort::instance().begin(1));
  OVERLAPPED ov{};
  PostQueuedCompletionStatus(IoCompletionPort::instance().port(), 1, reinterpret_cast<ULONG_PTR>(&issuing_handler), &ov);
  ASSERT_TRUE(testutil::wait_for([] {
    std::lock_guard<std::mutex> guard(g_order_lock);
    return g_order.size() == 6;
  }));
  std::lock_guard<std::mutex> guard(g_order_lock);
  EXPECT_EQ(g_order, (std::vector<int>{99, 1, 2, 3, 4, 5}));
}

TEST(EngineLog, NothingIsFormattedWithoutASink) {
  ustd::net::iocp::set_log_callback(nullptr);
  // A format that would fail if it were ever formatted (its argument is a pointer that must
  // not be read) is not touched when no sink is set; well defined either way for the test.
  const char* poisoned = reinterpret_cast<const char*>(static_cast<uintptr_t>(1));
  ustd::net::iocp::iocp_log(32, 0, "%s", poisoned);
  int calls = 0;
  std::string got;
  ustd::net::iocp::set_log_callback([&](int, unsigned, const std::string& text) {
    ++calls;
    got = text;
  });
  ustd::net::iocp::iocp_log(32, 5, "%s:%d", "x", 7);
  ustd::net::iocp::set_log_callback(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "x:7");
}

}  // namespace
