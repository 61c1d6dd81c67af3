// Completion ports: the epoll set the waiting workers read themselves, the queue of what crosses
// threads, and the backstop thread that keeps parked operations moving while nobody waits.
#include <poll.h>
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

void* const kQueuedOwner = const_cast<char*>("queued");

namespace {

constexpr uint64_t kCloseTag = ~0ull - 1;
constexpr int kPollBatch = 16;
// How long followers may wait while no thread polls before the backstop wakes one of them.
constexpr auto kPollerTick = std::chrono::milliseconds(5);

// Pollers per port: enough for the machine's cores, few enough that a burst of events wakes
// few threads (two of eight worked best on a busy eight-core machine).
int MaxPollers() {
  unsigned cpus = std::thread::hardware_concurrency();
  return std::max(2, int(cpus / 4));
}

std::atomic<bool> g_through_port{false};

// What a thread that waits on ports carries between its calls.
struct ThreadState {
  CompletionPort* polling = nullptr;  // the port whose epoll this thread is reading right now
  // Sockets this thread took while polling (their completions wait in their `out`).
  std::vector<std::shared_ptr<Socket>> claimed;
  // Sockets whose completions this thread returned last: theirs until its next Take.
  std::vector<std::shared_ptr<Socket>> held;
  bool queue_turn = false;  // one-packet calls: whether the queue goes before the held sockets
  ~ThreadState();
};
thread_local ThreadState t_state;

// Moves up to `room` completions of `s` (caller holds s.mu) into `out`.
size_t TakeOut(Socket& s, Packet* out, size_t room) {
  size_t n = 0;
  while (n < room && s.out_head < s.out.size()) out[n++] = s.out[s.out_head++];
  if (s.out_head == s.out.size()) {
    s.out.clear();
    s.out_head = 0;
  }
  return n;
}

bool HasOut(const Socket& s) { return s.out_head < s.out.size(); }

// A closed socket whose last completion is out gets no more: nothing left to keep it for.
bool Finished(const Socket& s) { return s.closed && !HasOut(s); }

// The socket is no longer this thread's (caller holds s.mu): completions still waiting go to
// the port's queue for another thread, or to `undeliverable` when the port is closed.
void GiveUp(Socket& s, std::vector<Packet>* undeliverable) {
  if (!HasOut(s)) {
    s.owner = nullptr;
    return;
  }
  s.owner = kQueuedOwner;
  if (s.port != nullptr && s.port->EnqueueSocket(s.shared_from_this())) return;
  s.owner = nullptr;
  undeliverable->insert(undeliverable->end(), s.out.begin() + ptrdiff_t(s.out_head), s.out.end());
  s.out.clear();
  s.out_head = 0;
}

// Returns the completions of the sockets in `sockets` (this thread's) into `out`, as many as
// fit; a socket with nothing returned is given up. `kept` receives the sockets that stay this
// thread's.
size_t Settle(std::vector<std::shared_ptr<Socket>>& sockets, Packet* out, size_t room,
              std::vector<std::shared_ptr<Socket>>* kept, std::vector<Packet>* undeliverable) {
  size_t n = 0;
  for (auto& s : sockets) {
    std::lock_guard<std::mutex> g(s->mu);
    size_t got = TakeOut(*s, out + n, room - n);
    n += got;
    if (got > 0 && !Finished(*s)) {
      kept->push_back(s);
    } else if (got > 0) {
      s->owner = nullptr;
    } else {
      GiveUp(*s, undeliverable);
    }
  }
  sockets.clear();
  return n;
}

ThreadState::~ThreadState() {
  // A thread that ends while it holds sockets hands what they still have to the port.
  std::vector<Packet> undeliverable;
  for (auto& s : held) {
    std::lock_guard<std::mutex> g(s->mu);
    GiveUp(*s, &undeliverable);
  }
  held.clear();
  if (!undeliverable.empty()) DrainPackets(undeliverable.data(), undeliverable.size());
}

}  // namespace

bool DeliverThroughPortForced() { return g_through_port.load(std::memory_order_relaxed); }
void SetDeliverThroughPort(bool on) { g_through_port.store(on, std::memory_order_relaxed); }

