// Internals shared by the completion port (iocp_port.cpp) and the Winsock calls
// (winsock_socket.cpp). Not a public header.
//
// Lock order: Socket::mu (a listener's before its accept socket's) -> Socket::hold_mu ->
// CompletionPort::mu_. Take never holds mu_ while it locks a socket. The socket table's shard
// locks are leaves. The drain hook runs with no lock held.
#pragma once
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/iocp.h"
#include "win32/iocp_test_hooks.h"
#include <winsock2.h>

namespace win32::detail {

// One completion packet. `record`: an operation of the layer (counted in LiveRecords), as
// opposed to a packet given to PostQueuedCompletionStatus.
struct Packet {
  ULONG_PTR key;
  LPOVERLAPPED ov;
  DWORD bytes;
  DWORD error;
  bool record;
};

struct Counters {
  std::atomic<int64_t> pending{0};
  std::atomic<int64_t> live_records{0};
  std::atomic<int64_t> dropped{0};
  std::atomic<int64_t> live_sockets{0};
  std::atomic<int64_t> empty_reads{0};  // receive attempts that found nothing to read
};
Counters& GetCounters();

// Hands packets that cannot reach a port to the drain hook (or drops and counts them).
void DrainPackets(const Packet* packets, size_t count);

class Socket;

// A port's queue entry: a posted packet, or a socket whose completions wait in its own list
// (Socket::out) for the thread that takes the entry.
struct QueueEntry {
  Packet packet;
  std::shared_ptr<Socket> socket;
};

// A completion port. There is no hand-off thread between readiness and the workers: a thread
// in GetQueuedCompletionStatus waits on the port's epoll itself, finishes the operations of the
// sockets it finds ready and returns their completions on the spot. The socket becomes that
// thread's until it comes back for more (its next Take, or its exit): completions the socket
// gets meanwhile wait in the socket's list for it, so one socket's completions are never
// delivered on two threads at once and leave in the order they were made. What crosses
// threads goes through the port's queue: posted packets, completions made on a thread that is
// not waiting on the port (an operation that completes at once without the skip mode, an
// abort by closesocket, the backstop thread), and the sockets a thread found ready beyond what
// it can return in one call. A listening socket is never a thread's: its accepts, independent
// of each other, go to the queue ahead of the rest (ahead_), so that a burst of connections is
// neither held by one busy thread nor kept behind the traffic of established ones; and a thread
// whose own sockets keep completing still gives the queue a share of every call. What a call
// takes from the queue leads the packets it returns, so accepts come first in any batch.
//
// Only a few threads block in epoll_wait on the sockets at once (the pollers, max_pollers_):
// every extra waiter on one epoll set is one more thread the kernel wakes for a burst of
// events, and they all queue on the set's lock to collect them. The other threads in Take
// (the followers) wait on a second set that holds only their wake-up and the close: they
// take what crosses threads, and become pollers when a poller's place is free the next time
// they look. Threads blocked in epoll_wait are woken last-in first-out by the kernel, so the
// hot workers take the traffic.
//
// The backstop thread keeps the sockets moving while no thread polls: with nobody inside
// Take (a stream send that only a poller can push on, a test that dequeues later) it polls
// the sockets itself; otherwise it looks once a tick, and when followers wait while no thread
// polls (the pollers are busy with long work of their own) it wakes a follower, which takes a
// free place.
class CompletionPort : public KernelObject {
 public:
  CompletionPort();
  ~CompletionPort() override;
  bool Start();  // creates epoll and the backstop thread; false on failure (last error set)
  void OnClose() override;

  // Queues posted packets in order (`ahead`: before everything queued without it). When the
  // port is closed nothing is queued: the packets are appended to `undeliverable` for the caller
  // to drain once its locks are released.
  void Post(const Packet* packets, size_t count, std::vector<Packet>* undeliverable, bool ahead = false);
  // Queues a socket whose completions wait in its list (caller holds socket->mu and has set
  // its owner to kQueuedOwner). False when the port is closed: nothing queued.
  bool EnqueueSocket(std::shared_ptr<Socket> socket);
  // Waits for packets (see GetQueuedCompletionStatus); returns how many were taken, 0 with
  // *error set (WAIT_TIMEOUT or ERROR_ABANDONED_WAIT_0) otherwise.
  size_t Take(Packet* out, size_t max, DWORD milliseconds, DWORD* error);

