// Internals shared by the completion port (iocp_port.cpp) and the Winsock calls
// (winsock_socket.cpp). Not a public header.
//
// Lock order: Socket::mu (a listener's before its accept socket's) -> Socket::hold_mu ->
// CompletionPort::mu_. The socket table's shard locks are leaves. The drain hook runs with no
// lock held.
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
};
Counters& GetCounters();

// Hands packets that cannot reach a port to the drain hook (or drops and counts them).
void DrainPackets(const Packet* packets, size_t count);

class Socket;

class CompletionPort : public KernelObject {
 public:
  CompletionPort();
  ~CompletionPort() override;
  bool Start();  // creates epoll and the reactor thread; false on failure (last error set)
  void OnClose() override;

  // Queues the packets in order. When the port is closed nothing is queued: the packets are
  // appended to `undeliverable` for the caller to drain once its locks are released.
  void Post(const Packet* packets, size_t count, std::vector<Packet>* undeliverable);
  // Waits for packets (see GetQueuedCompletionStatus); returns how many were taken, 0 with
  // *error set (WAIT_TIMEOUT or ERROR_ABANDONED_WAIT_0) otherwise.
  size_t Take(Packet* out, size_t max, DWORD milliseconds, DWORD* error);

  // Registers a socket with the reactor's epoll (edge-triggered, in and out).
  bool Register(int fd, uint32_t serial);
  void Unregister(int fd);
  // Asks the reactor to retry the queued operations of `socket` (used when an operation was
  // parked without waiting for an edge: forced pending, or a condition found by another call).
  void Kick(std::shared_ptr<Socket> socket);
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }

 private:
  void ReactorLoop();

  // A thread blocked in Take. `signaled` is set under mu_ when a packet is meant for it; the
  // condition variable is notified after mu_ is released, so the woken thread does not block
  // on the lock its waker still holds. Waiters belong to the port (never freed before it), so
  // a late notify can at worst reach a waiter that was handed to another thread, which then
  // sees `signaled` false and waits on.
  struct Waiter {
    std::condition_variable cv;
    bool signaled = false;
  };
  Waiter* AcquireWaiter();  // under mu_
  // Pops up to `count` waiters (last to wait first), marks them signaled; under mu_.
  size_t SignalWaiters(size_t count, Waiter** out);

  std::mutex mu_;
  std::deque<Packet> fifo_;
  std::vector<Waiter*> waiters_;  // stack: the last to wait is woken first
  std::vector<std::unique_ptr<Waiter>> waiter_store_;  // every waiter ever made for this port
  std::vector<Waiter*> free_waiters_;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};

  int epfd_ = -1;
  int wakefd_ = -1;
  std::thread reactor_;
  std::mutex kick_mu_;
  std::vector<std::shared_ptr<Socket>> kicks_;
  bool stop_ = false;  // under kick_mu_
};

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
  int sticky_errno = 0;  // stream: the reset/abort that ended the connection
  // False after a receive found nothing to read, true again on the next readable edge: a
  // receive issued in between is parked without a receive attempt that would only fail.
  bool rd_ready = true;
  bool skip_on_success = false;  // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS
  CompletionPort* port = nullptr;  // set once by attach; kept alive by port_ref
  std::shared_ptr<CompletionPort> port_ref;
  ULONG_PTR key = 0;
  bool registered = false;
  OpQueue rq;  // receives and accepts
  OpQueue wq;  // sends and connects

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

// Delivers completions of `socket` (caller holds socket->mu): held back, queued on its port, or
// appended to `undeliverable` when there is no live port.
void Deliver(Socket& socket, const Packet* packets, size_t count, std::vector<Packet>* undeliverable);

// Reactor entry: retries the queued operations of the socket after epoll `events`.
void HandleSocketEvents(const std::shared_ptr<Socket>& socket, uint32_t events);

bool GlobalForcePending();

}  // namespace win32::detail
