// The promises the socket pools rely on, one group per promise, over real loopback sockets.
#include <atomic>
#include <thread>
#include <vector>

#include "iocp_fixture.h"

using namespace iocp_test_support;
namespace hooks = win32::iocp_test;

// 1. An operation that completes at once still queues exactly one packet; one that fails at
//    once queues none and returns the error.
TEST_F(IocpTest, ImmediateSuccessQueuesExactlyOnePacket) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd, 11);
  peer::SendAll(peer_fd, "hello", 5);
  ASSERT_TRUE(peer::WaitReadable(int(s)));
  Record r;
  DWORD bytes = 0;
  ASSERT_EQ(0, Recv(s, r, &bytes));  // done at once
  EXPECT_EQ(5u, bytes);
  EXPECT_EQ(0u, r.ov.Internal);
  EXPECT_EQ(5u, r.ov.InternalHigh);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&r.ov, c.ov);
  EXPECT_EQ(5u, c.bytes);
  EXPECT_EQ(11u, c.key);
  EXPECT_EQ("hello", r.data.substr(0, 5));
  EXPECT_TRUE(NoPacket(port_));

  Record w;
  w.data = "world";
  w.wsabuf = {5, w.data.data()};
  ASSERT_EQ(0, Send(s, w, &bytes));  // a small send fits at once
  EXPECT_EQ(5u, bytes);
  c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&w.ov, c.ov);
  EXPECT_EQ(5u, c.bytes);
  EXPECT_TRUE(NoPacket(port_));
  char got[5];
  ASSERT_TRUE(peer::RecvAll(peer_fd, got, 5));
  EXPECT_EQ(0, std::memcmp(got, "world", 5));
  EXPECT_EQ(0, closesocket(s));
  peer::Close(peer_fd);
  EXPECT_EQ(0, hooks::LiveRecords());
}

TEST_F(IocpTest, ImmediateFailureQueuesNothing) {
  struct Row {
    const char* name;
    int (*call)(IocpTest*, SOCKET, Record&);
    DWORD expected;
  };
  int peer_fd;
  SOCKET connected = ConnectedTcp(&peer_fd);
  SOCKET unconnected = Tcp();
  Attach(unconnected, 3);
  ASSERT_EQ(0, shutdown(connected, SD_SEND));
  Record r;
  DWORD bytes = 77;
  // A send after shutdown(SD_SEND).
  EXPECT_EQ(SOCKET_ERROR, Send(connected, r, &bytes));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  // A receive on a socket that is not connected.
  EXPECT_EQ(SOCKET_ERROR, Recv(unconnected, r, &bytes));
  EXPECT_EQ(WSAENOTCONN, WSAGetLastError());
  // A socket that is not attached to a port.
  SOCKET loose = Tcp();
  EXPECT_EQ(SOCKET_ERROR, Recv(loose, r, &bytes));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  // An unknown socket.
  EXPECT_EQ(SOCKET_ERROR, Recv(SOCKET(999999), r, &bytes));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(77u, bytes);
  EXPECT_TRUE(NoPacket(port_));
  EXPECT_EQ(0, hooks::LiveRecords());
  closesocket(connected);
  closesocket(unconnected);
  closesocket(loose);
  peer::Close(peer_fd);
}

// 2. Every pending operation completes exactly once, also when the socket is closed.
TEST_F(IocpTest, PendingReceiveCompletesOnceWhenDataArrives) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd);
  Record r;
  ASSERT_EQ(SOCKET_ERROR, Recv(s, r));
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  EXPECT_FALSE(HasOverlappedIoCompleted(&r.ov));
  EXPECT_EQ(1, hooks::PendingOperations());
  EXPECT_TRUE(NoPacket(port_));
  peer::SendAll(peer_fd, "abc", 3);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&r.ov, c.ov);
  EXPECT_EQ(3u, c.bytes);
  EXPECT_TRUE(HasOverlappedIoCompleted(&r.ov));
  EXPECT_EQ(0, hooks::PendingOperations());
  closesocket(s);
  EXPECT_TRUE(NoPacket(port_));  // nothing was left to abort
  peer::Close(peer_fd);
}

