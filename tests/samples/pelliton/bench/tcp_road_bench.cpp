// Benchmark of the TCP road over loopback, all with mask 0 and the same upstream (the
// acceleration server stand-in) and the same echo sink:
//   direct     the game connects straight to the sink;
//   upstream   the game speaks SOCKS5 itself to the acceleration server (the floor for any
//              redirector on top of it);
//   ours       the game's connection rewritten by create_tcp, through the listener and socktcp,
//              to the acceleration server, to the sink.
// For each: one connection's bulk throughput (MB/s echoed), 64-byte echo round trip p50 and p99,
// and connection set-up to the first echoed byte p50. Figures only; it never fails on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accel_server.h"
#include "config.h"
#include "nfapi.h"
#include "process_rule.h"
#include "server_mgr.h"
#include "ustd/iocp.h"
#include "ustd/logger.h"

namespace {

using clock_type = std::chrono::steady_clock;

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

bool send_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool recv_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  nodelay(fd);
  return fd;
}

// A way to open one game connection to the echo sink; returns a connected socket or -1.
using opener = std::function<int()>;

struct figures {
  double mbps = 0, rtt_p50 = 0, rtt_p99 = 0, setup_p50 = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

figures measure(const opener& open, size_t bulk_mib) {
  figures f;
  // Bulk: stream and read back the echo on one connection.
  {
    int fd = open();
    if (fd < 0) return f;
    std::vector<uint8_t> block(64 * 1024, 0x5A), back(64 * 1024);
    size_t total = bulk_mib << 20;
    auto t0 = clock_type::now();
    std::thread writer([&] {
      for (size_t sent = 0; sent < total; sent += block.size()) send_all(fd, block.data(), block.size());
    });
    for (size_t got = 0; got < total;) {
      ssize_t r = ::recv(fd, back.data(), back.size(), 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    writer.join();
    f.mbps = static_cast<double>(total) / (us_since(t0));  // bytes per microsecond = MB/s
    ::close(fd);
  }
  // Round trips of 64 bytes.
  {
    int fd = open();
    if (fd < 0) return f;
    uint8_t msg[64] = {1}, back[64];
    std::vector<double> rtt;
    for (int i = 0; i < 2000; ++i) {
      auto t = clock_type::now();
      if (!send_all(fd, msg, 64) || !recv_all(fd, back, 64)) break;
      rtt.push_back(us_since(t));
    }
    f.rtt_p50 = percentile(rtt, 0.50);
    f.rtt_p99 = percentile(rtt, 0.99);
    ::close(fd);
  }
  // Set-up to the first echoed byte.
  {
    std::vector<double> setup;
    for (int i = 0; i < 100; ++i) {
      auto t = clock_type::now();
      int fd = open();
      if (fd < 0) continue;
      uint8_t b = 7;
      if (send_all(fd, &b, 1) && recv_all(fd, &b, 1)) setup.push_back(us_since(t));
      ::close(fd);
    }
    f.setup_p50 = percentile(setup, 0.50);
  }
  return f;
}

void print(const char* name, const figures& f) {
  std::printf("%-9s bulk %9.1f MB/s   rtt p50 %7.1f us  p99 %7.1f us   setup p50 %7.1f us\n", name, f.mbps, f.rtt_p50,
              f.rtt_p99, f.setup_p50);
}

}  // namespace

int main(int argc, char** argv) {
  size_t bulk_mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 256;
  char tmpl[] = "/tmp/tcp_road_bench_XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);
  log_instance().output_bits = 0;
  set_relay_mask(0);
  ustd::net::iocp::iocp_init();

  accel_sim::echo_server sink;
  sink.start();
  accel_sim::accel_server upstream({.mask = 0});
  upstream.start();
  const uint16_t sink_port = sink.port();

  opener direct = [&] { return dial(sink_port); };
  opener socks = [&] {
    int fd = dial(upstream.port());
    if (fd < 0) return -1;
    uint8_t greet[3] = {5, 1, 0}, reply[10];
    uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(sink_port >> 8), static_cast<uint8_t>(sink_port)};
    if (!send_all(fd, greet, 3) || !recv_all(fd, reply, 2) || !send_all(fd, req, 10) || !recv_all(fd, reply, 10)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };

  server_config cfg;
  cfg.tag = "default";
  cfg.server_ip = "127.0.0.1";
  cfg.server_port = upstream.port();
  auto mgr = std::make_shared<server_mgr>();
  if (!mgr->init({cfg}, {}, dns_config{})) {
    std::fprintf(stderr, "server manager did not start\n");
    return 1;
  }
  config_mgr::instance().set_server_mgr(mgr);
  process_rule_config rc;
  rc.name = "bench";
  auto rule = std::make_shared<process_rule>(rc);
  uint64_t next_id = 1;
  opener ours = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    sockaddr_in remote = loopback(sink_port);
    nfapi::NF_TCP_CONN_INFO info{};
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), info.localAddress);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
    if (!mgr->create_tcp(next_id++, info, rule)) {
      ::close(fd);
      return -1;
    }
    sockaddr_in target{};
    int tl = 0;
    nfapi::nf_sockaddr_to_native(info.remoteAddress, reinterpret_cast<sockaddr*>(&target), &tl);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), static_cast<socklen_t>(tl)) != 0) {
      ::close(fd);
      return -1;
    }
    nodelay(fd);
    return fd;
  };

  std::printf("TCP road over loopback, mask 0, bulk %zu MiB\n", bulk_mib);
  figures d = measure(direct, bulk_mib);
  print("direct", d);
  figures u = measure(socks, bulk_mib);
  print("upstream", u);
  figures o = measure(ours, bulk_mib);
  print("ours", o);
  std::printf("ours/upstream: bulk %.2f  setup %.2f   added rtt over upstream p50 %.1f us\n", o.mbps / u.mbps,
              o.setup_p50 / u.setup_p50, o.rtt_p50 - u.rtt_p50);
  std::printf("ours/direct:   bulk %.2f  setup %.2f\n", o.mbps / d.mbps, o.setup_p50 / d.setup_p50);
  std::printf("redsocks chain: not measured here (needs redsocks, iptables and a network namespace)\n");

  config_mgr::instance().set_server_mgr(nullptr);
  mgr->uninit();
  mgr.reset();
  ustd::net::iocp::iocp_uninit();
  upstream.stop();
  sink.stop();
  std::filesystem::remove_all(root);
  return 0;
}
