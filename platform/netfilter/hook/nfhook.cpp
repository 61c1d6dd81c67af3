// nfhook.so: preloaded into an unmodified, dynamically linked program, it puts the program's
// TCP connections, UDP datagrams, DNS look-ups and pings before the packet filter, which runs
// in another process and listens on ".kernel/netfilter.sock" below the machine root
// (nf_hook_protocol.h). Every call that can send on a socket takes the same decision.
//
// - TCP: connect binds an unbound socket to loopback (the relay engine pairs a redirected
//   connection by its exact local address), asks the filter for the decision and connects to the
//   loopback address it names. Non-blocking connects keep their semantics; getpeername shows
//   the address the program asked for. sendto/sendmsg with an address and MSG_FASTOPEN (Fast
//   Open) connect through the same decision first, then send.
// - UDP: a socket is known to the filter from its first send or connect (a connect is virtual:
//   the kernel socket stays unconnected). Every datagram goes to the filter (sendto, sendmsg,
//   sendmmsg, send, write, writev); what reaches the program arrives on its own socket from the
//   filter's delivery address with a header (marker, 28-byte source, the socket's secret) that
//   the receive calls (recv, recvfrom, recvmsg, recvmmsg, read, readv) check and strip, so poll
//   and epoll work unchanged; also a call that was already waiting in the kernel when the socket
//   became known, whatever its buffers, and one that read a reply before the filter's answer to
//   the socket's first request (it waits for that answer). A datagram from anywhere else, or
//   without the secret, is dropped (counted, logged once). A datagram too long to take the header
//   besides comes bare from a socket of the filter's right after that socket's announcement of it
//   (with the secret: its source, length and a digest keyed by the secret); the announcement lets
//   that one datagram pass, checked whole, and its bytes are put where the caller's buffers expect
//   them. Any number of threads may read one socket: each datagram reaches one of them, once, cut
//   with MSG_TRUNC where the caller's buffers are shorter, and none of the filter's is lost in the
//   hook however many there are (a bare one whose announcement another thread took waits aside
//   for it, however long that thread is held up, within what the socket's receive queue holds, so
//   no sender can make the hook hold more). A datagram longer than the relay can carry fails with
//   EMSGSIZE.
// - ICMP datagram sockets become UDP sockets fed the same way (echo requests go to the filter).
//   IP options set on such a socket (setsockopt IP_OPTIONS, checked by the kernel as for any
//   socket) go into the header of every echo request the filter sees.
// - IPv6: ::1 and v4-mapped addresses behave as their IPv4 forms; other IPv6 destinations are
//   unreachable. IPv6 UDP goes through the filter in IPv4 form (::1 as 127.0.0.1); a reply shows
//   the spelling of the send it answers (::1, or ::ffff:127.0.0.1). An unbound IPv6 UDP socket is
//   bound to ::ffff:127.0.0.1 so the filter's deliveries reach it, and one that cannot take IPv4
//   (IPV6_V6ONLY, bound to ::1) reaches ::1 directly and nothing else.
// - One socket, one state in the process: every number of it (dup, dup2, dup3,
//   fcntl(F_DUPFD[_CLOEXEC]), a copy the process passed to itself by SCM_RIGHTS, the numbers a
//   fork copied) shares it, and only the last close ends the socket for the filter, also through
//   close_range and closefrom. Every descriptor number is tracked, however high. What the hook
//   keeps names the socket by the kernel's cookie for it, read first when a call meets a socket
//   it has no named state of (its family and kind are then checked of that socket), as the program
//   can close the number without telling the hook (fclose, the raw system call) and put another
//   file there: a receive, a send and a connect look at the socket the number holds before they
//   act on what the hook keeps (a receive also before it reads the number again), a state whose
//   socket is gone is dropped and the call is the program's own, and a receive or connect whose
//   socket went while it waited ends with EBADF rather than read, wait on or connect another file.
//   A descriptor received by SCM_RIGHTS joins the state of a socket the process holds already; a
//   datagram socket new to the process (received so, or held as the library loads: it came
//   through exec) is known as one. A vfork child's socket is not noted in the program's table,
//   and a step of a call after a wait changes only the socket the call began with, never a
//   number closed meanwhile.
// - A socket has more than one holder (a forked child, a process it was passed to, the program
//   after an exec): the filter names it by its cookie too, and every holder that names it shares
//   its endpoint and secret. A delivery of the filter's that reaches such a socket before the
//   process named it makes the process ask for that endpoint (op_udp_join) and then unwraps it as
//   any; one the filter has no endpoint for is dropped (counted): no byte of the hook's protocol
//   reaches the program. The filter keeps an endpoint while the kernel keeps its socket (a
//   receive waiting on a number since closed, a child that outlives its parent), so a reply on
//   its way when a number goes still reaches whoever holds the socket.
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
//   EAI_AGAIN for a look-up), logs once and leaves the descriptor usable. Once it is known not to
//   answer (a request timed out, no reply since), a call that must not wait (a non-blocking
//   socket, MSG_DONTWAIT) fails at once instead: a send with EAGAIN, a TCP connect with
//   EINPROGRESS and then ETIMEDOUT through SO_ERROR (and a second connect), a UDP connect with
//   ENETUNREACH. A signal does not end the wait (the program's handler runs, and the wait goes
//   on): EINTR comes only from the kernel's own calls. A call that fails had no effect: a request
//   the hook gives up on is withdrawn, and the filter never carries it out after; one whose reply
//   came just then succeeds after all. No lock is held while waiting (hook_filter.cpp); a forked
//   child connects as itself.
// - Signals and cancellation: the calls POSIX lets a signal handler make stay safe in one,
//   whatever the thread was doing (the hook's locks are held only with signals blocked, and those
//   calls take no memory from the heap, whose locks the thread may hold inside malloc), and a
//   call that is a cancellation point stays one; a thread cancelled in the hook leaves no lock
//   held and none of the hook's descriptors behind. A call that never returns (a handler jumps out
//   of it, or the thread is cancelled in it, also in a handler that interrupted the hook) holds up
//   no other call: the thread's later calls go on over a connection of their own, and its request
//   is withdrawn and its connection closed by the thread's next call from as high up its stack, or
//   as the thread ends (hook_internal.h, calls in progress). A close, dup2, dup3,
//   close_range or closefrom that blocks in the kernel (it drops a socket that lingers) holds up
//   no other thread, and a signal ends it as it ends the kernel's call; a dup2 or fork waits only
//   for the closes under way when it asked. Two threads closing one number at once may close what
//   the program opened there meanwhile, as without the hook, never one of the hook's own
//   descriptors.
// - Safety: a hooked process reaches only loopback; anything else fails with ENETUNREACH, also
//   when no filter runs, and it never reaches a real resolver.
//
// Limits: static binaries, raw system calls (syscall(2), io_uring) and packet sockets are not
// seen (raw IP sockets are refused with EPERM). The look at a number and the call after it are
// two system calls: a file another thread puts there in between is taken for the socket (so a raw
// close_range of the hook's own connections, the numbers reused at once, can mix the hook's
// requests with the program's streams). What a process kept of a socket beyond its endpoint stays
// with that process: a UDP socket connected through the hook (a virtual connect) and then kept
// across an exec or passed to another process is unconnected there (a send without an address
// fails with EDESTADDRREQ, getpeername with ENOTCONN), the spelling of its IPv6 replies is lost so
// too, and an ICMP echo socket (a UDP socket in the kernel) is a UDP socket there. A socket passed
// to a program that runs without the hook gets the filter's deliveries, header and all, for as
// long as it lives there. A dup2, dup3, close_range or
// closefrom that drops a socket whose SO_LINGER the hook did not see set (it came so) lingers
// with the numbers lock held: other threads' closes, copies, forks and first requests wait.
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


