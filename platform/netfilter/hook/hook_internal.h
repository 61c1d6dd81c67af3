// The pieces of nfhook.so (nfhook.cpp says what the library does): the descriptor table
// (hook_table.cpp), the connection to the filter (hook_filter.cpp), the receive calls
// (hook_receive.cpp), addresses (hook_address.cpp) and name look-ups (hook_resolve.cpp).
//
// Lock order: g_links (hook_filter.cpp), g_table (hook_table.cpp) and g_aside (hook_receive.cpp: the
// announcements and datagrams that receives keep for one another) are never held two at a time,
// and none is held while a call waits for the filter or the kernel. g_numbers (hook_filter.cpp, see
// freeing) comes before g_links and is never held with g_table or g_aside; it is held across the
// kernel's dup2, dup3 and close_range of the program's descriptors, and across a close's checks,
// but not across a kernel call that may block (a close; a dup2, dup3, close_range or closefrom
// that drops a socket that lingers). A fork takes them all (atfork) so the child starts with none
// held.
//
// Every lock is taken only in a quiet stretch (below), also between a fork's handlers: no signal
// handler runs on the thread that holds one, so a handler's call into the hook (close, dup2,
// sendto ... are async-signal-safe) never waits for a lock its own thread holds; and the holder is
// not cancelled, so no cancelled thread leaves a lock held. Nor do those calls take memory from the
// heap, whose locks the thread a handler interrupted may hold inside malloc or free: a thread's link
// to the filter is in its thread-local storage, the hook maps everything else they need itself
// (slots, table entries, a thread's scratch, noted announcements, the datagrams set aside), and it
// looks its real calls up when it loads.
#pragma once
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <new>
#include <string>

#include "nf_hook_protocol.h"

namespace nfhook {

using nfapi::hook::kAddressLength;

// ---- the real calls ----
// Every call the hook wraps is looked up (dlsym, RTLD_NEXT) when the library loads, before the
// program runs: dlsym may allocate and takes the loader's lock, which neither a signal handler's
// call (its thread may be inside malloc or the loader) nor a forked child's may do. A call made
// before then (from another library's constructor) looks its real call up itself, without a lock.
#define NFHOOK_REAL_CALLS(X)                                                                                       \
  X(accept) X(accept4) X(bind) X(close) X(close_range) X(closefrom) X(connect) X(dup) X(dup2) X(dup3) X(fcntl)     \
  X(fcntl64) X(getaddrinfo) X(getnameinfo) X(getpeername) X(getsockopt) X(read) X(readv) X(recv) X(recvfrom)      \
  X(recvmmsg) X(recvmsg) X(send) X(sendmsg) X(sendto) X(setsockopt) X(socket) X(write) X(writev)

struct real_calls {
#define NFHOOK_REAL_SLOT(name) std::atomic<void*> name{nullptr};
  NFHOOK_REAL_CALLS(NFHOOK_REAL_SLOT)
#undef NFHOOK_REAL_SLOT
};
extern real_calls g_real;

// The real call `name` kept in `slot`, looked up now when the library has not loaded yet.
inline void* real_call(std::atomic<void*>& slot, const char* name) {
  void* found = slot.load(std::memory_order_relaxed);
  if (!found) {
    found = dlsym(RTLD_NEXT, name);
    slot.store(found, std::memory_order_relaxed);
  }
  return found;
}

// `real_<name>`: the real call.
#define REAL(name) auto real_##name = reinterpret_cast<decltype(&::name)>(nfhook::real_call(nfhook::g_real.name, #name))

// ---- quiet stretches ----
// While one lives, the thread takes no signal (the blockable ones wait) and is not cancelled (a
// cancel waits for the next cancellation point after it); both come back as they were when the
// outermost one ends. One made inside another costs nothing (two system calls otherwise), so a
// call makes one for all its steps. Kept short: it holds locks and never waits for the filter.
// Keeps errno.
struct quiet_state {
  int depth;  // stretches alive on the thread
  int cancel;  // the outermost one's saved cancel state
  sigset_t mask;  // and signal mask
};
// In the program's static TLS (the library is preloaded): reaching it takes no call.
extern constinit thread_local quiet_state t_quiet __attribute__((tls_model("initial-exec")));

// Every signal (glibc leaves its own out when it blocks them). A constant, so that a stretch takes
// no room for it on the stack, and one made before any constructor ran blocks them too.
inline constexpr sigset_t kAllSignals = {{~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL,
                                          ~0UL, ~0UL, ~0UL, ~0UL}};

class quiet_stretch {
 public:
  quiet_stretch() {
    quiet_state& q = t_quiet;
    if (q.depth > 0) {
      ++q.depth;  // signals are blocked already: no handler on this thread comes in between
      return;
    }
    // The mask first, the depth after: a handler that comes before the mask is set finds no
    // stretch of its thread's and makes its own (and has put the mask back when it ends, so the
    // one read into `q.mask` here is the same).
    int cancel;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    pthread_sigmask(SIG_BLOCK, &kAllSignals, &q.mask);
    q.cancel = cancel;
    q.depth = 1;
  }
  ~quiet_stretch() {
    quiet_state& q = t_quiet;
    if (--q.depth > 0) return;
    // The depth is 0 before the mask lets handlers in; a handler's own stretch then leaves
    // `q.mask` as the mask it found, which is this one.
    int cancel = q.cancel;
    pthread_sigmask(SIG_SETMASK, &q.mask, nullptr);
    pthread_setcancelstate(cancel, nullptr);
  }
  quiet_stretch(const quiet_stretch&) = delete;
  quiet_stretch& operator=(const quiet_stretch&) = delete;
};

// The hook's own mutexes: plain ones, taken only inside a quiet stretch, so that no handler or
// cancel on the holding thread can come back to them. Their calls cannot fail then; one that
// does anyway (a mutex overwritten) ends the process with a word on standard error rather than
// let it run on with the hook's state unguarded.
[[noreturn]] inline void mutex_failed(const char* what) {
  static const char kHead[] = "nfhook: a lock of the hook failed: ";
  (void)!write(2, kHead, sizeof kHead - 1);
  (void)!write(2, what, strlen(what));
  (void)!write(2, "\n", 1);
  abort();
}
inline void lock_mutex(pthread_mutex_t* m) {
  if (pthread_mutex_lock(m) != 0) mutex_failed("lock");
}
inline void unlock_mutex(pthread_mutex_t* m) {
  if (pthread_mutex_unlock(m) != 0) mutex_failed("unlock");
}

// The mutex `M` held, in a quiet stretch, while one lives.
template <pthread_mutex_t* M>
class held {
 public:
  held() { lock_mutex(M); }
  ~held() { unlock_mutex(M); }
  held(const held&) = delete;
  held& operator=(const held&) = delete;

