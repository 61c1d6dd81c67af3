// The errno table: what a call reports at once and what a failed overlapped operation reports
// through the port, for every errno the socket layer can meet.
#include <cerrno>

#include <gtest/gtest.h>
#include <winsock2.h>

#include "win32/winsock_errors.h"

namespace {

struct Mapping {
  int linux_errno;
  bool datagram;
  DWORD at_once;
  DWORD through_port;
};

class ErrnoMappingTest : public ::testing::TestWithParam<Mapping> {};

TEST_P(ErrnoMappingTest, MapsAsWindowsReports) {
  const Mapping& m = GetParam();
  EXPECT_EQ(m.at_once, win32::WsaErrorFromErrno(m.linux_errno, m.datagram));
  EXPECT_EQ(m.through_port, win32::PortErrorFromErrno(m.linux_errno, m.datagram));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoMappingTest,
    ::testing::Values(
        // A reset connection: 10054 at once, ERROR_NETNAME_DELETED through the port.
        Mapping{ECONNRESET, false, WSAECONNRESET, ERROR_NETNAME_DELETED},
        Mapping{EPIPE, false, WSAECONNRESET, ERROR_NETNAME_DELETED},
        Mapping{ENETRESET, false, WSAENETRESET, ERROR_NETNAME_DELETED},
        // A refused TCP connect versus an ICMP port unreachable on a UDP socket.
        Mapping{ECONNREFUSED, false, WSAECONNREFUSED, ERROR_CONNECTION_REFUSED},
        Mapping{ECONNREFUSED, true, WSAECONNRESET, ERROR_PORT_UNREACHABLE},
        Mapping{ECONNABORTED, false, WSAECONNABORTED, ERROR_CONNECTION_ABORTED},
        Mapping{ETIMEDOUT, false, WSAETIMEDOUT, ERROR_SEM_TIMEOUT},
        Mapping{ENETUNREACH, false, WSAENETUNREACH, ERROR_NETWORK_UNREACHABLE},
        Mapping{EHOSTUNREACH, false, WSAEHOSTUNREACH, ERROR_HOST_UNREACHABLE},
        Mapping{ECANCELED, false, WSA_OPERATION_ABORTED, ERROR_OPERATION_ABORTED},
        Mapping{EMSGSIZE, true, WSAEMSGSIZE, ERROR_MORE_DATA},
        Mapping{EAGAIN, false, WSAEWOULDBLOCK, ERROR_IO_PENDING},
        Mapping{EINPROGRESS, false, WSAEINPROGRESS, ERROR_IO_PENDING},
        Mapping{ENOTCONN, false, WSAENOTCONN, ERROR_CONNECTION_INVALID},
        Mapping{EISCONN, false, WSAEISCONN, ERROR_CONNECTION_ACTIVE},
        Mapping{EADDRINUSE, false, WSAEADDRINUSE, ERROR_DUP_NAME},
        Mapping{EADDRNOTAVAIL, false, WSAEADDRNOTAVAIL, ERROR_INVALID_NETNAME},
        Mapping{EACCES, false, WSAEACCES, ERROR_NETWORK_ACCESS_DENIED},
        Mapping{EINVAL, false, WSAEINVAL, ERROR_INVALID_PARAMETER},
        Mapping{EBADF, false, WSAENOTSOCK, ERROR_INVALID_HANDLE},
        Mapping{ENOTSOCK, false, WSAENOTSOCK, ERROR_INVALID_HANDLE},
        Mapping{EAFNOSUPPORT, false, WSAEAFNOSUPPORT, ERROR_NOT_SUPPORTED},
        Mapping{EMFILE, false, WSAEMFILE, ERROR_TOO_MANY_OPEN_FILES},
        Mapping{ENOBUFS, false, WSAENOBUFS, ERROR_NO_SYSTEM_RESOURCES},
        Mapping{ESHUTDOWN, false, WSAESHUTDOWN, ERROR_GRACEFUL_DISCONNECT},
        // The datagram-only row does not leak into other errnos, and unknown errnos fall back.
        Mapping{ECONNRESET, true, WSAECONNRESET, ERROR_NETNAME_DELETED},
        Mapping{EDOM, false, WSASYSCALLFAILURE, ERROR_GEN_FAILURE}));

TEST(ErrnoTable, EveryRowIsReachableAndGivesAWinsockCode) {
  size_t count = 0;
  const win32::SocketErrorRow* rows = win32::SocketErrorTable(&count);
  ASSERT_GT(count, 20u);
  for (size_t i = 0; i < count; ++i) {
    const win32::SocketErrorRow& row = rows[i];
    // A call failing at once reports a Winsock code (10000 and up) or one of the WSA_ aliases.
    EXPECT_TRUE(row.wsa_error >= WSABASEERR || row.wsa_error == WSA_OPERATION_ABORTED)
        << row.linux_errno;
    // Through the port Windows reports Win32 codes, never Winsock ones.
    EXPECT_LT(row.port_error, DWORD(WSABASEERR)) << row.linux_errno;
    // The lookup finds this row (no earlier row shadows it).
    EXPECT_EQ(row.wsa_error, win32::WsaErrorFromErrno(row.linux_errno, row.datagram_only))
        << row.linux_errno;
  }
}

TEST(ErrnoTable, OverlappedResultTranslatesBackToWinsockCodes) {
  struct Row {
    DWORD internal;
    DWORD wsa;
  } rows[] = {{ERROR_NETNAME_DELETED, WSAECONNRESET},
              {ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
              {ERROR_PORT_UNREACHABLE, WSAECONNRESET},
              {ERROR_OPERATION_ABORTED, WSA_OPERATION_ABORTED},
              {ERROR_SEM_TIMEOUT, WSAETIMEDOUT}};
  for (const Row& row : rows) {
    OVERLAPPED ov{};
    ov.Internal = row.internal;
    ov.InternalHigh = 3;
    DWORD bytes = 0, flags = 9;
    EXPECT_FALSE(WSAGetOverlappedResult(SOCKET(0), &ov, &bytes, FALSE, &flags));
    EXPECT_EQ(row.wsa, DWORD(WSAGetLastError())) << row.internal;
    EXPECT_EQ(3u, bytes);
  }
  OVERLAPPED pending{};
  pending.Internal = STATUS_PENDING;
  DWORD bytes = 0, flags = 0;
  EXPECT_FALSE(WSAGetOverlappedResult(SOCKET(0), &pending, &bytes, FALSE, &flags));
  EXPECT_EQ(WSA_IO_INCOMPLETE, DWORD(WSAGetLastError()));
}

// The plain calls report through the same table, on the calling thread.
TEST(ErrnoTable, PlainCallsSetWinsockCodes) {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  EXPECT_EQ(MAKEWORD(2, 2), data.wVersion);
  EXPECT_EQ(WSAVERNOTSUPPORTED, WSAStartup(MAKEWORD(1, 1), &data));
  SOCKET a = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  SOCKET b = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(0, bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  int len = sizeof(addr);
  ASSERT_EQ(0, getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len));
  ASSERT_EQ(0, listen(a, 4));
  EXPECT_EQ(SOCKET_ERROR, bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  EXPECT_EQ(WSAEADDRINUSE, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, listen(SOCKET(999999), 1));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  closesocket(a);
  // Connecting to the now closed port is refused.
  EXPECT_EQ(SOCKET_ERROR, connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
  // SO_ERROR is reported as a Winsock code.
  int err = -1;
  int optlen = sizeof(err);
  ASSERT_EQ(0, getsockopt(b, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &optlen));
  EXPECT_EQ(0, err);
  closesocket(b);
  EXPECT_EQ(0, WSACleanup());
}

}  // namespace
