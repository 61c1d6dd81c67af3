// Completion ports: the packet FIFO that the workers drain, and the reactor thread that finishes
// parked socket operations when epoll reports readiness.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "iocp_internal.h"
#include "win32/thread.h"

namespace win32::detail {
namespace {

constexpr uint64_t kWakeTag = ~0ull;

std::atomic<CompletionDrainHook> g_drain_hook{nullptr};

}  // namespace

Counters& GetCounters() {
  static Counters* counters = new Counters;  // lives until exit: late closes stay safe
  return *counters;
}

void DrainPackets(const Packet* packets, size_t count) {
  CompletionDrainHook hook = g_drain_hook.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    const Packet& p = packets[i];
    if (p.record) GetCounters().live_records.fetch_sub(1, std::memory_order_relaxed);
    if (p.ov == nullptr && p.key == 0 && p.bytes == 0) continue;  // a stop packet: nothing to free
    if (hook) {
      hook(p.key, p.ov, p.error, p.bytes);
    } else if (p.record) {
      GetCounters().dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

CompletionPort::CompletionPort() = default;

CompletionPort::~CompletionPort() {
  if (reactor_.joinable()) {
    // Only reachable when the port was never closed through CloseHandle.
    {
      std::lock_guard<std::mutex> g(kick_mu_);
      stop_ = true;
    }
    uint64_t one = 1;
    (void)!write(wakefd_, &one, sizeof(one));
    if (reactor_.get_id() == std::this_thread::get_id()) {
      reactor_.detach();
    } else {
      reactor_.join();
    }
  }
  if (epfd_ >= 0) close(epfd_);
  if (wakefd_ >= 0) close(wakefd_);
}

bool CompletionPort::Start() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakefd_ < 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  try {
    reactor_ = std::thread([this] { ReactorLoop(); });
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

void CompletionPort::OnClose() {
  std::vector<Packet> rest;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    rest.assign(fifo_.begin(), fifo_.end());
    fifo_.clear();
    for (Waiter* w : waiters_) w->cv.notify_one();
    waiters_.clear();
  }
  {
    std::lock_guard<std::mutex> g(kick_mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakefd_, &one, sizeof(one));
  if (reactor_.joinable()) {
    if (reactor_.get_id() == std::this_thread::get_id()) {
      reactor_.detach();
    } else {
      reactor_.join();
    }
  }
  std::vector<std::shared_ptr<Socket>> kicks;
  {
    std::lock_guard<std::mutex> g(kick_mu_);
    kicks.swap(kicks_);
  }
  kicks.clear();
  DrainPackets(rest.data(), rest.size());
}

CompletionPort::Waiter* CompletionPort::AcquireWaiter() {
  if (!free_waiters_.empty()) {
    Waiter* w = free_waiters_.back();
    free_waiters_.pop_back();
    return w;
  }
  waiter_store_.push_back(std::make_unique<Waiter>());
  return waiter_store_.back().get();
}

size_t CompletionPort::SignalWaiters(size_t count, Waiter** out) {
  size_t n = 0;
  while (n < count && !waiters_.empty()) {
    Waiter* w = waiters_.back();
    waiters_.pop_back();
    w->signaled = true;
    out[n++] = w;
  }
  return n;
}

void CompletionPort::Post(const Packet* packets, size_t count, std::vector<Packet>* undeliverable) {
  Waiter* wake[16];
  size_t n;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) {
      undeliverable->insert(undeliverable->end(), packets, packets + count);
      return;
    }
    fifo_.insert(fifo_.end(), packets, packets + count);
    // One waiter per packet, the one that started waiting last (as Windows releases threads
    // blocked on a port in LIFO order): the busiest workers stay hot, the others keep sleeping.
    n = SignalWaiters(count < 16 ? count : 16, wake);
  }
  // Notified after unlocking: the woken thread finds the lock free. The waiter objects live as
  // long as the port, which the caller keeps alive.
  for (size_t i = 0; i < n; ++i) wake[i]->cv.notify_one();
}

size_t CompletionPort::Take(Packet* out, size_t max, DWORD milliseconds, DWORD* error) {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  if (fifo_.empty() && !closed_ && milliseconds != 0) {
    Waiter* w = AcquireWaiter();
    while (fifo_.empty() && !closed_) {
      w->signaled = false;
      waiters_.push_back(w);
      bool timed_out = false;
      if (milliseconds == INFINITE) {
        w->cv.wait(lock, [&] { return w->signaled || closed_; });
      } else {
        timed_out = !w->cv.wait_until(lock, deadline, [&] { return w->signaled || closed_; });
      }
      if (!w->signaled) {
        auto it = std::find(waiters_.begin(), waiters_.end(), w);
        if (it != waiters_.end()) waiters_.erase(it);
      }
      if (timed_out) break;
    }
    free_waiters_.push_back(w);
  }
  if (closed_) {
    *error = ERROR_ABANDONED_WAIT_0;
    return 0;
  }
  if (fifo_.empty()) {
    *error = WAIT_TIMEOUT;
    return 0;
  }
  size_t n = 0;
  while (n < max && !fifo_.empty()) {
    out[n++] = fifo_.front();
    fifo_.pop_front();
  }
  Waiter* next = nullptr;
  if (!fifo_.empty()) SignalWaiters(1, &next);
  lock.unlock();
  if (next) next->cv.notify_one();
  return n;
}

bool CompletionPort::Register(int fd, uint32_t serial) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = (uint64_t(serial) << 32) | uint32_t(fd);
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void CompletionPort::Unregister(int fd) {
  epoll_event ev{};
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

void CompletionPort::Kick(std::shared_ptr<Socket> socket) {
  {
    std::lock_guard<std::mutex> g(kick_mu_);
    if (stop_) return;
    kicks_.push_back(std::move(socket));
  }
  uint64_t one = 1;
  (void)!write(wakefd_, &one, sizeof(one));
}

void CompletionPort::ReactorLoop() {
  win32::PrepareCurrentThread();
  epoll_event events[256];
  std::vector<std::shared_ptr<Socket>> kicks;
  for (;;) {
    int n = epoll_wait(epfd_, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t value;
        (void)!read(wakefd_, &value, sizeof(value));
        {
          std::lock_guard<std::mutex> g(kick_mu_);
          if (stop_) return;
          kicks.swap(kicks_);
        }
        for (auto& s : kicks) HandleSocketEvents(s, EPOLLIN | EPOLLOUT);
        kicks.clear();
        continue;
      }
      int fd = int(uint32_t(tag));
      uint32_t serial = uint32_t(tag >> 32);
      // The table decides whether the socket still exists: a late event of a closed socket
      // (or of a descriptor already reused) finds nothing or another serial.
      std::shared_ptr<Socket> s = FindSocket(SOCKET(fd));
      if (s && s->serial == serial) HandleSocketEvents(s, events[i].events);
    }
  }
}

namespace {

// Which port a thread used last: GetQueuedCompletionStatus skips the handle table lookup when
// the same worker asks the same port again (handle values are never reused).
struct PortCache {
  HANDLE handle = nullptr;
  std::weak_ptr<CompletionPort> port;
};
thread_local PortCache t_port_cache;

std::shared_ptr<CompletionPort> FindPort(HANDLE handle) {
  PortCache& c = t_port_cache;
  if (c.handle == handle && handle != nullptr) {
    if (auto p = c.port.lock(); p && !p->closed()) return p;
  }
  auto p = LookupHandleAs<CompletionPort>(handle);
  if (p) {
    c.handle = handle;
    c.port = p;
  }
  return p;
}

}  // namespace

}  // namespace win32::detail

using win32::detail::CompletionPort;
using win32::detail::Packet;

namespace win32 {

CompletionDrainHook SetCompletionDrainHook(CompletionDrainHook hook) {
  return detail::g_drain_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace win32

BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                               LPOVERLAPPED* overlapped, DWORD milliseconds) {
  if (overlapped) *overlapped = nullptr;
  auto p = win32::detail::FindPort(port);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Packet packet;
  DWORD error = 0;
  if (p->Take(&packet, 1, milliseconds, &error) == 0) {
    SetLastError(error);
    return FALSE;
  }
  if (packet.record) win32::detail::GetCounters().live_records.fetch_sub(1, std::memory_order_relaxed);
  if (bytes) *bytes = packet.bytes;
  if (key) *key = packet.key;
  if (overlapped) *overlapped = packet.ov;
  if (packet.error != 0) {
    SetLastError(packet.error);
    return FALSE;
  }
  return TRUE;
}

BOOL GetQueuedCompletionStatusEx(HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count,
                                 ULONG* removed, DWORD milliseconds, BOOL alertable) {
  if (removed) *removed = 0;
  if (entries == nullptr || count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto p = win32::detail::FindPort(port);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Packet packets[64];
  DWORD error = 0;
  size_t n = p->Take(packets, count < 64 ? count : 64, milliseconds, &error);
  if (n == 0) {
    SetLastError(error);
    return FALSE;
  }
  for (size_t i = 0; i < n; ++i) {
    if (packets[i].record) win32::detail::GetCounters().live_records.fetch_sub(1, std::memory_order_relaxed);
    entries[i].lpCompletionKey = packets[i].key;
    entries[i].lpOverlapped = packets[i].ov;
    entries[i].Internal = packets[i].error;
    entries[i].dwNumberOfBytesTransferred = packets[i].bytes;
  }
  if (removed) *removed = ULONG(n);
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  auto p = win32::detail::FindPort(port);
  if (!p || p->closed()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Packet packet{key, overlapped, bytes, 0, false};
  std::vector<Packet> undeliverable;
  p->Post(&packet, 1, &undeliverable);
  if (!undeliverable.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateIoCompletionPort(HANDLE file_handle, HANDLE existing_port, ULONG_PTR key,
                              DWORD concurrent_threads) {
  std::shared_ptr<CompletionPort> port;
  HANDLE port_handle = existing_port;
  if (existing_port != nullptr) {
    port = win32::LookupHandleAs<CompletionPort>(existing_port);
    if (!port || port->closed()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  std::shared_ptr<win32::detail::Socket> socket;
  if (file_handle != INVALID_HANDLE_VALUE) {
    socket = win32::detail::FindSocket(SOCKET(reinterpret_cast<uintptr_t>(file_handle)));
    if (!socket) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  } else if (existing_port != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!port) {
    port = std::make_shared<CompletionPort>();
    if (!port->Start()) return nullptr;
    port_handle = win32::RegisterHandle(port);
  }
  if (socket) {
    std::lock_guard<std::mutex> g(socket->mu);
    if (socket->closed) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (socket->port != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (!port->Register(socket->fd, socket->serial)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    socket->registered = true;
    socket->port = port.get();
    socket->port_ref = port;
    socket->key = key;
  }
  return port_handle;
}
