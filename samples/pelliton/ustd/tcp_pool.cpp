#include "ustd/tcp_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ustd/iocp.h"
#include "ustd/logger.h"
#include "ustd/pool_detail.h"
#include "ustd/task_thread.h"

namespace ustd {
namespace net {
namespace iocp {

using detail::RecordHead;
using detail::OverlappedCache;

namespace tcp {
namespace {

constexpr int kShards = 7;
constexpr uint32_t kBlock = 65536;
constexpr uint32_t kHandBlock = 4096;

enum Action : uint32_t {
  kSend = 1,
  kRecv = 2,
  kAccept = 4,
  kConnect = 8,
  kHandSend = 16,
  kHandRecv = 32,
  kClosed = 64,  // a link's on_close, delivered through the port
};

struct SendOverlapped : RecordHead {
  char data[kBlock];
  uint32_t length;
};
struct RecvOverlapped : RecordHead {
  char data[kBlock];
};
struct AcceptOverlapped : RecordHead {
  SOCKET accepted;
  char addresses[64];
  int immediate_failures;  // posts in a row that failed at once
};
struct ConnectOverlapped : RecordHead {
  sockaddr_in peer;
};
struct HandSendOverlapped : RecordHead {
  char data[kHandBlock];
  uint32_t length;
  bool accepted_side;
};
struct HandRecvOverlapped : RecordHead {
  uint32_t listener_id;
  char data[kHandBlock];
};
// The close callback of a removed link, run on a worker: never inside the call that closed it.
struct ClosedNote : RecordHead {
  std::shared_ptr<const tcp_callbacks> callbacks;
};

// TLS of one link over two memory BIOs. The SSL object is used from the sending thread and from
// completions, so every use takes `lock`.
struct ssl_state {
  std::mutex lock;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // bytes from the socket
  BIO* out = nullptr;  // bytes for the socket
  bool name_checked = false;  // a connecting side was given a host name to check
  ~ssl_state() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }
};

std::shared_ptr<ssl_state> new_ssl_state(SSL_CTX* ctx) {
  auto s = std::make_shared<ssl_state>();
  s->ssl = SSL_new(ctx);
  if (!s->ssl) return nullptr;
  s->in = BIO_new(BIO_s_mem());
  s->out = BIO_new(BIO_s_mem());
  if (!s->in || !s->out) {
    if (s->in) BIO_free(s->in);
    if (s->out) BIO_free(s->out);
    return nullptr;
  }
  SSL_set_bio(s->ssl, s->in, s->out);
  return s;
}

// Where a link is in its ending. Every link starts kOpen; a graceful close or the peer's end of
// stream moves it on; a link is removed from kClosed, or from any state by an abort.
enum class LinkState : uint8_t {
  kOpen,
  kDraining,    // close asked: queued bytes go out, received bytes are dropped
  kPeerEnded,   // the peer's end of stream came: queued bytes go out, received ones are dropped
  kHalfClosed,  // our FIN is out (after a close): the peer's end of stream is awaited
  kClosed,      // both sides have ended: the link is being removed
};

struct tcp_linker {
  uint32_t id = 0;
  SOCKET socket = INVALID_SOCKET;
  sockaddr_in local{};
  sockaddr_in remote{};
  std::shared_ptr<ssl_state> ssl;
  std::shared_ptr<const tcp_callbacks> callbacks;
  bool tls_listener = false;  // accepted links get TLS
  // The fields below are read and written only on the stored record, under its shard lock.
  LinkState state = LinkState::kOpen;
  uint32_t recv_pause = 0;     // reasons (TcpPool::kPause*) that keep the receive parked
  void* parked_recv = nullptr; // RecvOverlapped kept instead of posted while paused
  uint32_t partner = 0;        // link whose receive feeds our send queue (back-pressure)
  uint64_t linger_timer = 0;   // timer that aborts a close that makes no progress
};

struct send_queue {
  bool sending = false;
  std::deque<SendOverlapped*> fifo;
  size_t waiting = 0;       // bytes in the FIFO
  bool close_after = false; // a graceful close waits for the FIFO to drain
  bool pressing = false;    // the partner's receive is paused for our sake
  uint64_t sent_records = 0;  // progress seen by the close linger timer
};

std::atomic<uint32_t> g_next_id{0};
std::atomic<LPFN_CONNECTEX> g_connect_ex{nullptr};

}  // namespace

struct TcpPool::Impl {
  // Lock order: a queue shard may be held while a link shard is taken, never the reverse.
  detail::LinkTable<tcp_linker> links;
  detail::LinkTable<send_queue> queues;
  OverlappedCache<SendOverlapped> send_cache{5};
  OverlappedCache<RecvOverlapped> recv_cache{0};
  OverlappedCache<AcceptOverlapped> accept_cache{0};
  OverlappedCache<ConnectOverlapped> connect_cache{0};
  OverlappedCache<HandSendOverlapped> hand_send_cache{1};
  OverlappedCache<HandRecvOverlapped> hand_recv_cache{1};
  SSL_CTX* ssl_ctx = nullptr;
  std::once_flag verify_paths_once;

  std::atomic<size_t> send_limit{kDefaultSendLimit};
  std::atomic<size_t> high_water{kDefaultHighWater};
  std::atomic<size_t> low_water{kDefaultLowWater};
  std::atomic<uint32_t> close_linger_ms{kDefaultCloseLingerMs};
  std::atomic<uint32_t> fin_wait_ms{kDefaultFinWaitMs};
  std::atomic<int> accept_tries{3};
  std::atomic<uint32_t> accept_backoff_ms{100};
  std::mutex accept_lock;
  std::map<uint32_t, int> pending_accepts;
  std::unique_ptr<ustd::detail::TaskThreadImpl<int>> retry_thread;  // delayed accept re-posts
  std::atomic<uint64_t> retry_timer_id{0};
  std::set<AcceptOverlapped*> parked;  // waiting for a delayed re-post

  std::mutex observe_lock;
  std::function<void(unsigned, uint32_t)> send_observer;
  std::atomic<bool> hold{false};
  std::vector<SendOverlapped*> held;

  bool find(uint32_t id, tcp_linker& out) { return links.find(id, out); }

  void release_record(RecordHead* r) {
    switch (r->action) {
      case kSend: send_cache.release(static_cast<SendOverlapped*>(r)); break;
      case kRecv: recv_cache.release(static_cast<RecvOverlapped*>(r)); break;
      case kAccept: {
        auto* a = static_cast<AcceptOverlapped*>(r);
        if (a->accepted != INVALID_SOCKET) closesocket(a->accepted);
        a->accepted = INVALID_SOCKET;
        accept_cache.release(a);
        break;
      }
      case kConnect: connect_cache.release(static_cast<ConnectOverlapped*>(r)); break;
      case kHandSend: hand_send_cache.release(static_cast<HandSendOverlapped*>(r)); break;
      case kHandRecv: hand_recv_cache.release(static_cast<HandRecvOverlapped*>(r)); break;
      default: break;
    }
  }

  // Removes the link at once (first remover wins): queued bytes are dropped, the socket is
  // closed, and on_close is delivered later on a worker (never inside the causing call).
  void close_link(const tcp_linker& link) { remove_link(link.id); }

