// Drives the relay engine's readers of server bytes with arbitrary input, over the real socket
// engine, and checks each result against a reference model written here from the protocol:
//
//   tcp_handshake:   a redirected TCP link (socktcp) reads the method reply, the login reply and
//                    the masked CONNECT reply; the bytes after the reply reach the game.
//   assoc_handshake: the UDP association handshake (sockudp_handshake) reads the method reply,
//                    the login reply and the masked ASSOCIATE reply; conn_id and relay port.
//   over_tcp_stream: the UDP-over-TCP relay socket (sockudp_over_tcp) cuts the server's stream
//                    into frames; a frame shorter than its header breaks the link. Frames from
//                    port 53 are DNS answers: they go to the started server manager's answer
//                    path (decoder, cache, and a process rule whose patterns match every name),
//                    whose cache and whose rule's address sets never hold more than their caps.
//
// Input of every reader: one flag byte, a count byte n (n % 8 split lengths follow, one byte
// each), then the server's byte stream, fed to the reader in blocks of the given lengths (the
// rest in one block). Whatever the split, the outcome must be the model's: the step reached,
// the exact bytes the engine sent to the server (of a handshake that fails, those that went out
// before the engine cut the link), the exact bytes the game received, and no link record left
// behind. The same checks run in the libFuzzer targets and in the replay test of
// the checked-in seed corpus; `fail` reports a broken invariant.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accel_server.h"
#include "config.h"
#include "dns_server.h"
#include "process_rule.h"
#include "relay_protocol.h"
#include "server.h"
#include "server_mgr.h"
#include "sockudp_ex.h"
#include "sockudp_handshake.h"
#include "socktcp.h"
#include "ustd/iocp.h"
#include "ustd/logger.h"
#include "ustd/tcp_pool.h"

