// A packet filter that does not behave, for the hook's tests: the filter's side of the hook
// socket (nf_hook_protocol.h) run in the test, each connection read on a thread of its own.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datagram_pattern.h"
#include "nf_hook_protocol.h"

namespace hook_test {

namespace hook = nfapi::hook;

// A stand-in for the filter's side of the hook socket, written from the protocol alone: one that
// stalls, one that dies in the middle of a request, one that holds one request while it answers
// the others, or one that answers everything; any of them may hold its greetings' replies for a
// while; one that answers everything may deliver the datagrams a program's sends ask for, each
// before the send's reply; or one that holds every connect's decision for a while. It counts the
// connections it accepted from each process.
class fake_filter {
 public:
  enum class mode {
    stall,       // takes every request, answers none
    die,         // at the first request that wants a reply, closes everything
    hold_first,  // holds the first request that wants a reply; answers the others (see answer())
    answer_all,  // answers every request (see answer())
  };

  fake_filter(std::string path, mode m) : m_path(std::move(path)), m_mode(m) {}
  ~fake_filter() { stop(); }

  bool start() {
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path());
    m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, m_path.c_str(), sizeof a.sun_path - 1);
    unlink(m_path.c_str());  // an earlier case's
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 64) != 0) return false;
    if (pipe2(m_wake, O_CLOEXEC) != 0 || pipe2(m_die, O_CLOEXEC) != 0) return false;
    m_acceptor = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    if (!m_acceptor.joinable()) return;
    (void)!write(m_wake[1], "x", 1);
    m_acceptor.join();
    for (auto& t : m_readers) t.join();
    m_readers.clear();
    std::lock_guard g(m_lock);
    for (int f : m_connections)
      if (f >= 0) close(f);
    m_connections.clear();
    for (int f : {m_listen, m_wake[0], m_wake[1], m_die[0], m_die[1], m_delivery})
      if (f >= 0) close(f);
    m_listen = m_wake[0] = m_wake[1] = m_die[0] = m_die[1] = m_delivery = -1;
  }

  // hold_first: true once the held request has come.
  bool wait_held(int timeout_ms = 60000) {
    std::unique_lock g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_held_fd >= 0; });
  }

  // hold_first: the held request gets its answer now: ENETUNREACH, or with `pass` the answer any
  // other request gets (answer()).
  void release(bool pass = false) {
    std::lock_guard g(m_lock);
    if (m_held_fd < 0) return;
    hook::reply rp;
    if (pass) {
      rp = answer(m_held);
    } else {
      rp.error = ENETUNREACH;
      rp.seq = m_held.seq;
    }
    send(m_held_fd, &rp, sizeof rp, MSG_NOSIGNAL);
  }

  // From now on every connect's decision is held until release_connects().
  void hold_connects() {
    std::lock_guard g(m_lock);
    m_hold_connects = true;
  }

  // The held connects get the answer any other gets (answer()) now, and later ones at once. For
  // each, its id and whether the reply reached the program's connection.
  std::vector<std::pair<uint64_t, bool>> release_connects() {
    std::lock_guard g(m_lock);
    m_hold_connects = false;
    std::vector<std::pair<uint64_t, bool>> out;
    for (const auto& [fd, rq] : m_held_connects) {
      hook::reply rp = answer(rq);
      out.emplace_back(rp.id, send(fd, &rp, sizeof rp, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof rp);
    }
    m_held_connects.clear();
    return out;
  }

  // Whether a notice of `op` about the connection `id` came, waiting up to `timeout_ms` for it.
  bool wait_notice_about(uint32_t op, uint64_t id, int timeout_ms = 60000) {
    std::unique_lock g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_notice_ids[op].count(id) > 0; });
  }

  // answer_all, called before start(): a UDP send of "<n>@<port>" gets an n-byte datagram
  // (datagram_pattern) from 198.51.100.7:<port>, one of "<count>x<n>[;<n>...]@<port>" `count` of
  // them back to back, the i-th of the i-th size in turn from <port> + i; each is delivered to the
  // sending socket as the filter delivers (the socket's secret in the header, from the delivery
  // address), all before the send's reply. The reply to a socket's first send comes `hold_ms`
  // after its datagrams.
  bool deliver_first(int hold_ms) {
    m_delivery = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (m_delivery < 0 || bind(m_delivery, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(m_delivery, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return false;
    m_delivery_at = at;
    m_hold_ms = hold_ms;
    return true;
  }

  // From now on greetings get their replies only at release_greetings().
  void hold_greetings() {
    std::lock_guard g(m_lock);
    m_hold_greetings = true;
  }

  // The held greetings are answered now, and later ones at once.
  void release_greetings() {
    std::lock_guard g(m_lock);
    m_hold_greetings = false;
    for (const auto& [fd, seq] : m_held_greetings) {
      hook::reply rp;
      rp.seq = seq;
      send(fd, &rp, sizeof rp, MSG_NOSIGNAL);
    }
    m_held_greetings.clear();
  }

  // Connections accepted from the process `pid` so far, waiting up to `timeout_ms` for `n`.
  int wait_connections(pid_t pid, int n, int timeout_ms = 60000) {
    std::unique_lock g(m_lock);
    m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_accepted[pid] >= n; });
    return m_accepted[pid];
  }

  // Connects are let through to 127.0.0.1:`port` from now on (0: to where they asked).
  void connects_to(uint16_t port) {
    std::lock_guard g(m_lock);
    m_connect_port = port;
  }

  // From now on it answers nothing, as a filter that stopped (requests are still taken).
  void freeze() {
    std::lock_guard g(m_lock);
    m_frozen = true;
  }

  // hold_first: greetings answered since the held request came, waiting up to `timeout_ms` for `n`.
  int wait_greetings_while_held(int n, int timeout_ms = 60000) {
    std::unique_lock g(m_lock);
    m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_greetings_while_held >= n; });
    return m_greetings_while_held;
  }

  // Requests that want a reply, of `op`, taken so far, waiting up to `timeout_ms` for `n`.
  int wait_requests(uint32_t op, int n, int timeout_ms = 60000) {
    std::unique_lock g(m_lock);
    m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_requests[op] >= n; });
    return m_requests[op];
  }

  // Notices (requests without a reply) of `op` seen so far, waiting up to `timeout_ms` for `n`.
  int wait_notices(uint32_t op, int n, int timeout_ms = 60000) {
    std::unique_lock g(m_lock);
    m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_notices[op] >= n; });
    return m_notices[op];
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[3] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}, {m_die[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[1].revents) return;
      if (p[2].revents) {
        // Dead: nobody listens any more (the socket file stays, connects are refused).
        std::lock_guard g(m_lock);
        close(m_listen);
        m_listen = -1;
        return;
      }
      int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t clen = sizeof cred;
      getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &clen);
      std::lock_guard g(m_lock);
      ++m_accepted[cred.pid];
      m_changed.notify_all();
      m_connections.push_back(c);
      m_readers.emplace_back([this, c] { read_loop(c); });
    }
  }

  void read_loop(int fd) {
    std::vector<char> buf(sizeof(hook::request) + hook::kMaxData);
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        return;
      }
      if (n < static_cast<ssize_t>(sizeof(hook::request))) return;
      hook::request rq;
      std::memcpy(&rq, buf.data(), sizeof rq);
      std::unique_lock g(m_lock);
      if (rq.flags & hook::flag_no_reply) {
        ++m_notices[rq.op];
        m_notice_ids[rq.op].insert(rq.id);
        m_changed.notify_all();
        continue;
      }
      ++m_requests[rq.op];
      m_changed.notify_all();
      if (m_mode == mode::stall || m_frozen) continue;
      if (rq.op == hook::op_hello) {
        // The greeting of a process's held connection is answered (a stalled filter excepted):
        // what the modes do, they do to the calls.
        if (m_hold_greetings) {
          m_held_greetings.emplace_back(fd, rq.seq);
          continue;
        }
        hook::reply rp;
        rp.seq = rq.seq;
        send(fd, &rp, sizeof rp, MSG_NOSIGNAL);
        if (m_held_fd >= 0) ++m_greetings_while_held;
        continue;
      }
      if (m_mode == mode::die) {
        // Everything goes at once: every connection ends, and the listener.
        for (int f : m_connections) shutdown(f, SHUT_RDWR);
        (void)!write(m_die[1], "x", 1);
        return;
      }
      if (rq.op == hook::op_tcp_connect && m_hold_connects) {
        m_held_connects.emplace_back(fd, rq);
        m_changed.notify_all();
        continue;
      }
      if (m_mode == mode::hold_first && m_held_fd < 0) {
        m_held_fd = fd;
        m_held = rq;
        m_changed.notify_all();
        continue;
      }
      if (m_delivery >= 0 && rq.op == hook::op_udp_send) {
        const bool first = !m_secrets.count(rq.socket);
        hook::reply rp = deliver(rq, std::string(buf.data() + sizeof rq, static_cast<size_t>(n) - sizeof rq));
        if (first) {
          g.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(m_hold_ms));
          g.lock();
        }
        send(fd, &rp, sizeof rp, MSG_NOSIGNAL);
        continue;
      }
      hook::reply rp = answer(rq);
      send(fd, &rp, sizeof rp, MSG_NOSIGNAL);
    }
  }

  // The filter's 28-byte form of an IPv4 address (family 2, port, address) and back.
  static void to_form(const sockaddr_in& a, uint8_t out[hook::kAddressLength]) {
    std::memset(out, 0, hook::kAddressLength);
    uint16_t family = 2;
    std::memcpy(out, &family, 2);
    std::memcpy(out + 2, &a.sin_port, 2);
    std::memcpy(out + 4, &a.sin_addr, 4);
  }
  static sockaddr_in from_form(const uint8_t* a) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    std::memcpy(&out.sin_port, a + 2, 2);
    std::memcpy(&out.sin_addr, a + 4, 4);
    return out;
  }

  // deliver_first: the datagrams `ask` asks for, delivered to the socket `rq` names; the reply for
  // them. Under m_lock.
  hook::reply deliver(const hook::request& rq, const std::string& ask) {
    uint64_t& secret = m_secrets[rq.socket];
    if (!secret) secret = 0x9E3779B97F4A7C15ULL ^ rq.socket;
    size_t at = ask.find('@'), times = ask.find('x');
    const uint16_t port = at == std::string::npos ? 7001 : static_cast<uint16_t>(std::stoul(ask.substr(at + 1)));
    std::vector<size_t> sizes;
    size_t count = 1;
    if (times == std::string::npos) {
      sizes.push_back(std::stoul(ask.substr(0, at)));
    } else {
      count = std::stoul(ask.substr(0, times));
      for (size_t from = times + 1; from < at;) {
        size_t semi = std::min(ask.find(';', from), at);
        sizes.push_back(std::stoul(ask.substr(from, semi - from)));
        from = semi + 1;
      }
    }
    const sockaddr_in program = from_form(rq.local);
    for (size_t i = 0; i < count; ++i) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_port = htons(static_cast<uint16_t>(port + i));
      inet_pton(AF_INET, "198.51.100.7", &source.sin_addr);
      std::string d(hook::kDeliveryHeader, '\0');
      std::memcpy(d.data(), hook::kDeliveryMarker, 4);
      to_form(source, reinterpret_cast<uint8_t*>(d.data() + hook::kDeliverySourceAt));
      std::memcpy(d.data() + hook::kDeliverySecretAt, &secret, sizeof secret);
      d += datagram_pattern(sizes[i % sizes.size()]);
      sendto(m_delivery, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&program), sizeof program);
    }
    hook::reply rp;
    rp.seq = rq.seq;
    rp.secret = secret;
    to_form(m_delivery_at, rp.target);
    return rp;
  }

  // A connect is let through to where it asked, or to 127.0.0.1 at the port connects_to() named
  // (watched, so its close is told); anything else is unreachable. Under m_lock.
  hook::reply answer(const hook::request& rq) const {
    hook::reply rp;
    rp.seq = rq.seq;
    if (rq.op == hook::op_tcp_connect) {
      rp.filtered = 1;
      rp.id = rq.seq + 1000;
      std::memcpy(rp.target, rq.remote, sizeof rp.target);
      if (m_connect_port) {
        uint16_t family = 2;  // the filter's AF_INET
        uint16_t port = htons(m_connect_port);
        uint32_t loopback = htonl(INADDR_LOOPBACK);
        std::memset(rp.target, 0, sizeof rp.target);
        std::memcpy(rp.target, &family, 2);
        std::memcpy(rp.target + 2, &port, 2);
        std::memcpy(rp.target + 4, &loopback, 4);
      }
    } else {
      rp.error = ENETUNREACH;
    }
    return rp;
  }

  std::string m_path;
  mode m_mode;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  int m_die[2] = {-1, -1};
  std::thread m_acceptor;
  std::vector<std::thread> m_readers;  // joined by stop(), after the acceptor
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<int> m_connections;
  int m_held_fd = -1;
  hook::request m_held{};
  int m_greetings_while_held = 0;
  bool m_frozen = false;
  bool m_hold_greetings = false;
  std::vector<std::pair<int, uint64_t>> m_held_greetings;  // connection, greeting's seq
  std::map<pid_t, int> m_accepted;  // connections, by the peer's process id
  uint16_t m_connect_port = 0;
  std::map<uint32_t, int> m_notices;
  std::map<uint32_t, std::set<uint64_t>> m_notice_ids;  // by op, the ids the notices named
  bool m_hold_connects = false;
  std::vector<std::pair<int, hook::request>> m_held_connects;  // connection, request
  std::map<uint32_t, int> m_requests;  // that want a reply
  int m_delivery = -1;                 // deliver_first: the delivery address's socket
  sockaddr_in m_delivery_at{};
  int m_hold_ms = 0;
  std::map<uint64_t, uint64_t> m_secrets;  // by the hook's socket name
};

}  // namespace hook_test