  // Drops a link's send queue with the bytes still in it.
  void drop_queue(uint32_t id) {
    queues.take(id, [this](send_queue& q) {
      for (SendOverlapped* r : q.fifo) send_cache.release(r);
    });
  }

  void remove_link(uint32_t id) {
    drop_queue(id);
    tcp_linker stored;
    if (!links.take(id, [&](tcp_linker& link) { stored = std::move(link); })) return;
    ustd::detail::TaskThreadImpl<int>* timers;
    {
      std::lock_guard<std::mutex> guard(accept_lock);
      pending_accepts.erase(id);
      timers = retry_thread.get();
    }
    if (stored.linger_timer && timers) timers->remove_timer(stored.linger_timer);
    if (stored.parked_recv) recv_cache.release(static_cast<RecvOverlapped*>(stored.parked_recv));
    // The record no longer holds the socket: nobody else can use its number any more.
    closesocket(stored.socket);
    stored.ssl.reset();
    // A link that paused its partner's receive for back-pressure lets it go on.
    if (stored.partner) set_pause(stored.partner, TcpPool::kPauseBackPressure, false);
    notify_close(id, stored.callbacks);
  }

  void notify_close(uint32_t id, const std::shared_ptr<const tcp_callbacks>& callbacks) {
    if (!callbacks || !callbacks->on_close) return;
    if (detail::IoCompletionPort::exists()) {
      void* port = detail::IoCompletionPort::instance().port();
      if (port) {
        auto* note = new (std::nothrow) ClosedNote;
        if (note) {
          memset(&note->ov, 0, sizeof(note->ov));
          note->action = kClosed;
          note->socket = INVALID_SOCKET;
          note->id = id;
          note->callbacks = callbacks;
          if (PostQueuedCompletionStatus(port, 0, reinterpret_cast<ULONG_PTR>(&detail::tcp_on_completion),
                                         &note->ov))
            return;
          delete note;
        }
      }
    }
    callbacks->on_close(id);  // no running port: nothing else could deliver it
  }

  // --- graceful close ---
  // Starts a graceful close: no more bytes are delivered; queued bytes drain; then our side is
  // shut down and the link ends at the peer's end of stream. A close that makes no progress for
  // the linger time is turned into an abort.
  void begin_close(uint32_t id) {
    bool starts = false;
    links.with(id, [&](tcp_linker& stored) {
      if (stored.state != LinkState::kOpen) return;
      stored.state = LinkState::kDraining;
      starts = true;
    });
    if (!starts) return;
    bool connected, draining = false;
    {
      auto& q = queues.shard(id);
      std::lock_guard<std::mutex> qguard(q.lock);
      auto qit = q.by_id.find(id);
      connected = qit != q.by_id.end();
      if (connected && (qit->second.sending || !qit->second.fifo.empty())) {
        qit->second.close_after = true;  // the last send completion shuts our side
        draining = true;
      }
    }
    if (draining) {
      auto& s = links.shard(id);
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.by_id.find(id);
      if (it != s.by_id.end()) arm_linger(it->second);
      return;
    }
    if (!connected) {
      remove_link(id);  // never connected, a listener, or still in its TLS handshake
      return;
    }
    shut_send_side(id);
  }

  // Our FIN goes out (under the record, so the number is ours); the link then waits for the
  // peer's end of stream, still reading (unread bytes at close would make the system reset the
  // connection and lose what we sent).
  void shut_send_side(uint32_t id) {
    bool remove = false;
    tcp_linker copy;
    RecvOverlapped* parked = nullptr;
    {
      auto& s = links.shard(id);
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.by_id.find(id);
      if (it == s.by_id.end()) return;
      tcp_linker& stored = it->second;
      if (stored.state == LinkState::kHalfClosed || stored.state == LinkState::kClosed) return;
      bool peer_ended = stored.state == LinkState::kPeerEnded;
      stored.state = peer_ended ? LinkState::kClosed : LinkState::kHalfClosed;
      if (shutdown(stored.socket, SD_SEND) != 0 || peer_ended) {
        remove = true;  // both ends done (or the socket is gone): nothing left to wait for
      } else {
        arm_fin_wait(stored);
        // A receive parked for flow control resumes: the peer's end of stream must be seen.
        parked = static_cast<RecvOverlapped*>(stored.parked_recv);
        stored.parked_recv = nullptr;
        stored.recv_pause = 0;
        copy = stored;
      }
    }
    if (remove) {
      remove_link(id);
      return;
    }
    if (parked) repost_recv(copy, parked);
  }

  // Called with the link's shard lock held.
  void arm_linger(tcp_linker& stored) {
    if (stored.linger_timer) return;
    ustd::detail::TaskThreadImpl<int>* thread = timer_thread();
    if (!thread) return;
    uint64_t timer = ++retry_timer_id;
    stored.linger_timer = timer;
    uint32_t id = stored.id;
    auto last_progress = std::make_shared<uint64_t>(~0ull);
    thread->add_timer(timer, close_linger_ms.load(), [this, id, last_progress](unsigned long long) {
      uint64_t progress = 0;
      {
        auto& q = queues.shard(id);
        std::lock_guard<std::mutex> guard(q.lock);
        auto it = q.by_id.find(id);
        if (it != q.by_id.end() && !it->second.fifo.empty()) progress = it->second.sent_records;
        else progress = ~1ull;  // drained: only the peer's end of stream is awaited
      }
      if (progress != *last_progress && progress != ~1ull) {
        *last_progress = progress;  // bytes still move: wait another period
        return;
      }
      iocp_log(LOG_LEVEL_WARNING, id, "%s, close made no progress, aborting",
               "ustd::net::iocp::tcp::TcpPool::close");
      remove_link(id);  // removes this timer too
    });
  }

  // After our FIN: the peer gets fin_wait_ms to end its side before the link is ended anyway.
  // Called with the link's shard lock held.
  void arm_fin_wait(tcp_linker& stored) {
    ustd::detail::TaskThreadImpl<int>* thread = timer_thread();
    if (!thread) return;
    if (!stored.linger_timer) stored.linger_timer = ++retry_timer_id;
    uint32_t id = stored.id;
    thread->add_timer(stored.linger_timer, fin_wait_ms.load(), [this, id](unsigned long long) {
      remove_link(id);  // removes this timer too
    });
  }

  ustd::detail::TaskThreadImpl<int>* timer_thread() {
    std::lock_guard<std::mutex> guard(accept_lock);
    if (!retry_thread) {
      auto t = std::make_unique<ustd::detail::TaskThreadImpl<int>>();
      if (!t->begin([](const int&) {})) return nullptr;
      retry_thread = std::move(t);
    }
    return retry_thread.get();
  }

  // --- receive flow control ---
  // Turns one pause reason of a link's receive on or off; when none is left, a parked receive
  // is posted again. A post that fails closes the link (outside every lock).
  struct Resumed {
    tcp_linker link;
    RecvOverlapped* parked = nullptr;
    void post(Impl& impl) {
      if (parked) impl.repost_recv(link, parked);
      parked = nullptr;
    }
  };