TEST_F(IocpTest, CloseAbortsEveryPendingOperationOnceWith995) {
  SOCKET s = Udp();
  Attach(s, 5);
  std::vector<Record> recs(4);
  for (Record& r : recs) {
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, r));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  EXPECT_EQ(4, hooks::PendingOperations());
  ASSERT_EQ(0, closesocket(s));
  for (Record& r : recs) {
    Completion c = Dequeue(port_);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(&r.ov, c.ov);  // in the order they were posted
    EXPECT_EQ(ERROR_OPERATION_ABORTED, c.error);
    EXPECT_EQ(0u, c.bytes);
    EXPECT_EQ(5u, c.key);
  }
  EXPECT_TRUE(NoPacket(port_));
  EXPECT_EQ(0, hooks::PendingOperations());
  EXPECT_EQ(0, hooks::LiveRecords());
  EXPECT_EQ(SOCKET_ERROR, closesocket(s));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST_F(IocpTest, CloseFromAnotherThreadWhileAWorkerHandlesACompletion) {
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  SOCKET s = Udp();
  Attach(s, 9);
  const int kRecords = 6;
  std::vector<Record> recs(kRecords);
  std::vector<std::atomic<int>> seen(kRecords);
  for (Record& r : recs) ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, r));
  std::atomic<bool> in_handler{false};
  std::atomic<bool> closed{false};
  std::thread worker([&] {
    for (int done = 0; done < kRecords; ++done) {
      Completion c = Dequeue(port_);
      ASSERT_NE(nullptr, c.ov);
      int i = int(reinterpret_cast<Record*>(c.ov) - recs.data());
      seen[i].fetch_add(1);
      if (done == 0) {
        // The first completion (a datagram): the socket is closed while it is handled.
        EXPECT_TRUE(c.ok);
        in_handler = true;
        while (!closed) std::this_thread::yield();
        // Re-posting on the closed socket fails at once and queues nothing.
        EXPECT_EQ(SOCKET_ERROR, RecvFrom(s, recs[i]));
        EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
      } else {
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(ERROR_OPERATION_ABORTED, c.error);
      }
    }
  });
  peer::UdpSendTo(udp_peer, LocalPortOf(s), "x", 1);
  while (!in_handler) std::this_thread::yield();
  ASSERT_EQ(0, closesocket(s));
  closed = true;
  worker.join();
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(1, seen[i].load()) << i;
  EXPECT_TRUE(NoPacket(port_));
  EXPECT_EQ(0, hooks::LiveRecords());
  peer::Close(udp_peer);
}

// 3. A stream send completes only when every byte is in the kernel, with the full length.
TEST_F(IocpTest, StreamSendCompletesWithFullLengthOnlyWhenAllBytesAreOut) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd);
  // Fixed buffers (no auto-tuning): 4 MiB cannot fit in them while the peer reads nothing.
  int fixed = 65536;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&fixed), sizeof(fixed)));
  peer::SetRecvBuffer(peer_fd, 65536);
  const size_t kSize = 4 << 20;
  Record w(kSize);
  for (size_t i = 0; i < kSize; ++i) w.data[i] = char(i * 131 + (i >> 12));
  DWORD bytes = 0;
  int r = Send(s, w, &bytes);
  // 4 MiB cannot fit into the two small buffers while the peer reads nothing.
  ASSERT_EQ(SOCKET_ERROR, r);
  ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  EXPECT_TRUE(NoPacket(port_));
  std::string received;
  std::thread reader([&] {
    received.resize(kSize);
    EXPECT_TRUE(peer::RecvAll(peer_fd, received.data(), kSize));
  });
  Completion c = Dequeue(port_);
  reader.join();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&w.ov, c.ov);
  EXPECT_EQ(DWORD(kSize), c.bytes);
  ASSERT_EQ(received.size(), w.data.size());
  size_t first_difference = 0;
  while (first_difference < kSize && received[first_difference] == w.data[first_difference]) ++first_difference;
  EXPECT_EQ(kSize, first_difference);
  closesocket(s);
  peer::Close(peer_fd);
}

