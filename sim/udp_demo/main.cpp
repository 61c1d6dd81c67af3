// udp_demo [datagrams]
// Shows the UDP road and the DNS side of the redirect library on loopback: starts the socket
// engine, the acceleration server stand-in (its relay port played by udp_relay_port), a UDP echo
// sink and the test DNS responder, and a server manager with one server and the responder as
// upstream DNS. Then, as the interception hands them over:
//   - a game's datagrams to the echo sink go through the engine's relay socket and the relay port
//     to the sink, and the echoes come back through the engine to the game's own socket;
//   - the game's DNS queries: one answered from the hosts entries, one relayed to the responder,
//     the same name again answered from the cache;
//   - keep-alive pings on the relay socket, answered by the relay port, then a few it drops: the
//     server's report of delay and loss for each period, as the engine logs it.
// Prints what came back and the round-trip times. Exit code 0 on success; otherwise a message on
// standard error and 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accel_server.h"
#include "config.h"
#include "dns/message.h"
#include "dns_responder.h"
#include "nf_capture.h"
#include "nfapi.h"
#include "process_rule.h"
#include "relay_values.h"
#include "server.h"
#include "server_mgr.h"
#include "sockudp_ex.h"
#include "udp_relay_port.h"
#include "ustd/iocp.h"
#include "ustd/logger.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;
constexpr int kWaitMs = 3000;  // a lost answer fails the demo instead of hanging it

double us_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t).count();
}

std::string to_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// The source the engine gave the last datagram it delivered to `endpoint` (the packet filter sends
// it from a free port of its own when that address is not a free loopback one).
std::string named_source(uint64_t endpoint) {
  auto posts = nfapi::capture::udp_posts();
  for (auto it = posts.rbegin(); it != posts.rend(); ++it)
    if (it->kind == nfapi::capture::udp_kind::receive && it->id == endpoint) {
      sockaddr_storage ss{};
      int len = 0;
      if (!nfapi::nf_sockaddr_to_native(it->remote, reinterpret_cast<sockaddr*>(&ss), &len) || ss.ss_family != AF_INET)
        return "?";
      return to_text(*reinterpret_cast<sockaddr_in*>(&ss));
    }
  return "?";
}

int fail(const std::string& why) {
  std::fprintf(stderr, "udp_demo: %s\n", why.c_str());
  return 1;
}

// A game's UDP socket on loopback, bound to an endpoint of the packet filter's delivery.
struct game_socket {
  int fd = -1;
  sockaddr_in addr{};
  explicit game_socket(uint64_t endpoint) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t l = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    nfapi::capture::bind_endpoint(endpoint, addr);
  }
  ~game_socket() { ::close(fd); }
  ssize_t recv(uint8_t* buf, size_t cap, sockaddr_in* from) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return -1;
    socklen_t l = sizeof *from;
    return ::recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr*>(from), &l);
  }
};

// The server's keep-alive report ("server[tag] udp_ping_av:<ms>ms udp_lost:<percent>%"), taken
// from the engine's log while show_udp_info writes it. Empty when no line came.
std::string ping_report(server& srv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(pipefd[1], 1);
  uint32_t bits = log_instance().output_bits.load(), mask = log_instance().level_mask.load();
  log_instance().level_mask = LOG_LEVEL_INFO | LOG_LEVEL_WARNING;
  log_instance().output_bits = 1;
  srv.show_udp_info();
  log_instance().output_bits = bits;
  log_instance().level_mask = mask;
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  size_t at = text.find("udp_ping_av:");
  if (at == std::string::npos) return {};
  size_t start = text.rfind("server[", at);
  size_t end = text.find('\n', at);
  return text.substr(start == std::string::npos ? at : start, end == std::string::npos ? end : end - start);
}

struct ping_figures {
  int average_ms = -2;
  double lost_percent = -1;
};
ping_figures parse_report(const std::string& line) {
  ping_figures f;
  size_t a = line.find("udp_ping_av:"), l = line.find("udp_lost:");
  if (a != std::string::npos) f.average_ms = std::atoi(line.c_str() + a + 12);
  if (l != std::string::npos) f.lost_percent = std::atof(line.c_str() + l + 9);
  return f;
}

struct demo {
  udp_demo::udp_echo sink;
  udp_demo::udp_relay_port relay;
  dns_sim::dns_responder dns;
  std::unique_ptr<accel_sim::accel_server> upstream;
  std::shared_ptr<server_mgr> mgr;
  std::shared_ptr<process_rule> rule;
  std::string error;

