// The connection to the packet filter: each thread that asks has a connection of its own (so no
// thread ever waits behind another's request, and no lock is held while one waits), and the
// process holds one more, opened first and used for nothing but greetings, so the filter keeps
// the process's sockets while any thread lives. The first thread that needs that one makes and
// greets it under a lock, without waiting for the greeting's reply, so a burst of threads asking at
// once puts one before the filter and no thread waits for another's making. A late reply is told
// apart by its sequence number and skipped. A forked child closes what it inherited and connects as
// itself.
//
// A request waits for its reply as long as the filter answers: a filter busy deciding other calls
// is not a stalled one. The wait ends for a time-out only once nothing at all has come from the
// filter, on any of the process's connections, for the filter time-out; when nothing has come for
// half of it, the waiting thread greets the filter on the held connection, and the filter answers
// greetings without its handler. However busy the filter, a request waits no longer than its
// ceiling. A signal does not end the wait (the program's handler runs, and the wait goes on).
// Calls that must not wait (a notice, a non-blocking socket's check whether the filter answers
// again) never wait longer than they asked.
//
// A request takes the thread's connection into its call's record and gives it back with the reply.
// A signal handler's call while its thread's call holds it makes another (which the thread keeps,
// the interrupted call's closing as it ends), so neither reads the other's reply; a call a handler
// jumps out of keeps its connection and request to itself while the thread's later calls go on
// over a new one, whatever their place on the stack. What such a call holds is let go by the
// thread's next call from as high up the stack, or as the thread ends (hook_internal.h, calls in
// progress); a thread cancelled while it waits ends there, and what its call held is let go as the
// thread ends.
//
// The hook's own descriptors stay the hook's, at numbers above the standard descriptors (a program
// that closed those makes them anew and expects them back): the program's close of one fails with
// EBADF (it never opened it), close_range and closefrom go around them, and dup2 or dup3 onto one
// moves the hook's connection to another number first, and back when the call fails. The hook
// makes no descriptor while such a call of the program's decides what it frees (g_numbers), nor at
// a number such a call frees after it has let g_numbers go (a close, one that drops a socket that
// lingers: free_after), so none of those calls frees one of the hook's by chance, not even a
// second close of a number that the first has freed. Only the raw system call can close them
// behind the hook's back and let the program reuse the number: so every read, write and close of
// the hook's runs under g_links right after a check of what the number is (its socket's cookie),
// every wait ends in such a check, and a number that is no longer the hook's connection is
// forgotten, never touched again; a lost connection is made anew. (A raw close and a new file at
// the number from another thread between the check and the call still go unseen: nothing of the
// kernel's ties a call to the socket its number held a moment before.)
//
// Once a request has timed out, the filter is known not to answer until a reply comes again: a
// caller that must not wait (a non-blocking socket) is then told so at once and asks nothing. A
// reply to anything shows that the filter answers; the held connection carries a greeting sent
// after the time-out, whose reply, whenever it comes, any thread may read. A request the hook
// gives up on is withdrawn (withdraw): its connection is shut for reading, after which the filter
// cannot queue the reply, and the filter carries a request out only once the reply is queued; so
// the reply is either there to read now (the call succeeds after all) or never carried out. The
// connection is closed after: no later request of that thread waits behind it.
//
// Lock order: g_numbers -> g_links. g_links is held only around calls that never wait. Both are
// taken only in a quiet stretch (hook_internal.h): no signal handler and no cancellation on the
// thread while it holds one, also between a fork's handlers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "hook_internal.h"
#include "numbers_lock.h"