// A test's pause after a call's first look at its socket (look_at_socket): the program's
// nfhook_test_after_look when it defines one, looked up once as the library loads.
void (*g_after_look)(int) = nullptr;
__attribute__((constructor)) void find_after_look() {
  g_after_look = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "nfhook_test_after_look"));
}

bool inet_domain(int domain) { return domain == AF_INET || domain == AF_INET6; }

uint16_t port_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                 : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

bool v6only(int fd) {
  REAL(getsockopt);
  int only = 0;
  socklen_t len = sizeof only;
  return real_getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) == 0 && only;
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

// A TCP connect of the socket `e` names (as the call began) to the checked destination `dest`
// through the filter's decision. It connects that socket and no other: when the number holds
// another file once the decision comes (the program closed the socket meanwhile), it fails as a
// connect whose socket was closed under it (EBADF), and the filter is told the connection it
// decided is gone.
int tcp_connect(int fd, const sock_state& e, int domain, const sockaddr_storage& dest, socklen_t dlen) {
  REAL(connect);
  pthread_testcancel();  // a cancellation point: a cancel pending acts before the socket is bound
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&dest);
  const uint64_t mine = e.name;
  if (e.kind == k_tcp && e.target_len) {
    // Connected (or connecting) already: the kernel answers for the same target (EISCONN, EALREADY).
    return real_connect(fd, reinterpret_cast<const sockaddr*>(&e.target), e.target_len);
  }
  if (e.kind == k_tcp && e.connect_failed) {
    // A connect again after one that failed in progress: as the kernel, its error (ECONNABORTED
    // once SO_ERROR has told it); the one after starts afresh.
    int err = e.pending_error ? e.pending_error : ECONNABORTED;
    update_named(fd, e, [](sock_state& s) {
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
  rq.socket = mine;  // the engine pairs the redirected connection with this socket only
  to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
  to_nf(to, rq.remote);
  answer a = ask(rq, nullptr, 0, rp, nullptr, {may_wait(fd, 0)});
  if (a != answer::ok) {
    // No filter, or one that does not answer: loopback only.
    if (is_loopback(to)) return real_connect(fd, to, dlen);
    if (a == answer::unresponsive) {
      // A non-blocking connect is in progress, and has failed: SO_ERROR tells why. The kernel
      // socket, never connected, polls writable at once.
      update_named(fd, e, [](sock_state& s) {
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
  // when the call never comes back from that connect (a cancellation point, and a signal handler
  // may jump out of it), the engine's side of it can go (noted in the call's record until then).
  call_frame* f = current_frame();
  if (f && rp.filtered) f->decided = rp.id;
  if (rp.check) before_checked_connect(fd);
  int rc = holds(fd, mine) ? real_connect(fd, reinterpret_cast<sockaddr*>(&target), tlen) : (errno = EBADF, -1);
  int saved = errno;
  if (rp.check) {
    rc = checked_connect(fd, mine, rp, rc, saved, may_wait(fd, 0));
    saved = errno;
  }
  if (f) f->decided = 0;
  if ((rc != 0 && saved != EINPROGRESS) && rp.filtered) {
    nfapi::hook::request gone;
    gone.op = nfapi::hook::op_tcp_closed;
    gone.id = rp.id;
    tell(gone);
  }
  if (rc == 0 || saved == EINPROGRESS) {
    update_named(fd, e, [&](sock_state& s) {
      s.filtered = rp.filtered ? 1 : 0;
      s.id = rp.id;
      s.has_peer = 1;
      keep_address(s.peer, dest, dlen);
      s.peer_len = dlen;
      keep_address(s.target, target, tlen);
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

// A datagram socket's local address could not be had (dgram_local): true, with errno EBADF as the
// kernel would have found it, when the number no longer holds the socket `e` names (another
// thread closed it meanwhile); false when it does (the filter cannot feed it: loopback alone).
bool closed_meanwhile(int fd, const sock_state& e) {
  if (holds(fd, e.name)) return false;
  errno = EBADF;
  return true;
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

// The filter named the delivery address and secret of the socket `e` names in its reply (none when
// it has no endpoint for the socket).
void learned(int fd, const nfapi::hook::reply& rp, const sock_state& e) {
  sockaddr_storage delivery;
  from_nf(rp.target, delivery);
  if (delivery.ss_family != AF_INET) return;
  const auto& from = reinterpret_cast<const sockaddr_in&>(delivery);
  sock_state now = snapshot(fd);
  if (now.kind != k_none && now.known && now.name == e.name && now.secret == rp.secret &&
      now.delivery.sin_port == from.sin_port && now.delivery.sin_addr.s_addr == from.sin_addr.s_addr)
    return;  // known so already (each datagram's reply says it again): no lock to take
  update_named(fd, e, [&](sock_state& s) {
    s.known = 1;
    s.secret = rp.secret;
    s.delivery = reinterpret_cast<sockaddr_in&>(delivery);
  });
}

// An IPv6 socket sends to `remote` (its IPv4 form), spelled ::1 when `v6_loopback`: replies from
// 127.0.0.1 at that port show the same spelling. Noted before the send, as a reply may come at once.
void note_spelling(int fd, const sock_state& e, const sockaddr_in& remote, bool v6_loopback) {
  if (e.domain != AF_INET6 || remote.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || remote.sin_port == 0) return;
  update_named(fd, e, [&](sock_state& s) {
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

// The socket at `fd` for a call on it whose snapshot is `e`, which becomes that socket's: a state
// that names a socket is checked against the one the number holds (current_state: one look; a
// state whose socket is gone is dropped), and a socket the hook has no named state of is named now
// (identify: its cookie first, then its family and kind). The call's later steps change only what
// the hook keeps of that socket (update_named), which a socket another thread closes meanwhile
// leaves at the number named by it: the next call there drops it. `e.name` is 0 when the number
// holds no socket.
void look_at_socket(int fd, sock_state& e) {
  if (e.name == 0 || !current_state(fd, e)) e = identify(fd, e);
  if (g_after_look) g_after_look(fd);
}

// connect of the socket at `fd` as look_at_socket found it (`e`).
int connect_socket(int fd, const sock_state& e, const sockaddr* addr, socklen_t len);

// The socket type that the kind of `e` stands for, 0 for an internet socket the hook does not
// route (it reaches loopback alone).
int type_of(const sock_state& e) {
  if (e.kind == k_tcp) return SOCK_STREAM;
  return e.kind == k_none ? 0 : SOCK_DGRAM;
}

}  // namespace

void mark_fed(int fd, const sock_state& id) {
  const sock_state now = snapshot(fd);
  if (now.known && now.name == id.name) return;  // as every request after the first: no lock to take
  update_named(fd, id, [](sock_state& s) { s.known = 1; });
}

joining join_filter(int fd, const sock_state& e, int flags, const sockaddr_in& sender, bool announcement) {
  // The filter's delivery address as a reply last named it (0: none yet): what a datagram that the
  // filter cannot be asked about is judged by.
  static constinit std::atomic<uint64_t> delivery_seen{0};
  auto is_delivery = [&](uint64_t at) {
    const uint64_t from = uint64_t{sender.sin_addr.s_addr} << 16 | sender.sin_port;
    // An announcement comes from another port of the delivery address.
    return at != 0 && (announcement ? from >> 16 == at >> 16 : from == at);
  };
  sockaddr_in local;
  answer a = answer::no_filter;
  nfapi::hook::reply rp;
  if (e.name != 0 && dgram_local(fd, e.domain, local)) {
    nfapi::hook::request rq;
    rq.op = nfapi::hook::op_udp_join;
    rq.socket = e.name;
    to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
    a = ask(rq, nullptr, 0, rp, nullptr, {may_wait(fd, flags)});
  }
  if (a == answer::no_filter) return joining::program;  // no filter: nothing of its can come
  if (a != answer::ok) return is_delivery(delivery_seen.load(std::memory_order_relaxed)) ? joining::filters : joining::program;
  sockaddr_storage named;
  from_nf(rp.target, named);
  if (named.ss_family == AF_INET) {
    const auto& at = reinterpret_cast<const sockaddr_in&>(named);
    delivery_seen.store(uint64_t{at.sin_addr.s_addr} << 16 | at.sin_port, std::memory_order_relaxed);
  }
  if (rp.error == 0) {
    learned(fd, rp, e);
    return joining::fed;
  }
  return is_delivery(delivery_seen.load(std::memory_order_relaxed)) ? joining::filters : joining::program;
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
  note_spelling(fd, e, remote, v6_loopback);
  if (!dgram_local(fd, domain, local)) {
    if (closed_meanwhile(fd, e)) return -1;
  } else {
    nfapi::hook::request rq;
    nfapi::hook::reply rp;
    rq.op = e.kind == k_icmp ? nfapi::hook::op_ping : nfapi::hook::op_udp_send;
    rq.socket = e.name;
    if (!rq.socket) {
      errno = EBADF;  // closed meanwhile, as the kernel would have found it
      return -1;
    }
    to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
    to_nf(reinterpret_cast<sockaddr*>(&remote), rq.remote);
    size_t options = e.kind == k_icmp ? e.ip_options_len : 0;
    // The echo request's IP options lead the data; `id` says how many bytes they take.
    iovec data[2] = {{const_cast<uint8_t*>(e.ip_options), options}, {const_cast<void*>(buf), len}};
    rq.id = options;
    answer a = ask(rq, options ? data : data + 1, options ? 2 : 1, rp, nullptr, {may_wait(fd, flags), fd, &e});
    if (a == answer::unresponsive) {
      errno = EAGAIN;  // a non-blocking send: try again later
      return -1;
    }
    if (a == answer::ok) {
      learned(fd, rp, e);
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
    if (snapshot(fd).known) update_known(fd, rq.socket, [](sock_state& s) { s.known = 0; });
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
  dest = sockaddr_storage{};
  memcpy(&dest, &e.peer, e.peer_len);
  dlen = e.peer_len;
  return 0;
}

// A Fast Open send (sendto or sendmsg with an address and MSG_FASTOPEN) of the socket `e` names:
// the connect decision first, then the data on the connected socket (a non-blocking connect sends
// nothing and says EINPROGRESS, as the kernel does without a cookie).
ssize_t fast_open(int fd, const sock_state& e, const msghdr* msg, int flags) {
  REAL(sendmsg);
  if (connect_socket(fd, e, static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen) != 0) return -1;
  msghdr plain = *msg;
  plain.msg_name = nullptr;
  plain.msg_namelen = 0;
  return real_sendmsg(fd, &plain, flags & ~MSG_FASTOPEN);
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

// `fd` is a new socket of kind `k` and family `domain` (k_none: whatever it is, new to the hook); a
// socket closed where the hook did not see it, whose state was left at the number, ends.
void new_socket(int fd, kind k, int domain) {
  sock_state stale;
  if (reset(fd, k, domain, stale)) ended(stale);
}

// Every descriptor from `first` to `last` is being closed, `close_stretch(a, b)` closing each
// stretch from a to b between the hook's own numbers (which stay open) and the sockets that linger;
// the sockets whose last descriptor went are ended, as close does for one. 0, or -1 with the errno
// of the first stretch that failed. A socket that lingers is closed after the numbers lock, with
// the program's signal mask, as close closes one: a close that blocks holds up no other thread and
// ends on a signal. Lingering sockets beyond the few a round keeps wait for the next round.
template <typename F>
int close_around(unsigned first, unsigned last, F close_stretch) {
  REAL(close);
  constexpr int kRound = kMaxAnnounced;
  int rc = 0, err = 0;
  int later[kRound];  // a round's sockets that linger, closed after the lock
  int n;
  unsigned upto;  // where the round ends
  table_entry* closed;
  // One round from `from`: the table first, then under the lock the numbers up to `upto` but the
  // hook's own and those in `later` (how many, into `n`).
  auto round = [&](unsigned from) {
    upto = last;
    closed = forget_range(from, upto, later, n, kRound);
    freeing numbers(false);
    auto stretch = [&](unsigned a, unsigned b) {
      if (close_stretch(a, b) != 0 && rc == 0) {
        rc = -1;
        err = errno;
      }
    };
    int kept = 0;
    unsigned at = from;  // the lowest number not dealt with yet
    for (int next = 0;;) {
      int own = next_own(at, upto);
      if (next < n && later[next] == own) ++next;  // the table's word for a number the hook has made its own since
      int linger = next < n ? later[next] : -1;
      int keep = own < 0 || (linger >= 0 && linger < own) ? linger : own;  // the next that stays open now
      if (keep < 0) {
        stretch(at, upto);
        break;
      }
      if (static_cast<unsigned>(keep) > at) stretch(at, static_cast<unsigned>(keep) - 1);
      if (keep == linger) {
        free_after(keep);
        later[kept++] = keep;
        ++next;
      }
      if (static_cast<unsigned>(keep) >= upto) break;
      at = static_cast<unsigned>(keep) + 1;
    }
    n = kept;
  };
  auto close_later = [&] {
    for (int i = 0; i < n; ++i) {
      real_close(later[i]);
      freed(later[i]);
    }
    end_closed(closed, ended);
  };
  {
    quiet_stretch quiet;  // one for the first round's steps
    round(first);
  }
  close_later();
  while (upto != last) {
    round(upto + 1);
    close_later();
  }
  if (rc != 0) errno = err;
  return rc;
}

// dup2 or dup3 of `fd` onto `to`, `copy()` making the kernel's call (which takes `flags_ok`
// flags). The number becomes the program's: the hook's connection there moves first (back again
// when the call fails). When `to` holds a socket that lingers, the call (which may drop its last
// descriptor) runs after the numbers lock, with the program's signal mask, as close runs: it holds
// up no other thread and ends on a signal; the table says so before, so that a jump out of a
// handler meanwhile leaves it right. Inlined into dup2 and dup3, which programs may call often.
template <typename F>
__attribute__((always_inline)) inline int copy_onto(int fd, int to, bool flags_ok, F copy) {
  REAL(fcntl);
  sock_state closed;
  bool last = false, later = false;
  int made = -1, err = 0;
  {
    quiet_stretch quiet;  // one for every step before the call that blocks
    {
      freeing numbers(true);
      own_move moved = move_own(to);  // the number becomes the program's: the hook's connection there moves first
      // Only a source open and flags the kernel takes let the call succeed: it can then fail only
      // when the program closes `fd` meanwhile.
      later = moved.from < 0 && flags_ok && quick_lingers(to) && real_fcntl(fd, F_GETFD) >= 0;
      if (later) {
        free_after(to);
      } else {
        made = copy();
        err = errno;
        if (made < 0) move_back(moved);  // the number stays as it was: the hook's
      }
    }
    if (later) {
      last = share(fd, to, closed);
    } else if (made >= 0 && share(fd, made, closed)) {
      ended(closed);
    }
  }
  if (later) {
    made = copy();
    err = errno;
    freed(to);
    if (made < 0) {
      // The program closed `fd` meanwhile: `to` keeps its socket.
      sock_state gone;
      if (forget(to, gone)) ended(gone);
      if (last) update(to, [&](sock_state& s) { s = closed; });
      last = false;
    }
  }
  if (last) ended(closed);
  errno = err;
  return made;
}

}  // namespace

bool current_state(int fd, sock_state& e) {
  e = snapshot(fd);
  if (e.kind != k_none && !e.name) {
    update(fd, [](sock_state&) {});  // named now, its kind checked (not when no socket is there)
    e = snapshot(fd);
    if (e.name) return true;
  } else if (holds(fd, e.name)) {
    return true;
  }
  sock_state closed;
  if (forget(fd, closed, e.name)) ended(closed);  // a kind alone goes too
  e = sock_state{};
  return false;
}

void received_descriptors(msghdr* msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
      new_socket(fd, k_none, 0);
      joined(fd);
    }
  }
}

}  // namespace nfhook

// ---------------------------------------------------------------------------------------------
// The interposed calls.

using namespace nfhook;

extern "C" {

#define NFHOOK_EXPORT __attribute__((visibility("default")))

int nfhook_socket(int domain, int type, int protocol) {
  REAL(socket);
  int base = type & 0xFF;
  if (domain == AF_INET && base == SOCK_DGRAM && protocol == IPPROTO_ICMP) {
    // An ICMP datagram socket: a UDP socket that the filter feeds with echo replies.
    int fd = real_socket(AF_INET, type, 0);
    if (!in_shared_child()) new_socket(fd, k_icmp, AF_INET);
    return fd;
  }
  if (inet_domain(domain) && base == SOCK_RAW) {
    errno = EPERM;  // raw sockets would pass the filter by
    return -1;
  }
  int fd = real_socket(domain, type, protocol);
  if (fd >= 0) {
    // A datagram socket is known as one from the start: a receive that waits on it before its
    // first send is ready for the filter's deliveries (hook_receive.cpp).
    kind k = k_none;
    if (domain == AF_INET6 && base == SOCK_DGRAM && protocol == IPPROTO_ICMPV6) k = k_icmp6;
    else if (inet_domain(domain) && base == SOCK_DGRAM) k = k_udp;
    // A vfork child's socket is not the program's (its number is free in the program's table,
    // which the child shares): the hook notes nothing of it there. The look costs a system call,
    // which only a socket whose kind would be noted takes.
    if (k == k_none || !in_shared_child()) new_socket(fd, k, domain);
  }
  return fd;
}

namespace {
// `c`, accepted from the listener `fd`, is new to the hook; it lingers as the listener does (the
// kernel copies SO_LINGER).
void accepted(int fd, int c) {
  new_socket(c, k_none, 0);
  if (quick_lingers(fd)) update(c, [](sock_state& s) { s.lingers = 1; });
}
}  // namespace

int nfhook_accept(int fd, sockaddr* addr, socklen_t* len) {
  REAL(accept);
  int c = real_accept(fd, addr, len);
  if (c >= 0) accepted(fd, c);
  return c;
}

int nfhook_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  REAL(accept4);
  int c = real_accept4(fd, addr, len, flags);
  if (c >= 0) accepted(fd, c);
  return c;
}

}  // extern "C"

namespace nfhook {
namespace {

int connect_socket(int fd, const sock_state& e, const sockaddr* addr, socklen_t len) {
  REAL(connect);
  const int domain = e.domain, type = type_of(e);
  if (!addr || !inet_domain(domain)) return real_connect(fd, addr, len);
  if (len > sizeof(sockaddr_storage) || len < sizeof(sa_family_t)) {
    errno = EINVAL;
    return -1;
  }
  bool dgram = type == SOCK_DGRAM;
  sa_family_t family;
  memcpy(&family, addr, sizeof family);
  if (family == AF_UNSPEC) {
    if (!dgram) return real_connect(fd, addr, len);
    // Disconnects the virtual peer; the kernel socket was never connected (and keeps its port).
    if (e.vconnected || e.has_peer) update_named(fd, e, [](sock_state& s) { s.vconnected = s.has_peer = 0; });
    return 0;
  }
  sockaddr_storage dest;
  socklen_t dlen;
  if (int err = take_destination(fd, domain, type, addr, len, false, dest, dlen)) {
    errno = err;
    return -1;
  }
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&dest);
  if (type == SOCK_STREAM) return tcp_connect(fd, e, domain, dest, dlen);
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
    note_spelling(fd, e, remote, v6_loopback);
    if (!dgram_local(fd, domain, local)) {
      if (closed_meanwhile(fd, e)) return -1;
    } else {
      nfapi::hook::request rq;
      nfapi::hook::reply rp;
      rq.op = nfapi::hook::op_udp_connect;
      rq.socket = e.name;
      to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
      to_nf(reinterpret_cast<sockaddr*>(&remote), rq.remote);
      answer a = ask(rq, nullptr, 0, rp, nullptr, {may_wait(fd, 0), fd, &e});
      if (a == answer::timed_out || a == answer::unresponsive) {
        errno = ENETUNREACH;
        return -1;
      }
      if (a == answer::ok) {
        if (rp.error) {
          errno = rp.error;
          return -1;
        }
        learned(fd, rp, e);
        known = true;
      }
    }
    if (!known && !is_loopback(to)) {
      errno = ENETUNREACH;
      return -1;
    }
  }
  // Virtual: sends go to the peer through the filter; the kernel socket stays unconnected.
  update_named(fd, e, [&](sock_state& s) {
    if (!known && s.kind == k_udp) s.known = 0;
    s.vconnected = 1;
    s.has_peer = 1;
    keep_address(s.peer, dest, dlen);
    s.peer_len = dlen;
  });
  return 0;
}

}  // namespace
}  // namespace nfhook

extern "C" {

int nfhook_connect(int fd, const sockaddr* addr, socklen_t len) {
  sock_state e = snapshot(fd);
  look_at_socket(fd, e);  // first: every later step is of the socket named here
  return connect_socket(fd, e, addr, len);
}

int nfhook_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  REAL(setsockopt);
  int r = real_setsockopt(fd, level, name, value, len);
  if (r == 0 && level == SOL_SOCKET && name == SO_LINGER && value && len >= static_cast<socklen_t>(sizeof(linger))) {
    // Whether the last close may block (the kernel took the value).
    linger l;
    memcpy(&l, value, sizeof l);
    uint8_t lingers = l.l_onoff && l.l_linger > 0 ? 1 : 0;
    if (quick_lingers(fd) != (lingers != 0)) update(fd, [&](sock_state& s) { s.lingers = lingers; });
    return 0;
  }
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

namespace {

// sendto of the socket at `fd` as look_at_socket (or current_state) found it (`e`).
ssize_t sendto_socket(int fd, const sock_state& e, const void* buf, size_t len, int flags, const sockaddr* addr,
                      socklen_t alen) {
  REAL(sendto);
  const int domain = e.domain, type = type_of(e);
  if (!inet_domain(domain)) return real_sendto(fd, buf, len, flags, addr, alen);
  if (type == SOCK_STREAM) {
    if (addr && (flags & MSG_FASTOPEN)) {
      iovec iov{const_cast<void*>(buf), len};
      msghdr m{};
      m.msg_name = const_cast<sockaddr*>(addr);
      m.msg_namelen = alen;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      return fast_open(fd, e, &m, flags);
    }
    return real_sendto(fd, buf, len, flags, nullptr, 0);  // the kernel ignores the address
  }
  sockaddr_storage dest;
  socklen_t dlen;
  if (type != SOCK_DGRAM) {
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
  return filtered_send(fd, domain, e, buf, len, flags, dest, dlen);
}

// sendmsg of the socket at `fd` as look_at_socket (or current_state) found it (`e`).
ssize_t sendmsg_socket(int fd, const sock_state& e, const msghdr* msg, int flags) {
  REAL(sendmsg);
  const int domain = e.domain, type = type_of(e);
  if (!msg || !inet_domain(domain)) return real_sendmsg(fd, msg, flags);
  const sockaddr* addr = static_cast<const sockaddr*>(msg->msg_name);
  if (type == SOCK_STREAM) {
    if (addr && (flags & MSG_FASTOPEN)) return fast_open(fd, e, msg, flags);
    return real_sendmsg(fd, msg, flags);
  }
  if (type != SOCK_DGRAM) {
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
  if (msg->msg_iovlen <= 1)
    return sendto_socket(fd, e, msg->msg_iovlen ? msg->msg_iov[0].iov_base : nullptr, len, flags, addr, alen);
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
  return sendto_socket(fd, e, s->bytes, len, flags, addr, alen);
}

}  // namespace

ssize_t nfhook_sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen) {
  sock_state e = snapshot(fd);
  look_at_socket(fd, e);  // first: every later step is of the socket named here
  return sendto_socket(fd, e, buf, len, flags, addr, alen);
}

ssize_t nfhook_send(int fd, const void* buf, size_t len, int flags) {
  REAL(send);
  if (quick_vconnected(fd)) return nfhook_sendto(fd, buf, len, flags, nullptr, 0);
  return real_send(fd, buf, len, flags);
}

// A write of a socket connected virtually sends to its peer; of any other file (one put at the
// number of such a socket closed where the hook did not see it), it is the program's own.
ssize_t nfhook_write(int fd, const void* buf, size_t len) {
  REAL(write);
  sock_state e;
  if (quick_vconnected(fd) && current_state(fd, e)) return sendto_socket(fd, e, buf, len, 0, nullptr, 0);
  return real_write(fd, buf, len);
}

ssize_t nfhook_sendmsg(int fd, const msghdr* msg, int flags) {
  sock_state e = snapshot(fd);
  look_at_socket(fd, e);  // first: every later step is of the socket named here
  return sendmsg_socket(fd, e, msg, flags);
}

int nfhook_sendmmsg(int fd, mmsghdr* vec, unsigned int vlen, int flags) {
  // Message by message through sendmsg, so each takes the same decision.
  if (vlen > UIO_MAXIOV) vlen = UIO_MAXIOV;
  unsigned int sent = 0;
  for (; sent < vlen; ++sent) {
    ssize_t n = nfhook_sendmsg(fd, &vec[sent].msg_hdr, flags);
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
  sock_state e;
  if (quick_vconnected(fd) && current_state(fd, e)) {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(iov);
    m.msg_iovlen = count > 0 ? static_cast<size_t>(count) : 0;
    return sendmsg_socket(fd, e, &m, 0);
  }
  return real_writev(fd, iov, count);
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
  return copy_onto(fd, to, true, [&] { return real_dup2(fd, to); });
}

int nfhook_dup3(int fd, int to, int flags) {
  REAL(dup3);
  if (in_shared_child() || fd == to) return real_dup3(fd, to, flags);
  return copy_onto(fd, to, (flags & ~O_CLOEXEC) == 0, [&] { return real_dup3(fd, to, flags); });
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
  if (in_shared_child()) return real_close(fd);
  // A cancellation point: a cancel pending ends the thread here, with the descriptor and the
  // hook's state untouched.
  pthread_testcancel();
  sock_state closed;
  bool last;
  {
    quiet_stretch quiet;
    {
      freeing numbers(false);
      // The hook's connection: the program never opened this number, and the kernel would say so.
      if (own_number(fd)) {
        errno = EBADF;
        return -1;
      }
      // Announced until the kernel's close below has freed it: the hook makes no descriptor there
      // meanwhile, so that close never closes one of the hook's, whatever the number holds now (a
      // number nothing holds gets EBADF from it, as without the hook).
      free_after(fd);
    }
    last = forget(fd, closed);  // before the number is free for another file
  }
  // Nothing of the hook's takes the number until this close has freed it (not even when another
  // thread's close of the same number frees it first): the kernel's close runs outside the
  // stretch. A close that blocks (a socket that lingers) holds
  // up no other thread, and a signal interrupts it as it does without the hook.
  int rc = real_close(fd);
  int err = errno;
  freed(fd);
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
  // A table of its own first, so that what closes after the lock (a socket that lingers) closes
  // there too.
  if ((flags & CLOSE_RANGE_UNSHARE) && real_close_range(~0U, ~0U, CLOSE_RANGE_UNSHARE) != 0) return -1;
  return close_around(first, last, [&](unsigned a, unsigned b) { return real_close_range(a, b, 0); });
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
