// errno -> Winsock / Win32 error codes: one table for the whole socket layer.
#include "win32/winsock_errors.h"

#include <cerrno>

#include <winsock2.h>

namespace win32 {
namespace {

// Datagram-only rows come first so that they win over the general row of the same errno.
const SocketErrorRow kRows[] = {
    {ECONNREFUSED, true, WSAECONNRESET, ERROR_PORT_UNREACHABLE},
    {ECONNRESET, false, WSAECONNRESET, ERROR_NETNAME_DELETED},
    {ENETRESET, false, WSAENETRESET, ERROR_NETNAME_DELETED},
    {EPIPE, false, WSAECONNRESET, ERROR_NETNAME_DELETED},
    {ECONNREFUSED, false, WSAECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ECONNABORTED, false, WSAECONNABORTED, ERROR_CONNECTION_ABORTED},
    {ETIMEDOUT, false, WSAETIMEDOUT, ERROR_SEM_TIMEOUT},
    {ENETUNREACH, false, WSAENETUNREACH, ERROR_NETWORK_UNREACHABLE},
    {ENETDOWN, false, WSAENETDOWN, ERROR_NETWORK_UNREACHABLE},
    {EHOSTUNREACH, false, WSAEHOSTUNREACH, ERROR_HOST_UNREACHABLE},
    {EHOSTDOWN, false, WSAEHOSTDOWN, ERROR_HOST_UNREACHABLE},
    {ECANCELED, false, WSA_OPERATION_ABORTED, ERROR_OPERATION_ABORTED},
    {EMSGSIZE, false, WSAEMSGSIZE, ERROR_MORE_DATA},
    {ESHUTDOWN, false, WSAESHUTDOWN, ERROR_GRACEFUL_DISCONNECT},
    {ENOTCONN, false, WSAENOTCONN, ERROR_CONNECTION_INVALID},
    {EISCONN, false, WSAEISCONN, ERROR_CONNECTION_ACTIVE},
    {EADDRINUSE, false, WSAEADDRINUSE, ERROR_DUP_NAME},
    {EADDRNOTAVAIL, false, WSAEADDRNOTAVAIL, ERROR_INVALID_NETNAME},
    {EACCES, false, WSAEACCES, ERROR_NETWORK_ACCESS_DENIED},
    {EPERM, false, WSAEACCES, ERROR_NETWORK_ACCESS_DENIED},
    {EAGAIN, false, WSAEWOULDBLOCK, ERROR_IO_PENDING},
    {EINPROGRESS, false, WSAEINPROGRESS, ERROR_IO_PENDING},
    {EALREADY, false, WSAEALREADY, ERROR_IO_PENDING},
    {EINTR, false, WSAEINTR, ERROR_OPERATION_ABORTED},
    {EINVAL, false, WSAEINVAL, ERROR_INVALID_PARAMETER},
    {EFAULT, false, WSAEFAULT, ERROR_INVALID_PARAMETER},
    {EBADF, false, WSAENOTSOCK, ERROR_INVALID_HANDLE},
    {ENOTSOCK, false, WSAENOTSOCK, ERROR_INVALID_HANDLE},
    {EDESTADDRREQ, false, WSAEDESTADDRREQ, ERROR_INVALID_PARAMETER},
    {EPROTOTYPE, false, WSAEPROTOTYPE, ERROR_INVALID_PARAMETER},
    {ENOPROTOOPT, false, WSAENOPROTOOPT, ERROR_INVALID_PARAMETER},
    {EPROTONOSUPPORT, false, WSAEPROTONOSUPPORT, ERROR_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, false, WSAESOCKTNOSUPPORT, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, false, WSAEOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EAFNOSUPPORT, false, WSAEAFNOSUPPORT, ERROR_NOT_SUPPORTED},
    {EPFNOSUPPORT, false, WSAEPFNOSUPPORT, ERROR_NOT_SUPPORTED},
    {EMFILE, false, WSAEMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, false, WSAEMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOBUFS, false, WSAENOBUFS, ERROR_NO_SYSTEM_RESOURCES},
    {ENOMEM, false, WSAENOBUFS, ERROR_NO_SYSTEM_RESOURCES},
};

const SocketErrorRow* FindRow(int e, bool datagram) {
  for (const SocketErrorRow& row : kRows) {
    if (row.linux_errno == e && (!row.datagram_only || datagram)) return &row;
  }
  return nullptr;
}

}  // namespace

const SocketErrorRow* SocketErrorTable(size_t* count) {
  *count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

DWORD WsaErrorFromErrno(int e, bool datagram) {
  const SocketErrorRow* row = FindRow(e, datagram);
  return row ? row->wsa_error : DWORD(WSASYSCALLFAILURE);
}

DWORD PortErrorFromErrno(int e, bool datagram) {
  const SocketErrorRow* row = FindRow(e, datagram);
  return row ? row->port_error : DWORD(ERROR_GEN_FAILURE);
}

}  // namespace win32
