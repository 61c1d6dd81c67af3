// The descriptor table: what the hook knows of each socket, shared by the descriptors that dup,
// dup2, dup3 and fcntl(F_DUPFD) made of it, so every copy takes the same way and only the last
// close ends the socket for the filter.
//
// Every descriptor number has a slot (fd_slots). Entries are never freed (a released one waits on
// a free list), so the quick looks of read and write, which take no lock, never touch freed memory.
#include <pthread.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "hook_internal.h"

namespace nfhook {

struct table_entry {
  sock_state s;
  int refs = 0;
  std::atomic<uint8_t> quick{0};
  table_entry* next_free = nullptr;
};

namespace {

constexpr uint8_t kQuickFed = 1;
constexpr uint8_t kQuickVconnected = 2;

constinit fd_slots<std::atomic<table_entry*>> g_fds;
pthread_mutex_t g_table = PTHREAD_MUTEX_INITIALIZER;
table_entry* g_free = nullptr;  // under g_table

// The entry at `fd`; null when none (or no slot).
table_entry* entry_at(int fd) {
  std::atomic<table_entry*>* slot = g_fds.find(fd);
  return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

uint8_t quick_of(const sock_state& s) {
  uint8_t q = 0;
  if ((s.kind == k_udp || s.kind == k_icmp) && s.known) q |= kQuickFed;
  if (s.vconnected) q |= kQuickVconnected;
  return q;
}

// Under g_table.
table_entry* make_locked() {
  table_entry* e = g_free;
  if (e) {
    g_free = e->next_free;
  } else {
    e = new table_entry;
  }
  e->s = sock_state{};
  e->refs = 1;
  e->quick.store(0, std::memory_order_relaxed);
  e->next_free = nullptr;
  return e;
}

// Under g_table: drops one reference; true (with the state) when it was the last.
bool release_locked(table_entry* e, sock_state& closed) {
  if (!e || --e->refs > 0) return false;
  closed = e->s;
  e->quick.store(0, std::memory_order_relaxed);
  e->next_free = g_free;
  g_free = e;
  return true;
}

void prepare_fork() { pthread_mutex_lock(&g_table); }
void after_fork() { pthread_mutex_unlock(&g_table); }

struct fork_guard {
  fork_guard() { pthread_atfork(prepare_fork, after_fork, after_fork); }
} g_fork_guard;

}  // namespace

table_entry* entry_for_update(int fd) {
  std::atomic<table_entry*>* slot = g_fds.make(fd);
  if (!slot) return nullptr;
  pthread_mutex_lock(&g_table);
  table_entry* e = slot->load(std::memory_order_relaxed);
  if (!e) {
    e = make_locked();
    slot->store(e, std::memory_order_release);
  }
  return e;
}

sock_state& state_of(table_entry* e) { return e->s; }

void finish_update(table_entry* e) {
  e->quick.store(quick_of(e->s), std::memory_order_relaxed);
  pthread_mutex_unlock(&g_table);
}

sock_state snapshot(int fd) {
  sock_state s{};
  if (!g_fds.find(fd)) return s;
  pthread_mutex_lock(&g_table);
  if (table_entry* e = entry_at(fd)) s = e->s;
  pthread_mutex_unlock(&g_table);
  return s;
}

void reset(int fd, kind k) {
  // A plain socket at a number whose page was never made: nothing to forget, nothing to keep.
  std::atomic<table_entry*>* slot = k == k_none ? g_fds.find(fd) : g_fds.make(fd);
  if (!slot) return;
  sock_state stale;
  pthread_mutex_lock(&g_table);
  // A state left at this number belongs to a descriptor closed behind the hook's back.
  release_locked(slot->load(std::memory_order_relaxed), stale);
  table_entry* e = nullptr;
  if (k != k_none) {
    e = make_locked();
    e->s.kind = k;
  }
  slot->store(e, std::memory_order_release);
  pthread_mutex_unlock(&g_table);
}

bool share(int from, int to, sock_state& closed) {
  if (from == to) return false;
  std::atomic<table_entry*>* from_slot = g_fds.make(from);
  std::atomic<table_entry*>* to_slot = g_fds.make(to);
  if (!to_slot) return false;
  pthread_mutex_lock(&g_table);
  table_entry* e = from_slot ? from_slot->load(std::memory_order_relaxed) : nullptr;
  if (!e && from_slot) {
    // Not seen yet: one state for both from now on.
    e = make_locked();
    from_slot->store(e, std::memory_order_release);
  }
  table_entry* old = to_slot->load(std::memory_order_relaxed);
  bool last = false;
  if (old != e) {
    if (e) ++e->refs;
    to_slot->store(e, std::memory_order_release);
    last = release_locked(old, closed);
  }
  pthread_mutex_unlock(&g_table);
  return last;
}

bool forget(int fd, sock_state& closed) {
  std::atomic<table_entry*>* slot = g_fds.find(fd);
  if (!slot) return false;
  pthread_mutex_lock(&g_table);
  table_entry* e = slot->load(std::memory_order_relaxed);
  slot->store(nullptr, std::memory_order_release);
  bool last = release_locked(e, closed);
  pthread_mutex_unlock(&g_table);
  return last;
}

void forget_range(unsigned first, unsigned last, std::vector<sock_state>& closed) {
  pthread_mutex_lock(&g_table);
  g_fds.each(first, last, [&](int, std::atomic<table_entry*>& slot) {
    table_entry* e = slot.load(std::memory_order_relaxed);
    if (!e) return;
    slot.store(nullptr, std::memory_order_release);
    sock_state s;
    if (release_locked(e, s)) closed.push_back(s);
  });
  pthread_mutex_unlock(&g_table);
}

bool quick_fed(int fd) {
  table_entry* e = entry_at(fd);
  return e && (e->quick.load(std::memory_order_relaxed) & kQuickFed);
}

bool quick_vconnected(int fd) {
  table_entry* e = entry_at(fd);
  return e && (e->quick.load(std::memory_order_relaxed) & kQuickVconnected);
}

uint64_t new_socket_name() {
  // A random start: names stay apart from those of a process that had this process id before.
  static std::atomic<uint64_t> next{[] {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
      timespec t;
      clock_gettime(CLOCK_REALTIME, &t);
      v = static_cast<uint64_t>(t.tv_nsec) << 20 ^ static_cast<uint64_t>(getpid());
    }
    return v | 1;
  }()};
  uint64_t n = next.fetch_add(1);
  return n ? n : next.fetch_add(1);
}

}  // namespace nfhook
