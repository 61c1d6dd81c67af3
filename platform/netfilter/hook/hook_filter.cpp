// The connection to the packet filter: each thread that asks has a connection of its own (so no
// thread ever waits behind another's request, and no lock is held while one waits), and the
// process holds one more, opened first and used for nothing after its greeting, so the filter
// keeps the process's sockets while any thread lives. Every wait is bounded by the filter time-out; a late reply is told apart by its
// sequence number and skipped. A forked child closes what it inherited and connects as itself.
//
// The program may close the hook's descriptors behind its back (close_range, closefrom, a close
// of every number, the raw system call) and reuse their numbers: the hook forgets those it is
// told of, and checks what each descriptor is (its file's device and inode) before it reads,
// writes or closes it, so it never touches one of the program's; a lost connection is made anew.
//
// Once a request has timed out, the filter is known not to answer until a reply comes again: a
// caller that must not wait (a non-blocking socket) is then told so at once, and asks nothing
// but one greeting per connection whose reply shows when the filter answers again.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "hook_internal.h"

namespace nfhook {
namespace {

// What an open socket is: its file's device and inode, the same for every descriptor of it and
// never those of another open file. Zero for no socket.
struct file_id {
  dev_t dev = 0;
  ino_t ino = 0;
};

file_id id_of(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return {st.st_dev, st.st_ino};
}

// `fd` is still the socket `id` (the program has not closed the number, nor reused it).
bool still(int fd, file_id id) {
  file_id now = id_of(fd);
  return id.ino != 0 && now.ino == id.ino && now.dev == id.dev;
}

// One thread's connection.
struct link {
  int fd = -1;
  file_id id;  // what `fd` is
  pid_t pid = 0;
  uint64_t seq = 0;
  uint64_t unanswered = 0;  // the last request (or greeting) with no reply yet; 0 when none
  link* prev = nullptr;
  link* next = nullptr;
};

pthread_mutex_t g_links = PTHREAD_MUTEX_INITIALIZER;
link* g_head = nullptr;  // every thread's link, under g_links
int g_anchor = -1;       // the connection held open for the process, under g_links
file_id g_anchor_id;
pid_t g_anchor_pid = 0;
pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
// Descriptors the hook opened for itself: a hint that a close of the number by the program may
// concern the hook (the links are then looked through); set while in doubt.
constinit fd_slots<std::atomic<uint8_t>> g_own;
std::atomic<pid_t> g_logged_timeout{0};
// A request timed out and no reply has come since.
std::atomic<bool> g_unanswering{false};
// This process's id when the hook was loaded or last forked (fork's child handler sets it): a
// caller with another id shares this memory without being this process (a vfork child).
std::atomic<pid_t> g_self{0};

void mark_own(int fd, bool own) {
  if (std::atomic<uint8_t>* slot = own ? g_own.make(fd) : g_own.find(fd)) slot->store(own ? 1 : 0, std::memory_order_relaxed);
}

// Closes the hook's connection `fd`, unless the program closed the number already (it may be
// the program's now).
void close_own(int fd, file_id id) {
  REAL(close);
  if (!still(fd, id)) return;
  mark_own(fd, false);
  real_close(fd);
}

void unlink_locked(link* l) {
  if (l->prev) l->prev->next = l->next;
  if (l->next) l->next->prev = l->prev;
  if (g_head == l) g_head = l->next;
  l->prev = l->next = nullptr;
}

void thread_ends(void* p) {
  auto* l = static_cast<link*>(p);
  pthread_mutex_lock(&g_links);
  unlink_locked(l);
  int fd = l->pid == getpid() ? l->fd : -1;
  file_id id = l->id;
  pthread_mutex_unlock(&g_links);
  if (fd >= 0) close_own(fd, id);
  delete l;
}

void make_key() { pthread_key_create(&g_key, thread_ends); }

link* this_thread() {
  pthread_once(&g_key_once, make_key);
  auto* l = static_cast<link*>(pthread_getspecific(g_key));
  if (!l) {
    l = new link;
    pthread_mutex_lock(&g_links);
    l->next = g_head;
    if (g_head) g_head->prev = l;
    g_head = l;
    pthread_mutex_unlock(&g_links);
    pthread_setspecific(g_key, l);
  }
  return l;
}

// Connects to the filter's socket before `deadline`; the descriptor (what it is in `id`), -1 with
// no_filter, or -2 when the filter does not take the connection in time (its queue is full: it
// stalls).
int open_connection(int64_t deadline, file_id& id) {
  REAL(socket);
  REAL(connect);
  std::string path = nfapi::hook::socket_path();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = real_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  mark_own(fd, true);
  id = id_of(fd);
  for (;;) {
    if (real_connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || now_ms() >= deadline) break;
    poll(nullptr, 0, 5);  // a full queue has no readiness to wait for
  }
  int why = errno;
  close_own(fd, id);
  return why == EAGAIN ? -2 : -1;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline.
bool wait_ready(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the call that follows reports it
  }
}

// One request on the connection `fd` and its reply (the one with the request's `seq`; late replies
// to requests that timed out are skipped). no_filter: the connection is closed (the filter went
// away, or died in the middle of this request).
answer exchange(int fd, nfapi::hook::request rq, const void* data, size_t len, nfapi::hook::reply& rp,
                std::string* text, int64_t deadline) {
  REAL(sendmsg);
  REAL(recv);
  rq.length = static_cast<uint32_t>(len);
  rq.flags &= ~nfapi::hook::flag_no_reply;
  iovec iov[2] = {{&rq, sizeof rq}, {const_cast<void*>(data), len}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = len ? 2 : 1;
  for (;;) {
    ssize_t n = real_sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof rq + len)) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (wait_ready(fd, POLLOUT, deadline)) continue;
      return answer::timed_out;
    }
    return answer::no_filter;
  }
  char buf[sizeof(nfapi::hook::reply) + 512];
  for (;;) {
    ssize_t n = real_recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(fd, POLLIN, deadline)) return answer::timed_out;
      continue;
    }
    if (n < static_cast<ssize_t>(sizeof rp)) return answer::no_filter;
    memcpy(&rp, buf, sizeof rp);
    if (rp.seq != rq.seq) continue;
    if (text) text->assign(buf + sizeof rp, static_cast<size_t>(n) - sizeof rp);
    return answer::ok;
  }
}

