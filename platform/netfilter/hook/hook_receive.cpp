// The receive side of nfhook.so (nfhook.cpp says what the library does): the receive calls
// (recv, recvfrom, recvmsg, recvmmsg, read, readv) of a socket the filter feeds take only its
// deliveries, unwrapped, and the bare datagrams it announces.
//
// A datagram socket that is not fed (yet) receives into the thread's scratch, room for the longest
// datagram, and the caller gets what fits in its buffers, as the kernel would have given it: when
// another thread's first send makes the socket fed while such a receive waits in the kernel, what
// it read is checked whole, as the framed path checks what it reads, and the filter's reply reaches
// the program whatever the caller's buffers (recvmmsg takes each message so, one after the other).
// A datagram that reaches a fed socket before the filter's reply to the socket's first request has
// named its delivery address and secret waits, in the receive that read it, for the asking thread
// to read that reply. Receives of descriptors the hook does not know as datagram sockets (files,
// TCP) go to the kernel as they are; so does one whose socket the program closed where the hook did
// not see it: a receive looks at the socket the number holds before it reads (current_state), and
// before it reads the number again, so it reads only the socket it began with, and ends as one on
// a socket closed under it (EBADF) when that is gone. A received SCM_RIGHTS descriptor is new at
// its number (joined to the state of a socket the process holds already). A datagram socket not
// fed here may be fed for another holder of it (it came through exec or SCM_RIGHTS): a datagram of
// the filter's shape from loopback makes the process join the socket's endpoint (join_filter), and
// none of the filter's reaches the program as its own.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "hook_internal.h"

