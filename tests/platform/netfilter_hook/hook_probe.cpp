// A small program run with nfhook.so preloaded by hook_test.cpp: each case uses the socket
// calls one way and prints "ok <case> <details>" or "fail <case> <reason>".
//   hook_probe nonblocking A:P | udp-connected A:P | udp-unconnected A:P | short-buffer A:P |
//              poll A:P | epoll A:P | fork A:P | icmp A | icmp-options A
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in parse(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::string t = text;
  size_t colon = t.rfind(':');
  a.sin_port = htons(colon == std::string::npos ? 0 : static_cast<uint16_t>(atoi(t.c_str() + colon + 1)));
  inet_pton(AF_INET, t.substr(0, colon).c_str(), &a.sin_addr);
  return a;
}

std::string text(const sockaddr_in& a) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return std::string(t) + ":" + std::to_string(ntohs(a.sin_port));
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

int fail(const char* name, const char* why) {
  printf("fail %s %s errno=%s\n", name, why, strerror(errno));
  return 1;
}

int nonblocking(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno != EINPROGRESS) return fail("nonblocking", "connect");
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 5000) != 1) return fail("nonblocking", "poll");
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail("nonblocking", "so_error");
  sockaddr_in peer{};
  len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (send(fd, "abc", 3, MSG_NOSIGNAL) != 3 || !readable(fd, 5000)) return fail("nonblocking", "send");
  char back[3];
  if (recv(fd, back, 3, MSG_WAITALL) != 3 || memcmp(back, "abc", 3) != 0) return fail("nonblocking", "echo");
  printf("ok nonblocking peer=%s\n", text(peer).c_str());
  close(fd);
  return 0;
}

int udp_connected(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return fail("udp-connected", "connect");
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (send(fd, "one", 3, 0) != 3 || !readable(fd, 5000)) return fail("udp-connected", "send");
  char back[16];
  ssize_t n = recv(fd, back, sizeof back, 0);
  if (write(fd, "two!", 4) != 4 || !readable(fd, 5000)) return fail("udp-connected", "write");
  ssize_t m = read(fd, back + 3, sizeof back - 3);
  printf("ok udp-connected peer=%s got=%.*s\n", text(peer).c_str(), static_cast<int>(n + m), back);
  close(fd);
  return 0;
}

int udp_unconnected(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (sendto(fd, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 5 || !readable(fd, 5000))
    return fail("udp-unconnected", "sendto");
  char back[16];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &len);
  printf("ok udp-unconnected from=%s got=%.*s\n", text(from).c_str(), static_cast<int>(n), back);
  close(fd);
  return 0;
}

int short_buffer(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  char big[100];
  for (int i = 0; i < 100; ++i) big[i] = static_cast<char>('a' + i % 26);
  if (sendto(fd, big, sizeof big, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 100 || !readable(fd, 5000))
    return fail("short-buffer", "sendto");
  char small[10];
  iovec iov{small, sizeof small};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  ssize_t n = recvmsg(fd, &m, 0);
  printf("ok short-buffer n=%zd trunc=%d got=%.*s\n", n, (m.msg_flags & MSG_TRUNC) ? 1 : 0, static_cast<int>(n), small);
  close(fd);
  return 0;
}

int poll_wakeup(const sockaddr_in& to, bool use_epoll) {
  const char* name = use_epoll ? "epoll" : "poll";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (sendto(fd, "wake", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 4) return fail(name, "sendto");
  bool woke = false;
  if (use_epoll) {
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    epoll_event out{};
    woke = epoll_wait(ep, &out, 1, 5000) == 1 && out.data.fd == fd;
    close(ep);
  } else {
    woke = readable(fd, 5000);
  }
  char back[8];
  ssize_t n = woke ? recv(fd, back, sizeof back, MSG_DONTWAIT) : -1;
  printf("%s %s n=%zd\n", woke && n == 4 ? "ok" : "fail", name, n);
  close(fd);
  return woke ? 0 : 1;
}

int forked(const sockaddr_in& to) {
  pid_t child = fork();
  if (child == 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char back[2];
    bool ok = rc == 0 && send(fd, "ch", 2, MSG_NOSIGNAL) == 2 && recv(fd, back, 2, MSG_WAITALL) == 2;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  char back[2];
  bool ok = rc == 0 && send(fd, "pa", 2, MSG_NOSIGNAL) == 2 && recv(fd, back, 2, MSG_WAITALL) == 2;
  printf("%s fork child=%d parent=%d child_pid=%d\n", ok && WEXITSTATUS(status) == 0 ? "ok" : "fail",
         WEXITSTATUS(status) == 0 ? 1 : 0, ok ? 1 : 0, static_cast<int>(child));
  close(fd);
  return ok ? 0 : 1;
}

int icmp(const sockaddr_in& to, bool with_options) {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return fail("icmp", "socket");
  if (with_options) {
    // Record route with room for two addresses (11 bytes; the kernel pads to 12).
    unsigned char rr[11] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    if (setsockopt(fd, IPPROTO_IP, IP_OPTIONS, rr, sizeof rr) != 0) return fail("icmp", "setsockopt");
    // A malformed option is refused as without the hook.
    unsigned char bad[4] = {7, 40, 4, 0};
    if (setsockopt(fd, IPPROTO_IP, IP_OPTIONS, bad, sizeof bad) == 0) return fail("icmp", "bad options taken");
  }
  unsigned char msg[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 7, 'p', 'r', 'o', 'b', 'e', '!', '!', '!'};
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof msg; i += 2) sum += static_cast<uint32_t>(msg[i] << 8 | msg[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  msg[2] = static_cast<unsigned char>(~sum >> 8);
  msg[3] = static_cast<unsigned char>(~sum);
  if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof msg ||
      !readable(fd, 5000))
    return fail("icmp", "sendto");
  unsigned char back[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &len);
  bool reply = n == sizeof msg && back[0] == 0 && back[7] == 7 && memcmp(back + 8, msg + 8, 8) == 0;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  printf("%s icmp from=%s n=%zd\n", reply ? "ok" : "fail", ip, n);
  close(fd);
  return reply ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) return 2;
  std::string c = argv[1];
  sockaddr_in to = parse(argv[2]);
  if (c == "nonblocking") return nonblocking(to);
  if (c == "udp-connected") return udp_connected(to);
  if (c == "udp-unconnected") return udp_unconnected(to);
  if (c == "short-buffer") return short_buffer(to);
  if (c == "poll") return poll_wakeup(to, false);
  if (c == "epoll") return poll_wakeup(to, true);
  if (c == "fork") return forked(to);
  if (c == "icmp") return icmp(to, false);
  if (c == "icmp-options") return icmp(to, true);
  return 2;
}