 private:
  quiet_stretch m_quiet;  // made before the lock is taken, ended after it is let go
};

// A mutex of the hook's that a fork takes (atfork), so the child starts with it free; `in_child`
// (when given) runs in the child under it first. Between the fork's handlers the forking thread
// takes no signal: a handler's call into the hook would wait for the lock the fork holds.
template <pthread_mutex_t* M, void (*InChild)() = nullptr>
class held_across_fork {
 public:
  held_across_fork() { pthread_atfork(prepare, after, child); }

 private:
  static void prepare() {
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask);
    lock_mutex(M);
    s_mask = mask;  // set under the lock
  }
  static void after() {
    sigset_t mask = s_mask;
    unlock_mutex(M);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
  static void child() {
    if constexpr (InChild != nullptr) InChild();
    after();
  }
  static inline sigset_t s_mask;  // the forking thread's mask while the fork holds M
};

// ---- which socket a number holds ----
// The kernel's name for the socket at `fd` (SO_COOKIE): the same for every descriptor of it, and
// never another socket's for as long as the system runs. 0 when `fd` holds no socket (or none).
// What the hook keeps at a number names its socket so, and a use that would cost data if the
// program had put another file there meanwhile (where the hook did not see it) looks first.
uint64_t cookie_of(int fd);
// `fd` still holds the socket of the cookie `name` (0 names none).
inline bool holds(int fd, uint64_t name) { return name != 0 && cookie_of(fd) == name; }

// ---- the hook's own descriptors ----
// One of the hook's own descriptors (a connection to the filter): its number now and its socket's
// cookie. While `fd` is not -1 it is in hook_filter.cpp's list of them (under its lock); so it
// lives in static or thread-local storage, never on a stack that a jump out of a signal handler
// could abandon with the record still listed.
struct own_fd {
  int fd = -1;
  uint64_t id = 0;
  own_fd* prev = nullptr;
  own_fd* next = nullptr;
};

// ---- calls in progress ----
// A hooked call may never return: a signal handler that interrupted it may jump out of it
// (siglongjmp out of a blocking connect is a common time-out), and a thread may be cancelled in
// it. Whatever such a call held must not hold up any other call, so what a call holds across a
// wait or a point where a handler may run is its own, noted in a record of the thread's
// (call_frame, one per call in progress, innermost last) rather than on its stack: the call lets it
// go as it ends; a record whose call was abandoned is let go by the thread's next hooked call that
// finds it so (a call from as high up the same stack as the abandoned one's), or when the thread
// ends. A later call deeper in the stack cannot tell an abandoned call from one a handler it runs
// in interrupted: it leaves the record be and goes on without what it holds. Being
// cancelled needs nothing else: the hook is built without exceptions, so an unwind passes its
// frames wherever a signal interrupted them, and runs no code of the hook's.
struct scratch;
constexpr int kMaxAnnounced = 8;  // numbers one call announces at a time (free_after)
struct call_frame {
  uintptr_t sp;          // where the call's frame is (stacks grow down)
  int cancel_type;       // the thread's cancel type when the call began
  uint8_t kept_scratch;  // the thread's scratch is this call's
  uint8_t asked;         // its request on `conn` waits for a reply
  uint32_t request_op;
  uint64_t request_seq;
  uint64_t decided;      // a TCP connection the filter decided for it that the kernel has not begun
  own_fd conn;           // its connection to the filter (the thread's, taken for its request, or new)
  scratch* mapped;       // a scratch mapped for it
  uint8_t announced_count;  // numbers it is to free after the numbers lock (free_after)
  int announced[kMaxAnnounced];
};
constexpr int kMaxFrames = 16;  // far more calls than handlers nest; beyond, the records are stale
struct call_stack {
  int depth;
  call_frame frames[kMaxFrames];
};
// In the program's static TLS (the library is preloaded): reaching it takes no call.
extern constinit thread_local call_stack t_calls __attribute__((tls_model("initial-exec")));
// The innermost call's record on this thread; null outside any.
inline call_frame* current_frame() {
  call_stack& c = t_calls;
  return c.depth > 0 ? &c.frames[c.depth - 1] : nullptr;
}
// Lets go what the calls of this thread whose records sit above `sp` on the same stack hold (they
// were abandoned); `type` becomes the cancel type the outermost of them found. The depth left.
int settle_frames(uintptr_t sp, int& type);
// Lets go what the records from `from` up hold (the thread ends, or they were abandoned).
void release_frames(int from);

// A hooked call in progress while one lives: its record, and cancellation deferred (a cancel
// acts at the hook's cancellation points, which are the program's calls', and as it ends).
// Keeps errno.
class call_scope {
 public:
  __attribute__((always_inline)) call_scope() {
    int type = PTHREAD_CANCEL_DEFERRED;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
    call_stack& c = t_calls;
    int d = c.depth;
    if (d > 0) d = settle_frames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), type);
    // Made in place: an assignment would build the record on this frame first and copy it.
    call_frame& f = *::new (&c.frames[d]) call_frame{};
    f.sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    f.cancel_type = type;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the record is whole before it counts
    c.depth = d + 1;
    m_index = d;
  }
  __attribute__((always_inline)) ~call_scope() {
    call_stack& c = t_calls;
    // A call above this one that never returned (a handler jumped within itself out of it).
    if (c.depth > m_index + 1) {
      int saved = errno;
      release_frames(m_index + 1);
      errno = saved;
    }
    int type = c.frames[m_index].cancel_type;
    c.depth = m_index;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Back as it was: a cancel pending acts here when it was asynchronous.
    if (type != PTHREAD_CANCEL_DEFERRED) pthread_setcanceltype(type, nullptr);
  }
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;

 private:
  int m_index;
};

