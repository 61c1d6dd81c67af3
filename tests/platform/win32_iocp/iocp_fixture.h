// Shared helpers of the completion layer tests: a port per test, loopback addresses, records,
// and dequeue helpers that never wait long (5 s is only the bound of a failing test).
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <mstcpip.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "posix_peer.h"
#include "win32/iocp_test_hooks.h"

namespace iocp_test_support {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

inline uint16_t PortOf(const sockaddr* a) { return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port); }

inline uint16_t LocalPortOf(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof(a);
  EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&a), &len));
  return ntohs(a.sin_port);
}

// One overlapped operation with its buffer.
struct Record {
  OVERLAPPED ov{};
  WSABUF wsabuf{};
  DWORD flags = 0;
  sockaddr_in from{};
  int fromlen = sizeof(sockaddr_in);
  std::string data;
  explicit Record(size_t size = 65536) : data(size, '\0') {
    wsabuf.buf = data.data();
    wsabuf.len = ULONG(size);
  }
};

struct Completion {
  BOOL ok = FALSE;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  DWORD error = 0;
};

inline Completion Dequeue(HANDLE port, DWORD ms = 5000) {
  Completion c;
  c.ok = GetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.ov, ms);
  c.error = c.ok ? 0 : GetLastError();
  return c;
}

// True when no packet is queued right now.
inline bool NoPacket(HANDLE port) {
  Completion c = Dequeue(port, 0);
  return !c.ok && c.ov == nullptr && c.error == WAIT_TIMEOUT;
}

class IocpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    // Each test runs twice (see CMakeLists.txt): completions returned by the thread that
    // found them, and all of them through the port's queue.
    win32::iocp_test::DeliverThroughPort(std::getenv("KESTRUN_IOCP_THROUGH_PORT") != nullptr);
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(nullptr, port_);
  }
  void TearDown() override {
    win32::iocp_test::Reset();
    if (port_) CloseHandle(port_);
    WSACleanup();
  }

  SOCKET Tcp() {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(INVALID_SOCKET, s);
    return s;
  }
  SOCKET Udp() {
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(INVALID_SOCKET, s);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    return s;
  }
  void Attach(SOCKET s, ULONG_PTR key) {
    ASSERT_EQ(port_, CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port_, key, 0));
  }
  // Our TCP socket connected (plain connect) to a POSIX peer; *peer_fd receives the peer side.
  SOCKET ConnectedTcp(int* peer_fd, ULONG_PTR key = 7) {
    uint16_t lport;
    int listener = peer::Listen(&lport);
    SOCKET s = Tcp();
    sockaddr_in a = Loopback(lport);
    EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    *peer_fd = peer::Accept(listener);
    peer::Close(listener);
    Attach(s, key);
    return s;
  }
  int Recv(SOCKET s, Record& r, DWORD* bytes = nullptr) {
    r.flags = 0;
    return WSARecv(s, &r.wsabuf, 1, bytes, &r.flags, &r.ov, nullptr);
  }
  int RecvFrom(SOCKET s, Record& r, DWORD* bytes = nullptr) {
    r.flags = 0;
    r.fromlen = sizeof(r.from);
    return WSARecvFrom(s, &r.wsabuf, 1, bytes, &r.flags, reinterpret_cast<sockaddr*>(&r.from),
                       &r.fromlen, &r.ov, nullptr);
  }
  int Send(SOCKET s, Record& r, DWORD* bytes = nullptr) {
    return WSASend(s, &r.wsabuf, 1, bytes, 0, &r.ov, nullptr);
  }

  HANDLE port_ = nullptr;
};

}  // namespace iocp_test_support