  // With `later`, a receive to post again is handed back instead of posted (for callers that
  // hold a queue lock: the post may fail and close the link).
  void set_pause(uint32_t id, uint32_t reason, bool on, Resumed* later = nullptr) {
    tcp_linker copy;
    RecvOverlapped* parked = nullptr;
    {
      auto& s = links.shard(id);
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.by_id.find(id);
      if (it == s.by_id.end()) return;
      tcp_linker& stored = it->second;
      if (on) {
        stored.recv_pause |= reason;
        return;
      }
      stored.recv_pause &= ~reason;
      if (stored.recv_pause != 0 || !stored.parked_recv) return;
      parked = static_cast<RecvOverlapped*>(stored.parked_recv);
      stored.parked_recv = nullptr;
      copy = stored;
    }
    if (later) {
      later->link = copy;
      later->parked = parked;
      return;
    }
    repost_recv(copy, parked);
  }

  void call_connect(const tcp_linker& link, int result) {
    if (link.callbacks && link.callbacks->on_connect) link.callbacks->on_connect(link.id, result);
  }

  // An operation that finished at once (the pool's sockets skip the port on success) goes to
  // the completion handler as if dequeued, never inside the call that issued it.
  static void finished_at_once(RecordHead* r) {
    detail::complete_inline(&detail::tcp_on_completion, &r->ov, static_cast<uint32_t>(r->ov.InternalHigh));
  }

  // --- sending ---
  void observe(uint32_t id, uint32_t len) {
    std::function<void(unsigned, uint32_t)> obs;
    {
      std::lock_guard<std::mutex> guard(observe_lock);
      obs = send_observer;
    }
    if (obs) obs(id, len);
  }

  // Posts a data send; called with the link's queue shard lock held, so the socket cannot be
  // closed (and its descriptor reused) in between. Returns 0 or the immediate error.
  DWORD post_send_locked(SendOverlapped* r) {
    if (hold.load()) {
      std::lock_guard<std::mutex> guard(observe_lock);
      held.push_back(r);
      return 0;
    }
    memset(&r->ov, 0, sizeof(r->ov));
    observe(r->id, r->length);
    WSABUF buf{r->length, r->data};
    if (WSASend(r->socket, &buf, 1, nullptr, 0, &r->ov, nullptr) == 0) {
      finished_at_once(r);
      return 0;
    }
    DWORD err = static_cast<DWORD>(WSAGetLastError());
    return err == WSA_IO_PENDING ? 0 : err;
  }

  void append_bytes(send_queue& q, const tcp_linker& link, const char* data, size_t len,
                    bool& failed) {
    while (len > 0) {
      if (q.fifo.empty() || q.fifo.back()->length == kBlock) {
        SendOverlapped* r = send_cache.take();
        if (!r) {
          failed = true;
          return;
        }
        r->action = kSend;
        r->socket = link.socket;
        r->id = link.id;
        r->length = 0;
        q.fifo.push_back(r);
      }
      SendOverlapped* last = q.fifo.back();
      size_t n = std::min<size_t>(len, kBlock - last->length);
      memcpy(last->data + last->length, data, n);
      last->length += static_cast<uint32_t>(n);
      q.waiting += n;
      data += n;
      len -= n;
    }
  }

  enum class QueueResult { kOk, kNoQueue, kNoMemory, kOverLimit, kSendFailed };

  QueueResult queue_send(const tcp_linker& link, const char* data, int len, DWORD& error) {
    auto& qs = queues.shard(link.id);
    std::lock_guard<std::mutex> guard(qs.lock);
    auto it = qs.by_id.find(link.id);
    if (it == qs.by_id.end()) return QueueResult::kNoQueue;
    send_queue& q = it->second;
    if (q.close_after) return QueueResult::kNoQueue;  // closing: nothing new is taken
    if (q.waiting + static_cast<size_t>(len) > send_limit.load()) return QueueResult::kOverLimit;
    bool failed = false;
    if (link.ssl) {
      std::lock_guard<std::mutex> sguard(link.ssl->lock);
      int w = SSL_write(link.ssl->ssl, data, len);
      if (SSL_get_error(link.ssl->ssl, w) != SSL_ERROR_NONE) return QueueResult::kOk;
      char chunk[16384];
      int n;
      while ((n = BIO_read(link.ssl->out, chunk, sizeof(chunk))) > 0) {
        append_bytes(q, link, chunk, static_cast<size_t>(n), failed);
        if (failed) break;
      }
    } else {
      append_bytes(q, link, data, static_cast<size_t>(len), failed);
    }
    if (failed) return QueueResult::kNoMemory;
    // Back-pressure: the link that feeds this queue stops receiving until it drains.
    if (!q.pressing && q.waiting >= high_water.load()) {
      uint32_t partner = partner_of(link.id);
      if (partner) {
        q.pressing = true;
        set_pause(partner, TcpPool::kPauseBackPressure, true);
      }
    }
    if (!q.sending && !q.fifo.empty()) {
      SendOverlapped* r = q.fifo.front();
      q.fifo.pop_front();
      q.waiting -= r->length;
      q.sending = true;
      error = post_send_locked(r);
      if (error != 0) {
        send_cache.release(r);
        return QueueResult::kSendFailed;
      }
    }
    return QueueResult::kOk;
  }

  void open_send_queue(uint32_t id) { queues.insert(id); }

  void on_send_complete(const tcp_linker& link, SendOverlapped* r) {
    send_cache.release(r);
    DWORD error = 0;
    bool shut = false;
    Resumed resumed;
    {
      auto& qs = queues.shard(link.id);
      std::lock_guard<std::mutex> guard(qs.lock);
      auto it = qs.by_id.find(link.id);
      if (it == qs.by_id.end()) return;
      send_queue& q = it->second;
      ++q.sent_records;
      if (q.pressing && q.waiting <= low_water.load()) {
        q.pressing = false;
        uint32_t partner = partner_of(link.id);
        if (partner) set_pause(partner, TcpPool::kPauseBackPressure, false, &resumed);
      }
      if (q.fifo.empty()) {
        q.sending = false;
        shut = q.close_after;
      } else {
        SendOverlapped* next = q.fifo.front();
        q.fifo.pop_front();
        q.waiting -= next->length;
        error = post_send_locked(next);
        if (error != 0) send_cache.release(next);
      }
    }
    resumed.post(*this);
    if (error != 0) on_send_error(link, error, nullptr);
    if (shut) shut_send_side(link.id);
  }

  uint32_t partner_of(uint32_t id) {
    uint32_t partner = 0;
    links.with(id, [&](tcp_linker& link) { partner = link.partner; });
    return partner;
  }

  // A failed send closes the link: bytes after a gap would corrupt the stream.
  void on_send_error(const tcp_linker& link, DWORD error, SendOverlapped* r) {
    if (error != 0)
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u", "ustd::net::iocp::tcp::TcpPool::on_send_error",
               error);
    if (r) send_cache.release(r);
    close_link(link);
  }

