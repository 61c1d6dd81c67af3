// Benchmark of the relay engine's socket pools against a minimal epoll echo server written
// here (the physical floor of this machine). Prints figures; never fails on them.
//
//   relay_engine_bench [seconds per case, default 2] [pool workers, default max(CPUs, 2)]
//                      [--syscalls [N]] [--short [N]]
//
// Cases (loopback, plain POSIX clients driven by one epoll loop):
//   tcp bulk      1 connection, the client streams and reads back 64 KiB blocks: MB/s echoed
//   tcp pingpong  100 and 1000 connections x 64-byte round trips: round trips/s, p50 and p99 latency
//   udp echo      64 and 1200-byte datagrams, 64 in flight: datagrams/s echoed
// Options (anywhere after the positional ones):
//   --syscalls [N]  then re-runs itself under strace -c -f for N (2000) sequential 64-byte round
//                   trips through the pool alone, over TCP and over UDP, and prints the futex
//                   calls and the failed receives per round trip (the whole process, the
//                   client's own calls included);
//   --rtt-only tcp|udp N   only those N round trips (what --syscalls runs under strace);
//   --short [N]     N (10000) short TCP connections to the pool one after another (64 bytes
//                   echoed, closed): stalled ones, and the descriptors and pool links left
//                   behind, without and with two CPU hogs;
//   --close [N]     only this: N (1000) connections to the pool at once, each sending 256 KiB
//                   and reading nothing back, then all closed at once, three times: the time
//                   from the first close until the pool holds no link, and the pool's records
//                   (memory mapped, and records mapped from the system in the round);
//   --create [N] [--busy M] [--stream-kib K]  only this: M (1000) connections each streaming
//                   64 KiB blocks through a relay of the pool (an accepted link and its partner
//                   to an epoll echo), each replaced by a new one once K KiB (1024; 0: never)
//                   came back, then N (2000) links made at once by three threads as a connect
//                   decision makes them (tcp_create, set_attribute, tcp_connect to another
//                   epoll server): per link the time in tcp_create and in the whole set-up
//                   (mean, p99, max) and the part of it asleep (neither on the CPU nor waiting
//                   for one: waiting for a lock), links made per second, and the MB/s echoed
//                   meanwhile; then the same with no busy connection. The pool workers are the
//                   second positional argument, as for the other cases;
//   --udp-only      the UDP cases alone;  --bulk-only  the TCP bulk case alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_process.h"
#include "ustd/iocp.h"
#include "ustd/pool_detail.h"
#include "ustd/tcp_pool.h"
#include "ustd/thread.h"
#include "ustd/udp_pool.h"

namespace iocp = ustd::net::iocp;
using Clock = std::chrono::steady_clock;

namespace {

double g_seconds = 2.0;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

void nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---------------- the minimal epoll echo server ----------------

class EpollEchoServer {
 public:
  // TCP and UDP on ephemeral loopback ports, one thread.
  void start() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(tcp_, 1024);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int big = 8 << 20;
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    add(tcp_, EPOLLIN);
    add(udp_, EPOLLIN);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(tcp_);
    ::close(udp_);
    ::close(ep_);
    ::close(wake_);
  }
  uint16_t tcp_port() const { return port_of(tcp_); }
  uint16_t udp_port() const { return port_of(udp_); }

 private:
  struct Conn {
    int fd = -1;
    std::vector<char> pending;  // bytes not yet written back
  };
  void add(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void loop() {
    add(wake_, EPOLLIN);
    std::vector<char> buf(65536);
    epoll_event events[256];
    while (!stop_) {
      int n = ::epoll_wait(ep_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_) continue;
        if (fd == tcp_) {
          for (;;) {
            int c = ::accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            if (static_cast<size_t>(c) >= conns_.size()) conns_.resize(c + 1);
            conns_[c].fd = c;
            add(c, EPOLLIN | EPOLLOUT | EPOLLET);
          }
          continue;
        }
        if (fd == udp_) {
          for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t r = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (r < 0) break;
            ::sendto(udp_, buf.data(), static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), fl);
          }
          continue;
        }
        serve(conns_[fd], buf);
      }
    }
  }
  // Edge-triggered: read until EAGAIN, echo; keep what the socket did not take.
  void serve(Conn& c, std::vector<char>& buf) {
    if (!flush(c)) return;
    for (;;) {
      ssize_t r = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(c.fd);
        c.fd = -1;
        return;
      }
      if (r < 0) return;
      c.pending.insert(c.pending.end(), buf.data(), buf.data() + r);
      if (!flush(c)) return;
    }
  }
  bool flush(Conn& c) {
    while (!c.pending.empty()) {
      ssize_t w = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (w < 0) return false;
      c.pending.erase(c.pending.begin(), c.pending.begin() + w);
    }
    return true;
  }

  int ep_ = -1, tcp_ = -1, udp_ = -1, wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Conn> conns_;
};


