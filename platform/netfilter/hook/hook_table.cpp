// The descriptor table: what the hook knows of each socket, shared by the descriptors that dup,
// dup2, dup3 and fcntl(F_DUPFD) made of it, so every copy takes the same way and only the last
// close ends the socket for the filter.
//
// Every descriptor number has a slot (fd_slots). Entries are never freed (a released one waits on
// a free list), so the looks that take no lock (snapshot, the quick looks of read and write) never
// touch freed memory; they come from blocks the table maps itself, so that a signal handler's dup
// or close, which may need one, never calls malloc.
//
// A socket the hook knows nothing of but its kind (a datagram socket before its first call) has no
// entry: its slot holds the kind itself, a value no entry's address takes (below kMarks), so
// socket() takes no lock, no quiet stretch and no memory; the first update gives it an entry.
// An entry names its socket by the kernel's cookie for it, looked at as the entry is made (a kind
// alone is checked then to be what the socket at the number is): what the hook keeps is the
// socket's, and the calls look before they act on it (current_state).
//
// g_table is taken only in a quiet stretch (hook_internal.h): a signal handler's close or dup on
// the holding thread never waits for it. Quiet stretches cost system calls, so snapshot, which
// every send and receive makes, takes no lock: an entry's state is kept in words that writers
// store under g_table between two steps of its version (odd meanwhile), and a reader copies them
// again when the version moved while it read. A writer is never interrupted by a reader on its own
// thread (it stores in a quiet stretch), so a reader never waits for itself.
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <type_traits>

#include "hook_internal.h"

namespace nfhook {

static_assert(std::is_trivially_copyable_v<sock_state>);

struct table_entry {
  static constexpr size_t kWords = (sizeof(sock_state) + 7) / 8;
  std::atomic<uint64_t> words[kWords];  // the sock_state's bytes
  std::atomic<uint32_t> version{0};
  int refs = 0;  // under g_table
  std::atomic<uint8_t> quick{0};
  table_entry* next_free = nullptr;  // under g_table
};

namespace {

constexpr uint8_t kQuickFed = 1;
constexpr uint8_t kQuickVconnected = 2;
constexpr uint8_t kQuickDatagram = 4;
constexpr uint8_t kQuickLingers = 8;

constinit fd_slots<std::atomic<table_entry*>> g_fds;
pthread_mutex_t g_table = PTHREAD_MUTEX_INITIALIZER;
table_entry* g_free = nullptr;  // under g_table

constexpr uintptr_t kMarks = 8;
static_assert(k_icmp6 < kMarks);

// What a slot holds for a socket of kind `k` without an entry (null for k_none).
table_entry* mark_of(kind k) { return reinterpret_cast<table_entry*>(static_cast<uintptr_t>(k)); }
// The kind a slot's value names without an entry; k_none for null and for an entry.
kind marked_kind(const table_entry* v) {
  auto bits = reinterpret_cast<uintptr_t>(v);
  return bits < kMarks ? static_cast<kind>(bits) : k_none;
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

// Under g_table: a new entry, of the socket `id` names (naming); null without memory (the hook then
// knows nothing of the socket).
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
  return e;
}

// Under g_table: drops one reference; true when it was the last (the entry is no socket's now).
bool unref_locked(table_entry* e) {
  if (!e || --e->refs > 0) return false;
  e->quick.store(0, std::memory_order_relaxed);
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

// The state made now for `fd`, whose slot holds `seen` (no entry): of the socket the number holds
// (no name: none), with its domain, of the kind the slot's mark says when that socket is of it,
// else of none. Looked at before the lock: these are system calls.
sock_state naming(int fd, table_entry* seen) {
  sock_state id{};
  id.name = cookie_of(fd);
  if (id.name == 0) return id;
  id.domain = static_cast<uint8_t>(sock_domain(fd));
  id.kind = marked_kind(seen);
  if (id.kind != k_none && sock_protocol(fd) != (id.kind == k_icmp6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_UDP}))
    id.kind = k_none;
  return id;
}

}  // namespace

table_entry* entry_for_update(int fd, sock_state& now, bool fresh, uint64_t name) {
  std::atomic<table_entry*>* slot = fresh || name != 0 ? g_fds.make(fd) : g_fds.find(fd);
  if (!slot) return nullptr;
  for (;;) {
    table_entry* seen = slot->load(std::memory_order_acquire);
    sock_state made_id{};
    if (!entry_of(seen)) {
      // A kind alone gets an entry, and so does the named socket; an empty number only from a call
      // that found it empty (a later step of one that began with a socket there finds it closed,
      // or another file there).
      made_id = naming(fd, seen);
      if (made_id.name == 0 || (name != 0 ? made_id.name != name : !fresh && made_id.kind == k_none)) return nullptr;
    }
    lock_mutex(&g_table);
    table_entry* e = slot->load(std::memory_order_relaxed);
    if (!entry_of(e)) {
      // socket() and the close of a kind alone change a slot without the lock: the entry takes the
      // place of what was looked at, or the number is looked at again (the socket was closed
      // meanwhile, or a new one made).
      table_entry* made = e == seen ? make_locked(made_id) : nullptr;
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
  unlock_mutex(&g_table);
}

sock_state snapshot(int fd) {
  for (;;) {
    table_entry* e = slot_value(fd);
    if (!entry_of(e)) {
      sock_state s{};
      s.kind = marked_kind(e);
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

bool reset(int fd, kind k, sock_state& stale) {
  // A plain socket at a number whose page was never made: nothing to forget, nothing to keep.
  std::atomic<table_entry*>* slot = k == k_none ? g_fds.find(fd) : g_fds.make(fd);
  if (!slot) return false;
  table_entry* was = nullptr;
  if (slot->compare_exchange_strong(was, mark_of(k), std::memory_order_release, std::memory_order_relaxed)) return false;
  quiet_stretch quiet;
  lock_mutex(&g_table);
  // A state left at this number belongs to a descriptor closed behind the hook's back.
  const bool last = release_locked(entry_of(slot->load(std::memory_order_relaxed)), stale);
  slot->store(mark_of(k), std::memory_order_release);
  unlock_mutex(&g_table);
  return last;
}

bool share(int from, int to, sock_state& closed) {
  if (from == to) return false;
  std::atomic<table_entry*>* from_slot = g_fds.make(from);
  std::atomic<table_entry*>* to_slot = g_fds.make(to);
  if (!to_slot) return false;
  quiet_stretch quiet;
  table_entry* seen = from_slot ? from_slot->load(std::memory_order_acquire) : nullptr;
  const sock_state id = from_slot && !entry_of(seen) ? naming(from, seen) : sock_state{};
  lock_mutex(&g_table);
  table_entry* e = from_slot ? from_slot->load(std::memory_order_relaxed) : nullptr;
  if (!entry_of(e) && from_slot) {
    // Not seen yet: one state for both from now on (of nothing known when the number changed
    // meanwhile).
    e = make_locked(e == seen ? id : sock_state{});
    from_slot->store(e, std::memory_order_release);
  }
  table_entry* old = to_slot->load(std::memory_order_relaxed);
  bool last = false;
  if (old != e) {
    if (e) ++e->refs;
    to_slot->store(e, std::memory_order_release);
    last = release_locked(entry_of(old), closed);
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
