// One socket, one delivering thread: the completions of a socket are never handed to two
// threads at once, a thread gets the completions its socket made while it handled the last one
// before any other thread may, and a close racing with the delivering thread still ends every
// operation exactly once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "iocp_fixture.h"
#include "wait_until.h"

using namespace iocp_test_support;
namespace hooks = win32::iocp_test;

namespace {

struct Seq {
  uint32_t socket;
  uint32_t number;
};

}  // namespace

// Several workers, several UDP sockets with several receives each, a stream of numbered
// datagrams per socket: no two workers are ever inside a completion of the same socket, and
// each socket's datagrams reach the workers in the order they were sent.
TEST_F(IocpTest, OneSocketsCompletionsAreNeverOnTwoThreadsAndStayInOrder) {
  const int kSockets = 4;
  const int kReceives = 4;
  const uint32_t kPerSocket = 400;
  const int kWorkers = 4;
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  std::vector<SOCKET> socks;
  std::vector<std::unique_ptr<Record>> recs;
  for (int i = 0; i < kSockets; ++i) {
    SOCKET s = Udp();
    Attach(s, ULONG_PTR(100 + i));
    socks.push_back(s);
    for (int j = 0; j < kReceives; ++j) {
      recs.push_back(std::make_unique<Record>(64));
      ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, *recs.back()));
      ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    }
  }
  std::vector<std::atomic<int>> inside(kSockets);
  std::vector<uint32_t> next(kSockets, 0);  // written only by the thread inside the socket
  std::atomic<int> overlaps{0};
  std::atomic<int> out_of_order{0};
  std::atomic<uint32_t> received{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        Completion c = Dequeue(port_, INFINITE);
        if (c.ov == nullptr) return;  // the stop packet
        ASSERT_TRUE(c.ok) << c.error;
        int index = int(c.key - 100);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, kSockets);
        if (inside[index].fetch_add(1) != 0) overlaps++;
        Seq seq;
        Record* r = reinterpret_cast<Record*>(c.ov);
        ASSERT_EQ(DWORD(sizeof(seq)), c.bytes);
        std::memcpy(&seq, r->data.data(), sizeof(seq));
        EXPECT_EQ(uint32_t(index), seq.socket);
        if (seq.number != next[index]) out_of_order++;
        next[index] = seq.number + 1;
        // Stay inside a little so that a second delivery would overlap: a spin of 50 us, not a
        // count of yields (each of which gives the core away for a whole time slice when CPU
        // hogs share it, which made 1600 datagrams take many minutes).
        for (auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
             std::chrono::steady_clock::now() < until;) {
        }
        inside[index].fetch_sub(1);
        received++;
        if (seq.number + kReceives < kPerSocket) {
          // At once or pending: either way its completion comes through the port.
          int result = RecvFrom(socks[size_t(index)], *r);
          ASSERT_TRUE(result == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
        }
      }
    });
  }
  // Never more datagrams in flight per socket than receives posted: nothing is dropped.
  bool delivered = true;
  for (uint32_t n = 0; n < kPerSocket && delivered; ++n) {
    delivered = kestest::WaitUntil(
        [&] { return received.load() + uint32_t(kSockets * kReceives) >= (n + 1) * kSockets; });
    for (int i = 0; i < kSockets && delivered; ++i) {
      Seq seq{uint32_t(i), n};
      peer::UdpSendTo(udp_peer, LocalPortOf(socks[size_t(i)]), &seq, sizeof(seq));
    }
  }
  delivered = delivered && kestest::WaitUntil([&] { return received.load() >= kPerSocket * kSockets; });
  EXPECT_TRUE(delivered) << "only " << received.load() << " of " << kPerSocket * kSockets
                         << " datagrams were delivered within " << kestest::kWaitCeiling.count() << " ms";
  for (int w = 0; w < kWorkers; ++w) ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  for (auto& t : workers) t.join();
  if (!delivered) {
    for (SOCKET s : socks) closesocket(s);
    peer::Close(udp_peer);
    return;
  }
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(0, out_of_order.load());
  for (int i = 0; i < kSockets; ++i) EXPECT_EQ(kPerSocket, next[size_t(i)]);
  for (SOCKET s : socks) closesocket(s);
  EXPECT_EQ(0, hooks::LiveRecords());
  peer::Close(udp_peer);
}

