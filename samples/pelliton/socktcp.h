// socktcp: one redirected TCP connection of a game. It opens its own outgoing link (to the
// acceleration server, speaking the relay handshake; or, for plain HTTP to a redirected domain,
// straight to the destination) and, once the server manager has paired it with the game's
// connection accepted on the loopback listener (the local link), relays bytes both ways, counts
// them and applies the server's download limit.
//
// Ends: each direction ends on its own. A side's end of stream is passed on to the other side
// as its end of sending (TcpPool::end_send) after every byte before it, and the other direction
// goes on until it ends too; then both links end on their own. Every other end (a reset, a failed
// send, the keep-alive, an abort, a time-out, the engine's stop) ends the pair, and both sides are
// reset, never ended cleanly: neither peer may take a cut stream for a whole one. A reset comes
// after every byte that came before it, as it does without the relay: the pool hands over what
// the failing side's socket still held before its end, and the other side's reset follows what is
// queued for it. A reset passed on from a peer (TcpPool::pass_reset) waits for as long as the
// other peer takes those bytes, as that peer's own system would have kept them for it; one the
// engine makes itself (a time-out, its stop: TcpPool::reset) waits at most the pool's cut bound.
// A reset of the game's before the tunnel is up waits for the tunnel, behind the game's bytes.
//
//   auto link = srv->create_tcp();          // server::create_tcp: init() done, link registered
//   link->bind_nf_id(id, info);             // records the intercepted addresses, connects
//   ... server_mgr pairs: link->set_local_link(accepted_id) ...
//   link->future().wait();                  // 4: tunnel up, 6: failed or closed
//
// Thread-safety: events of the outgoing link and of the local link arrive on completion-port
// workers, two at a time at most. The pending upstream bytes and the handshake buffer are
// guarded by m_lock (bytes keep their order); link ids, the step, the ending bits and the byte
// counter are atomics. Ends of stream are passed on under m_lock, after the bytes before them.
// Only the workers that receive the server's bytes move the handshake, one step at a time under
// m_lock. Pool calls made under m_lock never run a callback inside the call (the
// pool delivers close callbacks later, on a worker). The link holds only a weak reference to
// its server.
//
// Memory: the two buffers are bounded. Past kBufferCap the link stops receiving on the side
// that fills them (the game's bytes before the tunnel is up; the server's bytes before the
// game's connection is paired) until they are flushed; once paired, the two pool links hold
// each other back (TcpPool::set_partner).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class server;

namespace nfapi {
struct NF_TCP_CONN_INFO;
}

// Receives the TCP link events that a `server` forwards.
class tcp_link_imlp {
 public:
  virtual ~tcp_link_imlp() = default;
  virtual void on_tcp_connect(uint32_t link_id, int32_t status) = 0;
  virtual void on_tcp_close(uint32_t link_id) = 0;
  virtual void on_tcp_end(uint32_t link_id) = 0;  // the peer's end of stream
  virtual void on_tcp_accepted(uint32_t listener_id, uint32_t link_id) = 0;
  virtual void on_tcp_recv(uint32_t link_id, void* data, int32_t length) = 0;
};

class socktcp : public tcp_link_imlp, public std::enable_shared_from_this<socktcp> {
 public:
  enum PROXY_STATE : uint32_t {
    STEP_CONNECTING = 0,  // outgoing connection being opened
    STEP_GREETING = 1,    // greeting sent, waiting for the method reply
    STEP_AUTH = 2,        // authentication sent
    STEP_REQUEST = 3,     // CONNECT sent (or a direct link bound and connecting)
    STEP_RELAY = 4,       // relaying
    STEP_CLOSED5 = 5,     // never set; treated like 6
    STEP_CLOSED = 6,      // failed or closed
  };
  // How the pair's directions have ended (bits, only ever added).
  enum ENDING : uint8_t {
    END_GAME = 1,  // the game's end of stream came (passed on to the outgoing link)
    END_FAR = 2,   // the far side's came (passed on to the game)
    END_GAME_RESET = 4,  // the game reset its connection before the tunnel was up: the reset follows
                         // its bytes once the tunnel is up
  };

  explicit socktcp(std::weak_ptr<server> owner);
  ~socktcp() override;  // closes whatever is still open; an unset promise breaks

  // Creates the outgoing link with the server's forwarding callbacks; returns its id, 0 on failure.
  uint32_t init(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                const std::string& encry);
  // Records the intercepted connection (before its destination is rewritten) and connects.
  void bind_nf_id(uint64_t nf_id, const nfapi::NF_TCP_CONN_INFO& info);
  // For the start-up check: relay a CONNECT to `address` (a sockaddr_in) with no local link.
  void connect_address(const void* address);
  bool connect();
  // Bytes the game sent on the local link (masked in place on a proxied link); no data: flush.
  bool recv_local_tcp_data(void* data, int32_t length);
  // The game ended its sending side (the local link's end of stream): the outgoing link ends its
  // own after the game's bytes (at once, or when the tunnel is up and they have gone out).
  void recv_local_tcp_end();
  bool socks_connect();
  // Parses handshake bytes; returns how many it consumed. Caller holds m_lock.
  uint32_t packet(uint8_t* data, uint32_t length);
  // Ends the pair (each link at most once). Any thread. Unless both directions had ended (the
  // links then end on their own), both links are reset once what is queued for them is out (within
  // the pool's cut bound: the engine's own reset): the game's read fails, the far side sees a
  // reset, and nobody takes a cut stream, or a connection that never carried one, for whole.
  void close();
  // The server manager's time-outs: a link whose handshake has not reached the relay step
  // (`handshake` true), or whose game connection has not been paired, fails: a Warning line,
  // both sides reset, the future 6. True when it closed the link.
  bool expire(bool handshake);
  // Whether the handshake has stalled at `now` (GetTickCount64): the server has sent nothing for
  // `idle_ms`, neither to this link (since its start, its connect, or the server's last byte of its
  // handshake) nor to another relay link of the server (server::heard_at); or this link has heard
  // nothing for `limit_ms` while the server answered others. A server that answers, however
  // slowly, is not a hung one.
  bool handshake_stalled(uint64_t now, uint32_t idle_ms, uint32_t limit_ms) const;

