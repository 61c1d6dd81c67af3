// Delivery paths of the completion layer: operations that finish at once with and without
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS, waiters woken on the port a packet was posted to, and
// receives issued after the socket was found empty.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "iocp_fixture.h"
#include "wait_until.h"

using namespace iocp_test_support;
namespace hooks = win32::iocp_test;

namespace {

enum class Kind { kRecv, kSend, kRecvFrom, kSendTo };

struct SkipRow {
  const char* name;
  Kind kind;
  bool skip;
};

class SkipOnSuccessTest : public IocpTest, public ::testing::WithParamInterface<SkipRow> {};

}  // namespace

// An operation that finishes at once: its result comes back from the call, and exactly one
// packet is queued without the mode, none with it. Pending operations and aborts still come
// through the port with the mode set.
TEST_P(SkipOnSuccessTest, AtOnceCompletionQueuesOnePacketOrNone) {
  const SkipRow row = GetParam();
  int peer_fd = -1, udp_peer = -1;
  uint16_t udp_peer_port = 0;
  SOCKET s;
  bool datagram = row.kind == Kind::kRecvFrom || row.kind == Kind::kSendTo;
  if (datagram) {
    udp_peer = peer::UdpOpen(&udp_peer_port);
    s = Udp();
    Attach(s, 21);
  } else {
    s = ConnectedTcp(&peer_fd, 21);
  }
  if (row.skip) {
    ASSERT_TRUE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(s),
                                                   FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  }
  Record r;
  DWORD bytes = 0;
  sockaddr_in to = Loopback(udp_peer_port);
  switch (row.kind) {
    case Kind::kRecv:
      peer::SendAll(peer_fd, "hello", 5);
      ASSERT_TRUE(peer::WaitReadable(int(s)));
      ASSERT_EQ(0, Recv(s, r, &bytes));
      EXPECT_EQ("hello", r.data.substr(0, 5));
      break;
    case Kind::kRecvFrom:
      peer::UdpSendTo(udp_peer, LocalPortOf(s), "hello", 5);
      ASSERT_TRUE(peer::WaitReadable(int(s)));
      ASSERT_EQ(0, RecvFrom(s, r, &bytes));
      EXPECT_EQ(udp_peer_port, PortOf(reinterpret_cast<sockaddr*>(&r.from)));
      EXPECT_EQ("hello", r.data.substr(0, 5));
      break;
    case Kind::kSend:
      r.data = "hello";
      r.wsabuf = {5, r.data.data()};
      ASSERT_EQ(0, Send(s, r, &bytes));
      break;
    case Kind::kSendTo:
      r.data = "hello";
      r.wsabuf = {5, r.data.data()};
      ASSERT_EQ(0, WSASendTo(s, &r.wsabuf, 1, &bytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to),
                             &r.ov, nullptr));
      break;
  }
  EXPECT_EQ(5u, bytes);
  EXPECT_EQ(0u, r.ov.Internal);
  EXPECT_EQ(5u, r.ov.InternalHigh);
  if (row.skip) {
    EXPECT_TRUE(NoPacket(port_));
  } else {
    Completion c = Dequeue(port_);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(&r.ov, c.ov);
    EXPECT_EQ(5u, c.bytes);
    EXPECT_EQ(21u, c.key);
    EXPECT_TRUE(NoPacket(port_));
  }
  EXPECT_EQ(0, hooks::LiveRecords());
  if (row.kind == Kind::kSend) {
    char got[5];
    ASSERT_TRUE(peer::RecvAll(peer_fd, got, 5));
    EXPECT_EQ(0, std::memcmp(got, "hello", 5));
  } else if (row.kind == Kind::kSendTo) {
    char got[16];
    EXPECT_EQ(5, peer::UdpRecv(udp_peer, got, sizeof got, nullptr));
  }

  // A pending receive still completes through the port, once.
  Record p;
  int rc = datagram ? RecvFrom(s, p) : Recv(s, p);
  ASSERT_EQ(SOCKET_ERROR, rc);
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  if (datagram) {
    peer::UdpSendTo(udp_peer, LocalPortOf(s), "abc", 3);
  } else {
    peer::SendAll(peer_fd, "abc", 3);
  }
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&p.ov, c.ov);
  EXPECT_EQ(3u, c.bytes);
  EXPECT_TRUE(NoPacket(port_));

  // Closing aborts a pending operation with 995 through the port, once.
  Record q;
  rc = datagram ? RecvFrom(s, q) : Recv(s, q);
  ASSERT_EQ(SOCKET_ERROR, rc);
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  closesocket(s);
  c = Dequeue(port_);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(&q.ov, c.ov);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, c.error);
  EXPECT_TRUE(NoPacket(port_));
  EXPECT_EQ(0, hooks::LiveRecords());
  if (peer_fd >= 0) peer::Close(peer_fd);
  if (udp_peer >= 0) peer::Close(udp_peer);
}

