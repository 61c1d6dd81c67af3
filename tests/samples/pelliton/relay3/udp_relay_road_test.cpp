// The game's UDP road through the whole engine against the acceleration server stand-in's real
// relay port: server manager -> relay socket (UDP, or UDP carried over TCP) -> relay port ->
// loopback echo -> back to the game through the packet-filter capture; conn_id rejection and
// re-association; delay and loss figures from keep-alive pings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "../relay_harness.h"
#include "dns/message.h"
#include "dns_responder.h"
#include "nf_capture.h"
#include "sockudp_ex.h"

namespace {

using bytes = std::vector<uint8_t>;
const std::string kPw = "1234567890123456";

// A loopback UDP echo on its own thread.
class udp_echo {
 public:
  udp_echo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = harness::loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    addr_ = a;
    thread_ = std::thread([this] {
      uint8_t buf[65536];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~udp_echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const sockaddr_in& addr() const { return addr_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The game's own socket, where the capture delivers what the engine posts to the endpoint.
struct game_socket {
  int fd = -1;
  sockaddr_in addr{};
  game_socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr = harness::loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t l = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
  }
  ~game_socket() { ::close(fd); }
  std::string recv(int ms = 5000) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

// NF_UDP_OPTIONS with two option bytes "ok" and flags 5, as the interception hands them over.
struct options_block {
  uint8_t raw[12] = {};
  options_block() {
    auto* o = reinterpret_cast<nfapi::NF_UDP_OPTIONS*>(raw);
    o->flags = 5;
    o->optionsLength = 2;
    raw[8] = 'o';
    raw[9] = 'k';
  }
  const nfapi::NF_UDP_OPTIONS* get() const { return reinterpret_cast<const nfapi::NF_UDP_OPTIONS*>(raw); }
};

std::vector<nfapi::capture::udp_post> deliveries(uint64_t endpoint) {
  std::vector<nfapi::capture::udp_post> out;
  for (const auto& p : nfapi::capture::udp_posts())
    if (p.kind == nfapi::capture::udp_kind::receive && p.id == endpoint) out.push_back(p);
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

struct transport {
  const char* name;
  bool over_tcp;
};

class UdpRelayRoad : public harness::engine_test, public ::testing::WithParamInterface<transport> {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    if (HasFatalFailure()) return;
    nfapi::capture::reset();
    accel_sim::options o;
    o.udp_relay = true;
    o.user = "u";
    o.password = kPw;
    o.expect_over_tcp = over_tcp();
    o.fresh_conn_ids = true;
    o.ping_delay_ms = 40;
    o.ping_drop = 1;
    accel_ = std::make_unique<accel_sim::accel_server>(o);
    ASSERT_TRUE(accel_->start());
    server_config c = server_for(*accel_);
    c.encry = over_tcp() ? "over_tcp" : "";
    ASSERT_TRUE(start_mgr({c}));
    srv_ = mgr_->servers().at(0);
    rule_ = harness::game_rule();
  }
  void TearDown() override {
    engine_test::TearDown();
    accel_->stop();
    nfapi::capture::reset();
  }
  bool over_tcp() const { return GetParam().over_tcp; }

  // Starts the manager again against a stand-in whose relay port hands port-53 datagrams to
  // `responder`, with an upstream DNS server reached only through the relay.
  void restart_with_dns(const dns_sim::dns_responder& responder, server_mgr_timing timing = fast_timing()) {
    mgr_->uninit();
    mgr_.reset();
    accel_->stop();
    accel_sim::options o = accel_->opts();
    o.dns_port = responder.port();
    accel_ = std::make_unique<accel_sim::accel_server>(o);
    ASSERT_TRUE(accel_->start());
    server_config c = server_for(*accel_);
    c.encry = over_tcp() ? "over_tcp" : "";
    dns_config dns;
    dns.dns_server_ip = "192.0.2.53";
    dns.dns_server_port = 53;
    ASSERT_TRUE(start_mgr({c}, {}, timing, dns));
    config_mgr::instance().set_proxy_demian({});
    ASSERT_TRUE(harness::wait_for([&] { return mgr_->servers().at(0)->conn_id() != 0; }));
  }
  // Hands `query` to the manager as endpoint `id`'s datagram to its own DNS server.
  void ask_dns(uint64_t id, const bytes& query) {
    uint8_t remote[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
    sockaddr_in own = harness::loopback(53);
    own.sin_addr.s_addr = inet_addr("192.0.2.1");
    ASSERT_TRUE(nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&own), remote));
    ASSERT_TRUE(mgr_->process_dns(id, remote, reinterpret_cast<const char*>(query.data()),
                                  static_cast<int>(query.size()), nullptr, nullptr));
  }

  std::shared_ptr<sockudp_impl> endpoint(uint64_t id, const game_socket& game) {
    nfapi::capture::bind_endpoint(id, game.addr);
    mgr_->create_udp(id, game.addr, rule_);
    return mgr_->get_udp(id, echo_.addr(), rule_);
  }
  // Sends `text` from the game and waits until the echo reached the game socket.
  void round_trip(const std::shared_ptr<sockudp_impl>& sock, const game_socket& game, const std::string& text) {
    ASSERT_TRUE(sock->recv_local_udp_data(echo_.addr(), text.data(), static_cast<int>(text.size()), opts_.get()));
    EXPECT_EQ(game.recv(), text);
  }

  udp_echo echo_;
  options_block opts_;
  std::unique_ptr<accel_sim::accel_server> accel_;
  std::shared_ptr<server> srv_;
  std::shared_ptr<process_rule> rule_;
};

TEST_P(UdpRelayRoad, GameDatagramIsEchoedBackToTheGameWithEndpointSourceAndOptions) {
  game_socket game;
  auto sock = endpoint(71, game);
  ASSERT_TRUE(sock);
  if (over_tcp())
    EXPECT_TRUE(std::dynamic_pointer_cast<sockudp_over_tcp>(sock));
  else
    EXPECT_TRUE(std::dynamic_pointer_cast<sockudp>(sock));
  EXPECT_EQ(sock->conn_id(), accel_->opts().conn_id);
  round_trip(sock, game, "hello");
  round_trip(sock, game, "again, longer");

  auto d = deliveries(71);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(std::string(d[0].data.begin(), d[0].data.end()), "hello");
  sockaddr_storage from{};
  int flen = 0;
  ASSERT_TRUE(nfapi::nf_sockaddr_to_native(d[0].remote, reinterpret_cast<sockaddr*>(&from), &flen));
  auto* in = reinterpret_cast<sockaddr_in*>(&from);
  EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(in->sin_port), echo_.port());
  for (const auto& p : d) {
    ASSERT_TRUE(p.has_options);
    EXPECT_EQ(p.flags, 5u);
    EXPECT_EQ(std::string(p.options.begin(), p.options.end()), "ok");
  }

  // What the relay port read: the 16-byte header on every UDP datagram, on the first TCP frame.
  auto recs = accel_->udp_records();
  ASSERT_EQ(recs.size(), 2u);
  const std::string dest = "127.0.0.1:" + std::to_string(echo_.port());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].over_tcp, over_tcp());
    EXPECT_EQ(recs[i].relay_header, !over_tcp() || i == 0) << i;
    EXPECT_EQ(recs[i].dest, dest);
    EXPECT_EQ(recs[i].outcome, "forwarded");
  }
  EXPECT_EQ(recs[0].conn_id, accel_->opts().conn_id);
  EXPECT_EQ(recs[0].check_byte, calc_connid_check_byte(accel_->opts().conn_id));
  EXPECT_EQ(recs[0].length_field, (5 + 10) << 4);
  EXPECT_EQ(recs[1].length_field, (13 + 10) << 4);
  EXPECT_TRUE(accel_->errors().empty()) << accel_->errors().at(0);
  EXPECT_EQ(accel_->udp_stats().tcp_clients, over_tcp() ? 1u : 0u);
}

