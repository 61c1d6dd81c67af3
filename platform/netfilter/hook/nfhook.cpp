// nfhook.so: preloaded into an unmodified, dynamically linked program, it puts the program's
// TCP connections, UDP datagrams, DNS look-ups and pings before the packet filter, which runs
// in another process and listens on ".kernel/netfilter.sock" below the machine root
// (nf_hook_protocol.h). Every call that can send on a socket takes the same decision.
//
// - TCP: connect binds an unbound socket to loopback (the relay engine pairs a redirected
//   connection by its local port), asks the filter for the decision and connects to the
//   loopback address it names. Non-blocking connects keep their semantics; getpeername shows
//   the address the program asked for. sendto/sendmsg with an address and MSG_FASTOPEN (Fast
//   Open) connect through the same decision first, then send.
// - UDP: a socket is known to the filter from its first send or connect (a connect is virtual:
//   the kernel socket stays unconnected). Every datagram goes to the filter (sendto, sendmsg,
//   sendmmsg, send, write, writev); what reaches the program arrives on its own socket from the
//   filter's delivery address with a header (marker, 28-byte source, the socket's secret) that
//   the receive calls (recv, recvfrom, recvmsg, recvmmsg, read, readv) check and strip, so poll
//   and epoll work unchanged; also a call that was already waiting in the kernel when the socket
//   became known. A datagram from anywhere else, or without the secret, is dropped (counted,
//   logged once). A datagram too long to take the header besides comes bare from a socket of the
//   filter's right after that socket's announcement of it (with the secret: its source, length and
//   a digest keyed by the secret); the announcement lets that one datagram pass, checked whole, and
//   its bytes are put where the caller's buffers expect them. Any number of threads may read one
//   socket: each datagram reaches one of them, once, cut with MSG_TRUNC where the caller's buffers
//   are shorter, and none of the filter's is lost in the hook however many there are. A datagram
//   longer than the relay can carry fails with EMSGSIZE.
// - ICMP datagram sockets become UDP sockets fed the same way (echo requests go to the filter).
//   IP options set on such a socket (setsockopt IP_OPTIONS, checked by the kernel as for any
//   socket) go into the header of every echo request the filter sees.
// - IPv6: ::1 and v4-mapped addresses behave as their IPv4 forms; other IPv6 destinations are
//   unreachable. IPv6 UDP goes through the filter in IPv4 form (::1 as 127.0.0.1); a reply shows
//   the spelling of the send it answers (::1, or ::ffff:127.0.0.1). An unbound IPv6 UDP socket is
//   bound to ::ffff:127.0.0.1 so the filter's deliveries reach it, and one that cannot take IPv4
//   (IPV6_V6ONLY, bound to ::1) reaches ::1 directly and nothing else.
// - Descriptors made by dup, dup2, dup3 and fcntl(F_DUPFD[_CLOEXEC]) share their socket's state;
//   only the last close ends the socket for the filter, also through close_range and closefrom.
//   Every descriptor number is tracked, however high.
// - The hook's own descriptors (its connections to the filter) stay its own, at numbers above
//   the standard descriptors: the program's close of one fails with EBADF as for any number it
//   never opened, close_range and closefrom close the numbers around them, and dup2 or dup3 onto
//   one moves the connection to another number first (back again when the call fails). Only the
//   raw system call closes one behind the hook's back; the hook then never reads, writes or
//   closes that number again (hook_filter.cpp) and connects anew. A vfork child's closes and
//   copies (a spawning library's between vfork and exec) leave the program's state, which that
//   child shares, as it was.
// - Addresses are checked as the kernel checks them (EINVAL for a wrong length, EAFNOSUPPORT for
//   a foreign family) before they are read, and only their family's size is kept.
// - DNS: see hook_resolve.cpp (getaddrinfo, getaddrinfo_a and the res_* calls answered through
//   the filter; reverse look-ups and gethostbyname* refused).
// - The filter: a request waits for its decision as long as the filter answers anything (a busy
//   filter is alive), up to KESTRUN_HOOK_REQUEST_CEILING_MS (default 60000); once nothing at all
//   has come from it for KESTRUN_HOOK_FILTER_TIMEOUT_MS (default 5000), or at the ceiling, the
//   call fails as an unreachable network would (ETIMEDOUT for connect, ENETUNREACH for a send,
//   EAI_AGAIN for a look-up), logs once and
//   leaves the descriptor usable. Once it is known not to answer (a request timed out, no reply
//   since), a call that must not wait (a non-blocking socket, MSG_DONTWAIT) fails at once
//   instead: a send with EAGAIN, a TCP connect with EINPROGRESS and then ETIMEDOUT through
//   SO_ERROR (and a second connect), a UDP connect with ENETUNREACH. A handler of the program's
//   without SA_RESTART that runs meanwhile ends the wait with EINTR, as it ends the kernel's call
//   (hook_signal.cpp). A request the hook gives up on is withdrawn: the filter does not carry it
//   out. No lock is held while waiting (hook_filter.cpp); a forked child connects as itself.
// - Signals and cancellation: the calls POSIX lets a signal handler make stay safe in one,
//   whatever the thread was doing (the hook's locks are held only with signals blocked, and those
//   calls take no memory from the heap, whose locks the thread may hold inside malloc), and a
//   call that is a cancellation point stays one; a thread cancelled in the hook leaves no lock
//   held and none of the hook's descriptors behind, and a cancel never acts in the middle of the
//   hook (hook_entry.cpp). A close that blocks in the kernel (a lingering socket) holds up no
//   other thread, and a dup2 or fork waits only for the closes under way when it asked.
// - Safety: a hooked process reaches only loopback; anything else fails with ENETUNREACH, also
//   when no filter runs, and it never reaches a real resolver.
//
// Limits: static binaries, raw system calls (syscall(2), io_uring) and packet sockets are not
// seen (raw IP sockets are refused with EPERM). A socket that came through exec or from another
// process is new to the hook; one that a parent and its forked child both use gets each
// process's datagrams delivered usefully to that process only.
//
// Built without sanitizers: it is loaded into programs that have none.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "hook_internal.h"

namespace nfhook {

constinit real_calls g_real;

namespace {

// Looks every real call up when the library loads (hook_internal.h says why).
__attribute__((constructor)) void find_real_calls() {
#define NFHOOK_FIND(name) real_call(g_real.name, #name);
  NFHOOK_REAL_CALLS(NFHOOK_FIND)
#undef NFHOOK_FIND
}

std::atomic<pid_t> g_logged_drop{0};
std::atomic<uint64_t> g_dropped{0};

bool inet_domain(int domain) { return domain == AF_INET || domain == AF_INET6; }

uint16_t port_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                 : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

bool v6only(int fd) {
  int only = 0;
  socklen_t len = sizeof only;
  return getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) == 0 && only;
}

// Whether a call on `fd` with `flags` may wait for the filter: not when the filter is known not to
// answer and the call must not block (a non-blocking socket, or MSG_DONTWAIT).
bool may_wait(int fd, int flags) {
  REAL(fcntl);
  if (!filter_unanswering()) return true;
  if (flags & MSG_DONTWAIT) return false;
  int fl = real_fcntl(fd, F_GETFL);
  return fl < 0 || !(fl & O_NONBLOCK);
}

// ---- TCP ----

// Binds an unbound stream socket to loopback (of its family); its local address into `local`.
bool bind_stream(int fd, int domain, const sockaddr* dest, sockaddr_storage& local) {
  REAL(bind);
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  if (port_of(local) != 0) return true;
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
    bool mapped = IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(dest)->sin6_addr);
    inet_pton(AF_INET6, mapped ? "::ffff:127.0.0.1" : "::1", &in6->sin6_addr);
    wlen = sizeof *in6;
  }
  if (real_bind(fd, reinterpret_cast<sockaddr*>(&want), wlen) != 0) return false;
  len = sizeof local;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
}