void Deliver(Socket& socket, const Packet* packets, size_t count,
             std::vector<Packet>* undeliverable) {
  if (socket.hold.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(socket.hold_mu);
    if (socket.hold.load(std::memory_order_relaxed)) {
      socket.held.insert(socket.held.end(), packets, packets + count);
      return;
    }
  }
  CompletionPort* port = socket.port;
  if (port == nullptr || port->closed()) {
    undeliverable->insert(undeliverable->end(), packets, packets + count);
    return;
  }
  if (socket.listening) {
    // Accepts do not depend on each other: any waiting thread takes them, ahead of everything
    // else, so that a burst of connections is neither held by one thread nor kept waiting
    // behind the traffic of established ones.
    port->Post(packets, count, undeliverable, true);
    return;
  }
  socket.out.insert(socket.out.end(), packets, packets + count);
  if (socket.owner != nullptr) return;  // the thread that has the socket delivers them in turn
  ThreadState& t = t_state;
  if (t.polling == port && !g_through_port.load(std::memory_order_relaxed)) {
    // Found by a thread waiting on this port: it returns them itself.
    socket.owner = &t;
    t.claimed.push_back(socket.shared_from_this());
    return;
  }
  GiveUp(socket, undeliverable);
}

CompletionPort::CompletionPort() : max_pollers_(MaxPollers()) {}

CompletionPort::~CompletionPort() {
  if (backstop_.joinable()) {
    // Only reachable when the port was never closed through CloseHandle.
    {
      std::lock_guard<std::mutex> g(backstop_mu_);
      stop_ = true;
    }
    backstop_cv_.notify_all();
    uint64_t one = 1;
    (void)!write(closefd_, &one, sizeof(one));
    if (backstop_.get_id() == std::this_thread::get_id()) {
      backstop_.detach();
    } else {
      backstop_.join();
    }
  }
  if (epfd_ >= 0) close(epfd_);
  if (followfd_ >= 0) close(followfd_);
  if (wakefd_ >= 0) close(wakefd_);
  if (follow_wakefd_ >= 0) close(follow_wakefd_);
  if (closefd_ >= 0) close(closefd_);
}

bool CompletionPort::Start() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  followfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  follow_wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  closefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || followfd_ < 0 || wakefd_ < 0 || follow_wakefd_ < 0 || closefd_ < 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kWakeTag;
  epoll_event cev{};
  cev.events = EPOLLIN;
  cev.data.u64 = kCloseTag;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0 ||
      epoll_ctl(epfd_, EPOLL_CTL_ADD, closefd_, &cev) != 0 ||
      epoll_ctl(followfd_, EPOLL_CTL_ADD, follow_wakefd_, &ev) != 0 ||
      epoll_ctl(followfd_, EPOLL_CTL_ADD, closefd_, &cev) != 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  try {
    backstop_ = std::thread([this] { BackstopLoop(); });
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

void CompletionPort::OnClose() {
  std::deque<QueueEntry> rest;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    for (const Packet& p : ahead_) rest.push_back(QueueEntry{p, nullptr});
    ahead_.clear();
    for (QueueEntry& e : fifo_) rest.push_back(std::move(e));
    fifo_.clear();
    queued_.store(false, std::memory_order_relaxed);
  }
  {
    std::lock_guard<std::mutex> g(backstop_mu_);
    stop_ = true;
  }
  backstop_cv_.notify_all();
  // Level-triggered and never read: every thread in epoll_wait on this port returns, now and
  // later.
  uint64_t one = 1;
  (void)!write(closefd_, &one, sizeof(one));
  if (backstop_.joinable()) {
    if (backstop_.get_id() == std::this_thread::get_id()) {
      backstop_.detach();
    } else {
      backstop_.join();
    }
  }
  std::vector<std::shared_ptr<Socket>> kicks;
  {
    std::lock_guard<std::mutex> g(kick_mu_);
    kicks.swap(kicks_);
  }
  kicks.clear();
  std::vector<Packet> packets;
  for (QueueEntry& e : rest) {
    if (!e.socket) {
      packets.push_back(e.packet);
      continue;
    }
    std::lock_guard<std::mutex> g(e.socket->mu);
    e.socket->owner = nullptr;
    packets.insert(packets.end(), e.socket->out.begin() + ptrdiff_t(e.socket->out_head),
                   e.socket->out.end());
    e.socket->out.clear();
    e.socket->out_head = 0;
  }
  rest.clear();
  DrainPackets(packets.data(), packets.size());
}

