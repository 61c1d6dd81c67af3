#include "accel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>

namespace accel_sim {

namespace {

std::string endpoint_text(const uint8_t addr[4], uint16_t port_host) {
  char buf[64];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", addr[0], addr[1], addr[2], addr[3], port_host);
  return buf;
}

// A reset passed on waits for the bytes before it as long as their reader takes some within this.
constexpr int kDrainStallMs = 15000;

// Room for a thousand clients connecting at once: a full queue drops their handshakes, and each
// retries only a second later.
constexpr int kBacklog = 4096;

int listen_on(const std::string& ip, uint16_t port, uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

// Starts `count` loops; the first adopts the listener and runs the job `acceptor` makes. False
// (none left running) when one cannot start.
bool start_loops(std::vector<std::unique_ptr<event_loop>>& loops, size_t count, int listen_fd,
                 std::function<job()> acceptor) {
  loops.clear();
  for (size_t i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<event_loop>());
    if (!loops.back()->start()) {
      loops.clear();  // stops those that started
      return false;
    }
  }
  event_loop& first = *loops.front();
  first.post([&first, listen_fd, acceptor = std::move(acceptor)] {
    if (first.adopt(listen_fd)) first.spawn(acceptor());
  });
  return true;
}

// Stops the loops, the accepting one first: once it has stopped, no connection is handed to
// another loop. On each loop's thread, shut(i) shuts down the connections loop i serves.
void stop_loops(std::vector<std::unique_ptr<event_loop>>& loops, int listen_fd,
                const std::function<void(size_t)>& shut) {
  for (size_t i = 0; i < loops.size(); ++i) {
    loops[i]->stop([&loops, &shut, listen_fd, i] {
      if (i == 0) loops[0]->cancel(listen_fd);
      shut(i);
    });
  }
}

}  // namespace

struct accel_server::conn {
  event_loop* loop = nullptr;  // the loop that serves it
  size_t loop_index = 0;
  int client = -1;
  int dest = -1;
  transcript t;
  int pumps = 0;  // relay directions still running
  enum { open_both, client_ended, destination_ended } first_end = open_both;
  bool broken = false;  // a reset or a failed write: both sides are reset, not ended cleanly
  // A write to this socket met its peer's reset: what that peer sent before is still read and
  // passed on by the other direction, whose end there is the reset (Linux then reads 0).
  int reset_by_write = -1;
  int letting_out = 0;  // directions waiting for their last bytes to be taken before the cut
  uint64_t last_update_up = 0, last_update_down = 0;
};

accel_server::accel_server(options opts) : m_opts(std::move(opts)) {}

accel_server::~accel_server() { stop(); }

bool accel_server::start() {
  m_listen_fd = listen_on(m_opts.ip, m_opts.port, m_port);
  if (m_listen_fd < 0) return false;
  m_reject_next = 0;
  m_ping_drop = m_opts.ping_drop;
  m_ping_delay = m_opts.ping_delay_ms;
  m_frame_shape = static_cast<int>(m_opts.frames);
  m_reply_shape = static_cast<int>(m_opts.shape);
  {
    std::lock_guard lock(m_lock);
    m_known_ids = {m_opts.conn_id};
  }
  if (m_opts.udp_relay && !start_udp()) {
    ::close(m_listen_fd);
    m_listen_fd = -1;
    return false;
  }
  m_stopping = false;
  m_live.assign(static_cast<size_t>(std::max(1, m_opts.loops)), {});
  if (!start_loops(m_loops, m_live.size(), m_listen_fd, [this] { return acceptor(); })) {
    stop_udp();
    ::close(m_listen_fd);
    m_listen_fd = -1;
    return false;
  }
  return true;
}

void accel_server::stop() {
  if (m_listen_fd < 0) return;
  m_stopping = true;
  stop_loops(m_loops, m_listen_fd, [this](size_t i) {
    for (auto& [id, c] : m_live[i]) {
      if (c->client >= 0) ::shutdown(c->client, SHUT_RDWR);
      if (c->dest >= 0) ::shutdown(c->dest, SHUT_RDWR);
    }
  });
  stop_udp();
  ::close(m_listen_fd);
  m_listen_fd = -1;
}

job accel_server::acceptor() {
  event_loop& accepting = *m_loops.front();
  int next_id = 0;
  for (;;) {
    uint16_t peer_port = 0;
    int fd = co_await accepting.accept(m_listen_fd, &peer_port);
    if (fd < 0) co_return;
    auto accepted = std::chrono::steady_clock::now();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<conn>();
    c->client = fd;
    c->t.id = ++next_id;
    c->t.peer_port = peer_port;
    c->t.times.accepted = accepted;
    c->loop_index = static_cast<size_t>(next_id - 1) % m_loops.size();
    c->loop = m_loops[c->loop_index].get();
    {
      std::lock_guard lock(m_lock);
      m_transcripts.push_back(c->t);
    }
    m_connections.fetch_add(1);
    // The loops take turns: a crowd arriving at once is served by all of them.
    c->loop->post([this, c] {
      if (!c->loop->adopt(c->client)) return finish(*c, "error");
      m_live[c->loop_index][c->t.id] = c;
      c->loop->spawn(serve(c));
    });
  }
}

std::vector<transcript> accel_server::transcripts() {
  std::lock_guard lock(m_lock);
  return m_transcripts;
}

std::vector<std::string> accel_server::errors() {
  std::lock_guard lock(m_lock);
  return m_errors;
}

bool accel_server::wait_finished(int count, int timeout_ms) {
  std::unique_lock lock(m_lock);
  return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return std::count_if(m_transcripts.begin(), m_transcripts.end(), [](const transcript& t) { return t.finished; }) >=
           count;
  });
}

