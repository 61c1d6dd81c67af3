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
#include <mswsock.h>

#include "posix_peer.h"
#include "test_util.h"
#include "win32/iocp_test_hooks.h"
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

// A worker kept inside one handler until the test lets it go, so that the packets queued
// meanwhile come out of the port in one batch.
struct gate_state {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};
gate_state* g_gate = new gate_state;  // never destroyed: a worker may still be inside

void gate_handler(uint32_t, uint32_t, void*) {
  std::unique_lock<std::mutex> guard(g_gate->lock);
  g_gate->entered = true;
  g_gate->changed.notify_all();
  g_gate->changed.wait(guard, [] { return g_gate->open; });
}

// What the worker ran, in order: a busy link's packet (its bytes), the completion its handler
// finished at once (100 + those bytes), an accept (kAcceptRan, or kAcceptFailed).
constexpr int kAcceptRan = -1;
constexpr int kAcceptFailed = -2;
std::mutex g_ran_lock;
std::vector<int> g_ran;

void note_ran(int what) {
  std::lock_guard<std::mutex> guard(g_ran_lock);
  g_ran.push_back(what);
}
size_t ran_count() {
  std::lock_guard<std::mutex> guard(g_ran_lock);
  return g_ran.size();
}

void finished_at_once_handler(uint32_t, uint32_t bytes, void*) { note_ran(100 + static_cast<int>(bytes)); }
// A packet of a busy link: its handler posts the link's next receive, which finishes at once.
void busy_link_handler(uint32_t, uint32_t bytes, void* record) {
  note_ran(static_cast<int>(bytes));
  ustd::net::iocp::detail::complete_inline(&finished_at_once_handler, record, bytes);
}
void accept_handler(uint32_t error, uint32_t, void*) { note_ran(error == 0 ? kAcceptRan : kAcceptFailed); }

// One worker, held inside a handler while the packets of kLinks busy links are queued; they
// leave the port in one batch once open_gate() lets the worker go.
class BatchTest : public EngineTest {
 protected:
  static constexpr int kLinks = 8;
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_gate->lock);
      g_gate->entered = false;
      g_gate->open = false;
    }
    {
      std::lock_guard<std::mutex> guard(g_ran_lock);
      g_ran.clear();
    }
    ASSERT_TRUE(IoCompletionPort::instance().begin(1));
    port_ = IoCompletionPort::instance().port();
    PostQueuedCompletionStatus(port_, 0, reinterpret_cast<ULONG_PTR>(&gate_handler), &gate_ov_);
    std::unique_lock<std::mutex> guard(g_gate->lock);
    ASSERT_TRUE(g_gate->changed.wait_for(guard, std::chrono::seconds(60), [] { return g_gate->entered; }));
  }
  void TearDown() override {
    open_gate();  // a failed test must not leave the worker inside
    win32::iocp_test::Reset();  // nor a hold on its sockets
    EngineTest::TearDown();
  }
  void queue_busy_links() {
    for (int i = 1; i <= kLinks; ++i)
      PostQueuedCompletionStatus(port_, static_cast<DWORD>(i), reinterpret_cast<ULONG_PTR>(&busy_link_handler),
                                 &link_ov_[i - 1]);
  }
  void open_gate() {
    std::lock_guard<std::mutex> guard(g_gate->lock);
    g_gate->open = true;
    g_gate->changed.notify_all();
  }
  std::vector<int> ran_after(size_t count) {
    EXPECT_TRUE(testutil::wait_for([&] { return ran_count() >= count; })) << ran_count() << " of " << count;
    std::lock_guard<std::mutex> guard(g_ran_lock);
    return g_ran;
  }

  HANDLE port_ = nullptr;
  OVERLAPPED gate_ov_{};
  OVERLAPPED link_ov_[kLinks]{};
};

// A busy link's packet is followed at once by what its handler finished at once (its next
// receive, which found data waiting), before the next packet of the batch: left behind the rest
// of the batch, the link would have no receive posted while its data keeps arriving, and every
// arrival would wake a thread for nothing.
TEST_F(BatchTest, ACompletionThatFinishedAtOnceRunsBeforeTheNextPacketOfItsBatch) {
  queue_busy_links();
  open_gate();
  std::vector<int> expected;
  for (int i = 1; i <= kLinks; ++i) {
    expected.push_back(i);
    expected.push_back(100 + i);
  }
  EXPECT_EQ(ran_after(expected.size()), expected);
}

// An accept that the port hands out together with packets of busy links runs first: it is not
// kept behind them, nor behind what they finish at once.
TEST_F(BatchTest, AnAcceptTakenWithPacketsOfBusyLinksRunsBeforeThemAndWhatTheyFinishAtOnce) {
  SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  SOCKET accepted = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(listener, INVALID_SOCKET);
  ASSERT_NE(accepted, INVALID_SOCKET);
  sockaddr_in a = peer::loopback(0);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(listener, SOMAXCONN));
  ASSERT_TRUE(IoCompletionPort::instance().attach(listener, &accept_handler));
  OVERLAPPED accept_ov{};
  char addresses[64] = {};
  DWORD bytes = 0;
  ASSERT_FALSE(AcceptEx(listener, accepted, addresses, 0, 32, 32, &bytes, &accept_ov));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  queue_busy_links();
  // The connection is accepted while the worker is held (by the port's own thread); its
  // completion is kept back until it is surely made, then queued as any accept is.
  win32::iocp_test::HoldCompletions(listener);
  int client = peer::tcp_connect(peer::local_port(static_cast<int>(listener)));
  ASSERT_GE(client, 0);
  EXPECT_TRUE(testutil::wait_for([] { return win32::iocp_test::PendingOperations() == 0; }));
  win32::iocp_test::ReleaseCompletions(listener);
  open_gate();
  std::vector<int> ran = ran_after(1 + 2 * kLinks);
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front(), kAcceptRan) << "the accept ran at " << (std::find(ran.begin(), ran.end(), kAcceptRan) - ran.begin());
  ::close(client);
  closesocket(accepted);
  closesocket(listener);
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
