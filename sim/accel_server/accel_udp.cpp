// The relay port of the acceleration server stand-in: datagrams over UDP (16-byte relay header
// each) and the same over one TCP connection per client (16-byte header on the first frame, the
// 10-byte frame header after). Every header field is checked; data goes on to the loopback
// address asked for and answers come back behind a 10-byte header; pings are echoed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "accel_server.h"

namespace accel_sim {

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

constexpr size_t kRelayHeader = 16;
constexpr size_t kFrameHeader = 10;

std::string endpoint_of(const uint8_t addr[4], const uint8_t port[2]) {
  char buf[64];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", addr[0], addr[1], addr[2], addr[3], port[0] << 8 | port[1]);
  return buf;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A frame from the server: length field (with flags), 0, 1, source address and port, payload.
bytes make_frame(const uint8_t addr[4], const uint8_t port[2], const uint8_t* payload, size_t len,
                 uint8_t flags = 0) {
  uint16_t field = static_cast<uint16_t>(((len + kFrameHeader) << 4) | flags);
  const uint8_t head[] = {static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field & 0xFF), 0, 1,
                          addr[0], addr[1], addr[2], addr[3], port[0], port[1]};
  // Sized once and filled (growing a vector built from a list makes GCC 12 see a copy out of
  // bounds that is not there).
  bytes f(sizeof head + len);
  std::copy(head, head + sizeof head, f.begin());
  std::copy(payload, payload + len, f.begin() + sizeof head);
  return f;
}

int udp_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Replies that wait for their time (ping delay), kept per loop.
struct delayed_queue {
  std::multimap<clock_type::time_point, bytes> items;
  int timeout_ms(int idle_ms) const {
    if (items.empty()) return idle_ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(items.begin()->first - clock_type::now());
    return std::clamp(static_cast<int>(left.count()) + 1, 0, idle_ms);
  }
  // Sends what is due; returns how many went out.
  template <class F>
  int flush_due(F&& send) {
    int sent = 0;
    auto now = clock_type::now();
    while (!items.empty() && items.begin()->first <= now) {
      send(items.begin()->second);
      items.erase(items.begin());
      ++sent;
    }
    return sent;
  }
};

}  // namespace

struct accel_server::udp_side {
  accel_server& srv;
  int udp_fd = -1;
  int tcp_listen = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> dns_addr{0};  // the DNS server address last asked for (network order)
  std::thread udp_thread;
  std::thread accept_thread;
  std::mutex lock;
  std::vector<std::thread> tcp_threads;
  std::vector<int> tcp_fds;

  explicit udp_side(accel_server& s) : srv(s) {}

  void count_ping_replies(int n) {
    if (n <= 0) return;
    std::lock_guard l(srv.m_lock);
    srv.m_udp_stats.ping_replies += static_cast<uint64_t>(n);
  }