TEST_F(IocpTest, SendsOfOneSocketLeaveInCallOrder) {
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd);
  int fixed = 65536;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&fixed), sizeof(fixed)));
  const int kSends = 8;
  const size_t kEach = 300000;
  std::vector<Record> recs;
  recs.reserve(kSends);
  std::string expected;
  for (int i = 0; i < kSends; ++i) {
    recs.emplace_back(kEach);
    std::memset(recs.back().data.data(), 'a' + i, kEach);
    expected += recs.back().data;
  }
  for (Record& w : recs) {
    int r = Send(s, w);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
  }
  std::string received(expected.size(), '\0');
  std::thread reader([&] { EXPECT_TRUE(peer::RecvAll(peer_fd, received.data(), received.size())); });
  for (int i = 0; i < kSends; ++i) {
    Completion c = Dequeue(port_);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(&recs[i].ov, c.ov);
    EXPECT_EQ(DWORD(kEach), c.bytes);
  }
  reader.join();
  EXPECT_TRUE(received == expected);
  closesocket(s);
  peer::Close(peer_fd);
}

// 4. TCP receive: 0 bytes is an orderly close; a reset is an error other than 0.
struct EndCase {
  const char* name;
  bool reset;    // peer resets instead of closing
  bool pending;  // the receive is posted before the peer acts
};

class TcpEndTest : public IocpTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TcpEndTest, ReceiveReportsTheEndOfTheStream) {
  const EndCase& tc = GetParam();
  int peer_fd;
  SOCKET s = ConnectedTcp(&peer_fd);
  Record r;
  if (tc.pending) {
    ASSERT_EQ(SOCKET_ERROR, Recv(s, r));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  if (tc.reset) {
    peer::Reset(peer_fd);
  } else {
    peer::Close(peer_fd);
  }
  if (!tc.pending) {
    ASSERT_TRUE(peer::WaitReadable(int(s)));
    DWORD bytes = 99;
    int rc = Recv(s, r, &bytes);
    if (tc.reset) {
      EXPECT_EQ(SOCKET_ERROR, rc);
      EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
      EXPECT_TRUE(NoPacket(port_));
      // The connection stays broken: the next receive fails the same way.
      EXPECT_EQ(SOCKET_ERROR, Recv(s, r, &bytes));
      EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
      EXPECT_TRUE(NoPacket(port_));
      closesocket(s);
      return;
    }
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, bytes);
  }
  Completion c = Dequeue(port_);
  EXPECT_EQ(&r.ov, c.ov);
  EXPECT_EQ(0u, c.bytes);
  if (tc.reset) {
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(ERROR_NETNAME_DELETED, c.error);
    EXPECT_EQ(ERROR_NETNAME_DELETED, r.ov.Internal);
    DWORD bytes;
    DWORD flags;
    EXPECT_FALSE(WSAGetOverlappedResult(s, &r.ov, &bytes, FALSE, &flags));
    EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
  } else {
    EXPECT_TRUE(c.ok);
  }
  EXPECT_TRUE(NoPacket(port_));
  closesocket(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpEndTest,
                         ::testing::Values(EndCase{"CloseAtOnce", false, false},
                                           EndCase{"ClosePending", false, true},
                                           EndCase{"ResetAtOnce", true, false},
                                           EndCase{"ResetPending", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// 5. UDP: several receives outstanding, each datagram fills the oldest; the sender is reported;
//    an empty datagram completes with 0 bytes; a connected socket reports ICMP port unreachable.
TEST_F(IocpTest, UdpDatagramsFillTheOldestReceiveAndReportTheSender) {
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  SOCKET s = Udp();
  Attach(s, 21);
  std::vector<Record> recs(3);
  for (Record& r : recs) {
    ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, r));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
  }
  uint16_t port = LocalPortOf(s);
  peer::UdpSendTo(udp_peer, port, "one", 3);
  peer::UdpSendTo(udp_peer, port, "", 0);
  peer::UdpSendTo(udp_peer, port, "three", 5);
  const char* expected[] = {"one", "", "three"};
  for (int i = 0; i < 3; ++i) {
    Completion c = Dequeue(port_);
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(&recs[i].ov, c.ov);
    EXPECT_EQ(std::strlen(expected[i]), c.bytes);
    EXPECT_EQ(expected[i], recs[i].data.substr(0, c.bytes));
    EXPECT_EQ(int(sizeof(sockaddr_in)), recs[i].fromlen);
    EXPECT_EQ(AF_INET, recs[i].from.sin_family);
    EXPECT_EQ(peer_port, ntohs(recs[i].from.sin_port));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), recs[i].from.sin_addr.s_addr);
  }
  // Our sends reach the peer, which sees our port as the sender.
  Record w;
  w.data = "reply";
  w.wsabuf = {5, w.data.data()};
  sockaddr_in to = Loopback(peer_port);
  ASSERT_EQ(0, WSASendTo(s, &w.wsabuf, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to),
                         &w.ov, nullptr));
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(5u, c.bytes);
  char buf[16];
  uint16_t from_port = 0;
  EXPECT_EQ(5, peer::UdpRecv(udp_peer, buf, sizeof(buf), &from_port));
  EXPECT_EQ(port, from_port);
  closesocket(s);
  peer::Close(udp_peer);
}