  bool start() {
    const std::string user = "player", password = "1234567890123456";
    dns.add_a("game.example", "10.1.2.3", 120);
    if (!sink.start()) return (error = "the echo sink did not start"), false;
    if (!dns.start()) return (error = "the DNS responder did not start"), false;
    // The upstream DNS server is reached only through the relay port, which hands its queries
    // to the responder and frames the answers as coming from 192.0.2.53:53.
    sockaddr_in upstream_dns{}, responder{};
    upstream_dns.sin_family = responder.sin_family = AF_INET;
    upstream_dns.sin_addr.s_addr = inet_addr("192.0.2.53");
    upstream_dns.sin_port = htons(53);
    responder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    responder.sin_port = htons(dns.port());
    relay.map_address(upstream_dns, responder);
    if (!relay.start()) return (error = "the relay port did not start"), false;
    upstream = std::make_unique<accel_sim::accel_server>(
        accel_sim::options{.user = user, .password = password, .relay_port = relay.port()});
    if (!upstream->start()) return (error = "the acceleration server stand-in did not start"), false;
    std::printf("echo sink            %s\n", to_text(sink.addr()).c_str());
    std::printf("acceleration server  127.0.0.1:%u, relay port %u (UDP and UDP over TCP)\n", upstream->port(),
                relay.port());
    std::printf("DNS responder        127.0.0.1:%u (game.example -> 10.1.2.3), the upstream 192.0.2.53:53 "
                "behind the relay port\n", dns.port());

    server_config cfg;
    cfg.tag = "default";
    cfg.server_ip = "127.0.0.1";
    cfg.server_port = upstream->port();
    cfg.name = user;
    cfg.password = password;
    dns_config dcfg;
    dcfg.dns_server_ip = "192.0.2.53";
    dcfg.dns_server_port = 53;
    dcfg.hosts = {{"hosts.example", "10.9.9.9"}};
    server_mgr_timing timing;
    timing.assoc_check_seconds = 3;
    mgr = std::make_shared<server_mgr>(timing);
    if (!mgr->init({cfg}, {}, dcfg)) return (error = "the server manager did not start"), false;
    config_mgr::instance().set_server_mgr(mgr);
    config_mgr::instance().set_proxy_demian({});
    process_rule_config rc;
    rc.name = "game";
    rc.process = {"game.exe"};
    rc.default_tag = "default";
    rule = std::make_shared<process_rule>(rc);
    return true;
  }

  void stop() {
    if (mgr) {
      config_mgr::instance().set_server_mgr(nullptr);
      mgr->uninit();
      mgr.reset();
    }
    if (upstream) upstream->stop();
    relay.stop();
    dns.stop();
    sink.stop();
    nfapi::capture::reset();
  }

  // The game's datagrams to the echo sink and back, through the engine. Leaves the relay socket
  // in `sock` for the keep-alive part.
  bool echo(int count, std::shared_ptr<sockudp_impl>& sock) {
    const uint64_t endpoint = 1;
    game_socket game(endpoint);
    const sockaddr_in dest = sink.addr();
    std::printf("\n-- game UDP socket %s sends to the echo sink %s\n", to_text(game.addr).c_str(),
                to_text(dest).c_str());
    mgr->create_udp(endpoint, game.addr, rule);
    sock = mgr->get_udp(endpoint, dest, rule);
    if (!sock) return (error = "the engine gave no relay socket for the game's destination"), false;
    std::printf("relay socket: conn_id 0x%08X, local port %u, to relay port %u\n", sock->conn_id(),
                sock->local_port(), relay.port());
    alignas(8) uint8_t options[16] = {};  // the options the interception saw (none set)
    std::vector<double> rtts;
    for (int i = 0; i < count; ++i) {
      std::string text = "game datagram " + std::to_string(i + 1);
      auto t0 = clock_type::now();
      if (!sock->recv_local_udp_data(dest, text.data(), static_cast<int>(text.size()),
                                     reinterpret_cast<nfapi::NF_UDP_OPTIONS*>(options)))
        return (error = "the relay socket refused the game's datagram"), false;
      uint8_t buf[2048];
      sockaddr_in from{};
      ssize_t n = game.recv(buf, sizeof buf, &from);
      double us = us_since(t0);
      if (n < 0) return (error = "no echo came back to the game socket for \"" + text + "\""), false;
      std::string back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      if (back != text) return (error = "the echo differs: sent \"" + text + "\", got \"" + back + "\""), false;
      rtts.push_back(us);
      std::printf("  back as from %-16s \"%s\"  %7.1f us\n", named_source(endpoint).c_str(), back.c_str(), us);
    }
    std::sort(rtts.begin(), rtts.end());
    std::printf("round trip: min %.1f us, median %.1f us, max %.1f us; relay port carried %llu datagrams\n",
                rtts.front(), rtts[rtts.size() / 2], rtts.back(), static_cast<unsigned long long>(relay.datagrams()));
    return true;
  }