void accel_server::protocol_error(transcript& t, const std::string& what) {
  std::lock_guard lock(m_lock);
  m_errors.push_back("connection " + std::to_string(t.id) + ": " + what);
}

void accel_server::update(const transcript& t) {
  {
    std::lock_guard lock(m_lock);
    m_transcripts[static_cast<size_t>(t.id - 1)] = t;
  }
  m_cond.notify_all();
}

void accel_server::cut(conn& c) {
  if (c.broken) return;
  c.broken = true;
  linger hard{1, 0};
  for (int fd : {c.client, c.dest}) {
    if (fd < 0) continue;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.loop->cancel(fd);  // a wait on it (the other direction's) ends
  }
}

void accel_server::gone_before_reply(conn& c) {
  cut(c);
  finish(c, "client closed");
}

void accel_server::finish(conn& c, const char* why) {
  if (!c.broken) {  // a broken connection's sockets close with a reset (SO_LINGER 0), no FIN first
    if (c.dest >= 0) ::shutdown(c.dest, SHUT_RDWR);
    ::shutdown(c.client, SHUT_RDWR);
  }
  c.t.end = m_stopping.load() && std::strcmp(why, "knob") != 0 ? "stopped" : why;
  c.t.finished = true;
  update(c.t);
  if (c.dest >= 0) c.loop->close(c.dest);
  c.loop->close(c.client);
  c.dest = c.client = -1;
  m_live[c.loop_index].erase(c.t.id);
}

