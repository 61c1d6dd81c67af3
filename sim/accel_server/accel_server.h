// Stand-in for an acceleration server, written on plain POSIX sockets, its own event loops
// (event_loop.h: a fixed few threads serve every connection of the server's port) and threads
// for the relay port (not on the library's pools, so a pool fault cannot hide itself). It speaks
// the relay protocol: the relay greeting (05 02 02 80) and the association greeting (05 03 02 80
// 83), a standard RFC 1928 greeting too (e.g. 05 01 02 from redsocks), RFC 1929 authentication,
// CONNECT with the check byte verified and a real connection to the requested loopback address,
// masked replies, relaying with the upstream unmasked (each direction ends on its own: an end of
// stream is passed on as a half-close, a reset as a reset, also one that follows a side's end of
// stream while the other direction is idle; a reset passed on comes after every byte relayed
// before it, as long as the other side takes them), and ASSOCIATE (command 3, or 4 for
// "over_tcp") answered with a conn_id and a relay port. Knobs make it misbehave; every connection leaves a transcript,
// and every protocol violation by the client is kept in errors() (tests assert it is empty).
//
//   accel_sim::accel_server srv({.user = "u", .password = "1234567890123456"});
//   srv.start();                      // listens on 127.0.0.1, ephemeral port
//   ... connect to srv.port() ...
//   srv.stop();                       // closes everything, joins its threads
//
// A connection is served on one loop's thread (the loops take turns) as one coroutine from
// greeting to reply, then one per relay direction; nothing on the accept path starts a thread,
// so a thousand clients connecting at once are taken as fast as they arrive.
//
// Thread-safety: start/stop belong to the owner; transcripts(), errors() and the counters may be
// read from any thread while it runs. Options are fixed after start, except those marked.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "event_loop.h"
#include "nf_routes.h"
#include "relay_values.h"