// ---------------- the pool echo server ----------------

std::atomic<uint64_t> g_pool_recvs{0}, g_pool_recv_bytes{0};

struct PoolEchoServer {
  uint32_t listener = 0;
  uint16_t tcp_port = 0;
  void start() {
    iocp::iocp_init();
    iocp::tcp_callbacks cb;
    cb.on_recv = [](unsigned id, void* data, int len) {
      g_pool_recvs.fetch_add(1, std::memory_order_relaxed);
      g_pool_recv_bytes.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
      iocp::tcp_send(id, data, len);
    };
    listener = iocp::tcp_create("127.0.0.1", 0, cb);
    iocp::tcp_listen(listener);
    std::string ip;
    iocp::tcp::TcpPool::instance().local_address(listener, ip, tcp_port);
  }
  // A UDP link connected to the client's socket, echoing what it receives.
  uint16_t udp_echo_to(uint16_t client_port) {
    iocp::udp_callbacks cb;
    cb.on_data = [](unsigned id, void* data, int len, const std::string&, unsigned short) {
      iocp::udp_send(id, data, len);
    };
    uint32_t id = iocp::udp_create("127.0.0.1", 0, cb);
    iocp::udp::UdpPool::instance().set_recv_buffer(id, 8388608.0);
    iocp::udp_connect(id, "127.0.0.1", client_port);
    std::string ip;
    uint16_t port = 0;
    iocp::udp::UdpPool::instance().local_address(id, ip, port);
    return port;
  }
  void stop() { iocp::iocp_uninit(); }
};

// ---------------- clients ----------------

