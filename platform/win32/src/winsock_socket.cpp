// Winsock calls over Linux sockets: the socket table, the overlapped operations (tried at once
// on the calling thread, parked with the port when they would block) and the plain
// calls with WSA error codes.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <unordered_map>

#include <mswsock.h>
#include <mstcpip.h>

#include "iocp_internal.h"
#include "win32/winsock_errors.h"

namespace win32::detail {
namespace {

constexpr int kShards = 64;
struct Shard {
  std::mutex mu;
  std::unordered_map<int, std::shared_ptr<Socket>> map;
};
Shard* Shards() {
  static Shard* shards = new Shard[kShards];  // lives until exit: late closes stay safe
  return shards;
}

std::atomic<uint32_t> g_serial{0};
std::atomic<int> g_startups{0};

struct TryResult {
  enum Outcome { Done, WouldBlock, Failed } outcome;
  DWORD bytes;
  int err;             // errno of a failure
  DWORD port_override;  // a Win32 code that replaces the mapping of err (0: none)
};

TryResult Done(DWORD bytes) { return {TryResult::Done, bytes, 0, 0}; }
TryResult WouldBlock() { return {TryResult::WouldBlock, 0, 0, 0}; }
TryResult Failed(int err, DWORD bytes = 0) { return {TryResult::Failed, bytes, err, 0}; }
TryResult Aborted() { return {TryResult::Failed, 0, ECANCELED, ERROR_OPERATION_ABORTED}; }

bool IsReadKind(OpKind kind) {
  return kind == OpKind::Recv || kind == OpKind::RecvFrom || kind == OpKind::Accept;
}

// Errors after which a stream connection is gone for good: later operations fail the same way.
bool IsFatalStreamError(int e) {
  return e == ECONNRESET || e == EPIPE || e == ETIMEDOUT || e == ECONNABORTED || e == ENETRESET ||
         e == EHOSTUNREACH || e == ENETUNREACH;
}

void NoteStreamError(Socket& s, int e) {
  if (!s.datagram() && s.sticky_errno == 0 && IsFatalStreamError(e)) {
    s.sticky_errno = (e == EPIPE) ? ECONNRESET : e;
  }
}

// A stream whose connection was reset (a send met the reset first) still hands over, on receive,
// the bytes that came before the reset, as Linux's own receive does; then the reset, never an end
// of stream (Linux answers 0 once a send has taken the reset's error).
TryResult TryRecvAfterReset(Socket& s, Op& op) {
  for (;;) {
    ssize_t n;
    if (op.total == 0) {
      char c;
      n = ::recv(s.fd, static_cast<void*>(&c), size_t(1), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return Done(0);
    } else {
      msghdr m{};
      m.msg_iov = op.bufs;
      m.msg_iovlen = size_t(op.nbufs);
      n = ::recvmsg(s.fd, &m, MSG_DONTWAIT);
      if (n > 0) return Done(DWORD(n));
    }
    if (n < 0 && errno == EINTR) continue;
    return Failed(s.sticky_errno);
  }
}

TryResult TryRecv(Socket& s, Op& op) {
  if (!s.datagram() && s.sticky_errno != 0) return TryRecvAfterReset(s, op);
  if (s.datagram() && s.icmp_pending && s.connreset) {
    s.icmp_pending = false;
    return Failed(ECONNREFUSED);
  }
  if (!s.datagram() && op.total == 0) {
    // A zero-byte receive completes when data (or the end of the stream) is there.
    char c;
    for (;;) {
      ssize_t n = ::recv(s.fd, static_cast<void*>(&c), size_t(1), MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) return Done(0);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        s.rd_ready = false;
        GetCounters().empty_reads.fetch_add(1, std::memory_order_relaxed);
        return WouldBlock();
      }
      NoteStreamError(s, errno);
      return Failed(errno);
    }
  }
  sockaddr_storage from;
  msghdr m{};
  m.msg_iov = op.bufs;
  m.msg_iovlen = size_t(op.nbufs);
  if (op.kind == OpKind::RecvFrom) {
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
  }
  int icmp_retries = 0;
  for (;;) {
    ssize_t n = ::recvmsg(s.fd, &m, MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        s.rd_ready = false;
        GetCounters().empty_reads.fetch_add(1, std::memory_order_relaxed);
        return WouldBlock();
      }
      if (s.datagram() && e == ECONNREFUSED && !s.connreset && ++icmp_retries < 64) continue;
      NoteStreamError(s, e);
      return Failed(e);
    }
    if (op.kind == OpKind::RecvFrom && op.from != nullptr && op.fromlen != nullptr) {
      int room = *op.fromlen;
      int len = int(m.msg_namelen);
      if (room > 0) std::memcpy(op.from, &from, size_t(len < room ? len : room));
      *op.fromlen = len;
    }
    if (s.datagram() && (m.msg_flags & MSG_TRUNC)) return Failed(EMSGSIZE, DWORD(n));
    // A stream read that stopped short of the buffer emptied the receive queue: the next
    // receive waits for the next readable edge instead of trying a read that would fail. (Data
    // that arrives meanwhile raises a new edge; the end of the stream raises none, hence
    // rd_final.)
    if (!s.datagram() && n > 0 && size_t(n) < op.total && !s.rd_final) s.rd_ready = false;
    return Done(DWORD(n));
  }
}

TryResult TrySend(Socket& s, Op& op) {
  if (s.shut_send) return Failed(ESHUTDOWN);
  if (!s.datagram() && s.sticky_errno != 0) return Failed(s.sticky_errno);
  int icmp_retries = 0;
  for (;;) {
    iovec rest[kMaxBuffers];
    int count = 0;
    size_t skip = op.done;
    for (int i = 0; i < op.nbufs; ++i) {
      if (skip >= op.bufs[i].iov_len) {
        skip -= op.bufs[i].iov_len;
        continue;
      }
      rest[count].iov_base = static_cast<char*>(op.bufs[i].iov_base) + skip;
      rest[count].iov_len = op.bufs[i].iov_len - skip;
      skip = 0;
      ++count;
    }
    msghdr m{};
    m.msg_iov = rest;
    m.msg_iovlen = size_t(count);
    if (op.kind == OpKind::SendTo) {
      m.msg_name = &op.to;
      m.msg_namelen = op.tolen;
    }
    ssize_t n = ::sendmsg(s.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return WouldBlock();
      if (s.datagram() && e == ECONNREFUSED && ++icmp_retries < 64) {
        // Linux hands an ICMP port unreachable to whichever call comes first; Windows reports
        // it on the next receive, so keep it for the receive side and send again.
        if (s.connreset) s.icmp_pending = true;
        continue;
      }
      NoteStreamError(s, e);
      return Failed(e);
    }
    if (s.datagram()) return Done(DWORD(n));
    op.done += size_t(n);
    if (op.done >= op.total) return Done(DWORD(op.total));
    // A partial write: keep going until the kernel says it is full.
  }
}

bool IsTransientAcceptError(int e) {
  return e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
         e == ENETUNREACH || e == EINTR;
}

TryResult TryAccept(Socket& listener, Op& op) {
  std::shared_ptr<Socket> target = FindSocket(op.accept_socket);
  if (!target || target.get() == &listener) return Aborted();
  std::lock_guard<std::mutex> g(target->mu);
  if (target->closed) return Aborted();
  sockaddr_storage peer;
  socklen_t peer_len;
  int fd;
  for (;;) {
    peer_len = sizeof(peer);
    fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd >= 0) break;
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return WouldBlock();
    if (IsTransientAcceptError(e)) continue;
    return Failed(e);
  }
  // The connection takes over the pre-created socket's descriptor, so its SOCKET value stays.
  if (target->registered) target->port->Unregister(target->fd);
  if (::dup3(fd, target->fd, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(fd);
    if (target->registered)
      target->port->Register(target->fd, target->serial, target->watch_out, target->watch_in);
    return Failed(e);
  }
  ::close(fd);
  target->nonblocking_fd = false;
  target->sticky_errno = 0;
  target->rd_ready = true;
  target->rd_final = false;
  target->shut_send = false;
  target->watch_out = false;
  target->watch_in = true;
  if (target->registered) target->port->Register(target->fd, target->serial);
  sockaddr_storage local;
  socklen_t local_len = sizeof(local);
  if (::getsockname(target->fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    local_len = 0;
  }
  std::memset(op.out, 0, size_t(op.local_len) + op.remote_len);
  std::memcpy(op.out, &local, local_len < op.local_len ? local_len : op.local_len);
  std::memcpy(op.out + op.local_len, &peer, peer_len < op.remote_len ? peer_len : op.remote_len);
  return Done(0);
}

TryResult TryConnect(Socket& s, Op& op) {
  if (!op.connect_started) {
    // Linux answers a second connect(2) on a socket whose non-blocking connect finished with
    // success; Windows refuses a second ConnectEx.
    if (s.connect_issued) return Failed(EISCONN);
    s.connect_issued = true;
    op.connect_started = true;
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&op.to), op.tolen) != 0) {
      int e = errno;
      if (e == EINPROGRESS || e == EINTR) return WouldBlock();
      return Failed(e);
    }
  } else {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Failed(errno);
    if (err != 0) return Failed(err);
    sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      return WouldBlock();  // still connecting: the event was for another state change
    }
  }
  if (op.total > 0) {
    // ConnectEx with a first block: from now on the operation is a send.
    op.kind = OpKind::Send;
    op.done = 0;
    return TrySend(s, op);
  }
  return Done(0);
}