TEST_F(IocpTest, UdpOversizedDatagramIsCutAndReported) {
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  SOCKET s = Udp();
  Attach(s, 1);
  Record r(4);
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, r));
  peer::UdpSendTo(udp_peer, LocalPortOf(s), "123456", 6);
  Completion c = Dequeue(port_);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(ERROR_MORE_DATA, c.error);
  EXPECT_EQ(4u, c.bytes);
  EXPECT_EQ("1234", r.data);
  closesocket(s);
  peer::Close(udp_peer);
}

struct IcmpCase {
  const char* name;
  BOOL connreset;
};
class UdpIcmpTest : public IocpTest, public ::testing::WithParamInterface<IcmpCase> {};

TEST_P(UdpIcmpTest, ConnectedSocketReportsPortUnreachableOnItsNextReceive) {
  SOCKET s = Udp();
  Attach(s, 4);
  BOOL off = FALSE;
  DWORD ret = 0;
  ASSERT_EQ(0, WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &ret, nullptr, nullptr));
  Record r1, r2;
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, r1));  // posted before the connect: a receive-from
  BOOL on = GetParam().connreset;
  ASSERT_EQ(0, WSAIoctl(s, SIO_UDP_CONNRESET, &on, sizeof(on), nullptr, 0, &ret, nullptr, nullptr));
  sockaddr_in to = Loopback(peer::ClosedUdpPort());
  ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  ASSERT_EQ(SOCKET_ERROR, Recv(s, r2));
  Record w;
  w.data = "ping";
  w.wsabuf = {4, w.data.data()};
  // Keep sending until the ICMP error has been seen by the layer (a send can also meet it).
  ASSERT_EQ(0, Send(s, w));
  Completion c = Dequeue(port_);
  ASSERT_EQ(&w.ov, c.ov);
  EXPECT_TRUE(c.ok);
  if (GetParam().connreset) {
    c = Dequeue(port_);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(&r1.ov, c.ov);  // the oldest receive takes the error
    EXPECT_EQ(ERROR_PORT_UNREACHABLE, c.error);
    EXPECT_TRUE(NoPacket(port_));  // the second receive stays pending
  } else {
    // Without SIO_UDP_CONNRESET the error is swallowed: a second send proves the first ICMP
    // has been processed, and both receives are still pending.
    ASSERT_EQ(0, Send(s, w));
    c = Dequeue(port_);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(&w.ov, c.ov);
    EXPECT_EQ(2, hooks::PendingOperations());
  }
  closesocket(s);
  while (!NoPacket(port_)) {
  }
  EXPECT_EQ(0, hooks::LiveRecords());
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpIcmpTest,
                         ::testing::Values(IcmpCase{"ConnResetOn", TRUE}, IcmpCase{"ConnResetOff", FALSE}),
                         [](const auto& info) { return std::string(info.param.name); });