// A TCP connect to the checked destination `dest` through the filter's decision.
int tcp_connect(int fd, int domain, const sockaddr_storage& dest, socklen_t dlen) {
  REAL(connect);
  pthread_testcancel();  // a cancellation point: a cancel pending acts before the socket is bound
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&dest);
  sock_state e = snapshot(fd);
  if (e.kind == k_tcp && e.target_len) {
    // Connected (or connecting) already: the kernel answers for the same target (EISCONN, EALREADY).
    return real_connect(fd, reinterpret_cast<const sockaddr*>(&e.target), e.target_len);
  }
  if (e.kind == k_tcp && e.connect_failed) {
    // A connect again after one that failed in progress: as the kernel, its error (ECONNABORTED
    // once SO_ERROR has told it); the one after starts afresh.
    int err = e.pending_error ? e.pending_error : ECONNABORTED;
    update(fd, [](sock_state& s) {
      s.connect_failed = 0;
      s.pending_error = 0;
    });
    errno = err;
    return -1;
  }
  sockaddr_storage local{};
  if (!bind_stream(fd, domain, to, local)) {
    if (is_loopback(to)) return real_connect(fd, to, dlen);
    errno = ENETUNREACH;
    return -1;
  }
  nfapi::hook::request rq;
  nfapi::hook::reply rp;
  rq.op = nfapi::hook::op_tcp_connect;
  to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
  to_nf(to, rq.remote);
  answer a = ask(rq, nullptr, 0, rp, nullptr, {may_wait(fd, 0), true});
  if (a == answer::interrupted) {
    errno = EINTR;  // nothing was connected: a connect again starts afresh
    return -1;
  }
  if (a != answer::ok) {
    // No filter, or one that does not answer: loopback only.
    if (is_loopback(to)) return real_connect(fd, to, dlen);
    if (a == answer::unresponsive) {
      // A non-blocking connect is in progress, and has failed: SO_ERROR tells why. The kernel
      // socket, never connected, polls writable at once.
      update(fd, [](sock_state& s) {
        s.kind = k_tcp;
        s.connect_failed = 1;
        s.pending_error = ETIMEDOUT;
      });
      errno = EINPROGRESS;
      return -1;
    }
    errno = a == answer::timed_out ? ETIMEDOUT : ENETUNREACH;
    return -1;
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
  // A connection the filter watches ends for it unless the kernel's connect gets under way: also
  // when a cancel ends the thread in that connect (a cancellation point), the engine's side of it
  // can go.
  struct watched {
    uint64_t id;
    bool ends;
    ~watched() {
      if (!ends) return;
      nfapi::hook::request gone;
      gone.op = nfapi::hook::op_tcp_closed;
      gone.id = id;
      tell(gone);  // keeps errno
    }
  } decided{rp.id, rp.filtered != 0};
  int rc = real_connect(fd, reinterpret_cast<sockaddr*>(&target), tlen);
  int saved = errno;
  if (rc == 0 || saved == EINPROGRESS) {
    decided.ends = false;
    update(fd, [&](sock_state& s) {
      s.kind = k_tcp;
      s.filtered = rp.filtered ? 1 : 0;
      s.id = rp.id;
      s.has_peer = 1;
      s.peer = dest;
      s.peer_len = dlen;
      s.target = target;
      s.target_len = tlen;
    });
    nfapi::hook::request done;
    done.op = nfapi::hook::op_tcp_connected;
    done.id = rp.id;
    tell(done);
  }
  errno = saved;
  return rc;
}

// ---- datagrams ----

// The local address of a datagram socket as the filter knows it (IPv4), binding an unbound one
// to loopback first; false when the filter's deliveries (IPv4) cannot reach the socket.
bool dgram_local(int fd, int domain, sockaddr_in& local) {
  REAL(bind);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  bool only = domain == AF_INET6 && v6only(fd);
  if (port_of(ss) == 0) {
    if (only) return false;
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
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6->sin6_addr);
      wlen = sizeof *in6;
    }
    if (real_bind(fd, reinterpret_cast<sockaddr*>(&want), wlen) != 0) return false;
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  }
  local = sockaddr_in{};
  local.sin_family = AF_INET;
  if (ss.ss_family == AF_INET) {
    local = reinterpret_cast<sockaddr_in&>(ss);
    return true;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  local.sin_port = in6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    memcpy(&local.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
    return true;
  }
  return IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) && !only;  // bound to any: 0.0.0.0 takes IPv4 too
}

// A datagram destination in the filter's IPv4 form: v4-mapped addresses and ::1 in their IPv4
// form; false for every other IPv6 address (never reachable).
bool dgram_remote(const sockaddr_storage& dest, sockaddr_in& out, bool& v6_loopback) {
  v6_loopback = false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (dest.ss_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in&>(dest);
    return true;
  }
  auto& in6 = reinterpret_cast<const sockaddr_in6&>(dest);
  out.sin_port = in6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    memcpy(&out.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
    return true;
  }
  if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) {
    out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v6_loopback = true;
    return true;
  }
  return false;
}

// The filter named the socket's delivery address and secret in its reply (none when it has no
// endpoint for the socket).
void learned(int fd, const nfapi::hook::reply& rp, uint64_t name) {
  sockaddr_storage delivery;
  from_nf(rp.target, delivery);
  if (delivery.ss_family != AF_INET) return;
  const auto& from = reinterpret_cast<const sockaddr_in&>(delivery);
  sock_state now = snapshot(fd);
  if (now.kind != k_none && now.known && now.name == name && now.secret == rp.secret &&
      now.delivery.sin_port == from.sin_port && now.delivery.sin_addr.s_addr == from.sin_addr.s_addr)
    return;  // known so already (each datagram's reply says it again): no lock to take
  update(fd, [&](sock_state& s) {
    if (s.kind == k_none) s.kind = k_udp;
    s.known = 1;
    s.name = name;
    s.secret = rp.secret;
    s.delivery = reinterpret_cast<sockaddr_in&>(delivery);
  });
}

// An IPv6 socket sends to `remote` (its IPv4 form), spelled ::1 when `v6_loopback`: replies from
// 127.0.0.1 at that port show the same spelling. Noted before the send, as a reply may come at once.
void note_spelling(int fd, int domain, const sockaddr_in& remote, bool v6_loopback) {
  if (domain != AF_INET6 || remote.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || remote.sin_port == 0) return;
  update(fd, [&](sock_state& s) {
    for (uint16_t& port : s.v6_loopback_ports)
      if (port == remote.sin_port) {
        if (!v6_loopback) port = 0;
        return;
      }
    if (!v6_loopback) return;
    s.v6_loopback_ports[s.v6_loopback_next] = remote.sin_port;
    s.v6_loopback_next = static_cast<uint8_t>((s.v6_loopback_next + 1) % kV6LoopbackPorts);
  });
}

// The reply of 127.0.0.1 at `port` (network order) answers a send spelled ::1.
bool spelled_v6_loopback(const sock_state& e, uint16_t port) {
  for (uint16_t p : e.v6_loopback_ports)
    if (p != 0 && p == port) return true;
  return false;
}

// The socket's name in requests, unique within the process (made at its first).
uint64_t name_of(int fd) {
  if (uint64_t known = snapshot(fd).name) return known;  // a socket keeps its name: no lock to take
  uint64_t name = 0;
  update(fd, [&](sock_state& s) {
    if (!s.name) s.name = new_socket_name();
    name = s.name;
  });
  return name;
}

}  // namespace

void mark_fed(int fd) {
  if (snapshot(fd).known) return;  // as every request after the first: no lock to take
  update(fd, [](sock_state& s) {
    if (s.kind == k_none) s.kind = k_udp;
    s.known = 1;
  });
}

namespace {

// Sends one datagram (or echo message) of a UDP/ICMP socket to the checked destination `dest`.
ssize_t filtered_send(int fd, int domain, const sock_state& e, const void* buf, size_t len, int flags,
                      const sockaddr_storage& dest, socklen_t dlen) {
  REAL(sendto);
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&dest);
  if (len > nfapi::hook::kMaxDatagram) {
    errno = EMSGSIZE;  // as the kernel says for any datagram this long
    return -1;
  }
  if (e.kind == k_icmp6) {
    // ICMPv6 echo sockets stay the kernel's: loopback only.
    if (!is_loopback(to)) {
      errno = ENETUNREACH;
      return -1;
    }
    return real_sendto(fd, buf, len, flags | MSG_NOSIGNAL, to, dlen);
  }
  sockaddr_in remote{}, local{};
  bool v6_loopback = false;
  if (!dgram_remote(dest, remote, v6_loopback)) {
    errno = ENETUNREACH;
    return -1;
  }
  note_spelling(fd, domain, remote, v6_loopback);
  if (dgram_local(fd, domain, local)) {
    nfapi::hook::request rq;
    nfapi::hook::reply rp;
    rq.op = e.kind == k_icmp ? nfapi::hook::op_ping : nfapi::hook::op_udp_send;
    rq.socket = name_of(fd);
    to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
    to_nf(reinterpret_cast<sockaddr*>(&remote), rq.remote);
    size_t options = e.kind == k_icmp ? e.ip_options_len : 0;
    // The echo request's IP options lead the data; `id` says how many bytes they take.
    iovec data[2] = {{const_cast<uint8_t*>(e.ip_options), options}, {const_cast<void*>(buf), len}};
    rq.id = options;
    answer a = ask(rq, options ? data : data + 1, options ? 2 : 1, rp, nullptr, {may_wait(fd, flags), true, fd});
    if (a == answer::unresponsive) {
      errno = EAGAIN;  // a non-blocking send: try again later
      return -1;
    }
    if (a == answer::interrupted) {
      errno = EINTR;  // nothing was sent
      return -1;
    }
    if (a == answer::ok) {
      learned(fd, rp, rq.socket);
      if (rp.error) {
        errno = rp.error;
        return -1;
      }
      return static_cast<ssize_t>(len);
    }
    if (a == answer::timed_out) {
      errno = ENETUNREACH;
      return -1;
    }
    // No filter: its deliveries are over, what comes now comes straight from loopback.
    if (snapshot(fd).known) update(fd, [](sock_state& s) { s.known = 0; });
  }
  // No filter (or a socket it cannot feed): loopback only, and an echo message goes nowhere.
  if (e.kind == k_icmp || !is_loopback(to)) {
    errno = ENETUNREACH;
    return -1;
  }
  return real_sendto(fd, buf, len, flags | MSG_NOSIGNAL, to, dlen);
}

// The destination of a datagram send: the caller's (checked), else the virtual peer. 0, or the
// errno of the call.
int dgram_destination(int fd, int domain, int type, const sock_state& e, const sockaddr* addr, socklen_t alen,
                      sockaddr_storage& dest, socklen_t& dlen) {
  if (addr) {
    int err = take_destination(fd, domain, type, addr, alen, true, dest, dlen);
    if (err) return err;
    if (dest.ss_family != AF_UNSPEC) return 0;
  }
  if (!e.vconnected) return EDESTADDRREQ;
  dest = e.peer;
  dlen = e.peer_len;
  return 0;
}

