// Microsoft Winsock extensions: AcceptEx, GetAcceptExSockaddrs and ConnectEx, reached as on
// Windows through WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER) with their GUIDs, and also
// callable directly. Completions go through the completion port (win32/iocp.h).
//
// Thread-safety: any thread; see <winsock2.h> and win32/iocp.h.
#pragma once
#include <winsock2.h>
#include <mstcpip.h>

#define WSAID_ACCEPTEX \
  { 0xb5367df1, 0xcbac, 0x11cf, { 0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92 } }
#define WSAID_GETACCEPTEXSOCKADDRS \
  { 0xb5367df2, 0xcbac, 0x11cf, { 0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92 } }
#define WSAID_CONNECTEX \
  { 0x25a207b9, 0xddf3, 0x4660, { 0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e } }

typedef BOOL (*LPFN_ACCEPTEX)(SOCKET listen_socket, SOCKET accept_socket, PVOID output_buffer,
                              DWORD receive_data_length, DWORD local_address_length,
                              DWORD remote_address_length, LPDWORD bytes_received,
                              LPOVERLAPPED overlapped);
typedef void (*LPFN_GETACCEPTEXSOCKADDRS)(PVOID output_buffer, DWORD receive_data_length,
                                          DWORD local_address_length,
                                          DWORD remote_address_length,
                                          struct sockaddr** local_sockaddr, LPINT local_length,
                                          struct sockaddr** remote_sockaddr,
                                          LPINT remote_length);
typedef BOOL (*LPFN_CONNECTEX)(SOCKET s, const struct sockaddr* name, int namelen,
                               PVOID send_buffer, DWORD send_data_length, LPDWORD bytes_sent,
                               LPOVERLAPPED overlapped);

// AcceptEx: the next connection on listen_socket becomes accept_socket (a fresh, unbound socket
// of the same family; its descriptor is replaced by the connection's, its SOCKET value stays).
// The local and remote addresses go into output_buffer after the first receive_data_length
// bytes; each address area must be at least the address size + 16 bytes. receive_data_length
// must be 0 here (receiving a first block with the accept is not supported: FALSE with
// WSAEOPNOTSUPP). TRUE when done at once (packet queued), FALSE with ERROR_IO_PENDING when
// parked, FALSE with the error otherwise. Completions come on the listening socket's port.
// Closing the listener aborts every outstanding accept with 995; closing the accept socket
// while its accept is outstanding completes that accept with 995 at the next connection.
BOOL AcceptEx(SOCKET listen_socket, SOCKET accept_socket, PVOID output_buffer,
              DWORD receive_data_length, DWORD local_address_length,
              DWORD remote_address_length, LPDWORD bytes_received, LPOVERLAPPED overlapped);
// GetAcceptExSockaddrs: pointers into output_buffer at the local and remote address of a
// completed AcceptEx, with their lengths.
void GetAcceptExSockaddrs(PVOID output_buffer, DWORD receive_data_length,
                          DWORD local_address_length, DWORD remote_address_length,
                          struct sockaddr** local_sockaddr, LPINT local_length,
                          struct sockaddr** remote_sockaddr, LPINT remote_length);
// ConnectEx and AcceptEx switch the connecting socket and the listening socket to non-blocking
// mode (plain blocking calls on them then fail with WSAEWOULDBLOCK instead of waiting); the
// socket that AcceptEx turns into the connection is blocking for the plain calls.
// ConnectEx: connects a bound socket (WSAEINVAL when unbound) and then sends the optional
// block. TRUE when done at once, FALSE with ERROR_IO_PENDING when parked. As on Windows a
// refused or timed-out connect is never reported at once: it completes through the port with
// ERROR_CONNECTION_REFUSED (1225) or ERROR_SEM_TIMEOUT (121). getsockname then gives the real
// local address (SO_UPDATE_CONNECT_CONTEXT is accepted and not needed).
BOOL ConnectEx(SOCKET s, const struct sockaddr* name, int namelen, PVOID send_buffer,
               DWORD send_data_length, LPDWORD bytes_sent, LPOVERLAPPED overlapped);
