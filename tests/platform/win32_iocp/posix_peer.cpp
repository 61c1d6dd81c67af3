#include "posix_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace peer {
namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) Die("getsockname");
  return ntohs(a.sin_port);
}

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 512) != 0)
    Die("peer listen");
  *port = LocalPort(fd);
  return fd;
}

int Accept(int listener) {
  pollfd ready{listener, POLLIN, 0};
  if (poll(&ready, 1, 20000) != 1) Die("peer accept: nobody connected within 20 s");
  int fd;
  do {
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Die("peer accept");
  return fd;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("peer connect");
  return fd;
}

void SendAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("peer send");
    }
    p += n;
    len -= size_t(n);
  }
}

bool RecvAll(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

std::string RecvToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

void Close(int fd) { close(fd); }

void SetRecvBuffer(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) Die("SO_RCVBUF");
}

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

int UdpOpen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("peer udp");
  *port = LocalPort(fd);
  return fd;
}

void UdpSendTo(int fd, uint16_t port, const void* data, size_t len) {
  sockaddr_in a = Loopback(port);
  if (sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != ssize_t(len))
    Die("peer sendto");
}

int UdpRecv(int fd, void* data, size_t len, uint16_t* from_port) {
  sockaddr_in a{};
  socklen_t alen = sizeof(a);
  ssize_t n = recvfrom(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), &alen);
  if (n < 0) Die("peer recvfrom");
  if (from_port) *from_port = ntohs(a.sin_port);
  return int(n);
}

uint16_t ClosedUdpPort() {
  uint16_t port;
  int fd = UdpOpen(&port);
  close(fd);
  return port;
}

uint16_t ClosedTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("peer tcp port");
  uint16_t port = LocalPort(fd);
  close(fd);
  return port;
}

}  // namespace peer
