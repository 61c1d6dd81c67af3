// The interception handler's decisions, each step of it, over the packet filter's control API
// with the real relay engine and the acceleration server stand-in.
#include "handler_fixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>

#include <optional>
#include <utility>

#include "child_process.h"
#include "dns/message.h"
#include "nf/nfhandle.h"
#include "other_account.h"
#include "road_destination.h"
#include "wait_until.h"

using namespace fixture;
using kestest::refuse_socket_diagnostics;
using kestest::their_listener;

namespace {

std::vector<uint8_t> a_query(const std::string& name, uint16_t id) {
  dns::message m;
  m.id = id;
  m.flags = 0x0100;
  dns::question q;
  q.name = name;
  m.questions.push_back(q);
  return m.encode();
}

class Handler : public library {};

struct tcp_row {
  const char* what;
  settings_row settings;
  uint32_t pid;
  const char* remote;
  bool through_server;  // the server was asked to CONNECT
  bool echoes;          // the bytes come back (through the server or direct)
};

TEST_F(Handler, TcpDecisionTable) {
  settings_row redirect;
  settings_row port_redirect;
  port_redirect.http_port = 8080;
  settings_row global_pass;
  global_pass.pass_ip = R"(["198.51.100.8/32"])";
  settings_row rule_pass;
  rule_pass.rule_pass_ip = R"(["198.51.100.8/32"])";
  settings_row udp_only;
  udp_only.proxy_protocol = R"(["udp"])";
  settings_row no_server;
  no_server.no_servers = true;
  tcp_row rows[] = {
      {"redirected", redirect, kGame, "198.51.100.7:7000", true, true},
      {"no rule: direct", redirect, kTool, "198.51.100.7:7000", false, true},
      {"rule without tcp: direct", udp_only, kGame, "198.51.100.7:7000", false, true},
      {"global pass: direct", global_pass, kGame, "198.51.100.8:7000", false, true},
      {"rule pass: direct", rule_pass, kGame, "198.51.100.8:7000", false, true},
      {"create_tcp failing: direct", no_server, kGame, "198.51.100.7:7000", false, true},
      {"IPv4-mapped: redirected", redirect, kGame, "[::ffff:198.51.100.7]:7000", true, true},
      {"IPv6: direct (unreachable here)", redirect, kGame, "[2001:db8::7]:7000", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(start(r.settings));
    int before = server_connects("198.51.100.7:7000") + server_connects("198.51.100.8:7000");
    uint64_t requests = nfapi::control::callback_count("tcpConnectRequest");
    auto c = nfapi::control::tcp_connect(r.pid, r.remote);
    EXPECT_EQ(nfapi::control::callback_count("tcpConnectRequest"), requests + 1);
    EXPECT_EQ(c->fd >= 0 && tcp_echo(c->fd, "ping-pong"), r.echoes);
    int after = server_connects("198.51.100.7:7000") + server_connects("198.51.100.8:7000");
    EXPECT_EQ(after - before, r.through_server ? 1 : 0);
    auto handler = pelliton::current_handler();
    ASSERT_NE(handler, nullptr);
    EXPECT_GE(handler->tcp_requests(), 1u);  // counted also when not redirected
    c.reset();
    stop_proxy();
  }
}

TEST_F(Handler, PortRedirectionGoesDirectToItsTarget) {
  settings_row s;
  s.http_port = 8080;
  s.port_redirections = R"({"198.51.100.7:80":"127.0.0.1:)" + std::to_string(echo_.port()) + R"("})";
  ASSERT_TRUE(start(s));
  auto c = nfapi::control::tcp_connect(kGame, "198.51.100.7:80");
  ASSERT_GE(c->fd, 0) << c->error;
  EXPECT_TRUE(tcp_echo(c->fd, "redirected"));
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&c->target)->sin_port), echo_.port());
  EXPECT_EQ(server_connects("198.51.100.7:80"), 0);
}

// Who listens on the port a redirection leads to, when.
enum class listening { nobody, ours, theirs };

struct redirection_row {
  const char* name;
  listening at_decision;
  listening at_connect;
  bool diagnostics;  // the kernel's socket diagnostics can be asked
  enum { redirected, as_any_other, refused } outcome;
};