// 6. AcceptEx: the pre-created socket becomes the connection, addresses through
//    GetAcceptExSockaddrs; closing the listener aborts every outstanding accept.
TEST_F(IocpTest, AcceptExTurnsThePreparedSocketIntoTheConnection) {
  SOCKET listener = Tcp();
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(listener, SOMAXCONN));
  Attach(listener, 100);
  GUID guid = WSAID_ACCEPTEX;
  LPFN_ACCEPTEX accept_ex = nullptr;
  DWORD ret = 0;
  ASSERT_EQ(0, WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &accept_ex,
                        sizeof(accept_ex), &ret, nullptr, nullptr));
  ASSERT_NE(nullptr, accept_ex);
  struct AcceptRec {
    OVERLAPPED ov{};
    SOCKET s;
    char area[64];
  } recs[3];
  for (AcceptRec& r : recs) {
    r.s = Tcp();
    DWORD bytes = 0;
    ASSERT_FALSE(accept_ex(listener, r.s, r.area, 0, 32, 32, &bytes, &r.ov));
    ASSERT_EQ(ERROR_IO_PENDING, WSAGetLastError());
  }
  uint16_t lport = LocalPortOf(listener);
  int client = peer::Connect(lport);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&recs[0].ov, c.ov);
  EXPECT_EQ(100u, c.key);
  SOCKET accepted = recs[0].s;
  ASSERT_EQ(0, setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                          reinterpret_cast<char*>(&listener), sizeof(listener)));
  sockaddr* local = nullptr;
  sockaddr* remote = nullptr;
  int local_len = 0, remote_len = 0;
  GetAcceptExSockaddrs(recs[0].area, 0, 32, 32, &local, &local_len, &remote, &remote_len);
  EXPECT_EQ(int(sizeof(sockaddr_in)), local_len);
  EXPECT_EQ(int(sizeof(sockaddr_in)), remote_len);
  EXPECT_EQ(lport, PortOf(local));
  EXPECT_EQ(peer::LocalPort(client), PortOf(remote));
  // The accepted socket carries the connection both ways once attached.
  Attach(accepted, 200);
  peer::SendAll(client, "ping", 4);
  Record r;
  int rc = Recv(accepted, r);
  ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSA_IO_PENDING);
  c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(200u, c.key);
  EXPECT_EQ("ping", r.data.substr(0, c.bytes));
  sockaddr_in peer_addr{};
  int peer_len = sizeof(peer_addr);
  ASSERT_EQ(0, getpeername(accepted, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len));
  EXPECT_EQ(peer::LocalPort(client), ntohs(peer_addr.sin_port));
  // Closing the listener aborts the two accepts still outstanding, in order.
  ASSERT_EQ(0, closesocket(listener));
  for (int i = 1; i < 3; ++i) {
    c = Dequeue(port_);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(&recs[i].ov, c.ov);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, c.error);
    closesocket(recs[i].s);
  }
  EXPECT_TRUE(NoPacket(port_));
  closesocket(accepted);
  EXPECT_EQ("", peer::RecvToEnd(client));
  peer::Close(client);
}

