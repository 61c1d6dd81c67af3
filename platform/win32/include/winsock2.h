// Our Winsock 2 subset on Linux: overlapped sockets on completion ports (win32/iocp.h).
//
// SOCKET is the Linux descriptor widened to a handle-sized integer, so the system's socket
// values are real descriptors. The address types are Linux's own (sockaddr, sockaddr_in,
// sockaddr_in6, in_addr with .s_addr; there is no S_un member). AF_INET is 2 as on Windows;
// AF_INET6 is Linux's 10 (Windows: 23): code here uses it symbolically. Socket calls that Linux
// also declares (bind, connect, listen, setsockopt ...) are overloads taking SOCKET; they set the
// thread's last error (WSAGetLastError == GetLastError) to a WSA code instead of errno.
// Sockets from WSASocketW/socket are blocking for the plain calls (send, recv ...); overlapped
// calls never block.
//
// Thread-safety: every call may be made from any thread. closesocket may race with operations
// on the same socket: an operation that loses the race fails with WSAENOTSOCK, one that was
// already queued completes with ERROR_OPERATION_ABORTED through the port.
#pragma once
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/types.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <type_traits>

#include "win32/iocp.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6, *PSOCKADDR_IN6;
typedef struct sockaddr_storage SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;
typedef struct in_addr IN_ADDR, *PIN_ADDR;
typedef struct in6_addr IN6_ADDR;
typedef unsigned short ADDRESS_FAMILY;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

typedef struct _WSABUF {
  ULONG len;  // length of the buffer
  CHAR* buf;  // the buffer
} WSABUF, *LPWSABUF;

typedef OVERLAPPED WSAOVERLAPPED;
typedef LPOVERLAPPED LPWSAOVERLAPPED;
typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD bytes,
                                                   LPWSAOVERLAPPED overlapped, DWORD flags);
typedef struct _WSAPROTOCOL_INFOW WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;
typedef unsigned int GROUP;
typedef int* LPINT;


#ifndef MAKEWORD
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | (((WORD)((BYTE)(b))) << 8)))
#endif
#ifndef LOBYTE
#define LOBYTE(w) ((BYTE)((w) & 0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))
#endif

#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02
#define MSG_PARTIAL 0x8000
#define INADDR_NONE_WIN 0xffffffff

// WSAIoctl control codes.
#define IOC_UNIX 0x00000000
#define IOC_WS2 0x08000000
#define IOC_PROTOCOL 0x10000000
#define IOC_VENDOR 0x18000000
#define IOC_WSA_OUT 0x40000000
#define IOC_WSA_IN 0x80000000
#define IOC_WSA_INOUT (IOC_WSA_IN | IOC_WSA_OUT)
#define IOC_WSA_VOID 0x20000000
#define _WSAIO(x, y) (IOC_WSA_VOID | (x) | (y))
#define _WSAIOR(x, y) (IOC_WSA_OUT | (x) | (y))
#define _WSAIOW(x, y) (IOC_WSA_IN | (x) | (y))
#define _WSAIORW(x, y) (IOC_WSA_INOUT | (x) | (y))
#define SIO_GET_EXTENSION_FUNCTION_POINTER _WSAIORW(IOC_WS2, 6)

// Socket options that exist only on Windows (SOL_SOCKET level); accepted by setsockopt.
#define SO_UPDATE_ACCEPT_CONTEXT 0x700B
#define SO_UPDATE_CONNECT_CONTEXT 0x7010
#define SO_EXCLUSIVEADDRUSE ((int)(~SO_REUSEADDR))
// A socket bound to port 0 gets its port when it connects, chosen for that destination, and
// may share it with connections to other destinations (as an implicit bind does).
#define SO_REUSE_UNICASTPORT 0x3007