namespace relay_fuzz {

using bytes = std::vector<uint8_t>;
using fail_fn = void (*)(const char* what);

// The flag byte.
inline constexpr uint8_t kFlagUser = 1;         // a user name is configured (login offered)
inline constexpr uint8_t kFlagPassword = 2;     // a password is configured (check byte)
inline constexpr uint8_t kFlagPairFirst = 4;    // the game's connection is paired before any byte
inline constexpr uint8_t kFlagOverTcp = 8;      // encry "over_tcp" (association)

struct input {
  uint8_t flags = 0;
  std::vector<size_t> splits;
  bytes stream;
};

inline input decode(const uint8_t* data, size_t size) {
  input in;
  if (size == 0) return in;
  in.flags = data[0];
  size_t pos = 1;
  size_t n = pos < size ? data[pos++] % 8 : 0;
  for (size_t i = 0; i < n && pos < size; ++i) in.splits.push_back(data[pos++]);
  in.stream.assign(data + pos, data + size);
  return in;
}

// The blocks in which the stream is fed (empty blocks dropped: a read never gives 0 bytes).
inline std::vector<bytes> blocks(const input& in) {
  std::vector<bytes> out;
  size_t pos = 0;
  for (size_t len : in.splits) {
    len = std::min(len, in.stream.size() - pos);
    if (len) out.emplace_back(in.stream.begin() + static_cast<std::ptrdiff_t>(pos),
                              in.stream.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  if (pos < in.stream.size()) out.emplace_back(in.stream.begin() + static_cast<std::ptrdiff_t>(pos), in.stream.end());
  return out;
}

// ---- plain sockets of the server's and the game's side ----

inline int listener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The hang guard of every wait: a reader that never answers is a finding, not a slow run.
inline constexpr int kGuardMs = 20000;

// True once fd is readable, false when it stays silent past the guard. A signal (libFuzzer's
// timers interrupt the calling thread's waits) does not end the wait: it goes on for the rest of
// the guard.
inline bool wait_readable(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// recv that goes on after a signal.
inline ssize_t recv_some(int fd, void* buf, size_t n) {
  ssize_t r;
  do r = ::recv(fd, buf, n, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

inline int accept_one(int listen_fd) {
  if (!wait_readable(listen_fd)) return -1;
  int fd;
  do fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Everything the peer sends until it closes; false when it stays open past the guard.
inline bool read_to_end(int fd, bytes& out) {
  uint8_t buf[4096];
  for (;;) {
    if (!wait_readable(fd)) return false;
    ssize_t r = recv_some(fd, buf, sizeof buf);
    if (r < 0) return true;  // a reset ends the stream too
    if (r == 0) return true;
    out.insert(out.end(), buf, buf + r);
  }
}

// Exactly n bytes from the peer (fewer when it closes or stays silent past the guard).
inline bytes read_n(int fd, size_t n) {
  bytes out(n);
  size_t got = 0;
  while (got < n) {
    if (!wait_readable(fd)) break;
    ssize_t r = recv_some(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

template <typename F>
bool wait_until(F done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

// The engine, one acceleration server record and the two listeners, made once per process; and
// a started server manager (over an acceleration server stand-in), the current one, which the
// relay sockets hand their DNS answers to.
class road {
 public:
  static road& get() {
    static road* r = new road();  // lives as long as the process: pool threads may still run
    return *r;
  }
  std::shared_ptr<server> srv;
  int server_fd = -1;
  uint16_t server_port = 0;
  int game_fd = -1;
  uint16_t game_port = 0;
  accel_sim::accel_server accel{one_loop()};
  std::shared_ptr<server_mgr> mgr;
  std::shared_ptr<process_rule> rule;  // learns from every DNS answer

 private:
  static accel_sim::options one_loop() {
    accel_sim::options o;
    o.loops = 1;
    return o;
  }
  road() {
    log_instance().output_bits = 0;
    log_instance().level_mask = 0;
    set_relay_mask(kDefaultRelayMask);
    if (!ustd::net::iocp::iocp_init()) std::abort();
    server_fd = listener(server_port);
    game_fd = listener(game_port);
    server_config c;
    c.tag = "fuzz";
    c.server_ip = "127.0.0.1";
    c.server_port = server_port;
    srv = std::make_shared<server>(c);
    server_config m;
    m.tag = "default";
    m.server_ip = "127.0.0.1";
    if (!accel.start()) std::abort();
    m.server_port = accel.port();
    mgr = std::make_shared<server_mgr>();
    if (!mgr->init({m}, {}, dns_config{})) std::abort();
    config_mgr::instance().set_server_mgr(mgr);
    process_rule_config rc;
    rc.name = "fuzz";
    rc.pass_demain = {"*a*"};
    rc.proxy_demain = {"*"};
    rule = std::make_shared<process_rule>(rc);
    config_mgr::instance().add_rule(rule);
  }
};

inline std::string user_of(uint8_t flags) { return flags & kFlagUser ? "player" : ""; }
inline std::string password_of(uint8_t flags) { return flags & kFlagPassword ? "secret" : ""; }

inline void append(bytes& out, const bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// ---- the reference model of the server's replies ----

enum class outcome { pending_greeting, pending_auth, pending_reply, relay, failed };

struct model_result {
  outcome result = outcome::pending_greeting;
  bool sent_auth = false;
  bool sent_request = false;
  bool request_after_auth = false;
  size_t reply_end = 0;  // relay: the first byte that is data
  uint32_t conn_id = 0;  // association: bytes 4..7 of an IPv4 reply, as they stand
  uint16_t relay_port = 0;
};

// tcp: the redirected link's rules; association: the association handshake's (a refusal shows
// in the first two reply bytes, before the reply is whole).
inline model_result model(const bytes& s, uint8_t flags, bool association) {
  model_result m;
  const uint8_t mask = relay_mask();
  const bool user = !user_of(flags).empty();
  if (s.size() < 2) return m;
  if (s[0] != 5 || s[1] == 0xFF) {
    m.result = outcome::failed;
    return m;
  }
  size_t pos = 2;
  if (s[1] == 2 && user) {
    m.sent_auth = true;
    m.result = outcome::pending_auth;
    if (s.size() < pos + 2) return m;
    if (s[pos] != 1 || s[pos + 1] != 0) {
      m.result = outcome::failed;
      return m;
    }
    pos += 2;
    m.request_after_auth = true;
  }
  m.sent_request = true;
  m.result = outcome::pending_reply;
  size_t avail = s.size() - pos;
  auto at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i] ^ mask); };
  bool refused = avail >= 2 && (at(0) != 5 || at(1) != 0);
  if (avail < 5) {
    if (association && refused) m.result = outcome::failed;
    return m;
  }
  size_t need = 0;
  switch (at(3)) {
    case 1: need = 10; break;
    case 4: need = 22; break;
    case 3: need = 7u + at(4); break;
    default:
      m.result = outcome::failed;
      return m;
  }
  if (avail < need) {
    if (association && refused) m.result = outcome::failed;
    return m;
  }
  if (refused) {
    m.result = outcome::failed;
    return m;
  }
  m.result = outcome::relay;
  m.reply_end = pos + need;
  if (at(3) == 1) {
    uint8_t id[4] = {at(4), at(5), at(6), at(7)};
    std::memcpy(&m.conn_id, id, 4);
  }
  m.relay_port = static_cast<uint16_t>(at(need - 2) << 8 | at(need - 1));
  return m;
}

// ---- the redirected TCP link ----

inline void check_tcp_handshake(const uint8_t* data, size_t size, fail_fn fail) {
  input in = decode(data, size);
  road& r = road::get();
  const std::string user = user_of(in.flags), password = password_of(in.flags);
  r.srv->set_token(user, password);
  auto link = r.srv->create_tcp();
  if (!link) return fail("create_tcp gave no link");
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(4567);
  dest.sin_addr.s_addr = htonl(0x0A010203);
  uint8_t dest_raw[16] = {};
  std::memcpy(dest_raw, &dest, sizeof dest);
  link->connect_address(dest_raw);
  fd_guard server_side{accept_one(r.server_fd)};
  if (server_side.fd < 0) return fail("the link never connected to the server");
  // The server answers only what it has read: the greeting is on the wire before any reply.
  bytes sent = read_n(server_side.fd, relay_proto::make_tcp_greeting(!user.empty()).size());
  if (sent != relay_proto::make_tcp_greeting(!user.empty()) || link->step() != socktcp::STEP_GREETING)
    return fail("no greeting after the connect");

  // The game's connection: a pool link connected to the game listener, as the accepted
  // connection of the loopback listener would be.
  std::atomic<int> connected{-1};
  ustd::net::iocp::tcp_callbacks cb;
  cb.on_connect = [&connected](unsigned, int status) { connected = status; };
  uint32_t local = ustd::net::iocp::tcp_create("0.0.0.0", 0, cb);
  if (!local || !ustd::net::iocp::tcp_connect(local, "127.0.0.1", r.game_port)) return fail("game link not made");
  fd_guard game_side{accept_one(r.game_fd)};
  if (game_side.fd < 0 || !wait_until([&] { return connected.load() >= 0; }) || connected.load() != 0)
    return fail("game link never connected");

  bool paired = false;
  if (in.flags & kFlagPairFirst) {
    link->set_local_link(local);
    paired = true;
  }
  // What the engine must have sent once the model has read the stream so far.
  auto sent_by = [&](const model_result& at) {
    bytes want = relay_proto::make_tcp_greeting(!user.empty());
    if (at.sent_auth) {
      bytes auth;
      relay_proto::make_auth_request(user, password, auth);
      append(want, auth);
    }
    if (at.sent_request) append(want, relay_proto::make_connect_request(dest.sin_addr.s_addr, dest.sin_port, password));
    return want;
  };
  // Block by block, the server reads what the model says each block made the engine send, as a
  // server that answers only what it has read. A link the engine cuts drops what it has not yet
  // written, so only a handshake that fails may end short of the model's bytes.
  uint32_t outgoing = link->outgoing_link();
  bytes fed;
  for (auto& b : blocks(in)) {
    link->on_tcp_recv(outgoing, b.data(), static_cast<int32_t>(b.size()));
    append(fed, b);
    model_result now = model(fed, in.flags, false);
    if (now.result == outcome::failed) continue;
    bytes want_now = sent_by(now);
    if (want_now.size() > sent.size()) append(sent, read_n(server_side.fd, want_now.size() - sent.size()));
  }

  model_result m = model(in.stream, in.flags, false);
  uint32_t want_step = 0;
  switch (m.result) {
    case outcome::pending_greeting: want_step = socktcp::STEP_GREETING; break;
    case outcome::pending_auth: want_step = socktcp::STEP_AUTH; break;
    case outcome::pending_reply: want_step = socktcp::STEP_REQUEST; break;
    case outcome::relay: want_step = socktcp::STEP_RELAY; break;
    case outcome::failed: want_step = socktcp::STEP_CLOSED; break;
  }
  if (link->step() != want_step) {
    if (std::getenv("RELAY_FUZZ_DEBUG")) std::fprintf(stderr, "step %u want %u\n", link->step(), want_step);
    fail("tcp handshake: step differs from the model");
  }
  if (m.result == outcome::relay && link->future().wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    fail("tcp handshake: relay step without the future answered");
  if (!paired) link->set_local_link(local);
  bytes want_delivered;
  if (m.result == outcome::relay)
    want_delivered.assign(in.stream.begin() + static_cast<std::ptrdiff_t>(m.reply_end), in.stream.end());
  // The game reads the bytes after the reply before the link is cut, as the server read its own.
  bytes delivered = read_n(game_side.fd, want_delivered.size());
  link->close();

  const bytes want_sent = sent_by(m);
  // Anything more the engine sent shows here, unless the cut dropped it before it went out.
  if (!read_to_end(server_side.fd, sent)) return fail("tcp handshake: the server side was never closed");
  if (!read_to_end(game_side.fd, delivered)) return fail("tcp handshake: the game side was never closed");
  // The server and the game close their ends, as they do once their stream has ended.
  ::close(server_side.fd);
  server_side.fd = -1;
  ::close(game_side.fd);
  game_side.fd = -1;
  // A failed handshake is a cut the engine makes on its own: what it had not yet written when
  // the reply failed may be gone, what reached the server is the model's, in order.
  const bool exact = m.result == outcome::failed
                         ? sent.size() <= want_sent.size() && std::equal(sent.begin(), sent.end(), want_sent.begin())
                         : sent == want_sent;
  if (!exact) {
    if (std::getenv("RELAY_FUZZ_DEBUG")) {
      for (auto b : sent) std::fprintf(stderr, "%02x ", b);
      std::fprintf(stderr, "\n");
      for (auto b : want_sent) std::fprintf(stderr, "%02x ", b);
      std::fprintf(stderr, "\n");
    }
    fail("tcp handshake: the bytes sent to the server differ from the model");
  }
  if (delivered != want_delivered) fail("tcp handshake: the game received other bytes than those after the reply");
  if (!wait_until([&] { return r.srv->tcp_link_count() == 0; })) fail("tcp handshake: the link record stayed");
}

// ---- the UDP association handshake ----

inline void check_assoc_handshake(const uint8_t* data, size_t size, fail_fn fail) {
  input in = decode(data, size);
  road& r = road::get();
  const std::string user = user_of(in.flags), password = password_of(in.flags);
  const std::string encry = in.flags & kFlagOverTcp ? relay_proto::kOverTcp : "";
  auto hs = std::make_shared<sockudp_handshake>(r.srv);
  uint32_t id = hs->init("127.0.0.1", r.server_port, user, password, encry);
  if (!id || !ustd::net::iocp::tcp_connect(id, "127.0.0.1", r.server_port)) return fail("association link not made");
  fd_guard server_side{accept_one(r.server_fd)};
  if (server_side.fd < 0) return fail("the association link never connected");
  bytes sent = read_n(server_side.fd, relay_proto::make_assoc_greeting(!user.empty()).size());
  if (sent != relay_proto::make_assoc_greeting(!user.empty()) || hs->step() != sockudp_handshake::STEP_GREETING)
    return fail("no association greeting after the connect");

  for (auto& b : blocks(in)) hs->on_tcp_recv(id, b.data(), static_cast<int>(b.size()));

  model_result m = model(in.stream, in.flags, true);
  auto fut = hs->future();
  switch (m.result) {
    case outcome::failed:
      break;  // the control link closes: checked below, once the server side has seen it
    case outcome::relay:
      if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
          fut.get() != sockudp_handshake::STEP_DONE)
        fail("association: a whole reply did not end the handshake");
      if (hs->conn_id() != m.conn_id || hs->relay_port() != m.relay_port)
        fail("association: conn_id or relay port differ from the reply");
      break;
    default: {
      uint32_t want = m.result == outcome::pending_greeting ? sockudp_handshake::STEP_GREETING
                      : m.result == outcome::pending_auth   ? sockudp_handshake::STEP_AUTH
                                                            : sockudp_handshake::STEP_REQUEST;
      if (hs->step() != want) fail("association: step differs from the model");
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        fail("association: answered before the reply was whole");
    }
  }
  if (m.result != outcome::failed) hs->close();
  bytes want_sent = relay_proto::make_assoc_greeting(!user.empty());
  if (m.sent_auth) {
    bytes auth;
    relay_proto::make_auth_request(user, password, auth);
    append(want_sent, auth);
  }
  if (m.sent_request) append(want_sent, relay_proto::make_associate_request(m.request_after_auth, encry, password));
  if (!read_to_end(server_side.fd, sent)) return fail("association: the control link was never closed");
  if (sent != want_sent) {
    if (std::getenv("RELAY_FUZZ_DEBUG")) {
      for (auto b : sent) std::fprintf(stderr, "%02x ", b);
      std::fprintf(stderr, "\n");
      for (auto b : want_sent) std::fprintf(stderr, "%02x ", b);
      std::fprintf(stderr, "\n");
    }
    fail("association: the bytes sent to the server differ from the model");
  }
  ::close(server_side.fd);  // as a server does when the client has closed
  server_side.fd = -1;
  if (m.result == outcome::failed && (fut.wait_for(std::chrono::milliseconds(kGuardMs)) != std::future_status::ready ||
                                      fut.get() != sockudp_handshake::STEP_FAILED))
    fail("association: a failed handshake did not end as failed");
}

// ---- the UDP-over-TCP relay socket and the datagram path ----

// The frames of a stream by the protocol: 12-bit length (header included), 4 flag bits.
// broken: a length below the header; the frames before it still count.
inline std::vector<bytes> reference_frames(const bytes& s, bool& broken) {
  std::vector<bytes> frames;
  broken = false;
  size_t pos = 0;
  while (s.size() - pos >= 10) {
    size_t len = static_cast<size_t>(s[pos] << 4 | s[pos + 1] >> 4);
    if (len < 10) {
      broken = true;
      break;
    }
    if (s.size() - pos < len) break;
    frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  return frames;
}

inline void check_over_tcp_stream(const uint8_t* data, size_t size, fail_fn fail) {
  input in = decode(data, size);
  road& r = road::get();
  bool broken;
  auto want = reference_frames(in.stream, broken);

  // The cutter alone: the same frames, in order, whatever the split.
  relay_proto::frame_cutter cutter;
  std::vector<bytes> got;
  bool ok = true;
  for (auto& b : blocks(in)) {
    ok = cutter.feed(b.data(), b.size(), [&](const relay_proto::udp_frame& f) {
      if (f.payload_len + relay_proto::kFrameHeaderSize != f.length) fail("frame: payload length off its header");
      const uint8_t* start = f.payload - relay_proto::kFrameHeaderSize;
      got.emplace_back(start, start + f.length);
      relay_proto::udp_frame again;
      if (!relay_proto::parse_frame_header(start, f.length, again) || again.length != f.length ||
          again.flags != (start[1] & 0x0F))
        fail("frame: header fields differ");
    }) && ok;
    if (!ok) break;
  }
  if (got != want) fail("frame cutter: frames differ from the reference");
  if (ok == broken) fail("frame cutter: a broken stream not reported (or a sound one reported)");

  // The relay socket over a real link: a broken stream closes it; every frame is handled.
  auto sock = std::make_shared<sockudp_over_tcp>(r.srv);
  if (!sock->init("127.0.0.1", r.server_port, 0, relay_proto::kOverTcp, "")) return fail("over-TCP socket not made");
  fd_guard server_side{accept_one(r.server_fd)};
  if (server_side.fd < 0 || !wait_until([&] { return sock->state() == 4; }))
    return fail("over-TCP socket never connected");
  uint32_t id = sock->link_id();
  for (auto& b : blocks(in)) sock->on_tcp_recv(id, b.data(), static_cast<int>(b.size()));
  if ((sock->state() == 5) != broken) fail("over-TCP socket: closed on a sound stream, or open on a broken one");
  sock->close();
  bytes sent;
  if (!read_to_end(server_side.fd, sent)) fail("over-TCP socket: link never closed");

  // Each block as one datagram of the UDP relay socket: the datagram is the frame.
  auto udp = std::make_shared<sockudp>(r.srv);
  for (auto& b : blocks(in)) udp->on_udp_recv(0, b.data(), static_cast<int>(b.size()), "127.0.0.1", 1);
  if (r.mgr->get_dns_server()->cache_size() > dns_server::kMaxCacheEntries) fail("dns cache: more entries than its cap");
  for (bool proxy : {true, false})
    if (r.rule->resolved_shape(proxy).size > process_rule::kMaxResolvedAddresses)
      fail("rule: more resolved addresses than its cap");
  // The connection decision reads the sets the answers wrote.
  for (auto& b : blocks(in)) {
    uint32_t address = 0;
    std::memcpy(&address, b.data(), std::min<size_t>(b.size(), 4));
    r.rule->is_bypass_addr(address);
  }

  // The 16-byte relay header and the 10-byte frame header of the engine's own datagrams read
  // back by the same parser.
  if (in.stream.size() >= 10) {
    uint32_t conn_id, addr;
    uint16_t port;
    std::memcpy(&conn_id, in.stream.data(), 4);
    std::memcpy(&addr, in.stream.data() + 4, 4);
    std::memcpy(&port, in.stream.data() + 8, 2);
    const uint8_t* payload = in.stream.data() + 10;
    size_t len = in.stream.size() - 10;
    for (bool relay_header : {true, false}) {
      bytes packet;
      bool made = relay_proto::make_udp_packet(relay_header, conn_id, addr, port, payload, len, packet);
      if (made != (len <= relay_proto::kMaxFramePayload)) fail("packet: made past the length field, or refused within it");
      if (!made) continue;
      size_t head = relay_header ? relay_proto::kRelayHeaderSize : relay_proto::kFrameHeaderSize;
      if (packet.size() != head + len) fail("packet: wrong size");
      const uint8_t* frame_at = packet.data();
      if (relay_header) {
        uint32_t id_back;
        std::memcpy(&id_back, packet.data() + 1, 4);
        if (packet[0] != 1 || id_back != conn_id || packet[5] != calc_connid_check_byte(conn_id))
          fail("packet: relay header fields");
        frame_at += 6;
      }
      relay_proto::udp_frame f;
      if (!relay_proto::parse_frame_header(frame_at, packet.size() - (frame_at - packet.data()), f) ||
          f.length != len + 10 || f.flags != 0 || f.addr_net != addr || f.port_net != port || f.payload_len != len ||
          (len && std::memcmp(f.payload, payload, len) != 0))
        fail("packet: frame header does not read back");
    }
  }
}

// The fuzz targets' and the replay's entry: the first byte chooses the reader.
inline void check_any(const uint8_t* data, size_t size, fail_fn fail) {
  if (size == 0) return;
  switch (data[0] % 3) {
    case 0: check_tcp_handshake(data + 1, size - 1, fail); break;
    case 1: check_assoc_handshake(data + 1, size - 1, fail); break;
    default: check_over_tcp_stream(data + 1, size - 1, fail); break;
  }
}

}  // namespace relay_fuzz