// ---- settings, the clock and the log ----
int64_t now_ms();         // the monotonic clock
// A setting in milliseconds from the environment variable `name` (`fallback` when unset or not
// above 0), read once into `slot` without a lock or a guarded static (see REAL).
inline int setting_ms(std::atomic<int>& slot, const char* name, int fallback) {
  int n = slot.load(std::memory_order_relaxed);
  if (n == 0) {
    const char* t = getenv(name);
    n = t ? atoi(t) : 0;
    if (n <= 0) n = fallback;
    slot.store(n, std::memory_order_relaxed);
  }
  return n;
}
int filter_timeout_ms();  // KESTRUN_HOOK_FILTER_TIMEOUT_MS, default 5000
int request_ceiling_ms();  // KESTRUN_HOOK_REQUEST_CEILING_MS, default 60000
int lookup_timeout_ms();  // KESTRUN_HOOK_DNS_TIMEOUT_MS, default 3000
// Writes "nfhook: <text>" to standard error once per process for each `which` flag.
void log_once(std::atomic<pid_t>& which, const char* text);

// ---- room for a datagram ----
// The calls that gather, read or copy a datagram do it in a `scratch`, never on the heap: they are
// async-signal-safe, and a signal handler may interrupt its thread inside malloc. A thread keeps
// its own from call to call (mapped at its first use, let go when the thread ends), so the usual
// path makes no system call for it; a call that finds its thread's in use (a signal handler's,
// in the middle of one of its thread's calls) maps one for itself and lets it go at its end.
constexpr size_t kScratchBytes = 65536;  // more than any datagram (a UDP length has 16 bits)
struct scratch {
  iovec pieces[UIO_MAXIOV];
  char bytes[kScratchBytes];
  char copy[kScratchBytes];
};
// The calling thread's scratch while one lives; get() is null without memory.
class thread_scratch {
 public:
  thread_scratch();
  ~thread_scratch();
  thread_scratch(const thread_scratch&) = delete;
  thread_scratch& operator=(const thread_scratch&) = delete;
  scratch* get() const { return m_scratch; }

