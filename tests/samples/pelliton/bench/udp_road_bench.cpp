// Benchmark of the UDP road and the DNS side over loopback. Figures only; it never fails on them.
//   udp     a game's UDP echo round trip through the whole path (the interception hands the
//           datagram to the engine, sockudp or sockudp_over_tcp, the relay port, the echo sink,
//           back through the engine and the packet filter's delivery to the game socket), p50
//           and p99, against the game's direct round trip to the same sink; then datagrams per
//           second per endpoint at 64 and 1200 bytes, a window of datagrams in flight. Also the
//           game speaking the relay protocol straight to the relay port (no engine), so that
//           what the engine adds can be told from what the relay hop itself costs (round trips,
//           and datagrams per second with the same window). The "interleaved" rows time the
//           three paths' round trips in turn, so that the engine's and the relay hop's additions
//           are taken under the same load, and print their ratio.
//   dns     latency of a query answered locally (hosts entry, cached answer) and of one relayed
//           to the upstream DNS responder; the answer is read from the game socket.
//   soak    10,000 answers a minute (hosts, cached and relayed names in turn; relayed names
//           expire from the cache, so they are relayed again) with the resident memory
//           (VmRSS of /proc/self/status) at the start, every minute and at the end.
//
//   scripts/build build/rel "" udp_road_bench
//   build/rel/bin/udp_road_bench [udp] [dns] [soak] [--soak-minutes N] [--count N]
// With no part named, all three run; the soak lasts 10 minutes unless told otherwise.
// --engine-only: of the UDP part only the engine's 64-byte round trips over UDP (for a profiler);
// --engine-size N: of N bytes instead; --engine-over-tcp: the same round trips over TCP;
// --engine-rate: the engine's rate row instead of its round trips.
// --syscalls: after the UDP part, the system calls per engine round trip (strace -c -f of a
// --engine-only run of this program): futex calls, receive calls and failed receives.
// The UDP part also sends a burst of 300 numbered datagrams through the engine and prints how
// many come back out of order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../../sim/udp_demo/udp_relay_port.h"
#include "../../../support/bench_process.h"
#include "accel_server.h"
#include "config.h"
#include "dns/message.h"
#include "dns_responder.h"
#include "dns_server.h"
#include "nf_capture.h"
#include "nfapi.h"
#include "process_rule.h"
#include "relay_protocol.h"
#include "server.h"
#include "server_mgr.h"
#include "sockudp_ex.h"
#include "ustd/iocp.h"
#include "ustd/logger.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

double us_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t).count();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Bytes the allocator hands out right now (small blocks in use plus mapped large ones): tells a
// leak (this grows) from the allocator keeping freed pages (only the resident size grows).
long heap_kib() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

struct percentiles {
  double p50 = 0, p99 = 0;
  size_t n = 0;
  double switches = 0;  // context switches of the whole process per round trip
};
percentiles summarize(std::vector<double> v) {
  percentiles p;
  p.n = v.size();
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return p;
}

// A game's UDP socket on loopback.
struct game_socket {
  int fd = -1;
  sockaddr_in addr{};
  game_socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t l = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~game_socket() { ::close(fd); }
  // One datagram, or -1 after timeout_ms.
  ssize_t recv(uint8_t* buf, size_t cap, int timeout_ms = 2000) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    return ::recv(fd, buf, cap, 0);
  }
};

