// The TCP pool's inside, shared by its files: tcp_pool.cpp (links, sending, receiving,
// accepting, connecting, closing, completion dispatch) and tcp_tls.cpp (TLS over a link).
// Not for users of the pool.
//
// Lock order: send queue shard -> link shard -> ssl_state::lock; accept_lock and observe_lock
// are leaves (no other lock of the pool is taken under them). A link's socket lock
// (detail::LinkSocket) is taken with no other lock of the pool held: the system calls on a
// link's socket run under it alone, never under a shard's lock, which every busy link and
// every new link needs. No lock is held while a user's callback runs, except the send and
// receive observers (tests), which run under the link's socket lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <openssl/types.h>
#include <mswsock.h>
#include <winsock2.h>

#include "ustd/iocp.h"
#include "ustd/pool_detail.h"
#include "ustd/task_thread.h"
#include "ustd/tcp_pool.h"

namespace ustd {
namespace net {
namespace iocp {
namespace tcp {

using detail::OverlappedCache;
using detail::RecordHead;

constexpr uint32_t kBlock = 65536;
constexpr uint32_t kHandBlock = 4096;
// Receive records kept for the next links (a link holds one from its connect to its close).
constexpr int kKeptRecvRecords = 64;
// Send records kept for reuse: a relay's two queues up to the high-water mark (16 records each),
// so that a busy link does not map and unmap a record for every 64 KiB it sends.
constexpr int kKeptSendRecords = 32;
// After this many links have gone, the C runtime heap gives its unused memory back to the
// system once a period of kTrimDelayMs has passed without a close.
constexpr uint32_t kTrimAfterCloses = 256;
constexpr uint32_t kTrimDelayMs = 1000;
// How often a cut link looks whether its peer has taken the last bytes: at first, and again after
// every look that found progress; each look that finds none doubles the wait, up to the most.
constexpr uint32_t kCutPollMs = 5;
constexpr uint32_t kCutPollMostMs = 100;

enum Action : uint32_t {
  kSend = 1,
  kRecv = 2,
  kAccept = 4,
  kConnect = 8,
  kHandSend = 16,
  kHandRecv = 32,
  kClosed = 64,  // a link's on_close, delivered through the port
};

struct SendOverlapped : RecordHead, detail::PageBacked {
  char data[kBlock];
  uint32_t length;
  // Bytes of `data` from its start whose pages are faulted in (a new record has none: its
  // pages come from the system as a copy first reaches them, so a link costs what it carries).
  uint32_t faulted = 0;
};
struct RecvOverlapped : RecordHead, detail::PageBacked {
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

// TLS of one link (tcp_tls.cpp).
struct ssl_state;

// Where a link is in its ending. Every link starts kOpen; a graceful close, a cut or the peer's end
// of stream moves it on; a link is removed from kClosed or at the end of a cut, or from any state
// by an abort. A half-close of our side (end_send) keeps the link kOpen: only its send queue knows
// (close_after), and our FIN goes when the queue has drained; received bytes are still delivered.
enum class LinkState : uint8_t {
  kOpen,
  kSendFailed,  // a send failed: the queue is gone, nothing more goes out; the receive reads on,
                // delivering, to the reset it will meet (or the cut bound passes)
  kDraining,    // close asked: queued bytes go out, received bytes are dropped
  kPeerEnded,   // the peer's end of stream came: nothing more to receive; our FIN ends the link
  kHalfClosed,  // our FIN is out (after a close): the peer's end of stream is awaited
  kClosed,      // both sides have ended: the link is being removed
  kCut,         // reset asked: queued bytes go out and are taken, then the reset; nothing is delivered
};

struct tcp_linker {
  uint32_t id = 0;
  std::shared_ptr<detail::LinkSocket> socket;  // null only in a default record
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
  uint64_t linger_timer = 0;   // timer in force over the link's ending (ClosingTimer)
  bool cut_fin = false;        // kCut: our end of stream, asked for before the cut, goes first
  bool cut_patient = false;    // kCut: a reset passed on (pass_reset), bounded by the peer's progress
  uint64_t delivered = 0;      // kSendFailed: bytes its receive delivered since (the bound's progress)
};

struct send_queue {
  bool sending = false;
  std::deque<SendOverlapped*> fifo;
  size_t waiting = 0;       // bytes in the FIFO
  // Nothing new is taken; once the FIFO has drained, our FIN goes (close, end_send, the peer's
  // end), or, on a link being cut, the cut goes on to its reset.
  bool close_after = false;
  bool pressing = false;    // the partner's receive is paused for our sake
};

struct TcpPool::Impl {
  detail::LinkTable<tcp_linker> links;
  detail::LinkTable<send_queue> queues;
  OverlappedCache<SendOverlapped> send_cache{kKeptSendRecords};
  OverlappedCache<RecvOverlapped> recv_cache{kKeptRecvRecords};
  OverlappedCache<AcceptOverlapped> accept_cache{0};
  OverlappedCache<ConnectOverlapped> connect_cache{0};
  OverlappedCache<HandSendOverlapped> hand_send_cache{1};
  OverlappedCache<HandRecvOverlapped> hand_recv_cache{1};
  SSL_CTX* ssl_ctx = nullptr;  // TLS (tcp_tls.cpp)
  std::once_flag verify_paths_once;

