// A small program run with nfhook.so preloaded (or, to compare, without it) by the hook's tests:
// each case uses the socket calls one way and prints "ok <case> <details>" or "fail <case>
// <reason>" (or, where the case reports a result either way, one line of figures).
//   hook_probe nonblocking A:P | udp-connected A:P | udp-unconnected A:P | short-buffer A:P |
//              poll A:P | epoll A:P | fork A:P | icmp A | icmp-options A
//              ipv6-tcp A:P | ipv6-udp A:P            (A:P may be "[v6]:port")
//              ipv6-spellings [v6]:P...  (one IPv6 socket: a datagram to each and its reply's source)
//              length <call> <addrlen> A:P            (connect-tcp, connect-udp, sendto-udp,
//                                                      connect-udp6, sendto-udp6, sendto-v6-on-v4)
//              big A:P <bytes> | fastopen A:P | sendmmsg A:P | dup-udp A:P <how> |
//              dup-tcp A:P <how> (waits for a line on stdin between the closes) | udp-threads A:P
//              thread-ends A:P <threads> (threads one after the other, each a round trip)
//              udp-burst A:P <n> (prints "sent <n>" once the burst is out, then reads its echoes,
//              then n round trips one at a time)
//              forged A:P (prints "ready port=N", waits for a line, then receives)
//              res-query NAME [SERVER] | res-send NAME | getaddrinfo NAME <inet|inet6|inet6-mapped> |
//              gethostbyaddr A
//              stall-call <connect|send|getaddrinfo> A:P|NAME | stall-retry A:P L:P |
//              stall-threads A:P L:P | stall-fork A:P L:P (wait for a line before the second part)
//              dup2-escape A:P | forge PORT UID SECRET|raw PAYLOAD (run without the hook)
//              closed-behind UDP_A:P TCP_A:P <how> (prints "listening port=N", accepts one peer)
//              reuse-race TCP_A:P <how> <rounds> (prints "listening port=N"; each round waits for a
//              line, then accepts four peers onto numbers it freed while a connect waits)
//              burst-frees UDP_A:P <how> <threads> (threads' first datagrams at once while the main
//              thread frees numbers over and over)
//              forged-high A:P <how> (as forged, on a descriptor numbered 16384 or above)
//              nb-stall <send|send-dontwait|connect|udp-connect> A:P (waits for a line before its
//              last call)
//              nb-after-stall A:P <n> (a blocking connect; after a line, n non-blocking ones at once)
//              vfork-close A:P <close_range|closefrom|close-each>
//              big-exact A:P <bytes> (a datagram to an echo peeked, read whole, then one read short)
//              big-replies A:P [-]<n>[@port]... (asks the test's handler for a datagram of n bytes
//              from that port and reads until it comes, one after the other; "-": expect none)
//              forge-source PORT SECRET (run without the hook: a source announcement, then a bare
//              datagram from the same socket)
//              bare-held A:P <n>[@port]... (as big-replies, then "ready port=N" and commands
//              "check <n>" and "ask <req>", one a line)
//              forge-from UID TO_PORT[,TO_PORT...] FROM_PORT <bytes>... [lines] (run without the hook:
//              datagrams from 127.0.0.1:FROM_PORT as that user; with "lines", again for each line)
//              readers A:P <threads> <buffer> <count> <n>[,<n>...] [<sockets> <paced|burst>] (threads
//              reading each socket, each into <buffer> bytes, while count datagrams of those sizes in
//              turn come to each from ports of their own; a burst waits for a line before asking and
//              for another before reading)
//              held-announcement A:P <ms> (one thread's receive is held up once it has taken the
//              announcement of a bare datagram off the queue, while another reads the datagram and,
//              <ms> later, a stranger's long one)
//              signal-locks <dup2|fork> <rounds> (SIGUSR1, whose handler closes and copies
//              descriptors, arrives throughout)
//              signal-send TCP_A:P UDP_A:P (a connect waits; after a line, a signal handler's send;
//              after another line, the connect's end)
//              signal-heap TCP_A:P UDP_A:P <malloc|compute> <threads> <rounds> (SIGUSR1, whose
//              handler sends, receives, closes, copies and connects, interrupts threads busy in the
//              allocator or computing; what the hook allocates in the handler is counted)
//              cancel <close|sendto> A:P <rounds> | cancel-waiting A:P (after a line, the waiting
//              thread is cancelled)
//              failed-dup2 A:P | low-numbers A:P <dup2|first-request> | connect-echo A:P
//              stopped-filter A:P (sends while the test keeps the filter stopped past the time-out)
//              eintr <connect|sendto> A:P <sigaction|sigaction-interrupt|signal|siginterrupt> <ms>
//              (a signal while the call waits for the filter)
//              close-storm <threads> <rounds> <ceiling ms> (dup2 and fork while threads close sockets)
//              linger-close UDP_A:P TCP_A:P <seconds> <close|dup2|dup3|close_range|closefrom>[-accepted] (calls
//              of other threads while one drops a socket that lingers; then a signal to that one)
//              double-close A:P <close|close_range> (two threads close one number while a new
//              thread's first request connects to the filter)
//              many-lingering A:P <close_range|closefrom> (sockets that linger among others and the
//              hook's own, all closed at once)
//              cancel-handler <close|dup2|sendto> A:P <rounds> (cancelled while a handler makes them)
//              raw-reader <recv|recvfrom|recvmsg|recvmmsg|read|readv> A:P (a thread receives before
//              the first send makes the socket fed: prints "sent port=N", then what it got)
//              storm <connect|first-send> A:P <n> <interval_us> (n connects or first datagrams to an
//              echo under a timer signal without SA_RESTART, retried on EINTR as CPython does)
//              storm-sends A:P <n> <interval_us> (n requests "8@<10000+i>" on one socket under the
//              same timer; prints "sent", waits for a line, then counts the replies)
//              cancel-busy-recv A:P <rounds> (a thread reading a busy socket is cancelled while
//              its handlers recv, sendmsg, close and dup2)
//              jump-connect A:P <jumps> <forks> (a SIGALRM handler jumps out of held connects)
//              altstack A:P <size> <rounds> (a handler on a size-byte alternate stack sends)
//              plain-receives - (a socket never fed takes datagrams through every receive call)
//              jump-flood A:P (a jump out of a receive, then a flood from another user: prints
//              "ready port=N", waits for a line once the flood is out)
//              late-reader <call> A:P <buffer> <ask>[,...] <before|during> (the same with the test's
//              filter answering: replies of each size, checked as the kernel would give them)
//              stale-numbers <-|A:P> (UDP sockets closed where the hook does not see it, fed by the
//              echo A:P first; pipes, eventfds, files and unix sockets at their numbers)
//              close-race A:P <rounds> (a first send while another thread closes the socket; a pipe
//              or a unix stream socket at the number after)
//              jump-first TCP_A:P UDP_A:P <n> (a jump out of the process's first connect, then n
//              exchanges from deeper frames and another thread's first)
//              waiting-steal A:P <socket|pair|dup2> <stranger|burst> (a receive waiting on a fed
//              socket while another file takes its number)
//              stale-streams <-|A:P> | stale-datagrams <-|A:P> (a stream or another UDP socket at the
//              number of a UDP socket closed unseen)
//              connect-replaced A:P <socket|dup2|none> (a connect's socket closed while its decision
//              waits: after "go", "replaced"; the test then releases the decision)
//              self-passed A:P <burst|late> <original|copy> (a fed socket passed to the process itself,
//              one of its numbers closed while replies are on their way)
//              first-look-race A:P <sendto|connect> <pipe|eventfd|pair|socket> (another file put at
//              the number right after a first call's look at its socket) | close-race-pairs A:P
//              <pairs> <rounds> (the same race unpaused)
//              handoff A:P <exec|scm> (a reply on its way as the socket goes to another holder)
//              waiting-late A:P <close|dup2> | daemon-child A:P (a reply on its way to a receive
//              waiting on a number that goes, and to a daemon's child)
//              churn A:P <threads> <seconds> <close|raw|connected|bound> (sockets made, used five times, closed)
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dirent.h>
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <linux/userfaultfd.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datagram_pattern.h"

// Every allocation goes to glibc's allocator; those a thread asks for while `t_heap_watch` is set
// (in signal-heap's handler) are counted, frees too: the calls a handler makes must not touch the
// allocator, whose locks the thread the handler interrupted may hold.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
constinit thread_local bool t_heap_watch = false;
std::atomic<int> g_heap_calls{0};

extern "C" void* malloc(size_t n) {
  if (t_heap_watch) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (t_heap_watch) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  if (t_heap_watch) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
  if (t_heap_watch && p) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
  __libc_free(p);
}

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

// Waits for a reply; HOOK_PROBE_WAIT_MS shortens every such wait (for runs that expect none).
bool readable(int fd, int ms) {
  static const char* cap = getenv("HOOK_PROBE_WAIT_MS");
  if (cap && atoi(cap) < ms) ms = atoi(cap);
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A socket of `type` bound to 127.0.0.1 at a port the kernel picks (listening, for a stream), its
// address in `at`; -1 when that fails.
int loopback_socket(int type, sockaddr_in& at) {
  int fd = socket(AF_INET, type, 0);
  at = sockaddr_in{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0) || getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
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

// ---- helpers for the cases below ----

// "a.b.c.d:port" or "[v6]:port".
socklen_t parse_any(const std::string& t, sockaddr_storage& out) {
  memset(&out, 0, sizeof out);
  size_t colon = t.rfind(':');
  uint16_t port = htons(colon == std::string::npos ? 0 : static_cast<uint16_t>(atoi(t.c_str() + colon + 1)));
  if (!t.empty() && t[0] == '[') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    inet_pton(AF_INET6, t.substr(1, t.find(']') - 1).c_str(), &in6->sin6_addr);
    return sizeof *in6;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = port;
  inet_pton(AF_INET, t.substr(0, colon).c_str(), &in->sin_addr);
  return sizeof *in;
}

std::string text_any(const sockaddr_storage& a) {
  char t[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &in6.sin6_addr, t, sizeof t);
    return "[" + std::string(t) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  auto& in = reinterpret_cast<const sockaddr_in&>(a);
  inet_ntop(AF_INET, &in.sin_addr, t, sizeof t);
  return std::string(t) + ":" + std::to_string(ntohs(in.sin_port));
}

const char* errname(int e) {
  const char* n = strerrorname_np(e);
  return n ? n : "?";
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The hook's count of dropped datagrams; -1 without the hook.
long long dropped() {
  auto fn = reinterpret_cast<unsigned long long (*)()>(dlsym(RTLD_DEFAULT, "nfhook_dropped_datagrams"));
  return fn ? static_cast<long long>(fn()) : -1;
}

// Waits for one line on standard input (the test's go-ahead).
void wait_line() {
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
}

// One TCP round trip of `what` on a connected socket.
bool echoes(int fd, const char* what) {
  size_t n = strlen(what);
  char back[64] = {};
  return send(fd, what, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n) && readable(fd, 5000) &&
         recv(fd, back, n, MSG_WAITALL) == static_cast<ssize_t>(n) && memcmp(back, what, n) == 0;
}

// ---- IPv6 ----

int ipv6_tcp(const std::string& target) {
  sockaddr_storage to;
  socklen_t len = parse_any(target, to);
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    printf("fail ipv6-tcp errno=%s\n", errname(errno));
    return 1;
  }
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
  if (!echoes(fd, "six")) return fail("ipv6-tcp", "echo");
  printf("ok ipv6-tcp peer=%s\n", text_any(peer).c_str());
  close(fd);
  return 0;
}

int ipv6_udp(const std::string& target) {
  sockaddr_storage to;
  socklen_t len = parse_any(target, to);
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (sendto(fd, "six", 3, 0, reinterpret_cast<sockaddr*>(&to), len) != 3) {
    printf("fail ipv6-udp errno=%s\n", errname(errno));
    return 1;
  }
  if (!readable(fd, 5000)) return fail("ipv6-udp", "no reply");
  char back[16] = {};
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  printf("ok ipv6-udp from=%s got=%.*s\n", text_any(from).c_str(), static_cast<int>(n), back);
  close(fd);
  return 0;
}

// One IPv6 socket sends "six" to each target in turn and reads the reply: each reply's source.
int ipv6_spellings(const std::vector<std::string>& targets) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  std::string got = "ipv6-spellings";
  for (const std::string& target : targets) {
    sockaddr_storage to;
    socklen_t len = parse_any(target, to);
    if (sendto(fd, "six", 3, 0, reinterpret_cast<sockaddr*>(&to), len) != 3) return fail("ipv6-spellings", "sendto");
    if (!readable(fd, 5000)) return fail("ipv6-spellings", "no reply");
    char back[16];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    if (recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &flen) != 3)
      return fail("ipv6-spellings", "recvfrom");
    got += " " + text_any(from);
  }
  printf("%s\n", got.c_str());
  close(fd);
  return 0;
}

// ---- address lengths ----

// `call` with the address given `addrlen` bytes long (in a 256-byte buffer): "rc=0 peerlen=N" or
// "errno=NAME".
int length(const std::string& call, int addrlen, const std::string& target) {
  sockaddr_storage to;
  parse_any(target, to);
  alignas(sockaddr_storage) unsigned char buf[256] = {};
  int fd = -1;
  int rc = -1;
  if (call == "connect-tcp" || call == "connect-udp" || call == "sendto-udp") {
    fd = socket(AF_INET, call == "connect-tcp" ? SOCK_STREAM : SOCK_DGRAM, 0);
    memcpy(buf, &to, sizeof(sockaddr_in));
  } else if (call == "connect-udp6" || call == "sendto-udp6") {
    // The destination as a v4-mapped IPv6 address.
    fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = reinterpret_cast<sockaddr_in&>(to).sin_port;
    in6.sin6_addr.s6_addr[10] = in6.sin6_addr.s6_addr[11] = 0xFF;
    memcpy(in6.sin6_addr.s6_addr + 12, &reinterpret_cast<sockaddr_in&>(to).sin_addr, 4);
    memcpy(buf, &in6, sizeof in6);
  } else if (call == "sendto-v6-on-v4") {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = reinterpret_cast<sockaddr_in&>(to).sin_port;
    in6.sin6_addr = in6addr_loopback;
    memcpy(buf, &in6, sizeof in6);
  } else {
    return 2;
  }
  auto* a = reinterpret_cast<sockaddr*>(buf);
  if (call.rfind("connect", 0) == 0)
    rc = connect(fd, a, static_cast<socklen_t>(addrlen));
  else
    rc = static_cast<int>(sendto(fd, "x", 1, 0, a, static_cast<socklen_t>(addrlen)));
  if (rc < 0) {
    printf("errno=%s\n", errname(errno));
    return 0;
  }
  if (call.rfind("connect", 0) == 0) {
    alignas(sockaddr_storage) unsigned char peer[256];
    memset(peer, 0xEE, sizeof peer);
    socklen_t plen = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(peer), &plen);
    size_t untouched = 0;
    for (size_t i = plen; i < sizeof peer; ++i) untouched += peer[i] == 0xEE;
    printf("rc=0 peerlen=%u beyond_untouched=%d\n", plen, untouched == sizeof peer - plen ? 1 : 0);
  } else {
    printf("rc=%d\n", rc);
  }
  close(fd);
  return 0;
}

// ---- datagram sizes, Fast Open, batches ----

int big(const sockaddr_in& to, int bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::string data(static_cast<size_t>(bytes), 'b');
  ssize_t n = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    printf("big errno=%s\n", errname(errno));
    return 0;
  }
  std::string back(70000, '\0');
  ssize_t m = readable(fd, 5000) ? recv(fd, back.data(), back.size(), 0) : -1;
  printf("big sent=%zd echoed=%zd\n", n, m);
  close(fd);
  return 0;
}

int fastopen(const std::string& target) {
  sockaddr_storage to;
  socklen_t len = parse_any(target, to);
  int fd = socket(to.ss_family, SOCK_STREAM, 0);
  ssize_t n = sendto(fd, "tfo", 3, MSG_FASTOPEN, reinterpret_cast<sockaddr*>(&to), len);
  if (n != 3) {
    printf("fail fastopen errno=%s\n", errname(errno));
    return 1;
  }
  char back[3];
  if (!readable(fd, 5000) || recv(fd, back, 3, MSG_WAITALL) != 3 || memcmp(back, "tfo", 3) != 0)
    return fail("fastopen", "echo");
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
  // sendmsg with a name takes the same road.
  int fd2 = socket(to.ss_family, SOCK_STREAM, 0);
  iovec iov{const_cast<char*>("msg"), 3};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (sendmsg(fd2, &m, MSG_FASTOPEN) != 3 || !readable(fd2, 5000) || recv(fd2, back, 3, MSG_WAITALL) != 3 ||
      memcmp(back, "msg", 3) != 0)
    return fail("fastopen", "sendmsg");
  printf("ok fastopen peer=%s\n", text_any(peer).c_str());
  close(fd);
  close(fd2);
  return 0;
}

int batches(const std::string& target) {
  sockaddr_storage to;
  socklen_t len = parse_any(target, to);
  int fd = socket(to.ss_family, SOCK_DGRAM, 0);
  char one[] = "a", two[] = "bb", three[] = "ccc";
  iovec out[3] = {{one, 1}, {two, 2}, {three, 3}};
  mmsghdr msgs[3] = {};
  for (int i = 0; i < 3; ++i) {
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = len;
    msgs[i].msg_hdr.msg_iov = &out[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int sent = sendmmsg(fd, msgs, 3, 0);
  if (sent != 3) {
    printf("fail sendmmsg sent=%d errno=%s\n", sent, errname(errno));
    return 1;
  }
  char in[3][16] = {};
  iovec iv[3] = {{in[0], 16}, {in[1], 16}, {in[2], 16}};
  sockaddr_storage from[3] = {};
  mmsghdr got[3] = {};
  for (int i = 0; i < 3; ++i) {
    got[i].msg_hdr.msg_iov = &iv[i];
    got[i].msg_hdr.msg_iovlen = 1;
    got[i].msg_hdr.msg_name = &from[i];
    got[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  int have = 0;
  while (have < 3 && readable(fd, 5000)) {
    int n = recvmmsg(fd, got + have, static_cast<unsigned>(3 - have), MSG_WAITFORONE, nullptr);
    if (n <= 0) break;
    have += n;
  }
  std::string data;
  for (int i = 0; i < have; ++i) data += std::string(in[i], got[i].msg_len) + (i + 1 < have ? "," : "");
  printf("%s sendmmsg sent=%d got=%d data=%s from=%s\n", have == 3 ? "ok" : "fail", sent, have, data.c_str(),
         have ? text_any(from[0]).c_str() : "-");
  close(fd);
  return have == 3 ? 0 : 1;
}

// ---- duplicated descriptors ----

int duplicate(int fd, const std::string& how) {
  if (how == "dup") return dup(fd);
  if (how == "dup2") return dup2(fd, 200) == 200 ? 200 : -1;
  if (how == "dup3") return dup3(fd, 201, O_CLOEXEC) == 201 ? 201 : -1;
  if (how == "fcntl") return fcntl(fd, F_DUPFD_CLOEXEC, 300);
  return -1;
}

// A fed UDP socket duplicated, the original closed: the copy gets the datagram that came for the
// original, and its own, whole.
int dup_udp(const sockaddr_in& to, const std::string& how) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (sendto(fd, "one", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 3 || !readable(fd, 5000))
    return fail("dup-udp", "first");
  int copy = duplicate(fd, how);
  if (copy < 0) return fail("dup-udp", "dup");
  close(fd);
  char first[64] = {}, second[64] = {};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(copy, first, sizeof first, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (sendto(copy, "two", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 3 || !readable(copy, 5000))
    return fail("dup-udp", "second");
  ssize_t m = recv(copy, second, sizeof second, 0);
  printf("ok dup-udp %s from=%s got=%.*s,%.*s\n", how.c_str(), text(from).c_str(), static_cast<int>(n), first,
         static_cast<int>(m), second);
  close(copy);
  return 0;
}

// A filtered TCP connection duplicated, the original closed, then another connection made (its
// decision comes after anything the close told the filter); "between" then waits for a line.
int dup_tcp(const sockaddr_in& to, const std::string& how) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return fail("dup-tcp", "connect");
  int copy = duplicate(fd, how);
  if (copy < 0) return fail("dup-tcp", "dup");
  close(fd);
  int other = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(other, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return fail("dup-tcp", "second");
  printf("between\n");
  wait_line();
  bool ok = echoes(copy, "cp");
  close(copy);
  close(other);
  printf("%s dup-tcp %s\n", ok ? "ok" : "fail", how.c_str());
  return ok ? 0 : 1;
}

// dup2'd copies used to reach `to`: a TCP connect and a UDP send.
int dup2_escape(const sockaddr_in& to) {
  int t = socket(AF_INET, SOCK_STREAM, 0);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  dup2(t, 100);
  dup2(u, 101);
  int rc = connect(100, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int tcp_err = rc == 0 ? 0 : errno;
  ssize_t n = sendto(101, "esc", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int udp_err = n == 3 ? 0 : errno;
  printf("dup2-escape tcp=%s udp=%s\n", tcp_err ? errname(tcp_err) : "sent", udp_err ? errname(udp_err) : "sent");
  return 0;
}


// One UDP socket used by three threads in turn (each thread has its own connection to the filter,
// and the first two have ended before the next begins): one socket to the filter throughout.
int udp_threads(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::string got;
  for (const char* what : {"one", "two"}) {
    std::thread([&] {
      char back[16] = {};
      if (sendto(fd, what, 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 3 && readable(fd, 5000)) {
        ssize_t n = recv(fd, back, sizeof back, 0);
        got += std::string(got.empty() ? "" : ",") + std::string(back, n > 0 ? static_cast<size_t>(n) : 0);
      }
    }).join();
  }
  std::thread([&] { close(fd); }).join();
  printf("%s udp-threads got=%s\n", got == "one,two" ? "ok" : "fail", got.c_str());
  return got == "one,two" ? 0 : 1;
}

// A burst of n numbered datagrams sent without waiting, then their echoes (in order?), then n
// round trips one after the other.
int udp_burst(const sockaddr_in& to, int n) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (int i = 0; i < n; ++i) {
    std::string d = "b" + std::to_string(i);
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(d.size()))
      return fail("udp-burst", "sendto");
  }
  printf("sent %d\n", n);
  bool in_order = true;
  for (int i = 0; i < n; ++i) {
    char back[32];
    if (!readable(fd, 30000)) return fail("udp-burst", "echo");
    ssize_t got = recv(fd, back, sizeof back, 0);
    in_order &= std::string(back, got > 0 ? static_cast<size_t>(got) : 0) == "b" + std::to_string(i);
  }
  for (int i = 0; i < n; ++i) {
    std::string d = "r" + std::to_string(i);
    char back[32];
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(d.size()) ||
        !readable(fd, 30000))
      return fail("udp-burst", "round trip");
    ssize_t got = recv(fd, back, sizeof back, 0);
    in_order &= std::string(back, got > 0 ? static_cast<size_t>(got) : 0) == d;
  }
  printf("%s udp-burst n=%d\n", in_order ? "ok" : "fail", n);
  close(fd);
  return in_order ? 0 : 1;
}

// ---- forged datagrams ----

int forged(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  char back[256] = {};
  if (sendto(fd, "first", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 5 || !readable(fd, 5000) ||
      recv(fd, back, sizeof back, 0) != 5)
    return fail("forged", "first");
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  printf("ready port=%d\n", ntohs(local.sin_port));
  wait_line();  // the forged datagrams are queued now
  if (sendto(fd, "real", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 4) return fail("forged", "send");
  // A peek sees the real one first, and so does the receive after it.
  if (!readable(fd, 5000)) return fail("forged", "nothing");
  sockaddr_in from{};
  len = sizeof from;
  ssize_t peeked = recvfrom(fd, back, sizeof back, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &len);
  std::string p(back, peeked > 0 ? static_cast<size_t>(peeked) : 0);
  ssize_t n = recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &len);
  std::string got(back, n > 0 ? static_cast<size_t>(n) : 0);
  ssize_t more = recv(fd, back, sizeof back, MSG_DONTWAIT);
  printf("got peek=%s data=%s from=%s more=%s dropped=%lld\n", p.c_str(), got.c_str(), text(from).c_str(),
         more < 0 ? errname(errno) : "data", dropped());
  close(fd);
  return 0;
}

// ---- look-ups ----

int res_query_case(const std::string& name, const char* server) {
  if (server) {
    // The resolver pointed at `server` port 53, one quick try (a real resolver would be asked).
    res_init();
    sockaddr_in ns{};
    ns.sin_family = AF_INET;
    ns.sin_port = htons(53);
    inet_pton(AF_INET, server, &ns.sin_addr);
    _res.nsaddr_list[0] = ns;
    _res.nscount = 1;
    _res.retrans = 1;
    _res.retry = 1;
  }
  unsigned char answer[512];
  int n = res_query(name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
  if (n < 0) {
    printf("res-query rc=-1 h_errno=%d\n", h_errno);
    return 0;
  }
  ns_msg msg;
  ns_rr rr;
  std::string addrs;
  if (ns_initparse(answer, n, &msg) == 0) {
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      if (ns_parserr(&msg, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
        char t[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, ns_rr_rdata(rr), t, sizeof t);
        addrs += std::string(addrs.empty() ? "" : ",") + t;
      }
    }
  }
  printf("res-query rc=ok addrs=%s\n", addrs.c_str());
  return 0;
}

int res_send_case(const std::string& name) {
  unsigned char query[512], answer[512];
  int q = res_mkquery(ns_o_query, name.c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr, query, sizeof query);
  if (q < 0) return fail("res-send", "mkquery");
  int n = res_send(query, q, answer, sizeof answer);
  bool same_id = n >= 2 && answer[0] == query[0] && answer[1] == query[1];
  printf("res-send rc=%s same_id=%d\n", n < 0 ? errname(errno) : "ok", same_id ? 1 : 0);
  return 0;
}

int getaddrinfo_case(const std::string& name, const std::string& kind) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = kind == "inet" ? AF_INET : AF_INET6;
  if (kind == "inet6-mapped") hints.ai_flags = AI_V4MAPPED;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), "80", &hints, &res);
  if (rc != 0) {
    printf("getaddrinfo %s rc=%d\n", kind.c_str(), rc);
    return 0;
  }
  std::string addrs;
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage s{};
    memcpy(&s, a->ai_addr, a->ai_addrlen);
    addrs += std::string(addrs.empty() ? "" : ",") + text_any(s);
  }
  freeaddrinfo(res);
  printf("getaddrinfo %s %s\n", kind.c_str(), addrs.c_str());
  return 0;
}

int gethostbyaddr_case(const std::string& addr) {
  in_addr a{};
  inet_pton(AF_INET, addr.c_str(), &a);
  hostent* h = gethostbyaddr(&a, sizeof a, AF_INET);
  printf("gethostbyaddr %s\n", h ? h->h_name : "none");
  return 0;
}

// ---- a filter that does not answer ----

// Two calls of one kind (only the first is printed in full; the hook logs the time-out once).
int stall_call(const std::string& call, const std::string& target) {
  for (int i = 0; i < 2; ++i) {
    int64_t start = now_ms();
    int rc = 0, err = 0;
    if (call == "connect") {
      sockaddr_storage to;
      socklen_t len = parse_any(target, to);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      rc = connect(fd, reinterpret_cast<sockaddr*>(&to), len);
      err = errno;
      close(fd);
    } else if (call == "send") {
      sockaddr_storage to;
      socklen_t len = parse_any(target, to);
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      rc = static_cast<int>(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len));
      err = errno;
      close(fd);
    } else if (call == "getaddrinfo") {
      addrinfo* res = nullptr;
      rc = getaddrinfo(target.c_str(), nullptr, nullptr, &res);
      if (res) freeaddrinfo(res);
    } else {
      return 2;
    }
    long long ms = now_ms() - start;
    if (i == 0) {
      if (call == "getaddrinfo")
        printf("%s rc=%d ms=%lld\n", call.c_str(), rc, ms);
      else
        printf("%s rc=%d errno=%s ms=%lld\n", call.c_str(), rc, rc < 0 ? errname(err) : "-", ms);
    }
  }
  return 0;
}

// A connect the filter never answers fails with ETIMEDOUT; the same socket connects afterwards.
int stall_retry(const std::string& target, const std::string& loop) {
  sockaddr_storage to, lo;
  socklen_t len = parse_any(target, to), llen = parse_any(loop, lo);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), len);
  int first = rc == 0 ? 0 : errno;
  rc = connect(fd, reinterpret_cast<sockaddr*>(&lo), llen);
  int second = rc == 0 ? 0 : errno;
  printf("retry first=%s second=%s\n", first ? errname(first) : "0", second ? errname(second) : "0");
  close(fd);
  return 0;
}

// A thread waits in a connect the filter holds; after the go-ahead another thread connects to
// loopback and closes (or the process forks and the child does), while that wait goes on.
int stall_threads(const std::string& target, const std::string& loop, bool fork_child) {
  sockaddr_storage to, lo;
  socklen_t len = parse_any(target, to), llen = parse_any(loop, lo);
  std::atomic<bool> a_returned{false};
  int a_rc = 0, a_err = 0;
  std::thread a([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    a_rc = connect(fd, reinterpret_cast<sockaddr*>(&to), len);
    a_err = errno;
    a_returned = true;
    close(fd);
  });
  wait_line();
  if (fork_child) {
    pid_t child = fork();
    if (child == 0) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&lo), llen);
      close(fd);
      _exit(rc == 0 ? 0 : 1);
    }
    int status = -1;
    for (int i = 0; i < 6000 && waitpid(child, &status, WNOHANG) == 0; ++i) poll(nullptr, 0, 10);
    bool done = status != -1 && WIFEXITED(status);
    if (!done) {
      kill(child, SIGKILL);  // stuck (a lock the fork left held): it must not outlive the probe
      waitpid(child, nullptr, 0);
    }
    printf("fork child=%d a_returned=%d\n", done ? WEXITSTATUS(status) : -1, a_returned.load() ? 1 : 0);
  } else {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&lo), llen);
    int err = rc == 0 ? 0 : errno;
    close(fd);
    int spare = socket(AF_INET, SOCK_DGRAM, 0);
    int closed = close(spare);
    printf("b-done connect=%s close=%d a_returned=%d\n", err ? errname(err) : "0", closed, a_returned.load() ? 1 : 0);
  }
  a.join();
  printf("a-done rc=%d errno=%s\n", a_rc, a_rc ? errname(a_err) : "-");
  return 0;
}


