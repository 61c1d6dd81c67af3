// The descriptor table: what the hook knows of each socket, one state per socket in the process,
// shared by every number that holds it (dup, dup2, dup3, fcntl(F_DUPFD), a copy the process passed
// to itself by SCM_RIGHTS, the numbers a fork copied), so every copy takes the same way and only
// the last of them ends the socket for the filter.
//
// Every descriptor number has a slot (fd_slots). Entries are never freed (a released one waits on
// a free list), so the looks that take no lock (snapshot, the quick looks of read and write) never
// touch freed memory; they come from blocks the table maps itself, so that a signal handler's dup
// or close, which may need one, never calls malloc.
//
// A socket the hook knows nothing of but its kind and family (a datagram socket before its first
// call) has no entry: its slot holds them itself, a value no entry's address takes (below kMarks),
// so socket() takes no lock, no quiet stretch and no memory; the first update gives it an entry.
// An entry names its socket by the kernel's cookie for it, read before anything else is looked at
// as the entry is made (then the socket's family and kind are checked of it: a kind alone is
// checked to be what the socket at the number is), and entries are found by that name too: a
// number that comes to hold a socket the process knows already (a copy made where the hook did
// not see it, one received by SCM_RIGHTS) joins its entry rather than starting another. What the
// hook keeps is the socket's, and the calls look before they act on it (current_state).
//
// g_table is taken only in a quiet stretch (hook_internal.h): a signal handler's close or dup on
// the holding thread never waits for it. Quiet stretches cost system calls, so snapshot, which
// every send and receive makes, takes no lock: an entry's state is kept in words that writers
// store under g_table between two steps of its version (odd meanwhile), and a reader copies them
// again when the version moved while it read. A writer is never interrupted by a reader on its own
// thread (it stores in a quiet stretch), so a reader never waits for itself.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <type_traits>

#include "hook_internal.h"

