// Large DNS answers for a real program: dns_probe runs with nfhook.so preloaded while Pelliton.dll
// (loaded by name) takes its look-ups over and relays them through the acceleration server
// stand-in to the DNS responder. A program gets an answer no longer than the UDP size it
// advertised (512 bytes without an EDNS0 OPT record), longer ones with the records that fit and
// TC; answers far beyond a 512 or 2048-byte buffer reach a program that advertised room for them
// whole, those beyond what the relay carries with TC; and the program's second look-up is
// answered from what the first one taught. The resolver's calls (res_query, res_send) give a
// hooked program what they give it unhooked, up to its buffer, asking again over TCP when the
// answer has TC.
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

  // The lines of dns_probe's output that start with each of `prefixes`, in that order.
  static std::string lines_of(const std::string& out, std::initializer_list<const char*> prefixes) {
    std::string kept;
    for (const char* p : prefixes) kept += line_of(out, p) + "\n";
    return kept;
  }

  // Connections the acceleration server made for the engine to the DNS server's address.
  int relayed_dns_connections() {
    int n = 0;
    for (const auto& t : srv_->transcripts()) n += t.dest == "198.51.100.53:53" && t.upstream_connected;
    return n;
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

// A program's res_query and res_send through the hook and the engine give what they give the
// same program run without the hook and pointed at the responder itself: the same records, header
// flags and counts, and, where the answer is longer than the caller's buffer, its first bytes
// with TC and its whole length returned. The hook advertises the caller's buffer in an OPT record
// for res_query (and hands no OPT record back), and asks again over TCP, through the filter and
// the relay to the same server address, when the engine's datagram has TC: the engine's 512 bytes
// to a query without OPT, a cut at what the caller advertised, or at what a relay frame carries.
// An answer over TCP is the responder's own (owner names not compressed), byte for byte the one
// the unhooked program gets. The responder answers a query without OPT whole over UDP however
// long, so where the answer is longer than the buffer the unhooked program asks over TCP from the
// start (RES_USEVC), as glibc's resolver does after a strict server's TC.
TEST_F(LargeDnsAnswers, ResolverCallsAnswerAsWithoutTheHook) {
  struct call {
    const char* fn;  // "res_query" or "res_send"
    const char* name;
    int records;     // A records the responder has
    int anslen;      // the caller's buffer
    int udp_size;    // res_send: the UDP size in the query's OPT record; 0: none
    bool tcp;        // the hook asks again over TCP
    bool cut;        // the answer is longer than the buffer
  };
  // Sizes are the responder's answers to a query without OPT.
  const call rows[] = {
      {"res_query", "forty.example", 40, 65536, 0, false, false},             // 1191 bytes
      {"res_query", "threehundred.example", 300, 65536, 0, false, false},     // 10838
      {"res_query", "k2000.example", 2000, 65536, 0, false, false},           // 58031 (32031 from the engine)
      {"res_query", "beyond1.example", 2112, 65536, 0, true, false},          // 65505: with OPT, beyond a frame
      {"res_query", "forty512.example", 40, 512, 0, true, true},              // 1314
      {"res_query", "threehundred1000.example", 300, 1000, 0, true, true},    // 12042
      {"res_query", "noroom.example", 3, 11, 0, false, false},                // no room for a header: fails
      {"res_send", "plain.example", 300, 65536, 0, true, false},              // 512 bytes and TC at first
      {"res_send", "edns1232.example", 300, 65536, 1232, true, false},
      {"res_send", "edns4096.example", 300, 2000, 4096, true, true},
  };
  for (size_t k = 0; k < std::size(rows); ++k)
    for (int i = 0; i < rows[k].records; ++i)
      dns_.add_a(rows[k].name, "10." + std::to_string(k + 1) + "." + std::to_string(i / 250) + "." +
                                   std::to_string(i % 250 + 1));
  start();
  if (HasFatalFailure()) return;
  for (const call& w : rows) {
    SCOPED_TRACE(std::string(w.fn) + " " + w.name + " buffer " + std::to_string(w.anslen));
    std::vector<std::string> argv = {bin_path("dns_probe"), w.fn, w.name, std::to_string(w.anslen)};
    if (std::string(w.fn) == "res_send") argv.push_back(std::to_string(w.udp_size));
    const int tcp_before = dns_.tcp_queries(), relayed_before = relayed_dns_connections();
    run_result hooked = run_program(argv, root_.string());
    EXPECT_EQ(hooked.status, 0) << hooked.out;
    // Over TCP, the query went through the relay to the responder.
    EXPECT_EQ(dns_.tcp_queries() - tcp_before, w.tcp ? 1 : 0) << hooked.out;
    EXPECT_EQ(relayed_dns_connections() - relayed_before, w.tcp ? 1 : 0);
    argv.push_back(std::to_string(dns_.port()));
    if (w.cut) argv.push_back("tcp");
    run_result plain = run_program(argv, root_.string(), "");
    EXPECT_EQ(plain.status, 0) << plain.out;
    // The buffer held the answer whole, or not, as the row says.
    EXPECT_EQ(line_of(plain.out, "records ") == "records unread", w.cut || w.anslen < 12) << plain.out;
    if (w.tcp || w.anslen < 12) {
      EXPECT_EQ(hooked.out, plain.out);
    } else {
      EXPECT_EQ(lines_of(hooked.out, {"header ", "records "}), lines_of(plain.out, {"header ", "records "}));
      EXPECT_NE(line_of(hooked.out, "copy ").find(" beyond=untouched"), std::string::npos) << hooked.out;
    }
  }
  dll_.stop_proxy();
  dll_.proxy_uninit();
}

}  // namespace