// Sends 127.0.0.1:PORT a datagram dressed as a filter delivery (source 198.51.100.7:7001, the
// given secret) as user `uid`; "raw" sends the payload bare. Not hooked: it plays the forger.
int forge(int port, int uid, const std::string& secret, const std::string& payload) {
  if (static_cast<uid_t>(uid) != getuid() && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
    return fail("forge", "setuid");
  std::string d;
  if (secret != "raw") {
    unsigned char h[40] = {'N', 'F', 'D', '1'};
    uint16_t family = 2;  // the filter's AF_INET
    memcpy(h + 4, &family, 2);
    uint16_t p = htons(7001);
    memcpy(h + 6, &p, 2);
    inet_pton(AF_INET, "198.51.100.7", h + 8);
    unsigned long long v = strtoull(secret.c_str(), nullptr, 10);
    memcpy(h + 32, &v, 8);
    d.assign(reinterpret_cast<char*>(h), sizeof h);
  }
  d += payload;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(d.size());
  printf("%s forge uid=%d\n", sent ? "ok" : "fail", static_cast<int>(getuid()));
  return sent ? 0 : 1;
}

// ---- descriptors the program closes or reuses behind the hook's back ----

// Every descriptor from 3 up closed the way `how` says (close_range, closefrom, close of each,
// the raw close_range system call), or for "dup2" overwritten with /dev/null (the copies are the
// program's own from then on and go into `kept`).
void close_from_three(const std::string& how, std::vector<int>& kept) {
  if (how == "close_range") {
    close_range(3, ~0U, 0);
  } else if (how == "closefrom") {
    closefrom(3);
  } else if (how == "close-each") {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  } else if (how == "syscall") {
    syscall(SYS_close_range, 3, ~0U, 0);
  } else if (how == "dup2") {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != null && fcntl(fd, F_GETFD) >= 0 && dup2(null, fd) == fd) kept.push_back(fd);
    kept.push_back(null);
  }
}

// A daemon's start: one datagram through the filter (the hook now holds descriptors of its own),
// every descriptor from 3 up closed behind the hook's back, then a listener, a file and an
// accepted peer take the freed numbers. The peer's bytes wait unread while a connect and a
// datagram go through the filter; then they are read and "end" is the answer on that connection.
int closed_behind(const sockaddr_in& udp_to, const sockaddr_in& tcp_to, const std::string& how) {
  int first = socket(AF_INET, SOCK_DGRAM, 0);
  char back[64] = {};
  if (sendto(first, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&udp_to), sizeof udp_to) != 2 ||
      !readable(first, 5000) || recv(first, back, sizeof back, 0) != 2)
    return fail("closed-behind", "first");
  std::vector<int> kept;
  close_from_three(how, kept);
  sockaddr_in a;
  int listener = loopback_socket(SOCK_STREAM, a);
  if (listener < 0) return fail("closed-behind", "listen");
  int file = open("/dev/null", O_RDONLY);
  printf("listening port=%d\n", ntohs(a.sin_port));
  int peer = accept(listener, nullptr, nullptr);
  if (peer < 0 || !readable(peer, 30000)) return fail("closed-behind", "peer");
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  int rc = connect(tcp, reinterpret_cast<const sockaddr*>(&tcp_to), sizeof tcp_to);
  std::string connected = rc == 0 ? (echoes(tcp, "tc") ? "0" : "no-echo") : errname(errno);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  std::string datagram, from_text = "-";
  if (sendto(udp, "dg", 2, 0, reinterpret_cast<const sockaddr*>(&udp_to), sizeof udp_to) != 2) {
    datagram = errname(errno);
  } else if (readable(udp, 5000)) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(udp, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    datagram.assign(back, n > 0 ? static_cast<size_t>(n) : 0);
    from_text = text(from);
  } else {
    datagram = "none";
  }
  char said[64] = {};
  ssize_t n = recv(peer, said, sizeof said, MSG_DONTWAIT);
  std::string peer_text = n >= 0 ? std::string(said, static_cast<size_t>(n)) : errname(errno);
  ssize_t w = send(peer, "end", 3, MSG_NOSIGNAL);
  std::string end = w == 3 ? "3" : errname(errno);
  kept.insert(kept.end(), {listener, file, peer, tcp, udp});
  bool open_all = true;
  for (int fd : kept) open_all &= fcntl(fd, F_GETFD) >= 0;
  printf("closed-behind %s connect=%s udp=%s from=%s peer=%s end=%s open=%d\n", how.c_str(), connected.c_str(),
         datagram.c_str(), from_text.c_str(), peer_text.c_str(), end.c_str(), open_all ? 1 : 0);
  return 0;
}

// Every descriptor from `first` to `last` freed the way `how` says: close_range, a close of each,
// /dev/null put over each open one with dup2 and each of those copies closed, or the raw
// close_range system call; or every one from `first` up (closefrom).
void free_numbers(const std::string& how, int first, int last) {
  if (how == "close_range") {
    close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0);
  } else if (how == "closefrom") {
    closefrom(first);
  } else if (how == "close-each") {
    for (int fd = first; fd <= last; ++fd) close(fd);
  } else if (how == "dup2") {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<int> copies;
    for (int fd = first; fd <= last; ++fd)
      if (fd != null && fcntl(fd, F_GETFD) >= 0 && dup2(null, fd) == fd) copies.push_back(fd);
    for (int fd : copies) close(fd);
    close(null);
  } else if (how == "syscall") {
    syscall(SYS_close_range, first, last, 0);
  }
}

// Rounds of: a thread's TCP connect to `to` waits for the filter's decision (the test holds it)
// while the main thread frees every number from 3 to 998 (`how`, free_numbers) and accepts the
// test's four waiting peers, which take the lowest free numbers; then the decision comes. The
// listener and the connecting socket sit above 998. Each round prints "accepted" once the peers
// are in, then what the connect did ("echoed" after a round trip, or its errno) and how many
// peers' words ("peer words") the program read whole.
int reuse_race(const sockaddr_in& to, const std::string& how, int rounds) {
  constexpr int kPeers = 4;
  constexpr int kListener = 1000, kConnecting = 999;
  sockaddr_in a;
  int listener = loopback_socket(SOCK_STREAM, a);
  if (listener < 0 || dup2(listener, kListener) != kListener) return fail("reuse-race", "listen");
  close(listener);
  printf("listening port=%d\n", ntohs(a.sin_port));
  for (int round = 0; round < rounds; ++round) {
    std::string connected;
    std::thread waiting([&] {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      dup2(s, kConnecting);
      close(s);
      if (connect(kConnecting, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        connected = echoes(kConnecting, "t1") ? "echoed" : "no-echo";
      else
        connected = errname(errno);
      close(kConnecting);
    });
    wait_line();  // the connect waits for the filter; the peers wait in the listener's queue
    free_numbers(how, 3, 998);
    std::vector<int> peers;
    for (int i = 0; i < kPeers && readable(kListener, 30000); ++i) peers.push_back(accept(kListener, nullptr, nullptr));
    printf("accepted\n");
    waiting.join();
    int whole = 0;
    for (int peer : peers) {
      char said[32] = {};
      ssize_t n = readable(peer, 5000) ? recv(peer, said, sizeof said, MSG_DONTWAIT) : -1;
      whole += n == 10 && memcmp(said, "peer words", 10) == 0;
      close(peer);
    }
    printf("round t1=%s peers=%d/%d\n", connected.c_str(), whole, kPeers);
  }
  return 0;
}

// Threads, each with a UDP socket of its own made beforehand, send their first datagram to `to`
// all at once and read its echo, while the main thread frees every number from the lowest free one
// up (`how`, free_numbers), over and over until they are done: the hook makes its connections for
// them meanwhile, and none of those is freed. Prints "burst-frees <how> threads=<n> echoed=<n>".
int burst_frees(const sockaddr_in& to, const std::string& how, int threads) {
  std::vector<int> sockets;
  for (int i = 0; i < threads; ++i) sockets.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int first = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
  close(first);
  const int last = first + 2 * threads + 16;  // beyond every connection the hook makes for them
  std::atomic<int> echoed{0}, done{0};
  std::barrier start(threads + 1);
  std::vector<std::thread> senders;
  for (int i = 0; i < threads; ++i) {
    senders.emplace_back([&, i] {
      int fd = sockets[static_cast<size_t>(i)];
      std::string d = "f" + std::to_string(i);
      char back[32];
      start.arrive_and_wait();
      if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(d.size()) &&
          readable(fd, 30000) && recv(fd, back, sizeof back, 0) == static_cast<ssize_t>(d.size()) &&
          memcmp(back, d.data(), d.size()) == 0)
        ++echoed;
      ++done;
    });
  }
  start.arrive_and_wait();
  while (done.load() < threads) free_numbers(how, first, last);
  for (auto& t : senders) t.join();
  for (int fd : sockets) close(fd);
  printf("burst-frees %s threads=%d echoed=%d\n", how.c_str(), threads, echoed.load());
  return 0;
}

// A UDP socket at a descriptor numbered 16384 or above: made by socket() once every lower number
// is taken ("socket"), moved there by dup2 ("dup2"), or by fcntl(F_DUPFD) to the highest number
// the limit allows ("fcntl"). "skip" when the limit stops short of that.
int high_socket(const std::string& how) {
  constexpr rlim_t kNeeded = 16384 + 64;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  // A hard limit below what the test needs may still be raised by a privileged process.
  if (rl.rlim_max < kNeeded) {
    rlimit raised{kNeeded, kNeeded};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < kNeeded) {
    printf("skip nofile=%llu\n", static_cast<unsigned long long>(rl.rlim_cur));
    return -2;
  }
  if (how == "socket") {
    int null = open("/dev/null", O_RDONLY);
    for (int fd = 3; fd < 16384; ++fd)
      if (fcntl(fd, F_GETFD) < 0) dup2(null, fd);
    return socket(AF_INET, SOCK_DGRAM, 0);
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int fd = -1;
  if (how == "dup2") fd = dup2(s, 16384);
  if (how == "fcntl") fd = fcntl(s, F_DUPFD, static_cast<int>(rl.rlim_cur) - 32);
  close(s);
  return fd;
}

// As "forged", on a socket numbered 16384 or above: the filter's echo arrives whole, a local
// sender's datagrams are dropped.
int forged_high(const sockaddr_in& to, const std::string& how) {
  int fd = high_socket(how);
  if (fd == -2) return 0;
  if (fd < 16384) return fail("forged-high", "descriptor");
  char back[256] = {};
  ssize_t n = -1;
  if (sendto(fd, "first", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 5 && readable(fd, 5000))
    n = recv(fd, back, sizeof back, 0);
  if (n != 5 || memcmp(back, "first", 5) != 0) {
    printf("fail forged-high first n=%zd\n", n);
    return 1;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  printf("ready port=%d\n", ntohs(local.sin_port));
  wait_line();  // the forged datagrams are queued now
  if (sendto(fd, "real", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 4)
    return fail("forged-high", "send");
  if (!readable(fd, 5000)) return fail("forged-high", "nothing");
  sockaddr_in from{};
  len = sizeof from;
  n = recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &len);
  std::string got(back, n > 0 ? static_cast<size_t>(n) : 0);
  ssize_t more = recv(fd, back, sizeof back, MSG_DONTWAIT);
  printf("got data=%s from=%s more=%s dropped=%lld high=%d\n", got.c_str(), text(from).c_str(),
         more < 0 ? errname(errno) : "data", dropped(), fd >= 16384 ? 1 : 0);
  close(fd);
  return 0;
}

// A connected, fed UDP socket, then a vfork child (it shares the program's memory, as a spawning
// library's child does) that closes every descriptor from 3 up before it ends: the program's
// socket and its way to the filter are the program's still (its next datagram, sent to its
// connected peer, comes back whole).
int vfork_close(const sockaddr_in& to, const std::string& how) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  char back[256] = {};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || send(fd, "one", 3, 0) != 3 ||
      !readable(fd, 5000) || recv(fd, back, sizeof back, 0) != 3)
    return fail("vfork-close", "first");
  pid_t child = vfork();
  if (child == 0) {
    if (how == "close_range") close_range(3, ~0U, 0);
    if (how == "closefrom") closefrom(3);
    if (how == "close-each")
      for (int i = 3; i < 1024; ++i) close(i);
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  ssize_t n = -1;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (send(fd, "two", 3, 0) == 3 && readable(fd, 5000))
    n = recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &len);
  printf("vfork-close %s child=%d got=%s from=%s\n", how.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
         n >= 0 ? std::string(back, static_cast<size_t>(n)).c_str() : errname(errno), text(from).c_str());
  close(fd);
  return 0;
}

// ---- non-blocking calls while the filter does not answer ----

// One call of `call` on a fresh socket (non-blocking unless `blocking`): "sent", "connected", an
// errno name, or for a connect that fails after EINPROGRESS "EINPROGRESS/", what SO_ERROR then
// says, "/" and what a second connect says.
std::string one_call(const std::string& call, const sockaddr_in& to, bool blocking) {
  bool tcp = call == "connect";
  int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | (blocking || call == "send-dontwait" ? 0 : SOCK_NONBLOCK);
  int fd = socket(AF_INET, type, 0);
  std::string result;
  if (call == "udp-connect") {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? "connected" : errname(errno);
  } else if (tcp) {
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc == 0) {
      result = "connected";
    } else if (errno != EINPROGRESS) {
      result = errname(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int err = -1;
      socklen_t len = sizeof err;
      if (poll(&p, 1, 30000) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        result = "connected";
      } else {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        result = std::string("EINPROGRESS/") + (err < 0 ? "not-ready" : errname(err)) + "/" +
                 (rc == 0 ? "0" : errname(errno));
      }
    }
  } else {
    int flags = call == "send-dontwait" && !blocking ? MSG_DONTWAIT : 0;
    ssize_t n = sendto(fd, "nb", 2, flags, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    result = n == 2 ? "sent" : errname(errno);
  }
  close(fd);
  return result;
}

// The filter does not answer: a first non-blocking call waits for it until the time-out, four
// more find it known not to answer, a blocking one still waits; after the go-ahead (the filter
// answers again) one more non-blocking call.
int nb_stall(const std::string& call, const sockaddr_in& to) {
  int64_t start = now_ms();
  std::string first = one_call(call, to, false);
  printf("first=%s ms=%lld\n", first.c_str(), static_cast<long long>(now_ms() - start));
  std::string then;
  int64_t slowest = 0;
  for (int i = 0; i < 4; ++i) {
    start = now_ms();
    then += (i ? "," : "") + one_call(call, to, false);
    slowest = std::max(slowest, now_ms() - start);
  }
  printf("then=%s slowest=%lld\n", then.c_str(), static_cast<long long>(slowest));
  start = now_ms();
  std::string blocking = one_call(call, to, true);
  printf("blocking=%s ms=%lld\n", blocking.c_str(), static_cast<long long>(now_ms() - start));
  printf("stalled\n");
  wait_line();
  printf("after=%s\n", one_call(call, to, false).c_str());
  return 0;
}

// A blocking connect that the filter does not answer in time; after the go-ahead (the filter
// answers again) `n` threads at once each make one non-blocking connect. Prints the first's
// result, then each thread's.
int nb_after_stall(const sockaddr_in& to, int n) {
  printf("first=%s\n", one_call("connect", to, true).c_str());
  wait_line();
  std::vector<std::string> results(static_cast<size_t>(n));
  pthread_barrier_t together;
  pthread_barrier_init(&together, nullptr, static_cast<unsigned>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      pthread_barrier_wait(&together);
      results[static_cast<size_t>(i)] = one_call("connect", to, false);
    });
  for (auto& t : threads) t.join();
  pthread_barrier_destroy(&together);
  std::string all;
  for (const std::string& r : results) all += (all.empty() ? "" : ",") + r;
  printf("after=%s\n", all.c_str());
  return 0;
}

// ---- datagrams at the size limit ----

// An n-byte datagram to an echo: peeked into 16 bytes with MSG_TRUNC (which gives its whole
// length), then read whole; a second one read into 100 bytes (cut, MSG_TRUNC set).
int big_exact(const std::string& target, int bytes) {
  sockaddr_storage to;
  socklen_t len = parse_any(target, to);
  int fd = socket(to.ss_family, SOCK_DGRAM, 0);
  std::string data = hook_test::datagram_pattern(static_cast<size_t>(bytes));
  auto send_it = [&] {
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), len) == bytes;
  };
  if (!send_it()) {
    printf("big-exact errno=%s\n", errname(errno));
    return 0;
  }
  if (!readable(fd, 30000)) return fail("big-exact", "no echo");
  char head[16] = {};
  iovec hiov{head, sizeof head};
  msghdr peek_msg{};
  peek_msg.msg_iov = &hiov;
  peek_msg.msg_iovlen = 1;
  ssize_t peek = recvmsg(fd, &peek_msg, MSG_PEEK | MSG_TRUNC);
  bool peek_exact = peek >= 16 && memcmp(head, data.data(), sizeof head) == 0;
  std::string back(70000, '\0');
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  ssize_t got = recvfrom(fd, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
  bool exact = got == bytes && memcmp(back.data(), data.data(), data.size()) == 0;
  if (!send_it() || !readable(fd, 30000)) return fail("big-exact", "second");
  char hundred[100] = {};
  iovec siov{hundred, sizeof hundred};
  msghdr short_msg{};
  short_msg.msg_iov = &siov;
  short_msg.msg_iovlen = 1;
  ssize_t cut = recvmsg(fd, &short_msg, 0);
  bool cut_exact = cut == 100 && memcmp(hundred, data.data(), sizeof hundred) == 0;
  printf("big-exact peek=%zd,%d got=%zd,%d short=%zd,%d,%s from=%s\n", peek, peek_exact ? 1 : 0, got, exact ? 1 : 0,
         cut, cut_exact ? 1 : 0, (short_msg.msg_flags & MSG_TRUNC) ? "trunc" : "whole", text_any(from).c_str());
  close(fd);
  return 0;
}

// One datagram read from `fd`, as "<length>:exact:<source>" (its bytes the pattern of its
// length) or "<length>:changed:<source>"; its length in `n` (-1 when the receive failed).
std::string one_datagram(int fd, int flags, ssize_t& n) {
  static std::string back(70000, '\0');
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  n = recvfrom(fd, back.data(), back.size(), flags, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) return {};
  bool exact = back.compare(0, static_cast<size_t>(n), hook_test::datagram_pattern(static_cast<size_t>(n))) == 0;
  return std::to_string(n) + (exact ? ":exact:" : ":changed:") + text_any(from);
}

// Sends the request `ask` ("<n>" or "<n>@<port>") to `to` and, unless it is marked "-<n>...",
// reads until a datagram of n bytes comes, each datagram read added to `got`. False (with what
// went wrong in `got`) when the send failed or nothing came within 30 s.
bool ask_sized(int fd, const sockaddr_storage& to, socklen_t len, const std::string& ask, std::string& got) {
  if (sendto(fd, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&to), len) != static_cast<ssize_t>(ask.size())) {
    got += std::string(got.empty() ? "" : " ") + "sendto=" + errname(errno);
    return false;
  }
  if (ask[0] == '-') return true;
  const ssize_t wanted = atoi(ask.c_str());
  for (ssize_t n = -1; n != wanted;) {
    if (!readable(fd, 30000)) {
      got += std::string(got.empty() ? "" : " ") + "none-for=" + ask;
      return false;
    }
    std::string one = one_datagram(fd, 0, n);
    if (n < 0) {
      got += std::string(got.empty() ? "" : " ") + "recvfrom=" + errname(errno);
      return false;
    }
    got += (got.empty() ? "" : " ") + one;
  }
  return true;
}

