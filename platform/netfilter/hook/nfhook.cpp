// nfhook.so: preloaded into an unmodified, dynamically linked program, it puts the program's
// TCP connections, UDP datagrams, DNS look-ups and pings before the packet filter, which runs
// in another process and listens on ".kernel/netfilter.sock" below the machine root
// (nf_hook_protocol.h).
//
// - TCP: connect binds an unbound socket to loopback (the relay engine pairs a redirected
//   connection by its local port), asks the filter for the decision and connects to the
//   loopback address it names. Non-blocking connects keep their semantics; getpeername shows
//   the address the program asked for.
// - UDP: a socket is known to the filter from its first send or connect (a connect is virtual:
//   the kernel socket stays unconnected). Every datagram goes to the filter; what reaches the
//   program arrives on its own socket from the filter's delivery port with a 32-byte header
//   (marker, 28-byte source) that the receive calls strip, so poll and epoll work unchanged.
// - ICMP datagram sockets become UDP sockets fed the same way (echo requests go to the filter).
//   IP options set on such a socket (setsockopt IP_OPTIONS, checked by the kernel as for any
//   socket) go into the header of every echo request the filter sees.
// - DNS: glibc's resolver sends through internal calls no preload reaches, so getaddrinfo is
//   answered here: numeric hosts and "localhost" locally, other names by an A query sent as an
//   ordinary datagram to the machine's DNS server (a virtual address the filter names) through
//   the hooked path. gethostbyname* and getnameinfo without NI_NUMERICHOST fail without a look-up.
// - Safety: a hooked process reaches only loopback; anything else fails with ENETUNREACH, also
//   when no filter runs, and it never reaches a real resolver.
//
// Limits: static binaries, raw system calls, sendmmsg/recvmmsg, duplicated descriptors (dup,
// dup2, fcntl F_DUPFD) and raw sockets are not seen; IPv6 UDP sockets reach loopback only;
// descriptors above kMaxFd are not tracked. A forked child speaks to the filter as itself.
//
// Built without sanitizers: it is loaded into programs that have none.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "nf_hook_protocol.h"

namespace {

using nfapi::hook::kAddressLength;

// ---- the real calls ----
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name) static auto real_##name = real<decltype(&::name)>(#name)

// ---- the descriptor table ----
constexpr int kMaxFd = 16384;
enum kind : uint8_t { k_none = 0, k_tcp = 1, k_udp = 2, k_icmp = 3 };

struct entry {
  uint8_t kind;
  uint8_t known;       // the filter knows this UDP socket (datagrams arrive framed)
  uint8_t vconnected;  // UDP: connected virtually to `peer`
  uint8_t has_peer;    // getpeername answers `peer`
  uint8_t filtered;    // TCP: the filter watches the connection
  uint8_t ip_options_len;  // ICMP: IP options of its echo requests (a multiple of 4, at most 40)
  uint64_t id;
  sockaddr_storage peer;
  socklen_t peer_len;
  uint8_t ip_options[40];
};

entry g_fds[kMaxFd];
pthread_mutex_t g_table = PTHREAD_MUTEX_INITIALIZER;

entry* slot(int fd) { return fd >= 0 && fd < kMaxFd ? &g_fds[fd] : nullptr; }

entry snapshot(int fd) {
  entry e{};
  if (entry* s = slot(fd)) {
    pthread_mutex_lock(&g_table);
    e = *s;
    pthread_mutex_unlock(&g_table);
  }
  return e;
}

template <typename F>
void update(int fd, F f) {
  if (entry* s = slot(fd)) {
    pthread_mutex_lock(&g_table);
    f(*s);
    pthread_mutex_unlock(&g_table);
  }
}

// ---- the filter's socket ----
pthread_mutex_t g_conn_lock = PTHREAD_MUTEX_INITIALIZER;
int g_conn = -1;
pid_t g_conn_pid = 0;

// Connected to the filter (as this process; a forked child reconnects). Under g_conn_lock.
bool filter_locked() {
  REAL(connect);
  REAL(close);
  REAL(socket);
  if (g_conn >= 0 && g_conn_pid == getpid()) return true;
  if (g_conn >= 0) real_close(g_conn);  // the parent's, inherited through fork
  g_conn = -1;
  std::string path = nfapi::hook::socket_path();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  int fd = real_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (real_connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    real_close(fd);
    return false;
  }
  g_conn = fd;
  g_conn_pid = getpid();
  return true;
}

