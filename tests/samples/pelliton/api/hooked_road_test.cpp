// Real programs accelerated: game.exe and Debian's curl run with nfhook.so preloaded while
// Pelliton.dll (loaded by name) intercepts through the packet filter; their connections, datagrams,
// look-ups and pings go through the relay engine to the acceleration server stand-in.
#include <gtest/gtest.h>

#include "hooked_process.h"
#include "road_fixture.h"

namespace {

using namespace road;

class HookedRoad : public MainRoad {
 protected:
  void add_routes() override {
    // The machine's DNS server for flows no rule takes: the responder behind the virtual address.
    dns_.add_a("game.example", "198.51.100.7");
    nfapi::control::add_route("198.51.100.53:53", "127.0.0.1:" + std::to_string(dns_.port()));
    ASSERT_TRUE(sink_.start({bin_path("game.exe"), "--serve"}));
    http_ = sink_.value("http");
    ASSERT_GT(http_, 0);
    nfapi::control::add_route("198.51.100.7:" + std::to_string(http_), "127.0.0.1:" + std::to_string(http_));
  }

  // The configuration with the given programs in the game's rule.
  std::string config_for(const std::string& programs, int ping_ms) {
    std::string cfg = config(ping_ms);
    std::string from = R"("process":["game.exe"])";
    cfg.replace(cfg.find(from), from.size(), R"("process":[)" + programs + "]");
    return cfg;
  }

  void start(const std::string& cfg) {
    ASSERT_TRUE(dll_.proxy_init());
    ASSERT_TRUE(dll_.set_proxy_cfg(const_cast<char*>(cfg.data()), static_cast<int>(cfg.size())));
    dll_.fresh_token("player", "1234567890123456");
    ASSERT_TRUE(dll_.start_proxy());
    ASSERT_TRUE(dll_.check_domain(5));  // the start-up check's own CONNECT is over
  }

  bool server_saw(const std::string& dest) {
    for (const auto& t : srv_->transcripts())
      if (t.dest == dest && t.command == 1) return true;
    return false;
  }