  // Registers a socket with the port's epoll (edge-triggered; readable only with `in`, writable
  // only with `out`: a socket that sends without waiting would otherwise wake a poller for
  // every datagram or acknowledgement that frees buffer space). Hang-ups and errors always.
  bool Register(int fd, uint32_t serial, bool out = false, bool in = true);
  // Changes which edges of the socket are watched. A socket already ready for one of them
  // reports it at once.
  void Watch(int fd, uint32_t serial, bool out, bool in);
  void Unregister(int fd);
  // Asks a polling thread to retry the queued operations of `socket` (used when an operation
  // was parked without waiting for an edge: forced pending, or a condition found by another
  // call).
  void Kick(std::shared_ptr<Socket> socket);
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }
  // Threads blocked in epoll_wait in Take (test hook).
  int BlockedWaiters() const { return pollers_.load() + followers_.load(); }

 private:
  void BackstopLoop();
  // Handles what one epoll_wait returned; `events` ready entries.
  void HandleEvents(const epoll_event* events, int count);
  void Wake();
  // Takes a poller's place when one is free.
  bool JoinPollers();
  // Takes up to `room` entries of the queue into `out` (posted packets, and the completions of
  // queued sockets, which become this thread's). Returns how many packets were taken.
  size_t TakeQueued(Packet* out, size_t room, bool* closed);

  std::mutex mu_;
  std::deque<Packet> ahead_;  // posted ahead (listeners' accepts): taken before fifo_
  std::deque<QueueEntry> fifo_;
  std::atomic<bool> queued_{false};  // something queued (read without mu_ for a quick look)
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};

  int epfd_ = -1;      // the sockets, the wake-up and the close: what the pollers wait on
  int followfd_ = -1;  // the wake-up and the close: what the followers wait on
  // Edge-triggered wake-ups (queue entries and kicks), one waiter per write: the followers'
  // while some wait there (the pollers stay on the sockets), the pollers' otherwise.
  int wakefd_ = -1;
  int follow_wakefd_ = -1;
  int closefd_ = -1;  // level-triggered, set once at close: every waiter returns
  const int max_pollers_;
  std::atomic<int> pollers_{0};    // threads blocked in epoll_wait on epfd_
  std::atomic<int> followers_{0};  // threads blocked in epoll_wait on followfd_
  std::mutex kick_mu_;
  std::vector<std::shared_ptr<Socket>> kicks_;

  // Threads inside Take; the backstop polls only while there are none.
  std::atomic<int> takers_{0};
  std::atomic<bool> backstop_idle_{false};
  std::mutex backstop_mu_;
  std::condition_variable backstop_cv_;
  bool stop_ = false;  // under backstop_mu_
  std::thread backstop_;
};

// Socket::owner while the socket sits in its port's queue.
extern void* const kQueuedOwner;

enum class OpKind : uint8_t { Recv, RecvFrom, Send, SendTo, Accept, Connect };

constexpr int kMaxBuffers = 16;

// One overlapped operation parked in a socket's queue. Trivially copyable.
struct Op {
  LPOVERLAPPED ov;
  OpKind kind;
  bool connect_started;   // Connect: connect(2) has been issued
  bool fail_through_port;  // test hook: complete with fail_error instead of doing the work
  int nbufs;
  iovec bufs[kMaxBuffers];
  size_t total;  // bytes in bufs
  size_t done;   // Send: bytes already in the kernel
  // RecvFrom: where the sender goes (user memory, valid until completion).
  sockaddr* from;
  int* fromlen;
  // SendTo / Connect: the destination.
  sockaddr_in6 to;
  socklen_t tolen;
  // Accept: the socket that becomes the connection and the address areas.
  SOCKET accept_socket;
  char* out;
  DWORD local_len;
  DWORD remote_len;
  DWORD fail_error;
};