 private:
  scratch* m_scratch = nullptr;
  std::atomic<bool>* m_kept_busy = nullptr;  // the thread's own, in use while this lives; else mapped for it
  call_frame* m_frame;  // the record of the call it is for, which notes it
};

// ---- slots by descriptor number ----
// A slot for every descriptor number the kernel can give (0 to INT_MAX), in pages made on first
// use and never freed: a slot once found stays valid, and reading one takes no lock. Slots start
// zero. `T` is a std::atomic. Constant-initialized, so usable before any constructor has run.
// Pages are mapped, not allocated: a signal handler's close or dup may make one, also while its
// thread is inside malloc.
template <typename T>
class fd_slots {
 public:
  // The slot of `fd`; null for a negative `fd`, or when its page was never made.
  T* find(int fd) const {
    if (fd < 0) return nullptr;
    T* page = m_pages[static_cast<unsigned>(fd) >> kPageBits].load(std::memory_order_acquire);
    return page ? &page[static_cast<unsigned>(fd) & (kPage - 1)] : nullptr;
  }
  // The slot of `fd`, its page made when missing; null for a negative `fd` or without memory.
  T* make(int fd) {
    if (T* slot = find(fd)) return slot;
    if (fd < 0) return nullptr;
    auto& where = m_pages[static_cast<unsigned>(fd) >> kPageBits];
    void* mapped = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    T* fresh = static_cast<T*>(mapped);
    for (uint64_t i = 0; i < kPage; ++i) new (&fresh[i]) T();
    T* expected = nullptr;
    if (!where.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
      munmap(mapped, kPageBytes);  // another was first
    return find(fd);
  }
  // Calls `f(fd, slot)` for each slot from `first` to `last` (inclusive) whose page exists.
  template <typename F>
  void each(unsigned first, unsigned last, F f) const {
    if (last > kMaxNumber) last = kMaxNumber;
    for (uint64_t fd = first; fd <= last;) {
      T* page = m_pages[fd >> kPageBits].load(std::memory_order_acquire);
      uint64_t page_end = (fd | (kPage - 1)) < last ? (fd | (kPage - 1)) : last;
      if (page)
        for (; fd <= page_end; ++fd) f(static_cast<int>(fd), page[fd & (kPage - 1)]);
      fd = page_end + 1;
    }
  }

 private:
  static constexpr unsigned kPageBits = 14;
  static constexpr uint64_t kPage = uint64_t{1} << kPageBits;
  static constexpr size_t kPageBytes = sizeof(T) * kPage;
  static constexpr unsigned kMaxNumber = 0x7FFFFFFF;
  std::atomic<T*> m_pages[(uint64_t{kMaxNumber} + 1) >> kPageBits] = {};
};

// ---- the descriptor table (hook_table.cpp) ----
struct table_entry;
constexpr int kV6LoopbackPorts = 8;  // ports of 127.0.0.1 an IPv6 socket remembers sending to as ::1
enum kind : uint8_t { k_none = 0, k_tcp = 1, k_udp = 2, k_icmp = 3, k_icmp6 = 4 };

// A socket address of either internet family, in no more room than that takes (a socket's state
// is copied on the stack of every call, also in a handler on a small alternate stack).
union inet_address {
  sockaddr_in in;
  sockaddr_in6 in6;
};
// `len` bytes of `from` (an internet address) into `to`.
inline void keep_address(inet_address& to, const sockaddr_storage& from, socklen_t len) {
  to = inet_address{};
  memcpy(&to, &from, len < sizeof to ? len : sizeof to);
}

// What the hook knows of one open socket; every number of it in the process shares it.
struct sock_state {
  uint8_t kind;
  uint8_t known;        // UDP/ICMP: the filter feeds it (datagrams arrive framed)
  uint8_t vconnected;   // UDP: connected virtually to `peer`
  uint8_t has_peer;     // getpeername answers `peer`
  uint8_t filtered;     // TCP: the filter watches the connection
  uint8_t ip_options_len;  // ICMP: IP options of its echo requests (a multiple of 4, at most 40)
  uint8_t domain;       // the socket's family (AF_INET, AF_INET6, ...) once it is named (and of a kind alone)
  uint64_t id;          // TCP: the filter's connection id
  // The socket's cookie (cookie_of), which the state is of: taken as the state is made (0 while the
  // hook knows no more than a kind); a UDP/ICMP socket's name in requests.
  uint64_t name;
  uint64_t secret;      // UDP/ICMP: what the filter's deliveries to it carry
  sockaddr_in delivery;  // UDP/ICMP: where the filter's deliveries come from
  inet_address peer;    // in the socket's family, `peer_len` bytes
  socklen_t peer_len;
  inet_address target;  // TCP: where the connect really went (`target_len` bytes)
  socklen_t target_len;
  uint8_t ip_options[40];
  // TCP: a non-blocking connect said EINPROGRESS without reaching the filter (it did not answer):
  // the connect has failed, with `pending_error` for SO_ERROR (0 once read there).
  uint8_t connect_failed;
  int pending_error;
  // IPv6 UDP: the ports (network order, 0 for none) of 127.0.0.1 its latest send to which was
  // spelled ::1 (carried as 127.0.0.1): a reply from one shows as ::1, from any other port of
  // 127.0.0.1 v4-mapped, as the kernel shows each the spelling it was sent to. The oldest makes way.
  uint16_t v6_loopback_ports[kV6LoopbackPorts];
  uint8_t v6_loopback_next;
  // SO_LINGER is on with a time (set through the hook, or taken from the listener at accept): the
  // kernel's call that drops the socket's last descriptor may block.
  uint8_t lingers;
};

// A copy of the state of `fd` (all zero when the hook knows nothing of it; a kind alone has its
// kind and family). Takes no lock.
sock_state snapshot(int fd);
// The socket at `fd` named, for a call whose snapshot of it is `e` (a kind alone, or nothing): its
// cookie read first, then its family and kind checked of that socket (a kind alone is checked to
// be what the socket there is, and one it is not is looked at afresh). Nothing is stored: the
// call's later steps make the state from it (update_named). All zero when the number holds no
// socket; a socket the hook does not act on has its name and family, and kind k_none.
sock_state identify(int fd, const sock_state& e);
// Changes the state of `fd` (made when there is none) under the table's lock: `f` must not block.
// Readers see the state as it was before or after, never half changed. A state made here is named
// by the socket the number holds (identify), and is the one the process has of that socket when
// another number holds it already; none is made for a number that holds no socket.
template <typename F>
void update(int fd, F f);
// As update, for a later step of a call that began with `fd` known to the hook (a state or a kind
// there) and may have waited since: it changes only a socket still there, and makes no state for
// a number closed meanwhile. With `name` (not 0), only the socket of that name: the one the call
// began with, not another made at its number since (whose state is made when it has none).
template <typename F>
void update_known(int fd, uint64_t name, F f);
// As update_known for the socket `id` names (identify, at the start of the call): when the number
// has no state yet, it is made from `id`, without another look.
template <typename F>
void update_named(int fd, const sock_state& id, F f);
// `fd` is a new socket (socket, accept, one received in a message): a fresh state of that kind and
// family (`domain`). True with the state that a socket closed where the hook did not see it left at
// the number, when that was its last descriptor (the caller ends it).
bool reset(int fd, kind k, int domain, sock_state& stale);
// `fd`, reset just now, came in a message (SCM_RIGHTS): when the process knows its socket (another
// number holds it), the number shares that state; a datagram socket new to it is known as one.
void joined(int fd);
// `to` is now a copy of `from` (dup family). When `to` held the last reference of another socket,
// its state goes into `closed` and true is returned (the caller tells the filter).
bool share(int from, int to, sock_state& closed);
// `fd` is being closed: true with the state when it was the last descriptor of its socket. With
// `name`, only the state of the socket of that name.
bool forget(int fd, sock_state& closed, uint64_t name = 0);
// `first`..`last` are being closed: the entries whose last descriptor was among them, chained
// (not on the heap: close_range and closefrom may run in a signal handler) for end_closed. The
// number of each such socket that lingers, where its last descriptor goes, into `lingering`
// (lowest first, how many into `found`); once `room` are found, the range ends at the last of them
// (`last` moves there) and the numbers after it are left as they were.
table_entry* forget_range(unsigned first, unsigned& last, int* lingering, int& found, int room);
// Calls `ended` with the state of each entry forget_range chained (no lock held), then lets them go.
void end_closed(table_entry* chain, void (*ended)(const sock_state&));
// `fd`, the UDP/ICMP socket `id` names that the hook is about to ask the filter about, is fed by
// the filter from now on: its receives take only the filter's deliveries (one read before a reply
// names their address and secret waits for that reply, as long as the filter may answer), also when
// the request times out and the filter delivers late. Only the filter's going away ends that. A
// number whose socket was closed meanwhile is left as it is.
void mark_fed(int fd, const sock_state& id);
// Quick looks without the lock, for read and write of every descriptor, and dup2 and dup3.
bool quick_fed(int fd);
bool quick_vconnected(int fd);
bool quick_datagram(int fd);  // a UDP or ICMP datagram socket, fed or not
bool quick_lingers(int fd);

// The state of `fd` into `e` for a call about to act on it, checked against the socket the number
// holds now (a look at its cookie; a socket the hook knew by kind alone is named first): true when
// it is that socket's. A state whose socket is gone (the program closed the number where the hook
// did not see it, and another file or none is there now) is dropped, ending for the filter as at
// its last close, and `e` is all zero: the call is the program's own.
bool current_state(int fd, sock_state& e);
// The program's receive of a message went to the kernel: the descriptors its SCM_RIGHTS messages
// brought are new at their numbers, whatever the hook kept there (a socket the process holds at
// another number shares its state with them, joined).
void received_descriptors(msghdr* msg);

// ---- receiving (hook_receive.cpp) ----
// The socket named `socket` has ended: what its receives kept for one another goes.
void forget_received(uint64_t socket);
// What a datagram shaped as the filter's (a delivery, or an announcement when `announcement`)
// from `sender` is, on the datagram socket `e` names (at `fd`; the receive's `flags`) that the hook
// does not know as fed: the filter feeds the socket (it came from another holder of it, exec or
// SCM_RIGHTS, and the process now shares its endpoint: fed from now on), it is the filter's
// nonetheless (from its delivery address: dropped), or it is the program's. Asks the filter.
enum class joining { fed, filters, program };
joining join_filter(int fd, const sock_state& e, int flags, const sockaddr_in& sender, bool announcement);

// ---- the connection to the filter (hook_filter.cpp) ----
// unresponsive: the filter is known not to answer, and the caller may not wait (nothing was asked).
enum class answer { ok, no_filter, timed_out, unresponsive };
// How a request is asked.
struct ask_options {
  // False for a non-blocking socket's call: unresponsive at once while the filter is known not to
  // answer.
  bool may_wait = true;
  // A UDP/ICMP socket the request is about: fed by the filter (mark_fed) from the moment the
  // request can reach it, before it goes out (-1: none); `named` is that socket as the call named
  // it (identify), for the state made then.
  int feeds = -1;
  const sock_state* named = nullptr;
};
// One request and its reply, waiting as long as the filter answers anything, up to
// request_ceiling_ms; timed_out once nothing has come from it for filter_timeout_ms, or at the
// ceiling (a signal does not end the wait). The request's data come in `pieces` pieces of `data`
// (at most 2; none: null, 0). Keeps errno. A request the hook gives up on is withdrawn: the filter
// never carries it out (or, when its reply came just then, the answer is ok after all). A
// cancellation point: a cancel pending ends the thread before anything is asked. Called inside a
// call_scope, whose record notes the request while it waits.
answer ask(nfapi::hook::request rq, const iovec* data, int pieces, nfapi::hook::reply& rp, std::string* text = nullptr,
           ask_options o = {});
// The filter is known not to answer (a request timed out, no reply since): a call that may not
// wait would get answer::unresponsive unless a reply has come meanwhile.
bool filter_unanswering();
// A call of the thread's waits for the filter's reply to its request now (a signal handler's call
// finds its thread asking).
bool in_request();
// A notice that needs no reply; never waits (dropped when the filter cannot take it now). Runs
// whole in a quiet stretch.
void tell(nfapi::hook::request rq);
// The program's calls that free descriptor numbers (close, close_range, closefrom, dup2, dup3)
// decide while a `freeing` lives, a quiet stretch: meanwhile the hook makes no descriptor of its
// own, so a number such a call frees is never one of the hook's when it keeps off those that
// own_number and next_own name. A kernel call that may block (a close, or one that drops a socket
// that lingers) runs after the `freeing`, with the program's signal mask, its number announced by
// free_after. `exclusive` (dup2, dup3, which may move one of the hook's): no other such call
// decides meanwhile either. Meanwhile the caller takes no lock of the table and makes no request
// (ask, tell).
class freeing {
 public:
  explicit freeing(bool exclusive);
  ~freeing();
  freeing(const freeing&) = delete;
  freeing& operator=(const freeing&) = delete;