TryResult TryOp(Socket& s, Op& op) {
  if (op.fail_through_port) {
    TryResult r{TryResult::Failed, 0, 0, op.fail_error};
    return r;
  }
  switch (op.kind) {
    case OpKind::Recv:
    case OpKind::RecvFrom:
      return TryRecv(s, op);
    case OpKind::Send:
    case OpKind::SendTo:
      return TrySend(s, op);
    case OpKind::Accept:
      return TryAccept(s, op);
    case OpKind::Connect:
      return TryConnect(s, op);
  }
  return Failed(EINVAL);
}

DWORD PortError(const Socket& s, const TryResult& r) {
  if (r.outcome == TryResult::Done) return 0;
  return r.port_override != 0 ? r.port_override : PortErrorFromErrno(r.err, s.datagram());
}

constexpr int kRecvBatch = 16;  // datagrams per recvmmsg or sendmmsg

void Complete(Socket& s, OpQueue& q, const TryResult& r, std::vector<Packet>* done) {
  Op& op = q.front();
  DWORD error = PortError(s, r);
  op.ov->Internal = error;
  op.ov->InternalHigh = r.bytes;
  done->push_back(Packet{s.key, op.ov, r.bytes, error, true});
  q.pop();
  GetCounters().pending.fetch_sub(1, std::memory_order_relaxed);
}

// The operations at the front of `q` of one direction (receives, or sends) that can go in one
// batch, at most kRecvBatch, as message headers: a receive's sender goes to from[i], a send's
// destination comes from the operation. Returns how many.
size_t FrontBatch(OpQueue& q, bool sends, mmsghdr* msgs, sockaddr_storage* from) {
  size_t count = 0;
  while (count < q.size() && count < size_t(kRecvBatch)) {
    Op& op = q.at(count);
    bool fits = sends ? (op.kind == OpKind::Send || op.kind == OpKind::SendTo)
                      : (op.kind == OpKind::Recv || op.kind == OpKind::RecvFrom);
    if (!fits || op.fail_through_port) break;
    mmsghdr& m = msgs[count];
    std::memset(&m, 0, sizeof(m));
    m.msg_hdr.msg_iov = op.bufs;
    m.msg_hdr.msg_iovlen = size_t(op.nbufs);
    if (op.kind == OpKind::RecvFrom) {
      m.msg_hdr.msg_name = &from[count];
      m.msg_hdr.msg_namelen = sizeof(from[count]);
    } else if (op.kind == OpKind::SendTo) {
      m.msg_hdr.msg_name = &op.to;
      m.msg_hdr.msg_namelen = op.tolen;
    }
    ++count;
  }
  return count;
}

