// The TCP link pool: every TCP socket of the redirect library (links to the acceleration
// servers, the loopback listener, the links accepted on it). Users hold a link id (u32, never
// 0, never reused in a process) and four callbacks; the pool connects, listens, accepts, sends,
// receives and closes with overlapped operations on the engine's completion port (ustd/iocp.h).
//
//   tcp_callbacks cb;
//   cb.on_connect = [](unsigned id, int result) { if (result == 0) tcp_send(id, "hi", 2); };
//   cb.on_recv = [](unsigned id, void* data, int len) { consume(data, len); };  // valid in call
//   cb.on_end = [](unsigned id) { tcp::TcpPool::instance().end_send(id); };  // peer sends no more
//   cb.on_close = [](unsigned id) { forget(id); };
//   unsigned id = tcp_create("0.0.0.0", 0, cb);
//   tcp_connect(id, "10.0.0.1", 443);
//
// Thread-safety and callbacks:
// - Every operation may be called from any thread, also from inside a callback of the same link
//   (no pool lock is held while a callback runs).
// - Callbacks run on the completion port workers; two callbacks of one link may run at the same
//   time on two workers (on_recv of one link never overlaps itself: one receive is posted at a
//   time). They must not block for long.
// - on_close runs exactly once per link, after the link has been removed and its socket
//   closed, on a worker: never inside the call that caused it (close, abort, send), so a
//   caller may hold its own locks across those calls. A callback racing with a close may
//   still run once the link is gone; ids are never reused, so a stale id is harmless.
// - `close` is graceful: bytes already queued go out first, then the sending side is shut
//   down and the link ends at the peer's end of stream (bytes received meanwhile are dropped;
//   closing a socket with unread bytes would reset the connection and lose what it sent), or
//   when the linger times run out (set_close_linger). `abort` discards queued bytes and ends at once.
// - `reset` is a cut that keeps what came before it: nothing more is taken or delivered, the
//   bytes already queued go out (after them our end of stream, when end_send or close asked for it
//   before), and once the peer has taken every one of them the link ends with a reset; a peer that
//   does not take them all within the cut bound (set_cut_drain, 1 s) is reset then. `pass_reset`,
//   for a reset that comes from elsewhere (a relay's other side), waits as a close does: only a
//   peer that takes nothing for kStallLingers close lingers in a row is reset before it took all.
// - Only a link whose two sides have ended (our end of stream after our last byte, and the
//   peer's) closes cleanly. Every other end (abort, reset, a linger time run out, a failed send,
//   an error, the pool's destruction) closes the socket with a reset (SO_LINGER 0): the peer
//   never takes a cut stream for a whole one.
// - A peer's end of stream ends one direction only. A link with on_end learns of it there (after
//   its last on_recv) and stays open the other way: what the user sends still reaches the peer,
//   which may read on for as long as it likes, until the user's `close` or `end_send` (the link
//   then ends once the bytes queued for the peer are out). A link without on_end is closed by the
//   pool at its peer's end, once the bytes queued for the peer are out.
// - `end_send` is the half-close of our side: bytes already queued go out, then our end of
//   stream; the peer's bytes are still delivered, with flow control, and no timer limits how long
//   the peer takes to send them; the link ends at the peer's end of stream (on_end, then on_close).
// - A reset that a receive meets ends the link after every byte the peer sent before it (on_close,
//   never on_end), half-closed or not; so does one that comes after the peer's end of stream while
//   nothing is received or sent (the socket is watched for it), and a keep-alive that finds the
//   peer gone. A send that fails (a reset it met, mostly) ends the sending for good (the queue is
//   dropped), while the receive reads on to the reset, delivering what the peer sent before it;
//   the link then ends so, or after the cut bound, which counts only time in which the receive
//   delivers nothing and does not wait for its partner (back-pressure): what the socket still holds
//   is kept while it goes on, however slowly, and until it can be delivered.
// - Once both sides have ended (or after `close`), bytes still queued go out for as long as the
//   peer takes them, however slowly or with pauses; only a peer that takes nothing for
//   kStallLingers close lingers in a row (5 minutes by default) ends the link with a reset.
// - Sends leave in call order, coalesced into 64 KiB records, one in flight per link. A link
//   whose waiting bytes pass the send limit (default 4 MiB) is aborted with a log line; a send
//   that fails on the socket aborts the link.
// - Flow control: a link's receive can be paused for several reasons at once and is posted
//   again when the last goes. Two partner links (a relay's two sides) apply back-pressure:
//   while one's queue holds more than the high-water mark the other stops receiving, until
//   the queue falls to the low-water mark. Nothing is dropped and no thread waits.
// - on_connect results: 0 connected (TLS: handshake done, certificate accepted), 1 connect
//   failed, 2 TLS handshake failed, 3 certificate verification failed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ustd/singleton.h"

