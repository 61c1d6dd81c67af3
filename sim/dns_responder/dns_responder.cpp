#include "dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace dns_sim {
namespace {

// Microseconds: a whole-millisecond clock could send a delayed answer up to 1 ms early.
uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
void put_name(std::vector<uint8_t>& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

// The record size this server advertises in its own OPT record: what it reads of a query.
constexpr uint16_t kOwnUdpSize = 4096;
constexpr size_t kOptRecordSize = 11;  // root name, type, class, TTL, empty data
constexpr size_t kMaxTcpMessage = 65535;  // what a TCP frame's 2-byte length allows

// The UDP size the asker advertises in an EDNS0 OPT record among the query's records from `at`
// on (RFC 6891: never taken below 512), or 0 when it sent none.
size_t advertised_size(const uint8_t* q, size_t size, size_t at, unsigned records, unsigned additional_from) {
  for (unsigned i = 0; i < records; ++i) {
    const size_t name_at = at;
    while (at < size && q[at] != 0 && (q[at] & 0xC0) != 0xC0) at += 1u + q[at];
    if (at >= size) return 0;
    at += (q[at] & 0xC0) == 0xC0 ? 2 : 1;
    if (at + 10 > size) return 0;
    const uint16_t type = static_cast<uint16_t>((q[at] << 8) | q[at + 1]);
    const uint16_t udp_size = static_cast<uint16_t>((q[at + 2] << 8) | q[at + 3]);
    const size_t data = static_cast<size_t>((q[at + 8] << 8) | q[at + 9]);
    if (type == 41 && i >= additional_from && at == name_at + 1) return std::max<size_t>(udp_size, 512);
    at += 10 + data;
  }
  return 0;
}

// A socket of `type` bound to 127.0.0.1:`port`; -1 when that fails. The port it got goes to `port`.
int bound_socket(int type, uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a restart on its port
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

dns_responder::~dns_responder() { stop(); }

std::string dns_responder::key(const std::string& name) {
  std::string k = name;
  if (!k.empty() && k.back() == '.') k.pop_back();
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return k;
}

bool dns_responder::start(uint16_t port) {
  if (m_running) return true;
  // An ephemeral UDP port may be taken for TCP by someone else: then another one.
  for (int tries = 0; tries < (port ? 1 : 32) && m_listener < 0; ++tries) {
    uint16_t got = port;
    m_fd = bound_socket(SOCK_DGRAM, got);
    if (m_fd < 0) return false;
    m_listener = bound_socket(SOCK_STREAM, got);
    if (m_listener < 0) {
      ::close(m_fd);
      m_fd = -1;
    }
    m_port = got;
  }
  if (m_listener < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
    if (m_fd >= 0) ::close(m_fd);
    if (m_listener >= 0) ::close(m_listener);
    m_fd = m_listener = -1;
    return false;
  }
  m_running = true;
  m_thread = std::thread([this] { loop(); });
  return true;
}

void dns_responder::stop() {
  if (!m_running.exchange(false)) return;
  char b = 1;
  (void)!::write(m_wake[1], &b, 1);
  m_thread.join();
  for (connection& c : m_connections) ::close(c.fd);
  m_connections.clear();
  ::close(m_fd);
  ::close(m_listener);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
  m_fd = m_listener = m_wake[0] = m_wake[1] = -1;
}

void dns_responder::add_a(const std::string& name, const std::string& ipv4, uint32_t ttl) {
  in_addr a{};
  if (inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return;
  std::lock_guard lock(m_lock);
  m_table[key(name)].a.emplace_back(a.s_addr, ttl);
}
void dns_responder::add_cname(const std::string& name, const std::string& target, uint32_t ttl) {
  std::lock_guard lock(m_lock);
  entry& e = m_table[key(name)];
  e.cname = key(target);
  e.cname_ttl = ttl;
}
void dns_responder::set_empty(const std::string& name) {
  std::lock_guard lock(m_lock);
  m_table[key(name)].empty = true;
}
void dns_responder::set_silent(const std::string& name) {
  std::lock_guard lock(m_lock);
  m_table[key(name)].silent = true;
}
void dns_responder::set_silent_all(bool silent) {
  std::lock_guard lock(m_lock);
  m_silent_all = silent;
}
void dns_responder::set_delay_ms(uint32_t ms) {
  std::lock_guard lock(m_lock);
  m_delay_ms = ms;
}
void dns_responder::set_unknown_silent(bool silent) {
  std::lock_guard lock(m_lock);
  m_unknown_silent = silent;
}
int dns_responder::queries() const {
  std::lock_guard lock(m_lock);
  return m_queries;
}
int dns_responder::tcp_queries() const {
  std::lock_guard lock(m_lock);
  return m_tcp_queries;
}
int dns_responder::queries(const std::string& name) const {
  std::lock_guard lock(m_lock);
  return static_cast<int>(std::count(m_asked.begin(), m_asked.end(), key(name)));
}
std::vector<std::string> dns_responder::asked() const {
  std::lock_guard lock(m_lock);
  return m_asked;
}
std::vector<uint16_t> dns_responder::asked_ids() const {
  std::lock_guard lock(m_lock);
  return m_ids;
}

// Builds the reply to one query; false when nothing is to be sent. Caller holds m_lock.
bool dns_responder::answer(const uint8_t* q, size_t size, bool tcp, std::vector<uint8_t>& reply) {
  if (size < 12) return false;
  ++m_queries;
  if (tcp) ++m_tcp_queries;
  uint16_t id = static_cast<uint16_t>((q[0] << 8) | q[1]);
  uint16_t qdcount = static_cast<uint16_t>((q[4] << 8) | q[5]);
  if (qdcount < 1 || (q[2] & 0x80)) return false;
  // The first question: plain labels (queries carry no compression).
  std::string name;
  size_t at = 12;
  while (at < size && q[at] != 0) {
    uint8_t len = q[at];
    if (len > 63 || at + 1 + len >= size) return false;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(q + at + 1), len);
    at += 1u + len;
  }
  if (at + 5 > size) return false;
  const size_t question_end = at + 5;
  const unsigned answers_in = static_cast<unsigned>((q[6] << 8) | q[7]) + static_cast<unsigned>((q[8] << 8) | q[9]);
  const size_t advertised = advertised_size(
      q, size, question_end, answers_in + static_cast<unsigned>((q[10] << 8) | q[11]), answers_in);
  const bool edns = advertised != 0;
  // Over UDP an EDNS0 asker gets no more than it advertised; over TCP any asker what a frame holds.
  const size_t limit = tcp ? kMaxTcpMessage : advertised;
  const uint16_t qtype = static_cast<uint16_t>((q[at + 1] << 8) | q[at + 2]);
  name = key(name);
  m_asked.push_back(name);
  m_ids.push_back(id);
  if (m_silent_all) return false;

  auto it = m_table.find(name);
  if (it == m_table.end() && m_unknown_silent) return false;
  if (it != m_table.end() && it->second.silent) return false;

  std::vector<uint8_t> records;
  std::vector<size_t> ends;  // where each record ends in `records`
  uint16_t ancount = 0;
  uint16_t rcode = it == m_table.end() ? 3 : 0;
  if (it != m_table.end() && !it->second.empty) {
    std::string owner = name;
    for (int hops = 0; hops < 16; ++hops) {
      auto e = m_table.find(owner);
      if (e == m_table.end()) break;
      if (!e->second.cname.empty()) {
        std::vector<uint8_t> target;
        put_name(target, e->second.cname);
        put_name(records, owner);
        put16(records, 5);
        put16(records, 1);
        put32(records, e->second.cname_ttl);
        put16(records, static_cast<uint16_t>(target.size()));
        records.insert(records.end(), target.begin(), target.end());
        ends.push_back(records.size());
        ++ancount;
        owner = e->second.cname;
        continue;
      }
      if (qtype == 1) {
        for (auto [addr, ttl] : e->second.a) {
          put_name(records, owner);
          put16(records, 1);
          put16(records, 1);
          put32(records, ttl);
          put16(records, 4);
          const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
          records.insert(records.end(), b, b + 4);
          ends.push_back(records.size());
          ++ancount;
        }
      }
      break;
    }
  }
  // Beyond the limit: the records that fit, and TC.
  bool truncated = false;
  if (limit) {
    const size_t fixed = question_end + (edns ? kOptRecordSize : 0);
    while (ancount > 0 && fixed + ends[ancount - 1u] > limit) --ancount;
    truncated = ancount < ends.size();
    records.resize(ancount ? ends[ancount - 1u] : 0);
  }
  reply.clear();
  put16(reply, id);
  // QR, TC when cut, RD copied, RA
  put16(reply, static_cast<uint16_t>(0x8080 | (truncated ? 0x0200 : 0) | ((q[2] & 0x01) << 8) | rcode));
  put16(reply, 1);
  put16(reply, ancount);
  put16(reply, 0);
  put16(reply, edns ? 1 : 0);
  reply.insert(reply.end(), q + 12, q + question_end);
  reply.insert(reply.end(), records.begin(), records.end());
  if (edns) {
    reply.push_back(0);  // OPT: root name, type 41, our UDP size, no extended flags, no options
    put16(reply, 41);
    put16(reply, kOwnUdpSize);
    put32(reply, 0);
    put16(reply, 0);
  }
  return true;
}

void dns_responder::loop() {
  uint8_t buf[kOwnUdpSize];
  std::vector<pollfd> fds;
  while (m_running) {
    int timeout = -1;
    {
      std::lock_guard lock(m_lock);
      uint64_t now = now_us();
      for (auto p = m_pending.begin(); p != m_pending.end();) {
        if (p->due_us <= now) {
          if (p->connection == 0) {
            ::sendto(m_fd, p->reply.data(), p->reply.size(), 0, reinterpret_cast<const sockaddr*>(p->peer.data()),
                     static_cast<socklen_t>(p->peer.size()));
          } else {
            for (connection& c : m_connections)
              if (c.serial == p->connection) c.out.insert(c.out.end(), p->reply.begin(), p->reply.end());
          }
          p = m_pending.erase(p);
        } else {
          int left = static_cast<int>((p->due_us - now + 999) / 1000);
          timeout = timeout < 0 ? left : std::min(timeout, left);
          ++p;
        }
      }
    }
    // Answers due now are written before the wait.
    for (auto c = m_connections.begin(); c != m_connections.end();) {
      if (write_tcp(*c)) {
        ++c;
      } else {
        ::close(c->fd);
        c = m_connections.erase(c);
      }
    }
    fds.assign({{m_wake[0], POLLIN, 0}, {m_fd, POLLIN, 0}, {m_listener, POLLIN, 0}});
    for (const connection& c : m_connections)
      fds.push_back({c.fd, static_cast<short>((c.ended ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT)), 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (n > 0) {
        std::lock_guard lock(m_lock);
        std::vector<uint8_t> reply;
        if (answer(buf, static_cast<size_t>(n), false, reply)) {
          if (m_delay_ms == 0) {
            ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
          } else {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&peer);
            m_pending.push_back(
                {now_us() + uint64_t{m_delay_ms} * 1000, std::move(reply), std::vector<uint8_t>(p, p + plen)});
          }
        }
      }
    }
    // Connections accepted now are polled from the next round on.
    const size_t polled = m_connections.size();
    if (fds[2].revents & POLLIN) accept_tcp();
    for (size_t i = polled; i-- > 0;) {
      if (!fds[3 + i].revents) continue;
      connection& c = m_connections[i];
      if (!read_tcp(c) || !write_tcp(c)) {
        ::close(c.fd);
        m_connections.erase(m_connections.begin() + static_cast<long>(i));
      }
    }
  }
}

void dns_responder::accept_tcp() {
  int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  connection c;
  c.fd = fd;
  c.serial = ++m_next_serial;
  m_connections.push_back(std::move(c));
}

// Reads what came and answers each whole message: at once into `out`, or later when answers are
// delayed.
bool dns_responder::read_tcp(connection& c) {
  if (c.ended) return true;
  uint8_t chunk[16384];
  for (;;) {
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      c.in.insert(c.in.end(), chunk, chunk + n);
      continue;
    }
    if (n == 0) {
      c.ended = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  size_t at = 0;
  while (c.in.size() - at >= 2) {
    const size_t length = static_cast<size_t>((c.in[at] << 8) | c.in[at + 1]);
    if (c.in.size() - at - 2 < length) break;
    std::vector<uint8_t> reply;
    std::lock_guard lock(m_lock);
    if (answer(c.in.data() + at + 2, length, true, reply)) {
      std::vector<uint8_t> framed;
      put16(framed, static_cast<uint16_t>(reply.size()));
      framed.insert(framed.end(), reply.begin(), reply.end());
      if (m_delay_ms == 0)
        c.out.insert(c.out.end(), framed.begin(), framed.end());
      else
        m_pending.push_back({now_us() + uint64_t{m_delay_ms} * 1000, std::move(framed), {}, c.serial});
    }
    at += 2 + length;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
  return true;
}

// Writes what the socket takes now. False once the connection is to go: the asker has gone, or
// ended its side and has every answer due it.
bool dns_responder::write_tcp(connection& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  if (!c.ended) return true;
  std::lock_guard lock(m_lock);
  return std::any_of(m_pending.begin(), m_pending.end(), [&](const pending& p) { return p.connection == c.serial; });
}

}  // namespace dns_sim