// Several datagram receives parked at the front of `q`: one recvmmsg fills as many as there are
// datagrams, and a short count tells that the socket is empty without a receive that fails.
// Returns false when it did nothing (the caller goes on one operation at a time).
bool PumpDatagramBatch(Socket& s, OpQueue& q, std::vector<Packet>* done) {
  if (!s.datagram() || s.icmp_pending || q.size() < 2) return false;
  mmsghdr msgs[kRecvBatch];
  sockaddr_storage from[kRecvBatch];
  size_t count = FrontBatch(q, false, msgs, from);
  if (count < 2) return false;
  int n;
  int icmp_retries = 0;
  for (;;) {
    n = ::recvmmsg(s.fd, msgs, unsigned(count), MSG_DONTWAIT, nullptr);
    if (n >= 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      s.rd_ready = false;
      return true;
    }
    // The error was taken from the socket by this call: it ends the oldest receive, as a
    // single receive would have reported it.
    if (e == ECONNREFUSED && !s.connreset && ++icmp_retries < 64) continue;
    Complete(s, q, Failed(e), done);
    return true;
  }
  if (n == 0) return false;
  for (int i = 0; i < n; ++i) {
    Op& op = q.front();
    if (op.kind == OpKind::RecvFrom && op.from != nullptr && op.fromlen != nullptr) {
      int room = *op.fromlen;
      int len = int(msgs[i].msg_hdr.msg_namelen);
      if (room > 0) std::memcpy(op.from, &from[i], size_t(len < room ? len : room));
      *op.fromlen = len;
    }
    DWORD bytes = DWORD(msgs[i].msg_len);
    Complete(s, q, (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? Failed(EMSGSIZE, bytes) : Done(bytes), done);
  }
  if (size_t(n) < count) s.rd_ready = false;
  return true;
}

// Several datagram sends parked at the front of `q` (the socket's buffer was full, or the test
// hook parked them): one sendmmsg sends as many as the socket takes. Anything but a plain
// success is left to the one-at-a-time path, which knows the errors (false: nothing done).
bool PumpDatagramSendBatch(Socket& s, OpQueue& q, std::vector<Packet>* done) {
  if (!s.datagram() || s.shut_send || q.size() < 2) return false;
  mmsghdr msgs[kRecvBatch];
  size_t count = FrontBatch(q, true, msgs, nullptr);
  if (count < 2) return false;
  int n;
  do {
    n = ::sendmmsg(s.fd, msgs, unsigned(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i) Complete(s, q, Done(DWORD(msgs[i].msg_len)), done);
  return true;
}

// Finishes the operations at the front of `q` that can finish now; stops at the first one that
// would block. Caller holds s.mu.
void Pump(Socket& s, OpQueue& q, std::vector<Packet>* done) {
  while (!q.empty()) {
    Op& op = q.front();
    bool receive = op.kind == OpKind::Recv || op.kind == OpKind::RecvFrom;
    // A read already found the socket empty: the next edge brings the rest.
    if (receive && !s.rd_ready && !op.fail_through_port && s.sticky_errno == 0 && !s.icmp_pending) break;
    if (receive ? PumpDatagramBatch(s, q, done) : PumpDatagramSendBatch(s, q, done)) continue;
    TryResult r = TryOp(s, op);
    if (r.outcome == TryResult::WouldBlock) break;
    Complete(s, q, r, done);
  }
}

// Test hook state.
std::atomic<bool> g_force_all{false};
std::atomic<bool> g_fail_armed_any{false};
struct FailSlot {
  std::atomic<bool> armed{false};
  std::atomic<DWORD> error{0};
  std::atomic<bool> through_port{false};
};
FailSlot g_fail[int(OpKind::Connect) + 1];

bool TakeFailHook(OpKind kind, DWORD* error, bool* through_port) {
  if (!g_fail_armed_any.load(std::memory_order_relaxed)) return false;
  FailSlot& slot = g_fail[int(kind)];
  if (!slot.armed.exchange(false, std::memory_order_acq_rel)) return false;
  *error = slot.error.load(std::memory_order_relaxed);
  *through_port = slot.through_port.load(std::memory_order_relaxed);
  return true;
}

// Issues an overlapped operation: 0 when it completed at once (its packet queued, *bytes_out
// set), WSA_IO_PENDING when parked, otherwise the WSA error (nothing queued).
DWORD IssueOp(SOCKET sock, Op& op, DWORD* bytes_out) {
  std::shared_ptr<Socket> s = FindSocket(sock);
  if (!s) return WSAENOTSOCK;
  DWORD hook_error = 0;
  bool hook_port = false;
  if (TakeFailHook(op.kind, &hook_error, &hook_port)) {
    if (!hook_port) return hook_error;
    op.fail_through_port = true;
    op.fail_error = hook_error;
  }
  std::vector<Packet> undeliverable;
  DWORD result = WSA_IO_PENDING;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->closed) return WSAENOTSOCK;
    if (s->port == nullptr) return WSAEINVAL;  // overlapped operations need an attached socket
    OpQueue& q = IsReadKind(op.kind) ? s->rq : s->wq;
    bool forced = op.fail_through_port || s->force_pending.load(std::memory_order_relaxed) ||
                  g_force_all.load(std::memory_order_relaxed);
    bool park = true;
    // Nothing to read since the last receive found the socket empty: the next
    // readable edge finishes this one, a receive attempt now would only fail.
    bool known_empty = (op.kind == OpKind::Recv || op.kind == OpKind::RecvFrom) && !s->rd_ready &&
                       s->sticky_errno == 0 && !s->icmp_pending;
    if (q.empty() && !forced && !known_empty) {
      TryResult r = TryOp(*s, op);
      if (r.outcome == TryResult::Done) {
        op.ov->Internal = 0;
        op.ov->InternalHigh = r.bytes;
        if (bytes_out) *bytes_out = r.bytes;
        // With the skip mode the caller takes the result from the call, unless the socket's
        // completions are held by a test: then it is reported pending and its packet held.
        bool held = s->hold.load(std::memory_order_relaxed);
        if (!s->skip_on_success || held) {
          GetCounters().live_records.fetch_add(1, std::memory_order_relaxed);
          Packet p{s->key, op.ov, r.bytes, 0, true};
          Deliver(*s, &p, 1, &undeliverable);
        }
        result = s->skip_on_success && held ? WSA_IO_PENDING : 0;
        park = false;
      } else if (r.outcome == TryResult::Failed) {
        if (op.kind == OpKind::Connect && (r.err == ECONNREFUSED || r.err == ETIMEDOUT)) {
          // Windows never refuses a ConnectEx at once: the answer comes through the port.
          DWORD error = PortError(*s, r);
          op.ov->Internal = error;
          op.ov->InternalHigh = 0;
          GetCounters().live_records.fetch_add(1, std::memory_order_relaxed);
          Packet p{s->key, op.ov, 0, error, true};
          Deliver(*s, &p, 1, &undeliverable);
          result = WSA_IO_PENDING;
          park = false;
        } else {
          return r.port_override ? WSAEINVAL : WsaErrorFromErrno(r.err, s->datagram());
        }
      }
    }
    if (park) {
      op.ov->Internal = STATUS_PENDING;
      op.ov->InternalHigh = 0;
      q.push(op);
      if (&q == &s->wq && !s->watch_out && s->registered) {
        s->watch_out = true;
        s->port->Watch(s->fd, s->serial, true, s->watch_in);
      } else if (&q == &s->rq && !s->watch_in && s->registered) {
        // Reports at once what arrived since the last look.
        s->watch_in = true;
        s->port->Watch(s->fd, s->serial, s->watch_out, true);
      }
      GetCounters().pending.fetch_add(1, std::memory_order_relaxed);
      GetCounters().live_records.fetch_add(1, std::memory_order_relaxed);
      if (forced) s->port->Kick(s);
    }
    if (s->icmp_pending && !s->rq.empty()) {
      thread_local std::vector<Packet> done;
      done.clear();
      Pump(*s, s->rq, &done);
      if (!done.empty()) Deliver(*s, done.data(), done.size(), &undeliverable);
    }
  }
  if (!undeliverable.empty()) DrainPackets(undeliverable.data(), undeliverable.size());
  return result;
}

int FailWith(DWORD error) {
  SetLastError(error);
  return SOCKET_ERROR;
}

int FailErrno(int fd, int e) {
  bool datagram = false;
  if (e == ECONNREFUSED) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) datagram = type == SOCK_DGRAM;
  }
  return FailWith(WsaErrorFromErrno(e, datagram));
}