// Sends each request ("<n>" or "<n>@<port>": n bytes, from that port of the test's choosing) to
// `target` and reads what comes until a datagram of that size arrives, one request after the
// other (a burst of long datagrams would overflow the socket's queue); a request marked "-<n>..."
// expects nothing and is followed at once by the next. Prints each datagram's length, whether
// its bytes are the pattern of that length, and its source.
int big_replies(const std::string& target, const std::vector<std::string>& requests) {
  sockaddr_storage to;
  socklen_t len = parse_any(target, to);
  int fd = socket(to.ss_family, SOCK_DGRAM, 0);
  std::string got;
  for (const std::string& ask : requests) {
    if (!ask_sized(fd, to, len, ask, got)) {
      printf("big-replies %s\n", got.c_str());
      return 1;
    }
  }
  printf("big-replies %s\n", got.c_str());
  close(fd);
  return 0;
}

// Asks for each datagram as big-replies does, on one socket with room for a few long datagrams,
// then prints "ready port=N" and takes commands, one a line, until its input ends:
//   check <n>   waits (at most 10 s) until the hook has dropped n more datagrams, reading any
//               that arrive: "check got=<each datagram read, or none> dropped=<how many>"
//   ask <req>   asks for one more: "ask <each datagram read>"
int bare_held(const std::string& target, const std::vector<std::string>& requests) {
  sockaddr_storage to;
  socklen_t len = parse_any(target, to);
  int fd = socket(to.ss_family, SOCK_DGRAM, 0);
  int room = 1 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::string got;
  for (const std::string& ask : requests)
    if (!ask_sized(fd, to, len, ask, got)) return fail("bare-held", got.c_str());
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  printf("ready port=%d\n", ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port));
  long long counted = dropped();
  std::string line;
  for (char c; read(0, &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("check ", 0) == 0) {
      long long want = counted + atoll(line.c_str() + 6);
      std::string seen;
      int64_t deadline = now_ms() + 10000;
      for (bool more = true; more;) {
        more = dropped() < want && now_ms() < deadline;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, more ? 100 : 0) != 1) continue;
        ssize_t n = -1;
        std::string one = one_datagram(fd, MSG_DONTWAIT, n);  // a dropped one leaves EAGAIN
        if (n >= 0) {
          seen += (seen.empty() ? "" : ",") + one;
          more = true;
        }
      }
      printf("check got=%s dropped=%lld\n", seen.empty() ? "none" : seen.c_str(), dropped() - counted);
      counted = dropped();
    } else if (line.rfind("ask ", 0) == 0) {
      std::string seen;
      ask_sized(fd, to, len, line.substr(4), seen);
      printf("ask %s\n", seen.c_str());
    }
    line.clear();
  }
  close(fd);
  return 0;
}

// Waits (up to 30 s) until the thread `tid` is in one of the kernel's receive calls.
bool in_kernel_receive(pid_t tid) {
  const long calls[] = {SYS_recvfrom, SYS_recvmsg, SYS_recvmmsg, SYS_read, SYS_readv};
  for (int64_t deadline = now_ms() + 30000; now_ms() < deadline; usleep(1000)) {
    char path[64], text[32] = {};
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    int f = tid ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (f < 0) continue;
    ssize_t got = read(f, text, sizeof text - 1);
    close(f);
    long number = got > 0 && text[0] >= '0' && text[0] <= '9' ? atol(text) : -1;
    for (long c : calls)
      if (number == c) return true;
  }
  return false;
}

// A thread blocks in a receive (`call`: recv, recvfrom, recvmsg, recvmmsg, read or readv) on a new
// UDP socket, then the first send to `to` (from the main thread) makes it a socket the filter
// feeds: "sent port=<the socket's port>", then what the thread received, "raw-reader <call>
// got=<its bytes when printable, else binary:<length>> from=<its source, or none when the call
// tells none> dropped=<by the hook meanwhile>".
int raw_reader(const std::string& call, const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::atomic<pid_t> tid{0};
  char b[2048] = {};
  ssize_t n = -1;
  sockaddr_storage from{};
  bool named = true;
  std::thread reader([&] {
    tid = gettid();
    socklen_t flen = sizeof from;
    iovec iov[2] = {{b, 16}, {b + 16, sizeof b - 16}};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    if (call == "recv") {
      named = false;
      n = recv(fd, b, sizeof b, 0);
    } else if (call == "recvfrom") {
      n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    } else if (call == "recvmsg") {
      n = recvmsg(fd, &m, 0);
    } else if (call == "recvmmsg") {
      char other[64];
      sockaddr_storage other_from{};
      iovec second{other, sizeof other};
      mmsghdr v[2] = {};
      v[0].msg_hdr = m;
      v[1].msg_hdr.msg_name = &other_from;
      v[1].msg_hdr.msg_namelen = sizeof other_from;
      v[1].msg_hdr.msg_iov = &second;
      v[1].msg_hdr.msg_iovlen = 1;
      n = recvmmsg(fd, v, 2, MSG_WAITFORONE, nullptr) >= 1 ? static_cast<ssize_t>(v[0].msg_len) : -1;
    } else if (call == "read") {
      named = false;
      n = read(fd, b, sizeof b);
    } else {
      named = false;
      n = readv(fd, iov, 2);
    }
  });
  // The thread is in the kernel's receive (the socket not fed yet) before anything is sent.
  while (tid == 0) usleep(1000);
  const bool blocked = in_kernel_receive(tid);
  const long long dropped_before = dropped();
  if (!blocked || sendto(fd, "first", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 5) {
    reader.detach();  // still waiting: the process ends with it
    return fail("raw-reader", blocked ? "sendto" : "not blocked");
  }
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  printf("sent port=%d\n", ntohs(local.sin_port));
  reader.join();
  if (n < 0) return fail("raw-reader", call.c_str());
  std::string got(b, static_cast<size_t>(n));
  bool printable = std::all_of(got.begin(), got.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (!printable) got = "binary:" + std::to_string(n);
  printf("raw-reader %s got=%s from=%s dropped=%lld\n", call.c_str(), got.c_str(),
         named ? text_any(from).c_str() : "none", dropped() - dropped_before);
  close(fd);
  return 0;
}

// The replies `asks` ask the test's filter for, one after the other (sized_replies.h: "<n>@<port>",
// or a burst "<count>x<n>[;<n>...]@<port>" whose i-th datagram comes from <port> + i): the length
// and source port of each.
std::vector<std::pair<size_t, int>> replies_to(const std::vector<std::string>& asks) {
  std::vector<std::pair<size_t, int>> out;
  for (const std::string& ask : asks) {
    size_t at = ask.find('@'), times = ask.find('x');
    int port = atoi(ask.c_str() + at + 1);
    if (times == std::string::npos) {
      out.emplace_back(std::stoul(ask), port);
      continue;
    }
    std::vector<size_t> sizes;
    for (size_t from = times + 1; from < at;) {
      size_t semi = std::min(ask.find(';', from), at);
      sizes.push_back(std::stoul(ask.substr(from, semi - from)));
      from = semi + 1;
    }
    for (int i = 0; i < atoi(ask.c_str()); ++i) out.emplace_back(sizes[static_cast<size_t>(i) % sizes.size()], port + i);
  }
  return out;
}

// The same with the test's filter answering: a thread receives (`call`) into `buffer` bytes (two
// pieces for recvmsg and readv; for recvmmsg a message of `buffer` bytes for each reply, all
// awaited, or with a burst asked for, MSG_WAITFORONE: the burst's replies come together) on a new
// UDP socket while the main thread's first send asks the filter for replies (`asks`, see
// replies_to, comma-separated, sent one after the other). `when`: "before", the thread is already
// in the kernel's receive when the first ask goes out; "during", it begins once the first reply
// is in the socket's queue, while that first ask still waits for the filter's answer. Prints
// "late-reader <call> got=<for each message its length, with T when MSG_TRUNC was set>
// from=<each one's source, or none when the call tells none> bytes=<ok, or the first message
// whose bytes are not the reply's, or that wrote beyond the caller's buffer> dropped=<by the
// hook meanwhile>". A receive waits at most 10 s.
int late_reader(const std::string& call, const sockaddr_in& to, size_t buffer, const std::string& ask_list,
                const std::string& when) {
  std::vector<std::string> asks;
  for (size_t at = 0; at < ask_list.size();) {
    size_t comma = std::min(ask_list.find(',', at), ask_list.size());
    asks.push_back(ask_list.substr(at, comma - at));
    at = comma + 1;
  }
  const std::vector<std::pair<size_t, int>> replies = replies_to(asks);
  const bool burst = std::any_of(asks.begin(), asks.end(), [](const std::string& a) { return a.find('x') != a.npos; });
  const size_t count = call == "recvmmsg" ? replies.size() : 1;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval ceiling{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ceiling, sizeof ceiling);
  constexpr size_t kGuard = 64;  // after each buffer: must stay as it was
  std::vector<std::vector<char>> bufs(count, std::vector<char>(buffer + kGuard, '\xEE'));
  std::vector<sockaddr_storage> froms(count);
  std::vector<ssize_t> lens(count, -1);
  std::vector<int> flags(count, -1);
  bool named = call == "recvfrom" || call == "recvmsg" || call == "recvmmsg";
  std::atomic<pid_t> tid{0};
  std::atomic<bool> go{when != "during"};
  int err = 0;
  std::thread reader([&] {
    tid = gettid();
    while (!go) usleep(1000);
    char* b = bufs[0].data();
    socklen_t flen = sizeof froms[0];
    iovec halves[2] = {{b, buffer / 2}, {b + buffer / 2, buffer - buffer / 2}};
    msghdr m{};
    m.msg_name = &froms[0];
    m.msg_namelen = sizeof froms[0];
    m.msg_iov = halves;
    m.msg_iovlen = 2;
    if (call == "recv") {
      lens[0] = recv(fd, b, buffer, 0);
    } else if (call == "recvfrom") {
      lens[0] = recvfrom(fd, b, buffer, 0, reinterpret_cast<sockaddr*>(&froms[0]), &flen);
    } else if (call == "recvmsg") {
      lens[0] = recvmsg(fd, &m, 0);
      flags[0] = m.msg_flags;
    } else if (call == "read") {
      lens[0] = read(fd, b, buffer);
    } else if (call == "readv") {
      lens[0] = readv(fd, halves, 2);
    } else {
      std::vector<iovec> each(count);
      std::vector<mmsghdr> v(count);
      for (size_t k = 0; k < count; ++k) {
        each[k] = {bufs[k].data(), buffer};
        v[k] = {};
        v[k].msg_hdr.msg_name = &froms[k];
        v[k].msg_hdr.msg_namelen = sizeof froms[k];
        v[k].msg_hdr.msg_iov = &each[k];
        v[k].msg_hdr.msg_iovlen = 1;
      }
      int r = recvmmsg(fd, v.data(), static_cast<unsigned>(count), burst ? MSG_WAITFORONE : 0, nullptr);
      for (int k = 0; k < r; ++k) {
        lens[static_cast<size_t>(k)] = v[static_cast<size_t>(k)].msg_len;
        flags[static_cast<size_t>(k)] = v[static_cast<size_t>(k)].msg_hdr.msg_flags;
      }
    }
    if (lens[0] < 0) err = errno;
  });
  while (tid == 0) usleep(1000);
  if (when != "during" && !in_kernel_receive(tid)) {
    reader.detach();  // still waiting: the process ends with it
    return fail("late-reader", "not blocked");
  }
  const long long dropped_before = dropped();
  std::thread starter;
  if (when == "during") {
    // The thread's receive begins once the first reply is queued: the ask that brought it waits
    // for the filter's answer meanwhile.
    starter = std::thread([&] {
      int queued = 0;
      for (int64_t deadline = now_ms() + 10000; queued == 0 && now_ms() < deadline; usleep(500)) ioctl(fd, FIONREAD, &queued);
      go = true;
    });
  }
  bool sent = true;
  for (const std::string& ask : asks)
    sent = sent && sendto(fd, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                       static_cast<ssize_t>(ask.size());
  if (starter.joinable()) starter.join();
  reader.join();
  if (!sent) return fail("late-reader", "sendto");
  std::string got, from, bytes = "ok";
  for (size_t k = 0; k < count; ++k) {
    if (lens[k] < 0) {
      got += std::string(k ? "," : "") + (k == 0 ? errname(err) : "none");
      continue;
    }
    got += (k ? "," : "") + std::to_string(lens[k]) + (flags[k] >= 0 && (flags[k] & MSG_TRUNC) ? "T" : "");
    from += (k ? "," : "") + (named ? text_any(froms[k]) : std::string("none"));
    const size_t asked = replies[k].first;
    const std::string reply = hook_test::datagram_pattern(asked).substr(0, std::min(asked, buffer));
    const std::vector<char>& b = bufs[k];
    bool same = static_cast<size_t>(lens[k]) >= reply.size() && std::equal(reply.begin(), reply.end(), b.begin()) &&
                std::all_of(b.begin() + static_cast<ptrdiff_t>(buffer), b.end(), [](char c) { return c == '\xEE'; });
    if (!same && bytes == "ok") bytes = "bad:" + std::to_string(k);
  }
  printf("late-reader %s got=%s from=%s bytes=%s dropped=%lld\n", call.c_str(), got.c_str(),
         from.empty() ? "none" : from.c_str(), bytes.c_str(), dropped() - dropped_before);
  close(fd);
  return 0;
}

// ---- a jump out of a receive, then a flood ----

sigjmp_buf g_jump;
void jump_handler(int) { siglongjmp(g_jump, 1); }

// The process's resident memory in kB (-1 when unknown).
long resident_kb() {
  char text[4096] = {};
  int f = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ssize_t n = f >= 0 ? read(f, text, sizeof text - 1) : -1;
  if (f >= 0) close(f);
  const char* at = n > 0 ? strstr(text, "VmRSS:") : nullptr;
  return at ? atol(at + 6) : -1;
}

// After one exchange through the filter on a new UDP socket (a receive queue of 2 MB), a SIGALRM
// handler without SA_RESTART jumps out of a blocking recvfrom of it (the old idiom of a receive
// time-out); then a
// thread reads the socket while another user floods it: "ready port=N", then a line awaited once
// the flood is out. The thread reads until a 1-byte reply from port 7000 (asked for then, so it
// comes after the whole flood), and the thread that jumped makes 20 exchanges more. Prints
// "jump-flood jumped=<0|1> grew_kb=<the process's resident memory after the flood, less before>
// kernel=<datagrams the kernel dropped from the socket's full queue> read=<what the reading
// thread got besides its end> exchanges=<of 20, answered whole> dropped=<by the hook>".
int jump_flood(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int room = 2 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  auto exchange = [&](const char* ask, size_t n) {
    std::vector<char> b(n + 1);
    return sendto(fd, ask, strlen(ask), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(strlen(ask)) &&
           readable(fd, 10000) && recv(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(n) &&
           std::string(b.data(), n) == hook_test::datagram_pattern(n);
  };
  if (!exchange("10@7001", 10)) return fail("jump-flood", "first exchange");
  struct sigaction sa{};
  sa.sa_handler = jump_handler;  // no SA_RESTART
  sigaction(SIGALRM, &sa, nullptr);
  int jumped = 0;
  if (sigsetjmp(g_jump, 1) == 0) {
    itimerval once{{0, 0}, {0, 100000}};
    setitimer(ITIMER_REAL, &once, nullptr);
    char b[100];
    recvfrom(fd, b, sizeof b, 0, nullptr, nullptr);  // nothing comes: the alarm ends it
  } else {
    jumped = 1;
  }
  std::atomic<int> read_count{0};
  std::thread reader([&] {
    std::vector<char> b(70000);
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n == 1 && ntohs(from.sin_port) == 7000) return;
      if (n >= 0) read_count.fetch_add(1);
    }
  });
  usleep(100000);  // the thread waits in its receive
  const long before = resident_kb();
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  printf("ready port=%d\n", ntohs(local.sin_port));
  wait_line();
  if (sendto(fd, "1@7000", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 6) {
    reader.detach();
    return fail("jump-flood", "end");
  }
  reader.join();
  const long after = resident_kb();
  int exchanges = 0;
  for (int i = 0; i < 20; ++i) exchanges += exchange("100@7001", 100);
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t mlen = sizeof mem;
  getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &mlen);
  printf("jump-flood jumped=%d grew_kb=%ld kernel=%u read=%d exchanges=%d dropped=%lld\n", jumped, after - before,
         mem[SK_MEMINFO_DROPS], read_count.load(), exchanges, dropped());
  close(fd);
  return 0;
}

// ---- an announcement held up ----

// A bare datagram whose announcement one thread has taken off the socket's queue and not looked
// at yet, however long that thread is held up (a busy machine may keep it from running for over
// a second): its receive waits in the kernel's copy into its buffer, a page that a userfaultfd
// keeps missing. Meanwhile a second thread reads the bare datagram, which waits aside, and
// `hold_ms` later a long datagram from a socket the hook does not see (a raw system call's),
// which waits aside too. Then the first thread goes on, and both read until an end (a 1-byte
// reply from port 7000) each. Prints "held-announcement got=<the filter's bare datagrams read
// whole, with their source> dropped=<by the hook>".
int held_announcement(const sockaddr_in& to, int hold_ms) {
  const size_t kBare = 65500, kBuffer = 70000;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto ask = [&](const std::string& what) {
    return sendto(fd, what.data(), what.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(what.size());
  };
  char one[16];
  if (!ask("1@7000") || !readable(fd, 30000) || recv(fd, one, sizeof one, 0) != 1)
    return fail("held-announcement", "first reply");
  // The announcement and its bare datagram, both queued before anyone reads.
  if (!ask(std::to_string(kBare) + "@7001")) return fail("held-announcement", "ask");
  for (int64_t deadline = now_ms() + 30000;; usleep(1000)) {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t mlen = sizeof mem;
    getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &mlen);
    if (mem[SK_MEMINFO_RMEM_ALLOC] > kBare) break;
    if (now_ms() >= deadline) return fail("held-announcement", "bare datagram queued");
  }
  int head = 0;
  if (ioctl(fd, FIONREAD, &head) != 0 || head >= static_cast<int>(kBare))
    return fail("held-announcement", "announcement first");
  int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
  uffdio_api api{};
  api.api = UFFD_API;
  if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) != 0) return fail("held-announcement", "userfaultfd");
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span = (kBuffer + page - 1) / page * page;
  void* missing = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  uffdio_register reg{};
  reg.range = {reinterpret_cast<uintptr_t>(missing), span};
  reg.mode = UFFDIO_REGISTER_MODE_MISSING;
  if (missing == MAP_FAILED || ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) return fail("held-announcement", "register");
  const long long dropped_before = dropped();
  std::atomic<int> got{0};
  auto read_until_end = [&](char* b) {
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd, b, kBuffer, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n == 1 && ntohs(from.sin_port) == 7000)) return;
      if (static_cast<size_t>(n) == kBare && text(from) == "198.51.100.7:7001" &&
          memcmp(b, hook_test::datagram_pattern(kBare).data(), kBare) == 0)
        got.fetch_add(1);
    }
  };
  std::thread first([&] { read_until_end(static_cast<char*>(missing)); });
  // The first thread's receive has taken the announcement off the queue and waits in its copy.
  pollfd p{uffd, POLLIN, 0};
  uffd_msg fault{};
  if (poll(&p, 1, 30000) != 1 || read(uffd, &fault, sizeof fault) != sizeof fault ||
      fault.event != UFFD_EVENT_PAGEFAULT) {
    first.detach();
    return fail("held-announcement", "held receive");
  }
  std::vector<char> mine(kBuffer);
  std::thread second([&] { read_until_end(mine.data()); });
  auto dropped_reaches = [&](long long n) {
    for (int64_t deadline = now_ms() + 30000; dropped() - dropped_before < n; usleep(1000))
      if (now_ms() >= deadline) return false;
    return true;
  };
  bool aside = dropped_reaches(1);  // the bare datagram, read by the second thread
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  int stranger = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0));
  const std::string strange = hook_test::datagram_pattern(kBare);
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = syscall(SYS_sendto, stranger, strange.data(), strange.size(), 0, &local, sizeof local) ==
              static_cast<long>(strange.size());
  syscall(SYS_close, stranger);
  bool stranger_aside = sent && dropped_reaches(2);
  uffdio_zeropage zero{};
  zero.range = reg.range;
  ioctl(uffd, UFFDIO_ZEROPAGE, &zero);  // the first thread's copy goes on
  bool ended = ask("1@7000") && ask("1@7000");
  if (!ended) {
    first.detach();
    second.detach();
    return fail("held-announcement", "ends");
  }
  first.join();
  second.join();
  if (!aside || !stranger_aside) return fail("held-announcement", aside ? "stranger aside" : "bare aside");
  printf("held-announcement got=%d dropped=%lld\n", got.load(), dropped() - dropped_before);
  close(uffd);
  close(fd);
  return 0;
}

// ---- several threads on one socket ----

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid  // glibc names it only from 2.37
#endif

// A signal taken by a reading thread now and then: it keeps the thread busy a while, wherever it
// was (a receive in progress ends with EINTR, or one that had just got its datagram goes on only
// after it).
void busy_handler(int) {
  int saved = errno;
  timespec start, t;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &t);
  } while ((t.tv_sec - start.tv_sec) * 1000000000L + (t.tv_nsec - start.tv_nsec) < 100000);
  errno = saved;
}