  served_program sink_;
  int http_ = 0;
};

TEST_F(HookedRoad, GameExeTrafficGoesThroughTheServerUntilStop) {
  start(config_for(R"("game.exe")", 40));
  uint64_t closed_before = nfapi::control::callback_count("udpClosed");
  run_result r = run_program({bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--rtt", "20", "--udp",
                              "198.51.100.7:7001", "--dns", "game.example", "--ping", "198.51.100.7"},
                             root_.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(line_of(r.out, "tcp "), "tcp bytes=1048576 echoed=1048576 exact=1");
  EXPECT_EQ(line_of(r.out, "rtt ").rfind("rtt count=20 ", 0), 0u) << r.out;
  EXPECT_EQ(line_of(r.out, "udp "), "udp sent=3 received=3 exact=1 from=198.51.100.7:7001");
  EXPECT_EQ(line_of(r.out, "dns "), "dns game.example 198.51.100.7");
  std::string ping = line_of(r.out, "ping ");
  ASSERT_EQ(ping.rfind("ping 198.51.100.7 ms=", 0), 0u) << r.out;
  EXPECT_GE(std::stod(ping.substr(ping.find('=') + 1)), 40.0);
  EXPECT_TRUE(server_saw("198.51.100.7:7000"));
  EXPECT_GE(srv_->udp_stats().forwarded, 3u);
  EXPECT_EQ(dns_.queries("game.example"), 0);  // answered from the configuration's hosts
  int64_t flow = 0;
  dll_.get_flow_bytes(&flow);
  EXPECT_GT(flow, 1 << 20);
  // The process's end closed its endpoints.
  for (int i = 0; i < 2000 && nfapi::control::callback_count("udpClosed") == closed_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(nfapi::control::callback_count("udpClosed"), closed_before);

  dll_.stop_proxy();
  size_t transcripts = srv_->transcripts().size();
  uint64_t requests = nfapi::control::callback_count("tcpConnectRequest");
  r = run_program({bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--bytes", "65536"}, root_.string());
  EXPECT_EQ(line_of(r.out, "tcp "), "tcp bytes=65536 echoed=65536 exact=1");
  EXPECT_EQ(srv_->transcripts().size(), transcripts);  // direct
  EXPECT_EQ(nfapi::control::callback_count("tcpConnectRequest"), requests);
  dll_.proxy_uninit();
}

// A game's ping reaches the handler through the hook also when its IP header carries options
// (record route): the handler reads the echo request after the options, and since the engine
// answers plain echo requests only, that one goes on unchanged and the host answers it. The
// same ping without options is the engine's, after the configured delay.
TEST_F(HookedRoad, PingsWithAndWithoutIpOptions) {
  nfapi::control::add_route("198.51.100.8", "127.0.0.1");  // a host that answers pings itself
  start(config_for(R"("game.exe")", 60));
  struct row {
    const char* what;
    bool options;
    bool by_engine;
  } rows[] = {{"plain", false, true}, {"record route", true, false}};
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    uint64_t sends = nfapi::control::callback_count("ipSend");
    uint64_t posts = nfapi::control::callback_count("nf_ipPostSend");
    std::vector<std::string> args = {bin_path("game.exe"), "--ping", "198.51.100.8"};
    if (w.options) args.push_back("--ip-options");
    run_result r = run_program(args, root_.string());
    EXPECT_EQ(r.status, 0) << r.out;
    std::string ping = line_of(r.out, "ping ");
    ASSERT_EQ(ping.rfind("ping 198.51.100.8 ms=", 0), 0u) << r.out;
    if (w.by_engine) { EXPECT_GE(std::stod(ping.substr(ping.find('=') + 1)), 59.0); }
    EXPECT_EQ(nfapi::control::callback_count("ipSend"), sends + 1);
    EXPECT_EQ(nfapi::control::callback_count("nf_ipPostSend"), posts + (w.by_engine ? 0u : 1u));
  }
  dll_.stop_proxy();
  dll_.proxy_uninit();
}

TEST_F(HookedRoad, CurlFetchesAPageThroughTheServer) {
  start(config_for(R"("game.exe","curl")", 0));
  std::string url = "http://game.example:" + std::to_string(http_) + "/index.html";
  run_result r = run_program({"/usr/bin/curl", "-s", "--max-time", "20", url}, root_.string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "game page /index.html\n");
  EXPECT_TRUE(server_saw("198.51.100.7:" + std::to_string(http_)));
  char record[256] = {};
  dll_.check_out_domain(record, sizeof record);
  EXPECT_NE(std::string(record).find("\"game.example\""), std::string::npos) << record;
  dll_.stop_proxy();
  dll_.proxy_uninit();
}

TEST_F(HookedRoad, CurlWithoutARuleGoesDirect) {
  start(config_for(R"("game.exe")", 0));
  size_t transcripts = srv_->transcripts().size();
  std::string url = "http://game.example:" + std::to_string(http_) + "/direct";
  run_result r = run_program({"/usr/bin/curl", "-s", "--max-time", "20", url}, root_.string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "game page /direct\n");
  EXPECT_EQ(srv_->transcripts().size(), transcripts);
  EXPECT_EQ(dns_.queries("game.example"), 1);  // the machine's DNS server, not the relay's
  dll_.stop_proxy();
  dll_.proxy_uninit();
}

TEST_F(HookedRoad, WithoutAFilterNothingVirtualIsReached) {
  // A machine root whose filter socket nobody serves.
  std::filesystem::path other = root_ / "other machine";
  std::filesystem::create_directories(other);
  run_result r = run_program({bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--udp", "198.51.100.7:7001",
                              "--dns", "game.example", "--ping", "198.51.100.7", "--timeout", "500"},
                             other.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(line_of(r.out, "tcp "), "tcp error=Network is unreachable");
  EXPECT_EQ(line_of(r.out, "udp "), "udp error=Network is unreachable");
  EXPECT_EQ(line_of(r.out, "dns "), "dns game.example failed");
  EXPECT_EQ(line_of(r.out, "ping "), "ping 198.51.100.7 error=Network is unreachable");
  // Loopback still works.
  r = run_program({bin_path("game.exe"), "--tcp", "127.0.0.1:" + std::to_string(sink_.value("tcp")), "--bytes", "1000",
                   "--dns", "localhost"},
                  other.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(line_of(r.out, "dns "), "dns localhost 127.0.0.1");
  EXPECT_EQ(dns_.queries("game.example"), 0);
}

}  // namespace
