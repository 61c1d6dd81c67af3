// The test hooks (force pending, hold completions, fail the next operation, counters) and the
// socket options the pools set.
#include <thread>

#include "iocp_fixture.h"

using namespace iocp_test_support;
namespace hooks = win32::iocp_test;

TEST_F(IocpTest, ForcedPendingStillCompletesOnceWithTheData) {
  for (bool global : {false, true}) {
    int peer_fd;
    SOCKET s = ConnectedTcp(&peer_fd);
    peer::SendAll(peer_fd, "data", 4);
    ASSERT_TRUE(peer::WaitReadable(int(s)));
    hooks::ForcePending(global ? INVALID_SOCKET : s, true);
    Record r;
    ASSERT_EQ(SOCKET_ERROR, Recv(s, r));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    Completion c = Dequeue(port_);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(&r.ov, c.ov);
    EXPECT_EQ("data", r.data.substr(0, c.bytes));
    EXPECT_TRUE(NoPacket(port_));
    hooks::ForcePending(global ? INVALID_SOCKET : s, false);
    closesocket(s);
    peer::Close(peer_fd);
  }
  EXPECT_EQ(0, hooks::LiveRecords());
}

TEST_F(IocpTest, HeldCompletionsWaitForTheirRelease) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd);
  hooks::HoldCompletions(s);
  Record w;
  w.data = "abc";
  w.wsabuf = {3, w.data.data()};
  DWORD bytes = 0;
  ASSERT_EQ(0, Send(s, w, &bytes));  // done at once, but its packet is held
  EXPECT_EQ(3u, bytes);
  char got[3];
  ASSERT_TRUE(peer::RecvAll(peer_fd, got, 3));  // the bytes did leave
  Record r;
  ASSERT_EQ(SOCKET_ERROR, Recv(s, r));
  peer::SendAll(peer_fd, "xy", 2);
  ASSERT_EQ(0, closesocket(s));  // nothing aborted: the receive completed (held)
  EXPECT_TRUE(NoPacket(port_));
  EXPECT_EQ(2, hooks::LiveRecords());
  hooks::ReleaseCompletions(s);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&w.ov, c.ov);
  c = Dequeue(port_);
  EXPECT_EQ(&r.ov, c.ov);
  EXPECT_TRUE(NoPacket(port_));
  EXPECT_EQ(0, hooks::LiveRecords());
  peer::Close(peer_fd);
}

TEST_F(IocpTest, FailNextFailsOneOperationAtOnceOrThroughThePort) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd);
  Record w;
  w.data = "abc";
  w.wsabuf = {3, w.data.data()};
  hooks::FailNext(hooks::OpKind::Send, WSAENOBUFS);
  EXPECT_EQ(SOCKET_ERROR, Send(s, w));
  EXPECT_EQ(WSAENOBUFS, WSAGetLastError());
  EXPECT_TRUE(NoPacket(port_));
  ASSERT_EQ(0, Send(s, w));  // one shot
  ASSERT_TRUE(Dequeue(port_).ok);

  hooks::FailNext(hooks::OpKind::Recv, ERROR_NETNAME_DELETED, true);
  Record r;
  ASSERT_EQ(SOCKET_ERROR, Recv(s, r));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  Completion c = Dequeue(port_);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(&r.ov, c.ov);
  EXPECT_EQ(ERROR_NETNAME_DELETED, c.error);
  EXPECT_EQ(0u, c.bytes);
  closesocket(s);
  peer::Close(peer_fd);
}

TEST_F(IocpTest, CountersFollowTheRecords) {
  // This thread keeps the sockets of its last dequeue until its next one: an earlier test's
  // socket would otherwise leave the count during this test.
  ASSERT_TRUE(NoPacket(port_));
  SOCKET s = Udp();
  Attach(s, 1);
  int64_t sockets = hooks::LiveSockets();
  Record a, b;
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, a));
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, b));
  EXPECT_EQ(2, hooks::PendingOperations());
  EXPECT_EQ(2, hooks::LiveRecords());
  closesocket(s);
  EXPECT_EQ(0, hooks::PendingOperations());
  EXPECT_EQ(2, hooks::LiveRecords());  // queued in the port, not yet dequeued
  Dequeue(port_);
  Dequeue(port_);
  EXPECT_EQ(0, hooks::LiveRecords());
  // A readiness event of the socket that a polling thread is handling right now still holds
  // it for a moment.
  while (hooks::LiveSockets() > sockets - 1) std::this_thread::yield();
  EXPECT_EQ(sockets - 1, hooks::LiveSockets());
}