 private:
  quiet_stretch m_quiet;
  bool m_exclusive;
};
// While a `freeing` lives: `fd` is one of the hook's own descriptors, checked (one the program
// closed or reused behind the hook's back is not, and is forgotten).
bool own_number(int fd);
// While a `freeing` lives: the lowest of the hook's own descriptors from `first` to `last` (-1: none).
int next_own(unsigned first, unsigned last);
// While a `freeing` lives: the caller frees `fd` after it (a kernel call that may block), and
// calls freed(fd) once that call has returned. Until then the hook makes no descriptor at that
// number, so the call cannot free one of the hook's, however the program's threads race on the
// number (two closing it at once). At most kMaxAnnounced at a time per call, noted in its record:
// a call that never returns here (a jump out of a handler, a cancel) has them let go with it.
void free_after(int fd);
void freed(int fd);
// What move_own did: the hook's connection, the socket `id` (its cookie), that was at `from` (-1:
// none) is now at `to` (-1: given up, no number being free).
struct own_move {
  int from = -1;
  int to = -1;
  uint64_t id = 0;
};
// While an exclusive `freeing` lives: when `fd` is one of the hook's own, its connection moves to
// another number (above the standard descriptors; with none free, the hook gives it up), so that
// `fd` may become a copy of the program's.
own_move move_own(int fd);
// While the same `freeing` lives: the program's call after move_own failed and left `m.from` as
// it was, so the connection goes back there (one given up is closed there): the failed call
// changed nothing the program sees, and left no copy of the connection open.
void move_back(const own_move& m);
// The caller is a child that shares the program's memory (vfork, or a clone without fork's
// handlers): the hook's state is the program's, so its closes and copies of descriptors go
// straight to the kernel and change nothing the program relies on.
bool in_shared_child();

// ---- a connect handed to a local service (hook_check.cpp) ----
// Before the kernel's connect of `fd` that the filter sent to a local service (reply.check): the
// connection is made by the connect itself, not deferred to the first write.
void before_checked_connect(int fd);
// After it (`rc` and `err` what the kernel's connect of the socket `name` returned): waits for
// the connection to be made, a non-blocking one too (up to the filter time-out), and has the
// filter look at the socket that took it (op_tcp_check). What the connect returns: the kernel's
// answer when the connection may be used, or was never made; -1 with ECONNREFUSED (ETIMEDOUT: not
// made in time) once it is reset, when another account's socket took it or nobody can tell.
int checked_connect(int fd, uint64_t name, const nfapi::hook::reply& rp, int rc, int err, bool blocking);

// ---- addresses (hook_address.cpp) ----
// The filter's 28-byte form (family 2 or 23, port, address) and back.
void to_nf(const sockaddr* a, uint8_t out[kAddressLength]);
socklen_t from_nf(const uint8_t* a, sockaddr_storage& out);
bool is_loopback(const sockaddr* a);
int sock_type(int fd);
int sock_domain(int fd);
int sock_protocol(int fd);
// A caller's destination for the socket `fd` of `domain` and `type`, checked as the kernel checks it and
// copied in the socket's own family (an IPv4 address on an IPv6 UDP socket becomes v4-mapped):
// 0, or the errno the kernel gives (EINVAL for a bad length, EAFNOSUPPORT for a foreign family).
// `for_send`: an IPv4 UDP socket reads AF_UNSPEC as AF_INET, as the kernel does for sendto.
int take_destination(int fd, int domain, int type, const sockaddr* a, socklen_t len, bool for_send, sockaddr_storage& out,
                     socklen_t& out_len);

// ---- name look-ups (hook_resolve.cpp) ----
// Sends `query` (a DNS message) to the machine's DNS server through the filter and waits for the
// answer that matches it (id, question, source). With `over_tcp`, an answer with TC is asked for
// again over TCP (the filter's connection to the same address and port), and *over_tcp becomes
// true; that exchange failing fails the look-up, as in glibc's resolver.
enum class lookup { ok, no_filter, timed_out, no_answer };
lookup dns_exchange(const std::string& query, std::string& answer, bool* over_tcp = nullptr);

// ---- the table's template ----
// In a quiet stretch: locks the table, the state of `fd` into `now`; null (unlocked) for an
// untracked fd, or one the update may not change: with `fresh` false, a number with nothing known
// there; with `name` (not 0), one that is not the socket of that name (update_known). A state made
// for the socket of that name is made from `id` when it names it (update_named).
table_entry* entry_for_update(int fd, sock_state& now, bool fresh, uint64_t name, const sock_state* id = nullptr);
void finish_update(table_entry* e, const sock_state& s);  // stores `s`, refreshes the quick looks, unlocks

// update and update_known: `f` changes the state of `fd` when entry_for_update finds one to change.
template <typename F>
void change_state(int fd, bool fresh, uint64_t name, F f, const sock_state* id = nullptr) {
  quiet_stretch quiet;
  sock_state s;
  if (table_entry* e = entry_for_update(fd, s, fresh, name, id)) {
    f(s);
    finish_update(e, s);
  }
}

template <typename F>
void update(int fd, F f) {
  change_state(fd, true, 0, f);
}

template <typename F>
void update_known(int fd, uint64_t name, F f) {
  change_state(fd, false, name, f);
}

template <typename F>
void update_named(int fd, const sock_state& id, F f) {
  if (id.name != 0) change_state(fd, false, id.name, f, &id);
}

}  // namespace nfhook