// A FIFO of operations on a ring buffer; grows, never shrinks (no allocation per operation).
class OpQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Op& front() { return ring_[head_]; }
  Op& at(size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  void push(const Op& op) {
    if (count_ == ring_.size()) Grow();
    ring_[(head_ + count_) % ring_.size()] = op;
    ++count_;
  }
  void pop() {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  void TakeAll(std::vector<Op>* out) {
    while (!empty()) {
      out->push_back(front());
      pop();
    }
  }

 private:
  void Grow() {
    std::vector<Op> bigger(ring_.empty() ? 4 : ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  std::vector<Op> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(int fd, int family, int type, uint32_t serial);
  ~Socket();

  const int family;
  const int type;
  const uint32_t serial;
  bool datagram() const { return type == SOCK_DGRAM; }

  std::mutex mu;
  // Under mu:
  int fd;
  bool closed = false;
  bool shut_send = false;
  bool connreset = true;     // SIO_UDP_CONNRESET
  bool icmp_pending = false;  // a datagram send consumed an ICMP error meant for a receive
  bool nonblocking_fd = false;
  bool connect_issued = false;  // a ConnectEx was accepted on this socket
  bool bound = false;  // bind succeeded (its port may wait for the connect: SO_REUSE_UNICASTPORT)
  bool exclusive_addr = false;  // SO_EXCLUSIVEADDRUSE: bound only where no other socket is
  int sticky_errno = 0;  // stream: the reset/abort that ended the connection
  // False after a receive found nothing to read, true again on the next readable edge: a
  // receive issued in between is parked without a receive attempt that would only fail.
  bool rd_ready = true;
  // The end of the stream, a reset or an error was signalled: no further readable edge will
  // come, so a short read never marks the socket empty.
  bool rd_final = false;
  bool skip_on_success = false;  // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS
  // listen() succeeded: its completions (accepts) go to the port's queue ahead of the rest, for
  // any thread (never held by one), so new connections do not wait behind established ones.
  bool listening = false;
  CompletionPort* port = nullptr;  // set once by attach; kept alive by port_ref
  std::shared_ptr<CompletionPort> port_ref;
  ULONG_PTR key = 0;
  bool registered = false;
  bool watch_out = false;  // writable edges watched: sends or a connect are parked
  // Readable edges watched. Off after a readable edge found no receive parked (the thread
  // that has the socket is reading at once, and every new datagram would wake a poller for
  // nothing); on again when a receive or an accept is parked.
  bool watch_in = true;
  // Who delivers this socket's completions: nullptr (nobody: the next thread that finds one
  // takes the socket), kQueuedOwner (queued on the port), or the thread state of the thread
  // that took it. Completions made meanwhile wait in `out`, in order.
  void* owner = nullptr;
  std::vector<Packet> out;
  size_t out_head = 0;
  OpQueue rq;  // receives and accepts
  OpQueue wq;  // sends and connects
  // Socket notifications (ProcessSocketNotifications): registered until removed or closed
  // (then a last SOCK_NOTIFY_EVENT_REMOVE packet), enabled until one notification went.
  bool notify_registered = false;
  bool notify_enabled = false;
  ULONG_PTR notify_key = 0;
  uint16_t notify_filter = 0;

  // Test hooks.
  std::atomic<bool> force_pending{false};
  std::atomic<bool> hold{false};
  std::mutex hold_mu;
  std::vector<Packet> held;  // under hold_mu
};

// The process-wide table fd -> socket.
std::shared_ptr<Socket> FindSocket(SOCKET s);
void InsertSocket(std::shared_ptr<Socket> socket);
std::shared_ptr<Socket> RemoveSocket(SOCKET s);
uint32_t NextSerial();

// Delivers completions of `socket` (caller holds socket->mu): held back, kept for the thread
// that delivers the socket (the calling thread itself when it is polling the socket's port),
// queued on its port, or appended to `undeliverable` when there is no live port.
void Deliver(Socket& socket, const Packet* packets, size_t count, std::vector<Packet>* undeliverable);

// Poller entry: retries the queued operations of the socket after epoll `events`.
void HandleSocketEvents(const std::shared_ptr<Socket>& socket, uint32_t events);

// The socket notification (SOCK_NOTIFY_EVENT_* bits) that epoll `events` make, appended to `out`
// when the socket's registration is enabled and wants one of them (caller holds socket.mu).
void NotifyLocked(Socket& socket, uint32_t events, std::vector<Packet>* out);

bool GlobalForcePending();
// Test hook: completions found by a waiting thread go through the port's queue as if the
// thread could not take them.
bool DeliverThroughPortForced();

}  // namespace win32::detail