// A Fast Open send (sendto or sendmsg with an address and MSG_FASTOPEN): the connect decision
// first, then the data on the connected socket (a non-blocking connect sends nothing and says
// EINPROGRESS, as the kernel does without a cookie).
ssize_t fast_open(int fd, const msghdr* msg, int flags) {
  REAL(sendmsg);
  if (::connect(fd, static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen) != 0) return -1;
  msghdr plain = *msg;
  plain.msg_name = nullptr;
  plain.msg_namelen = 0;
  return real_sendmsg(fd, &plain, flags & ~MSG_FASTOPEN);
}

// The IPv4 form of a sender (v4-mapped on an IPv6 socket); false for any other.
bool ipv4_sender(const sockaddr_storage& from, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (from.ss_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in&>(from);
    return true;
  }
  auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
  if (from.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
  out.sin_port = in6.sin6_port;
  memcpy(&out.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
  return true;
}

bool same_sender(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// ---- receiving ----
//
// Several threads may read one socket at once. A bare datagram comes right after its
// announcement, but one thread may take the announcement off the queue and another the datagram
// before the first has noted the announcement. The announcement always leaves the queue strictly
// before its datagram, so whoever holds it unnoted is a receive of the same socket that was inside
// a round when the datagram was taken (receive_rounds, kept per socket: a round enters before its
// kernel receive and leaves once the receive has done with what that read; a receive waiting on
// another socket, however long, holds nothing of this one's). Such a datagram waits aside,
// counted in its socket's rounds, for the rounds inside at that moment (its own too): the one that
// notes its announcement hands it out; once they have all left without that, nobody holds its
// announcement any more, and it is dropped (a datagram from anywhere else that only looks like a
// bare one goes the same way, and pushes nothing out). While no datagram waits, a round costs two
// atomic adds and a load. A receive that only peeks, and must take what is at the queue's head out
// of the way (an announcement, or something it drops), may take the program's next datagram
// instead when another thread was quicker: that one waits aside too, announced, and the socket's
// next receive hands it out.
//
// The noted announcements and the datagrams aside are the process's, by socket name, under
// g_aside, a lock taken only in a quiet stretch (as every lock of the hook) and with no other; the
// receive calls may run in a signal handler, so their room is mapped, never taken from the heap,
// and a datagram's bytes are copied outside the lock. What a socket keeps goes when it ends.

pthread_mutex_t g_aside = PTHREAD_MUTEX_INITIALIZER;

using aside_lock = held<&g_aside>;  // g_aside held, in a quiet stretch, while it lives

held_across_fork<&g_aside> g_aside_fork_guard;

// The filter's announcement of a bare datagram to a socket, noted and not spent yet: good for the
// one datagram it describes (sent by the filter's socket `from`, `length` bytes with `digest`).
struct noted_announcement {
  noted_announcement* next;
  uint64_t socket;  // the socket's name
  sockaddr_in from;
  uint8_t source[kAddressLength];
  uint32_t length;
  uint64_t digest;
};
// How many a socket keeps: far more than the threads reading it can hold at once, so only stale
// ones (whose datagram the kernel dropped from a full queue) ever reach it; the oldest makes way.
constexpr int kNotedPerSocket = 1024;
noted_announcement* g_noted = nullptr;       // under g_aside, newest first
noted_announcement* g_noted_spare = nullptr;  // under g_aside: records free for use

// A datagram that one receive took off a socket's queue and another must hand out, at the start of
// a mapping of its own that its bytes follow.
struct aside_datagram {
  aside_datagram* next;
  uint64_t socket;   // the socket's name
  size_t mapped;     // the mapping's length
  bool listed;       // in g_aside_list; once out, freed by whoever copies its bytes last
  int copying;       // receives copying its bytes now, outside the lock
  bool announced;    // its source is known: the socket's next receive hands it out
  uint64_t order;    // announced: when it was put aside
  // Not announced yet: the socket's rounds, the step at which it went aside and how many of the
  // rounds inside then have not left yet; the filter's socket it came from, and its digest.
  receive_rounds* rounds;
  uint64_t step;
  uint64_t wait;
  sockaddr_in from;
  uint64_t digest;
  uint8_t source[kAddressLength];
  uint32_t length;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};
aside_datagram* g_aside_list = nullptr;  // under g_aside, newest first
uint64_t g_aside_order = 0;              // under g_aside
std::atomic<int> g_aside_announced{0};   // how many announced ones are listed (a quick look)
std::atomic<int> g_kept{0};              // how many records of either kind are listed (a quick look)

// Counts and logs a datagram dropped as not coming from the filter.
void dropped_one() {
  g_dropped.fetch_add(1);
  log_once(g_logged_drop, "dropped a datagram that did not come from the packet filter");
}

// A datagram of `length` bytes for the socket named `socket`, `bytes` copied in: in a mapping of its
// own, not listed yet (no lock is held meanwhile); null without memory.
aside_datagram* new_aside(uint64_t socket, const char* bytes, uint32_t length) {
  size_t size = sizeof(aside_datagram) + length;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* a = new (mapped) aside_datagram{};
  a->socket = socket;
  a->mapped = size;
  a->length = length;
  memcpy(a->bytes(), bytes, length);
  return a;
}

void free_aside(aside_datagram* a) { munmap(a, a->mapped); }

// Under g_aside: lists `a` (newest first).
void list_locked(aside_datagram* a) {
  a->listed = true;
  a->next = g_aside_list;
  g_aside_list = a;
  g_kept.fetch_add(1);
  if (a->announced) g_aside_announced.fetch_add(1);
}

// Under g_aside: takes the datagram at `*at` out of the list; it is the caller's then.
aside_datagram* unlist_locked(aside_datagram** at) {
  aside_datagram* a = *at;
  *at = a->next;
  a->next = nullptr;
  a->listed = false;
  g_kept.fetch_sub(1);
  if (a->announced) g_aside_announced.fetch_sub(1);
  else a->rounds->waiting.fetch_sub(1);
  return a;
}

// Under g_aside: the noted announcement from the filter's socket `from` to the socket named
// `socket` of a bare datagram of `length` bytes with `digest`; its source into `source` and, with
// `spend`, it is spent (nothing more passes on it).
bool announced_locked(uint64_t socket, const sockaddr_in& from, size_t length, uint64_t digest, bool spend,
                      uint8_t source[kAddressLength]) {
  for (noted_announcement** at = &g_noted; *at; at = &(*at)->next) {
    noted_announcement* n = *at;
    if (n->socket != socket || !same_sender(n->from, from) || n->length != length || n->digest != digest) continue;
    memcpy(source, n->source, kAddressLength);
    if (spend) {
      *at = n->next;
      n->next = g_noted_spare;
      g_noted_spare = n;
      g_kept.fetch_sub(1);
    }
    return true;
  }
  return false;
}

bool announced(uint64_t socket, const sockaddr_in& from, size_t length, uint64_t digest, bool spend,
               uint8_t source[kAddressLength]) {
  aside_lock held;
  return announced_locked(socket, from, length, digest, spend, source);
}

// Under g_aside: a record for an announcement of the socket named `socket` (taken from its oldest
// when it keeps kNotedPerSocket already, unlisted); null without memory.
noted_announcement* noted_record_locked(uint64_t socket) {
  int kept = 0;
  noted_announcement** oldest = nullptr;
  for (noted_announcement** at = &g_noted; *at; at = &(*at)->next)
    if ((*at)->socket == socket) {
      ++kept;
      oldest = at;
    }
  if (kept >= kNotedPerSocket) {
    noted_announcement* n = *oldest;
    *oldest = n->next;
    g_kept.fetch_sub(1);
    return n;
  }
  if (!g_noted_spare) {
    constexpr size_t kBlock = 4096 / sizeof(noted_announcement);
    void* mapped =
        mmap(nullptr, kBlock * sizeof(noted_announcement), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* block = static_cast<noted_announcement*>(mapped);
    for (size_t i = 0; i < kBlock; ++i) {
      block[i].next = g_noted_spare;
      g_noted_spare = &block[i];
    }
  }
  noted_announcement* n = g_noted_spare;
  g_noted_spare = n->next;
  return n;
}

// The filter's socket `from` announced to the socket named `socket` the bare datagram it sends
// next. When another receive has put that datagram aside already, its bytes go to `out` (room for
// kMaxDatagram), the announcement is spent on it and true is returned; otherwise it is noted.
bool note_announcement(uint64_t socket, const sockaddr_in& from, const uint8_t* source, uint32_t length,
                       uint64_t digest, char* out) {
  aside_datagram* waiting = nullptr;
  {
    aside_lock held;
    for (aside_datagram** at = &g_aside_list; *at; at = &(*at)->next) {
      aside_datagram* a = *at;
      if (a->socket != socket || a->announced || !same_sender(a->from, from) || a->length != length ||
          a->digest != digest)
        continue;
      waiting = unlist_locked(at);  // none copies one not announced: it is this receive's alone
      break;
    }
    if (!waiting) {
      if (noted_announcement* n = noted_record_locked(socket)) {
        n->socket = socket;
        n->from = from;
        memcpy(n->source, source, kAddressLength);
        n->length = length;
        n->digest = digest;
        n->next = g_noted;
        g_noted = n;
        g_kept.fetch_add(1);
      }
      return false;
    }
  }
  memcpy(out, waiting->bytes(), waiting->length);
  free_aside(waiting);
  return true;
}

// A bare datagram (`bytes`, `length` long, with `digest`) came from the filter's socket `from` to
// the socket named `socket` (with `rounds`) in a round of this receive, and its announcement is not
// noted: true (the announcement spent, its source in `source`) when it is by now; otherwise a
// copy waits aside for the rounds of the socket inside now, one of which may hold the announcement
// (dropped at once when this round is alone, or without room).
bool spend_or_set_aside(receive_rounds* rounds, uint64_t socket, const sockaddr_in& from, const char* bytes,
                        uint32_t length, uint64_t digest, uint8_t source[kAddressLength]) {
  // Alone: a round that took the announcement has left, so it noted it before.
  if (!rounds || rounds_inside(rounds->word.load()) <= 1) {
    if (announced(socket, from, length, digest, true, source)) return true;
    dropped_one();
    return false;
  }
  aside_datagram* a = new_aside(socket, bytes, length);
  bool spent = false;
  {
    aside_lock held;
    spent = announced_locked(socket, from, length, digest, true, source);
    if (!spent && a) {
      a->rounds = rounds;
      a->from = from;
      a->digest = digest;
      list_locked(a);
      // Counted as waiting before its step: every round that leaves after the step sees it.
      rounds->waiting.fetch_add(1);
      uint64_t before = rounds->word.fetch_add(kRoundStep);
      a->step = step_after(before);
      a->wait = rounds_inside(before);
      return false;
    }
  }
  if (a) free_aside(a);
  if (!spent) dropped_one();
  return spent;
}

// A round of the socket with `rounds` that entered at step `enter` left at step `exit`: the
// datagrams that went aside between wait for one round fewer, and one that waits for none now has
// no announcement coming (its holder would have noted it before leaving) and is dropped.
void round_left(receive_rounds* rounds, uint64_t enter, uint64_t exit) {
  aside_datagram* gone = nullptr;
  {
    aside_lock held;
    const uint64_t span = (exit - enter) & kRoundStepMask;
    for (aside_datagram** at = &g_aside_list; *at;) {
      aside_datagram* a = *at;
      uint64_t since = (a->step - enter) & kRoundStepMask;
      if (a->announced || a->rounds != rounds || since == 0 || since >= span || --a->wait > 0) {
        at = &a->next;
        continue;
      }
      unlist_locked(at)->next = gone;
      gone = a;
    }
  }
  for (aside_datagram* next; gone; gone = next) {
    next = gone->next;
    dropped_one();
    free_aside(gone);
  }
}

// One round of a receive of the socket with `rounds` (none: null): entered before its kernel
// receive, left when the receive has done with what it read, also when a cancel ends the thread in
// that kernel receive (a destructor). Keeps errno.
class receive_round {
 public:
  explicit receive_round(receive_rounds* rounds) : m_rounds(rounds) {
    if (rounds) m_enter = step_after(rounds->word.fetch_add(kRoundStep + 1));
  }
  ~receive_round() {
    if (!m_rounds) return;
    uint64_t exit = step_after(m_rounds->word.fetch_add(kRoundStep - 1));
    if (m_rounds->waiting.load() == 0) return;
    int saved = errno;
    round_left(m_rounds, m_enter, exit);
    errno = saved;
  }
  receive_round(const receive_round&) = delete;
  receive_round& operator=(const receive_round&) = delete;

 private:
  receive_rounds* m_rounds;
  uint64_t m_enter = 0;
};

// A datagram of the program's (`bytes`, `length` long, from `source`) that a peeking receive took
// off the queue of the socket named `socket`: a copy waits aside, and the socket's next receive
// hands it out (dropped without room).
void set_aside_announced(uint64_t socket, const uint8_t* source, const char* bytes, uint32_t length) {
  aside_datagram* a = new_aside(socket, bytes, length);
  if (!a) {
    dropped_one();
    return;
  }
  a->announced = true;
  memcpy(a->source, source, kAddressLength);
  aside_lock held;
  a->order = ++g_aside_order;
  list_locked(a);
}

// The oldest announced datagram set aside for the socket named `socket`: its length (-1 when there
// is none) and source, its bytes copied to `copy` (room for kMaxDatagram bytes). A peek leaves it;
// otherwise it is taken.
ssize_t take_aside(uint64_t socket, bool peek, char* copy, uint8_t source[kAddressLength]) {
  aside_datagram* oldest = nullptr;
  bool shared;
  {
    aside_lock held;
    aside_datagram** oldest_at = nullptr;
    for (aside_datagram** at = &g_aside_list; *at; at = &(*at)->next)
      if ((*at)->socket == socket && (*at)->announced && (!oldest_at || (*at)->order < (*oldest_at)->order))
        oldest_at = at;
    if (!oldest_at) return -1;
    oldest = peek ? *oldest_at : unlist_locked(oldest_at);
    shared = peek || oldest->copying > 0;
    if (shared) ++oldest->copying;
  }
  ssize_t length = oldest->length;
  memcpy(source, oldest->source, kAddressLength);
  memcpy(copy, oldest->bytes(), oldest->length);
  bool last = !shared;
  if (shared) {
    aside_lock held;
    last = --oldest->copying == 0 && !oldest->listed;
  }
  if (last) free_aside(oldest);
  return length;
}

// The socket named `socket` has ended: its noted announcements and datagrams aside go.
void forget_received(uint64_t socket) {
  if (g_kept.load() == 0) return;
  aside_datagram* gone = nullptr;
  {
    aside_lock held;
    for (noted_announcement** at = &g_noted; *at;) {
      noted_announcement* n = *at;
      if (n->socket != socket) {
        at = &n->next;
        continue;
      }
      *at = n->next;
      n->next = g_noted_spare;
      g_noted_spare = n;
      g_kept.fetch_sub(1);
    }
    for (aside_datagram** at = &g_aside_list; *at;) {
      if ((*at)->socket != socket) {
        at = &(*at)->next;
        continue;
      }
      aside_datagram* a = unlist_locked(at);
      if (a->copying > 0) continue;  // the last copy frees it
      a->next = gone;
      gone = a;
    }
  }
  for (aside_datagram* next; gone; gone = next) {
    next = gone->next;
    free_aside(gone);
  }
}

// Bytes `begin` to `end` of what a receive put into the `count` pieces of `iov`, one piece after
// the other, into `out`.
void gather(const iovec* iov, size_t count, size_t begin, size_t end, char* out) {
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const iovec& v = iov[i];
    size_t from = begin > at ? begin - at : 0;
    size_t to = end - at < v.iov_len ? end - at : v.iov_len;
    if (from < to) {
      memcpy(out, static_cast<const char*>(v.iov_base) + from, to - from);
      out += to - from;
    }
    at += v.iov_len;
    if (at >= end) break;
  }
}

// Puts `len` bytes of `data` into the caller's buffers from their start, as much as fits; how much did.
size_t scatter(msghdr* msg, const char* data, size_t len) {
  size_t at = 0;
  for (size_t i = 0; i < msg->msg_iovlen && at < len; ++i) {
    size_t put = msg->msg_iov[i].iov_len < len - at ? msg->msg_iov[i].iov_len : len - at;
    memcpy(msg->msg_iov[i].iov_base, data + at, put);
    at += put;
  }
  return at;
}

// A datagram of the program's, found in what a receive read.
struct program_datagram {
  enum { none, framed, whole } kind = none;  // framed: its payload follows the header in the read
  uint8_t source[kAddressLength];
  const char* bytes = nullptr;  // whole: all of it (in the receive's scratch)
  size_t length = 0;            // whole: its length
};

// What a datagram read whole in a round of this receive (of the socket with state `e` and
// `rounds`), `length` bytes in the `count` pieces of `iov` (the header's first) from `from`, is to
// the program. A delivery of the filter's is framed; an announcement is noted (and gives the
// datagram it announces when another receive has put that aside); a bare datagram passes on its
// announcement (spent unless `peek`). Without `peek` the datagram has left the queue: a bare one
// whose announcement another receive may hold goes aside, anything else is dropped. With `peek`,
// none for everything but a delivery and an announced bare datagram (announcements are not
// noted). A whole datagram's bytes go to `whole` (room for kMaxDatagram).
program_datagram look_at(const sock_state& e, receive_rounds* rounds, const sockaddr_storage& from, const iovec* iov,
                         size_t count, size_t length, bool peek, char* whole) {
  constexpr size_t kHeader = nfapi::hook::kDeliveryHeader;
  program_datagram d;
  const char* header = static_cast<const char*>(iov[0].iov_base);
  sockaddr_in sender;
  uint64_t secret = 0;
  if (length >= kHeader) memcpy(&secret, header + nfapi::hook::kDeliverySecretAt, sizeof secret);
  bool with_secret = length >= kHeader && secret == e.secret;
  if (ipv4_sender(from, sender) && e.delivery.sin_port != 0 && sender.sin_addr.s_addr == e.delivery.sin_addr.s_addr) {
    if (same_sender(sender, e.delivery)) {
      if (with_secret && memcmp(header, nfapi::hook::kDeliveryMarker, 4) == 0) {
        memcpy(d.source, header + nfapi::hook::kDeliverySourceAt, kAddressLength);
        d.kind = program_datagram::framed;
        return d;
      }
    } else if (with_secret && length == nfapi::hook::kAnnouncement &&
               memcmp(header, nfapi::hook::kSourceMarker, 4) == 0) {
      // An announcement of the filter's: not the program's datagram.
      if (peek) return d;
      char rest[nfapi::hook::kAnnouncement - kHeader];
      gather(iov, count, kHeader, nfapi::hook::kAnnouncement, rest);
      uint32_t announced_length;
      uint64_t digest;
      memcpy(&announced_length, rest + (nfapi::hook::kAnnouncedLengthAt - kHeader), sizeof announced_length);
      memcpy(&digest, rest + (nfapi::hook::kAnnouncedDigestAt - kHeader), sizeof digest);
      if (announced_length <= nfapi::hook::kMaxFramedDatagram || announced_length > nfapi::hook::kMaxDatagram)
        return d;
      auto* source = reinterpret_cast<const uint8_t*>(header + nfapi::hook::kDeliverySourceAt);
      if (note_announcement(e.name, sender, source, announced_length, digest, whole)) {
        d.bytes = whole;
        d.length = announced_length;
        memcpy(d.source, source, kAddressLength);
        d.kind = program_datagram::whole;
      }
      return d;
    } else if (length > nfapi::hook::kMaxFramedDatagram && length <= nfapi::hook::kMaxDatagram) {
      gather(iov, count, 0, length, whole);
      d.bytes = whole;
      d.length = length;
      uint64_t digest = nfapi::hook::bare_digest(e.secret, whole, length);
      if (announced(e.name, sender, length, digest, !peek, d.source)) {
        d.kind = program_datagram::whole;
        return d;
      }
      if (peek) return program_datagram{};
      // Another receive may have taken its announcement and not noted it yet.
      if (spend_or_set_aside(rounds, e.name, sender, whole, static_cast<uint32_t>(length), digest, d.source)) {
        d.kind = program_datagram::whole;
        return d;
      }
      return program_datagram{};
    }
  }
  if (!peek) dropped_one();
  return program_datagram{};
}

// Gives `source` (the filter's form) as the sender of a datagram of the socket `fd` (state `e`)
// in `msg`'s name, when it asks for one, as the kernel gives a sender: cut to the room there, with
// its whole length in msg_namelen.
void give_source(int fd, const sock_state& e, const uint8_t* source, msghdr* msg) {
  if (!msg->msg_name) return;
  sockaddr_storage src;
  socklen_t slen = from_nf(source, src);
  if (sock_domain(fd) == AF_INET6 && src.ss_family == AF_INET) {
    // An IPv6 socket sees IPv4 sources v4-mapped, and 127.0.0.1 as ::1 where it sent to ::1.
    sockaddr_in in = reinterpret_cast<sockaddr_in&>(src);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(src);
    memset(&src, 0, sizeof src);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = in.sin_port;
    if (in.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && spelled_v6_loopback(e, in.sin_port)) {
      in6.sin6_addr = in6addr_loopback;
    } else {
      in6.sin6_addr.s6_addr[10] = in6.sin6_addr.s6_addr[11] = 0xFF;
      memcpy(in6.sin6_addr.s6_addr + 12, &in.sin_addr, 4);
    }
    slen = sizeof in6;
  }
  socklen_t give = slen < msg->msg_namelen ? slen : msg->msg_namelen;
  memcpy(msg->msg_name, &src, give);
  msg->msg_namelen = slen;
}

// Receives one datagram of a socket the filter feeds, into `msg` as the kernel would: only a
// datagram from the filter's delivery address with the socket's secret counts, its header
// stripped and its source given as the sender; or a bare one (too long for a header), the one
// datagram that the filter's socket sending it announced just before with the socket's secret,
// as long and with the digest the announcement says. Anything else is dropped and the next one
// read. A datagram longer than the caller's buffers is cut with MSG_TRUNC, as the kernel cuts it.
//
// Every datagram is read whole: into a header buffer, then the caller's buffers, then the hook's
// for what goes beyond them, so a delivery's payload lands where the caller wants it and a bare
// datagram is checked whole before the caller sees it (then copied into place). A peek that finds
// anything else than the program's datagram at the queue's head takes it off the queue, as a
// receive would, and looks again.
ssize_t framed_recv(int fd, msghdr* msg, int flags) {
  REAL(recvmsg);
  constexpr size_t kHeader = nfapi::hook::kDeliveryHeader;
  constexpr size_t kMax = nfapi::hook::kMaxDatagram;
  receive_rounds* const rounds = rounds_of(fd);
  const bool peek = flags & MSG_PEEK;
  size_t room = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) room += msg->msg_iov[i].iov_len;
  // With too many pieces to add the header's and ours, everything goes into ours and is copied.
  const bool in_place = msg->msg_iovlen + 2 <= UIO_MAXIOV;
  size_t beyond = !in_place ? kMax : kHeader + room < kMax ? kMax - kHeader - room : 0;
  if (beyond < nfapi::hook::kAnnouncement - kHeader) beyond = nfapi::hook::kAnnouncement - kHeader;
  thread_scratch space;
  scratch* s = space.get();
  if (!s) {
    errno = ENOMEM;
    return -1;
  }
  char* rest = s->bytes;  // `beyond` bytes of it take what goes beyond the caller's buffers
  char header[kHeader];
  iovec* iov = s->pieces;
  size_t count = 0;
  iov[count++] = {header, sizeof header};
  if (in_place) {
    for (size_t i = 0; i < msg->msg_iovlen; ++i) iov[count++] = msg->msg_iov[i];
  }
  iov[count++] = {rest, beyond};
  for (;;) {
    receive_round round(rounds);  // each kernel receive and what is done with what it read
    sock_state e;
    program_datagram d;
    msghdr m = *msg;
    m.msg_controllen = 0;
    m.msg_flags = 0;
    size_t length = 0;
    if (g_aside_announced.load() > 0) {
      e = snapshot(fd);
      ssize_t n = take_aside(e.name, peek, s->copy, d.source);
      if (n >= 0) {
        d.bytes = s->copy;
        d.length = static_cast<size_t>(n);
        d.kind = program_datagram::whole;
      }
    }
    if (d.kind == program_datagram::none) {
      sockaddr_storage from{};
      m = *msg;
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = iov;
      m.msg_iovlen = count;
      ssize_t n = real_recvmsg(fd, &m, flags);
      if (n < 0) return n;
      e = snapshot(fd);  // as it is now: another thread may have sent meanwhile (see spelled_v6_loopback)
      length = static_cast<size_t>(n);
      // Longer than anything the filter sends when it did not fit.
      if (!(m.msg_flags & MSG_TRUNC)) d = look_at(e, rounds, from, iov, count, length, peek, s->copy);
      else if (!peek) dropped_one();
      if (d.kind == program_datagram::none && peek) {
        // Taken off the queue and looked at as a receive would (into `rest`, whose peeked bytes
        // are no longer needed). Another thread may have taken the datagram peeked at meanwhile,
        // and this one get the program's next: the socket's next receive hands that out.
        char head[kHeader];
        iovec pieces[2] = {{head, sizeof head}, {rest, kMax}};
        msghdr t{};
        t.msg_name = &from;
        t.msg_namelen = sizeof from;
        t.msg_iov = pieces;
        t.msg_iovlen = 2;
        ssize_t got = real_recvmsg(fd, &t, (flags & ~(MSG_PEEK | MSG_TRUNC)) | MSG_DONTWAIT);
        if (got < 0) continue;  // another thread was quicker
        program_datagram c;
        if (!(t.msg_flags & MSG_TRUNC)) c = look_at(e, rounds, from, pieces, 2, static_cast<size_t>(got), false, s->copy);
        else dropped_one();
        if (c.kind == program_datagram::framed) {
          c.bytes = rest;  // the payload, after the header
          c.length = static_cast<size_t>(got) - kHeader;
        }
        if (c.kind != program_datagram::none)
          set_aside_announced(e.name, c.source, c.bytes, static_cast<uint32_t>(c.length));
        continue;
      }
      if (d.kind == program_datagram::none) continue;
    }
    // The program's datagram: `payload` bytes, `held` of them in the caller's buffers.
    size_t payload, held;
    if (d.kind == program_datagram::framed) {
      payload = length - kHeader;
      if (in_place) {
        held = payload < room ? payload : room;  // in place already
      } else {
        held = scatter(msg, rest, payload);
      }
    } else {
      payload = d.length;
      held = scatter(msg, d.bytes, payload);
    }
    msg->msg_flags = m.msg_flags & ~MSG_TRUNC;
    if (payload > room) msg->msg_flags |= MSG_TRUNC;
    msg->msg_controllen = m.msg_controllen;
    ssize_t result = (flags & MSG_TRUNC) ? static_cast<ssize_t>(payload) : static_cast<ssize_t>(held);
    give_source(fd, e, d.source, msg);
    return result;
  }
}


// ---- a receive that began before its socket was fed ----
//
// A receive call on a socket the filter does not feed goes straight to the kernel. Another thread's
// first send may make the filter feed the socket while that call waits there: what it read then
// is checked as the framed path checks it, and only one of the filter's deliveries reaches the
// program, unwrapped; anything else is dropped and the call made again through the framed path.
// The usual path (the socket not fed when the call returns either) pays one look at the table.

// Of what a receive that went to the kernel raw read into `msg` (`length` bytes, `whole` when
// nothing was cut): the payload's length when it is one of the filter's deliveries to the socket
// with state `e` (the marker and the socket's secret, from the delivery address when `sender` is
// known), its source into `source`; -1 for anything else.
ssize_t raw_delivery(const sock_state& e, const msghdr* msg, size_t length, bool whole, const sockaddr_storage* sender,
                     uint8_t source[kAddressLength]) {
  constexpr size_t kHeader = nfapi::hook::kDeliveryHeader;
  if (!whole || length < kHeader || e.delivery.sin_port == 0) return -1;  // none learned yet: nothing passes
  char header[kHeader];
  gather(msg->msg_iov, msg->msg_iovlen, 0, kHeader, header);
  uint64_t secret;
  memcpy(&secret, header + nfapi::hook::kDeliverySecretAt, sizeof secret);
  if (memcmp(header, nfapi::hook::kDeliveryMarker, 4) != 0 || secret != e.secret) return -1;
  sockaddr_in from;
  if (sender && !(ipv4_sender(*sender, from) && same_sender(from, e.delivery))) return -1;
  memcpy(source, header + nfapi::hook::kDeliverySourceAt, kAddressLength);
  return static_cast<ssize_t>(length - kHeader);
}

// The sender that a raw receive put into `msg`'s name, whole (the caller gave `name_room` for it);
// false when the call asked for none or it was cut.
bool raw_sender(const msghdr* msg, socklen_t name_room, sockaddr_storage& out) {
  if (!msg->msg_name || msg->msg_namelen > name_room || msg->msg_namelen > sizeof out) return false;
  out = sockaddr_storage{};
  memcpy(&out, msg->msg_name, msg->msg_namelen);
  return true;
}

// Whether a datagram read by a call that tells no MSG_TRUNC, `n` bytes into `room`, came whole.
bool fits(ssize_t n, size_t room, int flags) {
  return (flags & MSG_TRUNC) ? static_cast<size_t>(n) <= room : static_cast<size_t>(n) < room;
}

// A receive call on `fd` went to the kernel raw and read `n` bytes into `msg` (-1: it failed;
// `whole` when nothing was cut). The caller gave `name_room` and `control_room` for the sender and
// control messages. Its result, once what it read is checked when the socket is fed now: a
// delivery of the filter's is unwrapped in place (its payload moved to the front, its source given
// as the sender), anything else is dropped and the call made again through the framed path (a
// peek's datagram is still queued, for that path to look at).
ssize_t after_raw(int fd, msghdr* msg, int flags, ssize_t n, bool whole, socklen_t name_room, size_t control_room) {
  if (n < 0 || (flags & MSG_ERRQUEUE) || !quick_fed(fd)) return n;
  if (!(flags & MSG_PEEK)) {
    sock_state e = snapshot(fd);
    sockaddr_storage sender;
    bool named = raw_sender(msg, name_room, sender);
    uint8_t source[kAddressLength];
    ssize_t payload = raw_delivery(e, msg, static_cast<size_t>(n), whole, named ? &sender : nullptr, source);
    if (payload >= 0) {
      thread_scratch space;
      if (scratch* s = space.get()) {
        gather(msg->msg_iov, msg->msg_iovlen, nfapi::hook::kDeliveryHeader, static_cast<size_t>(n), s->bytes);
        scatter(msg, s->bytes, static_cast<size_t>(payload));
        msg->msg_flags &= ~MSG_TRUNC;
        msg->msg_namelen = name_room;
        give_source(fd, e, source, msg);
        return payload;
      }
    }
    dropped_one();
  }
  msg->msg_namelen = name_room;
  msg->msg_controllen = control_room;
  return framed_recv(fd, msg, flags);
}

// recvmmsg went to the kernel raw and read `r` messages into `vec` (-1: it failed); the caller
// gave `name_room` and `control_room` for the first one's sender and control messages. Its result,
// once what it read is checked when the socket is fed now: the first message as after_raw checks
// one, and it alone is returned; each later one of the filter's deliveries waits aside, unwrapped,
// for the socket's next receive (before anything still queued), anything else is dropped.
int after_raw_batch(int fd, mmsghdr* vec, int r, int flags, socklen_t name_room, size_t control_room) {
  if (r <= 0 || (flags & MSG_ERRQUEUE) || !quick_fed(fd)) return r;
  flags &= ~MSG_WAITFORONE;
  if (!(flags & MSG_PEEK) && r > 1) {
    sock_state e = snapshot(fd);
    thread_scratch space;
    scratch* s = space.get();
    for (int k = 1; k < r; ++k) {
      // The room the caller gave for its sender is not known any more: its secret tells.
      const msghdr& m = vec[k].msg_hdr;
      uint8_t source[kAddressLength];
      ssize_t payload = raw_delivery(e, &m, vec[k].msg_len, !(m.msg_flags & MSG_TRUNC), nullptr, source);
      if (payload < 0 || !s) {
        dropped_one();
        continue;
      }
      gather(m.msg_iov, m.msg_iovlen, nfapi::hook::kDeliveryHeader, vec[k].msg_len, s->bytes);
      set_aside_announced(e.name, source, s->bytes, static_cast<uint32_t>(payload));
    }
  }
  msghdr* first = &vec[0].msg_hdr;
  ssize_t n = after_raw(fd, first, flags, vec[0].msg_len, !(first->msg_flags & MSG_TRUNC), name_room, control_room);
  if (n < 0) return -1;
  vec[0].msg_len = static_cast<unsigned int>(n);
  return 1;
}

// Tells the filter that the socket of `closed` (its last descriptor gone) has ended; what its
// receives kept for one another goes.
void ended(const sock_state& closed) {
  if ((closed.kind == k_udp || closed.kind == k_icmp) && closed.name) forget_received(closed.name);
  nfapi::hook::request rq;
  if (closed.kind == k_tcp && closed.filtered) {
    rq.op = nfapi::hook::op_tcp_closed;
    rq.id = closed.id;
  } else if ((closed.kind == k_udp || closed.kind == k_icmp) && closed.known) {
    rq.op = nfapi::hook::op_udp_closed;
    rq.socket = closed.name;
  } else {
    return;
  }
  tell(rq);
}

// Every descriptor from `first` to `last` is being closed, `close_stretch(a, b)` closing each
// stretch from a to b between the hook's own numbers (which stay open); the sockets whose last
// descriptor went are ended, as close does for one. 0, or -1 with the errno of the first
// stretch that failed.
template <typename F>
int close_around(unsigned first, unsigned last, F close_stretch) {
  table_entry* closed;
  int rc = 0, err = 0;
  {
    quiet_stretch quiet;  // one for both steps
    closed = forget_range(first, last);
    freeing numbers(false);
    unsigned from = first;
    for (int own; from <= last && (own = next_own(from, last)) >= 0;) {
      unsigned at = static_cast<unsigned>(own);
      if (at > from && close_stretch(from, at - 1) != 0 && rc == 0) {
        rc = -1;
        err = errno;
      }
      from = at + 1;
    }
    if (from <= last && from >= first && close_stretch(from, last) != 0 && rc == 0) {
      rc = -1;
      err = errno;
    }
  }
  end_closed(closed, ended);
  if (rc != 0) errno = err;
  return rc;
}

}  // namespace
}  // namespace nfhook