int tcp_client(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    perror("connect");
    exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Streams 64 KiB blocks and reads the echo back for g_seconds: echoed MB/s. At most 2 MiB
// are on their way at any time (neither server pushes back on a sender that outruns it).
double bulk(uint16_t port) {
  int fd = tcp_client(port);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> got_total{0};
  std::thread writer([&] {
    std::vector<char> block(65536, 'b');
    while (!stop) {
      if (sent.load() - got_total.load() > (2u << 20)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // no spinning client
        continue;
      }
      ssize_t w = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(g_seconds);
  uint64_t at_end = 0;
  double secs = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
    got_total = got;
    if (!stop && Clock::now() >= end) {
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      at_end = got;
      stop = true;
    }
  }
  writer.join();
  ::close(fd);
  return at_end / secs / 1e6;
}

struct PingPongResult {
  double per_second;
  double p50_us;
  double p99_us;
};

// Connections of the many-connection row.
constexpr int kManyConnections = 1000;

// 100 connections (or `connections`), each with one 64-byte message in flight, driven by one
// epoll loop.
PingPongResult pingpong(uint16_t port, int connections = 100) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<Clock::time_point> sent_at(connections);
  std::vector<int> have(connections, 0);
  char msg[64];
  memset(msg, 'p', sizeof(msg));
  for (int i = 0; i < connections; ++i) {
    int fd = tcp_client(port);
    nonblocking(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  std::vector<float> samples;
  samples.reserve(4 << 20);
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(g_seconds);
  for (int i = 0; i < connections; ++i) {
    sent_at[i] = Clock::now();
    ::send(fds[i], msg, sizeof(msg), MSG_NOSIGNAL);
  }
  char buf[4096];
  uint64_t trips = 0;
  epoll_event events[128];
  Clock::time_point now = Clock::now();
  while (now < end) {
    int n = ::epoll_wait(ep, events, 128, 1000);
    now = Clock::now();
    for (int k = 0; k < n; ++k) {
      int i = static_cast<int>(events[k].data.u32);
      ssize_t r = ::recv(fds[i], buf, sizeof(buf), 0);
      if (r <= 0) continue;
      have[i] += static_cast<int>(r);
      while (have[i] >= 64) {
        have[i] -= 64;
        samples.push_back(std::chrono::duration<float, std::micro>(now - sent_at[i]).count());
        ++trips;
        sent_at[i] = now;
        ::send(fds[i], msg, sizeof(msg), MSG_NOSIGNAL);
      }
    }
  }
  double secs = std::chrono::duration<double>(now - t0).count();
  for (int fd : fds) ::close(fd);
  ::close(ep);
  std::sort(samples.begin(), samples.end());
  PingPongResult res{trips / secs, 0, 0};
  if (!samples.empty()) {
    res.p50_us = samples[samples.size() / 2];
    res.p99_us = samples[samples.size() * 99 / 100];
  }
  return res;
}

// UDP: `window` datagrams in flight from one socket; every echo sends the next one. Lost
// datagrams are replaced after 50 ms of silence. Returns echoed datagrams per second.
double udp_echo(int fd, uint16_t server_port, size_t size, int window = 64) {
  sockaddr_in to = loopback(server_port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  std::vector<char> msg(size, 'u');
  std::vector<char> buf(65536);
  for (int i = 0; i < window; ++i) ::send(fd, msg.data(), msg.size(), 0);
  uint64_t echoed = 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(g_seconds);
  timeval tv{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Clock::time_point now = t0;
  while (now < end) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    now = Clock::now();
    if (r < 0) {  // lost ones: refill the window
      for (int i = 0; i < window; ++i) ::send(fd, msg.data(), msg.size(), 0);
      continue;
    }
    ++echoed;
    ::send(fd, msg.data(), msg.size(), 0);
  }
  return echoed / std::chrono::duration<double>(now - t0).count();
}

int udp_client_socket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  *port = port_of(fd);
  return fd;
}

// `count` sequential 64-byte round trips on one connection (TCP) or one socket (UDP) to the
// pool's echo: what the strace child of --syscalls measures.
void rtt_only(PoolEchoServer& pool, bool udp, int count) {
  char msg[64], back[64];
  memset(msg, 'r', sizeof(msg));
  if (udp) {
    uint16_t cport;
    int fd = udp_client_socket(&cport);
    sockaddr_in to = loopback(pool.udp_echo_to(cport));
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    for (int i = 0; i < count; ++i) {
      ::send(fd, msg, sizeof(msg), 0);
      if (::recv(fd, back, sizeof(back), 0) != 64) break;
    }
    ::close(fd);
    return;
  }
  int fd = tcp_client(pool.tcp_port);
  for (int i = 0; i < count; ++i) {
    ::send(fd, msg, sizeof(msg), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < 64) {
      ssize_t r = ::recv(fd, back + got, 64 - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < 64) break;
  }
  ::close(fd);
}

// Re-runs this program under strace -c -f for `count` round trips of one transport and prints
// the system calls per round trip.
void syscall_profile(const char* transport, int count) {
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
  bench::SyscallCounts c = bench::CountSyscalls({self, "--rtt-only", transport, std::to_string(count)});
  if (c.total == 0) {
    printf("system calls (%s): strace did not run (exit status %d)\n", transport, c.status);
    return;
  }
  double n = count;
  printf("%s 64-byte round trips (strace -c -f, %d round trips, whole process): futex %.2f, receive calls %.2f of "
         "which failed %.2f, all calls %.2f per round trip\n",
         transport, count, c.futex / n, c.recv_calls / n, c.failed_recv / n, c.total / n);
}

// `count` short connections to the pool's echo, one after another: 64 bytes echoed, then
// closed. A connection whose echo does not come within 5 s counts as stalled. Afterwards the
// pool gets up to 10 s to finish its closes, and what it still holds is printed.
void short_connections(PoolEchoServer& pool, int count, int hogs) {
  size_t fds_before = bench::OpenDescriptors();
  size_t links_before = iocp::tcp::TcpPool::instance().link_count();
  std::atomic<bool> stop{false};
  std::vector<std::thread> hog_threads;
  for (int i = 0; i < hogs; ++i)
    hog_threads.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  int stalled = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = tcp_client(pool.tcp_port);
    char msg[64], back[64];
    memset(msg, 's', sizeof(msg));
    ::send(fd, msg, sizeof(msg), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < 64) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t r = ::recv(fd, back + got, 64 - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < 64) ++stalled;
    ::close(fd);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : hog_threads) t.join();
  for (int i = 0; i < 1000; ++i) {
    if (iocp::tcp::TcpPool::instance().link_count() <= links_before && bench::OpenDescriptors() <= fds_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  long fds_left = static_cast<long>(bench::OpenDescriptors()) - static_cast<long>(fds_before);
  long links_left = static_cast<long>(iocp::tcp::TcpPool::instance().link_count()) - static_cast<long>(links_before);
  printf("short x%-6d hogs %d  %8.1f conn/s  stalled %d  descriptors left %ld  pool links left %ld\n", count, hogs,
         count / seconds, stalled, fds_left, links_left);
}

// `count` connections to the pool's echo at once, each sending `per_link` bytes and reading
// nothing back (a small receive buffer), so that the pool holds each link's echo in its send
// queue; then every connection is closed at once. Prints the time from the first close until
// the pool holds no link, the pool's record memory then and a little later, and how many
// records were mapped from the system in the round.
void close_storm(PoolEchoServer& pool, int count, size_t per_link) {
  using Records = iocp::detail::PageBacked;
  const size_t links_before = iocp::tcp::TcpPool::instance().link_count();
  const uint64_t bytes_before = g_pool_recv_bytes.load();
  const uint64_t made_before = Records::mappings_made();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a = loopback(pool.tcp_port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      perror("connect");
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::vector<char> block(per_link, 'c');
  for (int fd : fds) {
    size_t sent = 0;
    while (sent < block.size()) {
      ssize_t w = ::send(fd, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
  }
  const uint64_t expected = bytes_before + fds.size() * per_link;
  for (int i = 0; i < 3000 && g_pool_recv_bytes.load() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double mapped_open = Records::mapped_bytes() / double(1 << 20);
  auto t0 = Clock::now();
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 30000 && iocp::tcp::TcpPool::instance().link_count() > links_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double mapped_idle = Records::mapped_bytes() / double(1 << 20);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  printf("close x%-5zu %7.3f s to no link   records MiB: open %6.1f  at no link %6.1f  3 s later %6.1f   "
         "records mapped this round %llu\n",
         fds.size(), seconds, mapped_open, mapped_idle, Records::mapped_bytes() / double(1 << 20),
         static_cast<unsigned long long>(Records::mappings_made() - made_before));
}

// A relay in the pool as the engine makes one for a redirected connection: each accepted link
// gets a link of its own to `target` (the acceleration server's place), partnered with it for
// back-pressure, and each side's blocks are sent on by the other.
struct PoolRelay {
  uint32_t listener = 0;
  uint16_t port = 0;
  uint16_t target = 0;
  void start(uint16_t target_port) {
    target = target_port;
    iocp::tcp_callbacks cb;
    cb.on_accept = [this](unsigned, unsigned local) { accepted(local); };
    listener = iocp::tcp_create("127.0.0.1", 0, cb);
    iocp::tcp_listen(listener);
    std::string ip;
    iocp::tcp::TcpPool::instance().local_address(listener, ip, port);
  }
  void accepted(uint32_t local) {
    auto& pool = iocp::tcp::TcpPool::instance();
    pool.pause_recv(local, iocp::tcp::TcpPool::kPauseUser);  // until its way out is connected
    iocp::tcp_callbacks out;
    out.on_connect = [local](unsigned id, int result) {
      auto& pool = iocp::tcp::TcpPool::instance();
      if (result != 0) {
        pool.close(local);
        return;
      }
      pool.set_partner(local, id);
      pool.resume_recv(local, iocp::tcp::TcpPool::kPauseUser);
    };
    out.on_recv = [local](unsigned, void* data, int len) { iocp::tcp_send(local, data, len); };
    out.on_close = [local](unsigned) { iocp::tcp_close(local); };
    uint32_t outgoing = iocp::tcp_create("0.0.0.0", 0, out);
    iocp::tcp_callbacks in;
    in.on_recv = [outgoing](unsigned, void* data, int len) { iocp::tcp_send(outgoing, data, len); };
    in.on_close = [outgoing](unsigned) { iocp::tcp_close(outgoing); };
    pool.set_callbacks(local, in);
    if (!outgoing || !iocp::tcp_connect(outgoing, "127.0.0.1", target)) pool.close(local);
  }
};

// Streams on `count` connections to `port` from one epoll loop until stopped: each keeps at most
// 128 KiB unechoed, sending 64 KiB blocks and reading the echo back; with `per_connection`
// bytes, a connection whose bytes all came back is closed and a new one takes its place.
class BusyClients {
 public:
  void start(uint16_t port, int count, size_t per_connection = 0) {
    port_ = port;
    per_connection_ = per_connection;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(count);
    for (int i = 0; i < count; ++i) open(i);
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(ep_);
  }
  uint64_t echoed() const { return echoed_.load(std::memory_order_relaxed); }
  uint64_t replaced() const { return replaced_.load(std::memory_order_relaxed); }

 private:
  struct Conn {
    int fd = -1;
    size_t sent = 0, got = 0;
  };
  static constexpr size_t kWindow = 128 << 10;
  void open(int i) {
    Conn& c = conns_[i];
    c = Conn{tcp_client(port_), 0, 0};
    nonblocking(c.fd);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }
  void pump(int i, std::vector<char>& buf, const std::vector<char>& block) {
    Conn& c = conns_[i];
    for (;;) {
      ssize_t r = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      c.got += static_cast<size_t>(r);
      echoed_.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    }
    if (per_connection_ && c.got >= per_connection_) {
      ::close(c.fd);  // every byte came back: a new connection takes its place
      replaced_.fetch_add(1, std::memory_order_relaxed);
      open(i);
    }
    for (;;) {
      size_t n = block.size();
      if (per_connection_) n = std::min(n, per_connection_ - c.sent);
      if (n == 0 || c.sent - c.got + n > kWindow) break;
      ssize_t w = ::send(c.fd, block.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      c.sent += static_cast<size_t>(w);
    }
  }
  void loop() {
    std::vector<char> buf(1 << 20), block(65536, 'm');
    for (size_t i = 0; i < conns_.size(); ++i) pump(static_cast<int>(i), buf, block);
    epoll_event events[256];
    while (!stop_) {
      int n = ::epoll_wait(ep_, events, 256, 100);
      for (int k = 0; k < n; ++k) pump(static_cast<int>(events[k].data.u32), buf, block);
    }
  }
  uint16_t port_ = 0;
  size_t per_connection_ = 0;
  int ep_ = -1;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> echoed_{0}, replaced_{0};
  std::thread thread_;
};

// The calling thread's time on the CPU (its CPU clock) and waiting for one (runnable, on a run
// queue: /proc/thread-self/schedstat, an open descriptor of this thread's), in us. What a call
// took beyond both, the thread slept: it waited for a lock (or for the system).
double thread_cpu_us() {
  timespec cpu{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return cpu.tv_sec * 1e6 + cpu.tv_nsec / 1e3;
}
double thread_queued_us(int fd) {
  char text[128] = {};
  unsigned long long ran = 0, queued = 0;
  if (::pread(fd, text, sizeof text - 1, 0) > 0 && sscanf(text, "%llu %llu", &ran, &queued) == 2) return queued / 1e3;
  return 0;
}

struct Spread {
  double mean_us = 0, p99_us = 0, max_us = 0;
};
Spread spread_of(std::vector<double> us) {
  Spread s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  s.mean_us = sum / us.size();
  s.p99_us = us[us.size() * 99 / 100];
  s.max_us = us.back();
  return s;
}

// `count` links made at once by three threads, each as a connect decision makes its link to the
// acceleration server (created, keep-alive set, connected to `target`), while `busy` connections
// stream through `relay`, each replaced after `per_stream` bytes (0: never); the links are
// closed again afterwards.
void create_storm(PoolRelay& relay, uint16_t target, int count, int busy, size_t per_stream) {
  BusyClients clients;
  if (busy > 0) {
    clients.start(relay.port, busy, per_stream);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // let the streams get going
    uint64_t before = clients.echoed();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    printf("busy %5d  streaming: echo %7.1f MB/s\n", busy, (clients.echoed() - before) / 0.5 / 1e6);
  }
  constexpr int kThreads = 3;
  std::vector<double> create_us(count), setup_us(count), create_cpu_us(count), create_slept_us(count),
      setup_slept_us(count);
  std::vector<uint32_t> ids(count);
  std::atomic<int> next{0};
  std::atomic<int> connected{0};
  iocp::tcp_callbacks cb;
  cb.on_connect = [&connected](unsigned, int result) {
    if (result == 0) connected.fetch_add(1);
  };
  uint64_t echoed0 = clients.echoed(), replaced0 = clients.replaced();
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      int times = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
      for (int i; (i = next.fetch_add(1)) < count;) {
        double queued = thread_queued_us(times), cpu = thread_cpu_us();
        auto a = Clock::now();
        uint32_t id = iocp::tcp_create("0.0.0.0", 0, cb);
        auto b = Clock::now();
        double cpu_b = thread_cpu_us(), queued_b = thread_queued_us(times);
        create_cpu_us[i] = cpu_b - cpu;
        create_slept_us[i] = std::max(0.0, std::chrono::duration<double, std::micro>(b - a).count() -
                                               create_cpu_us[i] - (queued_b - queued));
        cpu = thread_cpu_us();
        auto b2 = Clock::now();
        if (id) {
          iocp::tcp::TcpPool::instance().set_attribute(id, 2.0);
          iocp::tcp_connect(id, "127.0.0.1", target);
        }
        auto c = Clock::now();
        double rest_cpu = thread_cpu_us() - cpu, rest_queued = thread_queued_us(times) - queued_b;
        setup_slept_us[i] = create_slept_us[i] +
                            std::max(0.0, std::chrono::duration<double, std::micro>(c - b2).count() - rest_cpu - rest_queued);
        ids[i] = id;
        create_us[i] = std::chrono::duration<double, std::micro>(b - a).count();
        setup_us[i] = std::chrono::duration<double, std::micro>(c - a).count();
      }
      ::close(times);
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double mbs = (clients.echoed() - echoed0) / seconds / 1e6;
  uint64_t replaced = clients.replaced() - replaced0;
  for (int i = 0; i < 2000 && connected.load() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Spread c = spread_of(create_us), s = spread_of(setup_us), cpu = spread_of(create_cpu_us),
         slept = spread_of(create_slept_us), setup_slept = spread_of(setup_slept_us);
  printf("busy %5d  %5d links: tcp_create us mean %7.1f p99 %7.1f max %8.1f, of which on the CPU mean %5.1f, asleep "
         "mean %6.1f p99 %7.1f max %8.1f | whole set-up us mean %7.1f p99 %7.1f max %8.1f, asleep mean %6.1f p99 %7.1f "
         "| %6.0f links/s, %d connected, echo %6.1f MB/s and %llu streams replaced meanwhile\n",
         busy, count, c.mean_us, c.p99_us, c.max_us, cpu.mean_us, slept.mean_us, slept.p99_us, slept.max_us,
         s.mean_us, s.p99_us, s.max_us, setup_slept.mean_us, setup_slept.p99_us, count / seconds, connected.load(),
         mbs, static_cast<unsigned long long>(replaced));
  for (uint32_t id : ids)
    if (id) iocp::tcp::TcpPool::instance().abort(id);
  if (busy > 0) clients.stop();
  // The next round starts with the listeners alone.
  for (int i = 0; i < 2000 && iocp::tcp::TcpPool::instance().link_count() > 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  // Options anywhere; the positional arguments keep their places.
  int syscalls = 0, short_count = 0, rtt_count = 0, close_count = 0, create_count = 0, busy_count = 1000;
  int stream_kib = 1024;
  bool udp_only = false;   // --udp-only: the UDP cases alone (for profiling them)
  bool bulk_only = false;  // --bulk-only: the TCP bulk case alone
  std::string rtt_transport;
  {
    static std::vector<char*> positional;
    positional = {argv[0]};
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto number = [&](int fallback) {
        if (i + 1 < argc && isdigit(static_cast<unsigned char>(argv[i + 1][0]))) return atoi(argv[++i]);
        return fallback;
      };
      if (a == "--syscalls") {
        syscalls = number(2000);
      } else if (a == "--udp-only") {
        udp_only = true;
      } else if (a == "--bulk-only") {
        bulk_only = true;
      } else if (a == "--short") {
        short_count = number(10000);
      } else if (a == "--close") {
        close_count = number(1000);
      } else if (a == "--create") {
        create_count = number(2000);
      } else if (a == "--busy") {
        busy_count = number(1000);
      } else if (a == "--stream-kib") {
        stream_kib = number(1024);
      } else if (a == "--rtt-only" && i + 1 < argc) {
        rtt_transport = argv[++i];
        rtt_count = number(2000);
      } else {
        positional.push_back(argv[i]);
      }
    }
    argc = static_cast<int>(positional.size());
    positional.push_back(nullptr);
    argv = positional.data();
  }
  if (!rtt_transport.empty()) {
    iocp::set_log_callback(nullptr);
    PoolEchoServer pool;
    pool.start();
    rtt_only(pool, rtt_transport == "udp", rtt_count);
    pool.stop();
    return 0;
  }
  if (create_count > 0) {
    if (argc > 2) ustd::detail::set_processor_count_override(atoi(argv[2]));
    iocp::set_log_callback(nullptr);
    EpollEchoServer echo, server;  // the relays' echo; the new links' server (a thread of its own)
    echo.start();
    server.start();
    PoolEchoServer pool;
    pool.start();
    PoolRelay relay;
    relay.start(echo.tcp_port());
    printf("== %d links made at once by 3 threads while connections stream through relays of the pool (pool workers: "
           "%d)\n",
           create_count, iocp::detail::IoCompletionPort::instance().worker_count());
    create_storm(relay, server.tcp_port(), create_count, busy_count, static_cast<size_t>(stream_kib) << 10);
    create_storm(relay, server.tcp_port(), create_count, 0, 0);
    pool.stop();
    server.stop();
    echo.stop();
    return 0;
  }
  if (close_count > 0) {
    iocp::set_log_callback(nullptr);
    PoolEchoServer pool;
    pool.start();
    printf("== %d connections to the pool closed at once, 256 KiB queued on each (pool workers: %d)\n", close_count,
           iocp::detail::IoCompletionPort::instance().worker_count());
    for (int round = 0; round < 3; ++round) close_storm(pool, close_count, 256 << 10);
    pool.stop();
    return 0;
  }
  if (short_count > 0) {
    iocp::set_log_callback(nullptr);
    PoolEchoServer pool;
    pool.start();
    printf("== %d short connections to the pool, one after another (pool workers: %d)\n", short_count,
           iocp::detail::IoCompletionPort::instance().worker_count());
    short_connections(pool, short_count, 0);
    short_connections(pool, short_count, 2);
    pool.stop();
    if (syscalls > 0) {
      syscall_profile("tcp", syscalls);
      syscall_profile("udp", syscalls);
    }
    return 0;
  }
  if (argc > 1) g_seconds = atof(argv[1]);
  if (g_seconds <= 0) g_seconds = 2.0;
  // Optional worker count (default: the engine's own choice, max(CPUs, 2)).
  if (argc > 2) ustd::detail::set_processor_count_override(atoi(argv[2]));
  iocp::set_log_callback(nullptr);
  printf("relay engine benchmark, %.1f s per case, %u CPUs\n", g_seconds, std::thread::hardware_concurrency());

  EpollEchoServer floor;
  floor.start();
  PoolEchoServer pool;
  pool.start();
  printf("pool workers: %d\n\n", iocp::detail::IoCompletionPort::instance().worker_count());

  // Each case runs `rounds` times, alternating the two servers; the best figure of each side
  // is kept, which filters out moments when other work on the machine took the CPUs.
  const int rounds = 3;
  double bulk_floor = 0, bulk_pool = 0;
  PingPongResult pp_floor{0, 1e18, 1e18}, pp_pool{0, 1e18, 1e18};
  PingPongResult many_floor{0, 1e18, 1e18}, many_pool{0, 1e18, 1e18};
  auto better = [](PingPongResult& best, const PingPongResult& r) {
    best.per_second = std::max(best.per_second, r.per_second);
    best.p50_us = std::min(best.p50_us, r.p50_us);
    best.p99_us = std::min(best.p99_us, r.p99_us);
  };
  for (int r = 0; r < rounds && !udp_only; ++r) {
    bulk_floor = std::max(bulk_floor, bulk(floor.tcp_port()));
    uint64_t recvs0 = g_pool_recvs, bytes0 = g_pool_recv_bytes;
    bulk_pool = std::max(bulk_pool, bulk(pool.tcp_port));
    if (r == 0)
      printf("pool bulk: %.0f bytes per receive completion\n",
             double(g_pool_recv_bytes - bytes0) / double(std::max<uint64_t>(1, g_pool_recvs - recvs0)));
    if (bulk_only) continue;
    better(pp_floor, pingpong(floor.tcp_port()));
    better(pp_pool, pingpong(pool.tcp_port));
    better(many_floor, pingpong(floor.tcp_port(), kManyConnections));
    better(many_pool, pingpong(pool.tcp_port, kManyConnections));
  }
  printf("%-28s %12s %12s %8s\n", "case (best of 3)", "epoll", "pool", "ratio");
  if (!udp_only)
    printf("%-28s %12.1f %12.1f %8.2f\n", "tcp bulk 1 conn (MB/s)", bulk_floor, bulk_pool, bulk_floor / bulk_pool);
  if (!udp_only && !bulk_only) {
    printf("%-28s %12.0f %12.0f %8.2f\n", "tcp 100x64B round trips/s", pp_floor.per_second, pp_pool.per_second,
           pp_floor.per_second / pp_pool.per_second);
    printf("%-28s %12.1f %12.1f %8.2f\n", "  p50 latency (us)", pp_floor.p50_us, pp_pool.p50_us, pp_pool.p50_us / pp_floor.p50_us);
    printf("%-28s %12.1f %12.1f %8.2f\n", "  p99 latency (us)", pp_floor.p99_us, pp_pool.p99_us, pp_pool.p99_us / pp_floor.p99_us);
    printf("%-28s %12.0f %12.0f %8.2f\n", "tcp 1000x64B round trips/s", many_floor.per_second, many_pool.per_second,
           many_floor.per_second / many_pool.per_second);
    printf("%-28s %12.1f %12.1f %8.2f\n", "  p50 latency (us)", many_floor.p50_us, many_pool.p50_us,
           many_pool.p50_us / many_floor.p50_us);
    printf("%-28s %12.1f %12.1f %8.2f\n", "  p99 latency (us)", many_floor.p99_us, many_pool.p99_us,
           many_pool.p99_us / many_floor.p99_us);
  }

  for (size_t size : {64, 1200}) {
    if (bulk_only) break;
    double u_floor = 0, u_pool = 0;
    for (int r = 0; r < rounds; ++r) {
      uint16_t cport;
      int cfd = udp_client_socket(&cport);
      u_floor = std::max(u_floor, udp_echo(cfd, floor.udp_port(), size));
      ::close(cfd);
      cfd = udp_client_socket(&cport);
      uint16_t pport = pool.udp_echo_to(cport);
      u_pool = std::max(u_pool, udp_echo(cfd, pport, size));
      ::close(cfd);
    }
    char label[64];
    snprintf(label, sizeof(label), "udp %zuB datagrams/s", size);
    printf("%-28s %12.0f %12.0f %8.2f\n", label, u_floor, u_pool, u_floor / u_pool);
  }
  pool.stop();
  floor.stop();
  printf("\nratio = epoll / pool for rates, pool / epoll for latencies (1.0 = as fast as the floor)\n");
  if (syscalls > 0) {
    printf("\n== System calls per round trip through the pool\n");
    syscall_profile("tcp", syscalls);
    syscall_profile("udp", syscalls);
  }
  return 0;
}