// Several threads read each of `sockets` sockets while the test's handler sends each `count`
// datagrams, the i-th to socket s of sizes[i % sizes.size()] bytes from 198.51.100.7:(7001 +
// s * count + i). "paced": one request a datagram, at most a few on their way at once (so the
// socket's queue never overflows), while the threads read. "burst": one request a socket, which
// the handler answers back to back as fast as it can, into a queue sized for the whole burst;
// "ready ports=<each socket's port, comma-separated>", then a line awaited before asking, "asked",
// and another line awaited (the test's go-ahead once everything is queued) before the threads
// start reading. Each thread reads its own way into `buffer` bytes: recvfrom, recvmsg into two
// pieces, recvmmsg of two (MSG_WAITFORONE), recvfrom with MSG_PEEK and then without (both with
// MSG_TRUNC: the whole length), taking a timer signal every half millisecond (a fifth of one in a
// burst; a receive it interrupts is made again). Each datagram read or peeked at is checked
// against what was sent from its port to its socket: its length (cut to the buffer with MSG_TRUNC
// set, unless the call asked for the whole length), bytes and source. Prints "readers got=<n
// read> of=<sent> dropped=<by the hook> kernel=<dropped by the kernel from the sockets' queues>
// twice=<read more than once> wrong=<the first datagram that was not as sent, or none>".
int readers(const std::string& target, int threads, size_t buffer, int count, const std::string& size_list,
            int sockets, const std::string& pace) {
  sockaddr_storage to;
  socklen_t len = parse_any(target, to);
  const bool burst = pace == "burst";
  const int total = count * sockets;
  std::vector<size_t> sizes;
  for (size_t at = 0; at < size_list.size();) {
    size_t comma = size_list.find(',', at);
    if (comma == std::string::npos) comma = size_list.size();
    sizes.push_back(std::stoul(size_list.substr(at, comma - at)));
    at = comma + 1;
  }
  std::vector<int> fds(static_cast<size_t>(sockets));
  int window = 8;
  for (int& fd : fds) {
    fd = socket(to.ss_family, SOCK_DGRAM, 0);
    // A burst's queue holds all of it: a long datagram takes about twice its length there.
    int room = burst ? std::max(8 << 20, count * (192 << 10)) : 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    socklen_t rlen = sizeof room;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &rlen);
    window = std::min(window, std::max(1, room / (192 << 10)));
  }
  auto send_ask = [&](int fd, const std::string& ask) {
    return sendto(fd, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr*>(&to), len) ==
           static_cast<ssize_t>(ask.size());
  };
  auto ask_one = [&](int fd, size_t n, int port) { return send_ask(fd, std::to_string(n) + "@" + std::to_string(port)); };
  // The first reply, read here, makes each socket one the filter feeds before the threads read it.
  for (int fd : fds) {
    char one[16];
    if (!ask_one(fd, 1, 7000) || !readable(fd, 30000) || recv(fd, one, sizeof one, 0) != 1)
      return fail("readers", "first reply");
  }
  if (burst) {
    std::string ports;
    for (int fd : fds) {
      sockaddr_in local{};
      socklen_t llen = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
      ports += (ports.empty() ? "" : ",") + std::to_string(ntohs(local.sin_port));
    }
    printf("ready ports=%s\n", ports.c_str());
    wait_line();
  }
  struct sigaction sa{};
  sa.sa_handler = busy_handler;
  sigaction(SIGUSR1, &sa, nullptr);
  const long long dropped_before = dropped();
  std::mutex lock;
  std::condition_variable changed;
  int got = 0, twice = 0, ended = 0;
  std::string wrong;
  std::vector<int> seen(static_cast<size_t>(total), 0);
  std::atomic<bool> give_up{false};
  // One datagram read from socket `s` (or only looked at, when not `taken`): `n` returned,
  // `flags` its msg_flags (-1 when the call shows none), `whole` the call asked for the whole
  // length. False for the datagram that ends the reading.
  auto check = [&](int s, const char* data, ssize_t n, int flags, bool whole, const sockaddr_storage& from, bool taken) {
    auto& in = reinterpret_cast<const sockaddr_in&>(from);
    int port = from.ss_family == AF_INET ? ntohs(in.sin_port) : 0;
    if (port == 7000) return false;
    int i = port - 7001;
    std::string why;
    size_t expected = 0;
    if (from.ss_family != AF_INET || in.sin_addr.s_addr != inet_addr("198.51.100.7") || i < s * count ||
        i >= (s + 1) * count) {
      why = "from=" + text_any(from);
    } else {
      expected = sizes[static_cast<size_t>(i % count) % sizes.size()];
      size_t held = std::min(expected, buffer);
      if (n != static_cast<ssize_t>(whole ? expected : held)) why = "length=" + std::to_string(n);
      else if (flags >= 0 && (expected > buffer) != ((flags & MSG_TRUNC) != 0)) why = "flags=" + std::to_string(flags);
      else if (memcmp(data, hook_test::datagram_pattern(expected).data(), held) != 0) why = "bytes";
    }
    std::lock_guard g(lock);
    if (taken) ++got;
    if (taken && why.empty() && seen[static_cast<size_t>(i)]++) ++twice;
    if (!why.empty() && wrong.empty()) wrong = std::to_string(port) + ":" + std::to_string(expected) + ":" + why;
    changed.notify_all();
    return true;
  };
  // A receive that failed: true to make it again (interrupted, and the test goes on).
  auto again = [&](const char* call) {
    if (errno == EINTR && !give_up) return true;
    std::lock_guard g(lock);
    if (wrong.empty() && !give_up) wrong = std::string(call) + "=" + errname(errno);
    changed.notify_all();
    return false;
  };
  std::vector<std::thread> team;
  auto start_team = [&] {
  for (int s = 0; s < sockets; ++s) {
    for (int t = 0; t < threads; ++t) {
      team.emplace_back([&, s, t] {
        const int fd = fds[static_cast<size_t>(s)];
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = SIGUSR1;
        ev.sigev_notify_thread_id = gettid();
        timer_t timer;
        const long period = burst ? 200000 : 500000;
        itimerspec every{{0, period}, {0, period}};
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0) timer_settime(timer, 0, &every, nullptr);
        std::vector<char> b(2 * buffer);
        for (bool more = true; more;) {
          sockaddr_storage from{};
          socklen_t flen = sizeof from;
          if (t % 4 == 0) {
            ssize_t n = recvfrom(fd, b.data(), buffer, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) {
              more = again("recvfrom");
              continue;
            }
            more = check(s, b.data(), n, -1, false, from, true);
          } else if (t % 4 == 3) {
            // A look first; another thread may take that one before this one's receive.
            ssize_t n =
                recvfrom(fd, b.data(), buffer, MSG_PEEK | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) {
              more = again("recvfrom-peek");
              continue;
            }
            check(s, b.data(), n, -1, true, from, false);
            from = {};
            flen = sizeof from;
            n = recvfrom(fd, b.data(), buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) {
              more = again("recvfrom");
              continue;
            }
            more = check(s, b.data(), n, -1, true, from, true);
          } else if (t % 4 == 1) {
            // Into the buffer's two halves, the second from a separate piece of memory.
            size_t first = buffer / 2;
            std::vector<char> second(buffer - first);
            iovec iov[2] = {{b.data(), first}, {second.data(), second.size()}};
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof from;
            m.msg_iov = iov;
            m.msg_iovlen = 2;
            ssize_t n = recvmsg(fd, &m, 0);
            if (n < 0) {
              more = again("recvmsg");
              continue;
            }
            memcpy(b.data() + first, second.data(), second.size());
            more = check(s, b.data(), n, m.msg_flags, false, from, true);
          } else {
            sockaddr_storage froms[2] = {};
            iovec iov[2] = {{b.data(), buffer}, {b.data() + buffer, buffer}};
            mmsghdr v[2] = {};
            for (int k = 0; k < 2; ++k) {
              v[k].msg_hdr.msg_name = &froms[k];
              v[k].msg_hdr.msg_namelen = sizeof froms[k];
              v[k].msg_hdr.msg_iov = &iov[k];
              v[k].msg_hdr.msg_iovlen = 1;
            }
            int r = recvmmsg(fd, v, 2, MSG_WAITFORONE, nullptr);
            if (r < 0) {
              more = again("recvmmsg");
              continue;
            }
            int ends = 0;
            for (int k = 0; k < r; ++k) {
              if (!check(s, b.data() + k * buffer, v[k].msg_len, v[k].msg_hdr.msg_flags, false, froms[k], true)) ++ends;
            }
            // A second end read here belongs to another thread: asked for again.
            for (int k = 1; k < ends; ++k) ask_one(fd, 1, 7000);
            more = ends == 0;
          }
        }
        timer_delete(timer);
        std::lock_guard g(lock);
        ++ended;
        changed.notify_all();
      });
    }
  }
  };
  // Progress: datagrams read, and those the hook dropped (which come without a notice, so the
  // wait looks again now and then); once a wait has seen none for 30 s, none waits any more.
  auto settled = [&] { return got + static_cast<int>(dropped() - dropped_before); };
  std::unique_lock g(lock);
  bool stalled = false;
  auto wait = [&](auto done) {
    for (int64_t deadline = now_ms() + 30000; !done() && wrong.empty() && !stalled;) {
      stalled = now_ms() >= deadline;
      changed.wait_for(g, std::chrono::milliseconds(50));
    }
    return wrong.empty() && !stalled;
  };
  const int readers_in_all = threads * sockets;
  if (burst) {
    // Each socket's whole burst is asked for at once, then its threads' ends, which the handler
    // sends after the burst: every datagram of the burst is in the queue before them.
    g.unlock();
    std::string all;
    for (size_t k = 0; k < sizes.size(); ++k) all += (k ? "," : "") + std::to_string(sizes[k]);
    bool sent = true;
    for (int s = 0; s < sockets && sent; ++s)
      sent = send_ask(fds[static_cast<size_t>(s)], std::to_string(count) + "x" + all + "@" + std::to_string(7001 + s * count));
    for (int s = 0; s < sockets && sent; ++s)
      for (int t = 0; t < threads && sent; ++t) sent = ask_one(fds[static_cast<size_t>(s)], 1, 7000);
    int err = errno;
    printf("asked\n");
    wait_line();
    start_team();
    g.lock();
    if (!sent && wrong.empty()) wrong = std::string("sendto=") + errname(err);
    wait([&] { return ended == readers_in_all; });
  } else {
    g.unlock();
    start_team();
    g.lock();
    for (int i = 0; i < total; ++i) {
      if (!wait([&] { return i - settled() < window; })) break;
      g.unlock();
      bool sent = ask_one(fds[static_cast<size_t>(i / count)], sizes[static_cast<size_t>(i % count) % sizes.size()],
                          7001 + i);
      int err = errno;
      g.lock();
      if (!sent) {
        if (wrong.empty()) wrong = std::string("sendto=") + errname(err);
        break;
      }
    }
    wait([&] { return settled() >= total; });
  }
  give_up = true;  // a thread whose end does not come stops at its next signal
  g.unlock();
  if (!burst)
    for (int s = 0; s < sockets; ++s)
      for (int t = 0; t < threads; ++t) ask_one(fds[static_cast<size_t>(s)], 1, 7000);
  for (auto& th : team) th.join();
  unsigned long long kernel = 0;
  for (int fd : fds) {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t mlen = sizeof mem;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &mlen) == 0) kernel += mem[SK_MEMINFO_DROPS];
    close(fd);
  }
  printf("readers got=%d of=%d dropped=%lld kernel=%llu twice=%d wrong=%s\n", got, total, dropped() - dropped_before,
         kernel, twice, wrong.empty() ? "none" : wrong.c_str());
  return got == total && twice == 0 && wrong.empty() ? 0 : 1;
}

// Not hooked: as user `uid`, binds 127.0.0.1:`from_port` and sends 127.0.0.1 at each of `to_ports`
// (comma-separated) a datagram of each size (datagram_pattern bytes). "forge-from bound=1
// sent=<n>", or "forge-from bound=0 errno=<why>" when the port could not be bound. With `lines`,
// "forge-from bound=1" first, then the datagrams again for each line read, each time followed by
// "sent=<n>".
int forge_from(int uid, const std::string& to_ports, int from_port, const std::vector<std::string>& sizes, bool lines) {
  if (static_cast<uid_t>(uid) != getuid() && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
    return fail("forge-from", "setuid");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(from_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    printf("forge-from bound=0 errno=%s\n", errname(errno));
    return 0;
  }
  std::vector<std::string> data;
  for (const std::string& size : sizes) data.push_back(hook_test::datagram_pattern(static_cast<size_t>(atoi(size.c_str()))));
  auto send_all = [&] {
    int sent = 0;
    for (size_t at = 0; at < to_ports.size();) {
      size_t comma = std::min(to_ports.find(',', at), to_ports.size());
      sockaddr_in to = a;
      to.sin_port = htons(static_cast<uint16_t>(atoi(to_ports.c_str() + at)));
      for (const std::string& d : data)
        sent += sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(d.size());
      at = comma + 1;
    }
    return sent;
  };
  if (!lines) {
    printf("forge-from bound=1 sent=%d\n", send_all());
  } else {
    printf("forge-from bound=1\n");
    for (char c; read(0, &c, 1) == 1;)
      if (c == '\n') printf("sent=%d\n", send_all());
  }
  close(fd);
  return 0;
}

// Sends 127.0.0.1:PORT, from one socket, an announcement that the next datagram from this socket
// is a 6-byte bare one from 198.51.100.7:7001 (with the given secret), then such a datagram. Not
// hooked.
int forge_source(int port, const std::string& secret) {
  unsigned char h[52] = {'N', 'F', 'D', 'S'};
  uint16_t family = 2;  // the filter's AF_INET
  memcpy(h + 4, &family, 2);
  uint16_t p = htons(7001);
  memcpy(h + 6, &p, 2);
  inet_pton(AF_INET, "198.51.100.7", h + 8);
  unsigned long long v = strtoull(secret.c_str(), nullptr, 10);
  memcpy(h + 32, &v, 8);
  uint32_t length = 6;
  memcpy(h + 40, &length, 4);  // the digest after it stays zero
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = sendto(fd, h, sizeof h, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof h &&
              sendto(fd, "forged", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 6;
  printf("%s forge-source\n", sent ? "ok" : "fail");
  return sent ? 0 : 1;
}

// ---- receives of a socket nobody feeds ----

// A UDP socket that never sends (so the filter never feeds it) takes datagrams another socket
// sends it by the raw system call, through each receive call and way of cutting: one line each,
// as the kernel answers, for the test to compare with the same run without the hook.
int plain_receives() {
  std::string out;
  auto line = [&](const char* what, ssize_t n, const std::string& more = "") {
    out += std::string(what) + " n=" + std::to_string(n) + (n < 0 ? std::string(" errno=") + errname(errno) : "") + more + "\n";
  };
  for (int family : {AF_INET, AF_INET6}) {
    out += family == AF_INET ? "inet\n" : "inet6\n";
    sockaddr_storage at{};
    socklen_t alen;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(at);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      alen = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      alen = sizeof in6;
    }
    int r = socket(family, SOCK_DGRAM, 0), w = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage to = at, wat = at;
    socklen_t tlen = alen;
    if (bind(r, reinterpret_cast<sockaddr*>(&to), alen) != 0 || getsockname(r, reinterpret_cast<sockaddr*>(&to), &tlen) != 0 ||
        bind(w, reinterpret_cast<sockaddr*>(&wat), alen) != 0)
      return fail("plain-receives", "bind");
    socklen_t wlen = alen;
    getsockname(w, reinterpret_cast<sockaddr*>(&wat), &wlen);
    int on = 1;
    setsockopt(r, family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6, family == AF_INET ? IP_PKTINFO : IPV6_RECVPKTINFO, &on,
               sizeof on);
    auto put = [&](size_t n) {
      std::string d = hook_test::datagram_pattern(n);
      syscall(SYS_sendto, w, d.data(), d.size(), 0, &to, tlen);
    };
    auto same = [](const char* b, size_t got, size_t n) {
      return std::string(std::string(b, got) == hook_test::datagram_pattern(n).substr(0, got) ? " bytes=ok" : " bytes=bad");
    };
    char b[256];
    put(100);
    ssize_t n = recv(r, b, 10, 0);
    line("recv-10-of-100", n, same(b, n > 0 ? static_cast<size_t>(n) : 0, 100));
    put(100);
    n = recv(r, b, 10, MSG_TRUNC);
    line("recv-trunc-10-of-100", n, same(b, 10, 100));
    put(20);
    sockaddr_storage from{};
    socklen_t flen = 8;
    n = recvfrom(r, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    line("recvfrom-name-room-8", n, " namelen=" + std::to_string(flen) + " name=" + (memcmp(&from, &wat, 8) == 0 ? "ok" : "bad") +
                                        " beyond=" + (reinterpret_cast<const char*>(&from)[8] == 0 ? "untouched" : "written"));
    put(30);
    char first[5], second[5];
    iovec halves[2] = {{first, sizeof first}, {second, sizeof second}};
    char control[256];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = halves;
    m.msg_iovlen = 2;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    n = recvmsg(r, &m, 0);
    memcpy(b, first, 5);
    memcpy(b + 5, second, 5);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    line("recvmsg-10-of-30", n, same(b, 10, 30) + " flags=" + std::to_string(m.msg_flags) + " namelen=" +
                                    std::to_string(m.msg_namelen) + " control=" + (c ? std::to_string(c->cmsg_type) : "none"));
    put(10);
    m.msg_namelen = sizeof from;
    m.msg_controllen = sizeof control;
    n = recvmsg(r, &m, 0);
    line("recvmsg-10-of-10", n, " flags=" + std::to_string(m.msg_flags));
    put(40);
    n = recv(r, b, sizeof b, MSG_PEEK);
    line("peek-40", n, same(b, 40, 40));
    n = recv(r, b, sizeof b, 0);
    line("after-peek", n, same(b, 40, 40));
    put(7);
    n = read(r, b, 0);
    line("read-nothing", n);
    n = read(r, b, sizeof b);
    line("read-after", n, same(b, 7, 7));
    put(10);
    char x[3], y[3];
    iovec parts[2] = {{x, 3}, {y, 3}};
    n = readv(r, parts, 2);
    memcpy(b, x, 3);
    memcpy(b + 3, y, 3);
    line("readv-6-of-10", n, same(b, 6, 10));
    put(5);
    put(6);
    put(7);
    char bufs[4][4];
    iovec each[4];
    mmsghdr v[4] = {};
    for (int k = 0; k < 4; ++k) {
      each[k] = {bufs[k], sizeof bufs[k]};
      v[k].msg_hdr.msg_iov = &each[k];
      v[k].msg_hdr.msg_iovlen = 1;
    }
    timespec limit{5, 0};
    int got = recvmmsg(r, v, 4, MSG_WAITFORONE, &limit);
    std::string lens;
    for (int k = 0; k < got; ++k)
      lens += " " + std::to_string(v[k].msg_len) + "/" + std::to_string(v[k].msg_hdr.msg_flags) + same(bufs[k], 4, 5 + k);
    line("recvmmsg-3", got, lens + " timeout_left=" + (limit.tv_sec <= 5 && (limit.tv_sec > 0 || limit.tv_nsec > 0) ? "some" : "none"));
    n = recv(r, b, sizeof b, MSG_DONTWAIT);
    line("empty", n);
    close(r);
    close(w);
  }
  printf("%s", out.c_str());
  return 0;
}

// ---- signals and cancellation in the middle of the hook's calls ----

std::atomic<int> g_handled{0};
int g_copy_from = -1, g_copy_to = -1;

// A SIGUSR1 handler that frees descriptor numbers, as a program's handler may (these calls are
// async-signal-safe): a close of nothing, a close of a copy of a socket, a dup2.
void freeing_handler(int) {
  int saved = errno;
  close(-1);
  close(dup(g_copy_from));
  dup2(g_copy_from, g_copy_to);
  g_handled.fetch_add(1, std::memory_order_relaxed);
  errno = saved;
}

// `rounds` of dup2 in a loop ("dup2"), or of fork by two threads, each child closing and copying
// descriptors before it ends ("fork"), while another thread sends the looping threads SIGUSR1,
// one after the other. "signal-locks <how> rounds=<n> handled=<some|none>" once every round is
// done.
int signal_locks(const std::string& how, int rounds) {
  int a = socket(AF_INET, SOCK_DGRAM, 0);
  int b = socket(AF_INET, SOCK_DGRAM, 0);
  g_copy_from = a;
  g_copy_to = socket(AF_INET, SOCK_DGRAM, 0);
  struct sigaction sa {};
  sa.sa_handler = freeing_handler;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  std::atomic<bool> done{false};
  std::vector<pthread_t> targets;
  std::atomic<int> ready{0};
  int done_rounds = 0;
  std::vector<std::thread> loops;
  // One signal at a time, the next once the handler has run: each lands wherever its thread is.
  auto signaller = [&](size_t n) {
    while (ready.load() < static_cast<int>(n)) sched_yield();
    for (size_t i = 0; !done.load(); ++i) {
      int handled = g_handled.load();
      pthread_kill(targets[i % n], SIGUSR1);
      while (!done.load() && g_handled.load() == handled) sched_yield();
    }
  };
  if (how == "dup2") {
    targets.push_back(pthread_self());
    ready = 1;
    std::thread s(signaller, 1);
    for (; done_rounds < rounds; ++done_rounds)
      if (dup2(a, b) != b) break;
    done = true;
    s.join();
  } else if (how == "fork") {
    constexpr int kThreads = 2;
    std::atomic<int> forked{0};
    std::atomic<bool> failed{false};
    targets.resize(kThreads);
    for (int t = 0; t < kThreads; ++t)
      loops.emplace_back([&, t] {
        targets[static_cast<size_t>(t)] = pthread_self();
        ++ready;
        while (!failed.load() && forked.fetch_add(1) < rounds) {
          pid_t child = fork();
          if (child == 0) {
            close(-1);
            _exit(dup2(a, b) == b && close(dup(a)) == 0 ? 0 : 1);
          }
          int status = -1;
          if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = true;
        }
      });
    std::thread s(signaller, kThreads);
    for (auto& l : loops) l.join();
    done = true;
    s.join();
    done_rounds = failed.load() ? 0 : rounds;
  } else {
    return 2;
  }
  printf("signal-locks %s rounds=%d handled=%s\n", how.c_str(), done_rounds,
         g_handled.load() > 0 ? "some" : "none");
  return 0;
}

int g_signal_udp = -1;
sockaddr_in g_signal_udp_to{};
int g_signal_result[2] = {-1, -1};

// Sends one datagram through the filter and writes the errno of the send (0: sent) into a pipe.
void sending_handler(int) {
  int saved = errno;
  int err = sendto(g_signal_udp, "sig", 3, 0, reinterpret_cast<sockaddr*>(&g_signal_udp_to), sizeof g_signal_udp_to) == 3
                ? 0
                : errno;
  (void)!write(g_signal_result[1], &err, sizeof err);
  errno = saved;
}

// A thread's TCP connect to `tcp_to` waits for the filter's decision (the test holds it); after a
// line, SIGUSR1 reaches that thread, whose handler sends a datagram to `udp_to` through the
// filter: "handler send=<sent|errno|none>". After another line (the decision let go) the
// connect's result and a round trip on it: "connect rc=0 echoed=1" (or its errno).
int signal_send(const sockaddr_in& tcp_to, const sockaddr_in& udp_to) {
  g_signal_udp = socket(AF_INET, SOCK_DGRAM, 0);
  g_signal_udp_to = udp_to;
  if (pipe2(g_signal_result, O_CLOEXEC) != 0) return fail("signal-send", "pipe");
  struct sigaction sa {};
  sa.sa_handler = sending_handler;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  int rc = -1, err = 0;
  bool echoed = false;
  std::thread t([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&tcp_to), sizeof tcp_to);
    err = errno;
    if (rc == 0) echoed = echoes(fd, "after the signal");
    close(fd);
  });
  wait_line();
  pthread_kill(t.native_handle(), SIGUSR1);
  int sent = -1;
  pollfd p{g_signal_result[0], POLLIN, 0};
  bool came = poll(&p, 1, 60000) == 1 && read(g_signal_result[0], &sent, sizeof sent) == sizeof sent;
  printf("handler send=%s\n", !came ? "none" : sent == 0 ? "sent" : errname(sent));
  wait_line();
  t.join();
  if (rc == 0)
    printf("connect rc=0 echoed=%d\n", echoed ? 1 : 0);
  else
    printf("connect rc=%d errno=%s\n", rc, errname(err));
  return 0;
}

// ---- signal handlers that interrupt the allocator ----

struct heap_case {
  int udp = -1;  // datagrams to `udp_to` and their echoes
  sockaddr_in udp_to{};
  sockaddr_in tcp_to{};
  int copy_from = -1, copy_to = -1;
};
heap_case g_heap;
std::atomic<int> g_heap_handled{0};
std::atomic<int> g_heap_echoes{0};
std::atomic<int> g_heap_connects{0}, g_heap_connected{0};
char g_heap_long[65000];  // comes back bare: too long for the delivery header

// A SIGUSR1 handler that makes through the hook the calls a handler may make (async-signal-safe):
// a datagram sent without waiting (every 8th a long one), by sendto or by sendmsg in two pieces in
// turn; the echoes waiting each peeked at (recvmsg into two pieces) and read (recvfrom into a short
// buffer), without waiting; a copy of a socket closed by close and another by close_range, a dup2;
// and every 16th a connect of a fresh TCP socket and its close. Whatever the hook takes from the
// allocator meanwhile is counted.
void heap_handler(int) {
  int saved = errno;
  int n = g_heap_handled.load(std::memory_order_relaxed);
  t_heap_watch = true;
  size_t len = n % 8 == 0 ? sizeof g_heap_long : 16;
  const auto* to = reinterpret_cast<const sockaddr*>(&g_heap.udp_to);
  if (n % 2 == 0) {
    sendto(g_heap.udp, g_heap_long, len, MSG_DONTWAIT, to, sizeof g_heap.udp_to);
  } else {
    iovec pieces[2] = {{g_heap_long, 8}, {g_heap_long + 8, len - 8}};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = sizeof g_heap.udp_to;
    m.msg_iov = pieces;
    m.msg_iovlen = 2;
    sendmsg(g_heap.udp, &m, MSG_DONTWAIT);
  }
  char head[8], back[256];
  for (;;) {
    iovec pieces[2] = {{head, sizeof head}, {back, sizeof back}};
    msghdr m{};
    m.msg_iov = pieces;
    m.msg_iovlen = 2;
    if (recvmsg(g_heap.udp, &m, MSG_PEEK | MSG_DONTWAIT) < 0) break;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    if (recvfrom(g_heap.udp, back, sizeof back, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen) < 0) break;
    g_heap_echoes.fetch_add(1, std::memory_order_relaxed);
  }
  close(dup(g_heap.copy_from));
  int copy = dup(g_heap.copy_from);
  close_range(static_cast<unsigned>(copy), static_cast<unsigned>(copy), 0);
  dup2(g_heap.copy_from, g_heap.copy_to);
  if (n % 16 == 0) {
    g_heap_connects.fetch_add(1, std::memory_order_relaxed);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<const sockaddr*>(&g_heap.tcp_to), sizeof g_heap.tcp_to) == 0)
      g_heap_connected.fetch_add(1, std::memory_order_relaxed);
    close(s);
  }
  t_heap_watch = false;
  g_heap_handled.fetch_add(1);
  errno = saved;
}