bool ValidFd(SOCKET s) { return s <= SOCKET(INT_MAX); }

bool CopyBuffers(Op& op, LPWSABUF buffers, DWORD count) {
  if (count > DWORD(kMaxBuffers) || (count > 0 && buffers == nullptr)) return false;
  op.nbufs = int(count);
  op.total = 0;
  for (DWORD i = 0; i < count; ++i) {
    op.bufs[i].iov_base = buffers[i].buf;
    op.bufs[i].iov_len = buffers[i].len;
    op.total += buffers[i].len;
  }
  return true;
}

void SetNonBlocking(Socket& s) {
  std::lock_guard<std::mutex> g(s.mu);
  if (s.closed || s.nonblocking_fd) return;
  int flags = ::fcntl(s.fd, F_GETFL);
  if (flags >= 0) ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
  s.nonblocking_fd = true;
}

// Plain (non-overlapped) transfers for WSASend / WSARecv without an OVERLAPPED.
int BlockingTransfer(SOCKET sock, LPWSABUF buffers, DWORD count, LPDWORD bytes, bool sending,
                     const sockaddr* to, socklen_t tolen, sockaddr* from, int* fromlen) {
  Op op{};
  if (!CopyBuffers(op, buffers, count)) return FailWith(WSAEINVAL);
  msghdr m{};
  m.msg_iov = op.bufs;
  m.msg_iovlen = size_t(op.nbufs);
  sockaddr_storage addr;
  if (sending && to) {
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = tolen;
  } else if (!sending && from) {
    m.msg_name = &addr;
    m.msg_namelen = sizeof(addr);
  }
  ssize_t n;
  do {
    n = sending ? ::sendmsg(int(sock), &m, MSG_NOSIGNAL) : ::recvmsg(int(sock), &m, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno(int(sock), errno);
  if (!sending && from && fromlen) {
    int room = *fromlen;
    int len = int(m.msg_namelen);
    if (room > 0) std::memcpy(from, &addr, size_t(len < room ? len : room));
    *fromlen = len;
  }
  if (bytes) *bytes = DWORD(n);
  return 0;
}

}  // namespace

Socket::Socket(int fd_, int family_, int type_, uint32_t serial_)
    : family(family_), type(type_), serial(serial_), fd(fd_) {
  GetCounters().live_sockets.fetch_add(1, std::memory_order_relaxed);
}

Socket::~Socket() { GetCounters().live_sockets.fetch_sub(1, std::memory_order_relaxed); }

std::shared_ptr<Socket> FindSocket(SOCKET s) {
  if (!ValidFd(s)) return nullptr;
  Shard& shard = Shards()[s % kShards];
  std::lock_guard<std::mutex> g(shard.mu);
  auto it = shard.map.find(int(s));
  return it == shard.map.end() ? nullptr : it->second;
}

void InsertSocket(std::shared_ptr<Socket> socket) {
  int fd = socket->fd;
  Shard& shard = Shards()[fd % kShards];
  std::lock_guard<std::mutex> g(shard.mu);
  shard.map[fd] = std::move(socket);
}

std::shared_ptr<Socket> RemoveSocket(SOCKET s) {
  if (!ValidFd(s)) return nullptr;
  Shard& shard = Shards()[s % kShards];
  std::lock_guard<std::mutex> g(shard.mu);
  auto it = shard.map.find(int(s));
  if (it == shard.map.end()) return nullptr;
  std::shared_ptr<Socket> out = std::move(it->second);
  shard.map.erase(it);
  return out;
}

uint32_t NextSerial() { return g_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

bool GlobalForcePending() { return g_force_all.load(std::memory_order_relaxed); }

void HandleSocketEvents(const std::shared_ptr<Socket>& socket, uint32_t events) {
  thread_local std::vector<Packet> done;
  done.clear();
  std::vector<Packet> undeliverable;
  {
    std::lock_guard<std::mutex> g(socket->mu);
    if (socket->closed) return;
    bool watch_in = socket->watch_in;
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLPRI)) {
      socket->rd_ready = true;
      // The end of a stream or a reset comes with a read hang-up or an error. A bare hang-up
      // with nothing to read is what a stream socket reports before it is connected (it is
      // registered before its connect, and each re-arm reports it again): no end of stream.
      // Taken for one, it would leave every short read trying one more read that fails.
      if ((events & (EPOLLERR | EPOLLRDHUP)) || (events & (EPOLLHUP | EPOLLIN)) == (EPOLLHUP | EPOLLIN))
        socket->rd_final = true;
      // Nobody waits to read: whoever issues the next receive reads at once.
      if ((events & EPOLLIN) && socket->rq.empty()) watch_in = false;
      Pump(*socket, socket->rq, &done);
    }
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Pump(*socket, socket->wq, &done);
    // Nothing waits to be written any more: stop the writable edges.
    bool watch_out = socket->watch_out && !socket->wq.empty();
    if ((watch_in != socket->watch_in || watch_out != socket->watch_out) && socket->registered) {
      socket->watch_in = watch_in;
      socket->watch_out = watch_out;
      socket->port->Watch(socket->fd, socket->serial, watch_out, watch_in);
    }
    if (socket->icmp_pending) Pump(*socket, socket->rq, &done);
    NotifyLocked(*socket, events, &done);
    if (!done.empty()) Deliver(*socket, done.data(), done.size(), &undeliverable);
  }
  if (!undeliverable.empty()) DrainPackets(undeliverable.data(), undeliverable.size());
}

void NotifyLocked(Socket& socket, uint32_t events, std::vector<Packet>* out) {
  if (!socket.notify_enabled) return;
  uint32_t happened = ((events & EPOLLIN) ? SOCK_NOTIFY_EVENT_IN : 0) |
                      ((events & EPOLLOUT) ? SOCK_NOTIFY_EVENT_OUT : 0) |
                      ((events & EPOLLHUP) ? SOCK_NOTIFY_EVENT_HANGUP : 0) |
                      ((events & EPOLLERR) ? SOCK_NOTIFY_EVENT_ERR : 0);
  happened &= socket.notify_filter | SOCK_NOTIFY_EVENT_ERR;
  if (happened == 0) return;
  socket.notify_enabled = false;  // one-shot
  out->push_back(Packet{socket.notify_key, nullptr, happened, 0, false});
}