  // Handles one datagram or frame of a client. relay_header: it starts with the 16-byte header.
  // stream_conn_id: over TCP, the id that the stream's first frame carried (later frames carry
  // none). send: returns a frame to the client; up_fd: the client's socket towards destinations.
  // False when the stream can no longer be trusted (over TCP the connection is then closed).
  bool handle(bool over_tcp, bool relay_header, uint32_t stream_conn_id, const uint8_t* d, size_t n, int up_fd,
              const std::function<void(const bytes&)>& send, delayed_queue& later) {
    udp_record r;
    r.over_tcp = over_tcp;
    r.relay_header = relay_header;
    const size_t head = relay_header ? kRelayHeader : kFrameHeader;
    auto fail = [&](const std::string& what) {
      r.outcome = "error";
      {
        std::lock_guard l(srv.m_lock);
        srv.m_errors.push_back(std::string(over_tcp ? "relay tcp: " : "relay udp: ") + what);
      }
      srv.add_record(r);  // last, so that a waiter on the record sees the error too
      return false;
    };
    if (n < head) return fail("datagram of " + std::to_string(n) + " bytes");
    const uint8_t* h = d;
    if (relay_header) {
      std::memcpy(&r.conn_id, d + 1, 4);
      r.check_byte = d[5];
      h = d + 6;
    }
    r.length_field = static_cast<uint16_t>(h[0] << 8 | h[1]);
    r.ping = h[4] == 2 && h[5] == 0 && h[6] == 0 && h[7] == 0;
    r.dest = endpoint_of(h + 4, h + 8);
    r.payload.assign(d + head, d + n);
    if (relay_header && d[0] != 0x01) return fail("first byte " + std::to_string(d[0]));
    if (!relay_header) r.conn_id = stream_conn_id;  // a later frame of a TCP stream: the stream's id
    {
      int left = srv.m_reject_next.load();
      while (left > 0 && !srv.m_reject_next.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0 || !srv.conn_id_known(r.conn_id)) {
        // Over UDP the whole second byte is 2; over TCP the flag bits of a well-formed frame.
        static const uint8_t zero[4] = {};
        bytes f = make_frame(zero, zero, nullptr, 0, 2);
        if (!over_tcp) f[0] = 0, f[1] = 2;
        r.outcome = "rejected";
        {
          std::lock_guard l(srv.m_lock);
          ++srv.m_udp_stats.rejected;
        }
        srv.add_record(r);
        send(f);
        return true;
      }
    }
    if (relay_header) {
      if (d[5] != calc_connid_check_byte(r.conn_id))
        return fail("conn_id check byte " + std::to_string(d[5]) + ", expected " +
                    std::to_string(calc_connid_check_byte(r.conn_id)));
    }
    // A ping counts its whole size (the 6 relay bytes included) in the length field.
    size_t expected_len = r.ping && relay_header ? n : n - (relay_header ? 6 : 0);
    if ((r.length_field >> 4) != expected_len)
      return fail("length field " + std::to_string(r.length_field >> 4) + " for " + std::to_string(expected_len));
    if (r.length_field & 0x0F) return fail("flags " + std::to_string(r.length_field & 0x0F));
    if (h[2] != 0x00 || h[3] != 0x01) return fail("bytes 0x00 0x01 expected after the length field");

    if (r.ping) {
      {
        std::lock_guard l(srv.m_lock);
        ++srv.m_udp_stats.pings;
      }
      if (n < head + 8) return fail("ping without a time stamp");
      int drop = srv.m_ping_drop.load();
      while (drop > 0 && !srv.m_ping_drop.compare_exchange_weak(drop, drop - 1)) {
      }
      if (drop > 0) {
        r.outcome = "dropped";
        {
          std::lock_guard l(srv.m_lock);
          ++srv.m_udp_stats.pings_dropped;
        }
        srv.add_record(r);
        return true;
      }
      static const uint8_t ping_addr[4] = {2, 0, 0, 0};
      static const uint8_t no_port[2] = {0, 0};
      bytes reply = make_frame(ping_addr, no_port, d + head, 4);
      int delay = srv.m_ping_delay.load();
      if (delay > 0) {
        later.items.emplace(clock_type::now() + std::chrono::milliseconds(delay), std::move(reply));
        r.outcome = "delayed";  // counted as a reply once sent (flush_due)
        srv.add_record(r);
      } else {
        r.outcome = "echoed";
        {
          std::lock_guard l(srv.m_lock);
          ++srv.m_udp_stats.ping_replies;
        }
        srv.add_record(r);
        send(reply);
      }
      return true;
    }

    uint16_t dport = static_cast<uint16_t>(h[8] << 8 | h[9]);
    // With a DNS responder configured, the stand-in plays every DNS server: a query for any
    // address at port 53 goes to the responder, and its answer comes back from that address.
    const bool dns = dport == 53 && srv.m_opts.dns_port != 0;
    if (dns) {
      uint32_t asked;
      std::memcpy(&asked, h + 4, 4);
      dns_addr.store(asked);
    }
    uint32_t dest4;
    std::memcpy(&dest4, h + 4, 4);
    sockaddr_in routed{};
    const bool virtual_host = !dns && h[4] != 127 && nfapi::routes::map(srv.m_opts.routes, dest4, dport, routed);
    if (!dns && !virtual_host && srv.m_opts.loopback_only && h[4] != 127) {
      r.outcome = "refused";
      srv.add_record(r);
      return true;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (dns)
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
      std::memcpy(&to.sin_addr, h + 4, 4);
    to.sin_port = htons(dns ? srv.m_opts.dns_port : dport);
    if (virtual_host) to = routed;
    // Recorded and counted before it goes: whoever sees its effect also sees the record.
    r.outcome = "forwarded";
    {
      std::lock_guard l(srv.m_lock);
      ++srv.m_udp_stats.forwarded;
    }
    srv.add_record(r);
    ::sendto(up_fd, d + head, n - head, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return true;
  }

  // Reads every answer waiting on a client's upstream socket and returns it behind a frame header.
  void answers(int up_fd, const std::function<void(const bytes&)>& send) {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t got = ::recvfrom(up_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got < 0) return;
      uint16_t p = ntohs(from.sin_port);
      if (srv.m_opts.dns_port && p == srv.m_opts.dns_port && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        p = 53;
        from.sin_addr.s_addr = dns_addr.load();
      }
      // An answer of a routed loopback server comes from its virtual address.
      for (const auto& route : srv.m_opts.routes) {
        if (route.to_addr == from.sin_addr.s_addr && (route.to_port == 0 || route.to_port == p)) {
          from.sin_addr.s_addr = route.from_addr;
          if (route.from_port) p = route.from_port;
          break;
        }
      }
      uint8_t port[2] = {static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p & 0xFF)};
      {
        std::lock_guard l(srv.m_lock);
        ++srv.m_udp_stats.answers;
      }
      send(make_frame(reinterpret_cast<uint8_t*>(&from.sin_addr), port, buf, static_cast<size_t>(got)));
    }
  }