// 7. ConnectEx: bound first; completes on connect or with the mapped error; getsockname then
//    gives the real local address.
TEST_F(IocpTest, ConnectExConnectsABoundSocket) {
  uint16_t lport;
  int listener = peer::Listen(&lport);
  SOCKET s = Tcp();
  Attach(s, 8);
  GUID guid = WSAID_CONNECTEX;
  LPFN_CONNECTEX connect_ex = nullptr;
  DWORD ret = 0;
  ASSERT_EQ(0, WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &connect_ex,
                        sizeof(connect_ex), &ret, nullptr, nullptr));
  sockaddr_in to = Loopback(lport);
  OVERLAPPED ov{};
  // Not bound yet: refused at once.
  EXPECT_FALSE(connect_ex(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &ov));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_TRUE(NoPacket(port_));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
  BOOL ok = connect_ex(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &ov);
  ASSERT_TRUE(ok || WSAGetLastError() == ERROR_IO_PENDING);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(&ov, c.ov);
  EXPECT_TRUE(NoPacket(port_));
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0));
  int server = peer::Accept(listener);
  sockaddr_in local{};
  int len = sizeof(local);
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&local), &len));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), local.sin_addr.s_addr);
  sockaddr_in seen{};
  socklen_t seen_len = sizeof(seen);
  ASSERT_EQ(0, ::getpeername(server, reinterpret_cast<sockaddr*>(&seen), &seen_len));
  EXPECT_EQ(seen.sin_port, local.sin_port);
  // A second ConnectEx on the connected socket fails at once.
  OVERLAPPED ov2{};
  EXPECT_FALSE(connect_ex(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &ov2));
  EXPECT_EQ(WSAEISCONN, WSAGetLastError());
  EXPECT_TRUE(NoPacket(port_));
  closesocket(s);
  peer::Close(server);
  peer::Close(listener);
}

// With SO_REUSE_UNICASTPORT a bind to port 0 leaves the port to the connect (for its
// destination): getsockname says 0 until then, ConnectEx takes the socket as bound, and an
// unbound socket is still refused.
TEST_F(IocpTest, ConnectExGivesThePortOfAnUnicastPortSocket) {
  uint16_t lport;
  int listener = peer::Listen(&lport);
  SOCKET s = Tcp();
  Attach(s, 9);
  BOOL one = TRUE;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_REUSE_UNICASTPORT, reinterpret_cast<char*>(&one), sizeof(one)));
  GUID guid = WSAID_CONNECTEX;
  LPFN_CONNECTEX connect_ex = nullptr;
  DWORD ret = 0;
  ASSERT_EQ(0, WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &connect_ex,
                        sizeof(connect_ex), &ret, nullptr, nullptr));
  sockaddr_in to = Loopback(lport);
  OVERLAPPED ov{};
  EXPECT_FALSE(connect_ex(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &ov));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
  sockaddr_in local{};
  int len = sizeof(local);
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&local), &len));
  EXPECT_EQ(0, local.sin_port);
  BOOL ok = connect_ex(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &ov);
  ASSERT_TRUE(ok || WSAGetLastError() == ERROR_IO_PENDING);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(&ov, c.ov);
  int server = peer::Accept(listener);
  len = sizeof(local);
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&local), &len));
  sockaddr_in seen{};
  socklen_t seen_len = sizeof(seen);
  ASSERT_EQ(0, ::getpeername(server, reinterpret_cast<sockaddr*>(&seen), &seen_len));
  EXPECT_NE(0, local.sin_port);
  EXPECT_EQ(seen.sin_port, local.sin_port);
  closesocket(s);
  peer::Close(server);
  peer::Close(listener);
}

TEST_F(IocpTest, ConnectExWithAFirstBlockSendsIt) {
  uint16_t lport;
  int listener = peer::Listen(&lport);
  SOCKET s = Tcp();
  Attach(s, 8);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
  sockaddr_in to = Loopback(lport);
  OVERLAPPED ov{};
  char hello[] = "hello";
  BOOL ok = ConnectEx(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), hello, 5, nullptr, &ov);
  ASSERT_TRUE(ok || WSAGetLastError() == ERROR_IO_PENDING);
  Completion c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(5u, c.bytes);
  int server = peer::Accept(listener);
  char got[5];
  ASSERT_TRUE(peer::RecvAll(server, got, 5));
  EXPECT_EQ(0, std::memcmp(got, "hello", 5));
  closesocket(s);
  peer::Close(server);
  peer::Close(listener);
}

