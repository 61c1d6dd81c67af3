// UDP redirection end to end: the association is made with the acceleration server stand-in,
// whose ASSOCIATE reply names a relay port played by a plain UDP socket of the test; the game's
// side is the packet-filter capture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "../relay_harness.h"
#include "dns/message.h"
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

class UdpRedirect : public harness::engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    if (HasFatalFailure()) return;
    nfapi::capture::reset();
    relay_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = addr("127.0.0.1", 0);
    ASSERT_EQ(::bind(relay_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t l = sizeof sa;
    ::getsockname(relay_, reinterpret_cast<sockaddr*>(&sa), &l);
    accel_ = std::make_unique<accel_sim::accel_server>(accel_sim::options{.relay_port = ntohs(sa.sin_port)});
    ASSERT_TRUE(accel_->start());
    ASSERT_TRUE(start_mgr({server_for(*accel_)}));
    srv_ = mgr_->servers().at(0);
    rule_ = harness::game_rule();
  }
  void TearDown() override {
    engine_test::TearDown();
    accel_->stop();
    ::close(relay_);
    nfapi::capture::reset();
  }
  bytes relay_recv(int ms = 5000) {
    pollfd p{relay_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    uint8_t buf[4096];
    socklen_t l = sizeof peer_;
    ssize_t n = ::recvfrom(relay_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer_), &l);
    return bytes(buf, buf + (n > 0 ? n : 0));
  }
  void relay_send(const bytes& b) {
    ::sendto(relay_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
  }
  std::shared_ptr<sockudp_impl> endpoint(uint64_t id, uint16_t game_port, const char* dest = "198.51.100.4") {
    mgr_->create_udp(id, addr("127.0.0.1", game_port), rule_);
    return mgr_->get_udp(id, addr(dest, 3074), rule_);
  }

  int relay_ = -1;
  sockaddr_in peer_{};
  std::unique_ptr<accel_sim::accel_server> accel_;
  std::shared_ptr<server> srv_;
  std::shared_ptr<process_rule> rule_;
};

TEST_F(UdpRedirect, GameDatagramRelayedAndAnswerDeliveredToTheEndpoint) {
  auto sock = endpoint(31, 6000);
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->endpoint_id(), 31u);
  EXPECT_EQ(sock->endpoint_port(), htons(6000));
  EXPECT_EQ(sock->conn_id(), accel_->opts().conn_id);
  uint8_t opts_raw[9] = {};
  ASSERT_TRUE(sock->recv_local_udp_data(addr("198.51.100.4", 3074), "ping!", 5,
                                        reinterpret_cast<nfapi::NF_UDP_OPTIONS*>(opts_raw)));
  bytes got = relay_recv();
  ASSERT_EQ(got.size(), 21u);
  uint32_t conn;
  std::memcpy(&conn, &got[1], 4);
  EXPECT_EQ(conn, accel_->opts().conn_id);
  EXPECT_EQ(bytes(got.begin() + 10, got.begin() + 14), (bytes{198, 51, 100, 4}));

  // The answer: a frame from 198.51.100.4:3074.
  bytes frame = {uint8_t((15 << 4) >> 8), uint8_t(15 << 4), 0, 1, 198, 51, 100, 4, 0x0c, 0x02, 'p', 'o', 'n', 'g', '!'};
  relay_send(frame);
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 5000));
  auto posts = nfapi::capture::udp_posts();
  EXPECT_EQ(posts[0].id, 31u);
  EXPECT_EQ(std::string(posts[0].data.begin(), posts[0].data.end()), "pong!");

  // The same endpoint asking again keeps its socket.
  EXPECT_EQ(mgr_->get_udp(31, addr("198.51.100.4", 3074), rule_), sock);
  EXPECT_EQ(srv_->udp_link_count(), 1u);
}

TEST_F(UdpRedirect, ClosedEndpointsSocketIsReusedByTheNextOne) {
  auto first = endpoint(41, 6001);
  ASSERT_TRUE(first);
  mgr_->close_udp(41);
  EXPECT_EQ(srv_->udp_link_count(), 0u);
  EXPECT_EQ(srv_->udp_waiting_count(), 1u);
  EXPECT_EQ(first->endpoint_id(), 0u);
  EXPECT_EQ(srv_->check_udp(), 1);
  auto second = endpoint(42, 6002, "203.0.113.9");
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->endpoint_id(), 42u);
  EXPECT_EQ(srv_->udp_waiting_count(), 0u);
  mgr_->close_udp(99);  // unknown endpoint: nothing happens
  EXPECT_EQ(srv_->udp_link_count(), 1u);
}

