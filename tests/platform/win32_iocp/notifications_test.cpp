// Socket notifications (ProcessSocketNotifications) on TCP sockets attached to a port: a socket
// whose peer ended its side, with no operation pending, learns of a later reset through one packet
// with the registration's key, no OVERLAPPED and SOCK_NOTIFY_EVENT_ERR; the end of stream alone
// sends nothing; an error that is there already is reported at once; and a registered socket's
// close sends a last SOCK_NOTIFY_EVENT_REMOVE.
#include <poll.h>

#include <chrono>
#include <thread>

#include "iocp_fixture.h"

namespace {

using namespace iocp_test_support;

class SocketNotifications : public IocpTest {
 protected:
  DWORD Watch(SOCKET s, ULONG_PTR key) {
    SOCK_NOTIFY_REGISTRATION r{};
    r.socket = s;
    r.completionKey = reinterpret_cast<PVOID>(key);
    r.eventFilter = SOCK_NOTIFY_REGISTER_EVENT_HANGUP;
    r.operation = SOCK_NOTIFY_OP_ENABLE;
    r.triggerFlags = SOCK_NOTIFY_TRIGGER_ONESHOT | SOCK_NOTIFY_TRIGGER_LEVEL;
    DWORD rc = ProcessSocketNotifications(port_, 1, &r, 0, 0, nullptr, nullptr);
    EXPECT_EQ(rc, r.registrationResult);
    return rc;
  }
  // A connected socket whose peer (*peer_fd) has ended its side, the end of stream read.
  SOCKET PeerEnded(int* peer_fd) {
    SOCKET s = ConnectedTcp(peer_fd);
    ::shutdown(*peer_fd, SHUT_WR);
    Record r;
    Recv(s, r);
    Completion end = Dequeue(port_);
    EXPECT_TRUE(end.ok);
    EXPECT_EQ(end.bytes, 0u);
    return s;
  }
};

TEST_F(SocketNotifications, AResetAfterThePeersEndComesAsOnePacket) {
  int peer_fd = -1;
  SOCKET s = PeerEnded(&peer_fd);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Watch(s, 42));
  EXPECT_TRUE(NoPacket(port_)) << "the end of stream alone notifies nothing";
  peer::Reset(peer_fd);
  Completion c = Dequeue(port_);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.key, 42u);
  EXPECT_EQ(c.ov, nullptr);
  EXPECT_NE(c.bytes & SOCK_NOTIFY_EVENT_ERR, 0u);
  EXPECT_TRUE(NoPacket(port_)) << "one notification per registration";
  ASSERT_EQ(0, closesocket(s));
  Completion removed = Dequeue(port_);
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.key, 42u);
  EXPECT_EQ(removed.ov, nullptr);
  EXPECT_EQ(removed.bytes, static_cast<DWORD>(SOCK_NOTIFY_EVENT_REMOVE));
}

TEST_F(SocketNotifications, AnErrorThereAlreadyIsReportedAtOnce) {
  int peer_fd = -1;
  SOCKET s = PeerEnded(&peer_fd);
  peer::Reset(peer_fd);
  pollfd p{static_cast<int>(s), 0, 0};
  for (int i = 0; i < 5000 && !(::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Watch(s, 43));
  Completion c = Dequeue(port_);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.key, 43u);
  EXPECT_NE(c.bytes & SOCK_NOTIFY_EVENT_ERR, 0u);
  closesocket(s);
  EXPECT_EQ(Dequeue(port_).bytes, static_cast<DWORD>(SOCK_NOTIFY_EVENT_REMOVE));
}

TEST_F(SocketNotifications, OnlyRegisteredSocketsOfThePortAreTaken) {
  int peer_fd = -1;
  SOCKET s = ConnectedTcp(&peer_fd);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Watch(s, 44));
  ASSERT_EQ(0, closesocket(s));
  Completion removed = Dequeue(port_);
  EXPECT_EQ(removed.key, 44u);
  EXPECT_EQ(removed.bytes, static_cast<DWORD>(SOCK_NOTIFY_EVENT_REMOVE));
  EXPECT_TRUE(NoPacket(port_));
  EXPECT_EQ(static_cast<DWORD>(WSAENOTSOCK), Watch(s, 45)) << "closed";
  SOCKET unattached = Tcp();
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Watch(unattached, 46)) << "not on this port";
  closesocket(unattached);
  peer::Close(peer_fd);
}

}  // namespace