void CompletionPort::Wake() {
  uint64_t one = 1;
  // To a follower while some wait: the pollers stay on the sockets. A thread that turns
  // follower after this look finds the entry in its last look at the queue, or leaves it to
  // the pollers, whose set keeps the edge until one of them waits again (and with no poller
  // left, the backstop's tick wakes a follower).
  int fd = followers_.load(std::memory_order_seq_cst) > 0 ? follow_wakefd_ : wakefd_;
  (void)!write(fd, &one, sizeof(one));
}

void CompletionPort::Post(const Packet* packets, size_t count, std::vector<Packet>* undeliverable,
                          bool ahead) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) {
      undeliverable->insert(undeliverable->end(), packets, packets + count);
      return;
    }
    if (ahead) {
      ahead_.insert(ahead_.end(), packets, packets + count);
    } else {
      for (size_t i = 0; i < count; ++i) fifo_.push_back(QueueEntry{packets[i], nullptr});
    }
    queued_.store(true, std::memory_order_relaxed);
  }
  // Woken after unlocking: one waiter per write, and a waiter that takes an entry while more
  // are queued wakes the next.
  Wake();
}

bool CompletionPort::EnqueueSocket(std::shared_ptr<Socket> socket) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    fifo_.push_back(QueueEntry{Packet{}, std::move(socket)});
    queued_.store(true, std::memory_order_relaxed);
  }
  Wake();
  return true;
}

size_t CompletionPort::TakeQueued(Packet* out, size_t room, bool* closed) {
  ThreadState& t = t_state;
  size_t n = 0;
  bool more = false;
  while (n < room) {
    QueueEntry e;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) {
        *closed = true;
        break;
      }
      if (!ahead_.empty()) {
        e.packet = ahead_.front();
        ahead_.pop_front();
      } else if (!fifo_.empty()) {
        e = std::move(fifo_.front());
        fifo_.pop_front();
      } else {
        break;
      }
      more = !ahead_.empty() || !fifo_.empty();
      queued_.store(more, std::memory_order_relaxed);
    }
    if (!e.socket) {
      out[n++] = e.packet;
      continue;
    }
    std::lock_guard<std::mutex> g(e.socket->mu);
    e.socket->owner = &t;
    size_t got = TakeOut(*e.socket, out + n, room - n);
    n += got;
    if (got > 0 && !Finished(*e.socket)) {
      t.held.push_back(e.socket);
    } else {
      e.socket->owner = nullptr;
    }
  }
  if (more) Wake();  // entries left: the next waiter takes them
  return n;
}