namespace nfhook {

static_assert(std::is_trivially_copyable_v<sock_state>);

struct table_entry {
  static constexpr size_t kWords = (sizeof(sock_state) + 7) / 8;
  std::atomic<uint64_t> words[kWords];  // the sock_state's bytes
  std::atomic<uint32_t> version{0};
  int refs = 0;  // under g_table: the slots that hold it
  std::atomic<uint8_t> quick{0};
  table_entry* next_free = nullptr;  // under g_table
  uint64_t indexed = 0;              // under g_table: the name it is found by (0: none)
  table_entry* next_named = nullptr;  // under g_table: the next in its bucket of names
};

namespace {

constexpr uint8_t kQuickFed = 1;
constexpr uint8_t kQuickVconnected = 2;
constexpr uint8_t kQuickDatagram = 4;
constexpr uint8_t kQuickLingers = 8;

constinit fd_slots<std::atomic<table_entry*>> g_fds;
pthread_mutex_t g_table = PTHREAD_MUTEX_INITIALIZER;
table_entry* g_free = nullptr;  // under g_table

// A slot's value below kMarks is a kind alone: the kind in the low bits, kMarkV6 for IPv6.
constexpr uintptr_t kMarks = 16;
constexpr uintptr_t kMarkV6 = 8;
static_assert(k_icmp6 < kMarkV6);

// What a slot holds for a socket of kind `k` and family `domain` without an entry (null for
// k_none).
table_entry* mark_of(kind k, int domain) {
  if (k == k_none) return nullptr;
  return reinterpret_cast<table_entry*>(static_cast<uintptr_t>(k) | (domain == AF_INET6 ? kMarkV6 : 0));
}
// The kind a slot's value names without an entry; k_none for null and for an entry.
kind marked_kind(const table_entry* v) {
  auto bits = reinterpret_cast<uintptr_t>(v);
  return bits < kMarks ? static_cast<kind>(bits & (kMarkV6 - 1)) : k_none;
}
int marked_domain(const table_entry* v) {
  return reinterpret_cast<uintptr_t>(v) & kMarkV6 ? AF_INET6 : AF_INET;
}
// The entry a slot's value is; null for null and for a kind alone.
table_entry* entry_of(table_entry* v) { return reinterpret_cast<uintptr_t>(v) < kMarks ? nullptr : v; }

// What the slot of `fd` holds; null when nothing (or no slot).
table_entry* slot_value(int fd) {
  std::atomic<table_entry*>* slot = g_fds.find(fd);
  return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

// The entry at `fd`; null when none.
table_entry* entry_at(int fd) { return entry_of(slot_value(fd)); }

// Straight into `s`, word by word: no copy of the words on the stack beside it.
void load_state(const table_entry* e, sock_state& s) {
  auto* out = reinterpret_cast<unsigned char*>(&s);
  for (size_t i = 0; i < table_entry::kWords; ++i) {
    uint64_t w = e->words[i].load(std::memory_order_relaxed);
    size_t at = i * sizeof w;
    memcpy(out + at, &w, sizeof s - at < sizeof w ? sizeof s - at : sizeof w);
  }
}

// Under g_table.
void store_state_locked(table_entry* e, const sock_state& s) {
  const auto* in = reinterpret_cast<const unsigned char*>(&s);
  uint32_t v = e->version.load(std::memory_order_relaxed);
  e->version.store(v + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < table_entry::kWords; ++i) {
    uint64_t w = 0;
    size_t at = i * sizeof w;
    memcpy(&w, in + at, sizeof s - at < sizeof w ? sizeof s - at : sizeof w);
    e->words[i].store(w, std::memory_order_relaxed);
  }
  e->version.store(v + 2, std::memory_order_release);
}

uint8_t quick_of(const sock_state& s) {
  uint8_t q = 0;
  if (s.kind == k_udp || s.kind == k_icmp) q |= kQuickDatagram;
  if ((s.kind == k_udp || s.kind == k_icmp) && s.known) q |= kQuickFed;
  if (s.vconnected) q |= kQuickVconnected;
  if (s.lingers) q |= kQuickLingers;
  return q;
}

// ---- entries by name ----
// Every entry that some slot holds, found by its socket's name (cookie). A fixed number of
// buckets, in the library's own zeroed memory: a handler's dup or close never allocates for it.
constexpr unsigned kNamedBits = 13;
table_entry* g_named[size_t{1} << kNamedBits];  // under g_table

table_entry** bucket_of(uint64_t name) { return &g_named[(name * 0x9E3779B97F4A7C15ULL) >> (64 - kNamedBits)]; }

// Under g_table: the entry of the socket named `name`; null when none.
table_entry* named_locked(uint64_t name) {
  if (name == 0) return nullptr;
  for (table_entry* e = *bucket_of(name); e; e = e->next_named)
    if (e->indexed == name) return e;
  return nullptr;
}

// Under g_table: `e` is found by `name` from now on (by none when 0).
void index_locked(table_entry* e, uint64_t name) {
  if (e->indexed == name) return;
  if (e->indexed != 0) {
    for (table_entry** at = bucket_of(e->indexed); *at; at = &(*at)->next_named)
      if (*at == e) {
        *at = e->next_named;
        break;
      }
    e->next_named = nullptr;
  }
  e->indexed = name;
  if (name == 0) return;
  table_entry** b = bucket_of(name);
  e->next_named = *b;
  *b = e;
}

// The blocks entries are carved from, from the last entry down.
constexpr size_t kBlockEntries = 256;
struct entry_block {
  alignas(table_entry) unsigned char room[kBlockEntries * sizeof(table_entry)];
  table_entry* at(size_t i) { return reinterpret_cast<table_entry*>(room) + i; }
};
entry_block* g_block = nullptr;  // under g_table: the one being carved
size_t g_block_left = 0;         // under g_table: its entries not made yet, from the first

// Under g_table: an entry never used yet, from the block being carved (a new one mapped when it is
// used up); null without memory.
table_entry* fresh_locked() {
  if (g_block_left == 0) {
    void* mapped = mmap(nullptr, sizeof(entry_block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    g_block = static_cast<entry_block*>(mapped);
    g_block_left = kBlockEntries;
  }
  return new (g_block->at(--g_block_left)) table_entry;
}

// Under g_table: a new entry of the socket `id` names (naming), held by one slot and found by that
// name; null without memory (the hook then knows nothing of the socket).
table_entry* make_locked(const sock_state& id) {
  table_entry* e = g_free;
  if (e) {
    g_free = e->next_free;
  } else {
    e = fresh_locked();
    if (!e) return nullptr;
  }
  store_state_locked(e, id);
  e->refs = 1;
  e->quick.store(quick_of(id), std::memory_order_relaxed);
  e->next_free = nullptr;
  index_locked(e, id.name);
  return e;
}

// Under g_table: the entry of the socket `id` names, for one more slot: the one the process has
// (another number holds that socket), else a new one; null without memory.
table_entry* entry_for_locked(const sock_state& id) {
  if (table_entry* e = named_locked(id.name)) {
    ++e->refs;
    return e;
  }
  return make_locked(id);
}

// Under g_table: drops one reference; true when it was the last (the entry is no socket's now, and
// found by no name).
bool unref_locked(table_entry* e) {
  if (!e || --e->refs > 0) return false;
  e->quick.store(0, std::memory_order_relaxed);
  index_locked(e, 0);
  return true;
}

// Under g_table: drops one reference; true (with the state) when it was the last.
bool release_locked(table_entry* e, sock_state& closed) {
  if (!unref_locked(e)) return false;
  load_state(e, closed);
  e->next_free = g_free;
  g_free = e;
  return true;
}

held_across_fork<&g_table> g_fork_guard;

// The internet socket kind the kernel's protocol number `protocol` of a socket of `domain` is to
// the hook (UDP-Lite and Multipath TCP go the ways of UDP and TCP).
kind kind_of(int domain, int protocol) {
  if (domain != AF_INET && domain != AF_INET6) return k_none;
  if (protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE) return k_udp;
  if (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP) return k_tcp;
  if (domain == AF_INET6 && protocol == IPPROTO_ICMPV6) return k_icmp6;
  return k_none;
}

// Whether a socket of the kernel's protocol `protocol` is of the kind `k` a slot's mark says (an
// ICMP socket of the hook's is a UDP socket in the kernel).
bool of_kind(kind k, int protocol) {
  switch (k) {
    case k_udp:
      return protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE;
    case k_icmp:
      return protocol == IPPROTO_UDP;
    case k_icmp6:
      return protocol == IPPROTO_ICMPV6;
    case k_tcp:
      return protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP;
    default:
      return false;
  }
}

// The socket at `fd`, whose slot holds `seen` (no entry), named (see identify).
sock_state naming(int fd, table_entry* seen) {
  sock_state id{};
  id.name = cookie_of(fd);  // first: what is looked at after is checked of this socket
  if (id.name == 0) return id;
  const kind marked = marked_kind(seen);
  int protocol = -1;
  if (marked != k_none) {
    protocol = sock_protocol(fd);
    if (of_kind(marked, protocol)) {
      id.kind = marked;
      id.domain = static_cast<uint8_t>(marked_domain(seen));
      return id;
    }
  }
  // Nothing known, or a kind the socket there is not of (the one it was noted for is gone).
  const int domain = sock_domain(fd);
  id.domain = static_cast<uint8_t>(domain > 0 ? domain : 0);
  if (domain != AF_INET && domain != AF_INET6) return id;
  if (protocol < 0) protocol = sock_protocol(fd);
  id.kind = kind_of(domain, protocol);
  return id;
}

}  // namespace

sock_state identify(int fd, const sock_state& e) {
  table_entry* v = e.kind != k_none ? mark_of(static_cast<kind>(e.kind), e.domain) : nullptr;
  return naming(fd, v);
}

table_entry* entry_for_update(int fd, sock_state& now, bool fresh, uint64_t name, const sock_state* id) {
  std::atomic<table_entry*>* slot = fresh || name != 0 ? g_fds.make(fd) : g_fds.find(fd);
  if (!slot) return nullptr;
  for (;;) {
    table_entry* seen = slot->load(std::memory_order_acquire);
    sock_state made_id{};
    if (!entry_of(seen)) {
      // A kind alone gets an entry, and so does the named socket; an empty number only from a call
      // that found it empty (a later step of one that began with a socket there finds it closed,
      // or another file there). One the caller named already is not looked at again.
      made_id = id && id->name == name && name != 0 ? *id : naming(fd, seen);
      if (made_id.name == 0 || (name != 0 ? made_id.name != name : !fresh && made_id.kind == k_none)) return nullptr;
    }
    lock_mutex(&g_table);
    table_entry* e = slot->load(std::memory_order_relaxed);
    if (!entry_of(e)) {
      // socket() and the close of a kind alone change a slot without the lock: the entry takes the
      // place of what was looked at, or the number is looked at again (the socket was closed
      // meanwhile, or a new one made).
      table_entry* made = e == seen ? entry_for_locked(made_id) : nullptr;
      if (!made || !slot->compare_exchange_strong(e, made, std::memory_order_release, std::memory_order_relaxed)) {
        sock_state unused;
        release_locked(made, unused);
        unlock_mutex(&g_table);
        if (e == seen && !made) return nullptr;  // no memory
        continue;
      }
      e = made;
    }
    load_state(e, now);
    if (name != 0 && now.name != name) {
      unlock_mutex(&g_table);
      return nullptr;
    }
    return e;
  }
}

void finish_update(table_entry* e, const sock_state& s) {
  store_state_locked(e, s);
  e->quick.store(quick_of(s), std::memory_order_relaxed);
  index_locked(e, s.name);
  unlock_mutex(&g_table);
}

sock_state snapshot(int fd) {
  for (;;) {
    table_entry* e = slot_value(fd);
    if (!entry_of(e)) {
      sock_state s{};
      s.kind = marked_kind(e);
      if (s.kind != k_none) s.domain = static_cast<uint8_t>(marked_domain(e));
      return s;
    }
    uint32_t before = e->version.load(std::memory_order_acquire);
    if (before & 1) {
      sched_yield();  // another thread is storing it
      continue;
    }
    sock_state s;
    load_state(e, s);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e->version.load(std::memory_order_relaxed) == before && entry_at(fd) == e) return s;
  }
}

bool reset(int fd, kind k, int domain, sock_state& stale) {
  // A plain socket at a number whose page was never made: nothing to forget, nothing to keep.
  table_entry* mark = mark_of(k, domain);
  std::atomic<table_entry*>* slot = k == k_none ? g_fds.find(fd) : g_fds.make(fd);
  if (!slot) return false;
  table_entry* was = nullptr;
  if (slot->compare_exchange_strong(was, mark, std::memory_order_release, std::memory_order_relaxed)) return false;
  quiet_stretch quiet;
  lock_mutex(&g_table);
  // A state left at this number belongs to a descriptor closed behind the hook's back.
  const bool last = release_locked(entry_of(slot->load(std::memory_order_relaxed)), stale);
  slot->store(mark, std::memory_order_release);
  unlock_mutex(&g_table);
  return last;
}

bool share(int from, int to, sock_state& closed) {
  if (from == to) return false;
  std::atomic<table_entry*>* from_slot = g_fds.find(from);
  table_entry* seen = from_slot ? from_slot->load(std::memory_order_acquire) : nullptr;
  // A number the hook knows nothing of may hold a socket all the same (one made without a kind,
  // or one the process got where the hook did not see it): named now, so that both numbers share
  // one state from the start (and the one the process has of it already, when it has one).
  const sock_state id = !entry_of(seen) ? naming(from, seen) : sock_state{};
  std::atomic<table_entry*>* to_slot = entry_of(seen) || id.name != 0 ? g_fds.make(to) : g_fds.find(to);
  if (!to_slot || (!entry_of(seen) && id.name == 0 && !to_slot->load(std::memory_order_relaxed)))
    return false;  // no socket copied, nothing kept where the copy went: nothing to change
  if (!from_slot && id.name != 0) from_slot = g_fds.make(from);
  quiet_stretch quiet;
  lock_mutex(&g_table);
  table_entry* e = from_slot ? from_slot->load(std::memory_order_relaxed) : nullptr;
  table_entry* give = nullptr;  // what `to` holds from now on
  if (entry_of(e)) {
    give = e;
    ++give->refs;
  } else if (e == seen && id.name != 0) {
    // Not seen yet: one state for both from now on (none when the number changed meanwhile: a kind
    // alone changes without the lock).
    give = entry_for_locked(id);
    sock_state unused;
    if (give && !from_slot->compare_exchange_strong(e, give, std::memory_order_release, std::memory_order_relaxed)) {
      release_locked(give, unused);
      give = nullptr;
    } else if (give) {
      ++give->refs;
    }
  }
  table_entry* old = to_slot->load(std::memory_order_relaxed);
  bool last = false;
  if (old != give) {
    to_slot->store(give, std::memory_order_release);
    last = release_locked(entry_of(old), closed);
  } else if (give) {
    --give->refs;  // `to` held it already
  }
  unlock_mutex(&g_table);
  return last;
}

bool forget(int fd, sock_state& closed, uint64_t name) {
  std::atomic<table_entry*>* slot = g_fds.find(fd);
  if (!slot) return false;
  // Nothing kept, or a kind alone (no named socket's): nothing to release, so no lock.
  for (table_entry* v = slot->load(std::memory_order_relaxed); !entry_of(v);)
    if (!v || name != 0 || slot->compare_exchange_weak(v, nullptr, std::memory_order_release, std::memory_order_relaxed))
      return false;
  quiet_stretch quiet;
  lock_mutex(&g_table);
  table_entry* e = entry_of(slot->load(std::memory_order_relaxed));
  if (name != 0 && (!e || (load_state(e, closed), closed.name != name))) {
    unlock_mutex(&g_table);
    return false;
  }
  slot->store(nullptr, std::memory_order_release);
  bool last = release_locked(e, closed);
  unlock_mutex(&g_table);
  return last;
}

table_entry* forget_range(unsigned first, unsigned& last, int* lingering, int& found, int room) {
  table_entry* chain = nullptr;
  found = 0;
  quiet_stretch quiet;
  lock_mutex(&g_table);
  g_fds.each(first, last, [&](int fd, std::atomic<table_entry*>& slot) {
    table_entry* e = slot.load(std::memory_order_relaxed);
    if (!e || found == room) return;
    slot.store(nullptr, std::memory_order_release);
    e = entry_of(e);
    if (!e) return;  // a kind alone
    const bool lingers = e->quick.load(std::memory_order_relaxed) & kQuickLingers;
    if (!unref_locked(e)) return;
    e->next_free = chain;  // no socket's, and not free yet: only the caller reaches it
    chain = e;
    if (!lingers) return;
    lingering[found++] = fd;
    if (found == room) last = static_cast<unsigned>(fd);
  });
  unlock_mutex(&g_table);
  return chain;
}

void end_closed(table_entry* chain, void (*ended)(const sock_state&)) {
  if (!chain) return;
  table_entry* last = chain;
  for (table_entry* e = chain; e; e = e->next_free) {
    sock_state closed;
    load_state(e, closed);
    ended(closed);
    last = e;
  }
  quiet_stretch quiet;
  lock_mutex(&g_table);
  last->next_free = g_free;
  g_free = chain;
  unlock_mutex(&g_table);
}

void joined(int fd) {
  const uint64_t name = cookie_of(fd);
  if (name == 0) return;  // a file, not a socket
  std::atomic<table_entry*>* slot = g_fds.make(fd);
  if (!slot) return;
  {
    quiet_stretch quiet;
    lock_mutex(&g_table);
    table_entry* e = named_locked(name);
    // The number is the program's new descriptor (reset just now): a slot another thread changed
    // meanwhile is left as that thread left it.
    if (e && !slot->load(std::memory_order_relaxed)) {
      ++e->refs;
      slot->store(e, std::memory_order_release);
    }
    unlock_mutex(&g_table);
    if (e) return;
  }
  // A socket new to the process: a datagram socket is known as one from now on, as socket() makes
  // it (its receives then look at what comes before the program sees it).
  const int domain = sock_domain(fd);
  const kind k = kind_of(domain, domain == AF_INET || domain == AF_INET6 ? sock_protocol(fd) : -1);
  if (k != k_udp && k != k_icmp6) return;
  table_entry* was = nullptr;
  slot->compare_exchange_strong(was, mark_of(k, domain), std::memory_order_release, std::memory_order_relaxed);
}

namespace {

// The datagram sockets the program holds when the library loads (it came through exec with them)
// are known as such, as socket() makes them known: what their receives read is looked at before
// the program sees it. Read from /proc/self/fd with system calls alone (no memory of the heap).
__attribute__((constructor)) void note_inherited() {
  int dir = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      struct record {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* d = reinterpret_cast<const record*>(buf + at);
      at += d->reclen;
      if (d->name[0] < '0' || d->name[0] > '9') continue;
      int fd = 0;
      for (const char* c = d->name; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (fd == dir) continue;
      const int domain = sock_domain(fd);
      if (domain != AF_INET && domain != AF_INET6) continue;
      const kind k = kind_of(domain, sock_protocol(fd));
      if (k != k_udp && k != k_icmp6) continue;
      if (std::atomic<table_entry*>* slot = g_fds.make(fd)) slot->store(mark_of(k, domain), std::memory_order_release);
    }
  }
  syscall(SYS_close, dir);
}

}  // namespace

bool quick_fed(int fd) {
  table_entry* e = entry_at(fd);
  return e && (e->quick.load(std::memory_order_relaxed) & kQuickFed);
}

bool quick_vconnected(int fd) {
  table_entry* e = entry_at(fd);
  return e && (e->quick.load(std::memory_order_relaxed) & kQuickVconnected);
}

bool quick_lingers(int fd) {
  table_entry* e = entry_at(fd);
  return e && (e->quick.load(std::memory_order_relaxed) & kQuickLingers);
}

bool quick_datagram(int fd) {
  table_entry* v = slot_value(fd);
  if (kind k = marked_kind(v)) return k == k_udp || k == k_icmp;
  return v && (v->quick.load(std::memory_order_relaxed) & kQuickDatagram);
}

}  // namespace nfhook