// The process's held connection, opened before any thread's own and confirmed by a reply: the
// filter has then counted the process in, and a thread whose connection closes (it ended) can no
// longer take the process's sockets with it. A filter that does not answer keeps the connection
// unconfirmed (its reply is never read).
// `verify`: also checks that the held connection is still the hook's (when a thread's own was
// found closed behind the hook's back, the held one likely was too).
void ensure_anchor(int64_t deadline, bool verify) {
  pthread_mutex_lock(&g_links);
  bool have = g_anchor >= 0 && g_anchor_pid == getpid();
  int held = g_anchor;
  file_id held_id = g_anchor_id;
  pthread_mutex_unlock(&g_links);
  if (have && verify && !still(held, held_id)) {
    pthread_mutex_lock(&g_links);
    if (g_anchor == held) g_anchor = -1;  // the program's now: forgotten, never closed
    pthread_mutex_unlock(&g_links);
    have = false;
  }
  if (have) return;
  file_id id;
  int fd = open_connection(deadline, id);
  if (fd < 0) return;
  nfapi::hook::request hello;
  hello.op = nfapi::hook::op_hello;
  hello.seq = 1;
  nfapi::hook::reply rp;
  if (exchange(fd, hello, nullptr, 0, rp, nullptr, deadline) == answer::no_filter) {
    close_own(fd, id);
    return;
  }
  pthread_mutex_lock(&g_links);
  if (g_anchor >= 0 && g_anchor_pid == getpid()) {
    pthread_mutex_unlock(&g_links);
    close_own(fd, id);  // another thread was first
    return;
  }
  g_anchor = fd;
  g_anchor_id = id;
  g_anchor_pid = getpid();
  pthread_mutex_unlock(&g_links);
}

void drop_link(link* l) {
  if (l->fd >= 0) close_own(l->fd, l->id);
  l->fd = -1;
  l->unanswered = 0;
}

// Makes this thread's connection when it has none (or a parent's, or one the program closed):
// answer::ok, or why there is none.
answer ensure_link(link* l, int64_t deadline) {
  if (l->fd >= 0 && (l->pid != getpid() || !still(l->fd, l->id))) {
    // A parent's connection (closed in the child after the fork), or a number the program closed
    // and may have reused: forgotten, never touched again.
    l->fd = -1;
    l->unanswered = 0;
  }
  if (l->fd >= 0) {
    ensure_anchor(deadline, false);
    return answer::ok;
  }
  ensure_anchor(deadline, true);
  file_id id;
  int fd = open_connection(deadline, id);
  if (fd < 0) return fd == -2 ? answer::timed_out : answer::no_filter;
  l->fd = fd;
  l->id = id;
  l->pid = getpid();
  l->unanswered = 0;
  return answer::ok;
}

// For a caller that must not wait while the filter is known not to answer (or this thread's
// connection waits for a reply): true when the filter has answered since (the caller may ask),
// or when there is no filter to ask (the caller finds that out at once). Otherwise false; then a
// greeting is sent, once, whose reply will tell.
bool answering_again(link* l) {
  REAL(send);
  REAL(recv);
  answer a = ensure_link(l, now_ms());
  if (a != answer::ok) return a == answer::no_filter;
  if (!l->unanswered) {
    nfapi::hook::request hello;
    hello.op = nfapi::hook::op_hello;
    hello.seq = ++l->seq;
    ssize_t n = real_send(l->fd, &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof hello)) {
      l->unanswered = hello.seq;
      return false;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    drop_link(l);
    return true;
  }
  char buf[sizeof(nfapi::hook::reply) + 512];
  for (;;) {
    ssize_t n = real_recv(l->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n < static_cast<ssize_t>(sizeof(nfapi::hook::reply))) {
      drop_link(l);  // the filter went away
      return true;
    }
    nfapi::hook::reply rp;
    memcpy(&rp, buf, sizeof rp);
    if (rp.seq >= l->unanswered) {  // replies come in order: everything before it is answered too
      l->unanswered = 0;
      g_unanswering.store(false, std::memory_order_relaxed);
      return true;
    }
  }
}