TEST_P(UdpRelayRoad, RejectionIsReportedOnceAndTheNextDatagramReassociates) {
  game_socket game;
  auto sock = endpoint(72, game);
  ASSERT_TRUE(sock);
  round_trip(sock, game, "before");
  const uint32_t first_id = srv_->conn_id();
  const int connections = accel_->connections();

  harness::log_capture log;
  log.start();
  accel_->forget_conn_id(first_id);
  ASSERT_TRUE(sock->recv_local_udp_data(echo_.addr(), "r1", 2, opts_.get()));
  sock->recv_local_udp_data(echo_.addr(), "r2", 2, opts_.get());  // may find the socket closed already
  // The refused conn_id is forgotten and the socket closed; the forgotten id is not waited for
  // itself: an association check queued earlier may run only now and associate again at once.
  bool dropped = harness::wait_for([&] { return sock->state() == 5; });
  bool rejected = harness::wait_for([&] { return accel_->udp_stats().rejected >= 1; });

  // The endpoint's next datagram needs a socket: a new association, a new conn_id.
  auto again = mgr_->get_udp(72, echo_.addr(), rule_);
  std::string out = log.stop();
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(rejected);
  ASSERT_TRUE(again);
  EXPECT_NE(again, sock);
  EXPECT_EQ(accel_->connections(), connections + 1);
  EXPECT_NE(srv_->conn_id(), first_id);
  EXPECT_EQ(again->conn_id(), srv_->conn_id());
  EXPECT_EQ(count_of(out, "report_connid_error"), 1u) << out;
  round_trip(again, game, "after");
  EXPECT_EQ(srv_->conn_id(), again->conn_id());  // a late rejection of the old id changed nothing
  EXPECT_TRUE(accel_->errors().empty());
}