namespace accel_sim {

// How the CONNECT/ASSOCIATE reply goes out.
enum class reply_shape {
  whole,    // one write
  split,    // 4 bytes, a pause, the rest
  glued,    // held until the destination's first bytes, then reply and those bytes in one write
  delayed,  // one write after options.delay_ms
  silent,   // never sent; the connection stays open until the client closes it
  trickled, // a byte at a time, each write delay_ms after the one before (a slow server)
};

// How frames go out to a client of the relay port over TCP.
enum class frame_shape {
  whole,  // one write per frame
  split,  // each frame in two writes (its first 4 bytes, a pause of delay_ms, the rest)
  glued,  // a frame is held until the next one (or delay_ms) and both go in one write
};

// Where the server closes the connection on purpose (after reading that message).
enum class close_at { never, greeting, auth, request };

struct options {
  std::string ip = "127.0.0.1";
  uint16_t port = 0;                  // 0: ephemeral
  uint8_t mask = kDefaultRelayMask;   // applied to replies and to the upstream stream
  int method = -1;                    // method reply: -1 chooses (0x02 with credentials, else 0x80/0x00)
  uint8_t method_version = 5;         // version byte of the method reply
  std::string user;                   // expected credentials (empty user: any)
  std::string password;
  int auth_status = -1;               // -1: 0 when the credentials match, else 1; otherwise forced
  uint8_t reply_code = 0;             // CONNECT/ASSOCIATE reply code
  uint8_t reply_atyp = 1;             // 1: 10-byte reply, 4: 22-byte reply
  reply_shape shape = reply_shape::whole;  // set_reply_shape at run time
  int delay_ms = 50;                  // for split and delayed
  close_at close = close_at::never;
  bool expect_over_tcp = false;       // ASSOCIATE after auth must be command 4 (else 3)
  uint32_t conn_id = 0x44332211;      // bytes as they go on the wire (host memory order)
  uint16_t relay_port = 40000;        // port in the ASSOCIATE reply (host order)
  bool loopback_only = true;          // CONNECT only to 127.0.0.0/8 (and relayed datagrams too)
  // The relay port: a UDP socket and a TCP listener on one port number at `ip`. When on, the
  // ASSOCIATE reply carries relay_port() instead of options.relay_port.
  bool udp_relay = false;
  // A DNS responder on 127.0.0.1: datagrams for port 53 of any address go to it (non-loopback
  // addresses included), its answers return from the address asked, port 53. 0: none.
  uint16_t dns_port = 0;
  int ping_delay_ms = 0;              // ping replies sent this much later (set_ping_delay at run time)
  int ping_drop = 0;                  // the first N pings go unanswered (drop_pings at run time)
  frame_shape frames = frame_shape::whole;  // set_frame_shape at run time
  // Each ASSOCIATE after the first hands out a new conn_id (conn_id + 1, + 2, ... in host
  // arithmetic on the wire value), so a stale association can be told from a fresh one.
  bool fresh_conn_ids = false;
  // The virtual network's route table (nf_routes.h): CONNECTs and datagrams to a routed virtual
  // address go to its loopback server (also with loopback_only), and answers come back from the
  // virtual address.
  nfapi::routes::table routes;
  int loops = 4;  // event loop threads serving the connections (the first one also accepts)
};

// One datagram (over UDP) or frame (over TCP) that reached the relay port, as read.
struct udp_record {
  bool over_tcp = false;
  bool relay_header = false;   // had the 16-byte header (every UDP datagram, the first TCP frame)
  uint32_t conn_id = 0;        // as it stood on the wire (relay header only)
  uint8_t check_byte = 0;
  uint16_t length_field = 0;   // the 16-bit field, flags included
  bool ping = false;
  std::string dest;            // "a.b.c.d:port" asked for (pings: "2.0.0.0:0")
  std::vector<uint8_t> payload;  // after the header (a ping: time stamp and filler)
  std::string outcome;         // "forwarded", "echoed", "dropped", "delayed", "rejected", "refused", "error"
};

struct udp_counters {
  uint64_t datagrams = 0;   // over UDP
  uint64_t frames = 0;      // over TCP
  uint64_t forwarded = 0;   // sent on to a loopback destination
  uint64_t answers = 0;     // answers from destinations returned to the client
  uint64_t pings = 0;       // pings received
  uint64_t ping_replies = 0;  // counted as one goes out; a delayed one just after it went
  uint64_t pings_dropped = 0;
  uint64_t rejected = 0;    // conn_id rejections sent
  uint64_t tcp_clients = 0; // accepted relay-port TCP connections
};

// When a connection reached each step (steady clock; a step not reached stays at the epoch).
struct step_times {
  std::chrono::steady_clock::time_point accepted;
  std::chrono::steady_clock::time_point greeting;        // the whole greeting read
  std::chrono::steady_clock::time_point method_sent;     // the method reply written
  std::chrono::steady_clock::time_point request;         // the whole CONNECT/ASSOCIATE read
  std::chrono::steady_clock::time_point dest_connected;  // the destination's connect done (CONNECT)
  std::chrono::steady_clock::time_point reply_sent;      // the reply written
  std::chrono::steady_clock::time_point first_up;        // the client's first bytes passed on
  std::chrono::steady_clock::time_point first_down;      // the destination's first bytes passed on
};

struct transcript {
  int id = 0;
  uint16_t peer_port = 0;  // the client's port (host order)
  step_times times;
  std::vector<uint8_t> greeting;
  bool standard_greeting = false;  // no private method offered
  bool assoc_greeting = false;     // 05 03 02 80 83, or 05 02 80 83 (no user name)
  int method_sent = -1;
  bool auth_received = false;
  std::string user;
  size_t password_length = 0;
  bool auth_ok = false;
  int command = 0;
  uint8_t check_byte = 0;
  uint8_t expected_check_byte = 0;
  std::string dest;       // "a.b.c.d:port"
  bool upstream_connected = false;
  int reply_code = -1;    // sent code, -1 none
  uint64_t bytes_up = 0;   // from the client, unmasked, delivered to the destination
  uint64_t bytes_down = 0; // from the destination to the client
  std::string end;        // why it ended: "client closed", "destination closed", "knob", "error", "stopped"
  bool finished = false;
};

class accel_server {
 public:
  explicit accel_server(options opts = {});
  ~accel_server();
  accel_server(const accel_server&) = delete;
  accel_server& operator=(const accel_server&) = delete;

  bool start();
  void stop();
  uint16_t port() const { return m_port; }
  const options& opts() const { return m_opts; }

  std::vector<transcript> transcripts();
  std::vector<std::string> errors();
  int connections() const { return m_connections.load(); }
  // Waits up to timeout_ms until `count` connections have finished; true when they have.
  bool wait_finished(int count, int timeout_ms);