  void udp_loop() {
    std::map<uint64_t, std::pair<sockaddr_in, int>> clients;  // peer -> (address, upstream socket)
    delayed_queue later;  // ping replies carry their peer in front: 16 bytes of sockaddr_in
    uint8_t buf[65536];
    auto send_to = [&](const sockaddr_in& peer) {
      return [this, peer](const bytes& f) {
        ::sendto(udp_fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
      };
    };
    while (!stopping.load()) {
      std::vector<pollfd> p{{udp_fd, POLLIN, 0}};
      std::vector<uint64_t> keys;
      for (auto& [k, c] : clients) {
        p.push_back({c.second, POLLIN, 0});
        keys.push_back(k);
      }
      ::poll(p.data(), p.size(), later.timeout_ms(50));
      count_ping_replies(later.flush_due([&](const bytes& item) {
        sockaddr_in peer;
        std::memcpy(&peer, item.data(), sizeof peer);
        bytes f(item.begin() + sizeof peer, item.end());
        send_to(peer)(f);
      }));
      for (size_t i = 1; i < p.size(); ++i)
        if (p[i].revents) {
          auto& c = clients[keys[i - 1]];
          answers(c.second, send_to(c.first));
        }
      if (!(p[0].revents & POLLIN)) continue;
      for (;;) {
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        ssize_t got = ::recvfrom(udp_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &pl);
        if (got < 0) break;
        {
          std::lock_guard l(srv.m_lock);
          ++srv.m_udp_stats.datagrams;
        }
        uint64_t key = static_cast<uint64_t>(peer.sin_addr.s_addr) << 16 | peer.sin_port;
        auto it = clients.find(key);
        if (it == clients.end()) it = clients.emplace(key, std::make_pair(peer, udp_socket())).first;
        delayed_queue mine;
        handle(false, true, 0, buf, static_cast<size_t>(got), it->second.second, send_to(peer), mine);
        for (auto& [due, f] : mine.items) {
          bytes item(sizeof peer);
          std::memcpy(item.data(), &peer, sizeof peer);
          item.insert(item.end(), f.begin(), f.end());
          later.items.emplace(due, std::move(item));
        }
      }
    }
    for (auto& [k, c] : clients) ::close(c.second);
  }

  void tcp_client(int fd) {
    int up = udp_socket();
    std::mutex write_lock;
    bytes held;  // glued shape: a frame waiting for the next one
    clock_type::time_point held_since;
    auto send = [&](const bytes& f) {
      std::lock_guard l(write_lock);
      auto shape = static_cast<frame_shape>(srv.m_frame_shape.load());
      if (shape == frame_shape::glued) {
        if (held.empty()) {
          held = f;
          held_since = clock_type::now();
          return;
        }
        held.insert(held.end(), f.begin(), f.end());
        send_all(fd, held.data(), held.size());
        held.clear();
      } else if (shape == frame_shape::split && f.size() > 4) {
        send_all(fd, f.data(), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(srv.m_opts.delay_ms));
        send_all(fd, f.data() + 4, f.size() - 4);
      } else {
        send_all(fd, f.data(), f.size());
      }
    };
    auto flush_held = [&](bool force) {
      std::lock_guard l(write_lock);
      if (held.empty()) return;
      if (force || clock_type::now() - held_since >= std::chrono::milliseconds(srv.m_opts.delay_ms)) {
        send_all(fd, held.data(), held.size());
        held.clear();
      }
    };
    delayed_queue later;
    bytes buffer;
    bool first = true;
    uint32_t stream_conn_id = 0;  // from the first frame's relay header
    uint8_t buf[65536];
    while (!stopping.load()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      int wait = later.timeout_ms(held.empty() ? 50 : std::min(50, srv.m_opts.delay_ms));
      ::poll(p, 2, wait);
      count_ping_replies(later.flush_due(send));
      flush_held(false);
      if (p[1].revents) answers(up, send);
      if (!p[0].revents) continue;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      buffer.insert(buffer.end(), buf, buf + got);
      bool broken = false;
      size_t pos = 0;
      for (;;) {
        size_t head = first ? kRelayHeader : kFrameHeader;
        if (buffer.size() - pos < head) break;
        const uint8_t* h = buffer.data() + pos + (first ? 6 : 0);
        size_t frame_len = static_cast<size_t>(h[0] << 8 | h[1]) >> 4;
        if (frame_len < kFrameHeader) {
          udp_record r;
          r.over_tcp = true;
          r.relay_header = first;
          r.length_field = static_cast<uint16_t>(h[0] << 8 | h[1]);
          r.outcome = "error";
          {
            std::lock_guard l(srv.m_lock);
            srv.m_errors.push_back("relay tcp: length field " + std::to_string(frame_len));
          }
          srv.add_record(r);
          broken = true;
          break;
        }
        size_t total = frame_len + (first ? 6 : 0);
        if (buffer.size() - pos < total) break;
        {
          std::lock_guard l(srv.m_lock);
          ++srv.m_udp_stats.frames;
        }
        if (first) std::memcpy(&stream_conn_id, buffer.data() + pos + 1, 4);
        if (!handle(true, first, stream_conn_id, buffer.data() + pos, total, up, send, later)) {
          broken = true;
          break;
        }
        first = false;
        pos += total;
      }
      if (broken) break;
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    flush_held(true);
    ::shutdown(fd, SHUT_RDWR);
    ::close(up);
  }

  void accept_loop() {
    while (!stopping.load()) {
      pollfd p{tcp_listen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(tcp_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard l(srv.m_lock);
        ++srv.m_udp_stats.tcp_clients;
      }
      std::lock_guard l(lock);
      tcp_fds.push_back(fd);
      tcp_threads.emplace_back([this, fd] { tcp_client(fd); });
    }
  }
};

bool accel_server::start_udp() {
  auto u = std::make_shared<udp_side>(*this);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, m_opts.ip.c_str(), &a.sin_addr);
  // One port number for both transports: bind UDP on an ephemeral port, then TCP on the same.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int ufd = udp_socket();
    a.sin_port = 0;
    if (ufd < 0 || ::bind(ufd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (ufd >= 0) ::close(ufd);
      return false;
    }
    socklen_t len = sizeof a;
    getsockname(ufd, reinterpret_cast<sockaddr*>(&a), &len);
    int tfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (tfd >= 0 && ::bind(tfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tfd, 64) == 0) {
      u->udp_fd = ufd;
      u->tcp_listen = tfd;
      u->port = ntohs(a.sin_port);
      break;
    }
    if (tfd >= 0) ::close(tfd);
    ::close(ufd);
  }
  if (u->udp_fd < 0) return false;
  m_relay_port_bound = u->port;
  m_udp = u;
  u->udp_thread = std::thread([u] { u->udp_loop(); });
  u->accept_thread = std::thread([u] { u->accept_loop(); });
  return true;
}

void accel_server::stop_udp() {
  auto u = std::move(m_udp);
  if (!u) return;
  u->stopping = true;
  u->accept_thread.join();
  u->udp_thread.join();
  {
    std::lock_guard l(u->lock);
    for (int fd : u->tcp_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : u->tcp_threads) t.join();
  for (int fd : u->tcp_fds) ::close(fd);
  ::close(u->udp_fd);
  ::close(u->tcp_listen);
}

bool accel_server::conn_id_known(uint32_t conn_id) {
  std::lock_guard l(m_lock);
  return std::find(m_known_ids.begin(), m_known_ids.end(), conn_id) != m_known_ids.end();
}

void accel_server::forget_conn_id(uint32_t conn_id) {
  std::lock_guard l(m_lock);
  m_known_ids.erase(std::remove(m_known_ids.begin(), m_known_ids.end(), conn_id), m_known_ids.end());
}

void accel_server::add_record(udp_record r) {
  {
    std::lock_guard l(m_lock);
    m_udp_records.push_back(std::move(r));
  }
  m_cond.notify_all();
}

std::vector<udp_record> accel_server::udp_records() {
  std::lock_guard l(m_lock);
  return m_udp_records;
}

udp_counters accel_server::udp_stats() {
  std::lock_guard l(m_lock);
  return m_udp_stats;
}

bool accel_server::wait_udp_records(size_t count, int timeout_ms) {
  std::unique_lock l(m_lock);
  return m_cond.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return m_udp_records.size() >= count; });
}

}  // namespace accel_sim