// The engine on a fresh machine root with one acceleration server whose relay port is `relay`.
class engine {
 public:
  engine(uint16_t relay_port, bool over_tcp, const dns_config& dns = {}) {
    char tmpl[] = "/tmp/udp_road_bench_XXXXXX";
    m_root = mkdtemp(tmpl);
    setenv("KESTRUN_PLATFORM_ROOT", m_root.c_str(), 1);
    const bool verbose = std::getenv("RELAY_TEST_LOG") != nullptr;
    log_instance().output_bits = verbose ? 1 : 0;
    log_instance().level_mask = verbose ? 127 : 47;
    set_relay_mask(kDefaultRelayMask);
    m_ok = ustd::net::iocp::iocp_init();
    accel_sim::options o;
    o.relay_port = relay_port;
    o.expect_over_tcp = over_tcp;
    o.user = "bench";
    o.password = "1234567890123456";
    m_accel = std::make_unique<accel_sim::accel_server>(o);
    m_ok = m_ok && m_accel->start();
    server_config c;
    c.tag = "default";
    c.server_ip = "127.0.0.1";
    c.server_port = m_accel->port();
    c.name = o.user;
    c.password = o.password;
    if (over_tcp) c.encry = "over_tcp";
    server_mgr_timing t;
    t.assoc_check_seconds = 5;
    t.assoc_retry_seconds = 5;
    m_mgr = std::make_shared<server_mgr>(t);
    m_ok = m_ok && m_mgr->init({c}, {}, dns);
    config_mgr::instance().set_server_mgr(m_mgr);
    config_mgr::instance().set_proxy_demian({});
    process_rule_config rc;
    rc.name = "game";
    rc.process = {"game.exe"};
    rc.default_tag = "default";
    m_rule = std::make_shared<process_rule>(rc);
  }
  ~engine() {
    config_mgr::instance().set_server_mgr(nullptr);
    m_mgr->uninit();
    m_mgr.reset();
    ustd::net::iocp::iocp_uninit();
    m_accel->stop();
    nfapi::capture::reset();
    std::filesystem::remove_all(m_root);
  }
  bool ok() const { return m_ok; }
  server_mgr& mgr() { return *m_mgr; }
  const std::shared_ptr<process_rule>& rule() const { return m_rule; }

 private:
  std::string m_root;
  bool m_ok = false;
  std::unique_ptr<accel_sim::accel_server> m_accel;
  std::shared_ptr<server_mgr> m_mgr;
  std::shared_ptr<process_rule> m_rule;
};

// ---------------------------------------------------------------- UDP

percentiles direct_rtt(const udp_demo::udp_echo& echo, size_t size, int count) {
  game_socket g;
  bytes out(size, 'x'), in(65536);
  std::vector<double> v;
  v.reserve(static_cast<size_t>(count));
  long switches = 0;
  for (int i = 0; i < count + 200; ++i) {
    if (i == 200) switches = bench::ContextSwitches();
    auto t0 = clock_type::now();
    ::sendto(g.fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&echo.addr()), sizeof echo.addr());
    if (g.recv(in.data(), in.size()) < 0) continue;
    if (i >= 200) v.push_back(us_since(t0));
  }
  auto p = summarize(v);
  p.switches = static_cast<double>(bench::ContextSwitches() - switches) / count;
  return p;
}