// One request and its reply; false when no filter answers.
bool ask(nfapi::hook::request rq, const void* data, size_t len, nfapi::hook::reply& rp, std::string* text = nullptr) {
  REAL(sendmsg);
  REAL(recv);
  REAL(close);
  int saved = errno;
  pthread_mutex_lock(&g_conn_lock);
  bool ok = filter_locked();
  if (ok) {
    rq.length = static_cast<uint32_t>(len);
    iovec iov[2] = {{&rq, sizeof rq}, {const_cast<void*>(data), len}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = len ? 2 : 1;
    char buf[sizeof(nfapi::hook::reply) + 512];
    ssize_t n = real_sendmsg(g_conn, &m, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof rq + len)) {
      do {
        n = real_recv(g_conn, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
    } else {
      n = -1;
    }
    if (n >= static_cast<ssize_t>(sizeof rp)) {
      memcpy(&rp, buf, sizeof rp);
      if (text) text->assign(buf + sizeof rp, static_cast<size_t>(n) - sizeof rp);
    } else {
      real_close(g_conn);  // the filter went away
      g_conn = -1;
      ok = false;
    }
  }
  pthread_mutex_unlock(&g_conn_lock);
  errno = saved;
  return ok;
}

// ---- addresses ----
// The filter's 28-byte form: family (2 bytes, host order), port (network order), then the
// IPv4 address at 4..7 or the IPv6 flow info at 4..7, address at 8..23, scope at 24..27.
void to_nf(const sockaddr* a, uint8_t out[kAddressLength]) {
  memset(out, 0, kAddressLength);
  uint16_t family = a->sa_family;
  memcpy(out, &family, 2);
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    memcpy(out + 2, &in->sin_port, 2);
    memcpy(out + 4, &in->sin_addr, 4);
  } else if (a->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    memcpy(out + 2, &in6->sin6_port, 2);
    memcpy(out + 4, &in6->sin6_flowinfo, 4);
    memcpy(out + 8, &in6->sin6_addr, 16);
    memcpy(out + 24, &in6->sin6_scope_id, 4);
  }
}

socklen_t from_nf(const uint8_t* a, sockaddr_storage& out) {
  memset(&out, 0, sizeof out);
  uint16_t family;
  memcpy(&family, a, 2);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    memcpy(&in->sin_port, a + 2, 2);
    memcpy(&in->sin_addr, a + 4, 4);
    return sizeof(sockaddr_in);
  }
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_port, a + 2, 2);
    memcpy(&in6->sin6_flowinfo, a + 4, 4);
    memcpy(&in6->sin6_addr, a + 8, 16);
    memcpy(&in6->sin6_scope_id, a + 24, 4);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

bool is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    auto* a6 = &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(a6)) return a6->s6_addr[12] == 127;
  }
  return false;
}

bool inet(const sockaddr* a) { return a && (a->sa_family == AF_INET || a->sa_family == AF_INET6); }

int sock_type(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
  return type;
}

int sock_domain(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -1;
  return domain;
}

// Binds an unbound socket to loopback (of its family); its local address into `local`.
bool bind_local(int fd, int domain, const sockaddr* dest, sockaddr_storage& local) {
  REAL(bind);
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  uint16_t port = local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port;
  if (port != 0) return true;
  sockaddr_storage want{};
  socklen_t wlen;
  if (domain == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&want);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    wlen = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&want);
    in6->sin6_family = AF_INET6;
    bool mapped = dest && dest->sa_family == AF_INET6 &&
                  IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(dest)->sin6_addr);
    inet_pton(AF_INET6, mapped ? "::ffff:127.0.0.1" : "::1", &in6->sin6_addr);
    wlen = sizeof *in6;
  }
  if (real_bind(fd, reinterpret_cast<sockaddr*>(&want), wlen) != 0) return false;
  len = sizeof local;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
}

