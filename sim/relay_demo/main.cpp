// relay_demo [connections] [echo-bytes]
// Shows the TCP road on loopback: starts the socket engine, the acceleration server stand-in
// (with credentials and the default relay mask) and an echo sink, configures a server manager
// with one server pointing at the stand-in, then makes a few game connections that are
// intercepted and rewritten exactly as the interception handler does it (bind the game socket,
// fill the connection info, create_tcp, connect to the rewritten address). Each connection
// echoes a block byte-exact and a series of 64-byte pings. Prints, per connection and in total,
// the rewritten address, the bytes relayed and the round-trip times. Exit code 0 on success;
// otherwise a message on standard error and 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accel_server.h"
#include "config.h"
#include "nfapi.h"
#include "process_rule.h"
#include "relay_values.h"
#include "server_mgr.h"
#include "ustd/iocp.h"
#include "ustd/logger.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kIoTimeoutMs = 5000;  // a stalled connection fails the demo instead of hanging it
constexpr int kPings = 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string to_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_all(int fd, uint8_t* p, size_t n) {
  while (n) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct result {
  std::string game, dest, rewritten;
  size_t echoed = 0;
  std::vector<double> rtt_us;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "relay_demo: %s\n", why.c_str());
  return 1;
}

// Plays the interception handler for one game connection to 127.0.0.1:dest_port, then echoes a
// block and pings through it. Returns an empty string on success, else what went wrong.
std::string run_connection(server_mgr& mgr, uint64_t id, uint16_t dest_port, size_t block_bytes,
                           const std::shared_ptr<process_rule>& rule, result& out) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket: " + std::string(std::strerror(errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  sockaddr_in local = loopback(0);
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return "bind: " + std::string(std::strerror(errno));
  sockaddr_in remote = loopback(dest_port);
  out.game = to_text(local);
  out.dest = to_text(remote);

  nfapi::NF_TCP_CONN_INFO info{};
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), info.localAddress);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
  info.ip_family = nfapi::NF_AF_INET;
  info.direction = nfapi::NF_D_OUT;
  info.filteringFlag = nfapi::NF_INDICATE_CONNECT_REQUESTS;
  uint64_t cookie = 0;  // the socket's name, which the packet filter hands over with the decision
  socklen_t cookie_len = sizeof cookie;
  getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &cookie_len);
  if (!mgr.create_tcp(id, info, rule, cookie)) return "create_tcp did not redirect the connection";
  sockaddr_in target{};
  int target_len = 0;
  nfapi::nf_sockaddr_to_native(info.remoteAddress, reinterpret_cast<sockaddr*>(&target), &target_len);
  out.rewritten = to_text(target);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), static_cast<socklen_t>(target_len)) != 0)
    return "connect to " + out.rewritten + ": " + std::strerror(errno);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::vector<uint8_t> block(block_bytes), back(block_bytes);
  std::mt19937 rng(static_cast<uint32_t>(id));
  for (auto& b : block) b = static_cast<uint8_t>(rng());
  bool sent = false;
  std::thread writer([&] { sent = send_all(fd, block.data(), block.size()); });
  bool got = recv_all(fd, back.data(), back.size());
  writer.join();
  if (!sent || !got) return "echo of " + std::to_string(block_bytes) + " bytes stalled or was cut";
  if (back != block) return "echoed bytes differ from the bytes sent";
  out.echoed += block_bytes;

  uint8_t ping[64], pong[64];
  for (int i = 0; i < kPings; ++i) {
    std::memset(ping, i, sizeof ping);
    auto t = clock_type::now();
    if (!send_all(fd, ping, sizeof ping) || !recv_all(fd, pong, sizeof pong)) return "ping stalled or was cut";
    out.rtt_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t).count());
    if (std::memcmp(ping, pong, sizeof ping) != 0) return "ping answer differs";
    out.echoed += sizeof ping;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 5;
  long block = argc > 2 ? std::atol(argv[2]) : 8192;
  if (connections < 1 || connections > 1000 || block < 1 || block > (64L << 20))
    return fail("usage: relay_demo [connections 1..1000] [echo-bytes 1..67108864]");

  // A throwaway machine root unless the caller gave one.
  std::string own_root;
  if (!std::getenv("KESTRUN_PLATFORM_ROOT")) {
    char tmpl[] = "/tmp/relay_demo_XXXXXX";
    if (!mkdtemp(tmpl)) return fail("cannot create a temporary folder");
    own_root = tmpl;
    setenv("KESTRUN_PLATFORM_ROOT", own_root.c_str(), 1);
  }
  log_instance().output_bits = 0;
  set_relay_mask(kDefaultRelayMask);
  if (!ustd::net::iocp::iocp_init()) return fail("the socket engine did not start");

  const std::string user = "player", password = "1234567890123456";
  accel_sim::echo_server sink;
  accel_sim::accel_server upstream({.user = user, .password = password});
  int rc = 0;
  std::string error;
  std::vector<result> results(static_cast<size_t>(connections));
  int64_t flow_before = 0, flow_after = 0;
  std::shared_ptr<server_mgr> mgr;

  do {
    if (!sink.start()) { error = "the echo sink did not start"; break; }
    if (!upstream.start()) { error = "the acceleration server stand-in did not start"; break; }
    std::printf("echo sink            127.0.0.1:%u\n", sink.port());
    std::printf("acceleration server  127.0.0.1:%u  (user \"%s\", relay mask 0x%02X)\n", upstream.port(), user.c_str(),
                relay_mask());

    server_config cfg;
    cfg.tag = "default";
    cfg.server_ip = "127.0.0.1";
    cfg.server_port = upstream.port();
    cfg.name = user;
    cfg.password = password;
    mgr = std::make_shared<server_mgr>(server_mgr_timing{});
    if (!mgr->init({cfg}, {}, dns_config{})) { error = "the server manager did not start (association check failed?)"; break; }
    config_mgr::instance().set_server_mgr(mgr);
    std::printf("server manager       listening on 127.0.0.1:%u\n\n", mgr->listen_port());

    process_rule_config rc_cfg;
    rc_cfg.name = "demo";
    rc_cfg.process = {"game.exe"};
    rc_cfg.default_tag = "default";
    auto rule = std::make_shared<process_rule>(rc_cfg);

    flow_before = config_mgr::instance().get_flow_bytes();
    for (int i = 0; i < connections; ++i) {
      auto& r = results[static_cast<size_t>(i)];
      std::string why = run_connection(*mgr, static_cast<uint64_t>(1000 + i), sink.port(), static_cast<size_t>(block),
                                       rule, r);
      if (!why.empty()) {
        error = "connection " + std::to_string(i + 1) + ": " + why;
        break;
      }
      std::printf("conn %d  game %-15s -> %-15s rewritten to %-15s  echoed %6zu B  rtt p50 %6.1f us  max %7.1f us\n",
                  i + 1, r.game.c_str(), r.dest.c_str(), r.rewritten.c_str(), r.echoed, percentile(r.rtt_us, 0.5),
                  *std::max_element(r.rtt_us.begin(), r.rtt_us.end()));
    }
    if (!error.empty()) break;
    // The connections are closed; the server sees each end. One extra: the association check.
    if (!upstream.wait_finished(connections + 1, kIoTimeoutMs)) { error = "the server did not see every connection end"; break; }
    flow_after = config_mgr::instance().get_flow_bytes();
  } while (false);

  if (error.empty()) {
    uint64_t up = 0, down = 0;
    int relayed = 0;
    for (const auto& t : upstream.transcripts()) {
      if (t.command != 1) continue;
      ++relayed;
      up += t.bytes_up;
      down += t.bytes_down;
    }
    std::vector<double> all;
    size_t echoed = 0;
    for (const auto& r : results) {
      all.insert(all.end(), r.rtt_us.begin(), r.rtt_us.end());
      echoed += r.echoed;
    }
    std::printf("\ntotal   %d connections, %zu bytes echoed byte-exact each way\n", connections, echoed);
    std::printf("        server relayed %llu B up, %llu B down over %d connections\n",
                static_cast<unsigned long long>(up), static_cast<unsigned long long>(down), relayed);
    // The counter takes every byte the server sent: the relayed data plus, per connection, its
    // method (2), authentication (2) and CONNECT (10) replies.
    int64_t flow = flow_after - flow_before;
    int64_t handshake = flow - static_cast<int64_t>(down);
    std::printf("        engine's relayed-byte counter (flow bytes from the server): %lld B = %llu B data + %lld B replies\n",
                static_cast<long long>(flow), static_cast<unsigned long long>(down), static_cast<long long>(handshake));
    std::printf("        64-byte round trip over %zu pings: p50 %.1f us  max %.1f us\n", all.size(), percentile(all, 0.5),
                *std::max_element(all.begin(), all.end()));
    auto errs = upstream.errors();
    if (relayed != connections || up != echoed || down != echoed) {
      error = "the server's byte counts do not match the bytes echoed";
    } else if (!errs.empty()) {
      error = "the server recorded a protocol error: " + errs.front();
    }
  }

  config_mgr::instance().set_server_mgr(nullptr);
  if (mgr) mgr->uninit();
  mgr.reset();
  ustd::net::iocp::iocp_uninit();
  upstream.stop();
  sink.stop();
  if (!own_root.empty()) std::filesystem::remove_all(own_root);
  if (!error.empty()) rc = fail(error);
  else std::printf("relay demo: OK\n");
  return rc;
}