  std::atomic<size_t> send_limit{kDefaultSendLimit};
  std::atomic<size_t> high_water{kDefaultHighWater};
  std::atomic<size_t> low_water{kDefaultLowWater};
  std::atomic<uint32_t> close_linger_ms{kDefaultCloseLingerMs};
  std::atomic<uint32_t> fin_wait_ms{kDefaultFinWaitMs};
  std::atomic<uint32_t> cut_drain_ms{kDefaultCutDrainMs};
  std::atomic<int> accept_tries{3};
  std::atomic<uint32_t> accept_backoff_ms{100};
  std::mutex accept_lock;
  std::map<uint32_t, int> pending_accepts;
  std::unique_ptr<ustd::detail::TaskThreadImpl<int>> retry_thread;  // delayed accept re-posts
  std::atomic<uint64_t> retry_timer_id{0};
  std::set<AcceptOverlapped*> parked;  // waiting for a delayed re-post

  // Giving memory back after a storm of closes (note_closed).
  std::atomic<uint32_t> closed_since_trim{0};
  std::atomic<bool> trim_waiting{false};

  std::mutex observe_lock;
  std::function<void(unsigned, uint32_t)> send_observer;
  std::function<void(unsigned)> recv_observer;
  std::atomic<bool> observing_recv{false};
  std::atomic<bool> hold{false};
  std::vector<SendOverlapped*> held;

  // --- links ---
  bool find(uint32_t id, tcp_linker& out) { return links.find(id, out); }
  void release_record(RecordHead* r);
  // Removes the link at once (first remover wins): queued bytes are dropped, the socket is
  // closed, and on_close is delivered later on a worker (never inside the causing call). Unless
  // both of its sides had `ended` (our end of stream out after the last byte, the peer's in), the
  // link is cut: its socket closes with a reset (SO_LINGER 0), so that the peer never takes what
  // it got for the whole stream.
  void close_link(const tcp_linker& link) { remove_link(link.id); }
  // Drops a link's send queue with the bytes still in it; true when it held its partner's
  // receive back (the caller lets the partner go on).
  bool drop_queue(uint32_t id);
  void remove_link(uint32_t id, bool ended = false);
  void notify_close(uint32_t id, const std::shared_ptr<const tcp_callbacks>& callbacks);
  // Counts a link that went; the kTrimAfterCloses-th since the last trim sets a timer that trims
  // the heap (_heapmin) once the closes stop: the freed records of the links and of their users
  // (the engine's links, its tables) would otherwise stay with the process, spread over the heap.
  void note_closed();