void prepare_fork() { pthread_mutex_lock(&g_links); }
void parent_after_fork() { pthread_mutex_unlock(&g_links); }
void child_after_fork() {
  // The connections are the parent's: this process closes its copies and connects as itself.
  // The other threads' links have no thread here any more.
  link* mine = static_cast<link*>(pthread_getspecific(g_key));
  for (link* l = g_head; l;) {
    link* next = l->next;
    if (l->fd >= 0) close_own(l->fd, l->id);
    l->fd = -1;
    l->unanswered = 0;
    if (l != mine) {
      unlink_locked(l);
      delete l;
    }
    l = next;
  }
  if (g_anchor >= 0) close_own(g_anchor, g_anchor_id);
  g_anchor = -1;
  g_unanswering.store(false, std::memory_order_relaxed);  // the child has asked nothing yet
  g_self.store(getpid(), std::memory_order_relaxed);
  pthread_mutex_unlock(&g_links);
}

struct fork_guard {
  fork_guard() {
    g_self.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);
  }
} g_fork_guard;

}  // namespace

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int filter_timeout_ms() {
  static int v = [] {
    const char* t = getenv("KESTRUN_HOOK_FILTER_TIMEOUT_MS");
    int n = t ? atoi(t) : 0;
    return n > 0 ? n : 5000;
  }();
  return v;
}

void log_once(std::atomic<pid_t>& which, const char* text) {
  REAL(write);
  pid_t me = getpid();
  if (which.exchange(me) == me) return;
  std::string line = std::string("nfhook: ") + text + "\n";
  (void)!real_write(2, line.data(), line.size());
}

answer ask(nfapi::hook::request rq, const void* data, size_t len, nfapi::hook::reply& rp, std::string* text,
           bool may_wait) {
  int saved = errno;
  link* l = this_thread();
  if (!may_wait && (l->unanswered || g_unanswering.load(std::memory_order_relaxed)) && !answering_again(l)) {
    errno = saved;
    return answer::unresponsive;
  }
  int64_t deadline = now_ms() + filter_timeout_ms();
  answer result = ensure_link(l, deadline);
  if (result == answer::ok) {
    rq.seq = ++l->seq;
    result = exchange(l->fd, rq, data, len, rp, text, deadline);
    if (result == answer::no_filter) drop_link(l);
  }
  if (result == answer::ok) {
    l->unanswered = 0;  // replies come in order
    g_unanswering.store(false, std::memory_order_relaxed);
  } else if (result == answer::timed_out) {
    if (l->fd >= 0) l->unanswered = rq.seq;
    g_unanswering.store(true, std::memory_order_relaxed);
  }
  if (result == answer::timed_out) {
    char line[160];
    snprintf(line, sizeof line,
             "the packet filter did not answer within %d ms; calls that need it fail as on an unreachable network",
             filter_timeout_ms());
    log_once(g_logged_timeout, line);
  }
  errno = saved;
  return result;
}

void tell(nfapi::hook::request rq) {
  REAL(send);
  int saved = errno;
  link* l = this_thread();
  // This thread never asked (or lost its connection): one attempt to connect, no waiting.
  ensure_link(l, now_ms());
  if (l->fd >= 0) {
    rq.length = 0;
    rq.seq = ++l->seq;
    rq.flags |= nfapi::hook::flag_no_reply;
    if (real_send(l->fd, &rq, sizeof rq, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EINTR)
      drop_link(l);
  }
  errno = saved;
}

void release_if_own(int fd) {
  std::atomic<uint8_t>* own = g_own.find(fd);
  if (!own || !own->load(std::memory_order_relaxed)) return;
  release_own_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd));
}

void release_own_range(unsigned first, unsigned last) {
  // The program closes descriptors of the hook's (it closes descriptors it did not open): those
  // connections are forgotten, so their numbers are never read, written or closed again.
  auto in = [&](int fd) { return fd >= 0 && static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last; };
  pthread_mutex_lock(&g_links);
  for (link* l = g_head; l; l = l->next)
    if (in(l->fd)) {
      l->fd = -1;
      l->unanswered = 0;
    }
  if (in(g_anchor)) g_anchor = -1;
  g_own.each(first, last, [](int, std::atomic<uint8_t>& own) { own.store(0, std::memory_order_relaxed); });
  pthread_mutex_unlock(&g_links);
}

bool in_shared_child() {
  pid_t self = g_self.load(std::memory_order_relaxed);
  return self != 0 && self != getpid();
}

bool filter_unanswering() {
  if (g_unanswering.load(std::memory_order_relaxed)) return true;
  pthread_once(&g_key_once, make_key);
  auto* l = static_cast<link*>(pthread_getspecific(g_key));
  return l && l->unanswered;
}

}  // namespace nfhook
