// Binding a TCP port: Windows lets a new socket bind a port whose only users are connections
// in TIME_WAIT (the relay listener is restarted on its fixed port), and refuses a port that a
// socket listens on.
#include "iocp_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

using iocp_test_support::Loopback;

SOCKET NewTcp() { return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED); }

int BindAndListen(SOCKET s, uint16_t port) {
  int zero = 0;  // the pools ask for the Windows default explicitly
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&zero), sizeof(zero));
  sockaddr_in a = Loopback(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return WSAGetLastError();
  if (listen(s, 8) != 0) return WSAGetLastError();
  return 0;
}

TEST(TcpBind, PortWithOnlyTimeWaitConnectionsCanBeBoundAgain) {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  SOCKET listener = NewTcp();
  ASSERT_EQ(0, BindAndListen(listener, 0));
  uint16_t port = iocp_test_support::LocalPortOf(listener);

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  int accepted = ::accept(static_cast<int>(listener), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the side that closes first keeps the listening port in TIME_WAIT
  char byte;
  EXPECT_EQ(0, ::recv(client, &byte, 1, 0));
  ::close(client);
  ASSERT_EQ(0, closesocket(listener));

  SOCKET again = NewTcp();
  EXPECT_EQ(0, BindAndListen(again, port));

  SOCKET rival = NewTcp();
  EXPECT_EQ(WSAEADDRINUSE, BindAndListen(rival, port));
  closesocket(rival);
  closesocket(again);
  WSACleanup();
}

}  // namespace