namespace ustd {
namespace net {
namespace iocp {

struct tcp_callbacks {
  std::function<void(unsigned id, int result)> on_connect;
  std::function<void(unsigned id)> on_close;
  std::function<void(unsigned listener_id, unsigned id)> on_accept;
  std::function<void(unsigned id, void* data, int len)> on_recv;
  // The peer ended its sending side (a clean end of stream). Optional: see end_send below.
  std::function<void(unsigned id)> on_end;
};

// Waiting bytes per link above which the link is closed (a stalled peer must not grow memory).
inline constexpr size_t kDefaultSendLimit = 4u << 20;
// Back-pressure marks of partner links, and the time a close may go without progress.
inline constexpr size_t kDefaultHighWater = 1u << 20;
inline constexpr size_t kDefaultLowWater = 256u << 10;
inline constexpr uint32_t kDefaultCloseLingerMs = 30000;  // a period of the close linger
// Lingers in a row without a byte taken by the peer after which a closing link is aborted.
inline constexpr uint32_t kStallLingers = 10;
inline constexpr uint32_t kDefaultFinWaitMs = 2000;       // our side shut, the peer's awaited
inline constexpr uint32_t kDefaultCutDrainMs = 1000;      // a cut: the queue's last bytes awaited

// New link bound to ip:port (port 0: the system chooses one when the link connects, for its
// destination, or listens; local_address tells it from then on). 0 on failure (logged).
uint32_t tcp_create(const std::string& ip, uint16_t port, const tcp_callbacks& callbacks);
// Connects a created link; false (and on_close) when the connect cannot be posted.
bool tcp_connect(uint32_t id, const std::string& ip, uint16_t port);
// Shorthands for TcpPool::instance().listen / send / close.
bool tcp_listen(uint32_t id);
bool tcp_send(uint32_t id, const void* data, int len);
void tcp_close(uint32_t id);
// Dotted IPv4 text or a host name -> address in host order. False for empty or unresolvable.
bool resolve_ipv4(const std::string& text, uint32_t& address);

namespace tcp {

// instance() creates the process-wide pool on first use; iocp_uninit destroys it (do not call
// pool operations concurrently with iocp_uninit).
class TcpPool : public detail::Singleton<TcpPool> {
 public:
  // Starts the pool's timer thread (close linger, accept back-off) now rather than on first
  // use; iocp_init calls it once the port runs.
  void start_timers();

