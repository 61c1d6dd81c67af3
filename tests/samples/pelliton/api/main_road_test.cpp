// Main road: Pelliton.dll loaded by name, initialised, configured, given its token and started;
// a pretend game.exe then sends TCP, UDP, DNS and pings through the packet filter, and the
// library's handler sends them through the relay engine to the acceleration server stand-in.
#include "road_fixture.h"

namespace {

using namespace road;

TEST_F(MainRoad, GameTrafficThroughTheServerThenStopAndRelease) {
  ASSERT_EQ(dll_.resolved, 21);
  ASSERT_TRUE(dll_.proxy_init());
  std::string cfg = config(40);
  ASSERT_TRUE(dll_.set_proxy_cfg(cfg.data(), static_cast<int>(cfg.size())));
  dll_.fresh_token("player", "1234567890123456");
  ASSERT_TRUE(dll_.start_proxy());

  // TCP: 1 MiB echoed byte-exact, the server asked to CONNECT to the virtual address.
  auto c = nfapi::control::tcp_connect(kGamePid, "198.51.100.7:7000");
  ASSERT_GE(c->fd, 0) << c->error;
  EXPECT_TRUE(c->filtered);
  std::vector<uint8_t> out(1 << 20);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(c->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> back;
  back.reserve(out.size());
  uint8_t buf[65536];
  while (back.size() < out.size()) {
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.insert(back.end(), buf, buf + n);
  }
  writer.join();
  EXPECT_TRUE(back == out) << "echoed " << back.size() << " bytes";
  bool seen = false;
  for (const auto& t : srv_->transcripts()) seen |= t.dest == "198.51.100.7:7000" && t.command == 1;
  EXPECT_TRUE(seen);

  // UDP echo through the association, answered from the virtual address.
  auto u = nfapi::control::udp_open(kGamePid);
  std::vector<uint8_t> data{'p', 'i', 'n', 'g', '!'};
  ASSERT_TRUE(u->send("198.51.100.7:7001", data));
  std::vector<uint8_t> got;
  uint8_t source[nfapi::NF_MAX_ADDRESS_LENGTH];
  ASSERT_TRUE(u->receive(got, source, 10000));
  EXPECT_EQ(got, data);
  EXPECT_EQ(source_text(source), "198.51.100.7:7001");
  EXPECT_GE(srv_->udp_stats().forwarded, 1u);

  // DNS: one name from the configuration's hosts, one relayed to the server's DNS.
  ASSERT_TRUE(u->send("198.51.100.53:53", a_query("game.example", 0x1111)));
  ASSERT_TRUE(u->receive(got, source, 10000));
  EXPECT_EQ(answer_address(got), "198.51.100.7");
  EXPECT_EQ(source_text(source), "198.51.100.53:53");
  ASSERT_TRUE(u->send("198.51.100.53:53", a_query("relay.example", 0x2222)));
  ASSERT_TRUE(u->receive(got, source, 10000));
  EXPECT_EQ(answer_address(got), "198.51.100.9");
  EXPECT_EQ(dns_.queries("relay.example"), 1);

  // Ping answered by the engine after at least the configured delay.
  auto p = nfapi::control::ping(kGamePid, "198.51.100.7", 10000);
  EXPECT_TRUE(p.answered);
  EXPECT_GE(p.elapsed_ms, 40.0);

  int64_t flow = 0;
  dll_.get_flow_bytes(&flow);
  EXPECT_GT(flow, 0);
  EXPECT_TRUE(dll_.check_domain(5));
  char record[256];
  std::memset(record, 'x', sizeof record);
  EXPECT_FALSE(dll_.check_out_domain(record, sizeof record));
  EXPECT_STREQ(record, R"([{"rule_name":"game","domains":["game.example","relay.example"]}])");

  // While started the hosts file is moved aside by the maintenance thread.
  for (int i = 0; i < 2000 && std::filesystem::exists(hosts_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(std::filesystem::exists(hosts_));
  u.reset();
  c.reset();

  dll_.stop_proxy();
  uint64_t calls = nfapi::control::callback_count("tcpConnectRequest");
  EXPECT_EQ(read_file(hosts_), "127.0.0.1 localhost\n");
  size_t transcripts = srv_->transcripts().size();
  auto direct = nfapi::control::tcp_connect(kGamePid, "198.51.100.7:7000");
  ASSERT_GE(direct->fd, 0);
  EXPECT_FALSE(direct->filtered);
  ASSERT_EQ(::send(direct->fd, "abc", 3, 0), 3);
  char three[3];
  ASSERT_EQ(::recv(direct->fd, three, 3, MSG_WAITALL), 3);
  EXPECT_EQ(nfapi::control::callback_count("tcpConnectRequest"), calls);
  EXPECT_EQ(srv_->transcripts().size(), transcripts);
  EXPECT_FALSE(dll_.check_domain(0));
  dll_.proxy_uninit();
  EXPECT_TRUE(srv_->errors().empty());
}

TEST_F(MainRoad, ProcessWithoutRuleGoesDirectAndUnmappedAddressIsUnreachable) {
  ASSERT_TRUE(dll_.proxy_init());
  std::string cfg = config(40);
  ASSERT_TRUE(dll_.set_proxy_cfg(cfg.data(), static_cast<int>(cfg.size())));
  dll_.fresh_token("player", "1234567890123456");
  ASSERT_TRUE(dll_.start_proxy());
  ASSERT_TRUE(dll_.check_domain(5));  // the start-up check's own CONNECT is over
  size_t before = srv_->transcripts().size();
  auto c = nfapi::control::tcp_connect(kOtherPid, "198.51.100.7:7000");
  ASSERT_GE(c->fd, 0);
  EXPECT_TRUE(c->filtered);  // asked, and let go
  ASSERT_EQ(::send(c->fd, "xyz", 3, 0), 3);
  char three[3];
  ASSERT_EQ(::recv(c->fd, three, 3, MSG_WAITALL), 3);
  EXPECT_EQ(srv_->transcripts().size(), before);
  auto nowhere = nfapi::control::tcp_connect(kOtherPid, "203.0.113.5:80");
  EXPECT_LT(nowhere->fd, 0);
  EXPECT_EQ(nowhere->error, ENETUNREACH);
  dll_.stop_proxy();
  dll_.proxy_uninit();
}

}  // namespace