// ---------------------------------------------------------------------------------------------
// The interposed calls.

using namespace nfhook;

extern "C" {

#define NFHOOK_EXPORT __attribute__((visibility("default")))

// How many datagrams the receive calls dropped as not coming from the filter (a diagnostic).
NFHOOK_EXPORT uint64_t nfhook_dropped_datagrams() { return g_dropped.load(); }

int nfhook_socket(int domain, int type, int protocol) {
  REAL(socket);
  int base = type & 0xFF;
  if (domain == AF_INET && base == SOCK_DGRAM && protocol == IPPROTO_ICMP) {
    // An ICMP datagram socket: a UDP socket that the filter feeds with echo replies.
    int fd = real_socket(AF_INET, type, 0);
    reset(fd, k_icmp);
    return fd;
  }
  if (inet_domain(domain) && base == SOCK_RAW) {
    errno = EPERM;  // raw sockets would pass the filter by
    return -1;
  }
  int fd = real_socket(domain, type, protocol);
  if (fd >= 0) {
    kind k = k_none;
    if (domain == AF_INET6 && base == SOCK_DGRAM && protocol == IPPROTO_ICMPV6) k = k_icmp6;
    reset(fd, k);
  }
  return fd;
}

int nfhook_accept(int fd, sockaddr* addr, socklen_t* len) {
  REAL(accept);
  int c = real_accept(fd, addr, len);
  if (c >= 0) reset(c, k_none);
  return c;
}

int nfhook_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  REAL(accept4);
  int c = real_accept4(fd, addr, len, flags);
  if (c >= 0) reset(c, k_none);
  return c;
}