// A completion made while its socket's thread is busy with the socket waits for that thread,
// even though another thread is waiting on the port the whole time.
TEST_F(IocpTest, CompletionsMadeDuringAHandlerGoBackToItsThread) {
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  SOCKET s = Udp();
  Attach(s, 5);
  Record first, second;
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, first));
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, second));
  peer::UdpSendTo(udp_peer, LocalPortOf(s), "1", 1);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(&first.ov, c.ov);
  // From now on another thread waits on the port.
  std::vector<OVERLAPPED*> other_got;
  std::thread other([&] {
    for (;;) {
      Completion c = Dequeue(port_, INFINITE);
      if (c.ov == nullptr && c.key == 0) return;
      other_got.push_back(c.ov);
    }
  });
  // Inside the first completion: the second datagram is received (by the waiting thread or
  // the backstop) while this thread still has the socket.
  peer::UdpSendTo(udp_peer, LocalPortOf(s), "2", 1);
  while (hooks::PendingOperations() != 0) std::this_thread::yield();
  c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&second.ov, c.ov);
  EXPECT_EQ('2', second.data[0]);
  // A posted packet is anyone's.
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  other.join();
  EXPECT_TRUE(other_got.empty());
  closesocket(s);
  EXPECT_EQ(0, hooks::LiveRecords());
  peer::Close(udp_peer);
}

// A socket closed by one thread while workers deliver its completions and re-post: every
// operation ends exactly once, with its result or with 995, never both, and nothing is left.
TEST_F(IocpTest, CloseRacingWithTheDeliveringThreadEndsEachOperationOnce) {
  const int kRounds = 30;
  const int kWorkers = 3;
  std::mt19937 rng(13);
  for (int round = 0; round < kRounds; ++round) {
    int peer_fd;
    SOCKET s = ConnectedTcp(&peer_fd, 77);
    const int kRecords = 8;
    struct Op {
      Record rec{256};
      bool send = false;
      std::atomic<int> issued{0};
      std::atomic<int> ended{0};
    };
    std::vector<std::unique_ptr<Op>> ops;
    for (int i = 0; i < kRecords; ++i) {
      ops.push_back(std::make_unique<Op>());
      ops.back()->send = i % 2 == 1;
    }
    std::atomic<bool> closed{false};
    auto issue = [&](Op& op) {
      int r = op.send ? Send(s, op.rec) : Recv(s, op.rec);
      if (r == 0 || WSAGetLastError() == WSA_IO_PENDING) {
        op.issued++;
      } else {
        EXPECT_TRUE(closed.load()) << WSAGetLastError();
      }
    };
    for (auto& op : ops) issue(*op);
    std::atomic<int> ended{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          Completion c = Dequeue(port_, INFINITE);
          if (c.ov == nullptr) return;
          Op* op = nullptr;
          for (auto& o : ops) {
            if (&o->rec.ov == c.ov) op = o.get();
          }
          ASSERT_NE(nullptr, op);
          op->ended++;
          ended++;
          if (!c.ok) {
            EXPECT_TRUE(c.error == ERROR_OPERATION_ABORTED || c.error == ERROR_NETNAME_DELETED)
                << c.error;
            EXPECT_EQ(0u, c.bytes);
            continue;
          }
          if (!closed.load()) issue(*op);
        }
      });
    }
    // Traffic both ways, then a close at a point that moves from round to round.
    char buf[512];
    std::memset(buf, 'p', sizeof(buf));
    int blocks = int(rng() % 20);
    for (int i = 0; i < blocks; ++i) peer::SendAll(peer_fd, buf, sizeof(buf));
    for (int i = 0; i < int(round * 37 % 400); ++i) std::this_thread::yield();
    closed = true;
    ASSERT_EQ(0, closesocket(s));
    int issued = 0;
    for (auto& op : ops) issued += op->issued.load();
    while (ended.load() < issued) std::this_thread::yield();
    for (int w = 0; w < kWorkers; ++w) ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
    for (auto& t : workers) t.join();
    for (auto& op : ops) EXPECT_EQ(op->issued.load(), op->ended.load());
    EXPECT_EQ(0, hooks::LiveRecords());
    EXPECT_EQ(0, hooks::PendingOperations());
    peer::Close(peer_fd);
  }
}

namespace {

// A listening socket with `count` AcceptEx operations posted, each on a socket made for it.
struct AcceptQueue {
  struct Rec {
    OVERLAPPED ov{};
    SOCKET s = INVALID_SOCKET;
    char area[64] = {};
  };
  SOCKET listener = INVALID_SOCKET;
  uint16_t port = 0;
  std::vector<std::unique_ptr<Rec>> recs;
  ~AcceptQueue() {
    if (listener != INVALID_SOCKET) closesocket(listener);
    for (auto& r : recs) closesocket(r->s);
  }
  bool Owns(const OVERLAPPED* ov) const {
    for (auto& r : recs)
      if (&r->ov == ov) return true;
    return false;
  }
};

}  // namespace