  // --- receiving ---
  // Posts the receive while the link is still registered (under its shard lock, so a close in
  // between cannot hand the descriptor to another socket). False when the link is gone or the
  // post failed (then *error is set; 0 when the link was gone).
  bool post_recv(const tcp_linker& link, RecvOverlapped* r, DWORD* error) {
    *error = 0;
    memset(&r->ov, 0, sizeof(r->ov));
    r->action = kRecv;
    r->socket = link.socket;
    r->id = link.id;
    WSABUF buf{kBlock, r->data};
    DWORD flags = 0;
    auto& s = links.shard(link.id);
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.by_id.find(link.id);
    if (it == s.by_id.end()) return false;
    if (it->second.recv_pause != 0 && it->second.state == LinkState::kOpen && !it->second.parked_recv) {
      it->second.parked_recv = r;  // posted again when the last pause reason goes
      return true;
    }
    if (WSARecv(link.socket, &buf, 1, nullptr, &flags, &r->ov, nullptr) == 0) {
      finished_at_once(r);
      return true;
    }
    DWORD err = static_cast<DWORD>(WSAGetLastError());
    if (err == WSA_IO_PENDING) return true;
    *error = err;
    return false;
  }

  bool begin_recv(const tcp_linker& link) {
    RecvOverlapped* r = recv_cache.take();
    if (!r) return false;
    DWORD error;
    if (post_recv(link, r, &error)) return true;
    on_recv_error(link, error, r);
    return false;
  }

  void repost_recv(const tcp_linker& link, RecvOverlapped* r) {
    DWORD error;
    if (!post_recv(link, r, &error)) on_recv_error(link, error, r);
  }

  void on_recv_error(const tcp_linker& link, DWORD error, RecvOverlapped* r) {
    if (error != 0)
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u", "ustd::net::iocp::tcp::TcpPool::on_recv_error",
               error);
    if (r) recv_cache.release(r);
    close_link(link);
  }

  void deliver(const tcp_linker& link, void* data, int len) {
    if (link.callbacks && link.callbacks->on_recv) link.callbacks->on_recv(link.id, data, len);
  }

  // The peer ended its side. Bytes still queued for it go out first (it may read on after a
  // half-close); then the link ends. A link we were closing ends now.
  void on_peer_end(const tcp_linker& link, RecvOverlapped* r) {
    recv_cache.release(r);
    bool known = links.with(link.id, [](tcp_linker& stored) {
      stored.state = stored.state == LinkState::kHalfClosed ? LinkState::kClosed : LinkState::kPeerEnded;
    });
    if (!known) return;
    bool draining = false;
    {
      auto& q = queues.shard(link.id);
      std::lock_guard<std::mutex> guard(q.lock);
      auto it = q.by_id.find(link.id);
      if (it != q.by_id.end() && (it->second.sending || !it->second.fifo.empty())) {
        it->second.close_after = true;  // the last send completion shuts our side and ends it
        draining = true;
      }
    }
    if (draining) {
      auto& s = links.shard(link.id);
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.by_id.find(link.id);
      if (it != s.by_id.end()) arm_linger(it->second);
      return;
    }
    remove_link(link.id);
  }

  void on_recv_complete(const tcp_linker& link, RecvOverlapped* r, uint32_t bytes) {
    // `link` is the record as the completion found it: no second lookup per block. A block that
    // races with the close call itself may still be delivered; ids are never reused.
    if (link.state != LinkState::kOpen) {
      repost_recv(link, r);  // a closing link reads on to the peer's end, delivering nothing
      return;
    }
    if (!link.ssl) {
      deliver(link, r->data, static_cast<int>(bytes));
      repost_recv(link, r);
      return;
    }
    // TLS: decrypt under the state lock, deliver outside it.
    std::vector<char> plain;
    bool broken = false;
    {
      std::lock_guard<std::mutex> guard(link.ssl->lock);
      int w = BIO_write(link.ssl->in, r->data, static_cast<int>(bytes));
      if (w != static_cast<int>(bytes) && !BIO_should_retry(link.ssl->in)) {
        broken = true;
      } else {
        char chunk[16384];
        for (;;) {
          int n = SSL_read(link.ssl->ssl, chunk, sizeof(chunk));
          if (n <= 0) {
            int e = SSL_get_error(link.ssl->ssl, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) broken = true;
            break;
          }
          plain.insert(plain.end(), chunk, chunk + n);
        }
      }
    }
    for (size_t off = 0; off < plain.size(); off += kBlock) {
      size_t n = std::min<size_t>(kBlock, plain.size() - off);
      deliver(link, plain.data() + off, static_cast<int>(n));
    }
    if (broken) {
      on_recv_error(link, 0, r);
      return;
    }
    repost_recv(link, r);
  }

  // --- accepting ---
  void count_accept(uint32_t listener, int delta) {
    std::lock_guard<std::mutex> guard(accept_lock);
    int& n = pending_accepts[listener];
    n += delta;
  }

  // Posts an accept on the listener while it is registered. An accept that fails at once is
  // retried at once a few times, then after a growing delay (never a busy loop). False when
  // the listener is gone (record released) or the post keeps failing (a delayed retry is set).
  bool begin_accept(uint32_t listener_id, AcceptOverlapped* r) {
    for (;;) {
      tcp_linker listener;
      if (!find(listener_id, listener)) {
        release_record(r);
        return false;
      }
      memset(&r->ov, 0, sizeof(r->ov));
      r->action = kAccept;
      r->socket = listener.socket;
      r->id = listener.id;
      if (r->accepted != INVALID_SOCKET) closesocket(r->accepted);
      r->accepted = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
      DWORD err = 0;
      if (r->accepted == INVALID_SOCKET) {
        err = static_cast<DWORD>(WSAGetLastError());
      } else {
        auto& s = links.shard(listener_id);
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.by_id.find(listener_id) == s.by_id.end()) {
          err = WSAENOTSOCK;
        } else {
          DWORD bytes = 0;
          count_accept(listener_id, 1);
          if (AcceptEx(listener.socket, r->accepted, r->addresses, 0, 32, 32, &bytes, &r->ov)) {
            finished_at_once(r);
            return true;
          }
          err = static_cast<DWORD>(WSAGetLastError());
          if (err == WSA_IO_PENDING) return true;
          count_accept(listener_id, -1);
        }
      }
      iocp_log(LOG_LEVEL_ERROR, listener_id, "%s, error=%u",
               "ustd::net::iocp::tcp::TcpPool::on_accept_error", err);
      if (r->accepted != INVALID_SOCKET) closesocket(r->accepted);
      r->accepted = INVALID_SOCKET;
      if (++r->immediate_failures < accept_tries.load()) continue;
      schedule_accept_retry(listener_id, r);
      return false;
    }
  }

  void schedule_accept_retry(uint32_t listener_id, AcceptOverlapped* r) {
    int over = r->immediate_failures - accept_tries.load();
    uint32_t delay = accept_backoff_ms.load() << std::min(std::max(over, 0), 3);
    ustd::detail::TaskThreadImpl<int>* thread;
    {
      std::lock_guard<std::mutex> guard(accept_lock);
      if (!retry_thread) {
        auto t = std::make_unique<ustd::detail::TaskThreadImpl<int>>();
        t->begin([](const int&) {});
        retry_thread = std::move(t);
      }
      thread = retry_thread.get();
      parked.insert(r);
    }
    uint64_t timer = ++retry_timer_id;
    thread->add_timer(timer, delay, [this, thread, listener_id, r](unsigned long long id) {
      thread->remove_timer(id);  // one shot
      {
        std::lock_guard<std::mutex> guard(accept_lock);
        parked.erase(r);
      }
      begin_accept(listener_id, r);
    });
  }