int nfhook_connect(int fd, const sockaddr* addr, socklen_t len) {
  REAL(connect);
  int domain = sock_domain(fd);
  if (!addr || !inet_domain(domain)) return real_connect(fd, addr, len);
  if (len > sizeof(sockaddr_storage) || len < sizeof(sa_family_t)) {
    errno = EINVAL;
    return -1;
  }
  int type = sock_type(fd);
  sock_state e = snapshot(fd);
  bool dgram = type == SOCK_DGRAM || e.kind == k_icmp;
  sa_family_t family;
  memcpy(&family, addr, sizeof family);
  if (family == AF_UNSPEC) {
    if (!dgram) return real_connect(fd, addr, len);
    // Disconnects the virtual peer; the kernel socket was never connected (and keeps its port).
    update(fd, [](sock_state& s) { s.vconnected = s.has_peer = 0; });
    return 0;
  }
  sockaddr_storage dest;
  socklen_t dlen;
  if (int err = take_destination(fd, domain, type, addr, len, false, dest, dlen)) {
    errno = err;
    return -1;
  }
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&dest);
  if (type == SOCK_STREAM) return tcp_connect(fd, domain, dest, dlen);
  if (!dgram) {
    // Other kinds of socket (SCTP and the like) do not go through the filter: loopback only.
    if (!is_loopback(to)) {
      errno = ENETUNREACH;
      return -1;
    }
    return real_connect(fd, to, dlen);
  }
  bool known = false;
  if (e.kind == k_icmp) {
    known = e.known;  // a virtual peer for the echo requests
  } else if (e.kind == k_icmp6) {
    if (!is_loopback(to)) {
      errno = ENETUNREACH;
      return -1;
    }
    return real_connect(fd, to, dlen);
  } else {
    sockaddr_in remote{}, local{};
    bool v6_loopback = false;
    if (!dgram_remote(dest, remote, v6_loopback)) {
      errno = ENETUNREACH;
      return -1;
    }
    note_spelling(fd, domain, remote, v6_loopback);
    if (dgram_local(fd, domain, local)) {
      nfapi::hook::request rq;
      nfapi::hook::reply rp;
      rq.op = nfapi::hook::op_udp_connect;
      rq.socket = name_of(fd);
      to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
      to_nf(reinterpret_cast<sockaddr*>(&remote), rq.remote);
      answer a = ask(rq, nullptr, 0, rp, nullptr, {may_wait(fd, 0), true, fd});
      if (a == answer::timed_out || a == answer::unresponsive) {
        errno = ENETUNREACH;
        return -1;
      }
      if (a == answer::interrupted) {
        errno = EINTR;
        return -1;
      }
      if (a == answer::ok) {
        if (rp.error) {
          errno = rp.error;
          return -1;
        }
        learned(fd, rp, rq.socket);
        known = true;
      }
    }
    if (!known && !is_loopback(to)) {
      errno = ENETUNREACH;
      return -1;
    }
  }
  // Virtual: sends go to the peer through the filter; the kernel socket stays unconnected.
  update(fd, [&](sock_state& s) {
    if (s.kind == k_none) s.kind = k_udp;
    if (!known && s.kind == k_udp) s.known = 0;
    s.vconnected = 1;
    s.has_peer = 1;
    s.peer = dest;
    s.peer_len = dlen;
  });
  return 0;
}