// Test hooks that need the socket internals.
void SetForceAll(bool on) { g_force_all.store(on, std::memory_order_relaxed); }
void ArmFail(OpKind kind, DWORD error, bool through_port) {
  FailSlot& slot = g_fail[int(kind)];
  slot.error.store(error, std::memory_order_relaxed);
  slot.through_port.store(through_port, std::memory_order_relaxed);
  slot.armed.store(true, std::memory_order_release);
  g_fail_armed_any.store(true, std::memory_order_release);
}
void DisarmFails() {
  for (FailSlot& slot : g_fail) slot.armed.store(false, std::memory_order_relaxed);
}

}  // namespace win32::detail

using win32::detail::FindSocket;
using win32::detail::Op;
using win32::detail::OpKind;
using win32::detail::Socket;
using win32::detail::FailWith;
using win32::detail::FailErrno;
using win32::detail::ValidFd;
using win32::detail::CopyBuffers;
using win32::detail::BlockingTransfer;

int WSAStartup(WORD version_requested, LPWSADATA data) {
  if (data == nullptr) return WSAEFAULT;
  if (LOBYTE(version_requested) < 2) return WSAVERNOTSUPPORTED;
  std::memset(data, 0, sizeof(*data));
  data->wVersion = MAKEWORD(2, 2);
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  win32::detail::g_startups.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int WSACleanup() {
  if (win32::detail::g_startups.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    win32::detail::g_startups.fetch_add(1, std::memory_order_relaxed);
    return FailWith(WSANOTINITIALISED);
  }
  return 0;
}

int WSAGetLastError() { return int(GetLastError()); }
void WSASetLastError(int error) { SetLastError(DWORD(error)); }

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW protocol_info,
                  GROUP group, DWORD flags) {
  if (protocol_info != nullptr || group != 0) {
    SetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  if (af != AF_INET && af != AF_INET6) {
    SetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    SetLastError(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    SetLastError(win32::WsaErrorFromErrno(errno, type == SOCK_DGRAM));
    return INVALID_SOCKET;
  }
  win32::detail::InsertSocket(
      std::make_shared<Socket>(fd, af, type, win32::detail::NextSerial()));
  return SOCKET(fd);
}

int closesocket(SOCKET sock) {
  std::shared_ptr<Socket> s = win32::detail::RemoveSocket(sock);
  if (!s) {
    // A descriptor from Linux's socket(): close it if it is a socket.
    int type = 0;
    socklen_t len = sizeof(type);
    if (ValidFd(sock) && ::getsockopt(int(sock), SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
      ::close(int(sock));
      return 0;
    }
    return FailWith(WSAENOTSOCK);
  }
  std::vector<Op> ops;
  std::vector<win32::detail::Packet> aborts;
  std::vector<win32::detail::Packet> undeliverable;
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->closed = true;
    s->rq.TakeAll(&ops);
    s->wq.TakeAll(&ops);
    // Out of epoll before the descriptor goes, so no event can name a reused descriptor.
    if (s->registered) s->port->Unregister(s->fd);
    s->registered = false;
    ::close(s->fd);
    s->fd = -1;
    for (Op& op : ops) {
      op.ov->Internal = ERROR_OPERATION_ABORTED;
      op.ov->InternalHigh = 0;
      aborts.push_back(win32::detail::Packet{s->key, op.ov, 0, ERROR_OPERATION_ABORTED, true});
    }
    if (s->notify_registered)
      aborts.push_back(win32::detail::Packet{s->notify_key, nullptr, SOCK_NOTIFY_EVENT_REMOVE, 0, false});
    s->notify_registered = s->notify_enabled = false;
    win32::detail::GetCounters().pending.fetch_sub(int64_t(ops.size()), std::memory_order_relaxed);
    if (!aborts.empty()) win32::detail::Deliver(*s, aborts.data(), aborts.size(), &undeliverable);
  }
  if (!undeliverable.empty()) win32::detail::DrainPackets(undeliverable.data(), undeliverable.size());
  return 0;
}

int win32::ws::shutdown(SOCKET sock, int how) {
  if (!ValidFd(sock)) return FailWith(WSAENOTSOCK);
  if (std::shared_ptr<Socket> s = FindSocket(sock)) {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->closed) return FailWith(WSAENOTSOCK);
    if (::shutdown(s->fd, how) != 0) return FailErrno(s->fd, errno);
    if (how == SD_SEND || how == SD_BOTH) s->shut_send = true;
    return 0;
  }
  if (::shutdown(int(sock), how) != 0) return FailErrno(int(sock), errno);
  return 0;
}

int win32::ws::bind(SOCKET s, const struct sockaddr* name, int namelen) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  // Windows binds a TCP port whose only users are connections in TIME_WAIT; Linux does that
  // only with SO_REUSEADDR, which there still refuses a port that a socket listens on.
  // SO_EXCLUSIVEADDRUSE: not where any other socket is, connections in TIME_WAIT included.
  std::shared_ptr<Socket> sock = FindSocket(s);
  bool exclusive = false;
  if (sock) {
    std::lock_guard<std::mutex> g(sock->mu);
    exclusive = sock->exclusive_addr;
  }
  int type = 0;
  socklen_t type_len = sizeof type;
  if (!exclusive && ::getsockopt(int(s), SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(int(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(int(s), name, socklen_t(namelen)) != 0) return FailErrno(int(s), errno);
  if (sock) {
    std::lock_guard<std::mutex> g(sock->mu);
    sock->bound = true;
  }
  return 0;
}

int win32::ws::listen(SOCKET s, int backlog) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  if (::listen(int(s), backlog) != 0) return FailErrno(int(s), errno);
  if (std::shared_ptr<Socket> socket = FindSocket(s)) {
    std::lock_guard<std::mutex> g(socket->mu);
    socket->listening = true;
  }
  return 0;
}

int win32::ws::connect(SOCKET s, const struct sockaddr* name, int namelen) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  // A UDP connect can meet the pollers' receives on the same socket: take the socket's lock
  // (a datagram connect never blocks).
  std::shared_ptr<Socket> sock = FindSocket(s);
  std::unique_lock<std::mutex> held;
  if (sock && sock->datagram()) held = std::unique_lock<std::mutex>(sock->mu);
  int r;
  do {
    r = ::connect(int(s), name, socklen_t(namelen));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return FailErrno(int(s), errno);
  return 0;
}

int win32::ws::getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  if (namelen == nullptr) return FailWith(WSAEFAULT);
  socklen_t len = socklen_t(*namelen);
  if (::getsockname(int(s), name, &len) != 0) return FailErrno(int(s), errno);
  *namelen = int(len);
  return 0;
}

int win32::ws::getpeername(SOCKET s, struct sockaddr* name, int* namelen) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  if (namelen == nullptr) return FailWith(WSAEFAULT);
  socklen_t len = socklen_t(*namelen);
  if (::getpeername(int(s), name, &len) != 0) return FailErrno(int(s), errno);
  *namelen = int(len);
  return 0;
}