// ---- the interposed calls ----
// Each call a signal handler may make (the socket calls, descriptor copies and closes) is exported
// by hook_entry.cpp, which runs its body here, `nfhook_<name>`, inside a call_scope, and by nothing
// else: X(return type, name, parameters, arguments). fcntl and fcntl64 (variadic) and closefrom
// (void) are written out there.
#define NFHOOK_CALLS(X)                                                                                      \
  X(int, socket, (int domain, int type, int protocol), (domain, type, protocol)) \
  X(int, accept, (int fd, sockaddr* addr, socklen_t* len), (fd, addr, len)) \
  X(int, accept4, (int fd, sockaddr* addr, socklen_t* len, int flags), (fd, addr, len, flags)) \
  X(int, connect, (int fd, const sockaddr* addr, socklen_t len), (fd, addr, len)) \
  X(int, setsockopt, (int fd, int level, int name, const void* value, socklen_t len), (fd, level, name, value, len)) \
  X(int, getsockopt, (int fd, int level, int name, void* value, socklen_t* len), (fd, level, name, value, len)) \
  X(int, getpeername, (int fd, sockaddr* addr, socklen_t* len), (fd, addr, len)) \
  X(ssize_t, sendto, (int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen), (fd, buf, len, flags, addr, alen)) \
  X(ssize_t, send, (int fd, const void* buf, size_t len, int flags), (fd, buf, len, flags)) \
  X(ssize_t, write, (int fd, const void* buf, size_t len), (fd, buf, len)) \
  X(ssize_t, sendmsg, (int fd, const msghdr* msg, int flags), (fd, msg, flags)) \
  X(int, sendmmsg, (int fd, mmsghdr* vec, unsigned int vlen, int flags), (fd, vec, vlen, flags)) \
  X(ssize_t, writev, (int fd, const iovec* iov, int count), (fd, iov, count)) \
  X(ssize_t, recvmsg, (int fd, msghdr* msg, int flags), (fd, msg, flags)) \
  X(int, recvmmsg, (int fd, mmsghdr* vec, unsigned int vlen, int flags, timespec* timeout), (fd, vec, vlen, flags, timeout)) \
  X(ssize_t, recvfrom, (int fd, void* buf, size_t len, int flags, sockaddr* addr, socklen_t* alen), (fd, buf, len, flags, addr, alen)) \
  X(ssize_t, recv, (int fd, void* buf, size_t len, int flags), (fd, buf, len, flags)) \
  X(ssize_t, read, (int fd, void* buf, size_t len), (fd, buf, len)) \
  X(ssize_t, readv, (int fd, const iovec* iov, int count), (fd, iov, count)) \
  X(int, dup, (int fd), (fd)) \
  X(int, dup2, (int fd, int to), (fd, to)) \
  X(int, dup3, (int fd, int to, int flags), (fd, to, flags)) \
  X(int, close, (int fd), (fd)) \
  X(int, close_range, (unsigned int first, unsigned int last, int flags), (first, last, flags))
#define NFHOOK_DECLARE_BODY(ret, name, params, args) extern "C" ret nfhook_##name params;
NFHOOK_CALLS(NFHOOK_DECLARE_BODY)
#undef NFHOOK_DECLARE_BODY
extern "C" int nfhook_fcntl(int fd, int cmd, void* arg);
extern "C" int nfhook_fcntl64(int fd, int cmd, void* arg);
extern "C" void nfhook_closefrom(int lowfd);