  bool dns_queries() {
    const uint64_t endpoint = 2;
    game_socket game(endpoint);
    uint8_t remote[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
    sockaddr_in own{};  // the server the game asked; the engine answers in its name
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = inet_addr("192.0.2.53");
    own.sin_port = htons(53);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&own), remote);
    std::printf("\n-- game DNS socket %s asks %s\n", to_text(game.addr).c_str(), to_text(own).c_str());
    struct ask {
      const char* name;
      const char* expect;
      const char* how;
    };
    const ask asks[] = {{"hosts.example", "10.9.9.9", "hosts entry"},
                        {"game.example", "10.1.2.3", "relayed through the relay port"},
                        {"game.example", "10.1.2.3", "cache"}};
    uint16_t id = 0x1000;
    for (const ask& a : asks) {
      dns::message q;
      q.id = ++id;
      q.flags = 0x0100;
      q.questions.push_back({a.name, dns::type_a, dns::class_in});
      bytes qb = q.encode();
      int upstream_before = dns.queries();
      auto t0 = clock_type::now();
      if (!mgr->process_dns(endpoint, remote, reinterpret_cast<const char*>(qb.data()), static_cast<int>(qb.size()),
                            nullptr, nullptr))
        return (error = std::string("the engine did not take the query for ") + a.name), false;
      uint8_t buf[2048];
      sockaddr_in from{};
      ssize_t n = game.recv(buf, sizeof buf, &from);
      double us = us_since(t0);
      if (n < 0) return (error = std::string("no DNS answer for ") + a.name), false;
      dns::message m;
      try {
        m = dns::message::decode(buf, static_cast<size_t>(n));
      } catch (const std::exception& e) {
        return (error = std::string("the DNS answer does not decode: ") + e.what()), false;
      }
      uint32_t addr = 0;
      if (m.id != q.id || m.answers.empty() || !m.answers.back().a_address(addr))
        return (error = std::string("the DNS answer for ") + a.name + " carries no address"), false;
      in_addr in{addr};
      std::string got = inet_ntoa(in);
      if (got != a.expect)
        return (error = std::string(a.name) + " answered " + got + ", expected " + a.expect), false;
      bool relayed = dns.queries() > upstream_before;
      std::printf("  %-14s -> %-9s ttl %-4u as from %-14s %7.1f us  (%s%s)\n", a.name, got.c_str(),
                  m.answers.back().ttl, named_source(endpoint).c_str(), us, a.how, relayed ? ", upstream asked" : "");
    }
    return true;
  }

  // Keep-alive periods: pings answered, then some dropped; the server's report of each period.
  bool keep_alive(const std::shared_ptr<sockudp_impl>& sock) {
    auto udp = std::dynamic_pointer_cast<sockudp>(sock);
    std::shared_ptr<server> srv = mgr->servers().at(0);
    if (!udp) return (error = "the relay socket is not a UDP one"), false;
    // The socket pings after idle seconds; its seconds clock is moved on instead of waiting.
    auto skew = std::make_shared<std::atomic<int64_t>>(0);
    udp->set_clock([skew] { return static_cast<int64_t>(::time(nullptr)) + skew->load(); });
    udp->idle_seconds = 1;
    std::printf("\n-- keep-alive pings on the relay socket (the server's report per period)\n");
    srv->show_udp_info();  // a clean period
    struct period {
      int answered, dropped;
      double expect_loss;
    };
    for (period p : {period{5, 0, 0.0}, period{3, 2, 40.0}}) {
      uint64_t before = relay.pings();
      for (int i = 0; i < p.answered + p.dropped; ++i) {
        relay.drop_pings(i >= p.answered);
        skew->fetch_add(5);
        srv->udp_keep_alive();
        auto until = clock_type::now() + std::chrono::milliseconds(kWaitMs);
        while (relay.pings() < before + static_cast<uint64_t>(i) + 1 && clock_type::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      relay.drop_pings(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last replies come in
      std::string line = ping_report(*srv);
      ping_figures f = parse_report(line);
      std::printf("  %d pings sent, %d answered by the relay port: %s\n", p.answered + p.dropped, p.answered,
                  line.empty() ? "(no report)" : line.c_str());
      if (line.empty()) return (error = "the server reported no keep-alive figures"), false;
      if (f.average_ms < 0 || f.average_ms > 1000 || f.lost_percent < p.expect_loss - 0.01 ||
          f.lost_percent > p.expect_loss + 0.01)
        return (error = "unexpected keep-alive figures: " + line), false;
      std::printf("  delay %d ms, loss %.1f %%\n", f.average_ms, f.lost_percent);
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5;
  if (count < 1 || count > 10000) return fail("usage: udp_demo [datagrams 1..10000]");

  // A throwaway machine root unless the caller gave one.
  std::string own_root;
  if (!std::getenv("KESTRUN_PLATFORM_ROOT")) {
    char tmpl[] = "/tmp/udp_demo_XXXXXX";
    if (!mkdtemp(tmpl)) return fail("cannot create a temporary folder");
    own_root = tmpl;
    setenv("KESTRUN_PLATFORM_ROOT", own_root.c_str(), 1);
  }
  log_instance().output_bits = 0;
  set_relay_mask(kDefaultRelayMask);
  if (!ustd::net::iocp::iocp_init()) return fail("the socket engine did not start");
  nfapi::capture::reset();

  std::string error;
  {
    demo d;
    std::shared_ptr<sockudp_impl> sock;
    bool ok = d.start() && d.echo(count, sock) && d.dns_queries() && d.keep_alive(sock);
    if (!ok) error = d.error.empty() ? "failed" : d.error;
    sock.reset();
    d.stop();
  }
  ustd::net::iocp::iocp_uninit();
  if (!own_root.empty()) std::filesystem::remove_all(own_root);
  if (!error.empty()) return fail(error);
  std::printf("\nUDP road OK: game datagrams and DNS queries went through the engine and came back\n");
  return 0;
}