SOCKET win32::ws::accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
  if (!ValidFd(s)) {
    SetLastError(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  socklen_t len = addrlen ? socklen_t(*addrlen) : 0;
  int fd;
  do {
    fd = ::accept4(int(s), addr, addrlen ? &len : nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    FailErrno(int(s), errno);
    return INVALID_SOCKET;
  }
  if (addrlen) *addrlen = int(len);
  sockaddr_storage local;
  socklen_t local_len = sizeof(local);
  int family = AF_INET;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) family = local.ss_family;
  win32::detail::InsertSocket(
      std::make_shared<Socket>(fd, family, SOCK_STREAM, win32::detail::NextSerial()));
  return SOCKET(fd);
}

int win32::ws::setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  if (level == SOL_SOCKET &&
      (optname == SO_UPDATE_ACCEPT_CONTEXT || optname == SO_UPDATE_CONNECT_CONTEXT ||
       optname == SO_EXCLUSIVEADDRUSE)) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(int(s), SOL_SOCKET, SO_TYPE, &type, &len) != 0) return FailWith(WSAENOTSOCK);
    if (optname == SO_EXCLUSIVEADDRUSE) {
      bool on = false;
      for (int i = 0; optval != nullptr && i < optlen; ++i) on |= optval[i] != 0;
      if (std::shared_ptr<Socket> sock = FindSocket(s)) {
        std::lock_guard<std::mutex> g(sock->mu);
        sock->exclusive_addr = on;
      }
    }
    return 0;
  }
  if (level == SOL_SOCKET && optname == SO_REUSE_UNICASTPORT) {
    level = IPPROTO_IP;
    optname = IP_BIND_ADDRESS_NO_PORT;
  }
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO) &&
      optlen == int(sizeof(DWORD)) && optval != nullptr) {
    DWORD ms;
    std::memcpy(&ms, optval, sizeof(ms));
    timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
    if (::setsockopt(int(s), level, optname, &tv, sizeof(tv)) != 0) return FailErrno(int(s), errno);
    return 0;
  }
  int widened;
  if (optval != nullptr && optlen > 0 && optlen < int(sizeof(int))) {
    // Windows accepts a one-byte BOOL for the flag options; Linux wants an int.
    widened = 0;
    for (int i = 0; i < optlen; ++i) widened |= static_cast<unsigned char>(optval[i]);
    optval = reinterpret_cast<const char*>(&widened);
    optlen = sizeof(widened);
  }
  if (::setsockopt(int(s), level, optname, static_cast<const void*>(optval), socklen_t(optlen)) != 0) {
    return FailErrno(int(s), errno);
  }
  return 0;
}

int win32::ws::getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  if (optlen == nullptr || optval == nullptr) return FailWith(WSAEFAULT);
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO) &&
      *optlen >= int(sizeof(DWORD))) {
    timeval tv{};
    socklen_t len = sizeof(tv);
    if (::getsockopt(int(s), level, optname, &tv, &len) != 0) return FailErrno(int(s), errno);
    DWORD ms = DWORD(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    std::memcpy(optval, &ms, sizeof(ms));
    *optlen = sizeof(ms);
    return 0;
  }
  socklen_t len = socklen_t(*optlen);
  if (::getsockopt(int(s), level, optname, optval, &len) != 0) return FailErrno(int(s), errno);
  *optlen = int(len);
  if (level == SOL_SOCKET && optname == SO_ERROR && len >= sizeof(int)) {
    int e;
    std::memcpy(&e, optval, sizeof(e));
    int type = 0;
    socklen_t tl = sizeof(type);
    ::getsockopt(int(s), SOL_SOCKET, SO_TYPE, &type, &tl);
    int code = e == 0 ? 0 : int(win32::WsaErrorFromErrno(e, type == SOCK_DGRAM));
    std::memcpy(optval, &code, sizeof(code));
  }
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  if (argp == nullptr) return FailWith(WSAEFAULT);
  if (cmd == long(FIONBIO)) {
    int flags = ::fcntl(int(s), F_GETFL);
    if (flags < 0) return FailErrno(int(s), errno);
    flags = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(int(s), F_SETFL, flags) != 0) return FailErrno(int(s), errno);
    if (std::shared_ptr<Socket> sock = FindSocket(s)) {
      std::lock_guard<std::mutex> g(sock->mu);
      sock->nonblocking_fd = *argp != 0;
    }
    return 0;
  }
  if (cmd == long(FIONREAD)) {
    int n = 0;
    if (::ioctl(int(s), FIONREAD, &n) != 0) return FailErrno(int(s), errno);
    *argp = static_cast<unsigned long>(n);
    return 0;
  }
  return FailWith(WSAEINVAL);
}

int win32::ws::send(SOCKET s, const char* buf, int len, int flags) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  ssize_t n;
  do {
    n = ::send(int(s), static_cast<const void*>(buf), size_t(len), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno(int(s), errno);
  return int(n);
}

int win32::ws::recv(SOCKET s, char* buf, int len, int flags) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  ssize_t n;
  do {
    n = ::recv(int(s), static_cast<void*>(buf), size_t(len), flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno(int(s), errno);
  return int(n);
}

int win32::ws::sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  ssize_t n;
  do {
    n = ::sendto(int(s), static_cast<const void*>(buf), size_t(len), flags | MSG_NOSIGNAL, to,
                 socklen_t(tolen));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno(int(s), errno);
  return int(n);
}

int win32::ws::recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
  if (!ValidFd(s)) return FailWith(WSAENOTSOCK);
  socklen_t flen = fromlen ? socklen_t(*fromlen) : 0;
  ssize_t n;
  do {
    n = ::recvfrom(int(s), static_cast<void*>(buf), size_t(len), flags, from,
                   fromlen ? &flen : nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno(int(s), errno);
  if (fromlen) *fromlen = int(flen);
  return int(n);
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_sent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (routine != nullptr) return FailWith(WSAEOPNOTSUPP);
  if (overlapped == nullptr) {
    return BlockingTransfer(s, buffers, buffer_count, bytes_sent, true, nullptr, 0, nullptr, nullptr);
  }
  Op op{};
  op.ov = overlapped;
  op.kind = OpKind::Send;
  if (!CopyBuffers(op, buffers, buffer_count)) return FailWith(WSAEINVAL);
  DWORD r = win32::detail::IssueOp(s, op, bytes_sent);
  return r == 0 ? 0 : FailWith(r);
}

int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_sent, DWORD flags,
              const struct sockaddr* to, int tolen, LPWSAOVERLAPPED overlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (routine != nullptr) return FailWith(WSAEOPNOTSUPP);
  if (to != nullptr && (tolen <= 0 || size_t(tolen) > sizeof(sockaddr_in6))) {
    return FailWith(WSAEFAULT);
  }
  if (overlapped == nullptr) {
    return BlockingTransfer(s, buffers, buffer_count, bytes_sent, true, to, socklen_t(tolen),
                            nullptr, nullptr);
  }
  Op op{};
  op.ov = overlapped;
  op.kind = to ? OpKind::SendTo : OpKind::Send;
  if (!CopyBuffers(op, buffers, buffer_count)) return FailWith(WSAEINVAL);
  if (to) {
    std::memcpy(&op.to, to, size_t(tolen));
    op.tolen = socklen_t(tolen);
  }
  DWORD r = win32::detail::IssueOp(s, op, bytes_sent);
  return r == 0 ? 0 : FailWith(r);
}

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_received,
            LPDWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  return WSARecvFrom(s, buffers, buffer_count, bytes_received, flags, nullptr, nullptr, overlapped,
                     routine);
}

int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_received,
                LPDWORD flags, struct sockaddr* from, LPINT fromlen, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (routine != nullptr) return FailWith(WSAEOPNOTSUPP);
  if (flags != nullptr && (*flags & MSG_PEEK)) return FailWith(WSAEOPNOTSUPP);
  if (overlapped == nullptr) {
    int r = BlockingTransfer(s, buffers, buffer_count, bytes_received, false, nullptr, 0, from,
                             fromlen);
    if (r == 0 && flags) *flags = 0;
    return r;
  }
  Op op{};
  op.ov = overlapped;
  op.kind = from ? OpKind::RecvFrom : OpKind::Recv;
  op.from = from;
  op.fromlen = fromlen;
  if (!CopyBuffers(op, buffers, buffer_count)) return FailWith(WSAEINVAL);
  DWORD r = win32::detail::IssueOp(s, op, bytes_received);
  if (r == 0 && flags) *flags = 0;
  return r == 0 ? 0 : FailWith(r);
}