job accel_server::serve(std::shared_ptr<conn> c) {
  transcript& t = c->t;
  const options& o = m_opts;
  const int fd = c->client;
  event_loop& loop = *c->loop;
  uint8_t scrap[4096];  // what a peer sends that is not kept (drained until it closes)

  // Greeting.
  uint8_t head[2];
  if (!co_await loop.read_exact(fd, head, 2)) co_return finish(*c, "client closed");
  t.greeting.assign(head, head + 2);
  std::vector<uint8_t> methods(head[1]);
  if (head[1] && !co_await loop.read_exact(fd, methods.data(), methods.size())) co_return finish(*c, "client closed");
  t.greeting.insert(t.greeting.end(), methods.begin(), methods.end());
  t.times.greeting = std::chrono::steady_clock::now();
  auto offers = [&](uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  t.standard_greeting = !offers(0x80);
  // The library's greetings offer 0x02 only when it has a user name to send.
  t.assoc_greeting = t.greeting == std::vector<uint8_t>{0x05, 0x03, 0x02, 0x80, 0x83} ||
                     t.greeting == std::vector<uint8_t>{0x05, 0x02, 0x80, 0x83};
  update(t);
  if (head[0] != 5) {
    protocol_error(t, "greeting version " + std::to_string(head[0]));
    co_return finish(*c, "error");
  }
  if (!t.standard_greeting && !t.assoc_greeting && t.greeting != std::vector<uint8_t>{0x05, 0x02, 0x02, 0x80} &&
      t.greeting != std::vector<uint8_t>{0x05, 0x01, 0x80})
    protocol_error(t, "unexpected private greeting");
  if (o.close == close_at::greeting) co_return finish(*c, "knob");

  int method = o.method;
  if (method < 0) {
    if (offers(0x02) && !o.user.empty()) method = 0x02;
    else if (offers(0x80)) method = 0x80;
    else if (offers(0x00)) method = 0x00;
    else method = 0xFF;
  }
  t.method_sent = method;
  uint8_t mreply[2] = {o.method_version, static_cast<uint8_t>(method)};
  if (!co_await loop.write_all(fd, mreply, 2)) co_return finish(*c, "client closed");
  t.times.method_sent = std::chrono::steady_clock::now();
  update(t);

  // Authentication (optional) and the request's first byte.
  uint8_t b;
  if (!co_await loop.read_exact(fd, &b, 1)) co_return finish(*c, "client closed");
  std::string password_received;
  if (b == 0x01) {
    t.auth_received = true;
    if (method != 0x02) protocol_error(t, "authentication without method 0x02");
    uint8_t ulen, plen;
    if (!co_await loop.read_exact(fd, &ulen, 1)) co_return finish(*c, "client closed");
    t.user.resize(ulen);
    if (ulen && !co_await loop.read_exact(fd, t.user.data(), ulen)) co_return finish(*c, "client closed");
    if (!co_await loop.read_exact(fd, &plen, 1)) co_return finish(*c, "client closed");
    password_received.resize(plen);
    if (plen && !co_await loop.read_exact(fd, password_received.data(), plen)) co_return finish(*c, "client closed");
    t.password_length = plen;
    update(t);
    if (o.close == close_at::auth) co_return finish(*c, "knob");
    int status = o.auth_status >= 0 ? o.auth_status
                 : (o.user.empty() || (t.user == o.user && password_received == o.password)) ? 0
                                                                                             : 1;
    t.auth_ok = status == 0;
    uint8_t areply[2] = {0x01, static_cast<uint8_t>(status)};
    if (!co_await loop.write_all(fd, areply, 2)) co_return finish(*c, "client closed");
    update(t);
    if (status != 0) {
      while (co_await loop.read_some(fd, scrap, sizeof scrap) > 0) {
      }
      co_return finish(*c, "client closed");
    }
    if (!co_await loop.read_exact(fd, &b, 1)) co_return finish(*c, "client closed");
  }

  // A client that was offered the login it asked for must log in (a real server says so).
  if (method == 0x02 && offers(0x02) && !t.auth_received) protocol_error(t, "request without authentication");

  // Request.
  uint8_t req[3];
  if (b != 5) {
    protocol_error(t, "request version " + std::to_string(b));
    co_return finish(*c, "error");
  }
  if (!co_await loop.read_exact(fd, req, 3)) co_return finish(*c, "client closed");
  t.command = req[0];
  t.check_byte = req[1];
  uint8_t addr[16] = {};
  uint8_t port_raw[2];
  if (req[2] == 1) {
    if (!co_await loop.read_exact(fd, addr, 4)) co_return finish(*c, "client closed");
  } else if (req[2] == 4) {
    if (!co_await loop.read_exact(fd, addr, 16)) co_return finish(*c, "client closed");
  } else if (req[2] == 3) {
    uint8_t n;
    std::string name;
    if (!co_await loop.read_exact(fd, &n, 1)) co_return finish(*c, "client closed");
    name.resize(n);
    if (n && !co_await loop.read_exact(fd, name.data(), n)) co_return finish(*c, "client closed");
    if (name == "localhost") addr[0] = 127, addr[3] = 1;
  } else {
    protocol_error(t, "address type " + std::to_string(req[2]));
    co_return finish(*c, "error");
  }
  if (!co_await loop.read_exact(fd, port_raw, 2)) co_return finish(*c, "client closed");
  t.times.request = std::chrono::steady_clock::now();
  uint16_t dest_port = static_cast<uint16_t>(port_raw[0] << 8 | port_raw[1]);
  t.dest = endpoint_text(addr, dest_port);
  if (o.close == close_at::request) {
    update(t);
    co_return finish(*c, "knob");
  }

  // Check byte and command.
  bool associate = t.command == 3 || t.command == 4;
  if (associate) {
    t.expected_check_byte = t.auth_received && !password_received.empty()
                                ? calc_socks_check_byte(password_received.c_str()) : 0;
    int expected_cmd = t.auth_received && o.expect_over_tcp ? 4 : 3;
    if (t.command != expected_cmd)
      protocol_error(t, "associate command " + std::to_string(t.command) + ", expected " + std::to_string(expected_cmd));
  } else if (t.standard_greeting) {
    t.expected_check_byte = 0;
  } else {
    const std::string& pw = t.auth_received ? password_received : o.password;
    t.expected_check_byte = pw.empty() ? 0 : calc_socks_check_byte(pw.c_str());
  }
  uint8_t code = o.reply_code;
  if (t.check_byte != t.expected_check_byte) {
    protocol_error(t, "check byte " + std::to_string(t.check_byte) + ", expected " +
                          std::to_string(t.expected_check_byte));
    code = 2;
  }
  if (t.command != 1 && !associate) {
    protocol_error(t, "command " + std::to_string(t.command));
    code = 7;
  }

  // Destination of a CONNECT.
  sockaddr_in bound{};
  if (code == 0 && t.command == 1) {
    if (req[2] != 1 && req[2] != 3) {
      code = 8;
    } else if (uint32_t a4 = 0; std::memcpy(&a4, addr, 4), o.loopback_only && addr[0] != 127 &&
                                                          !nfapi::routes::find(o.routes, a4, dest_port)) {
      code = 2;
    } else {
      int dfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in d{};
      d.sin_family = AF_INET;
      std::memcpy(&d.sin_addr, addr, 4);
      d.sin_port = htons(dest_port);
      if (addr[0] != 127) nfapi::routes::map(o.routes, a4, dest_port, d);  // a virtual host
      c->dest = dfd;
      if (dfd < 0 || !co_await loop.connect(dfd, d)) {
        code = 5;
      } else {
        int one = 1;
        setsockopt(dfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socklen_t len = sizeof bound;
        getsockname(dfd, reinterpret_cast<sockaddr*>(&bound), &len);
        t.upstream_connected = true;
        t.times.dest_connected = std::chrono::steady_clock::now();
      }
    }
  }

  // Reply.
  std::vector<uint8_t> reply(o.reply_atyp == 1 ? 10 : 22, 0);
  reply[0] = 5;
  reply[1] = code;
  reply[3] = o.reply_atyp;
  uint16_t rport = associate ? htons(relay_port()) : bound.sin_port;
  uint32_t conn_id = o.conn_id;
  if (associate && code == 0) {
    std::lock_guard lock(m_lock);
    if (o.fresh_conn_ids) conn_id += m_associations;
    ++m_associations;
    if (std::find(m_known_ids.begin(), m_known_ids.end(), conn_id) == m_known_ids.end())
      m_known_ids.push_back(conn_id);
  }
  if (o.reply_atyp == 1) {
    if (associate) std::memcpy(&reply[4], &conn_id, 4);
    else std::memcpy(&reply[4], &bound.sin_addr, 4);
    std::memcpy(&reply[8], &rport, 2);
  } else {
    std::memcpy(&reply[20], &rport, 2);
  }
  relay_mask_bytes(reply.data(), reply.size(), o.mask);
  const auto shape = static_cast<reply_shape>(m_reply_shape.load());
  t.reply_code = shape == reply_shape::silent ? -1 : code;
  update(t);

  std::vector<uint8_t> glued;
  switch (shape) {
    case reply_shape::silent: {
      ssize_t n;
      while ((n = co_await loop.read_some(fd, scrap, sizeof scrap)) > 0) {
      }
      if (n < 0) cut(*c);  // the client's reset reaches the destination as one
      co_return finish(*c, "client closed");
    }
    case reply_shape::split:
      if (!co_await loop.write_all(fd, reply.data(), 4)) co_return gone_before_reply(*c);
      co_await loop.sleep(o.delay_ms);
      if (!co_await loop.write_all(fd, reply.data() + 4, reply.size() - 4)) co_return gone_before_reply(*c);
      break;
    case reply_shape::delayed:
      co_await loop.sleep(o.delay_ms);
      if (!co_await loop.write_all(fd, reply.data(), reply.size())) co_return gone_before_reply(*c);
      break;
    case reply_shape::glued: {
      glued = reply;
      if (t.upstream_connected) {
        // The destination's first bytes, if they come within delay_ms.
        ssize_t n = ::recv(c->dest, scrap, sizeof scrap, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            co_await loop.wait(c->dest, event_loop::kRead, o.delay_ms))
          n = ::recv(c->dest, scrap, sizeof scrap, 0);
        if (n > 0) {
          glued.insert(glued.end(), scrap, scrap + n);
          t.bytes_down += static_cast<uint64_t>(n);
        }
      }
      if (!co_await loop.write_all(fd, glued.data(), glued.size())) co_return gone_before_reply(*c);
      break;
    }
    case reply_shape::whole:
      if (!co_await loop.write_all(fd, reply.data(), reply.size())) co_return gone_before_reply(*c);
      break;
    case reply_shape::trickled:
      for (uint8_t byte : reply) {
        co_await loop.sleep(o.delay_ms);
        if (!co_await loop.write_all(fd, &byte, 1)) co_return gone_before_reply(*c);
      }
      break;
  }
  t.times.reply_sent = std::chrono::steady_clock::now();
  update(t);
  if (code != 0) co_return finish(*c, "refused");  // a failure reply ends the connection
  if (associate) {
    // The client closes the control connection once it has the reply.
    while (co_await loop.read_some(fd, scrap, sizeof scrap) > 0) {
    }
    co_return finish(*c, "client closed");
  }

  // Relay: upstream unmasked, downstream unchanged, each direction its own job: a relay that is
  // blocked writing one way must still read the other way, or the two peers, each writing back
  // what it reads, end up waiting on each other with every buffer full. Each direction ends on
  // its own (a half-close is carried across); a reset or a failed write ends both.
  c->pumps = 2;
  loop.spawn(relay(c, true));
  loop.spawn(relay(c, false));
}

job accel_server::relay(std::shared_ptr<conn> c, bool up) {
  transcript& t = c->t;
  const int from = up ? c->client : c->dest;
  const int to = up ? c->dest : c->client;
  event_loop& loop = *c->loop;
  std::vector<uint8_t> buf(64 * 1024);
  auto ended = up ? conn::client_ended : conn::destination_ended;
  bool clean = false;  // the end of stream came and was passed on
  while (!c->broken) {
    ssize_t n = co_await loop.read_some(from, buf.data(), buf.size());
    if (c->broken) break;
    if (n == 0 && c->reset_by_write != from) {
      // This direction ends: the other side gets an end of sending, and may still send itself.
      if (c->first_end == conn::open_both) c->first_end = ended;
      ::shutdown(to, SHUT_WR);
      clean = !co_await reset_after_end(c, from);
      break;
    }
    if (n <= 0) break;  // a reset
    if (up) relay_mask_bytes(buf.data(), static_cast<size_t>(n), m_opts.mask);
    if (!co_await loop.write_all(to, buf.data(), static_cast<size_t>(n))) {
      ended = up ? conn::destination_ended : conn::client_ended;
      // The peer we write to reset: what it sent before its reset goes on to the other peer
      // first, read by the other direction, which then passes the reset on. (Once that direction
      // has ended, nothing is left to read.)
      if (c->pumps == 2 && c->first_end != ended) {
        c->reset_by_write = to;
        clean = true;  // the other direction cuts
      }
      break;
    }
    uint64_t& count = up ? t.bytes_up : t.bytes_down;
    uint64_t& last = up ? c->last_update_up : c->last_update_down;
    if (count == 0) (up ? t.times.first_up : t.times.first_down) = std::chrono::steady_clock::now();
    bool first = count == 0;
    count += static_cast<uint64_t>(n);
    if (first || count - last > (1u << 20)) {
      last = count;
      update(t);
    }
  }
  if (c->first_end == conn::open_both) c->first_end = ended;
  // A reset or a failed write: both directions stop now, and both peers see a reset, never a
  // clean end of what may be a cut stream; the peer this direction wrote to gets every byte
  // written before it first (the other direction, ending so too meanwhile, leaves the cut to the
  // last one letting its bytes out).
  if (!clean) {
    ++c->letting_out;
    co_await let_out(c, to);
    if (--c->letting_out == 0) cut(*c);
  }
  if (--c->pumps == 0) finish(*c, c->first_end == conn::destination_ended ? "destination closed" : "client closed");
}

task<bool> accel_server::reset_after_end(std::shared_ptr<conn> c, int fd) {
  event_loop& loop = *c->loop;
  while (!c->broken && !loop.stopping()) {
    // One look at both: a reset sets the socket's error before it closes the socket, so a closed
    // socket seen here shows its error too. (An error read first and a hang-up looked at after it
    // took a reset that came between the two for a clean end.)
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) == 1) {
      if (p.revents & POLLERR) co_return true;
      if (p.revents & POLLHUP) co_return false;  // its other direction ended too
    }
    if (!co_await loop.wait(fd, event_loop::kRead)) co_return false;  // cut, or stopping
  }
  co_return false;
}

