// The one table that turns a Linux errno into the codes Windows reports for a socket failure:
// the WSA code of a call that fails at once (WSAGetLastError), and the Win32 code that
// GetQueuedCompletionStatus sets when an overlapped operation fails through the port.
//
// Rows (errno: at once / through the port) with the choices Windows makes:
//   ECONNRESET, ENETRESET, EPIPE: WSAECONNRESET / ERROR_NETNAME_DELETED (64)
//   ECONNREFUSED (stream):        WSAECONNREFUSED / ERROR_CONNECTION_REFUSED (1225)
//   ECONNREFUSED (datagram; an ICMP port unreachable): WSAECONNRESET / ERROR_PORT_UNREACHABLE
//   ECONNABORTED:                 WSAECONNABORTED / ERROR_CONNECTION_ABORTED (1236)
//   ETIMEDOUT:                    WSAETIMEDOUT / ERROR_SEM_TIMEOUT (121)
//   ENETUNREACH, ENETDOWN:        WSAENETUNREACH / ERROR_NETWORK_UNREACHABLE (1231)
//   EHOSTUNREACH, EHOSTDOWN:      WSAEHOSTUNREACH / ERROR_HOST_UNREACHABLE (1232)
//   ECANCELED:                    WSA_OPERATION_ABORTED / ERROR_OPERATION_ABORTED (995)
//   EMSGSIZE:                     WSAEMSGSIZE / ERROR_MORE_DATA (234)
//   and the rest in winsock_errors.cpp; an errno without a row gives WSASYSCALLFAILURE /
//   ERROR_GEN_FAILURE (31).
#pragma once
#include "win32/types.h"

#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_SEM_TIMEOUT
#define ERROR_SEM_TIMEOUT 121L
#endif
#ifndef ERROR_DUP_NAME
#define ERROR_DUP_NAME 52L
#endif
#ifndef ERROR_NETWORK_ACCESS_DENIED
#define ERROR_NETWORK_ACCESS_DENIED 65L
#endif
#ifndef ERROR_INVALID_NETNAME
#define ERROR_INVALID_NETNAME 1214L
#endif
#ifndef ERROR_CONNECTION_INVALID
#define ERROR_CONNECTION_INVALID 1229L
#endif
#ifndef ERROR_CONNECTION_ACTIVE
#define ERROR_CONNECTION_ACTIVE 1230L
#endif
#ifndef ERROR_NO_SYSTEM_RESOURCES
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#endif
#ifndef ERROR_GRACEFUL_DISCONNECT
#define ERROR_GRACEFUL_DISCONNECT 1226L
#endif

namespace win32 {

struct SocketErrorRow {
  int linux_errno;
  bool datagram_only;  // row applies to datagram sockets only (checked before the general row)
  DWORD wsa_error;     // reported at once by the call
  DWORD port_error;    // reported through GetQueuedCompletionStatus
};

// The whole table, for tests and documentation; `count` receives its length.
const SocketErrorRow* SocketErrorTable(size_t* count);
// WSA code for a call failing at once with errno `e` on a socket of that kind.
DWORD WsaErrorFromErrno(int e, bool datagram);
// Win32 code of an overlapped operation failing with errno `e`, as its packet reports it.
DWORD PortErrorFromErrno(int e, bool datagram);

}  // namespace win32