  void on_accept_complete(const tcp_linker& listener, AcceptOverlapped* r) {
    SOCKET accepted = r->accepted;
    r->accepted = INVALID_SOCKET;
    r->immediate_failures = 0;
    setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
               reinterpret_cast<const char*>(&listener.socket), sizeof(listener.socket));
    tcp_linker link;
    link.id = detail::next_link_id(g_next_id);
    link.socket = accepted;
    link.callbacks = listener.callbacks;
    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    int local_len = 0, remote_len = 0;
    GetAcceptExSockaddrs(r->addresses, 0, 32, 32, &local, &local_len, &remote, &remote_len);
    if (local && local_len >= static_cast<int>(sizeof(sockaddr_in))) memcpy(&link.local, local, sizeof(sockaddr_in));
    if (remote && remote_len >= static_cast<int>(sizeof(sockaddr_in))) memcpy(&link.remote, remote, sizeof(sockaddr_in));
    if (listener.tls_listener) link.ssl = new_ssl_state(ssl_ctx);
    begin_accept(listener.id, r);  // keep the number of outstanding accepts
    {
      auto& s = links.shard(link.id);
      std::lock_guard<std::mutex> guard(s.lock);
      s.by_id.emplace(link.id, link);
    }
    if (!IoCompletionPort_attach(accepted)) {
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, attach_to_iocp failed",
               "ustd::net::iocp::tcp::TcpPool::on_accept_complete");
      close_link(link);
      return;
    }
    if (link.ssl) {
      {
        std::lock_guard<std::mutex> guard(link.ssl->lock);
        SSL_set_accept_state(link.ssl->ssl);
      }
      if (!ssl_hand_step(link, listener.id)) close_link(link);
    } else {
      do_accepted_link(link, listener.id);
    }
  }

  void on_accept_error(const tcp_linker& listener, DWORD error, AcceptOverlapped* r) {
    if (error != 0)
      iocp_log(LOG_LEVEL_ERROR, listener.id, "%s, error=%u",
               "ustd::net::iocp::tcp::TcpPool::on_accept_error", error);
    if (r->accepted != INVALID_SOCKET) closesocket(r->accepted);
    r->accepted = INVALID_SOCKET;
    begin_accept(listener.id, r);
  }

  void do_accepted_link(const tcp_linker& link, uint32_t listener_id) {
    // The queue opens first: on_accept may send at once (bytes that waited for this link), and
    // a send to a link without its queue would be refused and lost.
    open_send_queue(link.id);
    if (link.callbacks && link.callbacks->on_accept) link.callbacks->on_accept(listener_id, link.id);
    if (!begin_recv(link)) {
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, begin_recv failed",
               "ustd::net::iocp::tcp::TcpPool::do_accepted_link");
      close_link(link);
    }
  }

  // --- connecting ---
  void do_connected_link(const tcp_linker& link) {
    open_send_queue(link.id);
    if (!begin_recv(link)) {
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, begin_recv failed",
               "ustd::net::iocp::tcp::TcpPool::do_connected_link");
      close_link(link);  // usually done already by the failed receive (on_close has run)
      // The caller still learns that its connect did not give a usable link.
      call_connect(link, 1);
      return;
    }
    if (link.ssl) {
      long verify;
      bool have_cert;
      {
        std::lock_guard<std::mutex> guard(link.ssl->lock);
        verify = SSL_get_verify_result(link.ssl->ssl);
        X509* cert = SSL_get1_peer_certificate(link.ssl->ssl);
        have_cert = cert != nullptr;
        if (cert) X509_free(cert);
      }
      if (!link.ssl->name_checked) {
        // A chain that verifies says nothing about whom it was issued to: without a name to
        // check, the peer is not verified at all.
        iocp_log(LOG_LEVEL_WARNING, link.id, "%s, no host name to verify the peer against",
                 "ustd::net::iocp::tcp::TcpPool::do_connected_link");
        call_connect(link, 3);
        close_link(link);
        return;
      }
      if (verify != X509_V_OK || !have_cert) {
        iocp_log(LOG_LEVEL_WARNING, link.id, "%s, SSL_get_verify_result false reason: %s",
                 "ustd::net::iocp::tcp::TcpPool::do_connected_link",
                 have_cert ? X509_verify_cert_error_string(verify) : "no peer certificate");
        call_connect(link, 3);
        close_link(link);  // an unverified peer never gets our bytes
        return;
      }
    }
    call_connect(link, 0);
  }

  void on_connect_error(const tcp_linker& link, DWORD error, ConnectOverlapped* r) {
    if (error != 0)
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u",
               "ustd::net::iocp::tcp::TcpPool::on_connect_error", error);
    if (r) connect_cache.release(r);
    call_connect(link, 1);
    close_link(link);
  }

  void on_connect_complete(tcp_linker link, ConnectOverlapped* r) {
    int len = sizeof(link.local);
    if (getsockname(link.socket, reinterpret_cast<sockaddr*>(&link.local), &len) != 0) {
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, get_local_address failed",
               "ustd::net::iocp::tcp::TcpPool::on_connect_complete");
      on_connect_error(link, GetLastError(), r);
      return;
    }
    link.remote = r->peer;
    connect_cache.release(r);
    {
      auto& s = links.shard(link.id);
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.by_id.find(link.id);
      if (it != s.by_id.end()) {
        it->second.local = link.local;
        it->second.remote = link.remote;
      }
    }
    if (!link.ssl) {
      do_connected_link(link);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(link.ssl->lock);
      SSL_set_connect_state(link.ssl->ssl);
    }
    if (!ssl_hand_step(link, 0)) {
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, begin_ssl_hand_recv failed",
               "ustd::net::iocp::tcp::TcpPool::on_connect_complete");
      call_connect(link, 2);
      close_link(link);
    }
  }

  // --- TLS handshake ---
  // One step of the handshake: push pending output, then either finish or wait for input.
  bool ssl_hand_step(const tcp_linker& link, uint32_t listener_id) {
    bool finished = false;
    bool failed = false;
    for (;;) {
      HandSendOverlapped* s = hand_send_cache.take();
      if (!s) return false;
      int n;
      {
        std::lock_guard<std::mutex> guard(link.ssl->lock);
        int rc = SSL_do_handshake(link.ssl->ssl);
        if (rc <= 0) {
          int e = SSL_get_error(link.ssl->ssl, rc);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
        }
        n = BIO_read(link.ssl->out, s->data, kHandBlock);
        finished = SSL_is_init_finished(link.ssl->ssl);
      }
      if (n <= 0) {
        hand_send_cache.release(s);
        break;
      }
      memset(&s->ov, 0, sizeof(s->ov));
      s->action = kHandSend;
      s->socket = link.socket;
      s->id = link.id;
      s->length = static_cast<uint32_t>(n);
      s->accepted_side = listener_id != 0;
      DWORD err = 0;
      {
        auto& sh = links.shard(link.id);
        std::lock_guard<std::mutex> guard(sh.lock);
        if (sh.by_id.find(link.id) == sh.by_id.end()) {
          err = WSAENOTSOCK;
        } else {
          WSABUF buf{s->length, s->data};
          if (WSASend(link.socket, &buf, 1, nullptr, 0, &s->ov, nullptr) != 0) {
            err = static_cast<DWORD>(WSAGetLastError());
            if (err == WSA_IO_PENDING) err = 0;
          } else {
            finished_at_once(s);
          }
        }
      }
      if (err != 0) {
        hand_send_cache.release(s);
        return false;
      }
      // Output larger than one record: loop for the rest.
    }
    if (failed) return false;
    if (finished) {
      if (listener_id == 0)
        do_connected_link(link);
      else
        do_accepted_link(link, listener_id);
      return true;
    }
    HandRecvOverlapped* r = hand_recv_cache.take();
    if (!r) return false;
    memset(&r->ov, 0, sizeof(r->ov));
    r->action = kHandRecv;
    r->socket = link.socket;
    r->id = link.id;
    r->listener_id = listener_id;
    WSABUF buf{kHandBlock, r->data};
    DWORD flags = 0;
    DWORD err = 0;
    {
      auto& sh = links.shard(link.id);
      std::lock_guard<std::mutex> guard(sh.lock);
      if (sh.by_id.find(link.id) == sh.by_id.end()) {
        err = WSAENOTSOCK;
      } else if (WSARecv(link.socket, &buf, 1, nullptr, &flags, &r->ov, nullptr) != 0) {
        err = static_cast<DWORD>(WSAGetLastError());
        if (err == WSA_IO_PENDING) err = 0;
      } else {
        finished_at_once(r);
      }
    }
    if (err != 0) {
      hand_recv_cache.release(r);
      return false;
    }
    return true;
  }

  void on_hand_error(const tcp_linker& link, DWORD error, RecordHead* r, bool connecting,
                     const char* name) {
    if (error != 0) iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u", name, error);
    if (connecting) call_connect(link, 2);
    release_record(r);
    close_link(link);
  }

  void on_hand_recv(const tcp_linker& link, HandRecvOverlapped* r, uint32_t bytes) {
    uint32_t listener_id = r->listener_id;
    bool ok;
    {
      std::lock_guard<std::mutex> guard(link.ssl->lock);
      int w = BIO_write(link.ssl->in, r->data, static_cast<int>(bytes));
      ok = w == static_cast<int>(bytes) || BIO_should_retry(link.ssl->in);
    }
    hand_recv_cache.release(r);
    if (!ok || !ssl_hand_step(link, listener_id)) {
      if (listener_id == 0) call_connect(link, 2);
      close_link(link);
    }
  }

  // --- completion dispatch ---
  void dispatch(const tcp_linker& link, uint32_t error, uint32_t bytes, RecordHead* r) {
    switch (r->action) {
      case kSend:
        if (error == 0 && bytes > 0)
          on_send_complete(link, static_cast<SendOverlapped*>(r));
        else
          on_send_error(link, error, static_cast<SendOverlapped*>(r));
        break;
      case kRecv:
        if (error == 0 && bytes > 0)
          on_recv_complete(link, static_cast<RecvOverlapped*>(r), bytes);
        else if (error == 0)
          on_peer_end(link, static_cast<RecvOverlapped*>(r));
        else
          on_recv_error(link, error, static_cast<RecvOverlapped*>(r));
        break;
      case kAccept:
        if (error == 0)
          on_accept_complete(link, static_cast<AcceptOverlapped*>(r));
        else
          on_accept_error(link, error, static_cast<AcceptOverlapped*>(r));
        break;
      case kConnect:
        if (error == 0)
          on_connect_complete(link, static_cast<ConnectOverlapped*>(r));
        else
          on_connect_error(link, error, static_cast<ConnectOverlapped*>(r));
        break;
      case kHandSend:
        if (error == 0 && bytes > 0) {
          release_record(r);
        } else {
          bool connecting = !static_cast<HandSendOverlapped*>(r)->accepted_side;
          on_hand_error(link, error, r, connecting,
                        "ustd::net::iocp::tcp::TcpPool::on_ssl_hand_send_error");
        }
        break;
      case kHandRecv:
        if (error == 0 && bytes > 0) {
          on_hand_recv(link, static_cast<HandRecvOverlapped*>(r), bytes);
        } else {
          bool connecting = static_cast<HandRecvOverlapped*>(r)->listener_id == 0;
          on_hand_error(link, error, r, connecting,
                        "ustd::net::iocp::tcp::TcpPool::on_ssl_hand_recv_error");
        }
        break;
      default:
        break;
    }
  }

  static bool IoCompletionPort_attach(SOCKET s) {
    return detail::IoCompletionPort::instance().attach(static_cast<uintptr_t>(s),
                                                       &detail::tcp_on_completion);
  }

  void teardown() {
    if (retry_thread) retry_thread->stop();
    for (AcceptOverlapped* r : parked) release_record(r);
    parked.clear();
    links.take_all([this](uint32_t id, tcp_linker& link) {
      drop_queue(id);
      if (link.parked_recv) recv_cache.release(static_cast<RecvOverlapped*>(link.parked_recv));
      closesocket(link.socket);
      link.ssl.reset();
      if (link.callbacks && link.callbacks->on_close) link.callbacks->on_close(id);
    });
    {
      std::lock_guard<std::mutex> guard(observe_lock);
      for (SendOverlapped* r : held) delete r;
      held.clear();
    }
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
  }
};