// Winsock error codes (WSAGetLastError after a failed call).
#define WSABASEERR 10000
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEPFNOSUPPORT 10046L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAENETRESET 10052L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTDOWN 10064L
#define WSAEHOSTUNREACH 10065L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAEDISCON 10101L
#define WSASYSCALLFAILURE 10107L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSANO_DATA 11004L
#define WSA_IO_PENDING ERROR_IO_PENDING
#define WSA_IO_INCOMPLETE ERROR_IO_INCOMPLETE
#define WSA_OPERATION_ABORTED ERROR_OPERATION_ABORTED
#define WSA_INVALID_HANDLE ERROR_INVALID_HANDLE
#define WSA_INVALID_PARAMETER ERROR_INVALID_PARAMETER
#define WSA_NOT_ENOUGH_MEMORY ERROR_NOT_ENOUGH_MEMORY

// WSAStartup: checks the requested version (2.x) and counts the start; there is no library to load.
// Windows limits a process's sockets only by memory: the process's soft limit of descriptors
// (RLIMIT_NOFILE, 1,024 by default) is raised to its hard limit, as far as the system lets it.
int WSAStartup(WORD version_requested, LPWSADATA data);
// WSACleanup: counts the start down; sockets stay usable (Linux needs no clean-up).
int WSACleanup();
// WSAGetLastError / WSASetLastError: the thread's last error, the same value as GetLastError.
int WSAGetLastError();
void WSASetLastError(int error);

// WSASocketW: a new socket (AF_INET or AF_INET6; SOCK_STREAM or SOCK_DGRAM); protocol_info and
// group must be null/0. Overlapped calls work whatever the flags say.
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW protocol_info, GROUP group,
                  DWORD flags);
#define WSASocket WSASocketW
// socket() is Linux's own: its descriptor is a valid SOCKET for every call here.
// closesocket: aborts every queued operation with 995 (through the port, or the drain hook when
// the port is closed), removes the socket from epoll and closes the descriptor.
int closesocket(SOCKET s);
// The calls that Linux also declares (bind, connect, send ...) are templates that only accept a
// SOCKET as first argument, so a call with an int descriptor still reaches Linux's own function
// and a call with a SOCKET reaches ours without ambiguity. Each forwards to win32::ws.
namespace win32::ws {
int shutdown(SOCKET s, int how);
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
int connect(SOCKET s, const struct sockaddr* name, int namelen);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
int getpeername(SOCKET s, struct sockaddr* name, int* namelen);
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
}  // namespace win32::ws

#define KESTRUN_WS_SOCKET_ONLY(S) std::enable_if_t<std::is_same_v<S, SOCKET>, int> = 0
#define KESTRUN_WS_SOCKET_LEN(S, L) \
  std::enable_if_t<std::is_same_v<S, SOCKET> && std::is_integral_v<L>, int> = 0