int nfhook_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  REAL(setsockopt);
  int r = real_setsockopt(fd, level, name, value, len);
  if (r != 0 || level != IPPROTO_IP || name != IP_OPTIONS || snapshot(fd).kind != k_icmp) return r;
  // The kernel took them (it checks their form); kept padded with end-of-list bytes to a whole
  // number of 32-bit words, as the kernel puts them into the header.
  uint8_t options[40] = {};
  size_t n = value ? (len > sizeof options ? sizeof options : static_cast<size_t>(len)) : 0;
  if (n) memcpy(options, value, n);
  n = (n + 3) / 4 * 4;
  update(fd, [&](sock_state& e) {
    memcpy(e.ip_options, options, sizeof options);
    e.ip_options_len = static_cast<uint8_t>(n);
  });
  return 0;
}

int nfhook_getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
  REAL(getsockopt);
  if (level == SOL_SOCKET && name == SO_ERROR && value && len && *len >= sizeof(int) &&
      snapshot(fd).pending_error) {
    // The error of a non-blocking connect that failed without reaching the kernel, told once.
    int err = 0;
    update(fd, [&](sock_state& s) {
      err = s.pending_error;
      s.pending_error = 0;
    });
    if (err) {
      memcpy(value, &err, sizeof err);
      *len = sizeof err;
      return 0;
    }
  }
  return real_getsockopt(fd, level, name, value, len);
}

