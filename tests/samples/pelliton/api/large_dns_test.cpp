// Large DNS answers for a real program: dns_probe runs with nfhook.so preloaded while Pelliton.dll
// (loaded by name) takes its look-ups over and relays them through the acceleration server
// stand-in to the DNS responder. Answers far beyond a 512 or 2048-byte buffer reach the program
// whole, those beyond what the relay carries with TC, and the program's second look-up is
// answered from what the first one taught.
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

  struct look_up {
    const char* name;
    int records;  // A records the responder has
    int kept;     // A records the program gets
    bool truncated;
  };

  // Each row's name is looked up by dns_probe, run as a hooked program: answered through the
  // relay once, then from the cache. Record k of row i is 10.<i+1>.<k/250>.<k%250+1>.
  template <size_t N>
  void run(const look_up (&rows)[N]) {
    for (size_t k = 0; k < N; ++k)
      for (int i = 0; i < rows[k].records; ++i)
        dns_.add_a(rows[k].name, "10." + std::to_string(k + 1) + "." + std::to_string(i / 250) + "." +
                                     std::to_string(i % 250 + 1));
    start();
    if (HasFatalFailure()) return;
    for (size_t k = 0; k < N; ++k) {
      const look_up& w = rows[k];
      SCOPED_TRACE(w.name);
      uint64_t relayed = srv_->udp_stats().answers;
      run_result r = run_program({bin_path("dns_probe"), w.name}, root_.string());
      EXPECT_EQ(r.status, 0) << r.out;
      const std::string first = "10." + std::to_string(k + 1) + ".0.1";
      const size_t bytes = 12 + wire_name(w.name) + 4 + 16 * static_cast<size_t>(w.kept);
      EXPECT_EQ(line_of(r.out, "query "), "query bytes=" + std::to_string(bytes) + " records=" +
                                              std::to_string(w.kept) + " tc=" + (w.truncated ? "1" : "0") +
                                              " first=" + first);
      // The second look-up: answered by the engine from its cache, with the first record given.
      EXPECT_EQ(line_of(r.out, "getaddrinfo "), "getaddrinfo first=" + first);
      EXPECT_EQ(dns_.queries(w.name), 1);
      EXPECT_EQ(srv_->udp_stats().answers, relayed + 1);  // the answer came back through the relay
    }
    dll_.stop_proxy();
    dll_.proxy_uninit();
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
  const look_up rows[] = {
      {"few.example", 3, 3, false},       // 77 bytes
      {"many.example", 300, 300, false},  // 4.8 kB: once lost, with one record of it cached
      {"huge.example", 2000, 2000, false},  // 32 kB as the engine writes it, 54 kB as the responder does
  };
  run(rows);
}

// An answer longer than a relay frame carries back (65497 bytes) reaches the program with the
// records that fit and TC, at once, rather than not at all; one of exactly that length comes
// whole. (The responder's length with the OPT record the engine's query carries; the program
// sent none, and gets none.)
TEST_F(LargeDnsAnswers, AnswersBeyondWhatTheRelayCarriesReachTheProgramTruncated) {
  const look_up rows[] = {
      {"atthelimit.example", 1925, 1925, false},  // 65497 bytes
      {"largest.example", 2112, 2111, true},      // 65516 (65505 to the program's own query)
  };
  run(rows);
}

}  // namespace