// Accepts of a listener do not wait for the thread that took the last one: while that thread
// is away with long work, another waiting thread takes the next connection's accept.
TEST_F(IocpTest, AcceptsGoToAnyWaiterWhileTheThreadOfTheLastIsBusy) {
  AcceptQueue q;
  q.listener = Tcp();
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(0, bind(q.listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(q.listener, SOMAXCONN));
  Attach(q.listener, 300);
  q.port = LocalPortOf(q.listener);
  for (int i = 0; i < 2; ++i) {
    q.recs.push_back(std::make_unique<AcceptQueue::Rec>());
    q.recs.back()->s = Tcp();
    DWORD bytes = 0;
    ASSERT_FALSE(AcceptEx(q.listener, q.recs.back()->s, q.recs.back()->area, 0, 32, 32, &bytes, &q.recs.back()->ov));
    ASSERT_EQ(ERROR_IO_PENDING, WSAGetLastError());
  }
  int first = peer::Connect(q.port);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  ASSERT_TRUE(q.Owns(c.ov));
  // This thread now handles the first accept for as long as the test lasts.
  std::atomic<OVERLAPPED*> other_got{nullptr};
  std::thread other([&] {
    for (;;) {
      Completion d = Dequeue(port_, INFINITE);
      if (d.ov == nullptr && d.key == 0) return;
      other_got = d.ov;
    }
  });
  int second = peer::Connect(q.port);
  EXPECT_TRUE(kestest::Eventually("the second accept reached the waiting thread",
                                  [&] { return other_got.load() != nullptr; }));
  EXPECT_TRUE(q.Owns(other_got.load()));
  EXPECT_NE(c.ov, other_got.load());
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  other.join();
  peer::Close(first);
  peer::Close(second);
}

// An accept made while packets wait in the queue is taken before them.
TEST_F(IocpTest, AcceptsGoAheadOfWaitingPackets) {
  AcceptQueue q;
  q.listener = Tcp();
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(0, bind(q.listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(q.listener, SOMAXCONN));
  Attach(q.listener, 300);
  q.port = LocalPortOf(q.listener);
  q.recs.push_back(std::make_unique<AcceptQueue::Rec>());
  q.recs.back()->s = Tcp();
  DWORD bytes = 0;
  ASSERT_FALSE(AcceptEx(q.listener, q.recs.back()->s, q.recs.back()->area, 0, 32, 32, &bytes, &q.recs.back()->ov));
  ASSERT_EQ(ERROR_IO_PENDING, WSAGetLastError());
  const int kPosted = 20;
  std::vector<OVERLAPPED> posted(kPosted);
  for (auto& ov : posted) ASSERT_TRUE(PostQueuedCompletionStatus(port_, 1, 5, &ov));
  int client = peer::Connect(q.port);
  // Nobody waits on the port: the accept is made by the port's own thread.
  ASSERT_TRUE(kestest::Eventually("the accept was made", [] { return hooks::PendingOperations() == 0; }));
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&q.recs[0]->ov, c.ov) << "a posted packet came first";
  for (int i = 0; i < kPosted; ++i) {
    Completion p = Dequeue(port_);
    EXPECT_EQ(&posted[size_t(i)], p.ov);
  }
  peer::Close(client);
}

// A thread whose socket keeps completing still takes what waits in the queue: a packet posted
// while its socket holds completions for it comes in the thread's next batch, not after them.
TEST_F(IocpTest, AThreadWithCompletionsOfItsOwnStillTakesQueuedPackets) {
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  SOCKET s = Udp();
  Attach(s, 5);
  const int kReceives = 8;
  std::vector<std::unique_ptr<Record>> recs;
  for (int i = 0; i < kReceives; ++i) {
    recs.push_back(std::make_unique<Record>(64));
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, *recs.back()));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  for (int i = 0; i < kReceives; ++i) peer::UdpSendTo(udp_peer, LocalPortOf(s), "d", 1);
  ASSERT_TRUE(kestest::Eventually("every datagram was received", [] { return hooks::PendingOperations() == 0; }));
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(5u, c.key);  // the socket is this thread's now, with the other completions
  OVERLAPPED posted{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 1, 9, &posted));
  OVERLAPPED_ENTRY entries[2];
  ULONG n = 0;
  ASSERT_TRUE(GetQueuedCompletionStatusEx(port_, entries, 2, &n, 5000, FALSE));
  bool found = false;
  for (ULONG i = 0; i < n; ++i) found = found || entries[i].lpOverlapped == &posted;
  EXPECT_TRUE(found) << "the posted packet waited behind the socket's completions";
  // The rest: every receive once, the posted packet once.
  int receives = int(std::count_if(entries, entries + n, [](const OVERLAPPED_ENTRY& e) { return e.lpCompletionKey == 5; })) + 1;
  while (receives < kReceives || !found) {
    Completion d = Dequeue(port_);
    ASSERT_TRUE(d.ok);
    if (d.ov == &posted) {
      EXPECT_FALSE(found);
      found = true;
    } else {
      ++receives;
    }
  }
  EXPECT_EQ(kReceives, receives);
  EXPECT_TRUE(NoPacket(port_));
  closesocket(s);
  peer::Close(udp_peer);
}