// shutdown: shutdown(2); SD_SEND also makes later overlapped sends fail with WSAESHUTDOWN.
template <class S, KESTRUN_WS_SOCKET_ONLY(S)>
inline int shutdown(S s, int how) { return win32::ws::shutdown(s, how); }
// bind / listen / connect / getsockname / getpeername: the Linux calls with WSA error codes.
// connect on a UDP socket sets its peer; on a TCP socket it blocks until connected.
template <class S, class L, KESTRUN_WS_SOCKET_LEN(S, L)>
inline int bind(S s, const struct sockaddr* name, L namelen) { return win32::ws::bind(s, name, int(namelen)); }
template <class S, KESTRUN_WS_SOCKET_ONLY(S)>
inline int listen(S s, int backlog) { return win32::ws::listen(s, backlog); }
template <class S, class L, KESTRUN_WS_SOCKET_LEN(S, L)>
inline int connect(S s, const struct sockaddr* name, L namelen) { return win32::ws::connect(s, name, int(namelen)); }
template <class S, KESTRUN_WS_SOCKET_ONLY(S)>
inline int getsockname(S s, struct sockaddr* name, int* namelen) { return win32::ws::getsockname(s, name, namelen); }
template <class S, KESTRUN_WS_SOCKET_ONLY(S)>
inline int getpeername(S s, struct sockaddr* name, int* namelen) { return win32::ws::getpeername(s, name, namelen); }
// accept: blocking accept(2) of a connection (a plain socket, not attached to any port).
template <class S, KESTRUN_WS_SOCKET_ONLY(S)>
inline SOCKET accept(S s, struct sockaddr* addr, int* addrlen) { return win32::ws::accept(s, addr, addrlen); }
// setsockopt / getsockopt: the Linux options; SO_UPDATE_ACCEPT_CONTEXT and
// SO_UPDATE_CONNECT_CONTEXT are accepted and do nothing (Linux sockets need no update);
// SO_EXCLUSIVEADDRUSE on a WSASocket socket makes its bind fail (WSAEADDRINUSE) while any other
// socket holds the address, connections in TIME_WAIT included;
// SO_REUSE_UNICASTPORT is IP_BIND_ADDRESS_NO_PORT (the port is picked at connect);
// SO_RCVTIMEO / SO_SNDTIMEO take a DWORD of milliseconds as on Windows; a one-byte BOOL is
// widened. Linux doubles SO_RCVBUF/SO_SNDBUF internally; getsockopt reports the doubled value.
// SO_ERROR is reported as a WSA code.
template <class S, class L, KESTRUN_WS_SOCKET_LEN(S, L)>
inline int setsockopt(S s, int level, int optname, const char* optval, L optlen) {
  return win32::ws::setsockopt(s, level, optname, optval, int(optlen));
}
template <class S, KESTRUN_WS_SOCKET_ONLY(S)>
inline int getsockopt(S s, int level, int optname, char* optval, int* optlen) {
  return win32::ws::getsockopt(s, level, optname, optval, optlen);
}
// ioctlsocket: FIONBIO (non-blocking mode for the plain calls) and FIONREAD. The argument is an
// unsigned long here (Windows: a 32-bit u_long).
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);
// send / recv / sendto / recvfrom: the plain blocking calls (MSG_NOSIGNAL added to sends).
template <class S, class L, KESTRUN_WS_SOCKET_LEN(S, L)>
inline int send(S s, const char* buf, L len, int flags) { return win32::ws::send(s, buf, int(len), flags); }
template <class S, class L, KESTRUN_WS_SOCKET_LEN(S, L)>
inline int recv(S s, char* buf, L len, int flags) { return win32::ws::recv(s, buf, int(len), flags); }
template <class S, class L, class T, KESTRUN_WS_SOCKET_LEN(S, L)>
inline int sendto(S s, const char* buf, L len, int flags, const struct sockaddr* to, T tolen) {
  return win32::ws::sendto(s, buf, int(len), flags, to, int(tolen));
}
template <class S, class L, KESTRUN_WS_SOCKET_LEN(S, L)>
inline int recvfrom(S s, char* buf, L len, int flags, struct sockaddr* from, int* fromlen) {
  return win32::ws::recvfrom(s, buf, int(len), flags, from, fromlen);
}

