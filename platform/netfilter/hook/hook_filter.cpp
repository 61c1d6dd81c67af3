// The connection to the packet filter: each thread that asks has a connection of its own (so no
// thread ever waits behind another's request, and no lock is held while one waits), and the
// process holds one more, opened first and used for nothing after its greeting, so the filter
// keeps the process's sockets while any thread lives. Every wait is bounded by the filter time-out; a late reply is told apart by its
// sequence number and skipped. A forked child closes what it inherited and connects as itself.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "hook_internal.h"

namespace nfhook {
namespace {

// One thread's connection.
struct link {
  int fd = -1;
  pid_t pid = 0;
  uint64_t seq = 0;
  link* prev = nullptr;
  link* next = nullptr;
};

pthread_mutex_t g_links = PTHREAD_MUTEX_INITIALIZER;
link* g_head = nullptr;  // every thread's link, under g_links
int g_anchor = -1;       // the connection held open for the process, under g_links
pid_t g_anchor_pid = 0;
pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
std::atomic<uint8_t> g_own[kMaxFd];  // descriptors the hook opened for itself
std::atomic<pid_t> g_logged_timeout{0};

void mark_own(int fd, bool own) {
  if (fd >= 0 && fd < kMaxFd) g_own[fd].store(own ? 1 : 0, std::memory_order_relaxed);
}

void close_own(int fd) {
  REAL(close);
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
  pthread_mutex_unlock(&g_links);
  if (fd >= 0) close_own(fd);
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

// Connects to the filter's socket before `deadline`; the descriptor, -1 with no_filter, or -2
// when the filter does not take the connection in time (its queue is full: it stalls).
int open_connection(int64_t deadline) {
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
  for (;;) {
    if (real_connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || now_ms() >= deadline) break;
    poll(nullptr, 0, 5);  // a full queue has no readiness to wait for
  }
  int why = errno;
  close_own(fd);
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
void ensure_anchor(int64_t deadline) {
  pthread_mutex_lock(&g_links);
  bool have = g_anchor >= 0 && g_anchor_pid == getpid();
  pthread_mutex_unlock(&g_links);
  if (have) return;
  int fd = open_connection(deadline);
  if (fd < 0) return;
  nfapi::hook::request hello;
  hello.op = nfapi::hook::op_hello;
  hello.seq = 1;
  nfapi::hook::reply rp;
  if (exchange(fd, hello, nullptr, 0, rp, nullptr, deadline) == answer::no_filter) {
    close_own(fd);
    return;
  }
  pthread_mutex_lock(&g_links);
  if (g_anchor >= 0 && g_anchor_pid == getpid()) {
    pthread_mutex_unlock(&g_links);
    close_own(fd);  // another thread was first
    return;
  }
  g_anchor = fd;
  g_anchor_pid = getpid();
  pthread_mutex_unlock(&g_links);
}

void drop_link(link* l) {
  if (l->fd >= 0) close_own(l->fd);
  l->fd = -1;
}

void prepare_fork() { pthread_mutex_lock(&g_links); }
void parent_after_fork() { pthread_mutex_unlock(&g_links); }
void child_after_fork() {
  // The connections are the parent's: this process closes its copies and connects as itself.
  // The other threads' links have no thread here any more.
  link* mine = static_cast<link*>(pthread_getspecific(g_key));
  for (link* l = g_head; l;) {
    link* next = l->next;
    if (l->fd >= 0) close_own(l->fd);
    l->fd = -1;
    if (l != mine) {
      unlink_locked(l);
      delete l;
    }
    l = next;
  }
  if (g_anchor >= 0) close_own(g_anchor);
  g_anchor = -1;
  pthread_mutex_unlock(&g_links);
}

struct fork_guard {
  fork_guard() { pthread_atfork(prepare_fork, parent_after_fork, child_after_fork); }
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

answer ask(nfapi::hook::request rq, const void* data, size_t len, nfapi::hook::reply& rp, std::string* text) {
  int saved = errno;
  int64_t deadline = now_ms() + filter_timeout_ms();
  link* l = this_thread();
  answer result = answer::ok;
  if (l->fd < 0 || l->pid != getpid()) {
    l->fd = -1;  // a parent's connection was closed in the child after the fork
    ensure_anchor(deadline);
    int fd = open_connection(deadline);
    if (fd >= 0) {
      l->fd = fd;
      l->pid = getpid();
    } else {
      result = fd == -2 ? answer::timed_out : answer::no_filter;
    }
  }
  if (result == answer::ok) {
    rq.seq = ++l->seq;
    result = exchange(l->fd, rq, data, len, rp, text, deadline);
    if (result == answer::no_filter) drop_link(l);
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
  if (l->fd < 0 || l->pid != getpid()) {
    // This thread never asked: one attempt to connect, no waiting.
    l->fd = -1;
    ensure_anchor(now_ms());
    int fd = open_connection(now_ms());
    if (fd >= 0) {
      l->fd = fd;
      l->pid = getpid();
    }
  }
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
  if (fd < 0 || fd >= kMaxFd || !g_own[fd].load(std::memory_order_relaxed)) return;
  // The program closes a descriptor of the hook's (it closes descriptors it did not open): the
  // connection is forgotten, so the number is never written to again.
  mark_own(fd, false);
  pthread_mutex_lock(&g_links);
  for (link* l = g_head; l; l = l->next)
    if (l->fd == fd) l->fd = -1;
  if (g_anchor == fd) g_anchor = -1;
  pthread_mutex_unlock(&g_links);
}

}  // namespace nfhook