task<bool> accel_server::let_out(std::shared_ptr<conn> c, int fd) {
  event_loop& loop = *c->loop;
  int last = -1;
  auto since = std::chrono::steady_clock::now();
  while (!c->broken && !loop.stopping()) {
    tcp_info info{};
    socklen_t len = sizeof info;
    int held = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE ||
        ::ioctl(fd, SIOCOUTQ, &held) != 0 || held == 0)
      co_return held == 0;
    auto now = std::chrono::steady_clock::now();
    if (held != last) {
      last = held;
      since = now;
    } else if (now - since > std::chrono::milliseconds(kDrainStallMs)) {
      co_return false;
    }
    co_await loop.sleep(5);
  }
  co_return false;
}

// ---------------------------------------------------------------------------------------------

echo_server::echo_server(int loops) : m_loop_count(std::max(1, loops)) {}

echo_server::~echo_server() { stop(); }

bool echo_server::start(uint16_t port) {
  m_listen_fd = listen_on("127.0.0.1", port, m_port);
  if (m_listen_fd < 0) return false;
  m_open.assign(static_cast<size_t>(m_loop_count), {});
  if (!start_loops(m_loops, m_open.size(), m_listen_fd, [this] { return acceptor(); })) {
    ::close(m_listen_fd);
    m_listen_fd = -1;
    return false;
  }
  return true;
}

void echo_server::stop() {
  if (m_listen_fd < 0) return;
  stop_loops(m_loops, m_listen_fd, [this](size_t i) {
    for (int fd : m_open[i]) ::shutdown(fd, SHUT_RDWR);
  });
  ::close(m_listen_fd);
  m_listen_fd = -1;
}

job echo_server::acceptor() {
  event_loop& accepting = *m_loops.front();
  size_t turn = 0;
  for (;;) {
    int fd = co_await accepting.accept(m_listen_fd, nullptr);
    if (fd < 0) co_return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_accepted.fetch_add(1);
    size_t i = turn++ % m_loops.size();
    m_loops[i]->post([this, i, fd] {
      if (!m_loops[i]->adopt(fd)) return (void)::close(fd);
      m_open[i].insert(fd);
      m_loops[i]->spawn(echo(i, fd));
    });
  }
}

job echo_server::echo(size_t i, int fd) {
  event_loop& loop = *m_loops[i];
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = co_await loop.read_some(fd, buf.data(), buf.size());
    if (n <= 0 || !co_await loop.write_all(fd, buf.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  m_open[i].erase(fd);
  loop.close(fd);
}

}  // namespace accel_sim