TEST_F(IocpTest, RefusedConnectExCompletesWithConnectionRefused) {
  SOCKET s = Tcp();
  Attach(s, 8);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
  sockaddr_in to = Loopback(peer::ClosedTcpPort());
  OVERLAPPED ov{};
  ASSERT_FALSE(ConnectEx(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, 0, nullptr, &ov));
  ASSERT_EQ(ERROR_IO_PENDING, WSAGetLastError());  // never refused at once, as on Windows
  Completion c = Dequeue(port_);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(&ov, c.ov);
  EXPECT_EQ(ERROR_CONNECTION_REFUSED, c.error);
  EXPECT_EQ(ERROR_CONNECTION_REFUSED, GetLastError());
  EXPECT_TRUE(NoPacket(port_));
  closesocket(s);
}

// 8. GetQueuedCompletionStatus: FALSE with the record for a failed operation and the thread's
//    last error; the layer never posts an all-zero packet.
TEST_F(IocpTest, DequeueResultsFollowWindows) {
  // A time-out: FALSE, no record, WAIT_TIMEOUT.
  Completion c = Dequeue(port_, 0);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(nullptr, c.ov);
  EXPECT_EQ(WAIT_TIMEOUT, c.error);
  // A posted packet comes back as posted, also the all-zero stop packet.
  OVERLAPPED ov{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 12, 34, &ov));
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  c = Dequeue(port_);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(12u, c.bytes);
  EXPECT_EQ(34u, c.key);
  EXPECT_EQ(&ov, c.ov);
  c = Dequeue(port_);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(0u, c.bytes);
  EXPECT_EQ(0u, c.key);
  EXPECT_EQ(nullptr, c.ov);
  // A socket attached with key 0 that receives an empty datagram still names its record.
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  SOCKET s = Udp();
  Attach(s, 0);
  Record r;
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, r));
  peer::UdpSendTo(udp_peer, LocalPortOf(s), "", 0);
  c = Dequeue(port_);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(0u, c.bytes);
  EXPECT_EQ(&r.ov, c.ov);
  // A failed operation: FALSE with its record and last error set on this thread only.
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, r));
  closesocket(s);
  SetLastError(0);
  c = Dequeue(port_);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(&r.ov, c.ov);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, c.error);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, DWORD(WSAGetLastError()));
  std::thread([] { EXPECT_EQ(0u, GetLastError()); }).join();
  peer::Close(udp_peer);
}

TEST_F(IocpTest, ClosingThePortWakesItsWaiters) {
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  HANDLE port = port_;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, port] {
      Completion c = Dequeue(port, INFINITE);
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(nullptr, c.ov);
      EXPECT_TRUE(c.error == ERROR_ABANDONED_WAIT_0 || c.error == ERROR_INVALID_HANDLE) << c.error;
      woke++;
    });
  }
  ASSERT_TRUE(CloseHandle(port_));
  port_ = nullptr;
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, woke.load());
  Completion c = Dequeue(port, 0);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(ERROR_INVALID_HANDLE, c.error);
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 1, 1, nullptr));
}

// 9. Sockets closed after the port has stopped never post into a dead port: their aborted
//    records go to the drain hook.
namespace {
struct Drained {
  ULONG_PTR key;
  OVERLAPPED* ov;
  DWORD error;
  DWORD bytes;
};
std::vector<Drained>* g_drained = nullptr;
void RecordDrain(ULONG_PTR key, LPOVERLAPPED ov, DWORD error, DWORD bytes) {
  g_drained->push_back({key, ov, error, bytes});
}
}  // namespace