TcpPool::TcpPool() : m(std::make_unique<Impl>()) {
  m->ssl_ctx = SSL_CTX_new(TLS_method());
}

void TcpPool::start_timers() { m->timer_thread(); }

TcpPool::~TcpPool() { m->teardown(); }

uint32_t TcpPool::create(uint32_t ip, uint16_t port, const tcp_callbacks& callbacks) {
  tcp_linker link;
  link.callbacks = std::make_shared<const tcp_callbacks>(callbacks);
  link.id = detail::next_link_id(g_next_id);
  const char* name = "ustd::net::iocp::tcp::TcpPool::create";
  auto before_bind = [](SOCKET sock) {
    int one = 1, zero = 0;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&zero), sizeof(zero));
  };
  int err = 0;
  switch (detail::open_bound_socket(SOCK_STREAM, IPPROTO_TCP, ip, port, before_bind, link.socket,
                                    link.local, err)) {
    case detail::BindResult::kBound:
      break;
    case detail::BindResult::kNoSocket:
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, socket return INVALID_SOCKET", name);
      return 0;
    case detail::BindResult::kNoAddress:
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, get_local_address failed", name);
      return 0;
  }
  m->links.insert(link.id, link);
  return link.id;
}

bool TcpPool::connect(uint32_t id, uint32_t ip, uint16_t port) {
  const char* name = "ustd::net::iocp::tcp::TcpPool::connect";
  tcp_linker link;
  if (!m->find(id, link)) return false;
  if (link.socket == INVALID_SOCKET || !Impl::IoCompletionPort_attach(link.socket)) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, attach_to_iocp failed", name);
    m->close_link(link);
    return false;
  }
  ConnectOverlapped* r = m->connect_cache.take();
  if (!r) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, alloc ConnectOverlapped failed", name);
    m->close_link(link);
    return false;
  }
  memset(&r->ov, 0, sizeof(r->ov));
  r->action = kConnect;
  r->socket = link.socket;
  r->id = id;
  memset(&r->peer, 0, sizeof(r->peer));
  r->peer.sin_family = AF_INET;
  r->peer.sin_addr.s_addr = htonl(ip);
  r->peer.sin_port = htons(port);
  LPFN_CONNECTEX connect_ex = g_connect_ex.load();
  if (!connect_ex) {
    GUID guid = WSAID_CONNECTEX;
    DWORD bytes = 0;
    LPFN_CONNECTEX fn = nullptr;
    if (WSAIoctl(link.socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &fn,
                 sizeof(fn), &bytes, nullptr, nullptr) == 0 && fn) {
      g_connect_ex.exchange(fn);
      connect_ex = fn;
    }
  }
  DWORD err = WSAEOPNOTSUPP;
  sockaddr_in peer = r->peer;
  if (connect_ex) {
    if (connect_ex(link.socket, reinterpret_cast<sockaddr*>(&r->peer), sizeof(sockaddr_in),
                   nullptr, 0, nullptr, &r->ov)) {
      Impl::finished_at_once(r);
      return true;
    }
    err = static_cast<DWORD>(WSAGetLastError());
    if (err == WSA_IO_PENDING) return true;
  }
  iocp_log(LOG_LEVEL_ERROR, id, "%s, tcp::connect(%s:%d) failed, error=%d", name,
           detail::dotted(peer).c_str(), static_cast<int>(port), static_cast<int>(err));
  m->connect_cache.release(r);
  m->close_link(link);
  return false;
}