// WSASend: sends the buffers. Overlapped: 0 when done at once (packet queued), SOCKET_ERROR with
// WSA_IO_PENDING when parked (a stream send completes when every byte is in the kernel), or
// SOCKET_ERROR with the error (nothing queued). Without OVERLAPPED: a blocking send.
// Completion routines are not supported (WSAEOPNOTSUPP).
int WSASend(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_sent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// WSASendTo: as WSASend, one datagram to `to`.
int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_sent, DWORD flags,
              const struct sockaddr* to, int tolen, LPWSAOVERLAPPED overlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// WSARecv: receives into the buffers. TCP: 0 bytes means the peer closed; a reset fails
// (WSAECONNRESET at once, ERROR_NETNAME_DELETED through the port). UDP: one datagram per
// operation (an empty datagram completes with 0 bytes; a longer one is cut and fails with
// WSAEMSGSIZE / ERROR_MORE_DATA). Several receives may be outstanding; data fills the oldest.
// *flags is read (MSG_PEEK is not supported) and set to 0 for an at-once completion.
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_received,
            LPDWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// WSARecvFrom: as WSARecv for a datagram, and writes the sender into *from / *fromlen (which
// must stay valid until completion, as on Windows).
int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_received,
                LPDWORD flags, struct sockaddr* from, LPINT fromlen, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// WSAIoctl: SIO_GET_EXTENSION_FUNCTION_POINTER (WSAID_CONNECTEX, WSAID_ACCEPTEX,
// WSAID_GETACCEPTEXSOCKADDRS), SIO_UDP_CONNRESET (BOOL; Linux reports ICMP errors on connected
// UDP sockets only, so TRUE on an unconnected socket changes nothing) and SIO_KEEPALIVE_VALS
// (tcp_keepalive: TCP_KEEPIDLE/TCP_KEEPINTVL in whole seconds, rounded up). Synchronous only.
int WSAIoctl(SOCKET s, DWORD control_code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
             DWORD out_size, LPDWORD bytes_returned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// Socket notifications: a socket's readiness reported through the completion port it is attached
// to, as a packet with the registration's completion key, no OVERLAPPED (lpOverlapped NULL) and
// the events in dwNumberOfBytesTransferred (SocketNotificationRetrieveEvents).
typedef struct SOCK_NOTIFY_REGISTRATION {
  SOCKET socket;
  PVOID completionKey;
  WORD eventFilter;   // SOCK_NOTIFY_REGISTER_EVENT_* bits
  BYTE operation;     // SOCK_NOTIFY_OP_*
  BYTE triggerFlags;  // SOCK_NOTIFY_TRIGGER_*
  DWORD registrationResult;
} SOCK_NOTIFY_REGISTRATION;
#define SOCK_NOTIFY_REGISTER_EVENT_NONE 0x00
#define SOCK_NOTIFY_REGISTER_EVENT_IN 0x01
#define SOCK_NOTIFY_REGISTER_EVENT_OUT 0x02
#define SOCK_NOTIFY_REGISTER_EVENT_HANGUP 0x04
#define SOCK_NOTIFY_EVENT_IN SOCK_NOTIFY_REGISTER_EVENT_IN
#define SOCK_NOTIFY_EVENT_OUT SOCK_NOTIFY_REGISTER_EVENT_OUT
#define SOCK_NOTIFY_EVENT_HANGUP SOCK_NOTIFY_REGISTER_EVENT_HANGUP
#define SOCK_NOTIFY_EVENT_ERR 0x40
#define SOCK_NOTIFY_EVENT_REMOVE 0x80
#define SOCK_NOTIFY_OP_NONE 0x00
#define SOCK_NOTIFY_OP_ENABLE 0x01
#define SOCK_NOTIFY_OP_DISABLE 0x02
#define SOCK_NOTIFY_OP_REMOVE 0x04
#define SOCK_NOTIFY_TRIGGER_ONESHOT 0x01
#define SOCK_NOTIFY_TRIGGER_PERSISTENT 0x02
#define SOCK_NOTIFY_TRIGGER_LEVEL 0x04
#define SOCK_NOTIFY_TRIGGER_EDGE 0x08
#define SocketNotificationRetrieveEvents(notification) ((notification)->dwNumberOfBytesTransferred)
// ProcessSocketNotifications: registers each socket (attached to `port` already) for
// notifications, setting each registrationResult. Here: SOCK_NOTIFY_OP_ENABLE with
// SOCK_NOTIFY_TRIGGER_ONESHOT | SOCK_NOTIFY_TRIGGER_LEVEL (one packet as soon as an event of the
// filter, or an error, holds, also at once when one does already; then none until enabled
// again), SOCK_NOTIFY_OP_DISABLE and SOCK_NOTIFY_OP_REMOVE; a registered socket's removal (or its
// closesocket) sends a last packet with SOCK_NOTIFY_EVENT_REMOVE. HANGUP is Linux's hang-up (both
// directions ended, or a reset), ERR a pending error (a reset). completion_count must be 0 (dequeue
// with GetQueuedCompletionStatus(Ex)). ERROR_SUCCESS, or the first registration's failure.
DWORD ProcessSocketNotifications(HANDLE port, UINT registration_count, SOCK_NOTIFY_REGISTRATION* registrations,
                                 UINT timeout_ms, ULONG completion_count, OVERLAPPED_ENTRY* completion_entries,
                                 UINT* received_entry_count);
// WSAGetOverlappedResult: the result stored in a completed OVERLAPPED (no waiting here:
// WSA_IO_INCOMPLETE while it is pending). Errors are reported as WSA codes.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, LPDWORD bytes, BOOL wait,
                            LPDWORD flags);