// A process's DNS query relayed through the association to the DNS responder (which the relay
// port puts in place of the upstream server) and answered under the process's own id.
TEST_P(UdpRelayRoad, DnsQueryRelayedToTheResponderAndAnsweredUnderItsOwnId) {
  dns_sim::dns_responder responder;
  responder.add_a("relayed.example", "10.7.7.7", 60);
  ASSERT_TRUE(responder.start());
  restart_with_dns(responder);
  if (HasFatalFailure()) return;

  dns::message q;
  q.id = 0x5151;
  q.flags = 0x0100;
  q.questions.push_back({"relayed.example", dns::type_a, dns::class_in});
  ask_dns(80, q.encode());
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));
  auto d = deliveries(80);
  ASSERT_EQ(d.size(), 1u);
  dns::message answer = dns::message::decode(d[0].data.data(), d[0].data.size());
  EXPECT_EQ(answer.id, 0x5151);
  ASSERT_EQ(answer.answers.size(), 1u);
  uint32_t a = 0;
  ASSERT_TRUE(answer.answers[0].a_address(a));
  EXPECT_EQ(a, inet_addr("10.7.7.7"));
  EXPECT_EQ(responder.queries("relayed.example"), 1);
  auto recs = accel_->udp_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].dest, "192.0.2.53:53");
  EXPECT_EQ(recs[0].outcome, "forwarded");
  EXPECT_TRUE(accel_->errors().empty());
}

// A name of exactly `length` characters, told apart by `tag`.
std::string sized_name(int tag, size_t length) {
  std::string label = "n" + std::to_string(tag);
  label.append(length - 8 - label.size(), 'x');
  return label + ".example";
}

std::string a_text(const dns::resource& r) {
  uint32_t a = 0;
  if (!r.a_address(a)) return "-";
  in_addr in{a};
  return inet_ntoa(in);
}