bool TcpPool::listen(uint32_t id) {
  const char* name = "ustd::net::iocp::tcp::TcpPool::listen";
  tcp_linker link;
  if (!m->find(id, link)) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker", name);
    return false;
  }
  const char* failure = nullptr;
  if (link.socket == INVALID_SOCKET || !Impl::IoCompletionPort_attach(link.socket)) {
    failure = "%s, attach_to_iocp failed";
  } else if (::listen(link.socket, SOMAXCONN) != 0) {
    failure = "%s, tcp::listen failed";
  } else {
    int n = 2 * detail::IoCompletionPort::instance().worker_count();
    for (int i = 0; i < n; ++i) {
      AcceptOverlapped* r = m->accept_cache.take();
      if (r) {
        r->accepted = INVALID_SOCKET;
        r->immediate_failures = 0;
      }
      if (!r || !m->begin_accept(id, r)) {
        failure = "%s, begin_accept failed";
        break;
      }
    }
  }
  if (failure) {
    iocp_log(LOG_LEVEL_ERROR, id, failure, name);
    m->close_link(link);
    return false;
  }
  return true;
}

bool TcpPool::send(uint32_t id, const void* data, int len) {
  const char* name = "ustd::net::iocp::tcp::TcpPool::send";
  tcp_linker link;
  if (!m->find(id, link)) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker", name);
    return false;
  }
  if (len <= 0 || !data) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, invalid length %d", name, len);
    return false;
  }
  if (link.ssl) {
    bool finished;
    {
      std::lock_guard<std::mutex> guard(link.ssl->lock);
      finished = SSL_is_init_finished(link.ssl->ssl);
    }
    if (!finished) {
      iocp_log(LOG_LEVEL_WARNING, id, "%s, ssl hand is not finished", name);
      return false;
    }
  }
  DWORD error = 0;
  switch (m->queue_send(link, static_cast<const char*>(data), len, error)) {
    case Impl::QueueResult::kOk:
      return true;
    case Impl::QueueResult::kOverLimit:
      iocp_log(LOG_LEVEL_ERROR, id, "%s, send queue over %zu bytes, closing the link", name,
               m->send_limit.load());
      m->close_link(link);
      return false;
    case Impl::QueueResult::kSendFailed:
      m->on_send_error(link, error, nullptr);
      iocp_log(LOG_LEVEL_ERROR, id, "%s, queue_send failed", name);
      return false;
    default:
      iocp_log(LOG_LEVEL_ERROR, id, "%s, queue_send failed", name);
      return false;
  }
}

void TcpPool::close(uint32_t id) {
  const char* name = "ustd::net::iocp::tcp::TcpPool::close";
  iocp_log(LOG_LEVEL_TRACE, id, "%s", name);
  tcp_linker link;
  if (!m->find(id, link)) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker", name);
    return;
  }
  m->begin_close(id);
}

void TcpPool::abort(uint32_t id) {
  iocp_log(LOG_LEVEL_TRACE, id, "%s", "ustd::net::iocp::tcp::TcpPool::abort");
  m->remove_link(id);
}

void TcpPool::pause_recv(uint32_t id, uint32_t reason) { m->set_pause(id, reason, true); }
void TcpPool::resume_recv(uint32_t id, uint32_t reason) { m->set_pause(id, reason, false); }

bool TcpPool::set_callbacks(uint32_t id, const tcp_callbacks& callbacks) {
  auto replacement = std::make_shared<const tcp_callbacks>(callbacks);
  return m->links.with(id, [&](tcp_linker& link) { link.callbacks = std::move(replacement); });
}

bool TcpPool::set_partner(uint32_t a, uint32_t b) {
  bool a_known = m->links.with(a, [b](tcp_linker& link) { link.partner = b; });
  bool b_known = m->links.with(b, [a](tcp_linker& link) { link.partner = a; });
  return a_known && b_known;
}

void TcpPool::set_water_marks(size_t high, size_t low) {
  m->high_water = high;
  m->low_water = low < high ? low : high / 2;
}

void TcpPool::set_close_linger(uint32_t drain_ms, uint32_t fin_wait_ms) {
  m->close_linger_ms = drain_ms ? drain_ms : 1;
  m->fin_wait_ms = fin_wait_ms ? fin_wait_ms : 1;
}

size_t TcpPool::queued_bytes(uint32_t id) {
  size_t waiting = 0;
  m->queues.with(id, [&](send_queue& q) { waiting = q.waiting; });
  return waiting;
}

bool TcpPool::recv_paused(uint32_t id) {
  bool paused = false;
  m->links.with(id, [&](tcp_linker& link) { paused = link.recv_pause != 0; });
  return paused;
}

bool TcpPool::local_address(uint32_t id, std::string& ip, uint16_t& port) {
  if (detail::link_address(m->links, id, &tcp_linker::local, ip, port)) return true;
  iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker",
           "ustd::net::iocp::tcp::TcpPool::local_address");
  return false;
}

bool TcpPool::remote_address(uint32_t id, std::string& ip, uint16_t& port) {
  if (detail::link_address(m->links, id, &tcp_linker::remote, ip, port)) return true;
  iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker",
           "ustd::net::iocp::tcp::TcpPool::remote_address");
  return false;
}

