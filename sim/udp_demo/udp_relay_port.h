// udp_relay_port: the relay port of an acceleration server on loopback, for the UDP demo and the
// UDP road benchmark. It takes the engine's relay datagrams on a UDP socket and, on the same port
// number, UDP carried over TCP; strips the relay header (16 bytes on the first datagram of a
// stream and on every UDP datagram that starts with 0x01, else the 10-byte frame header), sends
// the payload from a socket of its own to the address and port the header names, and returns
// what comes back as a frame from that address. Keep-alive pings (address 2.0.0.0) are answered
// at once with the ping's frame and time stamp, which is what the engine measures delay and loss
// from. `drop_pings` makes it answer none, to show loss.
//
//   udp_relay_port relay;
//   relay.start();                               // 127.0.0.1, ephemeral port: relay.port()
//   accel_sim::options{.relay_port = relay.port()} ...
//   relay.stop();                                // also done by the destructor
//
// Thread-safety: start/stop belong to the owner; the counters may be read from any thread.
// One thread serves UDP, one thread each TCP connection; all plain POSIX sockets.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace udp_demo {

// A server's sockets take a burst of datagrams without dropping any (the default buffer of a
// loopback socket overflows at a few hundred small datagrams), so what a burst loses is the
// engine's doing.
inline void roomy_receive_buffer(int fd) {
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

class udp_relay_port {
 public:
  udp_relay_port() = default;
  ~udp_relay_port() { stop(); }
  udp_relay_port(const udp_relay_port&) = delete;
  udp_relay_port& operator=(const udp_relay_port&) = delete;

  bool start() {
    if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
    m_up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_up < 0) return false;
    roomy_receive_buffer(m_up);
    // One port number for both transports: an ephemeral UDP port, then TCP on the same number,
    // which another program may hold already; then try another UDP port.
    for (int attempt = 0; attempt < 50 && m_listen < 0; ++attempt) {
      int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(0);
      socklen_t l = sizeof a;
      int one = 1;
      if (udp >= 0 && tcp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &l) == 0 &&
          ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
          ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp, 16) == 0) {
        m_udp = udp;
        m_listen = tcp;
        roomy_receive_buffer(m_udp);
        m_port = ntohs(a.sin_port);
        break;
      }
      if (udp >= 0) ::close(udp);
      if (tcp >= 0) ::close(tcp);
    }
    if (m_listen < 0) return false;
    sockaddr_in any = loopback(0);
    if (::bind(m_up, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    m_udp_thread = std::thread([this] { udp_loop(); });
    m_accept_thread = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    if (m_wake[1] >= 0) {
      m_stopping = true;
      char c = 1;
      (void)!::write(m_wake[1], &c, 1);
    }
    if (m_udp_thread.joinable()) m_udp_thread.join();
    if (m_accept_thread.joinable()) m_accept_thread.join();
    for (auto& t : m_tcp_threads) t.join();
    m_tcp_threads.clear();
    for (int* fd : {&m_udp, &m_up, &m_listen, &m_wake[0], &m_wake[1]})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }

  // Datagrams for `seen` go to `real`, and what `real` answers is framed as coming from `seen`
  // (e.g. an upstream DNS server at 192.0.2.53:53 played by a responder on an ephemeral port).
  // Call before start.
  void map_address(const sockaddr_in& seen, const sockaddr_in& real) {
    m_seen = seen;
    m_real = real;
    m_mapped = true;
  }

  uint16_t port() const { return m_port; }
  uint64_t datagrams() const { return m_datagrams.load(); }
  uint64_t pings() const { return m_pings.load(); }
  void drop_pings(bool drop) { m_drop_pings = drop; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // The 10-byte frame header the server puts before a datagram from addr:port (as they stand).
  void unmap(sockaddr_in& from) const {
    if (m_mapped && from.sin_addr.s_addr == m_real.sin_addr.s_addr && from.sin_port == m_real.sin_port) from = m_seen;
  }
  static void frame_header(uint8_t* h, size_t payload, const void* addr_net, const void* port_net) {
    uint16_t field = static_cast<uint16_t>((payload + 10) << 4);
    h[0] = static_cast<uint8_t>(field >> 8);
    h[1] = static_cast<uint8_t>(field & 0xFF);
    h[2] = 0;
    h[3] = 1;
    std::memcpy(h + 4, addr_net, 4);
    std::memcpy(h + 8, port_net, 2);
  }
  // One frame from the engine (header at f, `len` bytes in all). Sends its payload on `up`, or
  // for a ping fills `reply` with the answer. False for a frame too short to read.
  bool take_frame(const uint8_t* f, size_t len, int up, std::vector<uint8_t>& reply) {
    reply.clear();
    if (len < 10) return false;
    if (f[4] == 2 && f[5] == 0 && f[6] == 0 && f[7] == 0) {
      m_pings.fetch_add(1);
      if (!m_drop_pings) reply.assign(f, f + len);
      return true;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr.s_addr, f + 4, 4);
    std::memcpy(&to.sin_port, f + 8, 2);
    if (m_mapped && to.sin_addr.s_addr == m_seen.sin_addr.s_addr && to.sin_port == m_seen.sin_port) to = m_real;
    ::sendto(up, f + 10, len - 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    m_datagrams.fetch_add(1);
    return true;
  }

  void udp_loop() {
    std::vector<uint8_t> buf(70000), out(70000), reply;
    sockaddr_in engine{};
    bool have_engine = false;
    for (;;) {
      pollfd p[3] = {{m_udp, POLLIN, 0}, {m_up, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents || m_stopping) return;
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(m_udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n > 0) {
          engine = from;
          have_engine = true;
          size_t skip = buf[0] == 0x01 && n >= 16 ? 6 : 0;
          if (take_frame(buf.data() + skip, static_cast<size_t>(n) - skip, m_up, reply) && !reply.empty())
            ::sendto(m_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
      }
      if (p[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(m_up, out.data() + 10, out.size() - 10, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n >= 0 && have_engine && n <= 4085) {
          unmap(from);
          frame_header(out.data(), static_cast<size_t>(n), &from.sin_addr.s_addr, &from.sin_port);
          ::sendto(m_udp, out.data(), static_cast<size_t>(n) + 10, 0, reinterpret_cast<sockaddr*>(&engine),
                   sizeof engine);
        }
      }
    }
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents || m_stopping) return;
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      m_tcp_threads.emplace_back([this, fd] { tcp_loop(fd); });
    }
  }

  static bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void tcp_loop(int fd) {
    int up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    roomy_receive_buffer(up);
    sockaddr_in any = loopback(0);
    ::bind(up, reinterpret_cast<sockaddr*>(&any), sizeof any);
    std::vector<uint8_t> stream, out(70000), reply;
    bool first = true;
    for (;;) {
      pollfd p[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents || m_stopping) break;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        stream.insert(stream.end(), buf, buf + n);
        size_t pos = 0;
        bool broken = false;
        for (;;) {
          size_t head = first ? 6 : 0;
          if (stream.size() - pos < head + 10) break;
          const uint8_t* f = stream.data() + pos + head;
          size_t flen = static_cast<size_t>((f[0] << 8 | f[1]) >> 4);
          if (flen < 10) {
            broken = true;
            break;
          }
          if (stream.size() - pos < head + flen) break;
          take_frame(f, flen, up, reply);
          if (!reply.empty() && !write_all(fd, reply.data(), reply.size())) broken = true;
          pos += head + flen;
          first = false;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<long>(pos));
        if (broken) break;
      }
      if (p[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(up, out.data() + 10, 4085, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n >= 0) {
          unmap(from);
          frame_header(out.data(), static_cast<size_t>(n), &from.sin_addr.s_addr, &from.sin_port);
          if (!write_all(fd, out.data(), static_cast<size_t>(n) + 10)) break;
        }
      }
    }
    ::close(up);
    ::close(fd);
  }

  bool m_mapped = false;
  sockaddr_in m_seen{}, m_real{};
  int m_udp = -1, m_up = -1, m_listen = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_drop_pings{false};
  std::atomic<uint64_t> m_datagrams{0}, m_pings{0};
  std::thread m_udp_thread, m_accept_thread;
  std::list<std::thread> m_tcp_threads;  // only the accept thread adds; joined after it stopped
};

// A loopback UDP echo sink: every datagram goes back to its sender.
class udp_echo {
 public:
  ~udp_echo() { stop(); }
  bool start() {
    if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    roomy_receive_buffer(m_fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t l = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
    m_addr = a;
    m_thread = std::thread([this] {
      uint8_t buf[65536];
      for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) {
          ::sendto(m_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
          m_count.fetch_add(1);
        }
      }
    });
    return true;
  }
  void stop() {
    if (m_wake[1] >= 0) {
      char c = 1;
      (void)!::write(m_wake[1], &c, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
  const sockaddr_in& addr() const { return m_addr; }
  uint64_t count() const { return m_count.load(); }

 private:
  int m_fd = -1;
  int m_wake[2] = {-1, -1};
  sockaddr_in m_addr{};
  std::thread m_thread;
  std::atomic<uint64_t> m_count{0};
};

}  // namespace udp_demo