size_t CompletionPort::Take(Packet* out, size_t max, DWORD milliseconds, DWORD* error) {
  ThreadState& t = t_state;
  std::vector<Packet> undeliverable;
  // The sockets this thread delivered last: their completions made meanwhile. While what
  // crossed threads waits, it gets half of the room first: a thread whose own sockets keep
  // completing would otherwise never come back to the queue (nor to the accepts at its front).
  std::vector<std::shared_ptr<Socket>> previous;
  previous.swap(t.held);
  size_t n = 0;
  if (!previous.empty() && queued_.load(std::memory_order_relaxed)) {
    // A caller that takes one packet at a time gets the queue's every other time.
    t.queue_turn = !t.queue_turn;
    size_t share = max > 1 ? max / 2 : (t.queue_turn ? 1 : 0);
    bool closed = false;
    if (share > 0) n = TakeQueued(out, share, &closed);
  }
  n += Settle(previous, out + n, max - n, &t.held, &undeliverable);
  if (!undeliverable.empty()) DrainPackets(undeliverable.data(), undeliverable.size());
  if (n > 0) return n;

  takers_.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    CompletionPort* port;
    ~Leave() {
      if (port->takers_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
          port->backstop_idle_.load(std::memory_order_seq_cst)) {
        // Nobody waits here any more: the backstop keeps the sockets moving.
        std::lock_guard<std::mutex> g(port->backstop_mu_);
        port->backstop_cv_.notify_one();
      }
    }
  } leave{this};

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  epoll_event events[kPollBatch];
  for (;;) {
    bool closed = false;
    n = TakeQueued(out, max, &closed);
    if (n > 0) return n;
    if (closed) {
      *error = ERROR_ABANDONED_WAIT_0;
      return 0;
    }
    int timeout = -1;
    if (milliseconds != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      timeout = left > 0 ? int(left < INT32_MAX ? left : INT32_MAX) : 0;
    }
    // No more ready sockets than this call can return: the rest stay in the epoll ready list,
    // where the kernel wakes another waiter for them, instead of crossing through the queue.
    int batch = max < size_t(kPollBatch) ? int(max) : kPollBatch;
    // A look without waiting polls the sockets whatever the number of pollers.
    bool poller = timeout == 0 || JoinPollers();
    if (!poller) followers_.fetch_add(1, std::memory_order_seq_cst);
    t.polling = this;
    int k = epoll_wait(poller ? epfd_ : followfd_, events, batch, timeout);
    int wait_error = k < 0 ? errno : 0;
    if (k > 0) HandleEvents(events, k);
    t.polling = nullptr;
    if (!poller) {
      followers_.fetch_sub(1, std::memory_order_seq_cst);
    } else if (timeout != 0) {
      pollers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (!t.claimed.empty()) {
      n = Settle(t.claimed, out, max, &t.held, &undeliverable);
      if (!undeliverable.empty()) {
        DrainPackets(undeliverable.data(), undeliverable.size());
        undeliverable.clear();
      }
      if (n > 0) return n;
    }
    if (k < 0 && wait_error != EINTR) {
      *error = ERROR_ABANDONED_WAIT_0;
      return 0;
    }
    if (k == 0 && timeout >= 0 && poller) {
      // Time is up: one last look at the queue (a follower's time runs out in a last look at
      // the sockets: the next round waits no more and polls).
      n = TakeQueued(out, max, &closed);
      if (n > 0) return n;
      *error = closed ? ERROR_ABANDONED_WAIT_0 : WAIT_TIMEOUT;
      return 0;
    }
  }
}

bool CompletionPort::JoinPollers() {
  int n = pollers_.load(std::memory_order_relaxed);
  while (n < max_pollers_) {
    if (pollers_.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst)) return true;
  }
  return false;
}