int nfhook_getpeername(int fd, sockaddr* addr, socklen_t* len) {
  REAL(getpeername);
  sock_state e = snapshot(fd);
  if (!e.has_peer || !addr || !len) return real_getpeername(fd, addr, len);
  socklen_t give = *len < e.peer_len ? *len : e.peer_len;
  memcpy(addr, &e.peer, give);
  *len = e.peer_len;
  return 0;
}

ssize_t nfhook_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen) {
  REAL(sendto);
  int domain = sock_domain(fd);
  if (!inet_domain(domain)) return real_sendto(fd, buf, len, flags, addr, alen);
  int type = sock_type(fd);
  sock_state e = snapshot(fd);
  if (type == SOCK_STREAM) {
    if (addr && (flags & MSG_FASTOPEN)) {
      iovec iov{const_cast<void*>(buf), len};
      msghdr m{};
      m.msg_name = const_cast<sockaddr*>(addr);
      m.msg_namelen = alen;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      return fast_open(fd, &m, flags);
    }
    return real_sendto(fd, buf, len, flags, nullptr, 0);  // the kernel ignores the address
  }
  sockaddr_storage dest;
  socklen_t dlen;
  if (type != SOCK_DGRAM && e.kind != k_icmp) {
    if (!addr) return real_sendto(fd, buf, len, flags, addr, alen);
    if (int err = take_destination(fd, domain, type, addr, alen, true, dest, dlen)) {
      errno = err;
      return -1;
    }
    if (!is_loopback(reinterpret_cast<sockaddr*>(&dest))) {
      errno = ENETUNREACH;
      return -1;
    }
    return real_sendto(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&dest), dlen);
  }
  if (int err = dgram_destination(fd, domain, type, e, addr, alen, dest, dlen)) {
    errno = err;
    return -1;
  }
  if (e.kind == k_none) {
    update(fd, [](sock_state& s) {
      if (s.kind == k_none) s.kind = k_udp;
    });
    e.kind = k_udp;
  }
  return filtered_send(fd, domain, e, buf, len, flags, dest, dlen);
}

ssize_t nfhook_send(int fd, const void* buf, size_t len, int flags) {
  REAL(send);
  if (quick_vconnected(fd)) return sendto(fd, buf, len, flags, nullptr, 0);
  return real_send(fd, buf, len, flags);
}

ssize_t nfhook_write(int fd, const void* buf, size_t len) {
  REAL(write);
  if (quick_vconnected(fd)) return sendto(fd, buf, len, 0, nullptr, 0);
  return real_write(fd, buf, len);
}

ssize_t nfhook_sendmsg(int fd, const msghdr* msg, int flags) {
  REAL(sendmsg);
  int domain = sock_domain(fd);
  if (!msg || !inet_domain(domain)) return real_sendmsg(fd, msg, flags);
  int type = sock_type(fd);
  sock_state e = snapshot(fd);
  const sockaddr* addr = static_cast<const sockaddr*>(msg->msg_name);
  if (type == SOCK_STREAM) {
    if (addr && (flags & MSG_FASTOPEN)) return fast_open(fd, msg, flags);
    return real_sendmsg(fd, msg, flags);
  }
  if (type != SOCK_DGRAM && e.kind != k_icmp) {
    if (!addr) return real_sendmsg(fd, msg, flags);
    sockaddr_storage dest;
    socklen_t dlen;
    if (int err = take_destination(fd, domain, type, addr, msg->msg_namelen, true, dest, dlen)) {
      errno = err;
      return -1;
    }
    if (!is_loopback(reinterpret_cast<sockaddr*>(&dest))) {
      errno = ENETUNREACH;
      return -1;
    }
    return real_sendmsg(fd, msg, flags);
  }
  // A datagram: its data in one piece through sendto (control messages do not travel: the filter
  // sends it from a socket of its own), gathered in the thread's scratch when it comes in pieces.
  // One longer than a UDP length can say fails as the kernel fails it, before anything else.
  size_t len = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    if (msg->msg_iov[i].iov_len > kScratchBytes - 1 - len) {
      errno = EMSGSIZE;
      return -1;
    }
    len += msg->msg_iov[i].iov_len;
  }
  socklen_t alen = addr ? msg->msg_namelen : 0;
  if (msg->msg_iovlen <= 1) return sendto(fd, msg->msg_iovlen ? msg->msg_iov[0].iov_base : nullptr, len, flags, addr, alen);
  thread_scratch space;
  scratch* s = space.get();
  if (!s) {
    errno = ENOBUFS;
    return -1;
  }
  size_t at = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    if (msg->msg_iov[i].iov_len) memcpy(s->bytes + at, msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len);
    at += msg->msg_iov[i].iov_len;
  }
  return sendto(fd, s->bytes, len, flags, addr, alen);
}

int nfhook_sendmmsg(int fd, mmsghdr* vec, unsigned int vlen, int flags) {
  // Message by message through sendmsg, so each takes the same decision.
  if (vlen > UIO_MAXIOV) vlen = UIO_MAXIOV;
  unsigned int sent = 0;
  for (; sent < vlen; ++sent) {
    ssize_t n = sendmsg(fd, &vec[sent].msg_hdr, flags);
    if (n < 0) {
      if (sent == 0) return -1;
      break;
    }
    vec[sent].msg_len = static_cast<unsigned int>(n);
  }
  return static_cast<int>(sent);
}

