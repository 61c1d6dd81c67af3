// Test harness of the relay engine's TCP road: plays the interception handler (binds a game
// socket, fills the connection info, calls server_mgr::create_tcp, connects the game socket to
// the rewritten address) and gives each test a fresh machine root, the socket engine and a
// loopback echo server. Game sides are plain POSIX sockets.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accel_server.h"
#include "config.h"
#include "dns_server.h"
#include "nfapi.h"
#include "process_rule.h"
#include "server.h"
#include "server_mgr.h"
#include "socket_cookie.h"
#include "socktcp.h"
#include "ustd/iocp.h"
#include "ustd/logger.h"

namespace harness {

using bytes = std::vector<uint8_t>;

// `n` bytes that differ from seed to seed (a stream's bytes out of order show).
inline bytes pattern(size_t n, uint32_t seed) {
  bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Polls `done` until it holds; the limit only guards against a hang.
inline bool wait_for(const std::function<bool()>& done, int limit_ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline bool send_all(int fd, const void* data, size_t len) {
  auto* p = static_cast<const uint8_t*>(data);
  while (len) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes (less when the peer closes or 10 s pass without data).
inline bytes recv_n(int fd, size_t n) {
  bytes out(n);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// True when the peer closed the connection (end of stream, or reset) within the hang guard.
inline bool sees_close(int fd) {
  uint8_t buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

// One game connection through the interception stand-in.
struct game_conn {
  int fd = -1;
  nfapi::NF_TCP_CONN_INFO info{};
  bool redirected = false;
  ~game_conn() {
    if (fd >= 0) ::close(fd);
  }
  uint16_t rewritten_port() const { return static_cast<uint16_t>(info.remoteAddress[2] << 8 | info.remoteAddress[3]); }
};

// Binds a game socket and intercepts its connect to dest_port on 127.0.0.1 (or
// ::ffff:127.0.0.1): create_tcp rewrites it and starts the relay link; the game has not
// connected yet (connect_intercepted does).
inline std::unique_ptr<game_conn> intercept_game(server_mgr& mgr, uint64_t id, uint16_t dest_port,
                                                 const std::shared_ptr<process_rule>& rule, bool mapped_v6 = false) {
  auto g = std::make_unique<game_conn>();
  if (!mapped_v6) {
    g->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(0);
    ::bind(g->fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    getsockname(g->fd, reinterpret_cast<sockaddr*>(&local), &len);
    sockaddr_in remote = loopback(dest_port);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), g->info.localAddress);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), g->info.remoteAddress);
    g->info.ip_family = nfapi::NF_AF_INET;
  } else {
    g->fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(g->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &local.sin6_addr);
    ::bind(g->fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    getsockname(g->fd, reinterpret_cast<sockaddr*>(&local), &len);
    sockaddr_in6 remote = local;
    remote.sin6_port = htons(dest_port);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), g->info.localAddress);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), g->info.remoteAddress);
    // The interception handler writes the mapped IPv4 address into bytes 4..7 of the destination.
    std::memcpy(g->info.remoteAddress + 4, g->info.remoteAddress + 8 + 12, 4);
    g->info.ip_family = nfapi::NF_AF_INET6;
  }
  g->info.direction = nfapi::NF_D_OUT;
  g->info.filteringFlag = nfapi::NF_INDICATE_CONNECT_REQUESTS;
  g->redirected = mgr.create_tcp(id, g->info, rule, kestest::SocketCookie(g->fd));
  return g;
}

// The intercepted game connects to the rewritten address (fd -1 when that fails).
inline void connect_intercepted(game_conn* g) {
  sockaddr_storage target{};
  int target_len = 0;
  nfapi::nf_sockaddr_to_native(g->info.remoteAddress, reinterpret_cast<sockaddr*>(&target), &target_len);
  if (target.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&target)->sin6_flowinfo = 0;
  if (::connect(g->fd, reinterpret_cast<sockaddr*>(&target), static_cast<socklen_t>(target_len)) != 0) {
    ::close(g->fd);
    g->fd = -1;
  } else {
    int one = 1;
    setsockopt(g->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// intercept_game, then the game connects at once.
inline std::unique_ptr<game_conn> connect_game(server_mgr& mgr, uint64_t id, uint16_t dest_port,
                                               const std::shared_ptr<process_rule>& rule, bool mapped_v6 = false) {
  auto g = intercept_game(mgr, id, dest_port, rule, mapped_v6);
  connect_intercepted(g.get());
  return g;
}

inline std::shared_ptr<process_rule> game_rule(const std::string& tag = "default") {
  process_rule_config c;
  c.name = "game";
  c.process = {"game.exe"};
  c.default_tag = tag;
  return std::make_shared<process_rule>(c);
}

// Fresh machine root, quiet logger, the socket engine and an echo server per test.
class engine_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelliton_relay_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    const char* verbose = std::getenv("RELAY_TEST_LOG");
    log_instance().output_bits = verbose ? 1 : 0;
    log_instance().level_mask = verbose ? 127 : 47;
    set_relay_mask(kDefaultRelayMask);
    ASSERT_TRUE(ustd::net::iocp::iocp_init());
    ASSERT_TRUE(echo_.start());
  }
  void TearDown() override {
    if (mgr_) {
      config_mgr::instance().set_server_mgr(nullptr);
      mgr_->uninit();
      mgr_.reset();
    }
    ustd::net::iocp::iocp_uninit();
    echo_.stop();
    set_relay_mask(kDefaultRelayMask);
    // The folder is left for inspection only when a test failed.
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  static server_config server_for(const accel_sim::accel_server& srv, const std::string& tag = "default") {
    server_config c;
    c.tag = tag;
    c.server_ip = "127.0.0.1";
    c.server_port = srv.port();
    c.name = srv.opts().user;
    c.password = srv.opts().password;
    return c;
  }

  // A started server manager over the given servers, made current in config_mgr.
  std::shared_ptr<server_mgr> start_mgr(const std::vector<server_config>& servers,
                                        const std::vector<router_config>& routers = {},
                                        server_mgr_timing timing = fast_timing(), const dns_config& dns = {}) {
    mgr_ = std::make_shared<server_mgr>(timing);
    if (!mgr_->init(servers, routers, dns)) return nullptr;
    config_mgr::instance().set_server_mgr(mgr_);
    return mgr_;
  }

  static server_mgr_timing fast_timing() {
    server_mgr_timing t;
    t.assoc_check_seconds = 5;
    t.assoc_retry_seconds = 5;
    // Stand-in servers under the sanitizers can take seconds for a crowd of handshakes: only
    // the tests of these time-outs make them short.
    t.handshake_timeout_ms = 60000;
    t.unpaired_grace_ms = 60000;
    return t;
  }

  std::string root_;
  accel_sim::echo_server echo_;
  std::shared_ptr<server_mgr> mgr_;
};

}  // namespace harness

namespace harness {

// Captures the library log written to standard output between start() and stop().
class log_capture {
 public:
  void start(uint32_t mask = 127) {
    m_bits = log_instance().output_bits.load();
    m_mask = log_instance().level_mask.load();
    log_instance().output_bits = 1;
    log_instance().level_mask = mask;
    ::testing::internal::CaptureStdout();
  }
  std::string stop() {
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    log_instance().output_bits = m_bits;
    log_instance().level_mask = m_mask;
    return out;
  }

 private:
  uint32_t m_bits = 0;
  uint32_t m_mask = 47;
};

}  // namespace harness