  uint32_t create(uint32_t ip, uint16_t port, const tcp_callbacks& callbacks);  // ip host order
  bool connect(uint32_t id, uint32_t ip, uint16_t port);
  bool listen(uint32_t id);
  // Queues len (> 0) bytes; false for an unknown/unconnected link or len <= 0.
  bool send(uint32_t id, const void* data, int len);
  void close(uint32_t id);   // graceful (see above)
  // Half-close: our end of stream once the queued bytes are out; what the peer sends is still
  // delivered until its own end. Later sends are refused. Any thread; once per link (later calls
  // and calls on a closing link do nothing).
  void end_send(uint32_t id);
  void abort(uint32_t id);   // queued bytes discarded; the peer sees a reset at once
  // A cut: the peer sees a reset (SO_LINGER 0), never a clean end of stream, but only after the
  // bytes already queued for it, within the cut bound (see above). Nothing more is taken or
  // delivered. Any thread; later calls do nothing.
  void reset(uint32_t id);
  // A reset passed on from the other side of a relay (that side's peer reset): a cut as `reset`,
  // but the bytes already queued, and what the system holds for the peer, wait for it as long as
  // it takes some of them: the reset comes once it has taken every one (after our end of stream,
  // when end_send or close asked for it before), or once it has taken nothing for kStallLingers
  // close lingers in a row. A later `reset` bounds it by the cut bound from then on. Any thread.
  void pass_reset(uint32_t id);
  bool local_address(uint32_t id, std::string& ip, uint16_t& port);
  bool remote_address(uint32_t id, std::string& ip, uint16_t& port);
  // Keep-alive after `minutes`, probes every second. False only for an unknown id.
  bool set_attribute(uint32_t id, double minutes);
  // Replaces a link's callbacks (an accepted link gets its owner's own instead of the
  // listener's, so that its blocks reach the owner without a lookup). A delivery already under
  // way finishes with the old ones. False for an unknown id.
  bool set_callbacks(uint32_t id, const tcp_callbacks& callbacks);

  // --- TLS (inactive unless a caller asks for it) ---
  // Marks a created link as TLS. On a link that will `connect`: connecting side; the peer's
  // certificate is verified against the default trust store and the CA file, and its name
  // against `host_name` (when not empty). On a link that will `listen`: accepted links get TLS
  // with the certificate set by set_tls_certificate.
  bool enable_tls(uint32_t id, const std::string& host_name);
  // Extra CA file (PEM) trusted by connecting links, besides the default trust store.
  bool set_tls_ca_file(const std::string& path);
  // Certificate chain and key (PEM files) of the accepting side.
  bool set_tls_certificate(const std::string& cert_file, const std::string& key_file);

  // --- receive flow control ---
  static constexpr uint32_t kPauseUser = 1;          // callers' own reason (buffers full)
  static constexpr uint32_t kPauseThrottle = 2;      // a download limit
  static constexpr uint32_t kPauseBackPressure = 4;  // the partner's queue is full (the pool's)
  // A paused link keeps at most one receive parked; its data stays in the socket.
  void pause_recv(uint32_t id, uint32_t reason);
  void resume_recv(uint32_t id, uint32_t reason);
  // Couples two links both ways for back-pressure. False when either is unknown.
  bool set_partner(uint32_t a, uint32_t b);
  void set_water_marks(size_t high, size_t low);
  // A closing link is aborted when its peer takes nothing for kStallLingers periods of drain_ms
  // in a row, or fin_wait_ms after its side was shut down without the peer ending its own.
  void set_close_linger(uint32_t drain_ms, uint32_t fin_wait_ms);
  // How long a cut (reset, a failed send) waits for its last bytes before the reset.
  void set_cut_drain(uint32_t ms);
  size_t queued_bytes(uint32_t id);
  bool recv_paused(uint32_t id);

  // --- limits ---
  void set_send_limit(size_t bytes);  // default kDefaultSendLimit
  // Accept re-posts that fail at once back off: after `tries` immediate failures in a row the
  // listener waits `backoff_ms` (doubling up to 8x) before posting again.
  void set_accept_backoff(int tries, uint32_t backoff_ms);

  // --- observation for tests and the benchmark ---
  size_t link_count();
  int pending_accepts(uint32_t listener_id);
  // Called with (id, length) for every data send posted on the socket, right before the post
  // (holding that link's socket, and no lock other links need).
  void set_send_observer(std::function<void(unsigned id, uint32_t len)> observer);
  // Called with the id for every receive posted on a link's socket, likewise.
  void set_recv_observer(std::function<void(unsigned id)> observer);
  // While held, the record taken off a link's queue is kept instead of posted (sending flag set).
  void hold_sends(bool hold);

  ~TcpPool();
  struct Impl;
  Impl* m_impl() { return m.get(); }  // for the completion handler

 private:
  friend class detail::Singleton<TcpPool>;
  TcpPool();

  std::unique_ptr<Impl> m;
};

}  // namespace tcp
}  // namespace iocp
}  // namespace net
}  // namespace ustd