BOOL AcceptEx(SOCKET listen_socket, SOCKET accept_socket, PVOID output_buffer,
              DWORD receive_data_length, DWORD local_address_length,
              DWORD remote_address_length, LPDWORD bytes_received, LPOVERLAPPED overlapped) {
  std::shared_ptr<Socket> listener = FindSocket(listen_socket);
  std::shared_ptr<Socket> target = FindSocket(accept_socket);
  if (!listener || !target || listener == target) {
    SetLastError(WSAENOTSOCK);
    return FALSE;
  }
  DWORD need = (listener->family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) + 16;
  if (overlapped == nullptr || output_buffer == nullptr || local_address_length < need ||
      remote_address_length < need || target->type != SOCK_STREAM) {
    SetLastError(WSAEINVAL);
    return FALSE;
  }
  if (receive_data_length != 0) {
    SetLastError(WSAEOPNOTSUPP);
    return FALSE;
  }
  win32::detail::SetNonBlocking(*listener);
  Op op{};
  op.ov = overlapped;
  op.kind = OpKind::Accept;
  op.accept_socket = accept_socket;
  op.out = static_cast<char*>(output_buffer) + receive_data_length;
  op.local_len = local_address_length;
  op.remote_len = remote_address_length;
  DWORD r = win32::detail::IssueOp(listen_socket, op, bytes_received);
  if (r != 0) {
    SetLastError(r);
    return FALSE;
  }
  return TRUE;
}

void GetAcceptExSockaddrs(PVOID output_buffer, DWORD receive_data_length,
                          DWORD local_address_length, DWORD remote_address_length,
                          struct sockaddr** local_sockaddr, LPINT local_length,
                          struct sockaddr** remote_sockaddr, LPINT remote_length) {
  char* base = static_cast<char*>(output_buffer) + receive_data_length;
  auto length_of = [](const sockaddr* a) {
    return a->sa_family == AF_INET6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in));
  };
  sockaddr* local = reinterpret_cast<sockaddr*>(base);
  sockaddr* remote = reinterpret_cast<sockaddr*>(base + local_address_length);
  if (local_sockaddr) *local_sockaddr = local;
  if (local_length) *local_length = length_of(local);
  if (remote_sockaddr) *remote_sockaddr = remote;
  if (remote_length) *remote_length = length_of(remote);
}