  // --- graceful close ---
  // Starts a graceful close: no more bytes are delivered; queued bytes drain; then our side is
  // shut down and the link ends at the peer's end of stream (at once when that came already). A
  // close that makes no progress for the linger time is turned into an abort.
  void begin_close(uint32_t id);
  // The half-close of our side: queued bytes drain, then our FIN; delivery goes on (no timer).
  void end_send(uint32_t id);
  // Our FIN goes out (under the socket's lock, so the number is ours). After a close the link then
  // waits for the peer's end of stream, still reading (unread bytes at close would make the system
  // reset the connection and lose what we sent); after end_send it reads on as before; a link
  // whose peer ended already ends now.
  void shut_send_side(uint32_t id);
  // The timer of a link's ending: armed under the link's shard lock (the record names the timer
  // in force) and started after it, since adding it wakes the timer thread through the system.
  struct ClosingTimer {
    enum Kind : uint8_t { kLinger, kFinWait, kCutDrain, kCutPatient };
    uint32_t link = 0;
    uint64_t id = 0;        // 0: nothing to start
    uint64_t replaced = 0;  // the link's timer before this one, removed once this one is added
    Kind kind = kLinger;
  };
  // While a closing link's queue drains (or, both sides ended, a link's last bytes): the link is
  // aborted only when its peer takes nothing (no byte of ours acknowledged) for kStallLingers
  // lingers in a row; a slow or pausing reader is never cut. Called with the link's shard lock
  // held; nothing to start when a timer runs already.
  ClosingTimer arm_linger(tcp_linker& stored);
  // After our FIN: the peer gets fin_wait_ms to end its side before the link is ended anyway.
  // Called with the link's shard lock held; takes the place of the linger timer.
  ClosingTimer arm_fin_wait(tcp_linker& stored);
  // A cut link, or one whose send failed: its reset comes once the queue has gone out and the peer
  // has taken every byte the system holds for it (a failed send's, once its receive meets the
  // reset), or cut_drain_ms after the cut, whichever is first; a failed send's bound counts only
  // time in which its receive neither delivers a byte nor waits for its partner's queue (what its
  // socket still holds is kept while it goes on to the partner's peer, however slowly). A patient
  // cut (a reset passed on) has no fixed bound: its peer is reset once it has taken everything, or
  // once it took nothing for kStallLingers close lingers.
  // Takes the place of any other timer.
  ClosingTimer arm_cut(tcp_linker& stored, bool patient = false);
  void start(const ClosingTimer& timer);  // with no lock held
  // The looks of a cut link (or one whose send failed) at its peer, on the timer thread: the link
  // is reset once its queue is out and the peer has taken every byte, or once its bound has passed
  // (see arm_cut). Looks come every kCutPollMs while the peer takes bytes, more seldom while it
  // takes none (up to kCutPollMostMs apart).
  struct CutPoll {
    struct progress {
      uint32_t period = kCutPollMs;  // between looks
      uint32_t since = 0;            // tick the bound counts from
      uint64_t acknowledged = ~0ull; // what the peer had taken at the last look
      uint64_t delivered = 0;        // what a failed send's receive had delivered at the last look
    };
    Impl* impl = nullptr;
    ustd::detail::TaskThreadImpl<int>* thread = nullptr;
    uint32_t link = 0;
    bool patient = false;
    uint32_t bound = 0;  // ms: since the cut, or, patient, without progress
    std::shared_ptr<progress> seen;
    void operator()(unsigned long long own) const;
  };
  // What the system says of the link's socket: bytes the peer has acknowledged so far, and bytes
  // handed to the system that it has not (sent or not); `gone` when the connection has ended.
  // False when the socket is closed or cannot say.
  struct Taken {
    uint64_t acknowledged = 0;
    uint32_t held = 0;
    bool gone = false;
  };
  bool taken(const tcp_linker& link, Taken& out);
  // The user's reset: a cut (kCut), or a removal at once for a link that never connected. A patient
  // cut (pass_reset) is bounded by the peer's progress; a cut that is not patient, asked for while a
  // patient one runs, bounds it by cut_drain_ms from then on.
  void cut(uint32_t id, bool patient = false);
  // Whether a cut link's queue has drained and the peer has taken what the system held for it.
  bool cut_taken(uint32_t id);
  ustd::detail::TaskThreadImpl<int>* timer_thread();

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
  void set_pause(uint32_t id, uint32_t reason, bool on, Resumed* later = nullptr);
  void call_connect(const tcp_linker& link, int result) {
    if (link.callbacks && link.callbacks->on_connect) link.callbacks->on_connect(link.id, result);
  }
  // An operation that finished at once (the pool's sockets skip the port on success) goes to
  // the completion handler as if dequeued, never inside the call that issued it.
  // `next`: before the other completions waiting on this worker (complete_inline).
  static void finished_at_once(RecordHead* r, bool next = false) {
    detail::complete_inline(&detail::tcp_on_completion, &r->ov, static_cast<uint32_t>(r->ov.InternalHigh), next);
  }

  // --- sending ---
  void observe(uint32_t id, uint32_t len);
  void observe_recv(uint32_t id);
  // Posts a data send of the link's queue, whose `sending` the caller set (no lock held: the
  // socket's own lock keeps the number from being closed and reused in between). Returns 0 or
  // the immediate error; a link closed meanwhile takes the record back and returns 0. With
  // `at_once`, a send that put every byte out at once makes no completion: *at_once is set and
  // the caller finishes the record itself.
  DWORD post_send(const tcp_linker& link, SendOverlapped* r, bool* at_once = nullptr);
  // After a send that went out at once: the queue goes idle when nothing waits behind it (no
  // completion wakes a worker just to say so); otherwise the record completes as if dequeued.
  void sent_at_once(const tcp_linker& link, SendOverlapped* r);
  // Copies bytes onto the queue (called with its shard lock held); a new record comes from
  // *spare first, when given. `failed` when a record could not be had.
  void append_bytes(send_queue& q, const tcp_linker& link, const char* data, size_t len,
                    bool& failed, SendOverlapped** spare = nullptr);
  enum class QueueResult { kOk, kNoQueue, kNoMemory, kOverLimit, kSendFailed };
  QueueResult queue_send(const tcp_linker& link, const char* data, int len, DWORD& error);
  void open_send_queue(uint32_t id) { queues.insert(id); }
  void on_send_complete(const tcp_linker& link, SendOverlapped* r);
  uint32_t partner_of(uint32_t id);
  // A failed send (the peer's reset, mostly) ends the sending for good: bytes after a gap would
  // corrupt the stream. What the peer sent before it may still wait in the socket: an open link
  // reads on until its receive meets the reset, within the cut bound; any other link ends at once.
  void on_send_error(const tcp_linker& link, DWORD error, SendOverlapped* r);