// `threads` threads loop, each in the allocator ("malloc": allocations of 4 to 200 KiB, past the
// per-thread caches, and frees, taking the heap's lock) or computing ("compute"), while SIGUSR1
// reaches them one after the other `rounds` times, the next once the handler has run. The
// handlers make their calls through the hook (the UDP echo at `udp_to`, the TCP echo at `tcp_to`).
// "signal-heap <how> rounds=<handled> heap=<what the handlers' calls allocated> echoes=<some|none>
// connected=<n>/<tried>" once every round is done.
int signal_heap(const sockaddr_in& tcp_to, const sockaddr_in& udp_to, const std::string& how, int threads, int rounds) {
  const bool in_allocator = how == "malloc";
  if ((!in_allocator && how != "compute") || threads < 1 || rounds < 1) return 2;
  g_heap.udp = socket(AF_INET, SOCK_DGRAM, 0);
  int room = 1 << 20;
  setsockopt(g_heap.udp, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  g_heap.udp_to = udp_to;
  g_heap.tcp_to = tcp_to;
  g_heap.copy_from = socket(AF_INET, SOCK_DGRAM, 0);
  g_heap.copy_to = socket(AF_INET, SOCK_DGRAM, 0);
  memset(g_heap_long, 'x', sizeof g_heap_long);
  struct sigaction sa {};
  sa.sa_handler = heap_handler;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> ready{0};
  std::vector<pthread_t> ids(static_cast<size_t>(threads));
  std::vector<std::thread> loops;
  for (int t = 0; t < threads; ++t)
    loops.emplace_back([&, t] {
      ids[static_cast<size_t>(t)] = pthread_self();
      ++ready;
      if (!in_allocator) {
        for (volatile unsigned spin = 0; !done.load(std::memory_order_relaxed);) spin = spin + 1;
        return;
      }
      void* held[16] = {};
      uint32_t x = 2654435761u * static_cast<uint32_t>(t + 1);
      while (!done.load(std::memory_order_relaxed)) {
        x = x * 1103515245u + 12345u;
        size_t at = (x >> 8) % 16;
        free(held[at]);
        held[at] = malloc((4u << 10) + (x >> 4) % (196u << 10));
        if (held[at]) static_cast<volatile char*>(held[at])[0] = 1;
      }
      for (void* p : held) free(p);
    });
  while (ready.load() < threads) sched_yield();
  for (int i = 0; i < rounds; ++i) {
    int handled = g_heap_handled.load();
    pthread_kill(ids[static_cast<size_t>(i % threads)], SIGUSR1);
    while (g_heap_handled.load() == handled) sched_yield();
  }
  done = true;
  for (auto& l : loops) l.join();
  // The echo of the last send comes after the handlers: wait for one when none came before.
  char back[256];
  if (g_heap_echoes.load() == 0 && readable(g_heap.udp, 30000) && recv(g_heap.udp, back, sizeof back, 0) >= 0)
    ++g_heap_echoes;
  printf("signal-heap %s rounds=%d heap=%d echoes=%s connected=%d/%d\n", how.c_str(), g_heap_handled.load(),
         g_heap_calls.load(), g_heap_echoes.load() > 0 ? "some" : "none", g_heap_connected.load(),
         g_heap_connects.load());
  return 0;
}

struct cancel_case {
  std::string how;
  sockaddr_in to;
  int fd;
  bool returned;
};

// Cancels itself, then makes its call: a cancellation point, where it ends.
void* cancelled_call(void* p) {
  auto* c = static_cast<cancel_case*>(p);
  pthread_cancel(pthread_self());
  if (c->how == "close")
    close(c->fd);
  else
    sendto(c->fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&c->to), sizeof c->to);
  c->returned = true;
  return nullptr;
}

// `rounds` threads, each with a cancel pending, make one call (`how`: a close of a UDP socket, or
// the first send of one to `to`) and are joined; then a forked child closes a descriptor and ends,
// and a datagram goes to `to`. "cancel <how> canceled=<n>/<rounds> returned=<n> fork=<status>
// after=<sent|errno>".
int cancel_calls(const std::string& how, const sockaddr_in& to, int rounds) {
  if (how != "close" && how != "sendto") return 2;
  int canceled = 0, returned = 0;
  for (int i = 0; i < rounds; ++i) {
    cancel_case c{how, to, socket(AF_INET, SOCK_DGRAM, 0), false};
    pthread_t t;
    if (pthread_create(&t, nullptr, cancelled_call, &c) != 0) return fail("cancel", "pthread_create");
    void* result = nullptr;
    pthread_join(t, &result);
    canceled += result == PTHREAD_CANCELED;
    returned += c.returned;
    close(c.fd);
  }
  pid_t child = fork();
  if (child == 0) _exit(close(-1) == -1 && errno == EBADF ? 0 : 1);
  int status = -1;
  waitpid(child, &status, 0);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  int err = sendto(u, "after", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 5 ? 0 : errno;
  printf("cancel %s canceled=%d/%d returned=%d fork=%d after=%s\n", how.c_str(), canceled, rounds, returned,
         WIFEXITED(status) ? WEXITSTATUS(status) : -1, err ? errname(err) : "sent");
  return 0;
}

// The process's unix sockets, in ascending order: the hook's connections to the filter (the probe
// makes none of its own).
std::vector<int> unix_sockets() {
  std::vector<int> found;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    int domain = 0;
    socklen_t len = sizeof domain;
    if (fd != dirfd(d) && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX)
      found.push_back(fd);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

// A thread's first datagram to `to` waits for the filter (which answers nothing); after a line
// the thread is cancelled there and joined. "cancel-waiting canceled=<0|1> unix=<the process's
// unix sockets then>".
int cancel_waiting(const sockaddr_in& to) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  pthread_t t;
  auto send_one = [](void* p) -> void* {
    auto* c = static_cast<cancel_case*>(p);
    sendto(c->fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&c->to), sizeof c->to);
    c->returned = true;
    return nullptr;
  };
  cancel_case c{"sendto", to, u, false};
  if (pthread_create(&t, nullptr, send_one, &c) != 0) return fail("cancel-waiting", "pthread_create");
  wait_line();
  pthread_cancel(t);
  void* result = nullptr;
  pthread_join(t, &result);
  printf("cancel-waiting canceled=%d unix=%zu\n", result == PTHREAD_CANCELED ? 1 : 0, unix_sockets().size());
  return 0;
}

