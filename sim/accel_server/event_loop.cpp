#include "event_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace accel_sim {

namespace {
constexpr uint64_t kWakeToken = UINT64_MAX;
}

job::promise_type::~promise_type() {
  if (loop) --loop->m_jobs;
}

event_loop::~event_loop() { stop(nullptr); }

bool event_loop::start() {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (m_epoll < 0 || m_wake_fd < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake_fd, &ev) != 0) {
    if (m_epoll >= 0) ::close(m_epoll);
    if (m_wake_fd >= 0) ::close(m_wake_fd);
    m_epoll = m_wake_fd = -1;
    return false;
  }
  m_stopping = false;
  m_fds.clear();
  m_timers.clear();
  m_thread = std::thread([this] { run(); });
  return true;
}

void event_loop::stop(std::function<void()> on_loop) {
  if (!m_thread.joinable()) return;
  post([this, on_loop = std::move(on_loop)] {
    m_stopping = true;
    if (on_loop) on_loop();
  });
  m_thread.join();
  ::close(m_epoll);
  ::close(m_wake_fd);
  m_epoll = m_wake_fd = -1;
}

void event_loop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_posted_lock);
    m_posted.push_back(std::move(fn));
  }
  uint64_t one = 1;
  ssize_t r = ::write(m_wake_fd, &one, sizeof one);
  (void)r;  // a full counter already wakes the loop
}

void event_loop::spawn(job j) {
  j.handle.promise().loop = this;
  ++m_jobs;
  j.handle.resume();
}

bool event_loop::adopt(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  watched& w = m_fds[fd];
  w = watched{};
  w.generation = ++m_generation;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = static_cast<uint64_t>(w.generation) << 32 | static_cast<uint32_t>(fd);
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    m_fds.erase(fd);
    return false;
  }
  return true;
}

void event_loop::close(int fd) {
  auto it = m_fds.find(fd);
  if (it != m_fds.end()) {
    // Nobody should wait here; if someone does, it learns now rather than never.
    wake(it->second, kRead, false);
    wake(it->second, kWrite, false);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_fds.erase(it);
  }
  ::close(fd);
}

void event_loop::cancel(int fd) {
  auto it = m_fds.find(fd);
  if (it == m_fds.end()) return;
  wake(it->second, kRead, false);
  wake(it->second, kWrite, false);
}

void event_loop::watch(int fd, direction dir, int timeout_ms, std::coroutine_handle<> h, bool* ok) {
  auto it = m_fds.find(fd);
  if (it == m_fds.end()) {  // not adopted: nothing would ever wake it
    *ok = false;
    m_ready.push_back(h);
    return;
  }
  waiter& w = it->second.waiting[dir];
  w.handle = h;
  w.ok = ok;
  w.timed = timeout_ms >= 0;
  if (w.timed)
    w.deadline = m_timers.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                                  timer{fd, dir, {}});
}

void event_loop::add_timer(int ms, int fd, direction dir, std::coroutine_handle<> h) {
  m_timers.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), timer{fd, dir, h});
}

void event_loop::wake(watched& w, direction dir, bool ok) {
  waiter& x = w.waiting[dir];
  if (!x.handle) return;
  if (x.timed) m_timers.erase(x.deadline);
  *x.ok = ok;
  m_ready.push_back(x.handle);
  x = waiter{};
}

int event_loop::next_timeout() const {
  if (m_timers.empty()) return -1;
  auto left = m_timers.begin()->first - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  // Rounded up: a pause never ends early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void event_loop::fire_timers() {
  auto now = std::chrono::steady_clock::now();
  while (!m_timers.empty() && m_timers.begin()->first <= now) {
    timer t = m_timers.begin()->second;
    m_timers.erase(m_timers.begin());
    if (t.fd < 0) {
      m_ready.push_back(t.sleeper);
      continue;
    }
    auto it = m_fds.find(t.fd);
    if (it == m_fds.end()) continue;
    waiter& x = it->second.waiting[t.dir];
    x.timed = false;  // its timer is gone already
    wake(it->second, t.dir, false);
  }
}

void event_loop::run() {
  epoll_event events[256];
  for (;;) {
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard lock(m_posted_lock);
      posted.swap(m_posted);
    }
    for (auto& fn : posted) fn();
    while (!m_ready.empty()) {
      std::vector<std::coroutine_handle<>> ready;
      ready.swap(m_ready);
      for (auto h : ready) h.resume();
    }
    if (m_stopping && m_jobs == 0) return;
    int n = ::epoll_wait(m_epoll, events, 256, next_timeout());
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        uint64_t count;
        ssize_t r = ::read(m_wake_fd, &count, sizeof count);
        (void)r;
        continue;
      }
      auto it = m_fds.find(static_cast<int>(token & 0xFFFFFFFFu));
      if (it == m_fds.end() || it->second.generation != token >> 32) continue;  // closed since
      uint32_t e = events[i].events;
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) wake(it->second, kRead, true);
      if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) wake(it->second, kWrite, true);
    }
    fire_timers();
  }
}

task<ssize_t> event_loop::read_some(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) co_return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return -1;
    if (!co_await wait(fd, kRead)) co_return -1;
  }
}

task<bool> event_loop::read_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r == 0) {
      co_return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await wait(fd, kRead)) co_return false;
    } else if (errno != EINTR) {
      co_return false;
    }
  }
  co_return true;
}

task<bool> event_loop::write_all(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await wait(fd, kWrite)) co_return false;
    } else if (r == 0 || errno != EINTR) {
      co_return false;
    }
  }
  co_return true;
}

task<bool> event_loop::connect(int fd, sockaddr_in to) {
  // Watched only from here: a socket that has not begun to connect polls as writable and hung up.
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) co_return false;
  if (!adopt(fd)) co_return false;
  if (r == 0) co_return true;
  if (!co_await wait(fd, kWrite)) co_return false;
  int err = 0;
  socklen_t len = sizeof err;
  co_return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

task<int> event_loop::accept(int listen_fd, uint16_t* peer_port) {
  for (;;) {
    if (m_stopping) co_return -1;  // no new connection once the owner stops
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (peer_port) *peer_port = ntohs(peer.sin_port);
      co_return fd;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await wait(listen_fd, kRead)) co_return -1;
    } else if (errno == EINTR || errno == ECONNABORTED) {
      continue;
    } else {
      co_await sleep(10);  // out of descriptors or memory: try again a little later rather than spin
    }
  }
}

}  // namespace accel_sim