  // --- receiving ---
  // Posts the receive (parked instead while the link's receive is paused) under the socket's
  // own lock, so a close in between cannot hand the descriptor to another socket. False when
  // the link is gone or the post failed (then *error is set; 0 when the link was gone).
  bool post_recv(const tcp_linker& link, RecvOverlapped* r, DWORD* error);
  bool begin_recv(const tcp_linker& link);
  void repost_recv(const tcp_linker& link, RecvOverlapped* r);
  void on_recv_error(const tcp_linker& link, DWORD error, RecvOverlapped* r);
  void deliver(const tcp_linker& link, void* data, int len) {
    if (link.callbacks && link.callbacks->on_recv) link.callbacks->on_recv(link.id, data, len);
  }
  // The peer ended its side. A user with on_end hears of it and may go on sending; the link
  // ends when our FIN follows (at once when end_send's went already). Without on_end, or while we
  // were closing, bytes still queued for the peer go out first (it may read on after a
  // half-close); then the link ends. A link whose close had its FIN out ends now.
  void on_peer_end(const tcp_linker& link, RecvOverlapped* r);
  // A link whose peer ended its side while ours goes on has no receive posted any more: a reset
  // the peer sends later (or a keep-alive that finds it gone) would meet nothing until our next
  // send. Its socket is watched instead: the first error cuts the link (on_close, never on_end).
  void watch_reset(const tcp_linker& link);
  void on_recv_complete(const tcp_linker& link, RecvOverlapped* r, uint32_t bytes);

  // --- accepting ---
  void count_accept(uint32_t listener, int delta);
  // Posts an accept on the listener while it is registered. An accept that fails at once is
  // retried at once a few times, then after a growing delay (never a busy loop). False when
  // the listener is gone (record released) or the post keeps failing (a delayed retry is set).
  bool begin_accept(uint32_t listener_id, AcceptOverlapped* r);
  void schedule_accept_retry(uint32_t listener_id, AcceptOverlapped* r);
  void on_accept_complete(const tcp_linker& listener, AcceptOverlapped* r);
  void on_accept_error(const tcp_linker& listener, DWORD error, AcceptOverlapped* r);
  void do_accepted_link(const tcp_linker& link, uint32_t listener_id);

  // --- connecting ---
  void do_connected_link(const tcp_linker& link);
  void on_connect_error(const tcp_linker& link, DWORD error, ConnectOverlapped* r);
  void on_connect_complete(tcp_linker link, ConnectOverlapped* r);

  // --- TLS (tcp_tls.cpp) ---
  void tls_init();
  void tls_free();
  // The TLS state of a link accepted on a TLS listener (null when it cannot be made).
  std::shared_ptr<ssl_state> tls_accepted_state();
  bool tls_handshake_done(const tcp_linker& link);
  // Starts the handshake of a connected (listener_id 0) or accepted link.
  bool tls_start(const tcp_linker& link, uint32_t listener_id);
  // Encrypts len bytes onto the queue (called with its shard lock held). False when the TLS
  // layer takes nothing; `failed` when a record could not be had.
  bool tls_seal(send_queue& q, const tcp_linker& link, const char* data, int len, bool& failed);
  // Decrypts received bytes, appending the plain ones. False when the stream is broken.
  bool tls_open(const tcp_linker& link, const char* data, uint32_t bytes,
                std::vector<char>& plain);
  // After the handshake of a connecting link: whether the peer's certificate chain verified
  // and was issued to the host name asked for (logged when not).
  bool tls_peer_verified(const tcp_linker& link);
  // One step of the handshake: push pending output, then either finish or wait for input.
  bool ssl_hand_step(const tcp_linker& link, uint32_t listener_id);
  void on_hand_error(const tcp_linker& link, DWORD error, RecordHead* r, bool connecting,
                     const char* name);
  void on_hand_recv(const tcp_linker& link, HandRecvOverlapped* r, uint32_t bytes);

  // --- completion dispatch ---
  void dispatch(const tcp_linker& link, uint32_t error, uint32_t bytes, RecordHead* r);
  static bool IoCompletionPort_attach(SOCKET s) {  // under the link's socket lock
    return detail::IoCompletionPort::instance().attach(static_cast<uintptr_t>(s),
                                                       &detail::tcp_on_completion);
  }
  void teardown();
};

}  // namespace tcp
}  // namespace iocp
}  // namespace net
}  // namespace ustd