namespace nfhook {

constinit thread_local quiet_state t_quiet __attribute__((tls_model("initial-exec"))) = {};
constinit thread_local call_stack t_calls __attribute__((tls_model("initial-exec"))) = {};

namespace {

// One thread's connection and scratch, in its thread-local storage (nothing a signal handler's
// call could find half made on the heap). Listed in g_head from the thread's first call that needs
// it until the thread ends.
struct link {
  // The thread's connection while none of its calls holds it (a request takes it into its call's
  // record until the reply is read: take_link), under g_links. `pid`: the process it is of.
  own_fd conn;
  pid_t pid = 0;
  // Touched by the thread and its handlers only, as are the fields below but `prev` and `next`.
  uint64_t seq = 0;
  bool listed = false;  // in g_head, and the thread's key names it (set under g_links)
  // The thread is ending: a call after its key's destructor (another key's destructor may make
  // one) goes on a connection and scratch of its own.
  bool ended = false;
  scratch* kept = nullptr;  // the thread's scratch, made at its first use
  std::atomic<bool> kept_busy{false};
  link* prev = nullptr;
  link* next = nullptr;
};

// Initialized without code and with nothing to destroy, in the program's static TLS (the library
// is preloaded): reaching it takes no call that could allocate.
constinit thread_local link t_link __attribute__((tls_model("initial-exec")));

// The hook's descriptors are kept off the standard ones (0 to 2): a program that closed those
// makes them anew and expects the lowest numbers back.
constexpr int kFloor = 3;

constinit numbers_lock g_numbers;
pthread_mutex_t g_links = PTHREAD_MUTEX_INITIALIZER;
link* g_head = nullptr;     // every thread's link, under g_links
own_fd* g_owned = nullptr;  // every descriptor of the hook's, under g_links
own_fd g_anchor;            // the connection held open for the process, under g_links
pid_t g_anchor_pid = 0;
uint64_t g_anchor_seq = 0;    // its last greeting, under g_links
uint64_t g_anchor_probe = 0;  // its greeting whose reply would show the filter answers; 0: none
int64_t g_anchor_probe_sent = 0;  // when that greeting went out (now_ms)
pthread_key_t g_key;  // names a thread's listed link, for thread_ends
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
// The numbers in g_owned, for a look without g_links: set before a number is the hook's and
// cleared after it is not. Read under g_numbers, whose holder sees it exact.
constinit fd_slots<std::atomic<uint8_t>> g_own;
std::atomic<pid_t> g_logged_timeout{0};
std::atomic<pid_t> g_logged_ceiling{0};
// A request timed out and no reply has come since.
std::atomic<bool> g_unanswering{false};
// The latest moment the filter is known to have answered (now_ms): when a reply came on a
// thread's connection, or when a greeting went out that was answered.
std::atomic<int64_t> g_heard{0};
// This process's id when the hook was loaded or last forked (fork's child handler sets it): a
// caller with another id shares this memory without being this process (a vfork child).
std::atomic<pid_t> g_self{0};

void mark_own(int fd, bool own) {
  if (std::atomic<uint8_t>* slot = own ? g_own.make(fd) : g_own.find(fd)) slot->store(own ? 1 : 0, std::memory_order_relaxed);
}

bool marked_own(int fd) {
  std::atomic<uint8_t>* slot = g_own.find(fd);
  return slot && slot->load(std::memory_order_relaxed);
}

// The numbers that a call of the program's frees after letting g_numbers go (free_after): how many
// such calls are yet to free each. Counted up under g_numbers and down without it, so a look on
// the hook's side of it sees every such call that has not freed its number yet (and maybe one
// that just has, which only costs the hook another number).
constinit fd_slots<std::atomic<uint32_t>> g_freed_later;

// `fd` is freed (free_after) as far as the hook is concerned.
void unannounce(int fd) {
  if (std::atomic<uint32_t>* slot = g_freed_later.find(fd)) slot->fetch_sub(1, std::memory_order_relaxed);
}

bool freed_later(int fd) {
  std::atomic<uint32_t>* slot = g_freed_later.find(fd);
  return slot && slot->load(std::memory_order_relaxed) != 0;
}

// The filter answered at `when` (or later).
void heard(int64_t when) {
  int64_t seen = g_heard.load(std::memory_order_relaxed);
  while (seen < when && !g_heard.compare_exchange_weak(seen, when, std::memory_order_relaxed)) {
  }
}

// Appends `text` to the `at` bytes of `line` (room for `size`), cut where it does not fit: the new
// length. Log lines are made this way, not on the heap.
size_t append(char* line, size_t size, size_t at, const char* text) {
  for (; *text && at < size; ++text) line[at++] = *text;
  return at;
}

size_t append_decimal(char* line, size_t size, size_t at, int n) {
  char digits[12];
  int i = sizeof digits;
  digits[--i] = '\0';
  unsigned u = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
  do digits[--i] = static_cast<char>('0' + u % 10);
  while ((u /= 10) != 0);
  if (n < 0) digits[--i] = '-';
  return append(line, size, at, digits + i);
}

using links_held = held<&g_links>;  // g_links held, in a quiet stretch, while it lives

// Under g_links: `h` (not listed) is now the hook's descriptor `fd`, the socket `id`.
void adopt_locked(own_fd& h, int fd, uint64_t id) {
  mark_own(fd, true);
  h.fd = fd;
  h.id = id;
  h.prev = nullptr;
  h.next = g_owned;
  if (g_owned) g_owned->prev = &h;
  g_owned = &h;
}

// Under g_links: `h` is no descriptor of the hook's any more (nothing is closed).
void forget_locked(own_fd& h) {
  if (h.fd < 0) return;
  if (h.prev) h.prev->next = h.next;
  if (h.next) h.next->prev = h.prev;
  if (g_owned == &h) g_owned = h.next;
  mark_own(h.fd, false);
  h.fd = -1;
  h.prev = h.next = nullptr;
}

// Under g_links: the hook's descriptor recorded in `from` is recorded in `to` (without one) from
// now on. Its number stays marked the hook's throughout.
void hand_over_locked(own_fd& from, own_fd& to) {
  to = from;
  if (to.prev) to.prev->next = &to;
  if (to.next) to.next->prev = &to;
  if (g_owned == &from) g_owned = &to;
  from.fd = -1;
  from.prev = from.next = nullptr;
}

// Under g_links: closes `h` when its number is still the hook's connection, and forgets it.
void close_locked(own_fd& h) {
  REAL(close);
  if (h.fd >= 0 && holds(h.fd, h.id)) real_close(h.fd);
  forget_locked(h);
}

// Under g_links: the hook's descriptor numbered `fd`, checked (one the program closed or reused
// behind the hook's back is forgotten); null when none.
own_fd* find_locked(int fd) {
  for (own_fd* h = g_owned; h; h = h->next) {
    if (h->fd != fd) continue;
    if (holds(fd, h->id)) return h;
    forget_locked(*h);
    return nullptr;
  }
  return nullptr;
}

void close_own(own_fd& h) {
  links_held held;
  close_locked(h);
}

// One of the hook's descriptors on the stack of a caller that runs whole in a quiet stretch (no
// handler can jump out of it and leave the record listed): closed when the caller leaves.
struct scoped_own : own_fd {
  scoped_own() = default;
  ~scoped_own() { close_own(*this); }
  scoped_own(const scoped_own&) = delete;
  scoped_own& operator=(const scoped_own&) = delete;
};

// A connection in a call's record, closed when the call leaves (an abandoned call's, when its
// record is let go).
class own_until_return {
 public:
  explicit own_until_return(own_fd& h) : m_h(h) {}
  ~own_until_return() {
    // Nothing held (the connection went back to the thread): no lock to take. Another thread may
    // only forget it meanwhile.
    if (__atomic_load_n(&m_h.fd, __ATOMIC_RELAXED) >= 0) close_own(m_h);
  }
  own_until_return(const own_until_return&) = delete;
  own_until_return& operator=(const own_until_return&) = delete;