const redirection_row kRedirectionRows[] = {
    // Ours runs there: the connection goes to it.
    {"ours", listening::ours, listening::ours, true, redirection_row::redirected},
    // Another user holds the port (ours does not run there): decided as if there were no
    // redirection, never handed to that user's listener.
    {"theirs", listening::theirs, listening::theirs, true, redirection_row::as_any_other},
    // Nobody listened when it was decided: no redirection, whoever listens by the connect.
    {"nobody_then_theirs", listening::nobody, listening::theirs, true, redirection_row::as_any_other},
    // Ours went between the decision and the connect, and theirs took the port: the connection
    // is refused before a byte passes.
    {"ours_then_theirs", listening::ours, listening::theirs, true, redirection_row::refused},
    // The kernel cannot say whose the listener is: no redirection.
    {"theirs_diagnostics_refused", listening::theirs, listening::theirs, false, redirection_row::as_any_other},
};

class PortRedirection : public library, public ::testing::WithParamInterface<redirection_row> {};

TEST_P(PortRedirection, ReachesOnlyAListenerOfOurs) {
  const redirection_row& row = GetParam();
  if (row.at_decision == listening::theirs || row.at_connect == listening::theirs) {
    SKIP_UNLESS_ROOT();
  }
  if (!row.diagnostics) {
    if (kestest::RunInOwnProcess()) return;
    ASSERT_TRUE(refuse_socket_diagnostics());
  }
  std::optional<road::destination> ours;
  ours.emplace(road::destination::echo, "127.0.0.1", 0);
  const uint16_t port = ours->port();
  ASSERT_NE(port, 0);
  if (row.at_decision != listening::ours) ours.reset();
  their_listener theirs(port);
  if (row.at_decision == listening::theirs) {
    ASSERT_TRUE(theirs.listen());
  }
  settings_row s;
  s.http_port = 8080;
  s.port_redirections = R"({"198.51.100.7:80":"127.0.0.1:)" + std::to_string(port) + R"("})";
  ASSERT_TRUE(start(s));
  auto c = nfapi::control::tcp_connect(kGame, "198.51.100.7:80", [&] {
    if (row.at_connect != listening::ours) ours.reset();
    if (row.at_connect == listening::theirs && row.at_decision != listening::theirs) {
      ASSERT_TRUE(theirs.listen());
    }
  });
  const uint16_t went = ntohs(reinterpret_cast<sockaddr_in*>(&c->target)->sin_port);
  switch (row.outcome) {
    case redirection_row::redirected:
      ASSERT_GE(c->fd, 0) << c->error;
      EXPECT_EQ(went, port);
      EXPECT_TRUE(tcp_echo(c->fd, "redirected to ours"));
      break;
    case redirection_row::as_any_other:
      ASSERT_GE(c->fd, 0) << c->error;
      EXPECT_NE(went, port);
      EXPECT_TRUE(kestest::Eventually("the connection went the way of any other",
                                      [&] { return server_connects("198.51.100.7:80") == 1; }));
      break;
    case redirection_row::refused:
      EXPECT_EQ(c->fd, -1) << "the connection was handed to another user's listener";
      EXPECT_EQ(c->error, ECONNREFUSED);
      break;
  }
  if (c->fd >= 0) tcp_echo(c->fd, "after the decision");  // nothing of it may reach theirs
  c.reset();
  if (row.at_connect == listening::theirs) {
    auto [accepted, bytes] = theirs.took();
    EXPECT_EQ(bytes, 0u) << "another user's listener read the program's bytes";
    if (row.outcome != redirection_row::refused) {
      EXPECT_EQ(accepted, 0u) << "another user's listener got a connection";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PortRedirection, ::testing::ValuesIn(kRedirectionRows),
                         [](const ::testing::TestParamInfo<redirection_row>& info) { return std::string(info.param.name); });

TEST_F(Handler, UdpTable) {
  ASSERT_TRUE(start());
  uint8_t source[nfapi::NF_MAX_ADDRESS_LENGTH];
  std::vector<uint8_t> got;
  std::vector<uint8_t> data{1, 2, 3, 4};
  // A rule's datagram goes through the association, also to an IPv4-mapped address.
  for (const char* remote : {"198.51.100.7:7001", "[::ffff:198.51.100.7]:7001"}) {
    SCOPED_TRACE(remote);
    auto u = nfapi::control::udp_open(kGame);
    uint64_t forwarded = srv_->udp_stats().forwarded;
    ASSERT_TRUE(u->send(remote, data));
    ASSERT_TRUE(u->receive(got, source, 10000));
    EXPECT_EQ(got, data);
    EXPECT_EQ(source_text(source), "198.51.100.7:7001");
    EXPECT_EQ(srv_->udp_stats().forwarded, forwarded + 1);
    EXPECT_NE(pelliton::current_handler()->endpoint_rule(u->id()), nullptr);
    u->close();
    EXPECT_EQ(pelliton::current_handler()->endpoint_rule(u->id()), nullptr);  // udpClosed forgot it
  }
  // Without a rule the endpoint is let go: direct, the server sees nothing.
  {
    auto u = nfapi::control::udp_open(kTool);
    uint64_t forwarded = srv_->udp_stats().forwarded;
    uint64_t sends = nfapi::control::callback_count("udpSend");
    ASSERT_TRUE(u->send("198.51.100.7:7001", data));
    ASSERT_TRUE(u->receive(got, source, 10000));
    EXPECT_EQ(got, data);
    EXPECT_EQ(srv_->udp_stats().forwarded, forwarded);
    EXPECT_EQ(nfapi::control::callback_count("udpSend"), sends);
  }
  // The DNS client service has no rule but its queries go to the DNS relay ("dnsclient").
  {
    auto u = nfapi::control::udp_open(kDnsClient);
    ASSERT_TRUE(u->send("198.51.100.53:53", a_query("relay.example", 7)));
    ASSERT_TRUE(u->receive(got, source, 10000));
    dns::message m = dns::message::decode(got.data(), got.size());
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(dns_.queries("relay.example"), 1);
  }
}

TEST_F(Handler, InternetCafeKeepsRuleLessEndpointsFilteredAndPassesTheirDatagrams) {
  ASSERT_TRUE(start());
  internet_cafe_mode = true;
  auto u = nfapi::control::udp_open(kTool);
  uint64_t sends = nfapi::control::callback_count("udpSend");
  uint64_t forwarded = srv_->udp_stats().forwarded;
  std::vector<uint8_t> data{9, 9};
  ASSERT_TRUE(u->send("198.51.100.7:7001", data));
  std::vector<uint8_t> got;
  uint8_t source[nfapi::NF_MAX_ADDRESS_LENGTH];
  ASSERT_TRUE(u->receive(got, source, 10000));
  EXPECT_EQ(got, data);
  EXPECT_EQ(nfapi::control::callback_count("udpSend"), sends + 1);
  EXPECT_EQ(srv_->udp_stats().forwarded, forwarded);
}

TEST_F(Handler, PingTable) {
  struct row {
    const char* what;
    std::string ping;
    int options;
    bool by_engine;
    double at_least_ms;
  } rows[] = {
      {"pings entry", R"({"ping_delay":0,"pings":{"198.51.100.0/24":60}})", 0, true, 60},
      // The engine answers plain echo requests only: one with IP options goes on unchanged.
      {"with IP options", R"({"ping_delay":0,"pings":{"198.51.100.0/24":60}})", 4, false, 0},
      {"ping_delay", R"({"ping_delay":45,"pings":{}})", 0, true, 45},
      {"pings 0 beats ping_delay", R"({"ping_delay":300,"pings":{"198.51.100.7/32":0}})", 0, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    settings_row s;
    s.ping = r.ping;
    ASSERT_TRUE(start(s));
    uint64_t posts = nfapi::control::callback_count("nf_ipPostSend");
    auto p = nfapi::control::ping(kGame, "198.51.100.7", 10000, r.options);
    EXPECT_TRUE(p.answered);
    EXPECT_GE(p.elapsed_ms, r.at_least_ms - 1.0);  // the engine's timers count whole milliseconds
    EXPECT_EQ(nfapi::control::callback_count("nf_ipPostSend") - posts, r.by_engine ? 0u : 1u);
    stop_proxy();
  }
}

TEST_F(Handler, IpSendRefusesShortAndOptionPackets) {
  ASSERT_TRUE(start());
  nf_handler h;
  // 24 bytes: a 24-byte header with options and no echo header: sent on, never misread.
  std::vector<char> p(24, 0);
  p[0] = 0x46;
  p[9] = 1;
  p[20] = 8;
  uint64_t posts = nfapi::control::callback_count("nf_ipPostSend");
  h.ipSend(p.data(), static_cast<int>(p.size()), nullptr);
  EXPECT_EQ(nfapi::control::callback_count("nf_ipPostSend"), posts + 1);
  h.ipSend(nullptr, 0, nullptr);
  EXPECT_EQ(nfapi::control::callback_count("nf_ipPostSend"), posts + 2);
}

TEST_F(Handler, WaitActivity) {
  ASSERT_TRUE(start());
  auto h = pelliton::current_handler();
  EXPECT_FALSE(h->wait_activity(20));
  std::thread later([] { auto c = nfapi::control::tcp_connect(kTool, "198.51.100.7:7000"); });
  EXPECT_TRUE(h->wait_activity(10000));
  later.join();
  EXPECT_TRUE(h->wait_activity(0));
}

}  // namespace
