// What the redirect library's interception, token and checking code call on the relay engine's
// UDP, DNS and ping side, called the way they call it (and nothing else), with each promise
// checked; plus the exact log lines of a ping answer and of a DNS query that times out.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "../relay_harness.h"
#include "dns/message.h"
#include "dns_responder.h"
#include "nf_capture.h"
#include "sockudp_ex.h"

namespace {

using bytes = std::vector<uint8_t>;

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr(ip);
  sa.sin_port = htons(port);
  return sa;
}

bytes query(const std::string& name, uint16_t id) {
  dns::message q;
  q.id = id;
  q.flags = 0x0100;
  q.questions.push_back({name, dns::type_a, dns::class_in});
  return q.encode();
}

bytes echo_request(const char* src, const char* dst) {
  bytes p(28 + 6, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p[20] = 8;
  p[25] = 9;  // identifier 9
  return p;
}

class EngineContract : public harness::engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    if (HasFatalFailure()) return;
    nfapi::capture::reset();
    config_mgr::instance().set_proxy_demian({});
    dns_.add_a("game.example", "10.1.2.3", 90);
    ASSERT_TRUE(dns_.start());
    accel_sim::options o;
    o.udp_relay = true;
    accel_ = std::make_unique<accel_sim::accel_server>(o);
    ASSERT_TRUE(accel_->start());
    ASSERT_TRUE(nfapi::nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&own_dns_), remote_));
  }
  void TearDown() override {
    engine_test::TearDown();
    accel_->stop();
    dns_.stop();
    nfapi::capture::reset();
  }
  bool start(uint32_t retry_ms = 1500) {
    dns_config cfg;
    cfg.dns_server_ip = "127.0.0.1";
    cfg.dns_server_port = dns_.port();
    cfg.hosts = {{"hosts.example", "10.9.9.9"}};
    server_mgr_timing t = fast_timing();
    t.dns_retry_ms = retry_ms;
    return start_mgr({server_for(*accel_)}, {}, t, cfg) != nullptr;
  }

  dns_sim::dns_responder dns_;
  std::unique_ptr<accel_sim::accel_server> accel_;
  sockaddr_in own_dns_ = addr("192.0.2.53", 53);  // the process's own DNS server, never reached
  uint8_t remote_[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
};

TEST_F(EngineContract, InitWithoutServersDoesNotStart) {
  auto mgr = std::make_shared<server_mgr>(fast_timing());
  EXPECT_FALSE(mgr->init({}, {}, {}));
  mgr->uninit();  // still usable for destruction
}

TEST_F(EngineContract, UdpEndpointLifeAsTheInterceptionDrivesIt) {
  ASSERT_TRUE(start());
  ASSERT_EQ(mgr_->servers().size(), 1u);
  ASSERT_TRUE(mgr_->get_dns_server());
  const auto& srv = mgr_->servers()[0];
  EXPECT_EQ(srv->config().tag, "default");
  sockaddr_in echo_addr = addr("127.0.0.1", 9);
  EXPECT_EQ(mgr_->get_server(&echo_addr, 1, "default"), srv);

  // An endpoint without a rule is still served.
  ASSERT_TRUE(mgr_->create_udp(91, addr("127.0.0.1", 6091), nullptr));
  auto sock = mgr_->get_udp(91, echo_addr, nullptr);
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->conn_id(), srv->conn_id());  // bound to the chosen server's association
  ASSERT_TRUE(sock->recv_local_udp_data(echo_addr, "x", 1, nullptr));
  ASSERT_TRUE(accel_->wait_udp_records(1, 10000));
  EXPECT_EQ(accel_->udp_records()[0].dest, "127.0.0.1:9");
  EXPECT_EQ(srv->udp_link_count(), 1u);

  mgr_->close_udp(91);  // forgotten, its socket released
  EXPECT_EQ(srv->udp_link_count(), 0u);
  EXPECT_EQ(sock->endpoint_id(), 0u);

  ASSERT_TRUE(mgr_->create_udp(92, addr("127.0.0.1", 6092), harness::game_rule()));
  auto second = mgr_->get_udp(92, echo_addr, harness::game_rule());
  ASSERT_TRUE(second);
  mgr_->uninit();  // every relay socket closed
  EXPECT_EQ(second->state(), 5);
  EXPECT_FALSE(second->recv_local_udp_data(echo_addr, "y", 1, nullptr));
  EXPECT_TRUE(accel_->errors().empty());
}