INSTANTIATE_TEST_SUITE_P(Cases, SkipOnSuccessTest,
                         ::testing::Values(SkipRow{"RecvPacket", Kind::kRecv, false},
                                           SkipRow{"RecvSkipped", Kind::kRecv, true},
                                           SkipRow{"SendPacket", Kind::kSend, false},
                                           SkipRow{"SendSkipped", Kind::kSend, true},
                                           SkipRow{"RecvFromPacket", Kind::kRecvFrom, false},
                                           SkipRow{"RecvFromSkipped", Kind::kRecvFrom, true},
                                           SkipRow{"SendToPacket", Kind::kSendTo, false},
                                           SkipRow{"SendToSkipped", Kind::kSendTo, true}),
                         [](const ::testing::TestParamInfo<SkipRow>& i) { return i.param.name; });

TEST_F(IocpTest, CompletionModeRefusesUnknownSocketsAndFlags) {
  EXPECT_FALSE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(uintptr_t(999999)),
                                                  FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  SOCKET s = Udp();
  EXPECT_FALSE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(s), 0x80));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_TRUE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(s),
                                                 FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                                     FILE_SKIP_SET_EVENT_ON_HANDLE));
  closesocket(s);
  EXPECT_FALSE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(s),
                                                  FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
}

// A failure at once still queues nothing and returns the error with the mode set.
TEST_F(IocpTest, SkipModeKeepsImmediateFailuresOutOfThePort) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd);
  ASSERT_TRUE(SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(s),
                                                 FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  ASSERT_EQ(0, shutdown(s, SD_SEND));
  Record r;
  EXPECT_EQ(SOCKET_ERROR, Send(s, r));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  EXPECT_TRUE(NoPacket(port_));
  closesocket(s);
  peer::Close(peer_fd);
  EXPECT_EQ(0, hooks::LiveRecords());
}

// A packet posted to one port wakes a thread waiting on that port and not one waiting on
// another port.
TEST_F(IocpTest, PostedPacketWakesAWaiterOfItsOwnPort) {
  HANDLE other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(nullptr, other);
  std::atomic<int> other_done{0};
  Completion other_got;
  std::thread other_waiter([&] {
    other_got = Dequeue(other, INFINITE);
    other_done = 1;
  });
  std::atomic<int> own_done{0};
  Completion own_got;
  std::thread own_waiter([&] {
    own_got = Dequeue(port_, INFINITE);
    own_done = 1;
  });
  OVERLAPPED ov{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 9, 42, &ov));
  own_waiter.join();
  EXPECT_TRUE(own_got.ok);
  EXPECT_EQ(&ov, own_got.ov);
  EXPECT_EQ(42u, own_got.key);
  EXPECT_EQ(9u, own_got.bytes);
  EXPECT_EQ(0, other_done.load());  // the other port's waiter was not released
  OVERLAPPED ov2{};
  ASSERT_TRUE(PostQueuedCompletionStatus(other, 1, 2, &ov2));
  other_waiter.join();
  EXPECT_TRUE(other_got.ok);
  EXPECT_EQ(&ov2, other_got.ov);
  CloseHandle(other);
}