// ---- datagrams ----
// Sends one datagram (or echo message) of a UDP/ICMP socket through the filter.
ssize_t filtered_send(int fd, const entry& e, const void* buf, size_t len, const sockaddr* dest) {
  REAL(sendto);
  int domain = sock_domain(fd);
  nfapi::hook::reply rp;
  nfapi::hook::request rq;
  sockaddr_storage local{};
  bool filter = domain == AF_INET && bind_local(fd, domain, dest, local);
  if (filter) {
    rq.op = e.kind == k_icmp ? nfapi::hook::op_ping : nfapi::hook::op_udp_send;
    to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
    to_nf(dest, rq.remote);
    size_t options = e.kind == k_icmp ? e.ip_options_len : 0;
    if (len + options > static_cast<size_t>(nfapi::hook::kMaxData)) {
      errno = EMSGSIZE;
      return -1;
    }
    std::string with_options;
    const void* data = buf;
    if (options) {
      // The echo request's IP options lead the data; `id` says how many bytes they take.
      rq.id = options;
      with_options.assign(reinterpret_cast<const char*>(e.ip_options), options);
      with_options.append(static_cast<const char*>(buf), len);
      data = with_options.data();
    }
    if (ask(rq, data, len + options, rp)) {
      update(fd, [](entry& s) { s.known = 1; });
      if (rp.error) {
        errno = rp.error;
        return -1;
      }
      return static_cast<ssize_t>(len);
    }
  }
  // No filter: loopback only, and an echo message goes nowhere.
  if (e.kind == k_icmp || !is_loopback(dest)) {
    errno = ENETUNREACH;
    return -1;
  }
  socklen_t dlen = dest->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return real_sendto(fd, buf, len, MSG_NOSIGNAL, dest, dlen);
}