ssize_t nfhook_writev(int fd, const iovec* iov, int count) {
  REAL(writev);
  if (!quick_vconnected(fd)) return real_writev(fd, iov, count);
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = count > 0 ? static_cast<size_t>(count) : 0;
  return sendmsg(fd, &m, 0);
}

ssize_t nfhook_recvmsg(int fd, msghdr* msg, int flags) {
  REAL(recvmsg);
  if (!msg || (flags & MSG_ERRQUEUE)) return real_recvmsg(fd, msg, flags);
  if (!quick_fed(fd)) {
    socklen_t name_room = msg->msg_namelen;
    size_t control_room = msg->msg_controllen;
    ssize_t n = real_recvmsg(fd, msg, flags);
    return after_raw(fd, msg, flags, n, !(msg->msg_flags & MSG_TRUNC), name_room, control_room);
  }
  return framed_recv(fd, msg, flags);
}

int nfhook_recvmmsg(int fd, mmsghdr* vec, unsigned int vlen, int flags, timespec* timeout) {
  REAL(recvmmsg);
  if (!vec || vlen == 0 || (flags & MSG_ERRQUEUE)) return real_recvmmsg(fd, vec, vlen, flags, timeout);
  if (!quick_fed(fd)) {
    socklen_t name_room = vec[0].msg_hdr.msg_namelen;
    size_t control_room = vec[0].msg_hdr.msg_controllen;
    int r = real_recvmmsg(fd, vec, vlen, flags, timeout);
    return after_raw_batch(fd, vec, r, flags, name_room, control_room);
  }
  // Datagram by datagram through the framed path; the time-out is looked at after each one, as
  // the kernel does.
  int64_t deadline = timeout ? now_ms() + timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000 : 0;
  if (vlen > UIO_MAXIOV) vlen = UIO_MAXIOV;
  unsigned int got = 0;
  int each = flags & ~MSG_WAITFORONE;
  for (; got < vlen; ++got) {
    ssize_t n = framed_recv(fd, &vec[got].msg_hdr, each);
    if (n < 0) {
      if (got == 0) return -1;
      break;
    }
    vec[got].msg_len = static_cast<unsigned int>(n);
    if (flags & MSG_WAITFORONE) each |= MSG_DONTWAIT;
    if (timeout && now_ms() >= deadline) {
      ++got;
      break;
    }
  }
  return static_cast<int>(got);
}

ssize_t nfhook_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* alen) {
  REAL(recvfrom);
  const bool named = addr && alen;
  if (!quick_fed(fd) || (flags & MSG_ERRQUEUE)) {
    const socklen_t name_room = named ? *alen : 0;
    ssize_t n = real_recvfrom(fd, buf, len, flags, addr, alen);
    if (n < 0 || (flags & MSG_ERRQUEUE) || !quick_fed(fd)) return n;
    iovec iov{buf, len};
    msghdr m{};
    m.msg_name = named ? addr : nullptr;
    m.msg_namelen = named ? *alen : 0;  // as the kernel gave it
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    n = after_raw(fd, &m, flags, n, fits(n, len, flags), name_room, 0);
    if (n >= 0 && named) *alen = m.msg_namelen;
    return n;
  }
  iovec iov{buf, len};
  msghdr m{};
  m.msg_name = named ? addr : nullptr;
  m.msg_namelen = named ? *alen : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  ssize_t n = framed_recv(fd, &m, flags);
  if (n >= 0 && named) *alen = m.msg_namelen;
  return n;
}

ssize_t nfhook_recv(int fd, void* buf, size_t len, int flags) {
  REAL(recv);
  if (quick_fed(fd)) return recvfrom(fd, buf, len, flags, nullptr, nullptr);
  ssize_t n = real_recv(fd, buf, len, flags);
  if (n < 0 || !quick_fed(fd)) return n;
  iovec iov{buf, len};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  return after_raw(fd, &m, flags, n, fits(n, len, flags), 0, 0);
}

ssize_t nfhook_read(int fd, void* buf, size_t len) {
  REAL(read);
  if (quick_fed(fd)) return recvfrom(fd, buf, len, 0, nullptr, nullptr);
  ssize_t n = real_read(fd, buf, len);
  if (n < 0 || !quick_fed(fd)) return n;
  iovec iov{buf, len};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  return after_raw(fd, &m, 0, n, fits(n, len, 0), 0, 0);
}

ssize_t nfhook_readv(int fd, const iovec* iov, int count) {
  REAL(readv);
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = count > 0 ? static_cast<size_t>(count) : 0;
  if (quick_fed(fd)) return framed_recv(fd, &m, 0);
  ssize_t n = real_readv(fd, iov, count);
  if (n < 0 || !quick_fed(fd)) return n;
  size_t room = 0;
  for (size_t i = 0; i < m.msg_iovlen; ++i) room += iov[i].iov_len;
  return after_raw(fd, &m, 0, n, fits(n, room, 0), 0, 0);
}

int nfhook_dup(int fd) {
  REAL(dup);
  int copy = real_dup(fd);
  sock_state closed;
  if (copy >= 0 && !in_shared_child() && share(fd, copy, closed)) ended(closed);
  return copy;
}

int nfhook_dup2(int fd, int to) {
  REAL(dup2);
  if (in_shared_child() || fd == to) return real_dup2(fd, to);
  quiet_stretch quiet;  // one for every step
  int copy, err;
  {
    freeing numbers(true);
    own_move moved = move_own(to);  // the number becomes the program's: the hook's connection there moves first
    copy = real_dup2(fd, to);
    err = errno;
    if (copy < 0) move_back(moved);  // the number stays as it was: the hook's
  }
  sock_state closed;
  if (copy >= 0 && share(fd, copy, closed)) ended(closed);
  errno = err;
  return copy;
}

int nfhook_dup3(int fd, int to, int flags) {
  REAL(dup3);
  if (in_shared_child() || fd == to) return real_dup3(fd, to, flags);
  quiet_stretch quiet;
  int copy, err;
  {
    freeing numbers(true);
    own_move moved = move_own(to);
    copy = real_dup3(fd, to, flags);
    err = errno;
    if (copy < 0) move_back(moved);
  }
  sock_state closed;
  if (copy >= 0 && share(fd, copy, closed)) ended(closed);
  errno = err;
  return copy;
}

namespace {
int fcntl_with(int (*real_fcntl)(int, int, ...), int fd, int cmd, void* arg) {
  int r = real_fcntl(fd, cmd, arg);
  sock_state closed;
  if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && !in_shared_child() && share(fd, r, closed))
    ended(closed);
  return r;
}
}  // namespace

int nfhook_fcntl(int fd, int cmd, void* arg) {
  REAL(fcntl);
  return fcntl_with(real_fcntl, fd, cmd, arg);
}

int nfhook_fcntl64(int fd, int cmd, void* arg) {
  REAL(fcntl64);
  return fcntl_with(real_fcntl64, fd, cmd, arg);
}

int nfhook_close(int fd) {
  REAL(close);
  REAL(fcntl);
  if (in_shared_child()) return real_close(fd);
  // A cancellation point: a cancel pending ends the thread here, with the descriptor and the
  // hook's state untouched.
  pthread_testcancel();
  sock_state closed;
  bool last;
  {
    quiet_stretch quiet;
    last = forget(fd, closed);  // before the number is free for another socket
    freeing numbers(false);
    // The hook's connection: the program never opened this number, and the kernel would say so.
    // Nor does a number nothing holds get closed later, when the hook may have made one there.
    if (own_number(fd) || real_fcntl(fd, F_GETFD) < 0) {
      errno = EBADF;
      return -1;
    }
  }
  // The number is the program's open descriptor, which nothing of the hook's can take before the
  // kernel frees it: the kernel's close runs outside the stretch. A close that blocks (a socket
  // that lingers) holds up no other thread, and a signal interrupts it as it does without the hook.
  int rc = real_close(fd);
  int err = errno;
  if (last) ended(closed);
  errno = err;
  return rc;
}

int nfhook_close_range(unsigned int first, unsigned int last, int flags) {
  REAL(close_range);
  // CLOSE_RANGE_CLOEXEC closes nothing now; unknown flags close nothing (EINVAL), nor does a
  // range that ends before it starts.
  if ((flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC)) != 0 || (flags & CLOSE_RANGE_CLOEXEC) || first > last ||
      in_shared_child())
    return real_close_range(first, last, flags);
  return close_around(first, last, [&](unsigned a, unsigned b) { return real_close_range(a, b, flags); });
}

void nfhook_closefrom(int lowfd) {
  REAL(closefrom);
  REAL(close_range);
  REAL(close);
  if (in_shared_child()) {
    real_closefrom(lowfd);
    return;
  }
  int saved = errno;
  close_around(lowfd < 0 ? 0u : static_cast<unsigned>(lowfd), ~0U, [&](unsigned a, unsigned b) {
    if (real_close_range(a, b, 0) == 0 || errno != ENOSYS) return 0;
    // A kernel without close_range: the last stretch as closefrom does it, the others (below one
    // of the hook's numbers) number by number.
    if (b == ~0U) {
      real_closefrom(static_cast<int>(a));
    } else {
      for (unsigned n = a; n <= b; ++n) real_close(static_cast<int>(n));
    }
    return 0;
  });
  errno = saved;
}

}  // extern "C"