// Many waiters, packets posted from several threads at once: every packet is taken exactly
// once and no waiter is left asleep with a packet queued (the wake-ups come after the lock is
// released).
TEST_F(IocpTest, EveryPostedPacketIsTakenOnceBySomeWaiter) {
  constexpr int kWaiters = 6, kPosters = 3, kPerPoster = 2000;
  std::vector<OVERLAPPED> ovs(size_t(kPosters) * kPerPoster);
  std::vector<std::atomic<int>> taken(ovs.size());
  std::atomic<int> total{0};
  std::vector<std::thread> waiters;
  HANDLE port = port_;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, port] {
      for (;;) {
        Completion c = Dequeue(port, INFINITE);
        if (!c.ok) return;
        if (c.ov == nullptr) return;  // stop packet
        taken[size_t(c.ov - ovs.data())]++;
        total++;
      }
    });
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p, port] {
      for (int i = 0; i < kPerPoster; ++i) {
        EXPECT_TRUE(PostQueuedCompletionStatus(port, 1, 1, &ovs[size_t(p) * kPerPoster + size_t(i)]));
      }
    });
  }
  for (auto& t : posters) t.join();
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(int(ovs.size()), total.load());
  for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(1, taken[i].load()) << i;
}

// Each thread that takes a socket's completion keeps busy with it until the end, while the
// others still wait: the data of one socket after another reaches a waiting thread each time,
// however few of the waiting threads watch the sockets themselves.
TEST_F(IocpTest, SocketCompletionsReachTheWaitersWhileTheOthersAreBusy) {
  constexpr int kSockets = 6;
  int peers[kSockets];
  SOCKET sockets[kSockets];
  std::vector<Record> records(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    sockets[i] = ConnectedTcp(&peers[i], ULONG_PTR(100 + i));
    ASSERT_EQ(SOCKET_ERROR, Recv(sockets[i], records[size_t(i)]));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  std::mutex mu;
  std::condition_variable cv;
  std::set<ULONG_PTR> keys;
  std::set<std::thread::id> takers;
  bool release = false;
  HANDLE port = port_;
  std::vector<std::thread> waiters;
  for (int i = 0; i <= kSockets; ++i) {
    waiters.emplace_back([&, port] {
      Completion c = Dequeue(port, 60000);
      std::unique_lock<std::mutex> lock(mu);
      if (c.ok && c.ov != nullptr) {
        keys.insert(c.key);
        takers.insert(std::this_thread::get_id());
      }
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    });
  }
  int delivered = 0;
  for (int i = 0; i < kSockets; ++i) {
    // Every thread not busy waits in the port before the data comes.
    if (!kestest::WaitUntil([&] { return hooks::BlockedWaiters(port) == kSockets + 1 - i; })) break;
    peer::SendAll(peers[i], "x", 1);
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return keys.size() == size_t(i) + 1; })) break;
    ++delivered;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(kSockets, delivered) << "no waiter took the data of socket " << delivered;
    EXPECT_EQ(size_t(kSockets), takers.size());  // each taker stayed busy: one thread per socket
    release = true;
  }
  cv.notify_all();
  // The stops of the waiters still waiting.
  for (int i = delivered; i <= kSockets; ++i) EXPECT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kSockets; ++i) {
    closesocket(sockets[i]);
    peer::Close(peers[i]);
  }
}

// Receives issued right after the socket was found empty wait for the next readable edge:
// bytes that arrive at any moment relative to the call are each delivered once, in order.
TEST_F(IocpTest, ReceiveAfterAnEmptyReadCompletesWhenDataArrives) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd);
  constexpr int kRounds = 300;
  std::thread sender([&] {
    for (int i = 0; i < kRounds; ++i) {
      char b = char(i);
      peer::SendAll(peer_fd, &b, 1);
      if (i % 3 == 0) std::this_thread::yield();
    }
  });
  std::string got;
  while (got.size() < size_t(kRounds)) {
    Record r(1);
    DWORD bytes = 0;
    int rc = Recv(s, r, &bytes);
    if (rc != 0) { ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError()); }
    Completion c = Dequeue(port_);  // without the skip mode both paths queue one packet
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(&r.ov, c.ov);
    ASSERT_EQ(1u, c.bytes);
    got.push_back(r.data[0]);
  }
  sender.join();
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(char(i), got[size_t(i)]) << i;
  EXPECT_TRUE(NoPacket(port_));
  closesocket(s);
  peer::Close(peer_fd);
}