namespace nfhook {
namespace {

std::atomic<pid_t> g_logged_drop{0};
std::atomic<uint64_t> g_dropped{0};

// The reply of 127.0.0.1 at `port` (network order) answers a send spelled ::1.
bool spelled_v6_loopback(const sock_state& e, uint16_t port) {
  for (uint16_t p : e.v6_loopback_ports)
    if (p != 0 && p == port) return true;
  return false;
}

// The sender of a datagram to an IPv4 or IPv6 socket, as a receive gives it.
union sender_name {
  sa_family_t family;
  sockaddr_in in;
  sockaddr_in6 in6;
};

// The IPv4 form of a sender (v4-mapped on an IPv6 socket); false for any other.
bool ipv4_sender(const sender_name& from, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (from.family == AF_INET) {
    out = from.in;
    return true;
  }
  if (from.family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&from.in6.sin6_addr)) return false;
  out.sin_port = from.in6.sin6_port;
  memcpy(&out.sin_addr, from.in6.sin6_addr.s6_addr + 12, 4);
  return true;
}

bool same_sender(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// ---- receiving ----
//
// Several threads may read one socket at once. A bare datagram comes right after its
// announcement, but one thread may take the announcement off the queue and another the datagram
// before the first has noted the announcement. A bare datagram found with no announcement noted
// for it so waits aside, and the receive that notes its announcement hands it out, however long
// that receive is held up between the two (a busy machine may keep its thread from running for
// over a second): no clock decides that an announcement will not come. One that never gets an
// announcement (from another sender, or whose announcement the kernel dropped from a full queue)
// must not pin memory: a socket keeps no more of such datagrams' bytes than its own receive queue
// holds (SO_RCVBUF, as much as a sender can make the kernel hold for it anyway;
// kUnannouncedAtLeast when that is less), the oldest making way for a newer one, and none once it
// ends. Each is counted dropped when it goes aside (and counted back when it is handed out after
// all). Nothing of this waits for a receive to come back: one that a signal handler jumps out of,
// or that a cancel ends, leaves nothing behind.
//
// A receive that only peeks, and must take what is at the queue's head out of the way (an
// announcement, or something it drops), may take the program's next datagram instead when another
// thread was quicker: that one waits aside too, announced, and the socket's next receive hands it
// out.
//
// The noted announcements and the datagrams aside are the process's, by socket name, under
// g_aside, a lock taken only in a quiet stretch (as every lock of the hook) and with no other. A
// datagram's mapping is made and filled, and its bytes copied out and the mapping let go, under
// that lock too, so no handler comes in between on the thread that does it. The receive calls may
// run in a signal handler, so their room is mapped, never taken from the heap. What a socket
// keeps goes when it ends.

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

// The bytes a socket may keep of bare datagrams without an announcement whatever its receive
// queue: room for as many threads holding announcements at once as a program's readers of one
// socket ever are.
constexpr size_t kUnannouncedAtLeast = 16 * size_t{nfapi::hook::kMaxDatagram};

// A datagram that one receive took off a socket's queue and another must hand out, at the start of
// a mapping of its own that its bytes follow.
struct aside_datagram {
  aside_datagram* next;
  uint64_t socket;   // the socket's name
  size_t mapped;     // the mapping's length
  bool announced;    // its source is known: the socket's next receive hands it out
  uint64_t order;    // announced: when it was put aside
  // Not announced yet: the filter's socket it came from, its digest.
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

// The number `fd` no longer holds the socket a receive began with (`begun`): the receive ends as
// one on a socket closed under it.
bool gone(int fd, const sock_state& begun) {
  if (holds(fd, begun.name)) return false;
  errno = EBADF;
  return true;
}

// A look at the socket `fd`'s state whose copy of it goes with this function's frame, before the
// caller goes deeper (a handler's receive runs on whatever stack the program gave it): the filter
// feeds the socket named `name` there.
__attribute__((noinline)) bool fed_now(int fd, uint64_t name) {
  const sock_state e = snapshot(fd);
  return e.known && e.name == name;
}

// Counts and logs a datagram dropped as not coming from the filter.
void dropped_one() {
  g_dropped.fetch_add(1);
  log_once(g_logged_drop, "dropped a datagram that did not come from the packet filter");
}

// Under g_aside: a datagram of `length` bytes for the socket named `socket`, `bytes` copied in, in
// a mapping of its own, not listed yet; null without memory.
aside_datagram* new_aside_locked(uint64_t socket, const char* bytes, uint32_t length) {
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
  g_kept.fetch_sub(1);
  if (a->announced) g_aside_announced.fetch_sub(1);
  return a;
}

// Under g_aside: lets go of a datagram without an announcement that makes way for a newer one, or
// whose socket ended (counted dropped already).
void never_announced_locked(aside_datagram* a) {
  log_once(g_logged_drop, "dropped a datagram that did not come from the packet filter");
  free_aside(a);
}

// Under g_aside: the socket named `socket` keeps no more than `bound` bytes of datagrams without an
// announcement with `length` more: newest first, its newest stay, as many as fit with the one to
// come, and its older ones go.
void make_room_locked(uint64_t socket, size_t bound, size_t length) {
  size_t newer = length;
  for (aside_datagram** at = &g_aside_list; *at;) {
    aside_datagram* a = *at;
    if (a->announced || a->socket != socket || (newer += a->length) <= bound) {
      at = &a->next;
      continue;
    }
    never_announced_locked(unlist_locked(at));
  }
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

__attribute__((noinline)) bool announced(uint64_t socket, const sockaddr_in& from, size_t length, uint64_t digest, bool spend,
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
__attribute__((noinline)) bool note_announcement(uint64_t socket, const sockaddr_in& from, const uint8_t* source, uint32_t length,
                       uint64_t digest, char* out) {
  aside_lock held;
  for (aside_datagram** at = &g_aside_list; *at; at = &(*at)->next) {
    aside_datagram* a = *at;
    if (a->socket != socket || a->announced || !same_sender(a->from, from) || a->length != length ||
        a->digest != digest)
      continue;
    unlist_locked(at);
    memcpy(out, a->bytes(), a->length);
    free_aside(a);
    g_dropped.fetch_sub(1);  // counted when it went aside: it was the filter's after all
    return true;
  }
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

// A bare datagram (`bytes`, `length` long, with `digest`) came from the filter's socket `from` to
// the socket `fd` named `socket`, and its announcement is not noted: true (the announcement spent,
// its source in `source`) when it is by now; otherwise it waits aside, counted dropped, for a
// receive that holds its announcement to note it.
__attribute__((noinline)) bool spend_or_set_aside(int fd, uint64_t socket, const sockaddr_in& from, const char* bytes, uint32_t length,
                        uint64_t digest, uint8_t source[kAddressLength]) {
  REAL(getsockopt);
  // What the kernel counts against the receive queue is about twice the payload.
  int queue = 0;
  socklen_t qlen = sizeof queue;
  size_t bound = real_getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, &qlen) == 0 && queue > 0 ? queue / 2 : 0;
  if (bound < kUnannouncedAtLeast) bound = kUnannouncedAtLeast;
  aside_lock held;
  if (announced_locked(socket, from, length, digest, true, source)) return true;
  make_room_locked(socket, bound, length);
  g_dropped.fetch_add(1);
  aside_datagram* a = new_aside_locked(socket, bytes, length);
  if (!a) {
    log_once(g_logged_drop, "dropped a datagram that did not come from the packet filter");
    return false;
  }
  a->from = from;
  a->digest = digest;
  list_locked(a);
  return false;
}

// A datagram of the program's (`bytes`, `length` long, from `source`) that a peeking receive took
// off the queue of the socket named `socket`: a copy waits aside, and the socket's next receive
// hands it out (dropped without room).
__attribute__((noinline)) void set_aside_announced(uint64_t socket, const uint8_t* source, const char* bytes, uint32_t length) {
  aside_lock held;
  aside_datagram* a = new_aside_locked(socket, bytes, length);
  if (!a) {
    dropped_one();
    return;
  }
  a->announced = true;
  memcpy(a->source, source, kAddressLength);
  a->order = ++g_aside_order;
  list_locked(a);
}

// The oldest announced datagram set aside for the socket named `socket`: its length (-1 when there
// is none) and source, its bytes copied to `copy` (room for kMaxDatagram bytes). A peek leaves it;
// otherwise it is taken.
__attribute__((noinline)) ssize_t take_aside(uint64_t socket, bool peek, char* copy, uint8_t source[kAddressLength]) {
  aside_lock held;
  aside_datagram** oldest_at = nullptr;
  for (aside_datagram** at = &g_aside_list; *at; at = &(*at)->next)
    if ((*at)->socket == socket && (*at)->announced && (!oldest_at || (*at)->order < (*oldest_at)->order))
      oldest_at = at;
  if (!oldest_at) return -1;
  aside_datagram* oldest = *oldest_at;
  ssize_t length = oldest->length;
  memcpy(source, oldest->source, kAddressLength);
  memcpy(copy, oldest->bytes(), oldest->length);
  if (!peek) free_aside(unlist_locked(oldest_at));
  return length;
}

}  // namespace

// The socket named `socket` has ended: its noted announcements and datagrams aside go.
void forget_received(uint64_t socket) {
  if (g_kept.load() == 0) return;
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
    if (a->announced) free_aside(a);
    else never_announced_locked(a);
  }
}

namespace {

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

size_t room_of(const msghdr* msg) {
  size_t room = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) room += msg->msg_iov[i].iov_len;
  return room;
}

// The state of the socket a receive of `fd` began with (`begun`) as the receive that read a
// datagram from it must judge that datagram by: as it is now while the number holds that state,
// else (the socket closed since) as it was. A datagram (a fast reply) may reach the socket before
// the thread that asked the filter has read the reply naming the socket's delivery address and
// secret: the receive waits for that as long as the filter may answer (its time-out, as the asking
// thread waits), never in a signal handler whose own thread is the asking one. Handlers run
// meanwhile, and the wait goes on.
__attribute__((noinline)) sock_state settled(int fd, const sock_state& begun) {
  sock_state e = snapshot(fd);
  if (e.name != begun.name) return begun;
  if (!e.known || e.delivery.sin_port != 0 || in_request()) return e;
  const int64_t until = now_ms() + filter_timeout_ms();
  for (int turn = 0; !filter_unanswering() && now_ms() < until; ++turn) {
    if (turn < 100) {
      sched_yield();  // the asking thread is about to read it
    } else {
      timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    e = snapshot(fd);
    if (e.name != begun.name) return begun;
    if (!e.known || e.delivery.sin_port != 0) break;
  }
  return e;
}

// A datagram of the program's, found in what a receive read.
struct program_datagram {
  enum { none, framed, whole } kind = none;  // framed: its payload follows the header in the read
  uint8_t source[kAddressLength];
  const char* bytes = nullptr;  // whole: all of it (in the receive's scratch)
  size_t length = 0;            // whole: its length
};

// What a datagram read whole from `from` by a receive of the socket `fd` with state `e`, `length`
// bytes in the `count` pieces of `iov` (one after the other), is to the program. A delivery of the
// filter's is framed; an announcement is noted (and gives the datagram it announces when another
// receive has put that aside); a bare datagram passes on its announcement (spent unless `peek`).
// Without `peek` the datagram has left the queue: a bare one whose announcement another receive
// may hold goes aside, anything else is dropped. With `peek`, none for everything but a delivery
// and an announced bare datagram (announcements are not noted). A whole datagram's bytes go to
// `whole` (room for kMaxDatagram, apart from the pieces).
program_datagram look_at(int fd, const sock_state& e, const sender_name& from, const iovec* iov, size_t count,
                         size_t length, bool peek, char* whole) {
  constexpr size_t kHeader = nfapi::hook::kDeliveryHeader;
  program_datagram d;
  char header[kHeader];
  uint64_t secret = 0;
  if (length >= kHeader) {
    gather(iov, count, 0, kHeader, header);
    memcpy(&secret, header + nfapi::hook::kDeliverySecretAt, sizeof secret);
  }
  bool with_secret = length >= kHeader && secret == e.secret;
  sockaddr_in sender;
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
      if (spend_or_set_aside(fd, e.name, sender, whole, static_cast<uint32_t>(length), digest, d.source)) {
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

// The program's datagram, `payload` bytes long from `source` (the filter's form), is in the
// caller's buffers (`room` bytes), `held` of its bytes: the receive's result, `msg` completed as
// the kernel completes it (`got`: the kernel's own of the receive that read it).
__attribute__((noinline)) ssize_t handed_out(int fd, const sock_state& e, msghdr* msg, int flags, const msghdr& got,
                                             size_t room, size_t payload, size_t held, const uint8_t* source) {
  msg->msg_flags = got.msg_flags & ~MSG_TRUNC;
  if (payload > room) msg->msg_flags |= MSG_TRUNC;
  msg->msg_controllen = got.msg_controllen;
  give_source(fd, e, source, msg);
  return (flags & MSG_TRUNC) ? static_cast<ssize_t>(payload) : static_cast<ssize_t>(held);
}

// A peek of the socket `fd` (state `e`, `flags` its call's) found something else than the
// program's datagram at the queue's head: the datagram at the head now is taken off the queue
// into `header` and `rest` (room for kMaxDatagram) and looked at as a receive looks at it.
// Another thread may have taken the one peeked at meanwhile, and this one get the program's next:
// the socket's next receive hands that out.
__attribute__((noinline)) void take_off(int fd, const sock_state& e, int flags, char* header, char* rest, char* copy) {
  REAL(recvmsg);
  constexpr size_t kHeader = nfapi::hook::kDeliveryHeader;
  sender_name from{};
  iovec pieces[2] = {{header, kHeader}, {rest, nfapi::hook::kMaxDatagram}};
  msghdr t{};
  t.msg_name = &from;
  t.msg_namelen = sizeof from;
  t.msg_iov = pieces;
  t.msg_iovlen = 2;
  ssize_t got = real_recvmsg(fd, &t, (flags & ~(MSG_PEEK | MSG_TRUNC)) | MSG_DONTWAIT);
  if (got < 0) return;  // another thread was quicker
  program_datagram c;
  if (!(t.msg_flags & MSG_TRUNC)) c = look_at(fd, e, from, pieces, 2, static_cast<size_t>(got), false, copy);
  else dropped_one();
  if (c.kind == program_datagram::framed) {
    c.bytes = rest;  // the payload, after the header
    c.length = static_cast<size_t>(got) - kHeader;
  }
  if (c.kind != program_datagram::none) set_aside_announced(e.name, c.source, c.bytes, static_cast<uint32_t>(c.length));
}

// A receive read `read` bytes into `bytes` (the kernel's account of it in `got`, the sender in
// `from`, the kernel call's result `n`) from a datagram socket whose datagrams are the program's as
// they come: the call's result as the kernel would have given it into `msg`, what went beyond the
// caller's buffers cut off.
__attribute__((noinline)) ssize_t as_read(bool icmp, msghdr* msg, int flags, const msghdr& got, const sender_name& from,
                                          const char* bytes, size_t read, ssize_t n) {
  const size_t held = scatter(msg, bytes, read);
  msg->msg_flags = got.msg_flags;
  if (read > held) msg->msg_flags |= MSG_TRUNC;
  msg->msg_controllen = got.msg_controllen;
  if (msg->msg_name) {
    size_t give = got.msg_namelen < msg->msg_namelen ? got.msg_namelen : msg->msg_namelen;
    memcpy(msg->msg_name, &from, give < sizeof from ? give : sizeof from);
    msg->msg_namelen = got.msg_namelen;
  }
  // With MSG_TRUNC the kernel tells the whole length, but an ICMP socket what it copied.
  if ((flags & MSG_TRUNC) && !icmp) return n;
  return static_cast<ssize_t>(held);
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
// receive would, and looks again. Every read is of the socket the call began with (`begun`): the
// number is looked at before each after the first (`again`: before the first too), and when it
// holds another file now (or none), the call ends as one on a socket closed under it (EBADF).
ssize_t framed_recv(int fd, const sock_state& begun, msghdr* msg, int flags, bool again) {
  REAL(recvmsg);
  constexpr size_t kHeader = nfapi::hook::kDeliveryHeader;
  constexpr size_t kMax = nfapi::hook::kMaxDatagram;
  const bool peek = flags & MSG_PEEK;
  const size_t room = room_of(msg);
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
  for (;; again = true) {
    program_datagram d;
    msghdr m = *msg;
    m.msg_controllen = 0;
    m.msg_flags = 0;
    size_t length = 0;
    sender_name from{};
    ssize_t n = g_aside_announced.load() > 0 ? take_aside(begun.name, peek, s->copy, d.source) : -1;
    if (n >= 0) {
      d.bytes = s->copy;
      d.length = static_cast<size_t>(n);
      d.kind = program_datagram::whole;
    } else {
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = iov;
      m.msg_iovlen = count;
      m.msg_controllen = msg->msg_controllen;
      if (again && gone(fd, begun)) return -1;
      n = real_recvmsg(fd, &m, flags);
      if (n < 0) return n;
    }
    // As it is now: another thread may have sent meanwhile (see spelled_v6_loopback).
    const sock_state e = settled(fd, begun);
    if (d.kind == program_datagram::none) {
      length = static_cast<size_t>(n);
      // Longer than anything the filter sends when it did not fit.
      if (!(m.msg_flags & MSG_TRUNC)) d = look_at(fd, e, from, iov, count, length, peek, s->copy);
      else if (!peek) dropped_one();
      if (d.kind == program_datagram::none && peek) {
        // Taken off the queue and looked at as a receive would (into `rest`, whose peeked bytes
        // are no longer needed).
        if (gone(fd, begun)) return -1;
        take_off(fd, e, flags, header, rest, s->copy);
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
    return handed_out(fd, e, msg, flags, m, room, payload, held, d.source);
  }
}

// What unfed_recv returns when the call is to be made again through the framed path.
constexpr ssize_t kFramedAfterAll = -2;

// unfed_recv read a datagram whole (`read` bytes from `from` into `bytes`, `got` the kernel's
// account of it) from the socket `fd`, which the filter feeds by now: it is looked at as the
// framed path looks at what it reads. A delivery of the filter's is unwrapped into the caller's
// buffers, a bare datagram announced before handed out: the receive's result. Anything else is
// dropped (an announcement noted), and a peek's datagram is still queued: kFramedAfterAll.
__attribute__((noinline)) ssize_t fed_meanwhile(int fd, const sock_state& begun, msghdr* msg, int flags,
                                                const msghdr& got, const sender_name& from, char* bytes, size_t read,
                                                char* copy) {
  constexpr size_t kHeader = nfapi::hook::kDeliveryHeader;
  if (flags & MSG_PEEK) return kFramedAfterAll;
  const sock_state e = settled(fd, begun);
  const iovec whole{bytes, read};
  program_datagram d;
  if (!(got.msg_flags & MSG_TRUNC)) d = look_at(fd, e, from, &whole, 1, read, false, copy);
  else dropped_one();  // longer than anything the filter sends
  if (d.kind == program_datagram::none) return kFramedAfterAll;
  if (d.kind == program_datagram::framed) {
    d.bytes = bytes + kHeader;
    d.length = read - kHeader;
  }
  size_t held = scatter(msg, d.bytes, d.length);
  return handed_out(fd, e, msg, flags, got, room_of(msg), d.length, held, d.source);
}

// The filter's shape: a datagram from loopback that starts as a delivery (its marker, a header's
// length at least) or is an announcement. `announcement` says which.
bool filters_shape(const sender_name& from, const char* bytes, size_t length, sockaddr_in& sender,
                   bool& announcement) {
  if (!ipv4_sender(from, sender) || (ntohl(sender.sin_addr.s_addr) >> 24) != 127) return false;
  announcement = length == nfapi::hook::kAnnouncement && memcmp(bytes, nfapi::hook::kSourceMarker, 4) == 0;
  return announcement ||
         (length >= nfapi::hook::kDeliveryHeader && memcmp(bytes, nfapi::hook::kDeliveryMarker, 4) == 0);
}

// Receives one datagram of a datagram socket the filter does not feed (yet), into `msg`: into the
// thread's scratch first, room for the longest, then as much as fits into the caller's buffers,
// so the datagram is read whole. When the socket is still not fed, the call's result is the
// kernel's, what went beyond the caller's buffers cut off as the kernel cuts it. When another
// thread's first send made it fed meanwhile, fed_meanwhile says. A delivery or announcement of the
// filter's never reaches the program here: the socket came from another holder of it (exec,
// SCM_RIGHTS, a process the filter fed it for), and the process joins its endpoint (the datagram
// is then unwrapped as any), or, when the filter has none, it is dropped and the next one read.
// `whole_msghdr`: the caller sees all of `msg` as the kernel leaves it (recvmsg, recvmmsg), flags
// and control messages.
__attribute__((noinline)) ssize_t unfed_recv(int fd, const sock_state& begun, msghdr* msg, int flags,
                                             bool whole_msghdr) {
  REAL(recvmsg);
  REAL(recvfrom);
  if (msg->msg_name && static_cast<int>(msg->msg_namelen) < 0) {
    errno = EINVAL;  // as the kernel says for it
    return -1;
  }
  thread_scratch space;
  scratch* s = space.get();
  if (!s) return real_recvmsg(fd, msg, flags);  // the caller's buffers alone (a fed socket's then fails too)
  for (bool again = false;; again = true) {
    sender_name from{};
    msghdr got = *msg;
    got.msg_name = &from;
    got.msg_namelen = sizeof from;
    got.msg_flags = 0;
    if (again && gone(fd, begun)) return -1;
    ssize_t n;
    if (!whole_msghdr) {
      // The kernel's shorter way, for a call that shows no flags or control messages.
      n = real_recvfrom(fd, s->bytes, sizeof s->bytes, flags, reinterpret_cast<sockaddr*>(&from), &got.msg_namelen);
    } else {
      iovec whole{s->bytes, sizeof s->bytes};
      got.msg_iov = &whole;
      got.msg_iovlen = 1;
      n = real_recvmsg(fd, &got, flags);
    }
    if (n < 0) return n;
    const size_t read = static_cast<size_t>(n) < sizeof s->bytes ? static_cast<size_t>(n) : sizeof s->bytes;
    if (quick_fed(fd) && fed_now(fd, begun.name))
      return fed_meanwhile(fd, begun, msg, flags, got, from, s->bytes, read, s->copy);
    sockaddr_in sender;
    bool announcement = false;
    if (!(got.msg_flags & MSG_TRUNC) && filters_shape(from, s->bytes, read, sender, announcement)) {
      const joining j = join_filter(fd, begun, flags, sender, announcement);
      if (j == joining::fed) return fed_meanwhile(fd, begun, msg, flags, got, from, s->bytes, read, s->copy);
      if (j == joining::filters) {
        if (flags & MSG_PEEK) {
          // Taken off the queue, as a receive would. Another thread may have taken it first, and
          // this one the datagram after it: that one is the program's, and this call's result.
          got.msg_name = &from;
          got.msg_namelen = sizeof from;
          n = real_recvfrom(fd, s->bytes, sizeof s->bytes, (flags & ~MSG_PEEK) | MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&from), &got.msg_namelen);
          if (n < 0) continue;
          const size_t taken = static_cast<size_t>(n) < sizeof s->bytes ? static_cast<size_t>(n) : sizeof s->bytes;
          sockaddr_in other;
          bool other_announcement;
          if (!filters_shape(from, s->bytes, taken, other, other_announcement) || !same_sender(other, sender))
            return as_read(begun.kind == k_icmp, msg, flags & ~MSG_PEEK, got, from, s->bytes, taken, n);
        }
        dropped_one();
        continue;
      }
    }
    return as_read(begun.kind == k_icmp, msg, flags, got, from, s->bytes, read, n);
  }
}

// One datagram of the datagram socket whose state (checked: current_state) is `e`, fed or not
// (`whole_msghdr`: see unfed_recv; `again`: see framed_recv).
ssize_t receive(int fd, const sock_state& e, msghdr* msg, int flags, bool whole_msghdr, bool again = false) {
  REAL(recvmsg);
  if (msg->msg_iovlen > UIO_MAXIOV) return real_recvmsg(fd, msg, flags);  // the kernel's error
  if (e.known) return framed_recv(fd, e, msg, flags, again);
  if (again && gone(fd, e)) return -1;
  ssize_t n = unfed_recv(fd, e, msg, flags, whole_msghdr);
  return n == kFramedAfterAll ? framed_recv(fd, e, msg, flags, true) : n;
}

// The state of `fd` when it is a datagram socket's the hook knows, checked (current_state), into
// `e`: the receive is then the hook's; false when it is the program's own.
bool datagram_state(int fd, sock_state& e) {
  return quick_datagram(fd) && current_state(fd, e) && (e.kind == k_udp || e.kind == k_icmp);
}

// A receive of a descriptor the hook did not know as a datagram socket went to the kernel as it
// is and read `n` bytes into `msg` (-1: it failed), whose sender and control messages had
// `name_room` and `control_room`. When the socket turned out to be one the filter feeds (new to
// the hook, and made fed by another thread's first send meanwhile), what it read cannot be checked
// whole: it is dropped (a peek's is still queued) and the call made again through the framed path.
ssize_t after_plain(int fd, msghdr* msg, int flags, ssize_t n, socklen_t name_room, size_t control_room) {
  sock_state e;
  if (n < 0 || (flags & MSG_ERRQUEUE) || !quick_fed(fd) || !datagram_state(fd, e)) return n;
  if (!(flags & MSG_PEEK)) dropped_one();
  msg->msg_namelen = name_room;
  msg->msg_controllen = control_room;
  return framed_recv(fd, e, msg, flags, false);
}

// recvfrom, recv and read of a datagram socket the hook knows (its state `e`, checked).
ssize_t receive_into(int fd, const sock_state& e, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* alen) {
  const bool named = addr && alen;
  iovec iov{buf, len};
  msghdr m{};
  m.msg_name = named ? addr : nullptr;
  m.msg_namelen = named ? *alen : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  ssize_t n = receive(fd, e, &m, flags, false);
  if (n >= 0 && named) *alen = m.msg_namelen;
  return n;
}

}  // namespace
}  // namespace nfhook

using namespace nfhook;

extern "C" {

#define NFHOOK_EXPORT __attribute__((visibility("default")))

// How many datagrams the receive calls dropped as not coming from the filter (a diagnostic).
NFHOOK_EXPORT uint64_t nfhook_dropped_datagrams() { return g_dropped.load(); }

ssize_t nfhook_recvmsg(int fd, msghdr* msg, int flags) {
  REAL(recvmsg);
  if (!msg || (flags & MSG_ERRQUEUE)) return real_recvmsg(fd, msg, flags);
  sock_state e;
  if (datagram_state(fd, e)) return receive(fd, e, msg, flags, true);
  socklen_t name_room = msg->msg_namelen;
  size_t control_room = msg->msg_controllen;
  ssize_t n = real_recvmsg(fd, msg, flags);
  if (n >= 0 && msg->msg_controllen > 0) received_descriptors(msg);
  return after_plain(fd, msg, flags, n, name_room, control_room);
}

int nfhook_recvmmsg(int fd, mmsghdr* vec, unsigned int vlen, int flags, timespec* timeout) {
  REAL(recvmmsg);
  if (!vec || vlen == 0 || (flags & MSG_ERRQUEUE)) return real_recvmmsg(fd, vec, vlen, flags, timeout);
  sock_state e;
  if (!datagram_state(fd, e)) {
    int r = real_recvmmsg(fd, vec, vlen, flags, timeout);
    for (int k = 0; k < r; ++k)
      if (vec[k].msg_hdr.msg_controllen > 0) received_descriptors(&vec[k].msg_hdr);
    if (r <= 0 || !quick_fed(fd) || !datagram_state(fd, e)) return r;
    // Fed meanwhile (see after_plain): what was read is dropped, and the call made again below.
    if (!(flags & MSG_PEEK))
      for (int k = 0; k < r; ++k) dropped_one();
  }
  // Datagram by datagram, each as a receive of its own; the time-out is looked at after each one,
  // and what is left of it told back, as the kernel does.
  timespec deadline{};
  if (timeout) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout->tv_sec;
    deadline.tv_nsec += timeout->tv_nsec;
    if (deadline.tv_nsec >= 1000000000) {
      ++deadline.tv_sec;
      deadline.tv_nsec -= 1000000000;
    }
  }
  auto left = [&] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec l{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (l.tv_nsec < 0) {
      --l.tv_sec;
      l.tv_nsec += 1000000000;
    }
    if (l.tv_sec < 0) l = timespec{};
    return l;
  };
  if (vlen > UIO_MAXIOV) vlen = UIO_MAXIOV;
  unsigned int got = 0;
  int each = flags & ~MSG_WAITFORONE;
  for (; got < vlen; ++got) {
    // A later one that may wait reads the socket the call began with, or none.
    ssize_t n = receive(fd, e, &vec[got].msg_hdr, each, true, got > 0 && !(each & MSG_DONTWAIT));
    if (n < 0) {
      if (got == 0) return -1;
      break;
    }
    vec[got].msg_len = static_cast<unsigned int>(n);
    if (flags & MSG_WAITFORONE) each |= MSG_DONTWAIT;
    if (timeout) {
      timespec l = left();
      if (l.tv_sec == 0 && l.tv_nsec == 0) {
        ++got;
        break;
      }
    }
  }
  if (timeout) *timeout = left();
  return static_cast<int>(got);
}

ssize_t nfhook_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* alen) {
  REAL(recvfrom);
  sock_state e;
  if (!(flags & MSG_ERRQUEUE) && datagram_state(fd, e)) return receive_into(fd, e, buf, len, flags, addr, alen);
  const bool named = addr && alen;
  const socklen_t name_room = named ? *alen : 0;
  ssize_t n = real_recvfrom(fd, buf, len, flags, addr, alen);
  if (n < 0 || (flags & MSG_ERRQUEUE) || !quick_fed(fd)) return n;
  iovec iov{buf, len};
  msghdr m{};
  m.msg_name = named ? addr : nullptr;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  n = after_plain(fd, &m, flags, n, name_room, 0);
  if (n >= 0 && named) *alen = m.msg_namelen;
  return n;
}

ssize_t nfhook_recv(int fd, void* buf, size_t len, int flags) {
  REAL(recv);
  sock_state e;
  if (!(flags & MSG_ERRQUEUE) && datagram_state(fd, e)) return receive_into(fd, e, buf, len, flags, nullptr, nullptr);
  ssize_t n = real_recv(fd, buf, len, flags);
  if (n < 0 || (flags & MSG_ERRQUEUE) || !quick_fed(fd)) return n;
  iovec iov{buf, len};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  return after_plain(fd, &m, flags, n, 0, 0);
}

// A read of nothing leaves a socket's queue as it is: only the kernel's does that.
ssize_t nfhook_read(int fd, void* buf, size_t len) {
  REAL(read);
  sock_state e;
  if (len > 0 && datagram_state(fd, e)) return receive_into(fd, e, buf, len, 0, nullptr, nullptr);
  ssize_t n = real_read(fd, buf, len);
  if (n < 0 || !quick_fed(fd)) return n;
  iovec iov{buf, len};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  return after_plain(fd, &m, 0, n, 0, 0);
}

ssize_t nfhook_readv(int fd, const iovec* iov, int count) {
  REAL(readv);
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = count > 0 ? static_cast<size_t>(count) : 0;
  sock_state e;
  if (count > 0 && count <= UIO_MAXIOV && room_of(&m) > 0 && datagram_state(fd, e)) return receive(fd, e, &m, 0, false);
  ssize_t n = real_readv(fd, iov, count);
  if (n < 0 || !quick_fed(fd)) return n;
  return after_plain(fd, &m, 0, n, 0, 0);
}

}  // extern "C"