  // Relay port (options.udp_relay): its port number (UDP and TCP), else options.relay_port.
  uint16_t relay_port() const { return m_relay_port_bound ? m_relay_port_bound : m_opts.relay_port; }
  std::vector<udp_record> udp_records();
  udp_counters udp_stats();
  // Waits up to timeout_ms until `count` datagrams or frames have been read at the relay port.
  bool wait_udp_records(size_t count, int timeout_ms);
  // Run-time knobs of the relay port (any thread).
  void reject_next(int count) { m_reject_next.store(count); }  // reject the next N whatever their id
  void forget_conn_id(uint32_t conn_id);  // unknown until an ASSOCIATE hands it out again
  void drop_pings(int count) { m_ping_drop.store(count); }
  void set_ping_delay(int ms) { m_ping_delay.store(ms); }
  void set_frame_shape(frame_shape shape) { m_frame_shape.store(static_cast<int>(shape)); }
  void set_reply_shape(reply_shape shape) { m_reply_shape.store(static_cast<int>(shape)); }

 private:
  struct conn;
  // Loop threads (the connection's own loop, except the acceptor: the first loop): the
  // listener's connections, one conversation each, its two relay directions, and the end
  // (closes the sockets, publishes the transcript).
  job acceptor();
  job serve(std::shared_ptr<conn> c);
  job relay(std::shared_ptr<conn> c, bool up);
  // After the end of stream of `fd`'s side, while the other direction may still run: true when a
  // reset (or another error) comes on `fd` meanwhile, false once that direction ended too, the
  // connection was cut or the server stops.
  task<bool> reset_after_end(std::shared_ptr<conn> c, int fd);
  // Before a reset passed on to `fd`'s peer: waits until that peer has taken every byte written to
  // `fd` (and the end of stream sent there), for as long as it takes some within kDrainStallMs;
  // not once the connection was cut or the server stops. True when the peer took them all.
  task<bool> let_out(std::shared_ptr<conn> c, int fd);
  // Both sides end with a reset (SO_LINGER 0), never a clean end: a reset or a failed write
  // anywhere, or a client gone before its reply while the destination is connected.
  void cut(conn& c);
  // The client could not be given its reply (it reset or went): the destination, connected
  // already, is reset too, and the connection ends.
  void gone_before_reply(conn& c);
  void finish(conn& c, const char* why);
  void protocol_error(transcript& t, const std::string& what);
  void update(const transcript& t);

  struct udp_side;
  friend struct udp_side;
  bool start_udp();
  void stop_udp();
  bool conn_id_known(uint32_t conn_id);
  void add_record(udp_record r);

  std::shared_ptr<udp_side> m_udp;
  uint16_t m_relay_port_bound = 0;
  std::atomic<int> m_reject_next{0};
  std::atomic<int> m_ping_drop{0};
  std::atomic<int> m_ping_delay{0};
  std::atomic<int> m_frame_shape{0};
  std::atomic<int> m_reply_shape{0};
  std::vector<uint32_t> m_known_ids;  // under m_lock
  uint32_t m_associations = 0;        // under m_lock
  std::vector<udp_record> m_udp_records;  // under m_lock
  udp_counters m_udp_stats;               // under m_lock

  options m_opts;
  int m_listen_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::vector<std::unique_ptr<event_loop>> m_loops;
  // Unfinished connections by id, one map per loop, each touched only on its loop's thread.
  std::vector<std::map<int, std::shared_ptr<conn>>> m_live;
  std::mutex m_lock;
  std::condition_variable m_cond;
  std::vector<transcript> m_transcripts;
  std::vector<std::string> m_errors;
  std::atomic<int> m_connections{0};
};

// A loopback echo server (every byte received is sent back), also on its own event loops.
class echo_server {
 public:
  explicit echo_server(int loops = 4);
  ~echo_server();
  bool start(uint16_t port = 0);  // 0: ephemeral
  void stop();
  uint16_t port() const { return m_port; }
  int accepted() const { return m_accepted.load(); }

 private:
  job acceptor();                // the first loop's thread
  job echo(size_t loop, int fd);  // loop `loop`'s thread: one connection, until either side ends
  int m_loop_count;
  int m_listen_fd = -1;
  uint16_t m_port = 0;
  std::atomic<int> m_accepted{0};
  std::vector<std::unique_ptr<event_loop>> m_loops;
  std::vector<std::unordered_set<int>> m_open;  // per loop, on its thread: connections being echoed
};

}  // namespace accel_sim