TEST_F(EngineContract, DnsQueriesTakenOverOrLeftAlone) {
  ASSERT_TRUE(start());
  harness::log_capture log;
  log.start();
  bytes hosts = query("hosts.example", 0x1111);
  EXPECT_TRUE(mgr_->process_dns(101, remote_, reinterpret_cast<const char*>(hosts.data()),
                                static_cast<int>(hosts.size()), nullptr, nullptr));
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));
  bytes relayed = query("game.example", 0x2222);
  EXPECT_TRUE(mgr_->process_dns(102, remote_, reinterpret_cast<const char*>(relayed.data()),
                                static_cast<int>(relayed.size()), nullptr, nullptr));
  ASSERT_TRUE(nfapi::capture::wait_udp(2, 10000));
  const char junk[] = "not dns";
  EXPECT_FALSE(mgr_->process_dns(103, remote_, junk, sizeof junk, nullptr, nullptr));  // sent on unchanged
  std::string out = log.stop();
  auto posts = nfapi::capture::udp_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].id, 101u);
  EXPECT_EQ(posts[1].id, 102u);
  EXPECT_EQ(dns::message::decode(posts[1].data.data(), posts[1].data.size()).id, 0x2222);
  // Answers taught the DNS side: the address maps back to the name.
  uint32_t resolved = inet_addr("10.1.2.3");
  EXPECT_EQ(mgr_->get_dns_server()->get_domain_by_ip(reinterpret_cast<const uint8_t*>(&resolved)), "game.example");
  EXPECT_NE(out.find("rule name dnsclient,dns query:"), std::string::npos) << out;
}

TEST_F(EngineContract, PingIsAnsweredLocallyAndLogged) {
  ASSERT_TRUE(start());
  harness::log_capture log;
  log.start();
  bytes req = echo_request("192.168.7.1", "198.51.100.7");
  ASSERT_TRUE(mgr_->process_ping(req.data(), static_cast<int>(req.size()), 20, nullptr));
  ASSERT_TRUE(nfapi::capture::wait_ip(1, 10000));
  std::string out = log.stop();
  auto ip = nfapi::capture::ip_posts();
  ASSERT_EQ(ip.size(), 1u);
  EXPECT_EQ(ip[0].packet[20], 0);  // echo reply
  EXPECT_TRUE(nfapi::capture::udp_posts().empty());
  const std::string head = "ping_ack ip:198:51:100:7 delay:20ms ping:";
  size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  // The elapsed time in whole milliseconds follows (the timer's own rounding may show 19).
  const char* elapsed = out.c_str() + at + head.size();
  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(*elapsed))) << out;
  EXPECT_GE(std::atoi(elapsed), 19);
  while (std::isdigit(static_cast<unsigned char>(*elapsed))) ++elapsed;
  EXPECT_EQ(std::string(elapsed, 2), "ms");
}

TEST_F(EngineContract, SilentUpstreamLogsOneTimeOutLine) {
  dns_.set_silent_all(true);
  ASSERT_TRUE(start(/*retry_ms=*/30));
  harness::log_capture log;
  log.start();
  bytes q = query("game.example", 0x0A0A);
  ASSERT_TRUE(mgr_->process_dns(110, remote_, reinterpret_cast<const char*>(q.data()), static_cast<int>(q.size()),
                                nullptr, nullptr));
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));  // passed on to the process's own server
  std::string out = log.stop();
  const std::string line = "dns requset time_out:2 domain:game.example";
  size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
}

}  // namespace