bool TcpPool::set_attribute(uint32_t id, double minutes) {
  // Under the record's lock: the socket number is used only while the record holds it.
  return m->links.with(id, [&](tcp_linker& link) {
    int one = 1;
    setsockopt(link.socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof(one));
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(minutes * 60 * 1000);
    values.keepaliveinterval = 1000;
    DWORD bytes = 0;
    if (WSAIoctl(link.socket, SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &bytes,
                 nullptr, nullptr) != 0) {
      iocp_log(LOG_LEVEL_WARNING, id, "%s, WSAIoctl failed:%d",
               "ustd::net::iocp::tcp::TcpPool::set_attribute", WSAGetLastError());
    }
  });
}

bool TcpPool::enable_tls(uint32_t id, const std::string& host_name) {
  auto& s = m->links.shard(id);
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.by_id.find(id);
  if (it == s.by_id.end() || !m->ssl_ctx) return false;
  // A link that will listen only needs the flag; its accepted links get the state.
  it->second.tls_listener = true;
  // The system trust store is read when the first TLS link is made, not at every engine start.
  std::call_once(m->verify_paths_once, [this] { SSL_CTX_set_default_verify_paths(m->ssl_ctx); });
  auto state = new_ssl_state(m->ssl_ctx);
  if (!state) return false;
  // The connecting side checks the peer: the chain against the trust store and the CA file,
  // and the name. The result is read when the handshake ends (on_connect 3 on a mismatch).
  SSL_set_verify(state->ssl, SSL_VERIFY_NONE, nullptr);
  if (!host_name.empty()) {
    SSL_set_tlsext_host_name(state->ssl, host_name.c_str());
    if (SSL_set1_host(state->ssl, host_name.c_str()) != 1) return false;
    state->name_checked = true;
  }
  it->second.ssl = state;
  return true;
}

bool TcpPool::set_tls_ca_file(const std::string& path) {
  return m->ssl_ctx && SSL_CTX_load_verify_locations(m->ssl_ctx, path.c_str(), nullptr) == 1;
}

bool TcpPool::set_tls_certificate(const std::string& cert_file, const std::string& key_file) {
  return m->ssl_ctx && SSL_CTX_use_certificate_chain_file(m->ssl_ctx, cert_file.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(m->ssl_ctx, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
}

void TcpPool::set_send_limit(size_t bytes) { m->send_limit = bytes; }

void TcpPool::set_accept_backoff(int tries, uint32_t backoff_ms) {
  m->accept_tries = tries < 1 ? 1 : tries;
  m->accept_backoff_ms = backoff_ms;
}

size_t TcpPool::link_count() { return m->links.size(); }

int TcpPool::pending_accepts(uint32_t listener_id) {
  std::lock_guard<std::mutex> guard(m->accept_lock);
  auto it = m->pending_accepts.find(listener_id);
  return it == m->pending_accepts.end() ? 0 : it->second;
}

void TcpPool::set_send_observer(std::function<void(unsigned, uint32_t)> observer) {
  std::lock_guard<std::mutex> guard(m->observe_lock);
  m->send_observer = std::move(observer);
}

void TcpPool::hold_sends(bool hold) {
  m->hold = hold;
  if (hold) return;
  std::vector<SendOverlapped*> held;
  {
    std::lock_guard<std::mutex> guard(m->observe_lock);
    held.swap(m->held);
  }
  for (SendOverlapped* r : held) {
    tcp_linker link;
    DWORD error = 0;
    bool found = m->find(r->id, link);
    if (found) found = m->queues.with(r->id, [&](send_queue&) { error = m->post_send_locked(r); });
    if (!found) {
      m->send_cache.release(r);
    } else if (error != 0) {
      m->on_send_error(link, error, r);
    }
  }
}

}  // namespace tcp

namespace detail {

void tcp_on_completion(uint32_t error, uint32_t bytes, void* record) {
  tcp::TcpPool* pool = tcp::TcpPool::current();
  RecordHead* r = head_of(record);
  if (!pool) {
    release_tcp_orphan(record);
    return;
  }
  tcp::TcpPool::Impl& m = *pool->m_impl();
  if (r->action == tcp::kClosed) {
    auto* note = static_cast<tcp::ClosedNote*>(r);
    std::unique_ptr<tcp::ClosedNote> owned(note);
    if (note->callbacks && note->callbacks->on_close) note->callbacks->on_close(note->id);
    return;
  }
  if (r->action == tcp::kAccept) m.count_accept(r->id, -1);
  tcp::tcp_linker link;
  if (!m.find(r->id, link)) {
    m.release_record(r);
    return;
  }
  m.dispatch(link, error, bytes, r);
}

void release_tcp_orphan(void* record) {
  RecordHead* r = head_of(record);
  switch (r->action) {
    case tcp::kSend: delete static_cast<tcp::SendOverlapped*>(r); break;
    case tcp::kRecv: delete static_cast<tcp::RecvOverlapped*>(r); break;
    case tcp::kAccept: {
      auto* a = static_cast<tcp::AcceptOverlapped*>(r);
      if (a->accepted != INVALID_SOCKET) closesocket(a->accepted);
      delete a;
      break;
    }
    case tcp::kConnect: delete static_cast<tcp::ConnectOverlapped*>(r); break;
    case tcp::kHandSend: delete static_cast<tcp::HandSendOverlapped*>(r); break;
    case tcp::kHandRecv: delete static_cast<tcp::HandRecvOverlapped*>(r); break;
    case tcp::kClosed: {
      // The port stopped before delivering it: on_close still runs exactly once, here.
      std::unique_ptr<tcp::ClosedNote> note(static_cast<tcp::ClosedNote*>(r));
      if (note->callbacks && note->callbacks->on_close) note->callbacks->on_close(note->id);
      break;
    }
    default: break;
  }
}

}  // namespace detail

uint32_t tcp_create(const std::string& ip, uint16_t port, const tcp_callbacks& callbacks) {
  uint32_t address = 0;
  if (!resolve_ipv4(ip, address)) {
    iocp_log(LOG_LEVEL_ERROR, 0, "%s(%s:%u) failed, invalid parameter", "ustd::net::iocp::tcp_create",
             ip.c_str(), static_cast<unsigned>(port));
    return 0;
  }
  return tcp::TcpPool::instance().create(address, port, callbacks);
}

bool tcp_connect(uint32_t id, const std::string& ip, uint16_t port) {
  uint32_t address = 0;
  if (port == 0 || !resolve_ipv4(ip, address)) {
    iocp_log(LOG_LEVEL_ERROR, 0, "%s(%s:%u) failed, invalid parameter", "ustd::net::iocp::tcp_connect",
             ip.c_str(), static_cast<unsigned>(port));
    return false;
  }
  return tcp::TcpPool::instance().connect(id, address, port);
}

bool tcp_listen(uint32_t id) { return tcp::TcpPool::instance().listen(id); }
bool tcp_send(uint32_t id, const void* data, int len) { return tcp::TcpPool::instance().send(id, data, len); }
void tcp_close(uint32_t id) { tcp::TcpPool::instance().close(id); }

bool resolve_ipv4(const std::string& text, uint32_t& address) {
  if (text.empty()) return false;
  in_addr_t a = inet_addr(text.c_str());
  if (a != INADDR_NONE) {
    address = ntohl(a);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  address = 0;
  for (addrinfo* p = result; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      address = ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(result);
  return true;
}

}  // namespace iocp
}  // namespace net
}  // namespace ustd
