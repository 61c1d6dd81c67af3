// Large DNS answers for a real program: dns_probe runs with nfhook.so preloaded while Pelliton.dll
// (loaded by name) takes its look-ups over and relays them through the acceleration server
// stand-in to the DNS responder. Answers far beyond a 512 or 2048-byte buffer reach the program
// whole, and the program's second look-up is answered from what the first one taught.
#include <gtest/gtest.h>

#include "hooked_process.h"
#include "road_fixture.h"

namespace {

using namespace road;

// On the wire: a length byte per label, the label, the final zero.
size_t wire_name(const std::string& name) { return name.size() + 2; }

class LargeDnsAnswers : public MainRoad {
 protected:
  void add_routes() override {
    // The machine's DNS server, for look-ups that pass untouched.
    nfapi::control::add_route("198.51.100.53:53", "127.0.0.1:" + std::to_string(dns_.port()));
  }

  void start() {
    std::string cfg = config(0);
    std::string from = R"("process":["game.exe"])";
    cfg.replace(cfg.find(from), from.size(), R"("process":["dns_probe"])");
    ASSERT_TRUE(dll_.proxy_init());
    ASSERT_TRUE(dll_.set_proxy_cfg(const_cast<char*>(cfg.data()), static_cast<int>(cfg.size())));
    dll_.fresh_token("player", "1234567890123456");
    ASSERT_TRUE(dll_.start_proxy());
    ASSERT_TRUE(dll_.check_domain(5));
  }
};

TEST_F(LargeDnsAnswers, AnswersUpToADatagramReachTheProgramWholeAndTeachTheCache) {
  struct row {
    const char* name;
    int records;
  } rows[] = {
      {"few.example", 3},      // 77 bytes
      {"many.example", 300},   // 4.8 kB: once lost, with one record of it cached
      {"huge.example", 2000},  // 32 kB as the engine writes it, 54 kB as the responder does
  };
  for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k)
    for (int i = 0; i < rows[k].records; ++i)
      dns_.add_a(rows[k].name, "10." + std::to_string(k + 1) + "." + std::to_string(i / 250) + "." +
                                   std::to_string(i % 250 + 1));
  start();
  if (HasFatalFailure()) return;
  for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
    const row& w = rows[k];
    SCOPED_TRACE(w.name);
    uint64_t relayed = srv_->udp_stats().answers;
    run_result r = run_program({bin_path("dns_probe"), w.name}, root_.string());
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string first = "10." + std::to_string(k + 1) + ".0.1";
    const size_t bytes = 12 + wire_name(w.name) + 4 + 16 * static_cast<size_t>(w.records);
    EXPECT_EQ(line_of(r.out, "query "), "query bytes=" + std::to_string(bytes) + " records=" +
                                            std::to_string(w.records) + " tc=0 first=" + first);
    // The second look-up: answered by the engine from its cache, with the first record given.
    EXPECT_EQ(line_of(r.out, "getaddrinfo "), "getaddrinfo first=" + first);
    EXPECT_EQ(dns_.queries(w.name), 1);
    EXPECT_EQ(srv_->udp_stats().answers, relayed + 1);  // the answer came back through the relay
  }
  dll_.stop_proxy();
  dll_.proxy_uninit();
}

}  // namespace