 private:
  own_fd& m_h;
};

// Runs `io(fd)`, a call that never waits, on the hook's descriptor `h` under g_links when its
// number is still the hook's connection. False, without running it, when `h` has no descriptor or
// the program closed the number behind the hook's back (then `h` is forgotten).
template <typename F>
bool on_own(own_fd& h, F io) {
  links_held held;
  bool ours = h.fd >= 0 && holds(h.fd, h.id);
  if (ours)
    io(h.fd);
  else
    forget_locked(h);
  return ours;
}

void unlink_locked(link* l) {
  if (l->prev) l->prev->next = l->next;
  if (l->next) l->next->prev = l->prev;
  if (g_head == l) g_head = l->next;
  l->prev = l->next = nullptr;
}

void thread_ends(void* p) {
  auto* l = static_cast<link*>(p);
  release_frames(0);  // calls the thread never came back from (it was cancelled in one, say)
  {
    links_held held;
    unlink_locked(l);
    l->listed = false;
    l->ended = true;
    if (l->pid == getpid())
      close_locked(l->conn);
    else
      forget_locked(l->conn);
  }
  if (l->kept) munmap(l->kept, sizeof(scratch));
  l->kept = nullptr;
}

// Made when the library loads, before the program makes keys of its own: glibc keeps a thread's
// first keys in the thread's descriptor, and allocates room for later ones at their first use in
// a thread, which may be a signal handler's call.
void make_key() { pthread_key_create(&g_key, thread_ends); }
__attribute__((constructor)) void make_key_at_load() { pthread_once(&g_key_once, make_key); }

link* this_thread() {
  link* l = &t_link;
  if (!l->listed && !l->ended) {
    pthread_once(&g_key_once, make_key);
    links_held held;  // a signal handler on this thread finds the link listed, or not begun
    if (!l->listed) {
      if (pthread_setspecific(g_key, l) == 0) {
        l->next = g_head;
        if (g_head) g_head->prev = l;
        g_head = l;
        l->listed = true;
      } else {
        l->ended = true;  // nothing would unlist it when the thread ends: its calls go as an ending thread's
      }
    }
  }
  return l;
}

scratch* map_scratch() {
  void* mapped = mmap(nullptr, sizeof(scratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<scratch*>(mapped);
}

// Reads the replies waiting on the held connection: greetings answered show the filter answers.
void hear_anchor();

// Under g_links: the held connection is this process's (`me`) and still the hook's (a number the
// program closed behind the hook's back is forgotten).
bool anchor_ours_locked(pid_t me = getpid());

// What a wait for the filter may take. It goes past `deadline` only while the filter answers
// anything (`while_answering`: a filter busy deciding other calls is not a stalled one), and never
// past `ceiling`, a generous bound on one request however busy the filter. A signal does not end
// it: the program's handler runs and the wait goes on, as the kernel's call it stands in for
// would not have failed with EINTR either (a UDP send never waits; a connect's decision is not the
// kernel's wait for the peer).
struct wait_rules {
  int64_t deadline = 0;
  int64_t ceiling = 0;
  bool while_answering = false;

  // For a call that must not wait: one look, now.
  static wait_rules none() {
    int64_t now = now_ms();
    return {now, now, false};
  }
  // For a request whose caller waits for its reply.
  static wait_rules request() {
    int64_t now = now_ms();
    return {now + filter_timeout_ms(), now + request_ceiling_ms(), true};
  }
};

// How long a wait for the filter may go on, as its rules say: past their deadline only while the
// filter has answered anything within the last time-out, and never past their ceiling. When
// nothing has been heard for half a time-out, a greeting goes out on the held connection; while
// one is outstanding, `anchor` is that connection's number, for the caller to watch (else -1).
// Under g_links.
int64_t wait_limit_locked(const wait_rules& w, int& anchor);

// Where a wait for the hook's descriptor goes next: its number when last looked at, the wait's
// limit (wait_limit_locked) and the held connection to watch for a greeting's reply (-1: none).
struct wait_plan {
  int fd = -1;
  int anchor = -1;
  int64_t limit = 0;
};

// As on_own, and in the same stretch under g_links the plan of a wait for `h` that follows (each
// quiet stretch costs system calls: these run for every request).
template <typename F>
bool on_own_planned(own_fd& h, F io, const wait_rules& w, wait_plan& plan) {
  links_held held;
  if (h.fd < 0 || !holds(h.fd, h.id)) {
    forget_locked(h);
    return false;
  }
  io(h.fd);
  plan.fd = h.fd;
  plan.limit = wait_limit_locked(w, plan.anchor);
  return true;
}

// A new descriptor of the hook's, `fd`, at a number it may keep: at or above kFloor (it stays
// below only when no number is free up there), and none that a call of the program's is yet to
// free (that call would close it, and the hook would read and write what the program opens there
// next): -1, `fd` closed, when no other is free. Under g_numbers, on the hook's side or alone:
// no call of the program's frees a number meanwhile, nor says it will.
int above_floor(int fd) {
  REAL(fcntl);
  REAL(close);
  if (fd < 0 || (fd >= kFloor && !freed_later(fd))) return fd;
  for (int from = kFloor;;) {
    int copy = real_fcntl(fd, F_DUPFD_CLOEXEC, from);
    if (copy < 0) break;
    if (!freed_later(copy)) {
      real_close(fd);
      return copy;
    }
    real_close(copy);  // left to the call that frees it
    from = copy + 1;
  }
  if (!freed_later(fd)) return fd;
  real_close(fd);
  return -1;
}

// Whether the filter's socket is there to connect to (one look, no descriptor): a program that
// runs without a filter finds out this way on every call that would ask it.
bool filter_socket_exists() {
  char path[sizeof(sockaddr_un::sun_path)];
  if (nfapi::hook::socket_path(path, sizeof path) >= sizeof path) return false;
  struct stat st;
  return stat(path, &st) == 0 || errno != ENOENT;
}

// The filter's socket below the machine root; false when its path does not fit an address.
bool filter_address(sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  return nfapi::hook::socket_path(addr.sun_path, sizeof addr.sun_path) < sizeof addr.sun_path;
}

// Under g_numbers (the hook's side, or alone): a new descriptor of the hook's connecting to the
// filter at `addr` (a connect to a unix socket never waits), the connect's result in `rc` and `err`
// (EAGAIN: the filter's queue is full); -1 when none could be made, or the connect failed otherwise
// (no filter listens).
int connect_new(const sockaddr_un& addr, int& rc, int& err) {
  REAL(socket);
  REAL(connect);
  REAL(close);
  int fd = above_floor(real_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return -1;
  rc = real_connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  err = errno;
  if (rc == 0 || err == EAGAIN || err == EINTR) return fd;
  real_close(fd);
  return -1;
}

// Connects `h` (without a descriptor) to the filter's socket within what the rules `w` allow:
// answer::ok; no_filter; timed_out when the filter does not take the connection in time (its
// queue is full: it stalls).
answer open_connection(own_fd& h, const wait_rules& w) {
  REAL(connect);
  sockaddr_un addr;
  if (!filter_address(addr)) return answer::no_filter;
  // Made and connected in one stretch: with no filter listening, as every call of a program that
  // runs without one finds, that is all it costs.
  int rc = -1, err = 0;
  {
    quiet_stretch quiet;
    g_numbers.lock(numbers_lock::side::hook);  // no call of the program's frees this number meanwhile
    int fd = connect_new(addr, rc, err);
    if (fd >= 0) {
      lock_mutex(&g_links);
      adopt_locked(h, fd, cookie_of(fd));
      unlock_mutex(&g_links);
    }
    g_numbers.unlock(numbers_lock::side::hook);
    if (fd < 0) return answer::no_filter;
  }
  if (rc == 0) return answer::ok;
  for (;;) {
    wait_plan plan;
    auto connect_it = [&](int own) {
      rc = real_connect(own, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      err = errno;
    };
    if (!on_own_planned(h, connect_it, w, plan)) return answer::no_filter;  // closed behind the hook's back at once
    if (rc == 0) return answer::ok;
    if (err == EINTR) continue;
    answer why = err != EAGAIN ? answer::no_filter : now_ms() >= plan.limit ? answer::timed_out : answer::ok;
    if (why != answer::ok) {
      close_own(h);
      return why;
    }
    pollfd p{plan.anchor, POLLIN, 0};  // a full queue has no readiness to wait for
    if (poll(&p, 1, 5) > 0) hear_anchor();
  }
}

// Waits until the hook's descriptor `h` is ready for `events` (answer::ok) or the plan's limit
// passes (timed_out), reading the held connection's replies when they come. Between slices it
// only plans again, looking at `h` afresh (the program may move it to another number): the hook
// reads or writes a number of its own only once it is ready, right after its check, since the
// program's raw system call may close it and hand the number to another file at any moment.
answer wait_ready(own_fd& h, short events, const wait_rules& w, wait_plan& plan) {
  constexpr int64_t kSlice = 100;
  for (;;) {
    int64_t left = plan.limit - now_ms();
    // At the limit one last look, without waiting: what came just now still counts.
    pollfd p[2] = {{plan.fd, events, 0}, {plan.anchor, POLLIN, 0}};
    int r = poll(p, 2, static_cast<int>(left <= 0 ? 0 : left < kSlice ? left : kSlice));
    if (r > 0 && p[1].revents) hear_anchor();
    // Maybe another file's readiness: the call that follows checks.
    if ((r > 0 && p[0].revents) || (r < 0 && errno != EINTR)) return answer::ok;
    if (left <= 0) return answer::timed_out;
    if (!on_own_planned(h, [](int) {}, w, plan)) return answer::ok;  // lost: the next call says so
  }
}

// Under g_links: the connection `h` of a call's record goes back to the thread `l` for its next
// request, unless the thread is ending or has another by now (a handler's call made one): then the
// record keeps it, and closes it as the call leaves.
void give_back_locked(link* l, own_fd& h) {
  if (l->ended || l->conn.fd >= 0 || h.fd < 0) return;
  hand_over_locked(h, l->conn);  // of the process take_link noted
}

// Under g_links: the thread's connection, when it has one of this process that is still the hook's,
// moves from the link `l` into `into` (which has none; `into` may be the link's own, for a notice:
// then it stays); `anchored` says whether the process has its held connection. A parent's
// connection (closed in the child after the fork), or a number the program closed and may have
// reused, is forgotten, never touched again. The thread's connection is looked at here, for the
// caller's write on it in the same stretch; the held connection is not (nothing here touches its
// number, and every use of it looks first).
void take_locked(link* l, own_fd& into, bool& anchored) {
  const pid_t me = getpid();
  if (l->conn.fd >= 0 && (l->pid != me || !holds(l->conn.fd, l->conn.id))) forget_locked(l->conn);
  l->pid = me;  // the process of every connection the link holds from now on
  if (&into != &l->conn && !l->ended && l->conn.fd >= 0) hand_over_locked(l->conn, into);
  anchored = g_anchor.fd >= 0 && g_anchor_pid == me;
}

// How exchange found the thread's connection it was to take.
struct taking {
  link* from = nullptr;   // the thread's link, when the call has not taken its connection yet
  bool none = false;      // the link had none: nothing was sent
  bool anchored = true;   // the process's held connection was there when it was taken
};

// One request on the connection `h` and its reply (the one with the request's `seq`; late replies
// to requests that timed out are skipped), waiting as wait_limit_locked says; with the reply, `h`
// goes back to the thread `home` (null: none) in the stretch that read it. With `t.from`, `h` (none
// yet) takes the thread's connection in the stretch that sends the request on it (one stretch,
// one check of the number, for both). no_filter: the connection is closed (the filter went away,
// or died in the middle of this request), or the program closed it behind the hook's back, or
// there was none to take (`t.none`).
answer exchange(own_fd& h, link* home, taking& t, nfapi::hook::request rq, const iovec* data, int pieces,
                nfapi::hook::reply& rp, std::string* text, const wait_rules& w) {
  REAL(sendmsg);
  REAL(recv);
  iovec iov[3] = {{&rq, sizeof rq}};
  size_t len = 0;
  for (int i = 0; i < pieces && i < 2; ++i) {
    iov[i + 1] = data[i];
    len += data[i].iov_len;
  }
  rq.length = static_cast<uint32_t>(len);
  rq.flags &= ~nfapi::hook::flag_no_reply;
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 1 + static_cast<size_t>(pieces < 2 ? pieces : 2);
  wait_plan plan;
  char buf[sizeof(nfapi::hook::reply) + nfapi::hook::kMaxReplyText];
  ssize_t n = -1;
  int err = 0;
  auto receive = [&](int fd) {
    n = real_recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    err = errno;
    if (home && n >= static_cast<ssize_t>(sizeof rp)) {
      uint64_t seq;
      memcpy(&seq, buf + offsetof(nfapi::hook::reply, seq), sizeof seq);
      if (seq == rq.seq) give_back_locked(home, h);
    }
  };
  for (;;) {
    ssize_t sent = -1;
    int send_err = 0;
    auto send_it = [&](int fd) {
      sent = real_sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      send_err = errno;
    };
    if (t.from) {
      links_held held;
      take_locked(t.from, h, t.anchored);  // the number checked just now
      t.from = nullptr;
      t.none = h.fd < 0;
      if (t.none) return answer::no_filter;
      send_it(h.fd);
      plan.fd = h.fd;
      plan.limit = wait_limit_locked(w, plan.anchor);
    } else if (!on_own_planned(h, send_it, w, plan)) {
      return answer::no_filter;
    }
    if (sent == static_cast<ssize_t>(sizeof rq + len)) break;
    if (sent < 0 && send_err == EINTR) continue;
    if (sent < 0 && send_err == EAGAIN) {
      answer a = wait_ready(h, POLLOUT, w, plan);
      if (a == answer::ok) continue;
      return a;
    }
    return answer::no_filter;
  }
  for (;;) {
    // The reply takes the filter a while: wait first, then read (sending wakes the filter, which
    // may take this thread's turn: a read in the same stretch as the send would come long after
    // its check).
    answer a = wait_ready(h, POLLIN, w, plan);
    if (a != answer::ok) return a;
    if (!on_own_planned(h, receive, w, plan)) return answer::no_filter;
    if (n < 0 && (err == EINTR || err == EAGAIN)) continue;
    if (n < static_cast<ssize_t>(sizeof rp)) return answer::no_filter;
    heard(now_ms());
    memcpy(&rp, buf, sizeof rp);
    if (rp.seq != rq.seq) continue;
    if (text) text->assign(buf + sizeof rp, static_cast<size_t>(n) - sizeof rp);
    return answer::ok;
  }
}

// The caller gives up on its request `seq` on `h` (the filter did not answer in time). The
// connection is shut for reading first: from then on the filter cannot queue the reply, and it
// carries a request out only once the reply is queued (hook_server.cpp). So a reply that is there
// now means the request was carried out (answer::ok, the reply in `rp` and `text`), and none
// means it never will be (timed_out): the call's failure is then the whole truth. The caller
// closes the connection after.
answer withdraw(own_fd& h, uint64_t seq, nfapi::hook::reply& rp, std::string* text) {
  REAL(recv);
  char buf[sizeof(nfapi::hook::reply) + nfapi::hook::kMaxReplyText];
  ssize_t got = -1;
  on_own(h, [&](int fd) {
    ::shutdown(fd, SHUT_RD);
    for (;;) {
      ssize_t n = real_recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(sizeof rp)) return;  // nothing more, or the end
      nfapi::hook::reply r;
      memcpy(&r, buf, sizeof r);
      if (r.seq != seq) continue;  // a late reply to an earlier request
      got = n;
      return;
    }
  });
  if (got < 0) return answer::timed_out;
  heard(now_ms());
  memcpy(&rp, buf, sizeof rp);
  if (text) text->assign(buf + sizeof rp, static_cast<size_t>(got) - sizeof rp);
  return answer::ok;
}

// One request on the connection in the record `f` of the call that asks (taken as `t` says), noted
// there while it waits (the socket `o.feeds`, -1 for none, fed from then on): exchange, and withdraw
// when the filter did not answer in time. The connection goes back to the thread `home` (null: none)
// with the reply.
answer request_on(call_frame* f, link* home, taking& t, const ask_options& o, nfapi::hook::request rq,
                  const iovec* data, int pieces, nfapi::hook::reply& rp, std::string* text, const wait_rules& w) {
  f->request_op = rq.op;
  f->request_seq = rq.seq;
  f->asked = 1;
  if (o.feeds >= 0 && o.named) mark_fed(o.feeds, *o.named);
  answer a = exchange(f->conn, home, t, rq, data, pieces, rp, text, w);
  if (a == answer::timed_out) a = withdraw(f->conn, rq.seq, rp, text);
  f->asked = 0;
  return a;
}

bool anchor_ours_locked(pid_t me) {
  if (g_anchor.fd < 0 || g_anchor_pid != me) return false;
  if (holds(g_anchor.fd, g_anchor.id)) return true;
  forget_locked(g_anchor);  // the program's now: forgotten, never closed
  return false;
}

// Under g_links, the held connection being the hook's: reads every reply waiting on it. True
// when one answers g_anchor_probe (which is then 0: the filter answered since that greeting went
// out); `gone` when the filter closed the connection.
bool read_anchor_locked(bool& gone) {
  REAL(recv);
  bool answered = false;
  char buf[sizeof(nfapi::hook::reply) + nfapi::hook::kMaxReplyText];
  for (;;) {
    ssize_t n = real_recv(g_anchor.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return answered;
    if (n < static_cast<ssize_t>(sizeof(nfapi::hook::reply))) {
      gone = true;
      return answered;
    }
    nfapi::hook::reply rp;
    memcpy(&rp, buf, sizeof rp);
    if (g_anchor_probe && rp.seq >= g_anchor_probe) {  // replies come in order
      g_anchor_probe = 0;
      answered = true;
      heard(g_anchor_probe_sent);
    }
  }
}

// Under g_links, the held connection being the hook's: a greeting; its sequence number, 0 when the
// connection cannot take it now.
uint64_t greet_locked() {
  REAL(send);
  nfapi::hook::request hello;
  hello.op = nfapi::hook::op_hello;
  hello.seq = ++g_anchor_seq;
  return real_send(g_anchor.fd, &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof hello)
             ? hello.seq
             : 0;
}

// Under g_links, the held connection being the hook's: a greeting whose reply will show that the
// filter answers (none when one is outstanding already, or the connection cannot take it now).
void send_probe_locked() {
  if (g_anchor_probe) return;
  g_anchor_probe = greet_locked();
  g_anchor_probe_sent = now_ms();
}

int64_t wait_limit_locked(const wait_rules& w, int& anchor) {
  anchor = -1;
  if (!w.while_answering) return w.deadline;
  int64_t timeout = filter_timeout_ms();
  int64_t alive = std::max(w.deadline, g_heard.load(std::memory_order_relaxed) + timeout);
  int64_t limit = std::min(alive, w.ceiling);
  bool greet = now_ms() >= alive - timeout / 2;
  if ((greet || g_anchor_probe) && anchor_ours_locked()) {
    if (greet) send_probe_locked();
    if (g_anchor_probe) anchor = g_anchor.fd;
  }
  return limit;
}

// Under g_numbers (the hook's side) and g_links, the process having no held connection: makes it
// and greets the filter on it. answer::ok; timed_out while the filter's queue is full; no_filter.
answer make_anchor_locked(const sockaddr_un& addr) {
  REAL(close);
  int rc = -1, err = 0;
  int fd = connect_new(addr, rc, err);
  if (fd < 0) return answer::no_filter;
  if (rc != 0) {
    real_close(fd);  // nothing is queued at the filter: the connect is tried afresh
    return answer::timed_out;
  }
  adopt_locked(g_anchor, fd, cookie_of(fd));
  g_anchor_pid = getpid();
  // Its reply is looked for only once a wait needs word from the filter: the hook touches a number
  // of its own only then (the program's raw system call may hand it to another file at any moment,
  // and a read there would take that file's bytes), and the reply waits in the queue till then.
  g_anchor_probe = 0;
  greet_locked();
  return answer::ok;
}

// The process's held connection, opened before any thread's own and greeted: the filter counts the
// process in as it accepts it, before the connections made after it, so a thread whose connection
// closes (it ended) can no longer take the process's sockets with it (the greeting's reply is read
// with a later one's, make_anchor_locked). Whichever thread needs it
// first makes it, under g_links, in a stretch that never waits: no thread waits for another's
// making, which a handler may have jumped out of, and a burst of threads asking at once puts one
// before the filter. While the filter's queue is full the caller tries again, within what the rules
// `w` allow. answer::ok when the process has a held connection, else why not.
answer ensure_anchor(const wait_rules& w) {
  if (!filter_socket_exists()) return answer::no_filter;  // nothing to make
  sockaddr_un addr;
  if (!filter_address(addr)) return answer::no_filter;
  for (;;) {
    answer r = answer::ok;
    int64_t limit = 0;
    {
      quiet_stretch quiet;
      g_numbers.lock(numbers_lock::side::hook);  // no call of the program's frees its number meanwhile
      lock_mutex(&g_links);
      if (!anchor_ours_locked()) r = make_anchor_locked(addr);
      int anchor;
      if (r == answer::timed_out) limit = wait_limit_locked(w, anchor);
      unlock_mutex(&g_links);
      g_numbers.unlock(numbers_lock::side::hook);
    }
    if (r != answer::timed_out || now_ms() >= limit) return r;
    poll(nullptr, 0, 5);  // a full queue has no readiness to wait for
  }
}

void hear_anchor() {
  links_held held;
  if (!anchor_ours_locked()) return;
  bool gone = false;
  if (read_anchor_locked(gone)) g_unanswering.store(false, std::memory_order_relaxed);
  if (gone) close_locked(g_anchor);  // the filter went away
}

// A request timed out (or the filter did not take a connection): the filter is known not to
// answer from now on, until a reply to a greeting sent now on the held connection comes.
void stalled() {
  int saved = errno;
  {
    links_held held;
    if (anchor_ours_locked()) {
      bool gone = false;
      read_anchor_locked(gone);  // replies that came before tell nothing of now
      if (gone)
        close_locked(g_anchor);
      else
        send_probe_locked();
    }
    g_unanswering.store(true, std::memory_order_relaxed);
  }
  errno = saved;
}

// The thread's connection to the filter into `into`, answer::ok, or why there is none: for a
// request, into the record of the call that asks (the thread's own, taken from the link, or a new
// one when the thread has none: it is new, or ending, or a call of its own holds it, one a handler
// interrupted or jumped out of); for a notice, made in the link when it has none. The process's
// held connection first.
answer take_link(link* l, const wait_rules& w, own_fd& into) {
  bool anchored;
  {
    links_held held;
    take_locked(l, into, anchored);
  }
  const bool have = into.fd >= 0;
  // No filter to hold a connection to: none for the thread either.
  if (!anchored && ensure_anchor(w) == answer::no_filter && !have) return answer::no_filter;
  return have ? answer::ok : open_connection(into, w);
}

// For a caller that must not wait while the filter is known not to answer: true when a reply
// has come since (the filter answers again: the caller may ask), or when there is no filter to
// ask (the caller finds that out at once). Otherwise false, a greeting outstanding whose reply
// will tell. Never waits.
bool answering_again() {
  answer a = ensure_anchor(wait_rules::none());
  if (a != answer::ok) return a == answer::no_filter;
  bool answered = false, gone = false;
  links_held held;
  if (anchor_ours_locked()) {
    answered = read_anchor_locked(gone);
    if (gone)
      close_locked(g_anchor);  // the filter went away
    else if (answered)
      g_unanswering.store(false, std::memory_order_relaxed);
    else
      send_probe_locked();
  }
  bool unanswering = g_unanswering.load(std::memory_order_relaxed);  // another thread may have seen a reply
  return answered || gone || !unanswering;
}

// The forking thread's signal mask while the fork holds the locks (set under them). Between the
// fork's handlers the thread takes no signal: a handler's close or dup2 would wait for a lock the
// fork holds.
sigset_t g_fork_mask;

void prepare_fork() {
  sigset_t all, mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &mask);
  g_numbers.lock(numbers_lock::side::alone);
  lock_mutex(&g_links);
  g_fork_mask = mask;
}
void parent_after_fork() {
  sigset_t mask = g_fork_mask;
  unlock_mutex(&g_links);
  g_numbers.unlock(numbers_lock::side::alone);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}
void child_after_fork() {
  // The connections are the parent's: this process closes its copies and connects as itself.
  // The other threads' links have no thread here any more.
  REAL(close);
  for (own_fd* h = g_owned; h;) {
    own_fd* next = h->next;
    if (holds(h->fd, h->id)) real_close(h->fd);
    mark_own(h->fd, false);
    h->fd = -1;
    h->prev = h->next = nullptr;
    h = next;
  }
  g_owned = nullptr;
  link* mine = &t_link;
  for (link* l = g_head; l;) {
    link* next = l->next;
    if (l != mine) {
      unlink_locked(l);
      l->listed = false;
      if (l->kept) munmap(l->kept, sizeof(scratch));  // no thread here uses it
      l->kept = nullptr;
    }
    l = next;
  }
  g_anchor_seq = g_anchor_probe = 0;
  g_unanswering.store(false, std::memory_order_relaxed);  // the child has asked nothing yet
  g_heard.store(0, std::memory_order_relaxed);
  g_self.store(getpid(), std::memory_order_relaxed);
  sigset_t mask = g_fork_mask;
  unlock_mutex(&g_links);
  g_numbers.reset();  // the parent's threads that waited for it are not here
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

struct fork_guard {
  fork_guard() {
    g_self.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);
  }
} g_fork_guard;

// Lets go what the record `f` of a call that never returned holds. In a quiet stretch.
void release_frame(call_frame& f) {
  link* l = &t_link;
  uint64_t decided = f.decided;
  if (f.asked) {
    // Its request withdrawn: the filter does not carry it out now. A connect the filter decided
    // before it could be withdrawn ends for the filter at once: the program never made it.
    nfapi::hook::reply rp;
    if (withdraw(f.conn, f.request_seq, rp, nullptr) == answer::ok && f.request_op == nfapi::hook::op_tcp_connect &&
        !rp.error && rp.filtered)
      decided = rp.id;
  }
  close_own(f.conn);
  if (f.kept_scratch) l->kept_busy.store(false);
  if (f.mapped) munmap(f.mapped, sizeof(scratch));
  for (int i = 0; i < f.announced_count; ++i) unannounce(f.announced[i]);
  f = call_frame{};
  if (decided) {
    nfapi::hook::request gone;
    gone.op = nfapi::hook::op_tcp_closed;
    gone.id = decided;
    tell(gone);
  }
}

}  // namespace

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int filter_timeout_ms() {
  static constinit std::atomic<int> v{0};
  return setting_ms(v, "KESTRUN_HOOK_FILTER_TIMEOUT_MS", 5000);
}

int request_ceiling_ms() {
  static constinit std::atomic<int> v{0};
  return setting_ms(v, "KESTRUN_HOOK_REQUEST_CEILING_MS", 60000);
}

void log_once(std::atomic<pid_t>& which, const char* text) {
  REAL(write);
  pid_t me = getpid();
  if (which.exchange(me) == me) return;
  char line[256];
  size_t n = append(line, sizeof line - 1, 0, "nfhook: ");
  n = append(line, sizeof line - 1, n, text);
  line[n++] = '\n';
  (void)!real_write(2, line, n);
}

answer ask(nfapi::hook::request rq, const iovec* data, int pieces, nfapi::hook::reply& rp, std::string* text,
           ask_options o) {
  // Every call that asks is a cancellation point (connect, the sends, the look-ups): a cancel
  // pending ends the thread here, before anything is asked.
  pthread_testcancel();
  int saved = errno;
  link* l = this_thread();
  call_frame* f = current_frame();  // every entry that asks makes one (call_scope)
  if (!f) {
    errno = saved;
    return answer::no_filter;
  }
  if (!o.may_wait && g_unanswering.load(std::memory_order_relaxed) && !answering_again()) {
    errno = saved;
    return answer::unresponsive;
  }
  const wait_rules w = wait_rules::request();
  // Closes what the call holds as it leaves: a connection whose request failed (gone, or shut after
  // a request the hook gave up on: the next request goes on a new one), or one the thread has
  // another of by now.
  own_until_return leaving(f->conn);
  rq.seq = ++l->seq;
  // The thread's connection is taken in the stretch that sends the request on it; a thread that has
  // none (it never asked, lost it, or a call of its own holds it) makes one first.
  taking t;
  const bool quick = !l->ended && __atomic_load_n(&l->conn.fd, __ATOMIC_RELAXED) >= 0;
  if (quick) t.from = l;
  answer result = quick ? request_on(f, l, t, o, rq, data, pieces, rp, text, w) : answer::no_filter;
  if (!quick || t.none) {
    taking taken;
    result = take_link(l, w, f->conn);
    if (result == answer::ok) result = request_on(f, l, taken, o, rq, data, pieces, rp, text, w);
  } else if (!t.anchored) {
    ensure_anchor(w);  // the process's held connection went meanwhile: made anew
  }
  if (result == answer::ok) {
    g_unanswering.store(false, std::memory_order_relaxed);
  } else if (result == answer::timed_out) {
    stalled();
    // What ended the wait: the request's ceiling, or a filter that answered nothing for the time-out.
    const bool ceiling = now_ms() >= w.ceiling;
    char line[160];
    size_t n = append(line, sizeof line - 1, 0,
                      ceiling ? "a request reached its ceiling of " : "the packet filter did not answer within ");
    n = append_decimal(line, sizeof line - 1, n, ceiling ? request_ceiling_ms() : filter_timeout_ms());
    n = append(line, sizeof line - 1, n,
               ceiling ? " ms without the packet filter's answer; calls that need it fail as on an unreachable network"
                       : " ms; calls that need it fail as on an unreachable network");
    line[n] = '\0';
    log_once(ceiling ? g_logged_ceiling : g_logged_timeout, line);
  }
  errno = saved;
  return result;
}

void tell(nfapi::hook::request rq) {
  REAL(send);
  int saved = errno;
  // Whole in a quiet stretch (it never waits): no handler comes in between, so nothing it holds
  // needs a call's record.
  quiet_stretch quiet;
  link* l = this_thread();
  rq.length = 0;
  rq.flags |= nfapi::hook::flag_no_reply;
  auto send_on = [&](own_fd& h, ssize_t& n, int& err) {
    return on_own(h, [&](int fd) {
      n = real_send(fd, &rq, sizeof rq, MSG_NOSIGNAL | MSG_DONTWAIT);
      err = errno;
    });
  };
  ssize_t n = -1;
  int err = 0;
  if (l->ended) {
    // An ending thread's notice: on a connection of its own, one attempt to connect, no waiting.
    ensure_anchor(wait_rules::none());
    scoped_own once;
    if (open_connection(once, wait_rules::none()) == answer::ok) {
      rq.seq = 1;
      send_on(once, n, err);
    }
  } else {
    // On the thread's connection, looked at and written in one stretch when the thread has one and
    // the process its held connection; else made with one attempt, no waiting (the thread never
    // asked, lost it, or a call of its own holds it: one a handler interrupted).
    bool sent = false;
    {
      links_held held;
      bool anchored;
      take_locked(l, l->conn, anchored);
      if (l->conn.fd >= 0 && anchored) {
        rq.seq = ++l->seq;
        n = real_send(l->conn.fd, &rq, sizeof rq, MSG_NOSIGNAL | MSG_DONTWAIT);
        err = errno;
        sent = true;
      }
    }
    if (!sent) {
      take_link(l, wait_rules::none(), l->conn);
      rq.seq = ++l->seq;
      sent = send_on(l->conn, n, err);
    }
    if (!sent || (n < 0 && err != EAGAIN && err != EINTR)) close_own(l->conn);
  }
  errno = saved;
}

thread_scratch::thread_scratch() : m_frame(current_frame()) {
  link* l = this_thread();
  if (!l->ended && !l->kept_busy.exchange(true)) {
    if (!l->kept) l->kept = map_scratch();
    if (l->kept) {
      m_scratch = l->kept;
      m_kept_busy = &l->kept_busy;
      if (m_frame) m_frame->kept_scratch = 1;
      return;
    }
    l->kept_busy.store(false);
  }
  m_scratch = map_scratch();  // a handler's, while its thread uses the thread's own
  if (m_frame && !m_frame->mapped)
    m_frame->mapped = m_scratch;
  else
    m_frame = nullptr;  // one the record does not hold
}

thread_scratch::~thread_scratch() {
  if (m_kept_busy) {
    if (m_frame) m_frame->kept_scratch = 0;
    m_kept_busy->store(false);
  } else if (m_scratch) {
    if (m_frame) m_frame->mapped = nullptr;
    munmap(m_scratch, sizeof(scratch));
  }
}

freeing::freeing(bool exclusive) : m_exclusive(exclusive) {
  g_numbers.lock(exclusive ? numbers_lock::side::alone : numbers_lock::side::program);
}

freeing::~freeing() { g_numbers.unlock(m_exclusive ? numbers_lock::side::alone : numbers_lock::side::program); }

bool own_number(int fd) {
  if (!marked_own(fd)) return false;
  lock_mutex(&g_links);  // in the caller's quiet stretch
  bool ours = find_locked(fd) != nullptr;
  unlock_mutex(&g_links);
  return ours;
}

int next_own(unsigned first, unsigned last) {
  int lowest = -1;
  lock_mutex(&g_links);  // in the caller's quiet stretch
  for (own_fd* h = g_owned; h;) {
    own_fd* next = h->next;
    unsigned at = static_cast<unsigned>(h->fd);
    if (at >= first && at <= last && (lowest < 0 || at < static_cast<unsigned>(lowest))) {
      if (holds(h->fd, h->id))
        lowest = h->fd;
      else
        forget_locked(*h);  // the program's now
    }
    h = next;
  }
  unlock_mutex(&g_links);
  return lowest;
}

void free_after(int fd) {
  std::atomic<uint32_t>* slot = g_freed_later.make(fd);
  if (!slot) return;
  slot->fetch_add(1, std::memory_order_relaxed);
  call_frame* f = current_frame();
  if (f && f->announced_count < kMaxAnnounced) f->announced[f->announced_count++] = fd;
}

void freed(int fd) {
  if (call_frame* f = current_frame()) {
    for (int i = 0; i < f->announced_count; ++i)
      if (f->announced[i] == fd) {
        f->announced[i] = f->announced[--f->announced_count];
        break;
      }
  }
  unannounce(fd);
}

own_move move_own(int fd) {
  REAL(fcntl);
  own_move m;
  if (!marked_own(fd)) return m;
  lock_mutex(&g_links);  // in the caller's quiet stretch
  if (own_fd* h = find_locked(fd)) {
    // A copy at another number is the same connection; the threads that use it look at `h`
    // afresh after every wait, and do their reads and writes under g_links.
    int moved = above_floor(real_fcntl(fd, F_DUPFD_CLOEXEC, kFloor));
    m = own_move{fd, moved, h->id};
    if (moved >= 0) {
      mark_own(moved, true);
      h->fd = moved;
      mark_own(fd, false);
    } else {
      forget_locked(*h);  // no number free: the hook gives the connection up (made anew when needed)
    }
  }
  unlock_mutex(&g_links);
  return m;
}

void move_back(const own_move& m) {
  REAL(close);
  if (m.from < 0) return;
  lock_mutex(&g_links);  // in the caller's quiet stretch
  own_fd* h = m.to >= 0 ? find_locked(m.to) : nullptr;
  if (!holds(m.from, m.id)) {
    // Not the copy it was (the program's raw system call took the number): nothing to take back.
  } else if (h) {
    mark_own(m.from, true);
    h->fd = m.from;
    mark_own(m.to, false);
    real_close(m.to);
  } else {
    // Given up, or ended meanwhile (its thread closed it): the copy left at the number goes too.
    real_close(m.from);
  }
  unlock_mutex(&g_links);
}

bool in_shared_child() {
  pid_t self = g_self.load(std::memory_order_relaxed);
  return self != 0 && self != getpid();
}

bool filter_unanswering() { return g_unanswering.load(std::memory_order_relaxed); }

void release_frames(int from) {
  quiet_stretch quiet;
  call_stack& c = t_calls;
  for (int i = c.depth - 1; i >= from; --i) release_frame(c.frames[i]);
  if (c.depth > from) c.depth = from;
}

int settle_frames(uintptr_t sp, int& type) {
  quiet_stretch quiet;  // a handler's call in the middle would settle the same records
  call_stack& c = t_calls;
  const int depth = c.depth;
  // A child that shares this memory (vfork) has the parent thread's records: it leaves them be.
  if (in_shared_child()) return depth < kMaxFrames ? depth : kMaxFrames - 1;
  // A call in progress beneath this one is higher up the same stack: one at or below this call's
  // place was abandoned. A handler may run on an alternate stack, though: a call there cannot be
  // in progress beneath one on the thread's own stack, while one on the thread's own stack may be
  // beneath a handler's call on the alternate stack (it is kept as in progress).
  stack_t alt{};
  const bool with_alt = sigaltstack(nullptr, &alt) == 0 && !(alt.ss_flags & SS_DISABLE);
  auto on_alt = [&](uintptr_t at) {
    auto base = reinterpret_cast<uintptr_t>(alt.ss_sp);
    return with_alt && at >= base && at - base < alt.ss_size;
  };
  const bool here_on_alt = on_alt(sp);
  int live = depth;
  for (; live > 0; --live) {
    const call_frame& f = c.frames[live - 1];
    const bool there_on_alt = on_alt(f.sp);
    const bool abandoned = there_on_alt == here_on_alt ? sp >= f.sp : there_on_alt;
    if (!abandoned) break;
  }
  if (live == kMaxFrames) live = 0;  // handlers never nest that deep: these are all stale
  if (live < depth) {
    type = c.frames[live].cancel_type;  // as the program had it before the outermost of them
    release_frames(live);
  }
  return live;
}

bool in_request() {
  const call_stack& c = t_calls;
  for (int i = 0; i < c.depth; ++i)
    if (c.frames[i].asked) return true;
  return false;
}

}  // namespace nfhook
