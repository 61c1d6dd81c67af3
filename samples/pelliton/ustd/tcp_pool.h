// The TCP link pool: every TCP socket of the redirect library (links to the acceleration
// servers, the loopback listener, the links accepted on it). Users hold a link id (u32, never
// 0, never reused in a process) and four callbacks; the pool connects, listens, accepts, sends,
// receives and closes with overlapped operations on the engine's completion port (ustd/iocp.h).
//
//   tcp_callbacks cb;
//   cb.on_connect = [](unsigned id, int result) { if (result == 0) tcp_send(id, "hi", 2); };
//   cb.on_recv = [](unsigned id, void* data, int len) { consume(data, len); };  // valid in call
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
//   closed; `close` runs it on the calling thread before returning. A callback racing with a
//   close may still run once the link is gone; ids are never reused, so a stale id is harmless.
// - Sends leave in call order, coalesced into 64 KiB records, one in flight per link. A link
//   whose waiting bytes pass the send limit (default 4 MiB) is closed with a log line; a send
//   that fails on the socket closes the link.
// - on_connect results: 0 connected (TLS: handshake done, certificate accepted), 1 connect
//   failed, 2 TLS handshake failed, 3 certificate verification failed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ustd {
namespace net {
namespace iocp {

struct tcp_callbacks {
  std::function<void(unsigned id, int result)> on_connect;
  std::function<void(unsigned id)> on_close;
  std::function<void(unsigned listener_id, unsigned id)> on_accept;
  std::function<void(unsigned id, void* data, int len)> on_recv;
};

// Waiting bytes per link above which the link is closed (a stalled peer must not grow memory).
inline constexpr size_t kDefaultSendLimit = 4u << 20;

// New link bound to ip:port (port 0: the system chooses). 0 on failure (logged).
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

class TcpPool {
 public:
  // The process-wide pool, created on first use; destroyed by iocp_uninit (do not call pool
  // operations concurrently with iocp_uninit).
  static TcpPool& instance();
  static bool exists();
  // Destroys the process-wide object (iocp_uninit), under its creation lock.
  static void destroy();

  uint32_t create(uint32_t ip, uint16_t port, const tcp_callbacks& callbacks);  // ip host order
  bool connect(uint32_t id, uint32_t ip, uint16_t port);
  bool listen(uint32_t id);
  // Queues len (> 0) bytes; false for an unknown/unconnected link or len <= 0.
  bool send(uint32_t id, const void* data, int len);
  void close(uint32_t id);
  bool local_address(uint32_t id, std::string& ip, uint16_t& port);
  bool remote_address(uint32_t id, std::string& ip, uint16_t& port);
  // Keep-alive after `minutes`, probes every second. False only for an unknown id.
  bool set_attribute(uint32_t id, double minutes);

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

  // --- limits ---
  void set_send_limit(size_t bytes);  // default kDefaultSendLimit
  // Accept re-posts that fail at once back off: after `tries` immediate failures in a row the
  // listener waits `backoff_ms` (doubling up to 8x) before posting again.
  void set_accept_backoff(int tries, uint32_t backoff_ms);

  // --- observation for tests and the benchmark ---
  size_t link_count();
  int pending_accepts(uint32_t listener_id);
  // Called with (id, length) for every data send posted on the socket.
  void set_send_observer(std::function<void(unsigned id, uint32_t len)> observer);
  // While held, the record taken off a link's queue is kept instead of posted (sending flag set).
  void hold_sends(bool hold);

  ~TcpPool();
  struct Impl;
  Impl* m_impl() { return m.get(); }  // for the completion handler

 private:
  TcpPool();

  std::unique_ptr<Impl> m;
};

}  // namespace tcp
}  // namespace iocp
}  // namespace net
}  // namespace ustd
