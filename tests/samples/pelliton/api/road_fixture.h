// The main road's setting: a fresh machine root with a hosts file, loopback TCP and UDP echo
// servers behind virtual addresses, a DNS responder, the acceleration server stand-in following
// the filter's routes, and Pelliton.dll loaded by name.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "accel_server.h"
#include "dns/message.h"
#include "dns_responder.h"
#include "nfapi_control.h"
#include "pelliton_loader.h"

namespace road {

constexpr uint32_t kGamePid = 50001;
constexpr uint32_t kOtherPid = 50002;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A UDP echo server on loopback.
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
        if (::poll(&p, 1, 50) <= 0) continue;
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

inline std::vector<uint8_t> a_query(const std::string& name, uint16_t id) {
  dns::message m;
  m.id = id;
  m.flags = 0x0100;
  dns::question q;
  q.name = name;
  m.questions.push_back(q);
  return m.encode();
}

inline std::string answer_address(const std::vector<uint8_t>& data) {
  dns::message m = dns::message::decode(data.data(), data.size());
  for (const auto& rr : m.answers) {
    uint32_t a = 0;
    if (rr.a_address(a)) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, text, sizeof text);
      return text;
    }
  }
  return {};
}

inline std::string source_text(const uint8_t* a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a + 4, text, sizeof text);
  return std::string(text) + ":" + std::to_string(a[2] << 8 | a[3]);
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelliton_api_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    hosts_ = root_ / "C/Windows/System32/drivers/etc/hosts";
    std::filesystem::create_directories(hosts_.parent_path());
    std::ofstream(hosts_) << "127.0.0.1 localhost\n";
    nfapi::control::reset();
    ASSERT_TRUE(echo_.start());
    udp_.start();
    dns_.add_a("relay.example", "198.51.100.9");
    ASSERT_TRUE(dns_.start());
    nfapi::control::add_route("198.51.100.7:7000", "127.0.0.1:" + std::to_string(echo_.port()));
    nfapi::control::add_route("198.51.100.7:7001", "127.0.0.1:" + std::to_string(udp_.port));
    add_routes();  // the server follows the routes known when it starts
    if (HasFatalFailure()) return;
    accel_sim::options o;
    o.user = "player";
    o.password = "1234567890123456";
    o.udp_relay = true;
    o.dns_port = dns_.port();
    o.routes = nfapi::control::route_table();
    srv_ = std::make_unique<accel_sim::accel_server>(o);
    ASSERT_TRUE(srv_->start());
    ASSERT_TRUE(dll_.load()) << dlerror();
    nfapi::control::add_process(kGamePid, L"C:\\Games\\Tarn\\game.exe");
    nfapi::control::add_process(kOtherPid, L"C:\\Tools\\browser.exe");
  }
  void TearDown() override {
    nfapi::control::reset();
    srv_->stop();
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  // More servers and routes of a derived fixture, before the acceleration server starts.
  virtual void add_routes() {}

  std::string config(int ping_ms) {
    return std::string(R"({"servers":[{"tag":"default","server_ip":"127.0.0.1","server_port":)") +
           std::to_string(srv_->port()) +
           R"(,"name":"","password":"","encry":"","band_limited":{"up_limited":0,"down_limited":0}}],)"
           R"("dns":{"dns_server_ip":"198.51.100.53","dns_server_port":53,"hosts":{"game.example":"198.51.100.7"},)"
           R"("redirections":{},"port_redirections":{},"nginx":{"http_port":0,"https_port":0,"nginx_domain":[]}},)"
           R"("ping":{"ping_delay":0,"pings":{"198.51.100.0/24":)" +
           std::to_string(ping_ms) +
           R"(}},"pass_ip":[],"proxy_ip":[],"proxy_demian":[],)"
           R"("check_domain":[{"ip":"198.51.100.7","port":7000}],)"
           R"("process_rules":[{"name":"game","process":["game.exe"],"service":[],"proxy_protocol":[],)"
           R"("pass_ip":[],"pass_demain":[],"proxy_demain":[],"default_tag":"default"}],"routers":[]})";
  }

  std::filesystem::path root_, hosts_;
  accel_sim::echo_server echo_;
  udp_echo udp_;
  dns_sim::dns_responder dns_;
  std::unique_ptr<accel_sim::accel_server> srv_;
  pelliton_dll dll_;
};

}  // namespace road