TEST_F(UdpRedirect, RejectedConnIdDropsSocketsAndTheNextDatagramReassociates) {
  auto sock = endpoint(51, 6003);
  ASSERT_TRUE(sock);
  int connections = accel_->connections();
  harness::log_capture log;
  log.start();
  ASSERT_TRUE(sock->recv_local_udp_data(addr("198.51.100.4", 3074), "x", 1, nullptr));
  ASSERT_FALSE(relay_recv().empty());
  relay_send({0x00, 0x02, 0, 1, 0, 0, 0, 0, 0, 0});  // second byte 2: conn_id refused
  // The worker forgets the conn_id, then closes the sockets. The forgotten conn_id is not waited
  // for itself: the association check that create_udp queued may run only now, on a busy
  // machine, and associate again at once.
  ASSERT_TRUE(harness::wait_for([&] { return srv_->udp_link_count() == 0 && sock->state() == 5; }));
  // The next request has a new socket on a new association (one new control connection, by
  // that check or by the request itself).
  auto again = mgr_->get_udp(51, addr("198.51.100.4", 3074), rule_);
  std::string out = log.stop();
  EXPECT_NE(out.find("report_connid_error conn_id:" + std::to_string(static_cast<int>(accel_->opts().conn_id))),
            std::string::npos)
      << out;
  ASSERT_TRUE(again);
  EXPECT_NE(again, sock);
  EXPECT_EQ(accel_->connections(), connections + 1);
  EXPECT_EQ(srv_->conn_id(), accel_->opts().conn_id);
}

TEST_F(UdpRedirect, EndpointWithoutRuleAndUninitClosesEverySocket) {
  mgr_->create_udp(61, addr("127.0.0.1", 6004), nullptr);  // no rule: recorded all the same
  auto sock = mgr_->get_udp(61, addr("198.51.100.4", 3074), rule_);
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->endpoint_port(), htons(6004));
  mgr_->uninit();
  EXPECT_EQ(sock->state(), 5);
  EXPECT_EQ(srv_->udp_link_count(), 0u);
  EXPECT_FALSE(sock->recv_local_udp_data(addr("198.51.100.4", 3074), "x", 1, nullptr));
}

TEST_F(UdpRedirect, DnsQueryRelayedThroughTheServerAndAnsweredFromPort53) {
  dns_config dns;
  dns.dns_server_ip = "192.0.2.53";  // the upstream, reached only through the relay
  dns.dns_server_port = 53;
  ASSERT_TRUE(start_mgr({server_for(*accel_)}, {}, fast_timing(), dns));
  srv_ = mgr_->servers().at(0);
  config_mgr::instance().set_proxy_demian({});
  dns::message q;
  q.id = 0x5151;
  q.flags = 0x0100;
  q.questions.push_back({"relayed.example", dns::type_a, dns::class_in});
  bytes qb = q.encode();
  uint8_t remote[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
  sockaddr_in own = addr("192.0.2.1", 53);
  ASSERT_TRUE(nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&own), remote));
  ASSERT_TRUE(mgr_->process_dns(80, remote, reinterpret_cast<const char*>(qb.data()), static_cast<int>(qb.size()),
                                nullptr, nullptr));
  bytes got = relay_recv();
  ASSERT_GT(got.size(), 16u);
  EXPECT_EQ(bytes(got.begin() + 10, got.begin() + 16), (bytes{192, 0, 2, 53, 0, 53}));
  dns::message relayed = dns::message::decode(got.data() + 16, got.size() - 16);
  EXPECT_EQ(relayed.questions.at(0).name, "relayed.example");

  dns::message answer = relayed;
  answer.id = 0x7777;  // the upstream's own id: the process still gets its own
  answer.set_response(true);
  answer.add_answer(dns::resource::a("relayed.example", 60, inet_addr("10.7.7.7")));
  bytes ab = answer.encode();
  uint16_t field = static_cast<uint16_t>((ab.size() + 10) << 4);
  bytes frame = {uint8_t(field >> 8), uint8_t(field), 0, 1, 192, 0, 2, 53, 0, 53};
  frame.insert(frame.end(), ab.begin(), ab.end());
  relay_send(frame);
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 5000));
  auto posts = nfapi::capture::udp_posts();
  ASSERT_EQ(posts[0].id, 80u);
  dns::message delivered = dns::message::decode(posts[0].data.data(), posts[0].data.size());
  EXPECT_EQ(delivered.id, 0x5151);
  EXPECT_EQ(delivered.answers.at(0).name, "relayed.example");
  EXPECT_EQ(mgr_->pending_dns("relayed.example"), 0u);
}

}  // namespace