// The game speaking the relay protocol itself to the relay port (UDP, or UDP over one TCP
// connection): the floor for any client of the relay port, without the engine.
percentiles relay_rtt(uint16_t relay_port, bool over_tcp, const sockaddr_in& dest, size_t size, int count) {
  int fd = ::socket(AF_INET, over_tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in rp = loopback(relay_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&rp), sizeof rp) != 0) {
    ::close(fd);
    return {};
  }
  if (over_tcp) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  bytes payload(size, 'z'), packet, in(70000);
  std::vector<double> v;
  long switches = 0;
  for (int i = 0; i < count + 200; ++i) {
    if (i == 200) switches = bench::ContextSwitches();
    // Over UDP every datagram carries the relay header; over TCP only the first frame does.
    relay_proto::make_udp_packet(!over_tcp || i == 0, 0x44332211, dest.sin_addr.s_addr, dest.sin_port,
                                 payload.data(), payload.size(), packet);
    auto t0 = clock_type::now();
    if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) break;
    size_t want = over_tcp ? size + 10 : 1, got = 0;
    bool ok = true;
    while (got < want) {
      pollfd p{fd, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::recv(fd, in.data() + got, in.size() - got, 0) : -1;
      if (n <= 0) {
        ok = false;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (ok && i >= 200) v.push_back(us_since(t0));
  }
  auto p = summarize(v);
  p.switches = static_cast<double>(bench::ContextSwitches() - switches) / count;
  ::close(fd);
  return p;
}

// The endpoint's relay socket for the echo sink, its game socket bound to the capture.
struct game_endpoint {
  uint64_t id;
  game_socket game;
  std::shared_ptr<sockudp_impl> sock;
};
std::unique_ptr<game_endpoint> open_endpoint(engine& e, uint64_t id, const sockaddr_in& dest) {
  auto ep = std::make_unique<game_endpoint>();
  ep->id = id;
  nfapi::capture::bind_endpoint(id, ep->game.addr);
  e.mgr().create_udp(id, ep->game.addr, e.rule());
  ep->sock = e.mgr().get_udp(id, dest, e.rule());
  return ep;
}

// The options the interception saw with the game's datagram (none set); the engine hands the
// answers back with them.
const nfapi::NF_UDP_OPTIONS* no_options() {
  alignas(8) static const uint8_t raw[16] = {};
  return reinterpret_cast<const nfapi::NF_UDP_OPTIONS*>(raw);
}

// The capture keeps a record of every post; it is emptied now and then so that it stays small.
void trim_capture(const game_endpoint& ep) {
  nfapi::capture::reset();
  nfapi::capture::bind_endpoint(ep.id, ep.game.addr);
}

percentiles engine_rtt(game_endpoint& ep, const sockaddr_in& dest, size_t size, int count, int* lost) {
  bytes out(size, 'x'), in(65536);
  std::vector<double> v;
  v.reserve(static_cast<size_t>(count));
  *lost = 0;
  long switches = 0;
  for (int i = 0; i < count + 200; ++i) {
    if (i == 200) switches = bench::ContextSwitches();
    if (i % 1000 == 0) trim_capture(ep);
    auto t0 = clock_type::now();
    ep.sock->recv_local_udp_data(dest, out.data(), static_cast<int>(out.size()), no_options());
    if (ep.game.recv(in.data(), in.size()) < 0) {
      ++*lost;
      continue;
    }
    if (i >= 200) v.push_back(us_since(t0));
  }
  auto p = summarize(v);
  p.switches = static_cast<double>(bench::ContextSwitches() - switches) / count;
  return p;
}

// The three paths' round trips in turn, in blocks of 50 (which path goes first changes every
// block), so that all three see the same machine: the load of a shared machine changes within
// seconds, and paths measured one after the other can differ by more than the relay hop costs.
// Prints each path's p50, what the relay hop alone and the engine add over direct, and the ratio.
void interleaved_rtt(const udp_demo::udp_echo& echo, uint16_t relay_port, bool over_tcp, game_endpoint& ep,
                     const sockaddr_in& dest, size_t size, int count) {
  game_socket direct;
  int relay = ::socket(AF_INET, over_tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in rp = loopback(relay_port);
  if (::connect(relay, reinterpret_cast<sockaddr*>(&rp), sizeof rp) != 0) {
    ::close(relay);
    return;
  }
  int one = 1;
  if (over_tcp) ::setsockopt(relay, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bytes out(size, 'i'), in(70000), packet;
  bool first_frame = true;
  // One round trip of path 0 (direct), 1 (relay port) or 2 (engine): microseconds, or -1.
  auto once = [&](int path) -> double {
    auto t0 = clock_type::now();
    if (path == 0) {
      ::sendto(direct.fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&echo.addr()),
               sizeof echo.addr());
      return direct.recv(in.data(), in.size()) < 0 ? -1 : us_since(t0);
    }
    if (path == 2) {
      ep.sock->recv_local_udp_data(dest, out.data(), static_cast<int>(out.size()), no_options());
      return ep.game.recv(in.data(), in.size()) < 0 ? -1 : us_since(t0);
    }
    relay_proto::make_udp_packet(!over_tcp || first_frame, 0x44332211, dest.sin_addr.s_addr, dest.sin_port,
                                 out.data(), out.size(), packet);
    first_frame = false;
    t0 = clock_type::now();
    if (::send(relay, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) return -1;
    size_t want = over_tcp ? size + 10 : 1, got = 0;
    while (got < want) {
      pollfd p{relay, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::recv(relay, in.data() + got, in.size() - got, 0) : -1;
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return us_since(t0);
  };
  std::vector<double> samples[3];
  const int block = 50;
  for (int b = 0; b * block < count + 200; ++b) {
    if (b % 10 == 0) trim_capture(ep);
    for (int k = 0; k < 3; ++k) {
      int path = (b + k) % 3;
      for (int i = 0; i < block; ++i) {
        double us = once(path);
        if (us >= 0 && b * block >= 200) samples[path].push_back(us);
      }
    }
  }
  ::close(relay);
  auto d = summarize(samples[0]), r = summarize(samples[1]), e = summarize(samples[2]);
  double relay_added = r.p50 - d.p50, engine_added = e.p50 - d.p50;
  std::printf("%-22s %6zu direct %.1f, relay port %.1f (+%.1f), engine %.1f (+%.1f): engine added / relay added %.2f\n",
              over_tcp ? "interleaved, over TCP" : "interleaved, UDP", size, d.p50, r.p50, relay_added, e.p50,
              engine_added, relay_added > 0 ? engine_added / relay_added : 0.0);
}

// Datagrams per second echoed back to the game, at most `window` in flight, for `seconds`. The
// sender sleeps while the window is full (woken by the reader): a sender spinning on the clock
// would take a core from the path it measures. A window that makes no progress for 20 ms lost
// datagrams on the way: it is opened again, and `reopened` counts how often.
struct rate {
  double per_second = 0;
  int reopened = 0;
};
template <typename Send>
rate throughput(const game_socket& g, size_t size, double seconds, int window, Send send, const game_endpoint* ep) {
  std::atomic<uint64_t> got{0};
  std::atomic<bool> done{false};
  std::atomic<bool> sender_waits{false};
  std::mutex lock;
  std::condition_variable progress;
  std::thread reader([&] {
    uint8_t buf[65536];
    while (!done) {
      pollfd p{g.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      while (::recv(g.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) got.fetch_add(1);
      if (sender_waits.load()) {
        std::lock_guard guard(lock);  // the sender is inside its wait or sees the new count
        progress.notify_one();
      }
    }
  });
  bytes out(size, 'y');
  uint64_t sent = 0;
  rate r;
  auto t0 = clock_type::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  while (clock_type::now() < end) {
    uint64_t g_now = got.load();
    if (sent - g_now < static_cast<uint64_t>(window)) {
      send(out);
      ++sent;
      if (ep && sent % 2000 == 0) trim_capture(*ep);
      continue;
    }
    std::unique_lock guard(lock);
    sender_waits = true;
    bool moved = progress.wait_for(guard, std::chrono::milliseconds(20), [&] { return got.load() != g_now; });
    sender_waits = false;
    if (!moved) {
      sent = got.load();  // datagrams lost on the way: the window is opened again
      ++r.reopened;
    }
  }
  double elapsed = us_since(t0) / 1e6;
  uint64_t total = got.load();
  done = true;
  reader.join();
  r.per_second = static_cast<double>(total) / elapsed;
  return r;
}

// Only the engine's round trips over UDP (64 bytes, or --engine-size): for a profiler or a
// system-call count.
bool g_engine_only = false;
size_t g_engine_size = 64;
bool g_engine_over_tcp = false;
bool g_engine_rate = false;

// A burst of numbered datagrams from one game endpoint, echoed back through the relay port:
// how many come back behind a later-numbered one (out of order) and how many never come.
void burst_order(game_endpoint& ep, const sockaddr_in& dest, int burst, const char* label) {
  trim_capture(ep);
  for (int i = 0; i < burst; ++i) {
    uint8_t b[64] = {};
    std::memcpy(b, &i, sizeof i);
    ep.sock->recv_local_udp_data(dest, b, sizeof b, no_options());
  }
  uint8_t in[65536];
  int got = 0, out_of_order = 0, highest = -1;
  while (got < burst) {
    ssize_t n = ep.game.recv(in, sizeof in, 500);
    if (n < static_cast<ssize_t>(sizeof(int))) break;
    int seq;
    std::memcpy(&seq, in, sizeof seq);
    if (seq < highest) ++out_of_order;
    highest = std::max(highest, seq);
    ++got;
  }
  std::printf("%-22s %6d out of order of %d, %d lost\n", label, out_of_order, burst, burst - got);
}

// Re-runs this program under strace -c -f for `count` engine-only round trips and prints the
// system calls per round trip (the whole process: engine, packet-filter stand-in, relay port
// and echo sink stand-ins, and the game's own socket calls).
void syscall_profile(const char* self, int count) {
  bench::SyscallCounts c = bench::CountSyscalls({self, "udp", "--engine-only", "--count", std::to_string(count)});
  if (c.total == 0) {
    std::printf("system calls: strace did not run (exit status %d)\n", c.status);
    return;
  }
  double n = count + 200;  // the measured round trips and the warm-up ones
  std::printf("== System calls per 64-byte round trip over UDP (strace -c -f, %d round trips, whole process)\n",
              count + 200);
  std::printf("futex %.2f, receive calls %.2f of which failed %.2f, all calls %.2f\n", c.futex / n, c.recv_calls / n,
              c.failed_recv / n, c.total / n);
}

void bench_udp(int count) {
  udp_demo::udp_echo echo;
  udp_demo::udp_relay_port relay;
  if (!echo.start() || !relay.start()) {
    std::printf("udp: cannot start the echo sink or the relay port\n");
    return;
  }
  const sockaddr_in dest = echo.addr();
  std::printf("== UDP echo round trip (%d round trips each, microseconds)\n", count);
  std::printf("%-22s %6s %10s %10s %10s %9s\n", "path", "bytes", "p50", "p99", "added p50", "switches");
  double direct_p50[2] = {0, 0};
  const size_t sizes[2] = {g_engine_only ? g_engine_size : 64, 1200};
  for (int s = 0; s < 2 && !g_engine_only; ++s) {
    auto d = direct_rtt(echo, sizes[s], count);
    direct_p50[s] = d.p50;
    std::printf("%-22s %6zu %10.1f %10.1f %10s %9.2f\n", "direct", sizes[s], d.p50, d.p99, "-", d.switches);
  }
  if (!g_engine_only) {
    // The packet filter's delivery alone: from the post to the datagram read on the game socket.
    game_socket g;
    nfapi::capture::reset();
    nfapi::capture::bind_endpoint(7, g.addr);
    uint8_t remote[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
    nfapi::nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&dest), remote);
    bytes out(64, 'd'), in(65536);
    std::vector<double> v;
    for (int i = 0; i < count; ++i) {
      if (i % 1000 == 0) {
        nfapi::capture::reset();
        nfapi::capture::bind_endpoint(7, g.addr);
      }
      auto t0 = clock_type::now();
      nfapi::nf_udpPostReceive(7, remote, reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()),
                               const_cast<nfapi::NF_UDP_OPTIONS*>(no_options()));
      if (g.recv(in.data(), in.size()) >= 0) v.push_back(us_since(t0));
    }
    nfapi::capture::reset();
    auto r = summarize(v);
    std::printf("%-22s %6d %10.1f %10.1f   (one way: post to the game socket)\n", "filter delivery", 64, r.p50,
                r.p99);
  }
  for (bool over_tcp : {false, true})
    for (int s = 0; s < 2 && !g_engine_only; ++s) {
      auto r = relay_rtt(relay.port(), over_tcp, dest, sizes[s], count);
      std::printf("%-22s %6zu %10.1f %10.1f %10.1f %9.2f\n", over_tcp ? "relay port, TCP" : "relay port, UDP",
                  sizes[s], r.p50, r.p99, r.p50 - direct_p50[s], r.switches);
    }
  for (size_t size : sizes) {
    if (g_engine_only) break;
    // What the relay hop alone carries: the game speaking the relay protocol to the relay port,
    // the same window in flight as the engine's rate below.
    game_socket g;
    sockaddr_in rp = loopback(relay.port());
    ::connect(g.fd, reinterpret_cast<sockaddr*>(&rp), sizeof rp);
    bytes payload(size, 'z'), packet;
    relay_proto::make_udp_packet(true, 0x44332211, dest.sin_addr.s_addr, dest.sin_port, payload.data(),
                                 payload.size(), packet);
    rate r = throughput(
        g, size, 2.0, 64, [&](const bytes&) { ::send(g.fd, packet.data(), packet.size(), MSG_NOSIGNAL); }, nullptr);
    std::printf("%-22s %6zu %10.0f datagrams/s (window reopened %d times)\n", "rate relay port, UDP", size,
                r.per_second, r.reopened);
  }
  for (bool over_tcp : {false, true}) {
    if (g_engine_only && over_tcp != g_engine_over_tcp) continue;
    engine e(relay.port(), over_tcp);
    if (!e.ok()) {
      std::printf("%s: engine did not start\n", over_tcp ? "over_tcp" : "udp");
      continue;
    }
    auto ep = open_endpoint(e, over_tcp ? 200 : 100, dest);
    if (!ep->sock) {
      std::printf("%s: no relay socket\n", over_tcp ? "over_tcp" : "udp");
      continue;
    }
    for (int s = 0; s < (g_engine_only ? 1 : 2) && !g_engine_rate; ++s) {
      int lost = 0;
      auto r = engine_rtt(*ep, dest, sizes[s], count, &lost);
      std::printf("%-22s %6zu %10.1f %10.1f %10.1f %9.2f   (x%.2f of direct%s)\n",
                  over_tcp ? "engine over_tcp" : "engine udp", sizes[s], r.p50, r.p99, r.p50 - direct_p50[s],
                  r.switches, direct_p50[s] > 0 ? r.p50 / direct_p50[s] : 0.0, lost ? ", some lost" : "");
      if (lost) std::printf("    %d of %d datagrams lost\n", lost, count + 200);
    }
    if (!g_engine_only) interleaved_rtt(echo, relay.port(), over_tcp, *ep, dest, sizes[0], count);
    for (size_t size : sizes) {
      if (g_engine_only && (!g_engine_rate || size != sizes[0])) break;
      rate r = throughput(ep->game, size, 2.0, 64,
                          [&](const bytes& b) {
                            ep->sock->recv_local_udp_data(dest, b.data(), static_cast<int>(b.size()), no_options());
                          },
                          ep.get());
      std::printf("%-22s %6zu %10.0f datagrams/s per endpoint (window reopened %d times)\n",
                  over_tcp ? "rate over_tcp" : "rate udp", size, r.per_second, r.reopened);
    }
    if (!g_engine_only) {
      // Lets the rate runs' last echoes drain before the burst.
      uint8_t drain[65536];
      while (ep->game.recv(drain, sizeof drain, 100) >= 0) {
      }
      burst_order(*ep, dest, 300, over_tcp ? "order over_tcp" : "order udp");
    }
    e.mgr().close_udp(ep->id);
  }
  for (size_t size : sizes) {
    if (g_engine_only) break;
    game_socket g;
    rate r = throughput(g, size, 2.0, 64,
                        [&](const bytes& b) {
                          ::sendto(g.fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                                   sizeof dest);
                        },
                        nullptr);
    std::printf("%-22s %6zu %10.0f datagrams/s (window reopened %d times)\n", "rate direct", size, r.per_second,
                r.reopened);
  }
}

// ---------------------------------------------------------------- DNS

bytes query(const std::string& name, uint16_t id) {
  dns::message q;
  q.id = id;
  q.flags = 0x0100;
  q.questions.push_back({name, dns::type_a, dns::class_in});
  return q.encode();
}

struct dns_bench {
  dns_sim::dns_responder responder;
  udp_demo::udp_relay_port relay;
  std::unique_ptr<engine> eng;
  game_socket game;
  uint8_t remote[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
  uint64_t id = 900;
  uint16_t next_id = 1;
  long answers = 0;
  long lost = 0;

  static void fill(dns_sim::dns_responder& r, int names, uint32_t ttl) {
    for (int i = 0; i < names; ++i) r.add_a("n" + std::to_string(i) + ".relayed.example", "10.2.3.4", ttl);
    r.add_a("cached.example", "10.5.6.7", 3600);
  }
  // external_port: the upstream runs elsewhere (another process) on that port.
  bool start(int names, uint32_t ttl, uint16_t external_port = 0) {
    if (!external_port) {
      fill(responder, names, ttl);
      if (!responder.start()) return false;
    }
    if (!relay.start()) return false;
    dns_config cfg;
    cfg.dns_server_ip = "127.0.0.1";
    cfg.dns_server_port = external_port ? external_port : responder.port();
    cfg.hosts = {{"hosts.example", "10.9.9.9"}};
    eng = std::make_unique<engine>(relay.port(), false, cfg);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = inet_addr("192.0.2.53");
    own.sin_port = htons(53);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&own), remote);
    nfapi::capture::bind_endpoint(id, game.addr);
    return eng->ok();
  }
  // One query answered to the game socket; its latency in microseconds, or -1 without an answer.
  double ask(const std::string& name) {
    bytes q = query(name, next_id++);
    uint8_t buf[4096];
    auto t0 = clock_type::now();
    if (!eng->mgr().process_dns(id, remote, reinterpret_cast<const char*>(q.data()), static_cast<int>(q.size()),
                                nullptr, nullptr)) {
      ++lost;
      return -1;
    }
    ssize_t n = game.recv(buf, sizeof buf, 5000);
    if (n < 12 || buf[0] != q[0] || buf[1] != q[1]) {
      ++lost;
      return -1;
    }
    ++answers;
    return us_since(t0);
  }
  void trim() {
    nfapi::capture::reset();
    nfapi::capture::bind_endpoint(id, game.addr);
  }
};

void bench_dns(int count) {
  dns_bench b;
  if (!b.start(count + 200, 3600)) {
    std::printf("dns: could not start\n");
    return;
  }
  std::printf("== DNS answer latency (%d queries each, microseconds)\n", count);
  std::printf("%-22s %10s %10s\n", "answered by", "p50", "p99");
  std::vector<double> hosts, cached, relayed;
  b.ask("cached.example");  // now in the cache
  for (int i = 0; i < count + 200; ++i) {
    if (i % 500 == 0) b.trim();
    double h = b.ask("hosts.example");
    double c = b.ask("cached.example");
    double r = b.ask("n" + std::to_string(i) + ".relayed.example");
    if (i < 200) continue;
    if (h >= 0) hosts.push_back(h);
    if (c >= 0) cached.push_back(c);
    if (r >= 0) relayed.push_back(r);
  }
  auto ph = summarize(hosts), pc = summarize(cached), pr = summarize(relayed);
  std::printf("%-22s %10.1f %10.1f\n", "hosts entry", ph.p50, ph.p99);
  std::printf("%-22s %10.1f %10.1f\n", "cache", pc.p50, pc.p99);
  std::printf("%-22s %10.1f %10.1f\n", "relayed upstream", pr.p50, pr.p99);
  std::printf("unanswered: %ld; upstream asked %d times\n", b.lost, b.responder.queries());
}

void soak(double minutes) {
  const int names = 3000;
  // The upstream DNS responder runs in a child process, so that its own records of what it was
  // asked stay out of the memory measured here. A short time to live: relayed names leave the
  // cache before their turn comes again.
  int port_pipe[2], life_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) return;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    dns_sim::dns_responder r;
    dns_bench::fill(r, names, 5);
    uint16_t port = r.start() ? r.port() : 0;
    (void)!::write(port_pipe[1], &port, sizeof port);
    char c;
    while (::read(life_pipe[0], &c, 1) > 0) {
    }
    r.stop();
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  uint16_t upstream_port = 0;
  if (child < 0 || ::read(port_pipe[0], &upstream_port, sizeof upstream_port) != sizeof upstream_port ||
      !upstream_port) {
    std::printf("soak: the DNS responder did not start\n");
    return;
  }
  ::close(port_pipe[0]);
  struct reap {
    int fd;
    pid_t pid;
    ~reap() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{life_pipe[1], child};
  dns_bench b;
  if (!b.start(names, 5, upstream_port)) {
    std::printf("soak: could not start\n");
    return;
  }
  std::printf("== DNS soak: 10000 answers a minute for %.1f minutes\n", minutes);
  std::printf("  before any query: RSS %ld KiB, heap in use %ld KiB\n", rss_kib(), heap_kib());
  b.ask("cached.example");
  const auto period = std::chrono::microseconds(6000);  // 10,000 a minute
  auto t0 = clock_type::now();
  auto end = t0 + std::chrono::duration<double, std::ratio<60>>(minutes);
  long start_rss = -1, start_heap = -1;
  auto next = t0;
  auto next_report = t0 + std::chrono::seconds(10);
  long i = 0;
  int minute = 0;
  std::vector<double> lat;
  while (clock_type::now() < end) {
    std::this_thread::sleep_until(next);
    next += period;
    if (i % 500 == 0) b.trim();
    std::string name = i % 3 == 0 ? "hosts.example"
                       : i % 3 == 1 ? "cached.example"
                                    : "n" + std::to_string((i / 3) % names) + ".relayed.example";
    double l = b.ask(name);
    if (l >= 0) lat.push_back(l);
    ++i;
    if (clock_type::now() >= next_report) {
      if (start_rss < 0) {
        start_rss = rss_kib();
        start_heap = heap_kib();
        std::printf("  start (after 10 s of warm-up): RSS %ld KiB, heap in use %ld KiB\n", start_rss, start_heap);
        next_report = t0 + std::chrono::minutes(1);
      } else {
        ++minute;
        auto p = summarize(lat);
        lat.clear();
        std::printf("  minute %d: %ld answers, %ld unanswered, RSS %ld KiB, heap in use %ld KiB, p50 %.1f us, "
                    "p99 %.1f us, cache %zu\n",
                    minute, b.answers, b.lost, rss_kib(), heap_kib(), p.p50, p.p99,
                    b.eng->mgr().get_dns_server()->cache_size());
        next_report = t0 + std::chrono::minutes(minute + 1);
      }
      std::fflush(stdout);
    }
  }
  double elapsed_min = us_since(t0) / 60e6;
  std::printf("soak end: %ld answers in %.2f minutes (%.0f a minute), %ld unanswered\n", b.answers, elapsed_min,
              b.answers / elapsed_min, b.lost);
  std::printf("RSS start %ld KiB, end %ld KiB (%+ld KiB); heap in use start %ld KiB, end %ld KiB (%+ld KiB)\n",
              start_rss, rss_kib(), start_rss >= 0 ? rss_kib() - start_rss : 0, start_heap, heap_kib(),
              start_heap >= 0 ? heap_kib() - start_heap : 0);
}

}  // namespace

int main(int argc, char** argv) {
  bool udp = false, dns = false, do_soak = false;
  double soak_minutes = 10;
  int count = 20000;
  bool syscalls = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "udp") udp = true;
    else if (a == "dns") dns = true;
    else if (a == "soak") do_soak = true;
    else if (a == "--soak-minutes" && i + 1 < argc) soak_minutes = std::atof(argv[++i]);
    else if (a == "--count" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "--engine-only") g_engine_only = true;
    else if (a == "--engine-size" && i + 1 < argc) g_engine_size = static_cast<size_t>(std::atoi(argv[++i]));
    else if (a == "--engine-over-tcp") g_engine_only = g_engine_over_tcp = true;
    else if (a == "--engine-rate") g_engine_only = g_engine_rate = true;
    else if (a == "--syscalls") syscalls = true;
    else {
      std::fprintf(stderr, "usage: %s [udp] [dns] [soak] [--soak-minutes N] [--count N] [--engine-only] [--engine-size N] [--engine-over-tcp] [--engine-rate] [--syscalls]\n", argv[0]);
      return 2;
    }
  }
  if (!udp && !dns && !do_soak) udp = dns = do_soak = true;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (udp) bench_udp(count);
  if (udp && syscalls && !g_engine_only) syscall_profile(argv[0], count);
  if (dns) bench_dns(count / 4);
  if (do_soak) soak(soak_minutes);
  return 0;
}
