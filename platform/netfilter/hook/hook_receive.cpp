// The receive side of nfhook.so (nfhook.cpp says what the library does): the receive calls
// (recv, recvfrom, recvmsg, recvmmsg, read, readv) of a socket the filter feeds take only its
// deliveries, unwrapped, and the bare datagrams it announces; a receive that was already waiting
// in the kernel when the socket became fed checks what it got the same way.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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

}  // namespace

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

}  // extern "C"
