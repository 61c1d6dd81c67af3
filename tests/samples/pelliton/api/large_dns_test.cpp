// Large DNS answers for a real program: dns_probe runs with nfhook.so preloaded while Pelliton.dll
// (loaded by name) takes its look-ups over and relays them through the acceleration server
// stand-in to the DNS responder. A program gets an answer no longer than the UDP size it
// advertised (512 bytes without an EDNS0 OPT record), longer ones with the records that fit and
// TC; answers far beyond a 512 or 2048-byte buffer reach a program that advertised room for them
// whole, those beyond what the relay carries with TC; and the program's second look-up is
// answered from what the first one taught.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooked_process.h"
#include "road_fixture.h"

namespace {

using namespace road;

// On the wire: a length byte per label, the label, the final zero.
size_t wire_name(const std::string& name) { return name.size() + 2; }
// An OPT record with no options: root name, type, class, TTL, length.
constexpr size_t kOptRecord = 11;

class LargeDnsAnswers : public MainRoad {
 protected:
  void add_routes() override {
    // The machine's DNS server, for look-ups that pass untouched.
    nfapi::control::add_route("198.51.100.53:53", "127.0.0.1:" + std::to_string(dns_.port()));
  }

  struct look_up {
    const char* name;
    int udp_size;  // the program's EDNS0 UDP size; 0: no OPT record
    int records;   // A records the responder has
    int kept;      // A records the program gets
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
      SCOPED_TRACE(std::string(w.name) + " udp size " + std::to_string(w.udp_size));
      uint64_t relayed = srv_->udp_stats().answers;
      std::vector<std::string> argv = {bin_path("dns_probe"), w.name};
      if (w.udp_size) argv.push_back(std::to_string(w.udp_size));
      run_result r = run_program(argv, root_.string());
      EXPECT_EQ(r.status, 0) << r.out;
      const std::string first = "10." + std::to_string(k + 1) + ".0.1";
      // Header, question, the records (owner names compressed), and the responder's OPT record
      // for a program that sent one.
      const size_t bytes =
          12 + wire_name(w.name) + 4 + 16 * static_cast<size_t>(w.kept) + (w.udp_size ? kOptRecord : 0);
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

// A program that advertised the largest UDP size gets answers far beyond 512 bytes whole.
TEST_F(LargeDnsAnswers, AnswersUpToADatagramReachTheProgramWholeAndTeachTheCache) {
  const look_up rows[] = {
      {"few.example", 65535, 3, 3, false},          // 88 bytes
      {"many.example", 65535, 300, 300, false},     // 4.8 kB: once lost, with one record of it cached
      {"huge.example", 65535, 2000, 2000, false},  // 32 kB as the engine writes it, 56 kB as the responder does
  };
  run(rows);
}

// An answer longer than a relay frame carries back (65497 bytes) reaches the program with the
// records that fit and TC, at once, rather than not at all; one of exactly that length comes
// whole. (The responder's length, with its OPT record, to the engine's query, which asks for no
// more than a relay frame although the program advertised more.)
TEST_F(LargeDnsAnswers, AnswersBeyondWhatTheRelayCarriesReachTheProgramTruncated) {
  const look_up rows[] = {
      {"atthelimit.example", 65535, 1925, 1925, false},  // 65497 bytes
      {"largest.example", 65535, 2112, 2111, true},      // 65516
  };
  run(rows);
}

// A program gets no longer an answer than it advertised (RFC 6891; 512 bytes without an OPT record,
// never less): a shorter one whole, a longer one with the records that fit, the header's counts
// saying how many, and TC, so that it can ask again over TCP. The comments give the responder's
// whole answer to the engine's query (owner names uncompressed, with its OPT record).
TEST_F(LargeDnsAnswers, AnswersKeepToTheSizeTheProgramAdvertised) {
  const look_up rows[] = {
      {"few0.example", 0, 20, 20, false},              // 601 bytes (350 to the program)
      {"many0.example", 0, 100, 30, true},             // 2.9 kB (511 to the program)
      {"tiny256.example", 256, 100, 15, true},         // 3.1 kB: cut at 512, not at 256
      {"few1232.example", 1232, 30, 30, false},        // 974
      {"many1232.example", 1232, 100, 37, true},       // 3.2 kB
      {"few4096.example", 4096, 100, 100, false},      // 3.1 kB
      {"many4096.example", 4096, 300, 126, true},      // 9.6 kB
      {"few65535.example", 65535, 1000, 1000, false},  // 32 kB
      {"many65535.example", 65535, 2500, 1983, true},  // 83 kB: cut at a relay frame
  };
  run(rows);
}

}  // namespace