TEST_F(IocpTest, RecordsOfAClosedPortGoToTheDrainHook) {
  std::vector<Drained> drained;
  g_drained = &drained;
  win32::SetCompletionDrainHook(RecordDrain);
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  SOCKET s = Udp();
  Attach(s, 42);
  Record queued, pending1, pending2;
  // One completed but never dequeued, two still pending.
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, queued));
  peer::UdpSendTo(udp_peer, LocalPortOf(s), "q", 1);
  // Wait for the datagram's completion to be queued without taking it.
  while (hooks::PendingOperations() != 0) std::this_thread::yield();
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, pending1));
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, pending2));
  int64_t dropped_before = hooks::DroppedRecords();
  ASSERT_TRUE(CloseHandle(port_));
  port_ = nullptr;
  ASSERT_EQ(1u, drained.size());
  EXPECT_EQ(&queued.ov, drained[0].ov);
  EXPECT_EQ(42u, drained[0].key);
  EXPECT_EQ(0u, drained[0].error);
  EXPECT_EQ(1u, drained[0].bytes);
  // An operation issued now that completes at once also goes to the hook.
  Record late;
  late.data = "z";
  late.wsabuf = {1, late.data.data()};
  sockaddr_in to = Loopback(peer_port);
  ASSERT_EQ(0, WSASendTo(s, &late.wsabuf, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to), &late.ov, nullptr));
  ASSERT_EQ(2u, drained.size());
  EXPECT_EQ(&late.ov, drained[1].ov);
  ASSERT_EQ(0, closesocket(s));
  ASSERT_EQ(4u, drained.size());
  EXPECT_EQ(&pending1.ov, drained[2].ov);
  EXPECT_EQ(&pending2.ov, drained[3].ov);
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(ERROR_OPERATION_ABORTED, drained[i].error);
    EXPECT_EQ(0u, drained[i].bytes);
    EXPECT_EQ(42u, drained[i].key);
  }
  EXPECT_EQ(dropped_before, hooks::DroppedRecords());
  EXPECT_EQ(0, hooks::LiveRecords());
  EXPECT_EQ(0, hooks::PendingOperations());
  win32::SetCompletionDrainHook(nullptr);
  g_drained = nullptr;
  peer::Close(udp_peer);
}

TEST_F(IocpTest, WithoutADrainHookRecordsOfADeadPortAreCountedAsDropped) {
  SOCKET s = Udp();
  Attach(s, 1);
  Record r;
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(s, r));
  ASSERT_TRUE(CloseHandle(port_));
  port_ = nullptr;
  int64_t before = hooks::DroppedRecords();
  ASSERT_EQ(0, closesocket(s));
  EXPECT_EQ(before + 1, hooks::DroppedRecords());
  EXPECT_EQ(0, hooks::LiveRecords());
}

// A descriptor freed by closesocket and reused by the next socket: nothing of the old socket
// (its aborted records, a late readiness event) reaches the new one.
TEST_F(IocpTest, ReusedDescriptorStartsClean) {
  uint16_t peer_port;
  int udp_peer = peer::UdpOpen(&peer_port);
  SOCKET old_socket = Udp();
  Attach(old_socket, 1);
  Record old_rec;
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(old_socket, old_rec));
  ASSERT_EQ(0, closesocket(old_socket));
  SOCKET fresh = Udp();
  EXPECT_EQ(old_socket, fresh);  // Linux hands out the lowest free descriptor
  Attach(fresh, 2);              // attaching again is allowed: it is a new socket
  Record rec;
  ASSERT_EQ(SOCKET_ERROR, RecvFrom(fresh, rec));
  peer::UdpSendTo(udp_peer, LocalPortOf(fresh), "new", 3);
  Completion c = Dequeue(port_);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(&old_rec.ov, c.ov);
  EXPECT_EQ(1u, c.key);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, c.error);
  c = Dequeue(port_);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(&rec.ov, c.ov);
  EXPECT_EQ(2u, c.key);
  EXPECT_EQ("new", rec.data.substr(0, c.bytes));
  EXPECT_TRUE(NoPacket(port_));
  closesocket(fresh);
  Dequeue(port_, 0);
  peer::Close(udp_peer);
}