// The process's virtual memory size (VmSize), in KiB.
long vm_size_kib() {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return -1;
  long kib = -1;
  char line[256];
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmSize: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

// Threads one after the other, each sending a datagram to `to` in two pieces (sendmsg) and
// receiving its echo, then ending: what the hook keeps for a thread goes when the thread ends.
// Measured after `warm` such threads and again after `threads` more: "thread-ends threads=<n>
// echoed=<n> grew_kib=<virtual memory grown> unix=<the hook's connections after>/<before>".
int thread_ends(const sockaddr_in& to, int threads) {
  constexpr int kWarm = 8;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int echoed = 0;
  auto one = [&] {
    std::thread([&] {
      char head[] = "th", rest[] = "read";
      iovec pieces[2] = {{head, 2}, {rest, 4}};
      msghdr m{};
      m.msg_name = const_cast<sockaddr_in*>(&to);
      m.msg_namelen = sizeof to;
      m.msg_iov = pieces;
      m.msg_iovlen = 2;
      char back[16];
      if (sendmsg(fd, &m, 0) == 6 && readable(fd, 30000) && recv(fd, back, sizeof back, 0) == 6 &&
          memcmp(back, "thread", 6) == 0)
        ++echoed;
    }).join();
  };
  for (int i = 0; i < kWarm; ++i) one();
  long before = vm_size_kib();
  size_t unix_before = unix_sockets().size();
  echoed = 0;
  for (int i = 0; i < threads; ++i) one();
  long after = vm_size_kib();
  printf("thread-ends threads=%d echoed=%d grew_kib=%ld unix=%zu/%zu\n", threads, echoed, after - before,
         unix_sockets().size(), unix_before);
  close(fd);
  return 0;
}

// The hook holds connections to the filter (a datagram went to `to`); dup2 and dup3 onto one of
// their numbers fail (a source never opened; flags dup3 does not take). Prints each call's errno,
// the unix sockets before and after ("unix=<after>/<before>", "same=1" when their numbers did not
// change), what the program's close of that number says, and whether datagrams still go.
int failed_dup2(const sockaddr_in& to) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  bool first = sendto(u, "one", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 3;
  std::vector<int> before = unix_sockets();
  if (before.empty()) return fail("failed-dup2", "no connection of the hook's");
  int h = before.back();
  int never = 900;
  while (fcntl(never, F_GETFD) != -1) ++never;
  errno = 0;
  int e2 = dup2(never, h) < 0 ? errno : 0;
  int e3 = dup3(never, h, O_CLOEXEC) < 0 ? errno : 0;
  int ef = dup3(u, h, 0x4000) < 0 ? errno : 0;
  std::vector<int> after = unix_sockets();
  int ec = close(h) < 0 ? errno : 0;
  bool second = sendto(u, "two", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 3;
  printf("failed-dup2 dup2=%s dup3=%s dup3-flags=%s unix=%zu/%zu same=%d close=%s send=%s,%s\n",
         e2 ? errname(e2) : "0", e3 ? errname(e3) : "0", ef ? errname(ef) : "0", after.size(), before.size(),
         after == before ? 1 : 0, ec ? errname(ec) : "0", first ? "sent" : "failed", second ? "sent" : "failed");
  return 0;
}

// The program closes its standard descriptors and makes them anew, as a daemon does, expecting
// the lowest numbers: after the hook has connected to the filter, a dup2 onto one of the hook's
// numbers ("dup2"), or the hook's first connection made only after the close ("first-request").
// "low-numbers <how> open=<n> socket=<n> send=<sent|errno>" on a copy of standard output.
int low_numbers(const sockaddr_in& to, const std::string& how) {
  int out = fcntl(1, F_DUPFD_CLOEXEC, 500);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  int src = socket(AF_INET, SOCK_DGRAM, 0);
  bool dup = how == "dup2";
  if (!dup && how != "first-request") return 2;
  if (dup && sendto(u, "one", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 3)
    return fail("low-numbers", "first send");
  std::vector<int> hooks = unix_sockets();
  close(0);
  close(1);
  close(2);
  if (dup) {
    if (hooks.empty()) return fail("low-numbers", "no connection of the hook's");
    dup2(src, hooks.back());
  } else if (sendto(u, "one", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 3) {
    dprintf(out, "low-numbers %s first send errno=%s\n", how.c_str(), errname(errno));
    return 1;
  }
  int opened = open("/dev/null", O_RDONLY);
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  int err = sendto(u, "two", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 3 ? 0 : errno;
  dprintf(out, "low-numbers %s open=%d socket=%d send=%s\n", how.c_str(), opened, sock, err ? errname(err) : "sent");
  return 0;
}

// A blocking TCP connect to `to`, then a round trip on it: "connect-echo rc=0 echoed=1" or the
// connect's errno.
int connect_echo(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc != 0)
    printf("connect-echo rc=%d errno=%s\n", rc, errname(errno));
  else
    printf("connect-echo rc=0 echoed=%d\n", echoes(fd, "a slow decision") ? 1 : 0);
  close(fd);
  return 0;
}


// ---- programs busy with many threads ----

// `threads` threads make and close sockets in a loop while the main thread makes a dup2 and then
// forks (the child ends at once) every 20 ms, `rounds` times; then the threads stop.
// "close-storm threads=<n> dup2=<done>/<rounds> fork=<done>/<rounds> longest=<below the ceiling:
// "<" and `ceiling_ms`, else the longest dup2 or fork>ms", and on standard error the longest each
// took. Every close overlaps others here: a dup2 or fork that waited for a moment when no close is
// under way would wait for ever, and one that waits for more than its turn waits long.
int close_storm(int threads, int rounds, int ceiling_ms) {
  std::atomic<bool> done{false};
  std::atomic<long> closes{0};
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t)
    team.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        close(socket(AF_INET, SOCK_DGRAM, 0));
        closes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  while (closes.load() < threads * 10L) sched_yield();  // every thread is closing
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  int dup2s = 0, forks = 0;
  int64_t dup2_max = 0, fork_max = 0;
  for (int i = 0; i < rounds; ++i) {
    int64_t start = now_ms();
    if (dup2(a, b) == b) ++dup2s;
    int64_t middle = now_ms();
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = -1;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++forks;
    int64_t end = now_ms();
    dup2_max = std::max(dup2_max, middle - start);
    fork_max = std::max(fork_max, end - middle);
    usleep(20000);
  }
  done = true;
  for (auto& t : team) t.join();
  fprintf(stderr, "close-storm longest dup2=%lld ms fork=%lld ms closes=%ld\n", static_cast<long long>(dup2_max),
          static_cast<long long>(fork_max), closes.load());
  int64_t longest = std::max(dup2_max, fork_max);
  std::string bound = longest < ceiling_ms ? "<" + std::to_string(ceiling_ms) : std::to_string(longest);
  printf("close-storm threads=%d dup2=%d/%d fork=%d/%d longest=%sms\n", threads, dup2s, rounds, forks, rounds,
         bound.c_str());
  return 0;
}

void nothing_handler(int) {}

// The kernel's own idea of what thread `tid` is doing: the number of the system call it is in
// (-1 when it runs, or when that cannot be read).
long syscall_of(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  long n = -1;
  if (fscanf(f, "%ld", &n) != 1) n = -1;
  fclose(f);
  return n;
}

// The thread `tid` is blocked in the kernel in a call that drops a descriptor (close, dup2, dup3,
// close_range), not before it.
bool blocked_in_drop(pid_t tid) {
  long n = syscall_of(tid);
  return n == SYS_close || n == SYS_dup2 || n == SYS_dup3 || n == SYS_close_range;
}

// A thread drops a TCP socket that lingers (SO_LINGER, `linger_s` seconds) with its send queue
// full towards a peer that never reads: by `how`, close of it, dup2 or dup3 of /dev/null onto it,
// close_range over it and the numbers above, or closefrom it; with "-accepted" after it, the
// socket was accepted from a listener whose SO_LINGER it took. While that call blocks, a new thread
// sends a new UDP socket's first datagram to `udp_to` and reads its echo (the thread's first
// request), another new thread closes a socket, and the main thread connects to `tcp_to` and makes a
// round trip, makes a dup2 and forks (the child ends at once); then SIGUSR1 (a handler without
// SA_RESTART) goes to the dropping thread. Prints
// "linger-close <how> during: send=<sent|errno> connect=<0|errno> close=<0|errno> dup2=<0|errno>
//  fork=<status> lingering=<1: the call was still blocked after all of them>" and then
// "linger-close <how> signal: returned=<1 when the call came back within 20 s of the signal>
//  result=<ok|errno> number=<copy: of /dev/null | freed: no longer the socket | same>".
int linger_close(const sockaddr_in& udp_to, const sockaddr_in& tcp_to, int linger_s, const std::string& how) {
  int null_fd = open("/dev/null", O_RDONLY);
  sockaddr_in here;
  int listener = loopback_socket(SOCK_STREAM, here);
  if (null_fd < 0 || listener < 0) return fail("linger-close", "listener");
  // The peer never reads, and takes little: what the socket sends stays queued until the linger
  // ends. The socket connects to a listener that never accepts, or ("-accepted") is accepted from
  // one whose SO_LINGER it takes.
  const std::string suffix = "-accepted";
  bool accepted = how.size() > suffix.size() && how.compare(how.size() - suffix.size(), suffix.size(), suffix) == 0;
  std::string call = accepted ? how.substr(0, how.size() - suffix.size()) : how;
  linger l{1, linger_s};
  int small = 4096;
  int s = -1, peer = socket(AF_INET, SOCK_STREAM, 0);
  if (accepted) {
    setsockopt(listener, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(peer, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) return fail("linger-close", "connect");
    s = accept(listener, nullptr, nullptr);
  } else {
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    s = peer;
    if (connect(s, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) return fail("linger-close", "connect");
  }
  if (s < 0) return fail("linger-close", "accept");
  int fl = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, fl | O_NONBLOCK);
  std::vector<char> block(65536, 'q');
  long queued = 0;
  for (ssize_t n; (n = send(s, block.data(), block.size(), MSG_NOSIGNAL)) > 0;) queued += n;
  fcntl(s, F_SETFL, fl);
  fprintf(stderr, "linger-close queued=%ld\n", queued);
  if (!accepted) setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  struct stat socket_at {};
  fstat(s, &socket_at);
  struct sigaction sa {};
  sa.sa_handler = nothing_handler;
  sigaction(SIGUSR1, &sa, nullptr);
  std::atomic<pid_t> dropper{0};
  std::atomic<bool> dropped{false};
  int rc = -1, err = 0;
  std::thread t([&] {
    // Only SIGUSR1 reaches this thread: a signal that the process ignores but another thread blocks
    // when it comes (a forked child's end while the fork's handlers run) would be left to this one,
    // and would end its linger.
    sigset_t others;
    sigfillset(&others);
    sigdelset(&others, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    dropper = gettid();
    if (call == "close") {
      rc = close(s);
    } else if (call == "dup2") {
      rc = dup2(null_fd, s);
    } else if (call == "dup3") {
      rc = dup3(null_fd, s, O_CLOEXEC);
    } else if (call == "close_range") {
      rc = close_range(static_cast<unsigned>(s), static_cast<unsigned>(s) + 8, 0);
    } else if (call == "closefrom") {
      closefrom(s);
      rc = 0;
    }
    err = errno;
    dropped = true;
  });
  while (dropper.load() == 0) sched_yield();
  for (int64_t until = now_ms() + 10000; !blocked_in_drop(dropper.load()) && now_ms() < until;) usleep(1000);
  usleep(50000);
  int send_err = 0;
  std::thread([&] {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    char back[16];
    send_err = sendto(u, "first", 5, 0, reinterpret_cast<const sockaddr*>(&udp_to), sizeof udp_to) == 5 ? 0 : errno;
    if (send_err == 0 && !(readable(u, 30000) && recv(u, back, sizeof back, 0) == 5)) send_err = EIO;
    close(u);
  }).join();
  int close_err = 0;
  std::thread([&] { close_err = close(socket(AF_INET, SOCK_DGRAM, 0)) == 0 ? 0 : errno; }).join();
  int c = socket(AF_INET, SOCK_STREAM, 0);
  int connect_err = connect(c, reinterpret_cast<const sockaddr*>(&tcp_to), sizeof tcp_to) == 0 ? 0 : errno;
  if (connect_err == 0 && !echoes(c, "round trip")) connect_err = EIO;
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  int dup2_err = dup2(u, c) == c ? 0 : errno;
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = -1;
  waitpid(child, &status, 0);
  bool lingering = !dropped.load();
  printf("linger-close %s during: send=%s connect=%s close=%s dup2=%s fork=%d lingering=%d\n", how.c_str(),
         send_err ? errname(send_err) : "sent", connect_err ? errname(connect_err) : "0",
         close_err ? errname(close_err) : "0", dup2_err ? errname(dup2_err) : "0",
         WIFEXITED(status) ? WEXITSTATUS(status) : -1, lingering ? 1 : 0);
  pthread_kill(t.native_handle(), SIGUSR1);
  int64_t until = now_ms() + 20000;
  while (!dropped.load() && now_ms() < until) usleep(1000);
  bool returned = dropped.load();
  t.join();
  bool copies = call == "dup2" || call == "dup3";
  struct stat now_at{}, null_at{};
  auto is = [&](const struct stat& a) { return now_at.st_ino == a.st_ino && now_at.st_dev == a.st_dev; };
  const char* number = fstat(s, &now_at) != 0 ? "freed" : is(socket_at) ? "same" : "freed";
  if (fstat(null_fd, &null_at) == 0 && is(null_at)) number = "copy";
  printf("linger-close %s signal: returned=%d result=%s number=%s\n", how.c_str(), returned ? 1 : 0,
         rc == (copies ? s : 0) ? "ok" : errname(err), number);
  close(u);
  close(c);
  if (accepted) close(peer);
  close(listener);
  return 0;
}

// The numbers from 3 up that are open now, as the kernel lists them.
std::vector<int> open_numbers() {
  std::vector<int> open;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return open;
  while (dirent* e = readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && atoi(e->d_name) >= 3 && atoi(e->d_name) != dirfd(d))
      open.push_back(atoi(e->d_name));
  closedir(d);
  std::sort(open.begin(), open.end());
  return open;
}

// TCP sockets whose SO_LINGER is on (nothing to send: their closes end at once) at every other
// number among plain ones, below and above the hook's own descriptors (a first datagram through
// the filter to `to` makes them in between), more of them than the hook closes in one round; then
// every number from 3 up closed by `how` (close_range, closefrom). Prints "many-lingering <how>
// rc=<0|errno> program=<how many of the program's descriptors are left open> hook=<1: every
// descriptor of the hook's is open still> then=<sent|errno: a datagram through the filter after>".
int many_lingering(const sockaddr_in& to, const std::string& how) {
  std::vector<int> mine = open_numbers();  // what the program came with
  auto make = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      if (i % 2 == 0) {
        linger l{1, 30};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      mine.push_back(s);
    }
  };
  make(9);
  int first = socket(AF_INET, SOCK_DGRAM, 0);
  mine.push_back(first);
  char back[16];
  if (sendto(first, "one", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 3 || !readable(first, 5000) ||
      recv(first, back, sizeof back, 0) != 3)
    return fail("many-lingering", "first request");
  make(31);
  std::vector<int> hooks;
  for (int fd : open_numbers())
    if (std::find(mine.begin(), mine.end(), fd) == mine.end()) hooks.push_back(fd);
  int rc = 0;
  if (how == "close_range")
    rc = close_range(3, ~0U, 0);
  else
    closefrom(3);
  int err = errno;
  std::vector<int> left = open_numbers();
  int program = 0;
  for (int fd : mine) program += std::find(left.begin(), left.end(), fd) != left.end() ? 1 : 0;
  bool hook = true;
  for (int fd : hooks) hook &= std::find(left.begin(), left.end(), fd) != left.end();
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  int then = sendto(u, "two", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 3 ? 0 : errno;
  if (then == 0 && !(readable(u, 5000) && recv(u, back, sizeof back, 0) == 3)) then = EIO;
  printf("many-lingering %s rc=%s program=%d hook=%d then=%s\n", how.c_str(), rc == 0 ? "0" : errname(err), program,
         hook ? 1 : 0, then ? errname(then) : "sent");
  return 0;
}

// ---- two threads closing one number ----

// Holds, by a seccomp filter of the probe's own (user notification, answered by a thread of the
// probe), one thread's close of `number` and every sendmsg on it, so that the kernel sees the
// calls of two threads closing one number in the order a test needs; every other close of it
// goes on at once.
class held_calls {
 public:
  // False when the kernel takes no such filter (the reason in errno).
  bool start(int number) {
    m_number = number;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmsg, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    m_listener = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (m_listener < 0) return false;
    std::thread([this] { answer(); }).detach();  // lives as long as the process: its closes go on
    return true;
  }
  // The next close of the number by thread `tid` is held.
  void hold_close_of(pid_t tid) { m_closer = tid; }
  bool close_held() const { return m_close_held.load(); }
  int sends_held() const { return m_sends.load(); }
  void release_close() { go_on(m_close_id); }
  void release_sends() {
    for (int i = 0; i < m_sends.load(); ++i) go_on(m_send_ids[i]);
  }

 private:
  void answer() {
    for (;;) {
      seccomp_notif call{};
      if (ioctl(m_listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      if (call.data.nr == __NR_close && static_cast<pid_t>(call.pid) == m_closer.load() && !m_close_held.load()) {
        m_close_id = call.id;
        m_close_held = true;
      } else if (call.data.nr == __NR_sendmsg && m_sends.load() < kSends) {
        m_send_ids[m_sends.load()] = call.id;
        m_sends.fetch_add(1);
      } else {
        go_on(call.id);
      }
    }
  }
  void go_on(uint64_t id) {
    seccomp_notif_resp r{};
    r.id = id;
    r.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(m_listener, SECCOMP_IOCTL_NOTIF_SEND, &r);
  }

  static constexpr int kSends = 8;
  int m_number = -1;
  int m_listener = -1;
  std::atomic<pid_t> m_closer{0};
  std::atomic<bool> m_close_held{false};
  uint64_t m_close_id = 0;
  std::atomic<int> m_sends{0};
  uint64_t m_send_ids[kSends] = {};
};

// Two threads close one number at once, as a program's double close does: thread B's kernel
// close is held (held_calls) while the main thread closes the number (`how`: close, close_range),
// a new thread makes its first request through the filter (a datagram to `to` and its echo: the
// hook connects to the filter meanwhile), then B's close goes on; then a socketpair takes the
// lowest free number and any sendmsg held on the number goes on. Without the hook B's close finds
// nothing to close. Prints "double-close <how> first=<0|errno> second=<0|errno>
// request=<sent|errno> stray=<bytes the socketpair got that the program never sent>
// number=<1: the socketpair took the number>" ("double-close unsupported <errno>" when the
// kernel takes no seccomp filter).
int double_close(const sockaddr_in& to, const std::string& how) {
  char back[16];
  // The filter asked once: the hook's held connection and this thread's are made, below the number.
  int first = socket(AF_INET, SOCK_DGRAM, 0);
  if (sendto(first, "one", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 3 || !readable(first, 5000) ||
      recv(first, back, sizeof back, 0) != 3)
    return fail("double-close", "first request");
  int u = socket(AF_INET, SOCK_DGRAM, 0);  // the new thread's, below the number too
  int n = socket(AF_INET, SOCK_DGRAM, 0);  // the lowest free number
  held_calls held;
  if (!held.start(n)) {
    printf("double-close unsupported %s\n", errname(errno));
    return 0;
  }
  std::atomic<pid_t> b_tid{0};
  int b_rc = -1, b_err = 0;
  std::thread b([&] {
    held.hold_close_of(gettid());
    b_tid = gettid();
    b_rc = close(n);
    b_err = errno;
  });
  for (int64_t until = now_ms() + 10000; !held.close_held() && now_ms() < until;) usleep(1000);
  if (!held.close_held()) return fail("double-close", "held");
  int a_rc = how == "close_range" ? close_range(static_cast<unsigned>(n), static_cast<unsigned>(n), 0) : close(n);
  int a_err = errno;
  std::atomic<bool> c_done{false};
  int c_err = 0;
  std::thread c([&] {
    c_err = sendto(u, "two", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 3 ? 0 : errno;
    if (c_err == 0 && !(readable(u, 5000) && recv(u, back, sizeof back, 0) == 3)) c_err = EIO;
    c_done = true;
  });
  // The request done, or its bytes held on their way into the number.
  for (int64_t until = now_ms() + 20000; !c_done.load() && held.sends_held() == 0 && now_ms() < until;) usleep(1000);
  held.release_close();
  b.join();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return fail("double-close", "socketpair");
  bool sends = held.sends_held() > 0;
  held.release_sends();
  char got[512];
  ssize_t stray = readable(pair[1], sends ? 2000 : 100) ? recv(pair[1], got, sizeof got, MSG_DONTWAIT) : 0;
  c.join();
  printf("double-close %s first=%s second=%s request=%s stray=%zd number=%d\n", how.c_str(), a_rc == 0 ? "0" : errname(a_err),
         b_rc == 0 ? "0" : errname(b_err), c_err ? errname(c_err) : "sent", stray < 0 ? 0 : stray, pair[0] == n ? 1 : 0);
  return 0;
}

// What a SIGUSR1 handler of cancel-handler calls, again and again until its thread is cancelled.
std::string g_handler_call;
int g_handler_udp = -1, g_handler_copy = -1;
sockaddr_in g_handler_to{};
std::atomic<int> g_handler_entered{0};

void calling_handler(int) {
  int saved = errno;
  g_handler_entered.fetch_add(1);
  for (int i = 0; i < 100000; ++i) {
    if (g_handler_call == "close")
      close(dup(g_handler_udp));
    else if (g_handler_call == "dup2")
      dup2(g_handler_udp, g_handler_copy);
    else
      sendto(g_handler_udp, "h", 1, 0, reinterpret_cast<sockaddr*>(&g_handler_to), sizeof g_handler_to);
  }
  errno = saved;
}

// `rounds` threads, one after the other, block in read() on an empty pipe; SIGUSR1 reaches each,
// whose handler makes `how` calls (close, dup2, or sendto to `to`) over and over, and while it does
// the main thread cancels the thread and joins it. "cancel-handler <how> canceled=<n>/<rounds>".
// A read blocks with cancellation acting at once, and the handler runs that way too.
int cancel_handler(const std::string& how, const sockaddr_in& to, int rounds) {
  if (how != "close" && how != "dup2" && how != "sendto") return 2;
  g_handler_call = how;
  g_handler_udp = socket(AF_INET, SOCK_DGRAM, 0);
  g_handler_copy = socket(AF_INET, SOCK_DGRAM, 0);
  g_handler_to = to;
  struct sigaction sa {};
  sa.sa_handler = calling_handler;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  int p[2];
  if (pipe(p) != 0) return fail("cancel-handler", "pipe");
  int canceled = 0;
  for (int i = 0; i < rounds; ++i) {
    std::atomic<pid_t> reader{0};
    pthread_t t;
    auto body = [](void* arg) -> void* {
      auto* r = static_cast<std::pair<std::atomic<pid_t>*, int>*>(arg);
      r->first->store(gettid());
      char c;
      (void)!read(r->second, &c, 1);
      return nullptr;
    };
    std::pair<std::atomic<pid_t>*, int> arg{&reader, p[0]};
    if (pthread_create(&t, nullptr, body, &arg) != 0) return fail("cancel-handler", "pthread_create");
    while (reader.load() == 0 || syscall_of(reader.load()) != SYS_read) usleep(100);
    int entered = g_handler_entered.load();
    pthread_kill(t, SIGUSR1);
    while (g_handler_entered.load() == entered) sched_yield();
    usleep(static_cast<useconds_t>(i % 10) * 100);  // lands anywhere in the handler's calls
    pthread_cancel(t);
    void* result = nullptr;
    pthread_join(t, &result);
    canceled += result == PTHREAD_CANCELED;
  }
  printf("cancel-handler %s canceled=%d/%d\n", how.c_str(), canceled, rounds);
  return 0;
}

// Sends `ask` ("<n>@<port>": the test filter answers with n bytes from that port) on `fd`, then
// reads until that answer comes: what came, in order, as "<bytes>@<source port>,..." (the last
// one the answer; "none" when nothing came within 30 s).
std::string ask_and_read(int fd, const sockaddr_in& to, const std::string& ask) {
  if (sendto(fd, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(ask.size()))
    return std::string("send=") + errname(errno);
  std::string got;
  std::vector<char> b(70000);
  while (readable(fd, 30000)) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    std::string one = std::to_string(n) + "@" + std::to_string(ntohs(from.sin_port));
    got += (got.empty() ? "" : ",") + one;
    if (one == ask) return got;
  }
  return got.empty() ? "none" : got;
}

// Two UDP sockets, one that has had an answer through the filter and one fresh (bound, "ready
// port=<its port>"); after a line (the test stops the filter), each sends a datagram, which fails
// once the filter has not answered for the time-out: "stopped fresh=<errno> known=<errno>". After
// another line (the test has sent the fresh one's port datagrams as another user, and let the
// filter go on), what the fresh one holds is read without waiting, then each asks again:
// "resumed drained=<what the fresh one held> known=<what came> fresh=<what came>" (ask_and_read).
int stopped_filter(const sockaddr_in& to) {
  int known = socket(AF_INET, SOCK_DGRAM, 0);
  if (ask_and_read(known, to, "16@7010") != "16@7010") return fail("stopped-filter", "first answer");
  sockaddr_in here;
  int fresh = loopback_socket(SOCK_DGRAM, here);
  if (fresh < 0) return fail("stopped-filter", "bind");
  printf("ready port=%d\n", ntohs(here.sin_port));
  wait_line();
  auto send_err = [&](int fd, const char* ask) {
    return sendto(fd, ask, strlen(ask), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 ? errname(errno)
                                                                                                  : "sent";
  };
  const char* fresh_err = send_err(fresh, "24@7011");
  const char* known_err = send_err(known, "32@7012");
  printf("stopped fresh=%s known=%s\n", fresh_err, known_err);
  wait_line();
  // What the fresh socket holds already, before it asks again.
  std::string drained;
  std::vector<char> b(70000);
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fresh, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) break;
    drained += (drained.empty() ? "" : ",") + std::to_string(n) + "@" + std::to_string(ntohs(from.sin_port));
  }
  std::string k = ask_and_read(known, to, "40@7013");
  std::string f = ask_and_read(fresh, to, "48@7014");
  printf("resumed drained=%s known=%s fresh=%s\n", drained.empty() ? "none" : drained.c_str(), k.c_str(), f.c_str());
  return 0;
}

std::atomic<int> g_eintr_handled{0};
void eintr_handler(int) { g_eintr_handled.fetch_add(1); }

// A thread makes `call` (a blocking connect to `to`, or a new UDP socket's first datagram to it),
// which waits for the filter's decision; SIGUSR1's handler was installed `how`: "sigaction" with
// SA_RESTART, "sigaction-interrupt" without it, "signal" (restarting), "siginterrupt" (signal, then
// siginterrupt(SIGUSR1, 1)). After a line the thread takes SIGUSR1; once the handler has run,
// "signalled own=<1: sigaction reads the handler back as installed> returned=<1 when the call
// came back within `wait_ms`>"; after another line (the test lets the filter answer) the call's
// outcome: "eintr rc=<rc> errno=<errno>".
int eintr(const std::string& call, const sockaddr_in& to, const std::string& how, int wait_ms) {
  int flags = 0;
  if (how == "sigaction" || how == "sigaction-interrupt") {
    struct sigaction sa {};
    sa.sa_handler = eintr_handler;
    sa.sa_flags = how == "sigaction" ? SA_RESTART : 0;
    sigaction(SIGUSR1, &sa, nullptr);
    flags = sa.sa_flags;
  } else if (how == "signal" || how == "siginterrupt") {
    signal(SIGUSR1, eintr_handler);
    flags = SA_RESTART;
    if (how == "siginterrupt") {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // as old programs (and Python) still call it
      siginterrupt(SIGUSR1, 1);
#pragma GCC diagnostic pop
      flags = 0;
    }
  } else {
    return 2;
  }
  struct sigaction back {};
  sigaction(SIGUSR1, nullptr, &back);
  bool own = back.sa_handler == eintr_handler && (back.sa_flags & (SA_SIGINFO | SA_RESTART)) == flags;
  std::atomic<bool> returned{false};
  int rc = 0, err = 0;
  std::thread t([&] {
    if (call == "connect") {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      rc = static_cast<int>(sendto(fd, "first", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
    }
    err = errno;
    returned = true;
  });
  wait_line();
  pthread_kill(t.native_handle(), SIGUSR1);
  while (g_eintr_handled.load() == 0) usleep(1000);
  for (int64_t until = now_ms() + wait_ms; !returned.load() && now_ms() < until;) usleep(1000);
  printf("signalled own=%d returned=%d\n", own ? 1 : 0, returned.load() ? 1 : 0);
  wait_line();
  t.join();
  printf("eintr rc=%d errno=%s\n", rc, rc < 0 ? errname(err) : "0");
  return 0;
}

// ---- calls that say what they did, under signals, cancels and jumps ----

std::atomic<long> g_storm_alarms{0};
void storm_alarm(int) { g_storm_alarms.fetch_add(1, std::memory_order_relaxed); }

// SIGALRM every `interval_us` while one lives, its handler installed without SA_RESTART: every
// blocking call the kernel can interrupt fails with EINTR when one lands in it.
class alarm_storm {
 public:
  explicit alarm_storm(int interval_us) {
    struct sigaction sa {};
    sa.sa_handler = storm_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{{interval_us / 1000000, interval_us % 1000000}, {interval_us / 1000000, interval_us % 1000000}};
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  ~alarm_storm() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
};

// A blocking connect as CPython makes it: one that fails with EINTR goes on in the background
// (POSIX), so it waits for the socket to be writable and reads SO_ERROR. 0, or the error.
int connect_as_python(int fd, const sockaddr_in& to, long& eintr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
  if (errno != EINTR) return errno;
  ++eintr;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, 10000);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
  }
}

// One datagram (or byte) read within 5 s, the reads the timer interrupts made again.
ssize_t recv_through_signals(int fd, char* buf, size_t len, int wait_ms = 5000) {
  int64_t until = now_ms() + wait_ms;
  for (;;) {
    int64_t left = until - now_ms();
    if (left < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) return -1;
    ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

// Sleeps `ms` whatever signals come.
void sleep_through_signals(int ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// `n` blocking connects to the TCP echo `to` (connect), or `n` new UDP sockets' first datagrams to
// the UDP echo `to` (first-send), while SIGALRM comes every `interval_us` (no SA_RESTART); each
// call the kernel (or the hook) fails with EINTR is carried on as CPython carries it on (PEP 475).
// "storm connect n=<n> connected=<each connected: its peer known and a byte echoed>", or
// "storm first-send n=<n> once=<each datagram echoed exactly once>"; EINTRs on standard error.
int storm(const std::string& how, const sockaddr_in& to, int n, int interval_us) {
  if (how != "connect" && how != "first-send") return 2;
  long eintr = 0;
  int good = 0;
  std::vector<int> fds;
  {
    alarm_storm timer(interval_us);
    for (int i = 0; i < n; ++i) {
      char payload[16];
      int len = snprintf(payload, sizeof payload, "p%d", i);
      if (how == "connect") {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int err = connect_as_python(fd, to, eintr);
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        char back = 0;
        ssize_t sent = -1;
        if (err == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
          do sent = send(fd, "x", 1, MSG_NOSIGNAL);
          while (sent < 0 && errno == EINTR);
        }
        if (sent == 1 && recv_through_signals(fd, &back, 1) == 1 && back == 'x') ++good;
        close(fd);
        continue;
      }
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      fds.push_back(fd);
      ssize_t sent;
      do sent = sendto(fd, payload, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      while (sent < 0 && errno == EINTR && ++eintr);
      char back[32];
      ssize_t got = sent == len ? recv_through_signals(fd, back, sizeof back) : -1;
      if (got == len && memcmp(back, payload, static_cast<size_t>(len)) == 0) ++good;
    }
  }
  if (how == "first-send") {
    // A datagram the program was told had failed and sent again would come back twice.
    sleep_through_signals(200);
    for (int fd : fds) {
      char extra[32];
      if (recv(fd, extra, sizeof extra, MSG_DONTWAIT) >= 0) --good;
      close(fd);
    }
  }
  fprintf(stderr, "storm %s eintr=%ld alarms=%ld\n", how.c_str(), eintr, g_storm_alarms.load());
  printf("storm %s n=%d %s=%d\n", how.c_str(), n, how == "connect" ? "connected" : "once", good);
  return 0;
}

// `n` requests "8@<10000+i>" (the test filter answers each with 8 bytes from port 10000+i) on one
// UDP socket to `to`, while SIGALRM comes every `interval_us` (no SA_RESTART); a send that fails
// is not made again. "sent", then, after a line (the filter answers by then), the replies counted:
// "storm-sends n=<n> eintr=<sends that failed with EINTR> failed=<that failed otherwise>
// answered-failed=<replies to sends that failed> missing=<sends that succeeded without a reply>
// twice=<replies that came twice>".
int storm_sends(const sockaddr_in& to, int n, int interval_us) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int room = 64 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);  // every reply stays queued until read
  std::vector<char> failed(static_cast<size_t>(n)), got(static_cast<size_t>(n));
  long eintr = 0, other = 0;
  {
    alarm_storm timer(interval_us);
    for (int i = 0; i < n; ++i) {
      char ask[32];
      int len = snprintf(ask, sizeof ask, "8@%d", 10000 + i);
      if (sendto(fd, ask, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == len) continue;
      failed[static_cast<size_t>(i)] = 1;
      ++(errno == EINTR ? eintr : other);
    }
  }
  printf("sent\n");
  wait_line();
  long answered_failed = 0, twice = 0, missing = 0;
  char back[64];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  // Until nothing more has come for a while.
  while (readable(fd, 1000)) {
    flen = sizeof from;
    if (recvfrom(fd, back, sizeof back, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen) < 0) continue;
    int i = ntohs(from.sin_port) - 10000;
    if (i < 0 || i >= n) continue;
    if (got[static_cast<size_t>(i)]) ++twice;
    got[static_cast<size_t>(i)] = 1;
    if (failed[static_cast<size_t>(i)]) ++answered_failed;
  }
  for (int i = 0; i < n; ++i)
    if (!failed[static_cast<size_t>(i)] && !got[static_cast<size_t>(i)]) ++missing;
  fprintf(stderr, "storm-sends alarms=%ld\n", g_storm_alarms.load());
  printf("storm-sends n=%d eintr=%ld failed=%s answered-failed=%ld missing=%ld twice=%ld\n", n, eintr,
         other ? "some" : "none", answered_failed, missing, twice);
  close(fd);
  return 0;
}

// cancel-busy-recv: the socket a thread reads without a pause, and what its handler uses.
int g_busy_reader_fd = -1, g_busy_other = -1, g_busy_copy = -1;
sockaddr_in g_busy_to{};

std::atomic<bool> g_busy_hold{false}, g_busy_held{false}, g_busy_go{false};

void busy_reader_handler(int) {
  int saved = errno;
  if (g_busy_hold.load()) {
    // The cancel comes while this handler runs, before its calls.
    g_busy_held = true;
    while (!g_busy_go.load()) {
    }
  }
  // A few receives, not until the socket is empty: the feeder never stops, and on a loaded machine
  // it can fill the socket faster than a handler empties it, which would never return.
  char b[64];
  for (int n = 0; n < 8 && recv(g_busy_reader_fd, b, sizeof b, MSG_DONTWAIT) > 0; ++n) {
  }
  iovec iov{const_cast<char*>("h"), 1};
  msghdr m{};
  m.msg_name = &g_busy_to;
  m.msg_namelen = sizeof g_busy_to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  sendmsg(g_busy_other, &m, MSG_DONTWAIT);
  close(dup(g_busy_other));
  dup2(g_busy_other, g_busy_copy);
  errno = saved;
}

// A thread reads a UDP socket that the echo `to` keeps busy (a feeder sends it datagrams through
// the filter without a pause, so the reader is mostly in the hook's code between two receives)
// while SIGUSR1 lands on it, its handler receiving, sending through the filter, closing and
// copying; the main thread cancels the reader while the last handler runs and joins it, `rounds`
// times.
// "cancel-busy-recv rounds=<n> cancelled=<n>". A cancel that unwound through a frame of the hook
// that a signal interrupted would end the whole program.
int cancel_busy_recv(const sockaddr_in& to, int rounds) {
  g_busy_to = to;
  g_busy_reader_fd = socket(AF_INET, SOCK_DGRAM, 0);
  g_busy_other = socket(AF_INET, SOCK_DGRAM, 0);
  g_busy_copy = socket(AF_INET, SOCK_DGRAM, 0);
  struct sigaction sa {};
  sa.sa_handler = busy_reader_handler;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done.load()) {
      for (int i = 0; i < 16; ++i)
        sendto(g_busy_reader_fd, "datagram", 8, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      usleep(200);
    }
  });
  int cancelled = 0;
  for (int i = 0; i < rounds; ++i) {
    std::atomic<bool> started{false};
    pthread_t t;
    auto body = [](void* arg) -> void* {
      static_cast<std::atomic<bool>*>(arg)->store(true);
      char b[64];
      for (;;) recv(g_busy_reader_fd, b, sizeof b, 0);
      return nullptr;
    };
    if (pthread_create(&t, nullptr, body, &started) != 0) return fail("cancel-busy-recv", "pthread_create");
    while (!started.load()) sched_yield();
    for (int k = 0; k < i % 4; ++k) {
      usleep(static_cast<useconds_t>(50 + (i * 37 + k * 11) % 300));
      pthread_kill(t, SIGUSR1);
    }
    usleep(static_cast<useconds_t>(50 + (i * 53) % 300));
    // The last signal's handler waits for the cancel, then makes its calls. (No signal comes after
    // the cancel: glibc's own cancellation may then wait for ever, hooked or not.)
    g_busy_hold = true;
    pthread_kill(t, SIGUSR1);
    while (!g_busy_held.load()) sched_yield();
    pthread_cancel(t);
    g_busy_go = true;
    void* how = nullptr;
    pthread_join(t, &how);
    if (how == PTHREAD_CANCELED) ++cancelled;
    g_busy_hold = g_busy_held = g_busy_go = false;
  }
  done = true;
  feeder.join();
  printf("cancel-busy-recv rounds=%d cancelled=%d\n", rounds, cancelled);
  return 0;
}

// The descriptors open in the process.
int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own
}

// A blocking connect of `fd` to `to` out of which a SIGALRM handler (jump_handler, installed by the
// caller) jumps 150 ms on: true when it did.
__attribute__((noinline)) bool jump_out_of_connect(int fd, const sockaddr_in& to) {
  if (sigsetjmp(g_jump, 1) != 0) return true;
  itimerval once{{0, 0}, {0, 150000}};
  setitimer(ITIMER_REAL, &once, nullptr);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  printf("connect returned %d (no jump)\n", rc);
  return false;
}

// The old time-out idiom: a SIGALRM handler without SA_RESTART jumps out of a blocking connect
// to the TCP echo `to` (the test holds every connect's decision meanwhile), `jumps` times; each
// socket is closed after its jump. "ready fds=<n>" after a first echo, then, after a line, the
// jumps: "jumped <n>"; after another line (the test has let the decisions go), `forks` children
// each connect and echo and the parent closes a range after each; then the parent echoes once
// more: "jump-connect forks=<ok>/<forks> echo=<ok|failed> fds=<same|before=N after=M>".
int jump_connect(const sockaddr_in& to, int jumps, int forks) {
  auto echo_once = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && echoes(fd, "after the jumps");
    close(fd);
    return ok;
  };
  if (!echo_once()) return fail("jump-connect", "first echo");
  const int before = open_descriptors();
  printf("ready fds=%d\n", before);
  wait_line();
  struct sigaction sa {};
  sa.sa_handler = jump_handler;
  sigaction(SIGALRM, &sa, nullptr);
  int jumped = 0;
  for (int k = 0; k < jumps; ++k) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (jump_out_of_connect(fd, to)) ++jumped;
    close(fd);
  }
  printf("jumped %d\n", jumped);
  wait_line();
  int forks_ok = 0;
  for (int i = 0; i < forks; ++i) {
    pid_t c = fork();
    if (c == 0) _exit(echo_once() ? 0 : 1);
    int st = 0;
    waitpid(c, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++forks_ok;
    close_range(900, 1000, 0);
  }
  bool echoed = echo_once();
  const int after = open_descriptors();
  std::string fds = after == before ? "same" : "before=" + std::to_string(before) + " after=" + std::to_string(after);
  printf("jump-connect forks=%d/%d echo=%s fds=%s\n", forks_ok, forks, echoed ? "ok" : "failed", fds.c_str());
  return 0;
}

int g_alt_udp = -1;
sockaddr_in g_alt_to{};
std::atomic<int> g_alt_ok{0};

void alt_handler(int) {
  int saved = errno;
  char back[16];
  if (sendto(g_alt_udp, "alt", 3, 0, reinterpret_cast<const sockaddr*>(&g_alt_to), sizeof g_alt_to) == 3 &&
      recv(g_alt_udp, back, sizeof back, 0) == 3 && memcmp(back, "alt", 3) == 0)
    g_alt_ok.fetch_add(1);
  close(dup(g_alt_udp));
  errno = saved;
}

// A SIGUSR1 handler on an alternate stack of `size` bytes (a guard page below it) sends a datagram
// to the UDP echo `to` through the filter and reads its echo, then closes a copy of the socket,
// `rounds` times; its first call makes the thread's connections to the filter.
// "altstack size=<size> ok=<n>/<rounds>", or the process dies of SIGSEGV on the guard page.
int altstack(const sockaddr_in& to, size_t size, int rounds) {
  g_alt_to = to;
  g_alt_udp = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{5, 0};
  setsockopt(g_alt_udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* mem = static_cast<char*>(mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mem == MAP_FAILED || mprotect(mem, page, PROT_NONE) != 0) return fail("altstack", "mmap");
  stack_t ss{};
  ss.ss_sp = mem + page;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) return fail("altstack", "sigaltstack");
  struct sigaction sa {};
  sa.sa_handler = alt_handler;
  sa.sa_flags = SA_ONSTACK | SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  for (int i = 0; i < rounds; ++i) raise(SIGUSR1);
  printf("altstack size=%zu ok=%d/%d\n", size, g_alt_ok.load(), rounds);
  return 0;
}

// ---- numbers whose socket the program closed where the hook did not see it ----

// A UDP socket that ends where the hook does not see it, `how`: "fclose" (of a stream fdopen made
// of it: glibc closes the number itself), "syscall" (the raw system call), "vfork" (a vfork child
// makes it and ends: the number is free here). With `fed` (the UDP echo behind the filter), the
// socket first sends there and reads the echo; with `peer` (a loopback UDP socket) it is connected
// there first. Its number; -1 when something failed.
int closed_unseen(const std::string& how, const sockaddr_in* fed, const sockaddr_in* peer) {
  if (how == "vfork") {
    static volatile int made;
    made = -1;
    pid_t child = vfork();
    if (child == 0) {
      made = socket(AF_INET, SOCK_DGRAM, 0);
      _exit(0);
    }
    waitpid(child, nullptr, 0);
    return made;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  char back[64];
  if (s < 0 || (peer && connect(s, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0) ||
      (fed && (sendto(s, "fed", 3, 0, reinterpret_cast<const sockaddr*>(fed), sizeof *fed) != 3 || !readable(s, 30000) ||
               recv(s, back, sizeof back, 0) != 3)))
    return -1;
  if (how == "fclose") {
    fclose(fdopen(s, "r+"));
  } else {
    syscall(SYS_close, s);
  }
  return s;
}

// A file of `kind` made at the lowest free number, with something to read at `*reader`: a pipe
// ("hello"), an eventfd (3), a file (this program, "\177ELF" first) or a unix datagram socket
// ("abc"), none of them blocking; what a read of it gives first into `content`. Every descriptor
// it made is in `made` (to close); false when something failed.
bool file_at_lowest(const std::string& kind, int* reader, std::string& content, std::vector<int>& made) {
  int two[2] = {-1, -1};
  if (kind == "pipe") {
    if (pipe2(two, O_NONBLOCK) != 0 || write(two[1], "hello", 5) != 5) return false;
    content = "hello";
  } else if (kind == "eventfd") {
    two[0] = eventfd(3, EFD_NONBLOCK);
    uint64_t three = 3;
    content.assign(reinterpret_cast<const char*>(&three), sizeof three);
  } else if (kind == "file") {
    two[0] = open("/proc/self/exe", O_RDONLY);
    content = "\177ELF";
  } else if (kind == "unix") {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, two) != 0 || send(two[1], "abc", 3, 0) != 3) return false;
    content = "abc";
  }
  for (int f : two)
    if (f >= 0) made.push_back(f);
  *reader = two[0];
  return two[0] >= 0;
}

// One receive `call` (read, readv or recv) of up to 64 bytes of `fd`: "n=<n> bytes=<ok|bad>" (what
// it read compared with `content`, as far as either goes), or "n=-1 <errno name>"; then what a raw read
// (the system call, which the hook does not see) finds left: "left=<n|errno name>".
std::string receive_row(const std::string& call, int fd, const std::string& content) {
  char b[64] = {};
  ssize_t n = -1;
  if (call == "read") {
    n = read(fd, b, sizeof b);
  } else if (call == "readv") {
    iovec v{b, sizeof b};
    n = readv(fd, &v, 1);
  } else if (call == "recv") {
    n = recv(fd, b, sizeof b, 0);
  }
  const size_t first = std::min(static_cast<size_t>(n < 0 ? 0 : n), content.size());
  std::string row = n < 0 ? std::string("n=-1 ") + errname(errno)
                          : "n=" + std::to_string(n) + " bytes=" + (content.compare(0, first, b, first) == 0 ? "ok" : "bad");
  char rest[64];
  ssize_t left = syscall(SYS_read, fd, rest, sizeof rest);
  return row + " left=" + (left < 0 ? errname(errno) : std::to_string(left));
}

// Each way a UDP socket can end where the hook does not see it (closed_unseen), each kind of file
// then made at its number (file_at_lowest), each receive call there (receive_row): one line each,
// "<how> <file> <call> at=<same|other> <receive_row>". Then a connected UDP socket closed so, whose
// number a pipe's writing end takes: "<how> pipe-writer <write|writev> at=<same|other> n=<n>
// read=<what the pipe holds>". With `fed` (not "-": the UDP echo behind the filter) every socket
// sends there first (not the vfork child's), so the filter feeds it. Each line as without the hook.
int stale_numbers(const std::string& fed_text) {
  sockaddr_in fed = parse(fed_text.c_str());
  const sockaddr_in* feeding = fed_text == "-" ? nullptr : &fed;
  for (const char* how : {"fclose", "syscall", "vfork"}) {
    for (const char* kind : {"pipe", "eventfd", "file", "unix"}) {
      for (const char* call : {"read", "readv", "recv"}) {
        int was = closed_unseen(how, how == std::string("vfork") ? nullptr : feeding, nullptr);
        if (was < 0) return fail("stale-numbers", how);
        int reader = -1;
        std::string content;
        std::vector<int> made;
        if (!file_at_lowest(kind, &reader, content, made)) return fail("stale-numbers", kind);
        printf("%s %s %s at=%s %s\n", how, kind, call, reader == was ? "same" : "other",
               receive_row(call, reader, content).c_str());
        for (int f : made) close(f);
      }
    }
  }
  // The writing end of a pipe at the number of a connected UDP socket: a lower number is freed
  // first, for the reading end.
  sockaddr_in peer_at;
  int peer = loopback_socket(SOCK_DGRAM, peer_at);
  for (const char* how : {"fclose", "syscall"}) {
    for (const char* call : {"write", "writev"}) {
      int low = open("/dev/null", O_RDONLY);
      int was = closed_unseen(how, feeding, &peer_at);
      close(low);
      int p[2];
      if (was < 0 || pipe2(p, O_NONBLOCK) != 0) return fail("stale-numbers", how);
      ssize_t n = -1;
      if (call == std::string("write")) {
        n = write(p[1], "hello", 5);
      } else {
        iovec v{const_cast<char*>("hello"), 5};
        n = writev(p[1], &v, 1);
      }
      std::string written = n < 0 ? std::string("-1 ") + errname(errno) : std::to_string(n);
      char b[16];
      ssize_t got = read(p[0], b, sizeof b);
      printf("%s pipe-writer %s at=%s n=%s read=%s\n", how, call, p[1] == was ? "same" : "other", written.c_str(),
             got < 0 ? errname(errno) : std::string(b, static_cast<size_t>(got)).c_str());
      close(p[0]);
      close(p[1]);
    }
  }
  close(peer);
  return 0;
}

// A UDP socket's first sendto to `to` on one thread while the main thread closes it 0-400 us later
// (a program that closes a socket another thread still sends on), `rounds` times; after each, a
// file takes the lowest free number, in turn a pipe ("hello" read back) and a unix stream socket
// ("hello" and "world", read back five bytes at a time). "close-race rounds=<n> reused=<rounds
// whose file took the socket's number> failed=<rounds whose reads did not give back what was
// written>", and the first failure.
int close_race(const sockaddr_in& to, int rounds) {
  unsigned seed = 7;
  int reused = 0, failed = 0;
  std::string first;
  for (int i = 0; i < rounds; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    std::thread sender([&] { sendto(s, "race", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to); });
    usleep(rand_r(&seed) % 400);
    close(s);
    sender.join();
    int two[2];
    const bool stream = i % 2 == 1;
    if ((stream ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, two) : pipe2(two, O_NONBLOCK)) != 0)
      return fail("close-race", "file");
    if (two[0] == s) ++reused;
    const std::string want = stream ? "helloworld" : "hello";
    (void)!write(two[1], "hello", 5);
    if (stream) (void)!write(two[1], "world", 5);
    std::string got;
    for (size_t at = 0; at < want.size(); at += 5) {
      char b[5];
      ssize_t n = read(two[0], b, sizeof b);
      if (n > 0) got.append(b, static_cast<size_t>(n));
      if (n != 5) {
        got += n < 0 ? std::string(" ") + errname(errno) : " short";
        break;
      }
    }
    if (got != want) {
      if (!failed++)
        first = "round " + std::to_string(i) + " " + (stream ? "stream" : "pipe") + " at " + std::to_string(two[0]) +
                " (socket was " + std::to_string(s) + "): " + got;
    }
    close(two[0]);
    close(two[1]);
  }
  printf("close-race rounds=%d reused=%d failed=%d%s%s\n", rounds, reused, failed, first.empty() ? "" : " first: ",
         first.c_str());
  return 0;
}

// One exchange with the filter's delivering side: "<n>@7001" sent to `to` on `fd` and the n-byte
// datagram it asks for read back; false when either failed.
bool exchange_sized(int fd, const sockaddr_in& to, int n) {
  std::string ask = std::to_string(n) + "@7001";
  char back[256];
  return sendto(fd, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
             static_cast<ssize_t>(ask.size()) &&
         readable(fd, 30000) && recv(fd, back, sizeof back, 0) == n;
}

// `depth` frames of 4 KiB below the caller, then `count` exchanges with `to` (a fresh socket for
// every tenth); how many succeeded.
__attribute__((noinline)) int exchanges_deep(int depth, int fd, const sockaddr_in& to, int count) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth > 0) {
    int ok = exchanges_deep(depth - 1, fd, to, count);
    pad[1] = pad[0];
    return ok;
  }
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    int s = i % 10 == 0 ? socket(AF_INET, SOCK_DGRAM, 0) : fd;
    if (exchange_sized(s, to, 8)) ++ok;
    if (s != fd) close(s);
  }
  return ok;
}

// jump_first after its jump, a frame deeper than the connect it jumped out of (as a library's
// clean-up and later calls are): every hooked call the thread makes from now on comes from deeper
// in its stack.
__attribute__((noinline)) int after_the_jump(int fd, const sockaddr_in& udp, int count) {
  volatile char pad[4096];
  pad[0] = 1;
  close(fd);
  printf("jumped\n");
  wait_line();
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  printf("deep exchanges ok=%d/%d\n", exchanges_deep(16, u, udp, count), count);
  std::string other;
  std::thread([&] {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    other = exchange_sized(s, udp, 8) ? "ok" : errname(errno);
    close(s);
  }).join();
  printf("another thread's first exchange %s\n", other.c_str());
  close(u);
  pad[1] = pad[0];
  return 0;
}

// A SIGALRM handler jumps out of the process's first hooked call, a connect to `tcp` whose
// decision the test holds; then the thread's calls all come from deeper in its stack than the
// connect did (after_the_jump): the socket given up on is closed ("jumped"); after a line, `count`
// exchanges with the filter's delivering side `udp` ("deep exchanges ok=<n>/<count>"), then
// another thread's first exchange ("another thread's first exchange ok", or what failed).
int jump_first(const sockaddr_in& tcp, const sockaddr_in& udp, int count) {
  struct sigaction sa {};
  sa.sa_handler = jump_handler;
  sigaction(SIGALRM, &sa, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  jump_out_of_connect(fd, tcp);
  return after_the_jump(fd, udp, count);
}

// ---- a socket's number taken by another file ----

// As fail, ending the process at once (a thread of it may be blocked for good).
int fail_now(const char* name, const char* why) {
  fail(name, why);
  _exit(1);
}

// A datagram of `n` bytes as a table cell: "<n> '<bytes>'" when printable, "<n>" when not,
// or "-1 <errno name>".
std::string datagram_cell(ssize_t n, const char* bytes) {
  if (n < 0) return std::string("-1 ") + errname(errno);
  for (ssize_t i = 0; i < n; ++i)
    if (bytes[i] < 32 || bytes[i] > 126) return std::to_string(n);
  return std::to_string(n) + " '" + std::string(bytes, static_cast<size_t>(n)) + "'";
}

// A thread waits in recv on a UDP socket that the filter feeds (it asked `to` for a reply first)
// while the main thread closes it and another file takes its number: a new UDP socket (`how`
// "socket"), a unix datagram socketpair ("pair"), or a new UDP socket put there by dup2 ("dup2").
// A local peer sends "mine" to the new file; with `wake` "stranger" it sends "wake" to the old
// socket's port first, with "burst" the program asks the filter for a burst of 100-byte replies to the old
// socket just before the close (and a stranger's "wake" follows when nothing has ended the wait 3 s
// later). "waiting-steal <how> <wake> new=<what the new file's receive got> waiting=<what the
// waiting receive got (100: a delivery of the burst), or blocked when it still waits 10 s later>".
int waiting_steal(const sockaddr_in& to, const std::string& how, const std::string& wake) {
  sockaddr_in peer_at, old_at, new_at{};
  int peer = loopback_socket(SOCK_DGRAM, peer_at);
  int u = loopback_socket(SOCK_DGRAM, old_at);
  char b[128];
  if (peer < 0 || u < 0 || sendto(u, "10@7001", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 7 ||
      !readable(u, 30000) || recv(u, b, sizeof b, 0) != 10)
    return fail("waiting-steal", "first reply");
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  ssize_t got = -1;
  int err = 0;
  char got_bytes[100];
  std::thread waiting([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    got = recv(u, got_bytes, sizeof got_bytes, 0);
    err = errno;
    done = true;
  });
  while (!tid) usleep(100);
  if (!in_kernel_receive(tid)) return fail_now("waiting-steal", "waiting");
  if (wake == "burst" && sendto(u, "200x100@7001", 12, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 12)
    return fail_now("waiting-steal", "burst");
  const int number = u;
  int now = -1, other = -1;
  if (how == "dup2") {
    int t = loopback_socket(SOCK_DGRAM, new_at);
    if (dup2(t, u) != u) return fail_now("waiting-steal", "dup2");
    close(t);
    now = u;
  } else {
    close(u);
    if (how == "pair") {
      int two[2];
      if (socketpair(AF_UNIX, SOCK_DGRAM, 0, two) != 0) return fail_now("waiting-steal", "socketpair");
      now = two[0];
      other = two[1];
    } else {
      now = loopback_socket(SOCK_DGRAM, new_at);
    }
  }
  if (now != number) return fail_now("waiting-steal", "number");
  if (wake == "stranger") {
    // First, so that a waiting receive that went on to the number would be waiting there for "mine".
    syscall(SYS_sendto, peer, "wake", 4, 0, &old_at, sizeof old_at);
    for (int64_t until = now_ms() + 200; !done && now_ms() < until;) usleep(1000);
  }
  if (other >= 0) {
    (void)!send(other, "mine", 4, 0);
  } else {
    syscall(SYS_sendto, peer, "mine", 4, 0, &new_at, sizeof new_at);
  }
  std::string mine = readable(now, 10000) ? "" : "none ";
  ssize_t n = recv(now, b, sizeof b, MSG_DONTWAIT);
  mine += datagram_cell(n, b);
  for (int64_t until = now_ms() + 3000; !done && now_ms() < until;) usleep(1000);
  if (!done && wake == "burst") {
    // Still waiting on the old socket (the program closed it, so the filter's deliveries to it
    // ended): a stranger's datagram there ends the wait, as it would for any receive of it.
    syscall(SYS_sendto, peer, "wake", 4, 0, &old_at, sizeof old_at);
  }
  for (int64_t until = now_ms() + 10000; !done && now_ms() < until;) usleep(1000);
  std::string waited = "blocked";
  if (done) {
    errno = err;
    waited = datagram_cell(got, got_bytes);
    if (got == 100) waited = "100";  // a delivery of the burst (its bytes are a pattern)
  }
  printf("waiting-steal %s %s new=%s waiting=%s\n", how.c_str(), wake.c_str(), mine.c_str(), waited.c_str());
  _exit(0);  // a thread still blocked is the finding, not a reason to hang
}

// Sends `fd` over the unix datagram socket `via` (sendmsg with SCM_RIGHTS and one byte): false
// when that failed.
bool send_descriptor(int via, int fd) {
  char data = 'd';
  iovec v{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(via, &m, 0) == 1;
}

// The descriptor send_descriptor sent, received on the unix datagram socket `from`; -1 when none
// came.
int receive_descriptor(int from) {
  char data;
  iovec v{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (recvmsg(from, &m, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int got;
  memcpy(&got, CMSG_DATA(c), sizeof got);
  return got;
}

// Sends `fd` over the unix datagram socket `via` to its pair `to` and receives it there (recvmsg
// with SCM_RIGHTS): the new descriptor, -1 when that failed.
int pass_descriptor(int via, int to, int fd) { return send_descriptor(via, fd) ? receive_descriptor(to) : -1; }

// A UDP socket with `history` ("unused"; "received": a local peer's datagram read; "sent": one sent
// to `fed`, the filter's echo, whose reply is read, or to a local peer with no `fed`; "connected":
// connected to `fed` or the local peer, one sent and its reply read where the filter echoes),
// closed where the hook does not see it (`how`: "fclose", "syscall"); its number, -1 on failure.
int udp_closed_unseen(const std::string& history, const std::string& how, const sockaddr_in* fed) {
  sockaddr_in peer_at, at;
  int u = loopback_socket(SOCK_DGRAM, at);  // below the peer: the lowest number free once it is closed
  int peer = loopback_socket(SOCK_DGRAM, peer_at);
  const sockaddr_in& dest = fed ? *fed : peer_at;
  char b[64];
  bool ok = peer >= 0 && u >= 0;
  if (ok && history == "received")
    ok = syscall(SYS_sendto, peer, "hi", 2, 0, &at, sizeof at) == 2 && readable(u, 30000) && recv(u, b, sizeof b, 0) == 2;
  if (ok && history == "sent") ok = sendto(u, "fed", 3, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) == 3;
  if (ok && history == "connected")
    ok = connect(u, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) == 0 && send(u, "fed", 3, 0) == 3;
  if (ok && fed && history != "unused" && history != "received")
    ok = readable(u, 30000) && recv(u, b, sizeof b, 0) == 3;
  close(peer);
  if (!ok) return -1;
  if (how == "fclose") {
    fclose(fdopen(u, "r+"));
  } else {
    syscall(SYS_close, u);
  }
  return u;
}

// A TCP connection on loopback: the connecting end into `client`, the accepted one (non-blocking)
// returned; -1 on failure.
int tcp_pair(int& client) {
  sockaddr_in at;
  int l = loopback_socket(SOCK_STREAM, at);
  client = socket(AF_INET, SOCK_STREAM, 0);
  if (l < 0 || connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return -1;
  int a = accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
  close(l);
  return a;
}

// One receive `call` (read, readv, recv, recvfrom or recvmsg) of `fd` into `len` bytes at `b`.
ssize_t one_receive(const std::string& call, int fd, char* b, size_t len) {
  iovec v{b, len};
  msghdr m{};
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  sockaddr_storage from;
  socklen_t flen = sizeof from;
  return call == "read"       ? read(fd, b, len)
         : call == "readv"    ? readv(fd, &v, 1)
         : call == "recv"     ? recv(fd, b, len, 0)
         : call == "recvfrom" ? recvfrom(fd, b, len, 0, reinterpret_cast<sockaddr*>(&from), &flen)
                              : recvmsg(fd, &m, 0);
}

// Reads `fd` (non-blocking) with `call` through a 100-byte buffer until nothing is left: how many
// bytes came.
size_t read_all(const std::string& call, int fd) {
  size_t total = 0;
  char b[100];
  for (ssize_t n; (n = one_receive(call, fd, b, sizeof b)) > 0;) total += static_cast<size_t>(n);
  return total;
}

// Each history of a UDP socket (udp_closed_unseen), each way it is closed unseen, each way a stream
// then takes its number (a unix stream socketpair; a TCP connection received by SCM_RIGHTS; one put
// there by the raw dup3), each receive call: 1000 bytes written into the stream, read back through
// 100-byte buffers. "<history> <how> <route> <call> at=<same|other> read=<bytes>/1000". With `fed`
// (not "-") the socket's sends go to the filter's echo. Each line as without the hook.
int stale_streams(const std::string& fed_text) {
  sockaddr_in fed = parse(fed_text.c_str());
  const sockaddr_in* feeding = fed_text == "-" ? nullptr : &fed;
  int via[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, via) != 0) return fail("stale-streams", "socketpair");
  char kilo[1000];
  memset(kilo, 'k', sizeof kilo);
  for (const char* history : {"unused", "received", "sent", "connected"}) {
    for (const char* how : {"fclose", "syscall"}) {
      for (const std::string route : {"pair", "scm", "dup3"}) {
        for (const char* call : {"read", "readv", "recv", "recvfrom", "recvmsg"}) {
          int writer = -1, accepted = route == "pair" ? -1 : tcp_pair(writer);
          int was = udp_closed_unseen(history, how, feeding);
          if (was < 0 || (route != "pair" && accepted < 0)) return fail("stale-streams", history);
          int reader = -1;
          if (route == "pair") {
            int two[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, two) != 0) return fail("stale-streams", "pair");
            reader = two[0];
            writer = two[1];
          } else if (route == "scm") {
            reader = pass_descriptor(via[0], via[1], accepted);
            close(accepted);
          } else {
            reader = static_cast<int>(syscall(SYS_dup3, accepted, was, 0));
            close(accepted);
          }
          if (reader < 0 || write(writer, kilo, sizeof kilo) != static_cast<ssize_t>(sizeof kilo))
            return fail("stale-streams", route.c_str());
          usleep(1000);  // the bytes are on their way over loopback
          printf("%s %s %s %s at=%s read=%zu/1000\n", history, how, route.c_str(), call, reader == was ? "same" : "other",
                 read_all(call, reader));
          close(reader);
          close(writer);
        }
      }
    }
  }
  return 0;
}

// A UDP socket fed by `fed` (or that sent to a local peer with no `fed`), also one connected there,
// closed unseen; then another UDP socket takes its number (received by SCM_RIGHTS, or put there by
// the raw dup3), and a local peer sends it "peer". A receive call there, or a write with no address
// (to a socket connected nowhere): "<history> <how> <route> <call> at=<same|other> <datagram_cell>".
// Each line as without the hook.
int stale_datagrams(const std::string& fed_text) {
  sockaddr_in fed = parse(fed_text.c_str());
  const sockaddr_in* feeding = fed_text == "-" ? nullptr : &fed;
  sockaddr_in peer_at;
  int peer = loopback_socket(SOCK_DGRAM, peer_at);
  int via[2];
  if (peer < 0 || socketpair(AF_UNIX, SOCK_DGRAM, 0, via) != 0) return fail("stale-datagrams", "socketpair");
  for (const char* history : {"sent", "connected"}) {
    for (const char* how : {"fclose", "syscall"}) {
      for (const std::string route : {"scm", "dup3"}) {
        for (const std::string call : {"recv", "read", "recvfrom", "recvmsg", "write", "writev", "send"}) {
          sockaddr_in at;
          int other = loopback_socket(SOCK_DGRAM, at);
          int was = udp_closed_unseen(history, how, feeding);
          if (other < 0 || was < 0) return fail("stale-datagrams", history);
          int fd = route == "scm" ? pass_descriptor(via[0], via[1], other) : static_cast<int>(syscall(SYS_dup3, other, was, 0));
          close(other);
          char b[64];
          ssize_t n;
          if (call == "write" || call == "writev" || call == "send") {
            iovec v{const_cast<char*>("8 bytes!"), 8};
            n = call == "write" ? write(fd, "8 bytes!", 8) : call == "writev" ? writev(fd, &v, 1) : send(fd, "8 bytes!", 8, 0);
          } else {
            syscall(SYS_sendto, peer, "peer", 4, 0, &at, sizeof at);
            readable(fd, 10000);
            fcntl(fd, F_SETFL, O_NONBLOCK);
            n = one_receive(call, fd, b, sizeof b);
          }
          printf("%s %s %s %s at=%s %s\n", history, how, route.c_str(), call.c_str(), fd == was ? "same" : "other",
                 datagram_cell(n, b).c_str());
          close(fd);
        }
      }
    }
  }
  return 0;
}

// A thread's connect to `to` waits for the filter's decision (the test holds it: "waiting" once
// the test says the decision is held) while the main thread closes the socket and `how` leaves its
// number: a new TCP socket there ("socket"), one put there by dup2 ("dup2"), or nothing ("none");
// "replaced", then, once the test has released the decision, "connect-replaced <how> same=<the
// new socket took the number> waiting=<the connect's result> own=<the new socket's connect to a
// listener of the program's> peer=<own|other: whom it is connected to> accepted=<what that
// listener took>"; then it waits for a line before it ends.
int connect_replaced(const sockaddr_in& to, const std::string& how) {
  sockaddr_in own_at;
  int own = loopback_socket(SOCK_STREAM, own_at);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (own < 0 || s < 0) return fail("connect-replaced", "sockets");
  int rc = 0, err = 0;
  std::thread waiting([&] {
    rc = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    err = errno;
  });
  wait_line();
  int now = -1;
  if (how == "dup2") {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    now = dup2(t, s);
    close(t);
  } else {
    close(s);
    if (how == "socket") now = socket(AF_INET, SOCK_STREAM, 0);
  }
  printf("replaced\n");
  waiting.join();
  std::string result = rc == 0 ? "0" : std::string("-1 ") + errname(err);
  std::string own_connect = "-", peer = "-";
  if (now >= 0) {
    int c = connect(now, reinterpret_cast<const sockaddr*>(&own_at), sizeof own_at);
    own_connect = c == 0 ? "0" : std::string("-1 ") + errname(errno);
    sockaddr_in p{};
    socklen_t pl = sizeof p;
    peer = getpeername(now, reinterpret_cast<sockaddr*>(&p), &pl) != 0 ? errname(errno)
           : p.sin_port == own_at.sin_port                              ? "own"
                                                                        : "other";
  }
  int accepted = 0;
  while (readable(own, 200)) {
    int c = accept(own, nullptr, nullptr);
    if (c < 0) break;
    ++accepted;
    close(c);
  }
  printf("connect-replaced %s same=%d waiting=%s own=%s peer=%s accepted=%d\n", how.c_str(), now == s ? 1 : 0,
         result.c_str(), own_connect.c_str(), peer.c_str(), accepted);
  wait_line();  // the test looks at the filter's side while the program lives
  return 0;
}

// ---- one socket, one state, whoever holds it ----

// The test's pause between a hooked call's first look at its socket and what the call does next
// (the hook calls it when the program defines it): a call on the number first_look_at names waits
// here until the main thread has put another file at that number.
std::atomic<int> g_first_look_at{-1};
std::atomic<int> g_first_look_stage{0};  // 1: the call looked; 2: the other file is there

}  // namespace

extern "C" __attribute__((visibility("default"))) void nfhook_test_after_look(int fd) {
  int expected = fd;
  if (fd < 0 || !g_first_look_at.compare_exchange_strong(expected, -1)) return;
  g_first_look_stage = 1;
  for (int64_t until = now_ms() + 30000; g_first_look_stage.load() != 2 && now_ms() < until;) usleep(100);
}

namespace {

// What one datagram waited for on `fd` (at most `ms`) is: "<n> from <A:P>", or "none" (nothing came
// in time), or "-1 <errno name>".
std::string reply_cell(int fd, int ms) {
  if (!readable(fd, ms)) return "none";
  char b[2048];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return std::string("-1 ") + errname(errno);
  return std::to_string(n) + " from " + text(from);
}

// A UDP socket that the filter feeds (one exchange with `to` done), or -1.
int fed_socket(const sockaddr_in& to) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  if (u < 0 || !exchange_sized(u, to, 10)) return -1;
  return u;
}

bool ask_for(int fd, const sockaddr_in& to, const char* ask) {
  const size_t n = strlen(ask);
  return sendto(fd, ask, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n);
}

// A fed UDP socket passed to the process itself by SCM_RIGHTS (two numbers, one socket): it asks
// `to` for a burst of 150 datagrams of 100 bytes (`what` "burst") or for one of 63 bytes from port
// 7105 that comes 700 ms later ("late"), and then the original number (`closed` "original") or the
// copy ("copy") is closed; the other number receives. "self-passed <what> <closed> got=<the burst's
// datagrams that came, or the late one's cell> then=<ok, or what failed: an exchange on the number
// left>".
int self_passed(const sockaddr_in& to, const std::string& what, const std::string& closed) {
  int u = fed_socket(to);
  int two[2];
  if (u < 0 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, two) != 0) return fail("self-passed", "socket");
  int c = pass_descriptor(two[0], two[1], u);
  if (c < 0) return fail("self-passed", "pass");
  if (!ask_for(u, to, what == "burst" ? "150x100@7001" : "63@7105+700")) return fail("self-passed", "ask");
  const int keep = closed == "original" ? c : u;
  close(closed == "original" ? u : c);
  std::string got;
  if (what == "burst") {
    int n = 0;
    char b[200];
    while (n < 150 && readable(keep, 3000))
      if (recv(keep, b, sizeof b, MSG_DONTWAIT) == 100) ++n;
    got = std::to_string(n);
  } else {
    got = reply_cell(keep, 5000);
  }
  const std::string then = exchange_sized(keep, to, 8) ? "ok" : errname(errno);
  printf("self-passed %s %s got=%s then=%s\n", what.c_str(), closed.c_str(), got.c_str(), then.c_str());
  return 0;
}

// A first call on a socket (`call` "sendto": a UDP socket's first datagram to `to`; "connect": a
// TCP socket's connect to a listener of the program's through `to`'s address) while the main
// thread, once the call has looked at its socket (nfhook_test_after_look), closes it and puts
// `file` at its number: a pipe, an eventfd, a unix stream socketpair ("pair"), a new TCP socket
// ("socket"). "first-look-race <call> <file> at=<same|other> call=<the call's result> then=<what
// the file gives: bytes read back through a 100-byte buffer of what was written, or the new
// socket's peer>".
int first_look_race(const sockaddr_in& to, const std::string& call, const std::string& file) {
  sockaddr_in listening_at{};
  int listener = call == "connect" ? loopback_socket(SOCK_STREAM, listening_at) : -1;
  sockaddr_in dest = to;
  if (call == "connect") dest.sin_port = listening_at.sin_port;
  int s = socket(AF_INET, call == "connect" ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s < 0 || (call == "connect" && listener < 0)) return fail("first-look-race", "socket");
  g_first_look_stage = 0;
  g_first_look_at = s;
  ssize_t rc = 0;
  int err = 0;
  std::thread first([&] {
    rc = call == "connect" ? connect(s, reinterpret_cast<const sockaddr*>(&dest), sizeof dest)
                           : sendto(s, "10@7001", 7, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    err = errno;
  });
  for (int64_t until = now_ms() + 30000; g_first_look_stage.load() != 1 && now_ms() < until;) usleep(100);
  if (g_first_look_stage.load() != 1) return fail_now("first-look-race", "no look");
  close(s);
  int two[2] = {-1, -1};
  if (file == "pipe") {
    if (pipe2(two, O_NONBLOCK) != 0) return fail_now("first-look-race", "pipe");
  } else if (file == "eventfd") {
    two[0] = two[1] = eventfd(0, EFD_NONBLOCK);
  } else if (file == "pair") {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, two) != 0) return fail_now("first-look-race", "pair");
  } else {
    two[0] = socket(AF_INET, SOCK_STREAM, 0);
  }
  const bool same = two[0] == s;
  g_first_look_stage = 2;
  first.join();
  const std::string result = rc >= 0 ? std::to_string(rc) : std::string("-1 ") + errname(err);
  std::string then;
  if (file == "socket") {
    sockaddr_in p{};
    socklen_t pl = sizeof p;
    then = getpeername(two[0], reinterpret_cast<sockaddr*>(&p), &pl) == 0 ? "peer=" + text(p)
                                                                             : std::string("peer=") + errname(errno);
  } else {
    const size_t want = file == "eventfd" ? 8 : 300;
    if (file == "eventfd") {
      uint64_t one = 1;
      (void)!write(two[1], &one, sizeof one);
    } else {
      char out[300];
      memset(out, 'x', sizeof out);
      (void)!write(two[1], out, sizeof out);
    }
    size_t got = 0;
    for (int i = 0; i < 6 && got < want && readable(two[0], 1000); ++i) {
      char b[100];
      ssize_t n = read(two[0], b, sizeof b);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    then = "read=" + std::to_string(got) + "/" + std::to_string(want);
  }
  printf("first-look-race %s %s at=%s call=%s %s\n", call.c_str(), file.c_str(), same ? "same" : "other",
         result.c_str(), then.c_str());
  return 0;
}

// The same race as it comes, without a pause: `pairs` pairs of threads, each pair `rounds` times a
// new UDP socket's first datagram to `to` on one thread while the other closes the socket 0-400 us
// later and makes a pipe, an eventfd or a unix stream socketpair in turn, writes 300 bytes (8 to
// the eventfd) and reads them back through a 100-byte buffer. "close-race-pairs rounds=<all>
// bad=<rounds whose file did not give back what was written>".
int close_race_pairs(const sockaddr_in& to, int pairs, int rounds) {
  std::atomic<int> bad{0};
  std::vector<std::thread> all;
  for (int p = 0; p < pairs; ++p) {
    all.emplace_back([&, p] {
      unsigned seed = static_cast<unsigned>(p) * 7919 + 1;
      std::atomic<int> s{-1};
      std::atomic<int> turn{0};  // odd: the sender's turn to send on `s`
      std::thread sender([&] {
        for (int i = 0; i < rounds; ++i) {
          while (turn.load() != 2 * i + 1) std::this_thread::yield();
          int fd = s.load();
          sendto(fd, "8@7001", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          turn = 2 * i + 2;
        }
      });
      for (int i = 0; i < rounds; ++i) {
        s = socket(AF_INET, SOCK_DGRAM, 0);
        turn = 2 * i + 1;
        usleep(rand_r(&seed) % 400);
        close(s.load());
        const int kind = i % 3;
        int two[2] = {-1, -1};
        if (kind == 0) {
          if (pipe2(two, O_NONBLOCK) != 0) continue;
        } else if (kind == 1) {
          two[0] = two[1] = eventfd(0, EFD_NONBLOCK);
        } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, two) != 0) {
          continue;
        }
        const size_t want = kind == 1 ? 8 : 300;
        char out[300];
        memset(out, 'y', sizeof out);
        if (kind == 1) {
          uint64_t one = 1;
          (void)!write(two[1], &one, sizeof one);
        } else {
          (void)!write(two[1], out, sizeof out);
        }
        size_t got = 0;
        for (int k = 0; k < 6 && got < want && readable(two[0], 1000); ++k) {
          char b[100];
          ssize_t n = read(two[0], b, sizeof b);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got != want) ++bad;
        while (turn.load() != 2 * i + 2) std::this_thread::yield();
        close(two[0]);
        if (two[1] != two[0]) close(two[1]);
      }
      sender.join();
    });
  }
  for (auto& t : all) t.join();
  printf("close-race-pairs rounds=%d bad=%d\n", pairs * rounds, bad.load());
  return 0;
}

// A fed UDP socket asks `to` for a datagram of 63 bytes from port 7105 that comes 700 ms later, and
// then goes to another holder before it comes: the program itself after an exec (`how` "exec"),
// or another program that it passes the socket to by SCM_RIGHTS and then closes it ("scm").
// That holder prints "handoff got=<the reply's cell> dropped=<datagrams its hook dropped>".
int handoff(const sockaddr_in& to, const std::string& how) {
  int u = fed_socket(to);
  if (u < 0 || !ask_for(u, to, "63@7105+700")) return fail("handoff", "ask");
  if (how == "exec") {
    std::string number = std::to_string(u);
    execl("/proc/self/exe", "hook_probe", "handoff-read", number.c_str(), static_cast<char*>(nullptr));
    return fail("handoff", "exec");
  }
  int two[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, two) != 0) return fail("handoff", "socketpair");
  fcntl(two[0], F_SETFD, FD_CLOEXEC);
  pid_t child = fork();
  if (child == 0) {
    std::string number = std::to_string(two[1]);
    execl("/proc/self/exe", "hook_probe", "handoff-receive", number.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(two[1]);
  if (!send_descriptor(two[0], u)) return fail("handoff", "sendmsg");
  close(u);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// handoff's other holder: the socket at `fd` (or received on the unix socket `via`) receives.
int handoff_read(int fd, int via) {
  if (via >= 0 && (fd = receive_descriptor(via)) < 0) return fail("handoff", "recvmsg");
  const std::string got = reply_cell(fd, 5000);
  printf("handoff got=%s dropped=%lld\n", got.c_str(), dropped());
  return 0;
}

// A thread waits in recv (5 s at most) on a fed UDP socket that asked `to` for a datagram of 63
// bytes from port 7105 coming 700 ms later; meanwhile the main thread closes the number (`how`
// "close") or puts another UDP socket there ("dup2"). "waiting-late <how> got=<what the waiting
// receive got: its length, or -1 and the error>".
int waiting_late(const sockaddr_in& to, const std::string& how) {
  int u = fed_socket(to);
  if (u < 0) return fail("waiting-late", "socket");
  timeval bound{5, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::atomic<pid_t> tid{0};
  ssize_t got = -1;
  int err = 0;
  std::thread waiting([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    char b[128];
    got = recv(u, b, sizeof b, 0);
    err = errno;
  });
  while (!tid) usleep(100);
  if (!in_kernel_receive(tid)) return fail_now("waiting-late", "waiting");
  if (!ask_for(u, to, "63@7105+700")) return fail_now("waiting-late", "ask");
  if (how == "dup2") {
    int t = socket(AF_INET, SOCK_DGRAM, 0);
    if (dup2(t, u) != u) return fail_now("waiting-late", "dup2");
    close(t);
  } else {
    close(u);
  }
  waiting.join();
  printf("waiting-late %s got=%s\n", how.c_str(),
         got >= 0 ? std::to_string(got).c_str() : (std::string("-1 ") + errname(err)).c_str());
  return 0;
}

// A fed UDP socket asks `to` for a datagram of 63 bytes from port 7105 coming 700 ms later; the
// program forks and ends at once (as a daemon starts), and its child receives: "daemon-child
// got=<the reply's cell> then=<ok, or what failed: an exchange of the child's on the socket>".
int daemon_child(const sockaddr_in& to) {
  int u = fed_socket(to);
  if (u < 0 || !ask_for(u, to, "63@7105+700")) return fail("daemon-child", "ask");
  pid_t child = fork();
  if (child < 0) return fail("daemon-child", "fork");
  if (child > 0) _exit(0);
  const std::string got = reply_cell(u, 5000);
  const std::string then = exchange_sized(u, to, 8) ? "ok" : errname(errno);
  printf("daemon-child got=%s then=%s\n", got.c_str(), then.c_str());
  return 0;
}

// `threads` threads for `seconds`, each over and over: a new UDP socket, five exchanges with `to`
// ("8@7001", 2 s for each reply), a close (`how` "close"), or one the hook does not see ("raw": the
// system call, as libuv closes); "connected": non-blocking and connected to `to` first, each ask a
// send without an address (as asyncio's datagram endpoints); "bound": bound to any address first,
// closed by the system call (as libuv's). "churn exchanges=<n> timed-out=<those whose reply did
// not come> wrong=<those whose reply was not the one asked for>".
int churn(const sockaddr_in& to, int threads, double seconds, const std::string& how) {
  std::atomic<int> exchanges{0}, timed_out{0}, wrong{0};
  std::atomic<int64_t> worst{0};
  const int64_t until = now_ms() + static_cast<int64_t>(seconds * 1000);
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t) {
    all.emplace_back([&] {
      while (now_ms() < until) {
        const bool connected = how == "connected";
        int s = socket(AF_INET, SOCK_DGRAM | (connected ? SOCK_NONBLOCK : 0), 0);
        if (connected) connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (how == "bound") {
          sockaddr_in any{};
          any.sin_family = AF_INET;
          bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        }
        for (int i = 0; i < 5; ++i) {
          char b[64];
          ++exchanges;
          const int64_t began = now_ms();
          if (connected ? send(s, "8@7001", 6, 0) != 6 : !ask_for(s, to, "8@7001")) {
            ++wrong;
            continue;
          }
          if (!readable(s, 2000)) {
            ++timed_out;
            continue;
          }
          if (recv(s, b, sizeof b, 0) != 8) ++wrong;
          for (int64_t took = now_ms() - began, w = worst.load(); took > w && !worst.compare_exchange_weak(w, took);) {
          }
        }
        if (how == "raw" || how == "bound")
          syscall(SYS_close, s);
        else
          close(s);
      }
    });
  }
  for (auto& t : all) t.join();
  printf("churn exchanges=%d timed-out=%d wrong=%d\n", exchanges.load(), timed_out.load(), wrong.load());
  fprintf(stderr, "churn: the slowest reply took %lld ms\n", static_cast<long long>(worst.load()));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) return 2;
  std::string c = argv[1];
  std::string arg = argv[2];
  std::string arg2 = argc > 3 ? argv[3] : "";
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
  if (c == "ipv6-tcp") return ipv6_tcp(arg);
  if (c == "ipv6-udp") return ipv6_udp(arg);
  if (c == "ipv6-spellings") return ipv6_spellings(std::vector<std::string>(argv + 2, argv + argc));
  if (c == "length" && argc > 4) return length(arg, atoi(argv[3]), argv[4]);
  if (c == "big") return big(to, atoi(arg2.c_str()));
  if (c == "fastopen") return fastopen(arg);
  if (c == "sendmmsg") return batches(arg);
  if (c == "dup-udp") return dup_udp(to, arg2);
  if (c == "dup-tcp") return dup_tcp(to, arg2);
  if (c == "dup2-escape") return dup2_escape(to);
  if (c == "udp-threads") return udp_threads(to);
  if (c == "thread-ends") return thread_ends(to, atoi(arg2.c_str()));
  if (c == "udp-burst") return udp_burst(to, atoi(arg2.c_str()));
  if (c == "forged") return forged(to);
  if (c == "res-query") return res_query_case(arg, argc > 3 ? argv[3] : nullptr);
  if (c == "res-send") return res_send_case(arg);
  if (c == "getaddrinfo") return getaddrinfo_case(arg, arg2);
  if (c == "gethostbyaddr") return gethostbyaddr_case(arg);
  if (c == "stall-call") return stall_call(arg, arg2);
  if (c == "stall-retry") return stall_retry(arg, arg2);
  if (c == "stall-threads") return stall_threads(arg, arg2, false);
  if (c == "stall-fork") return stall_threads(arg, arg2, true);
  if (c == "forge" && argc > 5) return forge(atoi(argv[2]), atoi(argv[3]), argv[4], argv[5]);
  if (c == "closed-behind" && argc > 4) return closed_behind(to, parse(argv[3]), argv[4]);
  if (c == "reuse-race" && argc > 4) return reuse_race(to, argv[3], atoi(argv[4]));
  if (c == "burst-frees" && argc > 4) return burst_frees(to, argv[3], atoi(argv[4]));
  if (c == "forged-high") return forged_high(to, arg2);
  if (c == "nb-stall" && argc > 3) return nb_stall(arg, parse(argv[3]));
  if (c == "nb-after-stall" && argc > 3) return nb_after_stall(to, atoi(argv[3]));
  if (c == "vfork-close") return vfork_close(to, arg2);
  if (c == "big-exact") return big_exact(arg, atoi(arg2.c_str()));
  if (c == "big-replies") {
    std::vector<std::string> requests(argv + 3, argv + argc);
    if (requests.empty()) return 2;
    return big_replies(arg, requests);
  }
  if (c == "forge-source" && argc > 3) return forge_source(atoi(argv[2]), argv[3]);
  if (c == "bare-held") return bare_held(arg, std::vector<std::string>(argv + 3, argv + argc));
  if (c == "held-announcement" && argc > 3) return held_announcement(to, atoi(argv[3]));
  if (c == "readers" && argc > 6)
    return readers(arg, atoi(argv[3]), std::stoul(argv[4]), atoi(argv[5]), argv[6], argc > 7 ? atoi(argv[7]) : 1,
                   argc > 8 ? argv[8] : "paced");
  if (c == "forge-from" && argc > 5) {
    std::vector<std::string> sizes(argv + 5, argv + argc);
    bool lines = sizes.back() == "lines";
    if (lines) sizes.pop_back();
    return forge_from(atoi(argv[2]), argv[3], atoi(argv[4]), sizes, lines);
  }
  if (c == "signal-locks" && argc > 3) return signal_locks(arg, atoi(argv[3]));
  if (c == "signal-send" && argc > 3) return signal_send(to, parse(argv[3]));
  if (c == "signal-heap" && argc > 6) return signal_heap(to, parse(argv[3]), argv[4], atoi(argv[5]), atoi(argv[6]));
  if (c == "cancel" && argc > 4) return cancel_calls(arg, parse(argv[3]), atoi(argv[4]));
  if (c == "cancel-waiting") return cancel_waiting(to);
  if (c == "failed-dup2") return failed_dup2(to);
  if (c == "low-numbers" && argc > 3) return low_numbers(to, argv[3]);
  if (c == "connect-echo") return connect_echo(to);
  if (c == "stopped-filter") return stopped_filter(to);
  if (c == "eintr" && argc > 5) return eintr(arg, parse(argv[3]), argv[4], atoi(argv[5]));
  if (c == "close-storm" && argc > 4) return close_storm(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  if (c == "many-lingering" && argc > 3) return many_lingering(to, argv[3]);
  if (c == "double-close" && argc > 3) return double_close(to, argv[3]);
  if (c == "linger-close" && argc > 5) return linger_close(to, parse(argv[3]), atoi(argv[4]), argv[5]);
  if (c == "cancel-handler" && argc > 4) return cancel_handler(arg, parse(argv[3]), atoi(argv[4]));
  if (c == "raw-reader" && argc > 3) return raw_reader(arg, parse(argv[3]));
  if (c == "storm" && argc > 5) return storm(arg, parse(argv[3]), atoi(argv[4]), atoi(argv[5]));
  if (c == "storm-sends" && argc > 4) return storm_sends(to, atoi(argv[3]), atoi(argv[4]));
  if (c == "cancel-busy-recv" && argc > 3) return cancel_busy_recv(to, atoi(argv[3]));
  if (c == "jump-connect" && argc > 4) return jump_connect(to, atoi(argv[3]), atoi(argv[4]));
  if (c == "altstack" && argc > 4) return altstack(to, std::stoul(argv[3]), atoi(argv[4]));
  if (c == "jump-flood") return jump_flood(to);
  if (c == "plain-receives") return plain_receives();
  if (c == "late-reader" && argc > 6) return late_reader(arg, parse(argv[3]), std::stoul(argv[4]), argv[5], argv[6]);
  if (c == "stale-numbers") return stale_numbers(arg);
  if (c == "close-race" && argc > 3) return close_race(to, atoi(argv[3]));
  if (c == "jump-first" && argc > 4) return jump_first(to, parse(argv[3]), atoi(argv[4]));
  if (c == "waiting-steal" && argc > 4) return waiting_steal(to, argv[3], argv[4]);
  if (c == "stale-streams") return stale_streams(arg);
  if (c == "stale-datagrams") return stale_datagrams(arg);
  if (c == "connect-replaced" && argc > 3) return connect_replaced(to, argv[3]);
  if (c == "self-passed" && argc > 4) return self_passed(to, argv[3], argv[4]);
  if (c == "first-look-race" && argc > 4) return first_look_race(to, argv[3], argv[4]);
  if (c == "close-race-pairs" && argc > 4) return close_race_pairs(to, atoi(argv[3]), atoi(argv[4]));
  if (c == "handoff" && argc > 3) return handoff(to, argv[3]);
  if (c == "handoff-read") return handoff_read(atoi(argv[2]), -1);
  if (c == "handoff-receive") return handoff_read(-1, atoi(argv[2]));
  if (c == "waiting-late" && argc > 3) return waiting_late(to, argv[3]);
  if (c == "daemon-child") return daemon_child(to);
  if (c == "churn" && argc > 5) return churn(to, atoi(argv[3]), atof(argv[4]), argv[5]);
  return 2;
}