TEST_F(IocpTest, SocketOptionsThePoolsSet) {
  SOCKET s = Tcp();
  int one = 1;
  ASSERT_EQ(0, setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&one), sizeof(one)));
  int zero = 0;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&zero), sizeof(zero)));
  char byte_true = 1;  // Windows code may pass a one-byte BOOL
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &byte_true, 1));
  int v = 0;
  int len = sizeof(v);
  ASSERT_EQ(0, getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&v), &len));
  EXPECT_NE(0, v);
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&v), &len));
  EXPECT_NE(0, v);
  // Keep-alive values: whole seconds on Linux.
  tcp_keepalive ka{1, 120000, 1000};
  DWORD ret = 0;
  ASSERT_EQ(0, WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &ret, nullptr, nullptr));
  ASSERT_EQ(0, getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<char*>(&v), &len));
  EXPECT_EQ(120, v);
  ASSERT_EQ(0, getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<char*>(&v), &len));
  EXPECT_EQ(1, v);
  // Receive time-out in milliseconds, as on Windows.
  DWORD ms = 1500;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof(ms)));
  DWORD back = 0;
  len = sizeof(back);
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len));
  EXPECT_EQ(1500u, back);
  // SO_RCVBUF as the UDP links set it (Linux reports the doubled, capped size).
  SOCKET u = Udp();
  int size = 8388608;
  ASSERT_EQ(0, setsockopt(u, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), sizeof(size)));
  ASSERT_EQ(0, getsockopt(u, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&v), &len));
  EXPECT_GT(v, 0);
  // Unknown ioctls and UDP-only ioctls on TCP sockets are refused.
  BOOL off = FALSE;
  EXPECT_EQ(SOCKET_ERROR, WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &ret, nullptr, nullptr));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(0, WSAIoctl(u, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &ret, nullptr, nullptr));
  // A second attach of the same socket fails as on Windows.
  Attach(u, 1);
  EXPECT_EQ(nullptr, CreateIoCompletionPort(reinterpret_cast<HANDLE>(u), port_, 2, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  closesocket(s);
  closesocket(u);
}

TEST_F(IocpTest, AddressHelpersAndGetaddrinfo) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  ASSERT_EQ(0, getaddrinfo("localhost", nullptr, &hints, &result));
  ASSERT_NE(nullptr, result);
  char text[INET_ADDRSTRLEN];
  ASSERT_NE(nullptr, inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr,
                               text, sizeof(text)));
  EXPECT_STREQ("127.0.0.1", text);
  freeaddrinfo(result);
  EXPECT_EQ(htons(8080), (u_short)((8080 >> 8) | ((8080 & 0xff) << 8)));
}

TEST_F(IocpTest, GatherSendScatterReceiveAndBatchDequeue) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd, 5);
  char a[] = "abc", b[] = "defgh";
  WSABUF out[2] = {{3, a}, {5, b}};
  OVERLAPPED send_ov{};
  DWORD bytes = 0;
  ASSERT_EQ(0, WSASend(s, out, 2, &bytes, 0, &send_ov, nullptr));
  EXPECT_EQ(8u, bytes);
  char got[8];
  ASSERT_TRUE(peer::RecvAll(peer_fd, got, 8));
  EXPECT_EQ(0, std::memcmp(got, "abcdefgh", 8));
  // A receive into two buffers fills the first, then the second.
  char x[2], y[16];
  WSABUF in[2] = {{2, x}, {16, y}};
  OVERLAPPED recv_ov{};
  DWORD flags = 0;
  ASSERT_EQ(SOCKET_ERROR, WSARecv(s, in, 2, nullptr, &flags, &recv_ov, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  peer::SendAll(peer_fd, "12345", 5);
  // Both packets in one batch once the receive is done.
  OVERLAPPED_ENTRY entries[4];
  ULONG removed = 0;
  ULONG total = 0;
  while (total < 2) {
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port_, entries + total, 4 - total, &removed, 5000, FALSE));
    total += removed;
  }
  EXPECT_EQ(&send_ov, entries[0].lpOverlapped);
  EXPECT_EQ(8u, entries[0].dwNumberOfBytesTransferred);
  EXPECT_EQ(&recv_ov, entries[1].lpOverlapped);
  EXPECT_EQ(5u, entries[1].dwNumberOfBytesTransferred);
  EXPECT_EQ(0u, entries[1].Internal);
  EXPECT_EQ(5u, entries[1].lpCompletionKey);
  EXPECT_EQ(0, std::memcmp(x, "12", 2));
  EXPECT_EQ(0, std::memcmp(y, "345", 3));
  EXPECT_FALSE(GetQueuedCompletionStatusEx(port_, entries, 4, &removed, 0, FALSE));
  EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
  closesocket(s);
  peer::Close(peer_fd);
}