std::string nth_address(int i) { return "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// An answer no longer than a frame of the transport carries (65497 bytes over UDP, 4085 over
// TCP) reaches a process that advertised room for it whole; a longer one comes with the records
// that fit and the TC bit, as the DNS server cut it: the engine asks for no more than the relay
// carries (EDNS0), or for less when the process did. A process without an OPT record gets no more
// than 512 bytes, cut by the engine the same way. The process's own OPT record comes back; one
// the engine added does not. The responder cuts to the byte, so each row's count shows the size
// the engine asked for.
TEST_P(UdpRelayRoad, DnsAnswerBeyondWhatTheRelayCarriesComesTruncated) {
  struct row {
    bool over_tcp;
    size_t alias;       // length of a name whose CNAME leads to the addressed name; 0: none
    size_t name;        // length of the addressed name
    int records;        // its A records
    uint16_t udp_size;  // the process's EDNS0 UDP size; 0: no OPT record
    int kept;           // A records the process gets
    bool truncated;
  } rows[] = {
      // The responder's whole answer to the engine's query (with an OPT record) in bytes; the
      // process's larger size is capped, its smaller one kept:
      {false, 0, 18, 1925, 65535, 1925, false},  // 65497
      {false, 0, 19, 1870, 65535, 1869, true},   // 65498
      {false, 0, 15, 2112, 65535, 2111, true},   // 65516
      {false, 0, 15, 2112, 1232, 38, true},
      {false, 0, 15, 20, 0, 20, false},          // 353 bytes to the process
      {false, 0, 15, 2112, 0, 29, true},         // 497 bytes to the process
      {true, 13, 12, 143, 65535, 143, false},    // 4085
      {true, 14, 13, 138, 65535, 137, true},     // 4086
      {true, 0, 15, 2112, 65535, 130, true},     // 65516
      {true, 0, 15, 2112, 1232, 38, true},
      {true, 0, 15, 20, 0, 20, false},
      {true, 0, 15, 2112, 0, 29, true},
  };
  dns_sim::dns_responder responder;
  ASSERT_TRUE(responder.start());
  server_mgr_timing timing = fast_timing();
  timing.dns_retry_ms = 60000;  // one try each: an answer that cannot come does not come later
  restart_with_dns(responder, timing);
  if (HasFatalFailure()) return;
  uint64_t endpoint = 200;
  for (const row& w : rows) {
    if (w.over_tcp != over_tcp()) continue;
    ++endpoint;
    const std::string name = sized_name(static_cast<int>(endpoint), w.name);
    const std::string asked = w.alias ? sized_name(static_cast<int>(endpoint) + 100, w.alias) : name;
    SCOPED_TRACE(asked + " udp size " + std::to_string(w.udp_size));
    for (int i = 0; i < w.records; ++i) responder.add_a(name, nth_address(i));
    if (w.alias) responder.add_cname(asked, name);
    dns::message q;
    q.id = static_cast<uint16_t>(0x6000 + endpoint);
    q.flags = 0x0100;
    q.questions.push_back({asked, dns::type_a, dns::class_in});
    if (w.udp_size) q.additionals.push_back({"", dns::type_opt, w.udp_size, 0, {}});
    ask_dns(endpoint, q.encode());
    EXPECT_TRUE(harness::wait_for([&] { return !deliveries(endpoint).empty(); }, 10000));
    auto d = deliveries(endpoint);
    EXPECT_EQ(d.size(), 1u);
    if (d.empty()) continue;
    EXPECT_LE(d[0].data.size(), w.udp_size ? std::clamp<size_t>(w.udp_size, 512, 65507) : 512);
    dns::message answer = dns::message::decode(d[0].data.data(), d[0].data.size());
    EXPECT_EQ(answer.id, q.id);
    EXPECT_EQ((answer.flags & 0x0200) != 0, w.truncated);
    std::vector<std::string> addresses;
    for (const auto& rr : answer.answers)
      if (rr.type == dns::type_a) addresses.push_back(a_text(rr));
    EXPECT_EQ(addresses.size(), static_cast<size_t>(w.kept));
    if (addresses.size() != static_cast<size_t>(w.kept)) continue;
    EXPECT_EQ(addresses.front(), nth_address(0));
    EXPECT_EQ(addresses.back(), nth_address(w.kept - 1));
    EXPECT_EQ(answer.answers.size(), static_cast<size_t>(w.kept) + (w.alias ? 1 : 0));
    size_t opt = 0;
    for (const auto& rr : answer.additionals) opt += rr.type == dns::type_opt;
    EXPECT_EQ(opt, w.udp_size ? 1u : 0u);
    EXPECT_EQ(responder.queries(asked), 1);
  }
  EXPECT_TRUE(accel_->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, UdpRelayRoad,
                         ::testing::Values(transport{"udp", false}, transport{"over_tcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class UdpOverTcpShapes : public UdpRelayRoad {};

// Answers written by the relay port split in two writes or glued two to a write are each
// delivered to the game once, in order.
TEST_P(UdpOverTcpShapes, SplitAndGluedFramesEachDeliveredOnce) {
  game_socket game;
  auto sock = endpoint(75, game);
  ASSERT_TRUE(sock);
  ASSERT_TRUE(std::dynamic_pointer_cast<sockudp_over_tcp>(sock));
  round_trip(sock, game, "warm-up");  // the first frame (16-byte header) is behind us
  for (auto shape : {accel_sim::frame_shape::split, accel_sim::frame_shape::glued}) {
    accel_->set_frame_shape(shape);
    ASSERT_TRUE(sock->recv_local_udp_data(echo_.addr(), "one", 3, opts_.get()));
    ASSERT_TRUE(sock->recv_local_udp_data(echo_.addr(), "two!", 4, opts_.get()));
    EXPECT_EQ(game.recv(), "one");
    EXPECT_EQ(game.recv(), "two!");
  }
  EXPECT_TRUE(game.recv(50).empty());
  auto d = deliveries(75);
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(std::string(d[3].data.begin(), d[3].data.end()), "one");
  EXPECT_EQ(std::string(d[4].data.begin(), d[4].data.end()), "two!");
  EXPECT_TRUE(accel_->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(OverTcp, UdpOverTcpShapes, ::testing::Values(transport{"over_tcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class UdpKeepAlive : public UdpRelayRoad {};

// Two idle sockets ping once each; the server drops the first ping and answers the second after
// 40 ms: the period's line gives a delay of at least 40 ms and a loss of 50%.
TEST_P(UdpKeepAlive, DelayAndLossLinesFromPingsWithInjectedLoss) {
  game_socket game_a, game_b;
  auto a = endpoint(81, game_a);
  auto b = endpoint(82, game_b);
  ASSERT_TRUE(a && b);
  std::atomic<int64_t> offset{0};
  auto clock = [&offset] { return static_cast<int64_t>(::time(nullptr)) + offset.load(); };
  a->set_clock(clock);
  b->set_clock(clock);
  round_trip(a, game_a, "a");
  round_trip(b, game_b, "b");

  harness::log_capture log;
  log.start();
  srv_->show_udp_info();  // no ping yet: no line; both sockets busy: no ping
  offset = 5;
  srv_->show_udp_info();  // idle 5 s: still no ping
  EXPECT_EQ(accel_->udp_stats().pings, 0u);
  offset = 12;
  srv_->show_udp_info();  // idle over 10 s: one ping each
  ASSERT_TRUE(harness::wait_for([&] { return accel_->udp_stats().ping_replies == 1; }));
  // The reply went out before these datagrams on the same sockets; their echoes mark it read.
  round_trip(a, game_a, "flush a");
  round_trip(b, game_b, "flush b");
  srv_->show_udp_info();
  srv_->show_udp_info();  // the figures were reset: no second line
  std::string out = log.stop();

  auto stats = accel_->udp_stats();
  EXPECT_EQ(stats.pings, 2u);
  EXPECT_EQ(stats.pings_dropped, 1u);
  ASSERT_EQ(count_of(out, "udp_ping_av:"), 1u) << out;
  size_t at = out.find("server[default] udp_ping_av:");
  ASSERT_NE(at, std::string::npos) << out;
  int delay = std::atoi(out.c_str() + at + std::strlen("server[default] udp_ping_av:"));
  EXPECT_GE(delay, 40);
  EXPECT_NE(out.find("ms udp_lost:50.000000%"), std::string::npos) << out;
  EXPECT_TRUE(accel_->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Udp, UdpKeepAlive, ::testing::Values(transport{"udp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