// A socket attached before its ConnectEx (as the pools do) reports a hang-up while it is not
// connected yet; that is no end of stream: once connected, a receive issued after a short read
// waits for the next readable edge instead of trying a read that can only fail.
TEST_F(IocpTest, ReceivesOfAConnectedSocketTryNoReadThatFails) {
  uint16_t lport;
  int listener = peer::Listen(&lport);
  SOCKET s = Tcp();
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
  Attach(s, 9);
  EXPECT_TRUE(NoPacket(port_));  // a wait on the port takes the unconnected socket's hang-up
  GUID guid = WSAID_CONNECTEX;
  LPFN_CONNECTEX connect_ex = nullptr;
  DWORD ret = 0;
  ASSERT_EQ(0, WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &connect_ex,
                        sizeof(connect_ex), &ret, nullptr, nullptr));
  sockaddr_in to = Loopback(lport);
  OVERLAPPED ov{};
  BOOL ok = connect_ex(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &ov);
  ASSERT_TRUE(ok || WSAGetLastError() == ERROR_IO_PENDING);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok) << c.error;
  int peer_fd = peer::Accept(listener);
  // Round trips as a relay sees them: the receive is issued before the peer's bytes come.
  constexpr int kRounds = 100;
  const int64_t before = win32::iocp_test::EmptyReads();
  for (int i = 0; i < kRounds; ++i) {
    Record r(4096);
    DWORD bytes = 0;
    int rc = Recv(s, r, &bytes);
    if (rc != 0) {
      ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    }
    char block[64];
    std::memset(block, i, sizeof block);
    peer::SendAll(peer_fd, block, sizeof block);
    Completion got = Dequeue(port_);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(&r.ov, got.ov);
    ASSERT_EQ(64u, got.bytes);
  }
  // The first receive may try once; a read attempted per round trip is the fault.
  EXPECT_LE(win32::iocp_test::EmptyReads() - before, kRounds / 10);
  closesocket(s);
  peer::Close(peer_fd);
  peer::Close(listener);
}

// Datagram sends that had to wait (here parked by the test hook) leave together once the socket
// takes them: in the order they were issued, each whole, each with its own completion.
TEST_F(IocpTest, ParkedDatagramSendsLeaveInOrderWithOneCompletionEach) {
  uint16_t peer_port;
  int peer_fd = peer::UdpOpen(&peer_port);
  SOCKET s = Udp();
  Attach(s, 9);
  sockaddr_in to = Loopback(peer_port);
  hooks::ForcePending(s, true);
  constexpr int kCount = 40;  // more than one batch
  std::vector<std::unique_ptr<Record>> records;
  for (int i = 0; i < kCount; ++i) {
    auto r = std::make_unique<Record>(size_t(i + 1));
    std::fill(r->data.begin(), r->data.end(), char('a' + i % 26));
    int rc = WSASendTo(s, &r->wsabuf, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to), &r->ov,
                       nullptr);
    ASSERT_EQ(SOCKET_ERROR, rc);
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    records.push_back(std::move(r));
  }
  for (int i = 0; i < kCount; ++i) {
    Completion c = Dequeue(port_);
    ASSERT_TRUE(c.ok) << i;
    ASSERT_EQ(&records[size_t(i)]->ov, c.ov) << i;
    EXPECT_EQ(DWORD(i + 1), c.bytes) << i;
    EXPECT_EQ(9u, c.key);
  }
  for (int i = 0; i < kCount; ++i) {
    char buf[64];
    uint16_t from = 0;
    ASSERT_EQ(i + 1, peer::UdpRecv(peer_fd, buf, sizeof(buf), &from)) << i;
    EXPECT_EQ(std::string(size_t(i + 1), char('a' + i % 26)), std::string(buf, size_t(i + 1))) << i;
    EXPECT_EQ(LocalPortOf(s), from);
  }
  EXPECT_TRUE(NoPacket(port_));
  closesocket(s);
  peer::Close(peer_fd);
}