// Receives one datagram of a socket the filter feeds: the header is stripped and its source
// given as the sender. A datagram without the header is handed over as it came.
ssize_t framed_recv(int fd, msghdr* msg, int flags) {
  REAL(recvmsg);
  char header[nfapi::hook::kAddressLength + 4];
  iovec local_iov[64];
  size_t count = msg->msg_iovlen < 63 ? msg->msg_iovlen : 63;
  local_iov[0] = {header, sizeof header};
  for (size_t i = 0; i < count; ++i) local_iov[i + 1] = msg->msg_iov[i];
  msghdr m = *msg;
  sockaddr_storage from{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = local_iov;
  m.msg_iovlen = count + 1;
  ssize_t n = real_recvmsg(fd, &m, flags);
  if (n < 0) return n;
  msg->msg_flags = m.msg_flags;
  msg->msg_controllen = m.msg_controllen;
  if (n >= static_cast<ssize_t>(sizeof header) && memcmp(header, "NFD1", 4) == 0) {
    if (msg->msg_name) {
      sockaddr_storage source;
      socklen_t slen = from_nf(reinterpret_cast<uint8_t*>(header + 4), source);
      socklen_t give = slen < msg->msg_namelen ? slen : msg->msg_namelen;
      memcpy(msg->msg_name, &source, give);
      msg->msg_namelen = slen;
    }
    return n - static_cast<ssize_t>(sizeof header);
  }
  // Not framed: move the bytes that went into the header back in front (the tail that no
  // longer fits the caller's buffers is cut).
  size_t head = static_cast<size_t>(n) < sizeof header ? static_cast<size_t>(n) : sizeof header;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += msg->msg_iov[i].iov_len;
  size_t body = static_cast<size_t>(n) - head;
  std::string all(header, head);
  for (size_t i = 0, left = body; i < count && left > 0; ++i) {
    size_t take = msg->msg_iov[i].iov_len < left ? msg->msg_iov[i].iov_len : left;
    all.append(static_cast<char*>(msg->msg_iov[i].iov_base), take);
    left -= take;
  }
  size_t give = all.size() < total ? all.size() : total;
  if (give < all.size()) msg->msg_flags |= MSG_TRUNC;
  for (size_t i = 0, done = 0; i < count && done < give; ++i) {
    size_t take = msg->msg_iov[i].iov_len < give - done ? msg->msg_iov[i].iov_len : give - done;
    memcpy(msg->msg_iov[i].iov_base, all.data() + done, take);
    done += take;
  }
  if (msg->msg_name) {
    socklen_t give_name = msg->msg_namelen < m.msg_namelen ? msg->msg_namelen : m.msg_namelen;
    memcpy(msg->msg_name, &from, give_name);
    msg->msg_namelen = m.msg_namelen;
  }
  return static_cast<ssize_t>(give);
}

bool fed(int fd) {
  entry e = snapshot(fd);
  return (e.kind == k_udp || e.kind == k_icmp) && e.known;
}

// ---- DNS ----
std::string a_query(const char* name, uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xFF);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  const char* p = name;
  while (*p) {
    const char* dot = strchr(p, '.');
    size_t len = dot ? static_cast<size_t>(dot - p) : strlen(p);
    if (len == 0 || len > 63) return {};
    q += static_cast<char>(len);
    q.append(p, len);
    p += len;
    if (*p == '.') ++p;
  }
  q += '\0';
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

bool skip_name(const unsigned char* d, size_t n, size_t& at) {
  while (at < n) {
    unsigned char c = d[at];
    if (c == 0) {
      ++at;
      return true;
    }
    if ((c & 0xC0) == 0xC0) {
      at += 2;
      return at <= n;
    }
    at += 1 + c;
  }
  return false;
}

// The A records of an answer to query `id`; false when it is none.
int a_records(const unsigned char* d, size_t n, uint16_t id, in_addr* out, int max) {
  if (n < 12 || (d[0] << 8 | d[1]) != id || !(d[2] & 0x80) || (d[3] & 0x0F) != 0) return -1;
  int qd = d[4] << 8 | d[5], an = d[6] << 8 | d[7];
  size_t at = 12;
  for (int i = 0; i < qd; ++i) {
    if (!skip_name(d, n, at)) return -1;
    at += 4;
  }
  int found = 0;
  for (int i = 0; i < an && at <= n; ++i) {
    if (!skip_name(d, n, at) || at + 10 > n) return found;
    int type = d[at] << 8 | d[at + 1];
    size_t rdlen = static_cast<size_t>(d[at + 8] << 8 | d[at + 9]);
    at += 10;
    if (at + rdlen > n) return found;
    if (type == 1 && rdlen == 4 && found < max) memcpy(&out[found++], d + at, 4);
    at += rdlen;
  }
  return found;
}

int lookup_timeout_ms() {
  const char* t = getenv("KESTRUN_HOOK_DNS_TIMEOUT_MS");
  int v = t ? atoi(t) : 0;
  return v > 0 ? v : 3000;
}

// The A records of `name` from the machine's DNS server through the filter.
int resolve(const char* name, in_addr* out, int max) {
  nfapi::hook::request rq;
  rq.op = nfapi::hook::op_dns_server;
  nfapi::hook::reply rp;
  std::string server;
  if (!ask(rq, nullptr, 0, rp, &server) || server.empty()) return -1;
  size_t colon = server.rfind(':');
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(static_cast<uint16_t>(colon == std::string::npos ? 53 : atoi(server.c_str() + colon + 1)));
  if (inet_pton(AF_INET, server.substr(0, colon).c_str(), &dns.sin_addr) != 1) return -1;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint16_t id = static_cast<uint16_t>(now.tv_nsec ^ getpid());
  std::string query = a_query(name, id);
  if (query.empty()) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // hooked: fed by the filter
  if (fd < 0) return -1;
  int found = -1;
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns) ==
      static_cast<ssize_t>(query.size())) {
    int left = lookup_timeout_ms();
    unsigned char answer[1500];
    while (left > 0 && found < 0) {
      pollfd p{fd, POLLIN, 0};
      timespec t0, t1;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      if (::poll(&p, 1, left) <= 0) break;
      ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n > 0) found = a_records(answer, static_cast<size_t>(n), id, out, max);
      clock_gettime(CLOCK_MONOTONIC, &t1);
      left -= static_cast<int>((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The interposed calls.

extern "C" {

__attribute__((visibility("default"))) int socket(int domain, int type, int protocol) {
  REAL(socket);
  int base = type & 0xFF;
  if ((domain == AF_INET || domain == AF_INET6) && base == SOCK_DGRAM && protocol == IPPROTO_ICMP) {
    // An ICMP datagram socket: a UDP socket that the filter feeds with echo replies.
    int fd = real_socket(AF_INET, type, 0);
    update(fd, [](entry& e) {
      e = entry{};
      e.kind = k_icmp;
    });
    return fd;
  }
  if ((domain == AF_INET || domain == AF_INET6) && base == SOCK_RAW) {
    errno = EPERM;  // raw sockets would pass the filter by
    return -1;
  }
  int fd = real_socket(domain, type, protocol);
  update(fd, [](entry& e) { e = entry{}; });
  return fd;
}

__attribute__((visibility("default"))) int connect(int fd, const sockaddr* addr, socklen_t len) {
  REAL(connect);
  if (!inet(addr)) {
    if (addr && addr->sa_family == AF_UNSPEC) update(fd, [](entry& e) { e.vconnected = e.has_peer = 0; });
    return real_connect(fd, addr, len);
  }
  int type = sock_type(fd);
  int domain = sock_domain(fd);
  entry e = snapshot(fd);
  if (type == SOCK_DGRAM) {
    sockaddr_storage local{};
    nfapi::hook::request rq;
    nfapi::hook::reply rp;
    rq.op = nfapi::hook::op_udp_connect;
    bool filter = domain == AF_INET && e.kind != k_icmp && bind_local(fd, domain, addr, local);
    if (filter) {
      to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
      to_nf(addr, rq.remote);
      filter = ask(rq, nullptr, 0, rp);
    }
    if (!filter && (e.kind == k_icmp ? false : !is_loopback(addr))) {
      errno = ENETUNREACH;
      return -1;
    }
    // Virtual: sends go to the peer through the filter; the kernel socket stays unconnected.
    update(fd, [&](entry& s) {
      if (s.kind == k_none) s.kind = k_udp;
      s.known = s.known || filter;
      s.vconnected = 1;
      s.has_peer = 1;
      memcpy(&s.peer, addr, len < sizeof s.peer ? len : sizeof s.peer);
      s.peer_len = len;
    });
    return 0;
  }
  if (type != SOCK_STREAM) return real_connect(fd, addr, len);
  sockaddr_storage local{};
  if (!bind_local(fd, domain, addr, local)) return real_connect(fd, addr, len);
  nfapi::hook::request rq;
  nfapi::hook::reply rp;
  rq.op = nfapi::hook::op_tcp_connect;
  to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
  to_nf(addr, rq.remote);
  if (!ask(rq, nullptr, 0, rp)) {
    if (!is_loopback(addr)) {
      errno = ENETUNREACH;
      return -1;
    }
    return real_connect(fd, addr, len);
  }
  if (rp.error) {
    errno = rp.error;
    return -1;
  }
  sockaddr_storage target;
  socklen_t tlen = from_nf(rp.target, target);
  if (target.ss_family != domain) {
    // An IPv6 socket sent to an IPv4 target (or the other way): the target in the socket's form.
    if (domain == AF_INET6 && target.ss_family == AF_INET) {
      sockaddr_in in;
      memcpy(&in, &target, sizeof in);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
      memset(in6, 0, sizeof *in6);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = in.sin_port;
      in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xFF;
      memcpy(in6->sin6_addr.s6_addr + 12, &in.sin_addr, 4);
      tlen = sizeof *in6;
    } else {
      errno = EAFNOSUPPORT;
      return -1;
    }
  }
  int rc = real_connect(fd, reinterpret_cast<sockaddr*>(&target), tlen);
  int saved = errno;
  update(fd, [&](entry& s) {
    s.kind = k_tcp;
    s.filtered = rp.filtered ? 1 : 0;
    s.id = rp.id;
    s.has_peer = 1;
    memcpy(&s.peer, addr, len < sizeof s.peer ? len : sizeof s.peer);
    s.peer_len = len;
  });
  if (rc == 0 || saved == EINPROGRESS) {
    nfapi::hook::request done;
    done.op = nfapi::hook::op_tcp_connected;
    done.id = rp.id;
    nfapi::hook::reply ignored;
    ask(done, nullptr, 0, ignored);
  }
  errno = saved;
  return rc;
}

__attribute__((visibility("default"))) int setsockopt(int fd, int level, int name, const void* value,
                                                      socklen_t len) {
  REAL(setsockopt);
  int r = real_setsockopt(fd, level, name, value, len);
  if (r != 0 || level != IPPROTO_IP || name != IP_OPTIONS || snapshot(fd).kind != k_icmp) return r;
  // The kernel took them (it checks their form); kept padded with end-of-list bytes to a whole
  // number of 32-bit words, as the kernel puts them into the header.
  uint8_t options[40] = {};
  size_t n = value ? (len > sizeof options ? sizeof options : static_cast<size_t>(len)) : 0;
  if (n) memcpy(options, value, n);
  n = (n + 3) / 4 * 4;
  update(fd, [&](entry& e) {
    memcpy(e.ip_options, options, sizeof options);
    e.ip_options_len = static_cast<uint8_t>(n);
  });
  return 0;
}

__attribute__((visibility("default"))) int getpeername(int fd, sockaddr* addr, socklen_t* len) {
  REAL(getpeername);
  entry e = snapshot(fd);
  if (!e.has_peer || !addr || !len) return real_getpeername(fd, addr, len);
  socklen_t give = *len < e.peer_len ? *len : e.peer_len;
  memcpy(addr, &e.peer, give);
  *len = e.peer_len;
  return 0;
}

__attribute__((visibility("default"))) ssize_t sendto(int fd, const void* buf, size_t len, int flags,
                                                      const sockaddr* addr, socklen_t alen) {
  REAL(sendto);
  entry e = snapshot(fd);
  if (!addr && e.vconnected) {
    addr = reinterpret_cast<const sockaddr*>(&e.peer);
    alen = e.peer_len;
  }
  if (!inet(addr)) return real_sendto(fd, buf, len, flags, addr, alen);
  if (e.kind != k_icmp && sock_type(fd) != SOCK_DGRAM) return real_sendto(fd, buf, len, flags, addr, alen);
  if (e.kind == k_none) update(fd, [](entry& s) { s.kind = k_udp; });
  if (e.kind == k_none) e.kind = k_udp;
  return filtered_send(fd, e, buf, len, addr);
}

__attribute__((visibility("default"))) ssize_t send(int fd, const void* buf, size_t len, int flags) {
  REAL(send);
  entry e = snapshot(fd);
  if (e.vconnected) return sendto(fd, buf, len, flags, nullptr, 0);
  return real_send(fd, buf, len, flags);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t len) {
  REAL(write);
  entry e = slot(fd) ? g_fds[fd] : entry{};  // racy read of one flag is enough to choose
  if (e.vconnected) return sendto(fd, buf, len, 0, nullptr, 0);
  return real_write(fd, buf, len);
}

__attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  REAL(sendmsg);
  entry e = snapshot(fd);
  const sockaddr* addr = msg ? static_cast<const sockaddr*>(msg->msg_name) : nullptr;
  if (!addr && e.vconnected) addr = reinterpret_cast<const sockaddr*>(&e.peer);
  if (!msg || !inet(addr) || (e.kind != k_icmp && sock_type(fd) != SOCK_DGRAM)) return real_sendmsg(fd, msg, flags);
  std::string data;
  for (size_t i = 0; i < msg->msg_iovlen; ++i)
    data.append(static_cast<const char*>(msg->msg_iov[i].iov_base), msg->msg_iov[i].iov_len);
  if (e.kind == k_none) {
    update(fd, [](entry& s) { s.kind = k_udp; });
    e.kind = k_udp;
  }
  return filtered_send(fd, e, data.data(), data.size(), addr);
}

__attribute__((visibility("default"))) ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  REAL(recvmsg);
  if (!msg || !fed(fd)) return real_recvmsg(fd, msg, flags);
  return framed_recv(fd, msg, flags);
}

__attribute__((visibility("default"))) ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* addr,
                                                        socklen_t* alen) {
  REAL(recvfrom);
  if (!fed(fd)) return real_recvfrom(fd, buf, len, flags, addr, alen);
  iovec iov{buf, len};
  msghdr m{};
  m.msg_name = addr;
  m.msg_namelen = alen ? *alen : 0;
  if (!alen) m.msg_name = nullptr;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  ssize_t n = framed_recv(fd, &m, flags);
  if (n >= 0 && alen) *alen = m.msg_namelen;
  return n;
}

__attribute__((visibility("default"))) ssize_t recv(int fd, void* buf, size_t len, int flags) {
  REAL(recv);
  if (!fed(fd)) return real_recv(fd, buf, len, flags);
  return recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t len) {
  REAL(read);
  if (fd < 0 || fd >= kMaxFd || !g_fds[fd].known) return real_read(fd, buf, len);
  return recvfrom(fd, buf, len, 0, nullptr, nullptr);
}

__attribute__((visibility("default"))) int close(int fd) {
  REAL(close);
  entry e{};
  update(fd, [&](entry& s) {
    e = s;
    s = entry{};
  });
  if (e.kind == k_tcp && e.filtered) {
    nfapi::hook::request rq;
    rq.op = nfapi::hook::op_tcp_closed;
    rq.id = e.id;
    nfapi::hook::reply rp;
    ask(rq, nullptr, 0, rp);
  } else if ((e.kind == k_udp || e.kind == k_icmp) && e.known) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      nfapi::hook::request rq;
      rq.op = nfapi::hook::op_udp_closed;
      to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
      nfapi::hook::reply rp;
      ask(rq, nullptr, 0, rp);
    }
  }
  return real_close(fd);
}

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                                       addrinfo** res) {
  REAL(getaddrinfo);
  if (!node) return real_getaddrinfo(node, service, hints, res);
  addrinfo h{};
  if (hints) h = *hints;
  in6_addr probe;
  if (inet_pton(AF_INET, node, &probe) == 1 || inet_pton(AF_INET6, node, &probe) == 1) {
    h.ai_flags |= AI_NUMERICHOST;
    return real_getaddrinfo(node, service, &h, res);
  }
  if (h.ai_flags & AI_NUMERICHOST) return EAI_NONAME;
  if (strcasecmp(node, "localhost") == 0) {
    h.ai_flags |= AI_NUMERICHOST;
    return real_getaddrinfo(h.ai_family == AF_INET6 ? "::1" : "127.0.0.1", service, &h, res);
  }
  if (h.ai_family == AF_INET6) return EAI_NONAME;  // A records only
  in_addr found[16];
  int n = resolve(node, found, 16);
  if (n <= 0) return EAI_NONAME;
  // Each address through the numeric path, so services and socket types come out as glibc
  // makes them and freeaddrinfo frees the joined list.
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  h.ai_family = AF_INET;
  h.ai_flags = (h.ai_flags | AI_NUMERICHOST) & ~AI_CANONNAME;
  for (int i = 0; i < n; ++i) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &found[i], text, sizeof text);
    addrinfo* one = nullptr;
    int rc = real_getaddrinfo(text, service, &h, &one);
    if (rc != 0) {
      if (head) freeaddrinfo(head);
      return rc;
    }
    *tail = one;
    while (*tail) tail = &(*tail)->ai_next;
  }
  *res = head;
  return 0;
}

__attribute__((visibility("default"))) hostent* gethostbyname(const char*) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

__attribute__((visibility("default"))) hostent* gethostbyname2(const char*, int) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

__attribute__((visibility("default"))) int gethostbyname_r(const char*, hostent*, char*, size_t, hostent** result,
                                                           int* h_errnop) {
  if (result) *result = nullptr;
  if (h_errnop) *h_errnop = HOST_NOT_FOUND;
  return ENOENT;
}

__attribute__((visibility("default"))) int gethostbyname2_r(const char*, int, hostent*, char*, size_t,
                                                            hostent** result, int* h_errnop) {
  if (result) *result = nullptr;
  if (h_errnop) *h_errnop = HOST_NOT_FOUND;
  return ENOENT;
}

__attribute__((visibility("default"))) int getnameinfo(const sockaddr* addr, socklen_t alen, char* host,
                                                       socklen_t hostlen, char* serv, socklen_t servlen, int flags) {
  REAL(getnameinfo);
  if (host && hostlen > 0 && !(flags & NI_NUMERICHOST)) return EAI_NONAME;  // would be a reverse look-up
  return real_getnameinfo(addr, alen, host, hostlen, serv, servlen, flags);
}

}  // extern "C"
