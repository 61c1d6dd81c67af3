// Plain POSIX socket peers for the pool tests: written on the Linux calls directly, independent
// of the completion layer and the pools under test.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace peer {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
inline int tcp_listener(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 512);
  *port = local_port(fd);
  return fd;
}

inline int tcp_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// The next connection, or -1 when none came within 20 s (a connect that failed must not hang
// the test).
inline int tcp_accept(int listener) {
  pollfd pfd{listener, POLLIN, 0};
  if (::poll(&pfd, 1, 20000) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::send(fd, static_cast<const void*>(p), len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly len bytes (false on close/error; waits at most 20 s per read).
inline bool read_all(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) return false;
    ssize_t n = ::recv(fd, static_cast<void*>(p), len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// True when the peer closed (read returns 0) within 20 s, after discarding any bytes.
inline bool wait_closed(int fd) {
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) return false;
    ssize_t n = ::recv(fd, static_cast<void*>(buf), sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return errno == ECONNRESET;
  }
}

inline std::vector<char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<char> v(n);
  for (auto& c : v) c = static_cast<char>(rng());
  return v;
}

// UDP socket on 127.0.0.1 with an ephemeral port.
inline int udp_socket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  *port = local_port(fd);
  return fd;
}

// Receives one datagram within 20 s; -1 on time-out.
inline ssize_t udp_recv(int fd, void* buf, size_t len, uint16_t* from_port = nullptr) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 20000) <= 0) return -1;
  sockaddr_in from{};
  socklen_t flen = sizeof(from);
  ssize_t n = ::recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (from_port) *from_port = ntohs(from.sin_port);
  return n;
}

}  // namespace peer
