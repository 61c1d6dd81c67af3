// A started library (proxy_init_ex, set_proxy_cfg, fresh_token, start_proxy linked in directly)
// over a fresh machine root, with the acceleration server stand-in, loopback echo servers behind
// virtual addresses and a DNS responder.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "accel_server.h"
#include "config.h"
#include "dns_responder.h"
#include "nfapi_control.h"
#include "proxy_api.h"
#include "server_mgr.h"
#include "ustd/logger.h"
#include "win32/services.h"

namespace fixture {

constexpr uint32_t kGame = 51001;     // game.exe
constexpr uint32_t kTool = 51002;     // no rule
constexpr uint32_t kDnsClient = 51003;  // the DNS client service

struct udp_echo {
  int fd = -1;
  uint16_t port = 0;
  std::thread t;
  std::atomic<bool> stop{false};
  void start() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      char buf[65536];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~udp_echo() {
    stop = true;
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
  }
};

inline std::string source_text(const uint8_t* a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a + 4, text, sizeof text);
  return std::string(text) + ":" + std::to_string(a[2] << 8 | a[3]);
}

// Echo through a connected control socket: true when the bytes come back.
inline bool tcp_echo(int fd, const std::string& text) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string got(text.size(), 0);
  size_t have = 0;
  while (have < got.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return got == text;
}

struct settings_row {
  std::string pass_ip = "[]";
  std::string rule_pass_ip = "[]";
  std::string proxy_protocol = "[]";
  std::string default_tag = "default";
  std::string ping = R"({"ping_delay":0,"pings":{}})";
  std::string port_redirections = "{}";
  int http_port = 0;
  bool no_servers = false;  // the configuration names no acceleration server
};

class library : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelliton_handler_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    hosts_ = root_ / "C/Windows/System32/drivers/etc/hosts";
    std::filesystem::create_directories(hosts_.parent_path());
    std::ofstream(hosts_) << "127.0.0.1 localhost\n";
    nfapi::control::reset();
    internet_cafe_mode = false;
    server_mgr_timing t;
    t.assoc_check_seconds = 1;
    config_mgr::instance().set_server_timing(t);
    echo_.start();
    udp_.start();
    dns_.add_a("relay.example", "198.51.100.9");
    dns_.start();
    nfapi::control::add_route("198.51.100.7:7000", "127.0.0.1:" + std::to_string(echo_.port()));
    nfapi::control::add_route("198.51.100.8:7000", "127.0.0.1:" + std::to_string(echo_.port()));
    nfapi::control::add_route("198.51.100.7:7001", "127.0.0.1:" + std::to_string(udp_.port));
    nfapi::control::add_route("198.51.100.7", "127.0.0.1", 0);
    accel_sim::options o;
    o.user = "player";
    o.password = "1234567890123456";
    o.udp_relay = true;
    o.dns_port = dns_.port();
    o.routes = nfapi::control::route_table();
    srv_ = std::make_unique<accel_sim::accel_server>(o);
    srv_->start();
    nfapi::control::add_process(kGame, L"C:\\Games\\game.exe");
    nfapi::control::add_process(kTool, L"C:\\Tools\\tool.exe");
    nfapi::control::add_process(kDnsClient, L"C:\\Windows\\System32\\svchost.exe");
    win32::ServiceRecord dnscache;
    dnscache.name = L"Dnscache";
    dnscache.state = SERVICE_RUNNING;
    dnscache.process_id = kDnsClient;
    win32::WriteServiceRecord(dnscache);
  }
  void TearDown() override {
    stop_proxy();
    proxy_uninit();
    nfapi::control::reset();
    internet_cafe_mode = false;
    srv_->stop();
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  std::string document(const settings_row& s = {}) {
    std::string servers = s.no_servers ? "[]" :
        std::string(R"([{"tag":"default","server_ip":"127.0.0.1","server_port":)") + std::to_string(srv_->port()) +
        R"(,"name":"","password":"","encry":"","band_limited":{"up_limited":0,"down_limited":0}}])";
    return std::string(R"({"servers":)") + servers + ","
           R"("dns":{"dns_server_ip":"198.51.100.53","dns_server_port":53,"hosts":{"game.example":"198.51.100.7"},)"
           R"("redirections":{},"port_redirections":)" + s.port_redirections +
           R"(,"nginx":{"http_port":)" + std::to_string(s.http_port) + R"(,"https_port":0,"nginx_domain":[]}},)"
           R"("ping":)" + s.ping + R"(,"pass_ip":)" + s.pass_ip + R"(,"proxy_ip":[],"proxy_demian":[],"check_domain":[],)"
           R"("process_rules":[{"name":"game","process":["game.exe"],"service":[],"proxy_protocol":)" +
           s.proxy_protocol + R"(,"pass_ip":)" + s.rule_pass_ip +
           R"(,"pass_demain":[],"proxy_demain":[],"default_tag":")" + s.default_tag + R"("}],"routers":[]})";
  }

  // proxy_init_ex(false), the configuration, the token and the start.
  bool start(const settings_row& s = {}) {
    if (!proxy_init_ex(false)) return false;
    log_instance().output_bits = std::getenv("RELAY_TEST_LOG") ? 1 : 0;
    std::string d = document(s);
    set_proxy_cfg(d.data(), static_cast<int>(d.size()));
    fresh_token("player", "1234567890123456");
    return start_proxy();
  }

  // The acceleration server again, following a new route from 198.51.100.7:`port` to the
  // loopback port `dest_port`.
  void route_to(uint16_t port, uint16_t dest_port) {
    nfapi::control::add_route("198.51.100.7:" + std::to_string(port), "127.0.0.1:" + std::to_string(dest_port));
    accel_sim::options o = srv_->opts();
    o.routes = nfapi::control::route_table();
    srv_->stop();
    srv_ = std::make_unique<accel_sim::accel_server>(o);
    ASSERT_TRUE(srv_->start());
  }

  // Connections the server was asked to make to `dest`.
  int server_connects(const std::string& dest) {
    int n = 0;
    for (const auto& t : srv_->transcripts()) n += t.command == 1 && t.dest == dest;
    return n;
  }

  std::filesystem::path root_, hosts_;
  accel_sim::echo_server echo_;
  udp_echo udp_;
  dns_sim::dns_responder dns_;
  std::unique_ptr<accel_sim::accel_server> srv_;
};

}  // namespace fixture