  static constexpr size_t kBufferCap = 256u << 10;
  // Test hook: runs in bind_nf_id and connect_address right after the connect is posted, on
  // the calling thread; inert unless a test sets it.
  static std::function<void(socktcp&)> s_after_connect_hook;

  // Pairs the game's accepted connection; bytes the server sent before are delivered now.
  void set_local_link(uint32_t link_id);

  void on_tcp_connect(uint32_t link_id, int32_t status) override;
  // Either link ended (the pool's close callback). Both directions had ended: the pair is done,
  // the other link ends on its own. Otherwise the link ended on an error or an abort (its peer's
  // reset, mostly), and the other side is reset after every byte queued for it
  // (TcpPool::pass_reset); the game's side ending so before the tunnel is up leaves the outgoing
  // link its handshake, its reset coming once the game's bytes have gone out through the tunnel.
  void on_tcp_close(uint32_t link_id) override;
  // The outgoing link's end of stream: in the relay step it is passed on to the game (now, or
  // once its connection is paired); before, the handshake cannot finish and the link fails.
  void on_tcp_end(uint32_t link_id) override;
  void on_tcp_accepted(uint32_t listener_id, uint32_t link_id) override {}
  void on_tcp_recv(uint32_t link_id, void* data, int32_t length) override;

  std::shared_future<PROXY_STATE> future() const { return m_future; }
  uint32_t outgoing_link() const { return m_link_id.load(); }
  uint32_t local_link() const { return m_local_id.load(); }
  uint64_t nf_id() const { return m_nf_id.load(); }
  uint32_t step() const { return m_proxy_step.load(); }
  uint8_t ending() const { return m_ending.load(); }  // ENDING bits
  int64_t recv_bytes() const { return m_recv_bytes.load(); }
  bool proxied() const { return m_proxied; }
  // The acceleration server the link goes through (null when direct, or once the server is gone).
  std::shared_ptr<server> relay_server() const { return m_proxied ? m_server.lock() : nullptr; }
  // Local (game) port in network order, as found in the intercepted local address.
  uint16_t local_port_net() const;
  uint16_t local_port() const;   // host order
  uint16_t remote_port() const;  // host order

 private:
  struct actions {
    bool close_outgoing = false;
  };
  void set_promise(PROXY_STATE state);
  // close(), or, `passed_on`, the pair's end after a peer's reset (TcpPool::pass_reset).
  void end_pair(bool passed_on);
  // The game's side went (a reset) while the handshake still runs: marks END_GAME_RESET and
  // returns true, and flush_pending passes the reset on; false when the tunnel is up, failed or
  // gone (the pair ends now).
  bool reset_after_tunnel();
  void fail(actions& todo);
  bool send_out(const void* data, size_t len);
  bool send_local(const void* data, size_t len);
  // Caller holds m_lock: sends the pending upstream bytes and lets the game's side go on; passes
  // on the game's end of stream when it came, and its reset (END_GAME_RESET).
  void flush_pending(const char* warning);
  // Caller holds m_lock: stops the outgoing receive while m_handshake is full.
  void hold_back_outgoing();
  void run(actions& todo);
  std::string remote_ip_text() const;

  std::atomic<uint32_t> m_link_id{0};
  std::atomic<uint32_t> m_local_id{0};
  std::atomic<uint64_t> m_nf_id{0};
  std::string m_host;
  uint16_t m_port = 0;
  std::string m_user;
  std::string m_password;
  std::promise<PROXY_STATE> m_promise;
  std::shared_future<PROXY_STATE> m_future;
  std::atomic<bool> m_promise_set{false};
  std::atomic<uint32_t> m_proxy_step{STEP_CONNECTING};
  std::atomic<uint8_t> m_ending{0};    // ENDING bits
  std::atomic<int64_t> m_recv_bytes{0};
  std::atomic<uint64_t> m_progress_at{0};  // the handshake's last move (handshake_stalled)
  std::atomic<bool> m_request_sent{false};  // the CONNECT goes out once
  uint8_t m_local_addr[16] = {};
  uint8_t m_remote_addr[16] = {};
  bool m_proxied = true;
  std::string m_origin_demain;
  std::string m_redirect_demain;
  std::weak_ptr<server> m_server;

  std::mutex m_lock;                 // guards the two buffers and the order of sends
  std::vector<uint8_t> m_pending;    // game bytes waiting for the tunnel (masked when proxied)
  std::vector<uint8_t> m_handshake;  // server bytes during the handshake, or before pairing
  bool m_out_paused = false;         // outgoing receive paused: m_handshake is full
  bool m_local_paused = false;       // local receive paused: m_pending is full
};