void CompletionPort::HandleEvents(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kCloseTag) continue;
    if (tag == kWakeTag) {
      std::vector<std::shared_ptr<Socket>> kicks;
      {
        std::lock_guard<std::mutex> g(kick_mu_);
        kicks.swap(kicks_);
      }
      for (auto& s : kicks) HandleSocketEvents(s, EPOLLIN | EPOLLOUT);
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

namespace {

uint32_t EdgeMask(bool out, bool in) {
  return EPOLLRDHUP | EPOLLET | (in ? uint32_t(EPOLLIN) : 0u) | (out ? uint32_t(EPOLLOUT) : 0u);
}

}  // namespace

bool CompletionPort::Register(int fd, uint32_t serial, bool out, bool in) {
  epoll_event ev{};
  ev.events = EdgeMask(out, in);
  ev.data.u64 = (uint64_t(serial) << 32) | uint32_t(fd);
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void CompletionPort::Watch(int fd, uint32_t serial, bool out, bool in) {
  // Modifying re-arms the edges: a socket already ready reports it at once.
  epoll_event ev{};
  ev.events = EdgeMask(out, in);
  ev.data.u64 = (uint64_t(serial) << 32) | uint32_t(fd);
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void CompletionPort::Unregister(int fd) {
  epoll_event ev{};
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
}

void CompletionPort::Kick(std::shared_ptr<Socket> socket) {
  {
    std::lock_guard<std::mutex> g(kick_mu_);
    if (closed()) return;
    kicks_.push_back(std::move(socket));
  }
  Wake();
}

void CompletionPort::BackstopLoop() {
  win32::PrepareCurrentThread();
  epoll_event events[256];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(backstop_mu_);
      for (;;) {
        if (stop_) return;
        backstop_idle_.store(true, std::memory_order_seq_cst);
        if (takers_.load(std::memory_order_seq_cst) == 0) break;
        // Followers waiting while nobody polls: the pollers are away with long work. A
        // follower woken takes a free place and polls.
        backstop_cv_.wait_for(lock, kPollerTick);
        if (!stop_ && pollers_.load(std::memory_order_seq_cst) == 0 &&
            followers_.load(std::memory_order_seq_cst) > 0) {
          Wake();
        }
      }
      backstop_idle_.store(false, std::memory_order_seq_cst);
    }
    int n = epoll_wait(epfd_, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool woke = false;
    for (int i = 0; i < n; ++i) woke |= events[i].data.u64 == kWakeTag;
    HandleEvents(events, n);
    if (woke && takers_.load(std::memory_order_seq_cst) > 0) {
      // The wake was meant for a thread waiting in Take: pass it on.
      bool queued;
      {
        std::lock_guard<std::mutex> g(mu_);
        queued = !fifo_.empty() || !ahead_.empty();
      }
      if (queued) Wake();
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

namespace {

// One registration of ProcessSocketNotifications; its result.
DWORD RegisterNotification(const std::shared_ptr<CompletionPort>& port, const SOCK_NOTIFY_REGISTRATION& r) {
  std::shared_ptr<win32::detail::Socket> socket = win32::detail::FindSocket(r.socket);
  if (!socket) return WSAENOTSOCK;
  std::vector<Packet> packets, undeliverable;
  {
    std::lock_guard<std::mutex> g(socket->mu);
    if (socket->closed) return WSAENOTSOCK;
    if (socket->port != port.get()) return ERROR_INVALID_PARAMETER;
    switch (r.operation) {
      case SOCK_NOTIFY_OP_ENABLE: {
        if (r.triggerFlags != (SOCK_NOTIFY_TRIGGER_ONESHOT | SOCK_NOTIFY_TRIGGER_LEVEL)) return ERROR_NOT_SUPPORTED;
        socket->notify_registered = socket->notify_enabled = true;
        socket->notify_key = reinterpret_cast<ULONG_PTR>(r.completionKey);
        socket->notify_filter = r.eventFilter;
        // Level-triggered: what holds already is reported now.
        pollfd p{socket->fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1) {
          uint32_t events = ((p.revents & POLLIN) ? EPOLLIN : 0u) | ((p.revents & POLLOUT) ? EPOLLOUT : 0u) |
                            ((p.revents & POLLHUP) ? EPOLLHUP : 0u) | ((p.revents & POLLERR) ? EPOLLERR : 0u);
          win32::detail::NotifyLocked(*socket, events, &packets);
        }
        break;
      }
      case SOCK_NOTIFY_OP_DISABLE:
        socket->notify_enabled = false;
        break;
      case SOCK_NOTIFY_OP_REMOVE:
        if (socket->notify_registered)
          packets.push_back(Packet{socket->notify_key, nullptr, SOCK_NOTIFY_EVENT_REMOVE, 0, false});
        socket->notify_registered = socket->notify_enabled = false;
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
    if (!packets.empty()) win32::detail::Deliver(*socket, packets.data(), packets.size(), &undeliverable);
  }
  if (!undeliverable.empty()) win32::detail::DrainPackets(undeliverable.data(), undeliverable.size());
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ProcessSocketNotifications(HANDLE port, UINT registration_count, SOCK_NOTIFY_REGISTRATION* registrations,
                                 UINT, ULONG completion_count, OVERLAPPED_ENTRY*, UINT* received_entry_count) {
  if (received_entry_count) *received_entry_count = 0;
  if (completion_count != 0 || (registration_count != 0 && registrations == nullptr)) return ERROR_INVALID_PARAMETER;
  auto p = win32::detail::FindPort(port);
  if (!p || p->closed()) return ERROR_INVALID_HANDLE;
  DWORD result = ERROR_SUCCESS;
  for (UINT i = 0; i < registration_count; ++i) {
    registrations[i].registrationResult = RegisterNotification(p, registrations[i]);
    if (result == ERROR_SUCCESS) result = registrations[i].registrationResult;
  }
  return result;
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