BOOL ConnectEx(SOCKET s, const struct sockaddr* name, int namelen, PVOID send_buffer,
               DWORD send_data_length, LPDWORD bytes_sent, LPOVERLAPPED overlapped) {
  std::shared_ptr<Socket> sock = FindSocket(s);
  if (!sock) {
    SetLastError(WSAENOTSOCK);
    return FALSE;
  }
  if (overlapped == nullptr || name == nullptr || namelen <= 0 ||
      size_t(namelen) > sizeof(sockaddr_in6) || sock->type != SOCK_STREAM) {
    SetLastError(namelen <= 0 || name == nullptr ? WSAEFAULT : WSAEINVAL);
    return FALSE;
  }
  sockaddr_storage local;
  socklen_t local_len = sizeof(local);
  bool bound = ::getsockname(int(s), reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
               ((local.ss_family == AF_INET &&
                 reinterpret_cast<sockaddr_in*>(&local)->sin_port != 0) ||
                (local.ss_family == AF_INET6 &&
                 reinterpret_cast<sockaddr_in6*>(&local)->sin6_port != 0));
  if (!bound) {
    std::lock_guard<std::mutex> g(sock->mu);
    bound = sock->bound;  // its port comes with the connect
  }
  if (!bound) {
    SetLastError(WSAEINVAL);  // ConnectEx needs a bound socket
    return FALSE;
  }
  win32::detail::SetNonBlocking(*sock);
  Op op{};
  op.ov = overlapped;
  op.kind = OpKind::Connect;
  std::memcpy(&op.to, name, size_t(namelen));
  op.tolen = socklen_t(namelen);
  if (send_buffer != nullptr && send_data_length > 0) {
    op.nbufs = 1;
    op.bufs[0].iov_base = send_buffer;
    op.bufs[0].iov_len = send_data_length;
    op.total = send_data_length;
  }
  DWORD r = win32::detail::IssueOp(s, op, bytes_sent);
  if (r != 0) {
    SetLastError(r);
    return FALSE;
  }
  return TRUE;
}

namespace {

// Linux's tcp_info: the C library's part, then the counters that came later.
struct LinuxTcpInfo {
  tcp_info base;
  uint64_t pacing_rate;
  uint64_t max_pacing_rate;
  uint64_t bytes_acked;
  uint64_t bytes_received;
};
static_assert(offsetof(LinuxTcpInfo, bytes_acked) == sizeof(tcp_info) + 16, "Linux's tcp_info layout");

TCPSTATE WindowsTcpState(uint8_t linux_state) {
  switch (linux_state) {
    case TCP_ESTABLISHED: return TCPSTATE_ESTABLISHED;
    case TCP_SYN_SENT: return TCPSTATE_SYN_SENT;
    case TCP_SYN_RECV: return TCPSTATE_SYN_RCVD;
    case TCP_FIN_WAIT1: return TCPSTATE_FIN_WAIT_1;
    case TCP_FIN_WAIT2: return TCPSTATE_FIN_WAIT_2;
    case TCP_TIME_WAIT: return TCPSTATE_TIME_WAIT;
    case TCP_CLOSE_WAIT: return TCPSTATE_CLOSE_WAIT;
    case TCP_LAST_ACK: return TCPSTATE_LAST_ACK;
    case TCP_LISTEN: return TCPSTATE_LISTEN;
    case TCP_CLOSING: return TCPSTATE_CLOSING;
    default: return TCPSTATE_CLOSED;
  }
}

// SIO_TCP_INFO's figures of a TCP socket (mstcpip.h says which fields). False with errno set.
bool TcpFigures(int fd, TCP_INFO_v0& out) {
  LinuxTcpInfo info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return false;
  out.State = WindowsTcpState(info.base.tcpi_state);
  out.Mss = info.base.tcpi_snd_mss;
  out.RttUs = info.base.tcpi_rtt;
  out.Cwnd = info.base.tcpi_snd_cwnd * info.base.tcpi_snd_mss;
  out.BytesInFlight = ULONG(unacknowledged);
  uint64_t acked = len >= offsetof(LinuxTcpInfo, bytes_acked) + sizeof(uint64_t) ? info.bytes_acked : 0;
  out.BytesOut = acked + ULONG(unacknowledged);
  return true;
}

}  // namespace

int WSAIoctl(SOCKET s, DWORD control_code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
             DWORD out_size, LPDWORD bytes_returned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  std::shared_ptr<Socket> sock = FindSocket(s);
  if (!sock) return FailWith(WSAENOTSOCK);
  if (bytes_returned) *bytes_returned = 0;
  switch (control_code) {
    case SIO_GET_EXTENSION_FUNCTION_POINTER: {
      if (in_buffer == nullptr || in_size < sizeof(GUID) || out_buffer == nullptr ||
          out_size < sizeof(void*)) {
        return FailWith(WSAEFAULT);
      }
      static const GUID kConnectEx = WSAID_CONNECTEX;
      static const GUID kAcceptEx = WSAID_ACCEPTEX;
      static const GUID kSockaddrs = WSAID_GETACCEPTEXSOCKADDRS;
      void* fn = nullptr;
      if (std::memcmp(in_buffer, &kConnectEx, sizeof(GUID)) == 0) {
        LPFN_CONNECTEX p = ConnectEx;
        std::memcpy(out_buffer, &p, sizeof(p));
        fn = out_buffer;
      } else if (std::memcmp(in_buffer, &kAcceptEx, sizeof(GUID)) == 0) {
        LPFN_ACCEPTEX p = AcceptEx;
        std::memcpy(out_buffer, &p, sizeof(p));
        fn = out_buffer;
      } else if (std::memcmp(in_buffer, &kSockaddrs, sizeof(GUID)) == 0) {
        LPFN_GETACCEPTEXSOCKADDRS p = GetAcceptExSockaddrs;
        std::memcpy(out_buffer, &p, sizeof(p));
        fn = out_buffer;
      }
      if (fn == nullptr) return FailWith(WSAEINVAL);
      if (bytes_returned) *bytes_returned = sizeof(void*);
      return 0;
    }
    case SIO_UDP_CONNRESET: {
      if (in_buffer == nullptr || in_size < sizeof(BOOL)) return FailWith(WSAEFAULT);
      if (!sock->datagram()) return FailWith(WSAEINVAL);
      BOOL on;
      std::memcpy(&on, in_buffer, sizeof(on));
      std::lock_guard<std::mutex> g(sock->mu);
      sock->connreset = on != FALSE;
      if (!sock->connreset) sock->icmp_pending = false;
      return 0;
    }
    case SIO_KEEPALIVE_VALS: {
      if (in_buffer == nullptr || in_size < sizeof(tcp_keepalive)) return FailWith(WSAEFAULT);
      tcp_keepalive ka;
      std::memcpy(&ka, in_buffer, sizeof(ka));
      int on = ka.onoff ? 1 : 0;
      auto seconds = [](ULONG ms) {
        ULONG sec = (ms + 999) / 1000;
        if (sec < 1) sec = 1;
        if (sec > 32767) sec = 32767;
        return int(sec);
      };
      int idle = seconds(ka.keepalivetime);
      int interval = seconds(ka.keepaliveinterval);
      if (::setsockopt(int(s), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
          (on && (::setsockopt(int(s), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
                  ::setsockopt(int(s), IPPROTO_TCP, TCP_KEEPINTVL, &interval,
                               sizeof(interval)) != 0))) {
        return FailErrno(int(s), errno);
      }
      return 0;
    }
    case SIO_TCP_INFO: {
      DWORD version = 0;
      if (in_buffer == nullptr || in_size < sizeof(DWORD) || out_buffer == nullptr ||
          out_size < sizeof(TCP_INFO_v0)) {
        return FailWith(WSAEFAULT);
      }
      std::memcpy(&version, in_buffer, sizeof(version));
      if (version != 0 || sock->datagram()) return FailWith(WSAEINVAL);
      TCP_INFO_v0 info{};
      if (!TcpFigures(int(s), info)) return FailErrno(int(s), errno);
      std::memcpy(out_buffer, &info, sizeof(info));
      if (bytes_returned) *bytes_returned = sizeof(info);
      return 0;
    }
    default:
      return FailWith(WSAEINVAL);
  }
}

BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, LPDWORD bytes, BOOL wait,
                            LPDWORD flags) {
  if (overlapped == nullptr) {
    SetLastError(WSAEFAULT);
    return FALSE;
  }
  DWORD status = DWORD(overlapped->Internal);
  if (status == STATUS_PENDING) {
    SetLastError(WSA_IO_INCOMPLETE);
    return FALSE;
  }
  if (bytes) *bytes = DWORD(overlapped->InternalHigh);
  if (flags) *flags = 0;
  if (status == 0) return TRUE;
  size_t count = 0;
  const win32::SocketErrorRow* rows = win32::SocketErrorTable(&count);
  DWORD wsa = status;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].port_error == status) {
      wsa = rows[i].wsa_error;
      break;
    }
  }
  SetLastError(wsa);
  return FALSE;
}

BOOL SetFileCompletionNotificationModes(HANDLE file_handle, UCHAR flags) {
  std::shared_ptr<Socket> sock = FindSocket(SOCKET(reinterpret_cast<uintptr_t>(file_handle)));
  if (!sock) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((flags & ~UCHAR(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(sock->mu);
  if (sock->closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // As on Windows the mode can be set but not cleared again.
  if (flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) sock->skip_on_success = true;
  return TRUE;
}
