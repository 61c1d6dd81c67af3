// What reaches a hooked program (hook_probe with nfhook.so preloaded) through the packet filter
// running here: a reply shows the address the program sent to, whichever routes share the
// server's loopback address; datagrams up to the largest an IPv4 socket can receive arrive whole
// with their source, through the hook's every receive form, also to several threads reading one
// socket (each datagram once, none lost in the hook after a burst, nor while the thread holding a
// bare one's announcement is held up) and cut to a short buffer as the kernel cuts it; a delivery
// that cannot be made is counted and logged; a forged announcement of a delivery source is
// refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datagram_pattern.h"
#include "dns_responder.h"
#include "nf_capture.h"
#include "echo_servers.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "pass_filter.h"
#include "probe_process.h"
#include "sized_replies.h"
#include "wait_until.h"

namespace {

using namespace nfapi;


class HookDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();  // opens the hook socket below this machine root
    ASSERT_NO_FATAL_FAILURE(game_.start());
    ASSERT_NO_FATAL_FAILURE(resolver_.start());
    // A game server's address routed to loopback on every port, listed before the machine's
    // DNS server (each test routes it to a port of the same loopback address).
    control::add_route("198.51.100.7", "127.0.0.1");
  }
  void TearDown() override {
    control::reset();  // the handler's threads end before it goes
    handler_.reset();
  }
  // Attaches a handler of type H (kept until the test's end) under the pass filter's rules.
  template <typename H = hook_test::pass_handler>
  H* attach(uint32_t workers) {
    auto h = std::make_unique<H>();
    H* raw = h.get();
    handler_ = std::move(h);
    return hook_test::start_pass_filter(*raw, workers) ? raw : nullptr;
  }
  hook_test::probe_options hooked() const { return {root_}; }
  hook_test::probe_options unhooked() const { return {root_, false}; }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  std::unique_ptr<hook_test::pass_handler> handler_;
  hook_test::echoes game_;      // reached as 198.51.100.7:<port> or at its loopback address
  hook_test::echoes resolver_;  // reached at its loopback address, or as 198.51.100.53:53 where routed
};

// Whichever address a program sent to, the reply comes from it: the loopback address it named
// itself, the virtual address a route maps to that loopback address, the port route's virtual
// address before an address route to the same loopback address; IPv6 forms alike.
TEST_F(HookDeliveryTest, AReplyShowsTheAddressTheProgramSentTo) {
  control::add_route("198.51.100.53:53", "127.0.0.1:" + resolver_.udp_text());
  auto* handler = attach(2);
  ASSERT_NE(handler, nullptr);
  const std::string game = game_.udp_text(), dns = resolver_.udp_text();
  struct row {
    std::string which, target, from;
  };
  const row rows[] = {
      {"udp-unconnected", "127.0.0.1:" + game, "127.0.0.1:" + game},
      {"udp-unconnected", "198.51.100.7:" + game, "198.51.100.7:" + game},
      {"udp-unconnected", "198.51.100.53:53", "198.51.100.53:53"},
      {"udp-unconnected", "127.0.0.1:" + dns, "127.0.0.1:" + dns},
      {"ipv6-udp", "[::1]:" + game, "[::1]:" + game},
      {"ipv6-udp", "[::ffff:127.0.0.1]:" + game, "[::ffff:127.0.0.1]:" + game},
      {"ipv6-udp", "[::ffff:198.51.100.7]:" + game, "[::ffff:198.51.100.7]:" + game},
      {"ipv6-udp", "[::ffff:198.51.100.53]:53", "[::ffff:198.51.100.53]:53"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.which + " " + r.target);
    int sends = handler->sends;
    auto res = hook_test::run({r.which, r.target}, hooked());
    const char* got = r.which == "ipv6-udp" ? " got=six" : " got=hello";
    EXPECT_EQ(res.out, "ok " + r.which + " from=" + r.from + got + "\n");
    EXPECT_EQ(handler->sends - sends, 1) << "the datagram went through the filter";
  }
}

// One IPv6 socket that sends to ::1 and to ::ffff:127.0.0.1 (both reach the same echo) sees each
// reply from the spelling of the send it answers, as the kernel shows it without the hook.
TEST_F(HookDeliveryTest, AnIpv6ReplyShowsTheSpellingOfTheSendItAnswers) {
  auto* handler = attach(2);
  ASSERT_NE(handler, nullptr);
  const std::string game = game_.udp_text(), other = resolver_.udp_text();
  const std::string one = "[::1]:", mapped = "[::ffff:127.0.0.1]:";
  const std::vector<std::string> rows[] = {
      {one + game, mapped + game, one + game},
      {mapped + game, one + game, mapped + game},
      {one + game, mapped + other, one + other, mapped + game},
  };
  for (const auto& targets : rows) {
    std::string expected = "ipv6-spellings";
    for (const std::string& t : targets) expected += " " + t;
    SCOPED_TRACE(expected);
    std::vector<std::string> args = {"ipv6-spellings"};
    args.insert(args.end(), targets.begin(), targets.end());
    EXPECT_EQ(hook_test::run(args, unhooked()).out, expected + "\n") << "the kernel";
    EXPECT_EQ(hook_test::run(args, hooked()).out, expected + "\n") << "hooked";
  }
}

// Answers each datagram that reaches one socket from another (the program never sent to that
// one's address).
class udp_turn {
 public:
  void start() {
    for (int* fd : {&m_in, &m_out}) {
      *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_EQ(pipe2(m_wake, O_CLOEXEC), 0);
    m_thread = std::thread([this] {
      char b[2048];
      for (;;) {
        pollfd p[2] = {{m_in, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) break;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(m_in, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) sendto(m_out, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~udp_turn() {
    if (m_thread.joinable()) {
      (void)!write(m_wake[1], "x", 1);
      m_thread.join();
    }
    for (int f : {m_in, m_out, m_wake[0], m_wake[1]})
      if (f >= 0) close(f);
  }
  std::string in_port() const { return port_of(m_in); }
  std::string out_port() const { return port_of(m_out); }

 private:
  static std::string port_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return std::to_string(ntohs(a.sin_port));
  }
  int m_in = -1, m_out = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
};

// A reply from an address the program never sent to takes its source from the route that leads
// there most specifically: one to that very port before one keeping the port of a flow to that
// port, before one for every port.
TEST_F(HookDeliveryTest, AReplyFromElsewhereShowsTheMostSpecificRoute) {
  auto* handler = attach(2);
  ASSERT_NE(handler, nullptr);
  udp_turn server;
  ASSERT_NO_FATAL_FAILURE(server.start());
  const std::string out = server.out_port();
  struct row {
    std::string route_from, route_to;  // added before the case (none when empty)
    std::string from;
  };
  const row rows[] = {
      {"", "", "198.51.100.7:" + out},
      {"198.51.100.61:" + out, "127.0.0.1", "198.51.100.61:" + out},
      {"198.51.100.60:53", "127.0.0.1:" + out, "198.51.100.60:53"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.from);
    if (!r.route_from.empty()) control::add_route(r.route_from, r.route_to);
    auto res = hook_test::run({"udp-unconnected", "127.0.0.1:" + server.in_port()}, hooked());
    EXPECT_EQ(res.out, "ok udp-unconnected from=" + r.from + " got=hello\n");
  }
}

// A look-up of a program the engine does not handle is answered by the machine's DNS server
// although a game server's address route leads to the same loopback address.
TEST_F(HookDeliveryTest, ALookUpIsAnsweredBesideAnAddressRouteToTheSameLoopbackAddress) {
  dns_sim::dns_responder dns;
  dns.add_a("game.example", "198.51.100.7");
  ASSERT_TRUE(dns.start());
  control::add_route("198.51.100.53:53", "127.0.0.1:" + std::to_string(dns.port()));
  auto* handler = attach(2);
  ASSERT_NE(handler, nullptr);
  struct row {
    std::vector<std::string> args;
    const char* expected;
  };
  const row rows[] = {
      {{"getaddrinfo", "game.example", "inet"}, "getaddrinfo inet 198.51.100.7:80"},
      {{"res-query", "game.example"}, "res-query rc=ok addrs=198.51.100.7"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0]);
    EXPECT_EQ(hook_test::run(r.args, hooked()).out, std::string(r.expected) + "\n");
  }
  EXPECT_EQ(dns.queries("game.example"), 2);
}

// Datagrams up to 65507 bytes (the most an IPv4 datagram carries) come back from a loopback echo
// whole, to IPv4 and IPv6 sockets: a peek with MSG_TRUNC tells the whole length, a read gets
// every byte, a short read is cut with MSG_TRUNC set; the source is the echo's. The program
// without the hook gets the same.
TEST_F(HookDeliveryTest, DatagramsUpToTheLargestComeBackWhole) {
  auto* handler = attach(2);
  ASSERT_NE(handler, nullptr);
  const std::string game = game_.udp_text();
  for (const char* target : {"127.0.0.1:", "[::1]:"}) {
    for (int bytes : {65467, 65468, 65500, 65507}) {
      SCOPED_TRACE(std::string(target) + game + " " + std::to_string(bytes));
      std::vector<std::string> args = {"big-exact", target + game, std::to_string(bytes)};
      std::string n = std::to_string(bytes);
      std::string expected = "big-exact peek=" + n + ",1 got=" + n + ",1 short=100,1,trunc from=" + target + game + "\n";
      EXPECT_EQ(hook_test::run(args, unhooked()).out, expected) << "the kernel";
      int sends = handler->sends;
      EXPECT_EQ(hook_test::run(args, hooked()).out, expected) << "hooked";
      EXPECT_EQ(handler->sends - sends, 2) << "both datagrams went through the filter";
    }
  }
}

// Standard error of this process, while it lives, goes to a file.
class captured_stderr {
 public:
  captured_stderr() : m_path(std::filesystem::temp_directory_path() / ("kestrun_stderr_" + std::to_string(getpid()))) {
    fflush(stderr);
    m_saved = dup(2);
    int f = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(f, 2);
    close(f);
  }
  ~captured_stderr() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(m_path);
    std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(m_path);
    return t;
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    m_saved = -1;
  }
  std::string m_path;
  int m_saved = -1;
};

// What the handler posts reaches the program whole with the source it named, up to 65507 bytes;
// a longer post fails, and that failure is counted and logged while the datagrams after it still
// arrive.
TEST_F(HookDeliveryTest, PostedDatagramsUpToTheLargestArriveAndALongerOneFailsAloud) {
  auto* handler = attach<hook_test::sized_reply_handler>(1);
  ASSERT_NE(handler, nullptr);
  hook_test::probe_result r;
  std::string log;
  uint64_t failed = capture::failed_deliveries();
  {
    captured_stderr err;
    r = hook_test::run({"big-replies", "198.51.100.7:7001", "100", "65467", "65468", "65507", "-65508", "7"}, hooked());
    log = err.text();
  }
  EXPECT_EQ(r.out,
            "big-replies 100:exact:198.51.100.7:7001 65467:exact:198.51.100.7:7001 65468:exact:198.51.100.7:7001 "
            "65507:exact:198.51.100.7:7001 7:exact:198.51.100.7:7001\n");
  std::vector<std::pair<size_t, NF_STATUS>> expected = {
      {100, NF_STATUS_SUCCESS},   {65467, NF_STATUS_SUCCESS}, {65468, NF_STATUS_SUCCESS},
      {65507, NF_STATUS_SUCCESS}, {65508, NF_STATUS_FAIL},    {7, NF_STATUS_SUCCESS},
  };
  // The handler notes a post after the program may have read it.
  EXPECT_TRUE(kestest::Eventually("every post noted", [&] { return handler->posts().size() >= expected.size(); }));
  EXPECT_EQ(handler->posts(), expected);
  EXPECT_EQ(capture::failed_deliveries() - failed, 1u);
  EXPECT_EQ(hook_test::occurrences(log, "nfapi: a delivery to 127.0.0.1:"), 1) << log;
  EXPECT_NE(log.find("65508 bytes"), std::string::npos) << log;
}

// The test filter's handler refuses, with a line naming it, a datagram that asks for nothing it
// can read (a burst without sizes, words, numbers too long for a size or a port) and answers the
// next.
TEST_F(HookDeliveryTest, TheTestHandlerRefusesWhatItCannotReadAndGoesOn) {
  auto* handler = attach<hook_test::sized_reply_handler>(1);
  ASSERT_NE(handler, nullptr);
  const std::vector<std::string> refused = {"-10@7001xxx", "-abc", "-3x@7001", "-99999999999999999999@7001",
                                            "-10@70000"};
  std::vector<std::string> args = {"big-replies", "198.51.100.7:7001"};
  args.insert(args.end(), refused.begin(), refused.end());
  args.push_back("5@7001");
  hook_test::probe_result r;
  std::string log;
  {
    captured_stderr err;
    r = hook_test::run(args, hooked());
    log = err.text();
  }
  EXPECT_EQ(r.out, "big-replies 5:exact:198.51.100.7:7001\n");
  for (const std::string& text : refused) EXPECT_NE(log.find("refused \"" + text + "\""), std::string::npos) << log;
  EXPECT_TRUE(kestest::Eventually("the post noted", [&] { return !handler->posts().empty(); }));
  EXPECT_EQ(handler->posts().size(), 1u);
}

// Long datagrams from more sources than the filter keeps a socket for (and the hook remembers),
// taken in turn, and short ones between them: each arrives whole with its own source.
TEST_F(HookDeliveryTest, LongDatagramsFromManySourcesKeepTheirSources) {
  auto* handler = attach<hook_test::sized_reply_handler>(1);
  ASSERT_NE(handler, nullptr);
  std::vector<std::string> args = {"big-replies", "198.51.100.7:7001"};
  std::string expected = "big-replies";
  for (int round = 0; round < 2; ++round) {
    for (int port = 7001; port <= 7020; ++port) {
      std::string n = round == 0 ? "65507" : "65468";
      for (const std::string& size : {n, std::string("9")}) {
        args.push_back(size + "@" + std::to_string(port));
        expected += " " + size + ":exact:198.51.100.7:" + std::to_string(port);
      }
    }
  }
  auto r = hook_test::run(args, hooked());
  EXPECT_EQ(r.out, expected + "\n");
  EXPECT_TRUE(kestest::Eventually("every post noted", [&] { return handler->posts().size() >= 80; }));
  EXPECT_EQ(handler->posts().size(), 80u);
}

// Four threads read one socket, each its own way, while long datagrams (bare ones, and a mix of
// bare and framed sizes) come from many sources: each arrives once, whole, with its source.
TEST_F(HookDeliveryTest, ThreadsReadingOneSocketGetEachDatagramOnce) {
  auto* handler = attach<hook_test::sized_reply_handler>(1);
  ASSERT_NE(handler, nullptr);
  struct row {
    const char *count, *sizes;
  };
  for (const row& r : {row{"300", "65507"}, row{"200", "65507,9,65468,1400,65467,65500"}}) {
    SCOPED_TRACE(r.sizes);
    auto res = hook_test::run({"readers", "198.51.100.7:7001", "4", "70000", r.count, r.sizes}, hooked());
    EXPECT_EQ(res.out, std::string("readers got=") + r.count + " of=" + r.count + " dropped=0 kernel=0 twice=0 wrong=none\n");
  }
}

// Bursts of long datagrams (bare ones, and the longest that take the header), posted back to back
// as fast as the handler can while the program is busy elsewhere, then taken by many threads at
// once reading one socket or each of several: the hook loses none. Only the kernel may drop, from
// a full queue, as without the hook (a datagram lost had a packet of its own dropped by the
// kernel, and the hook drops one of the filter's only when the kernel dropped its announcement);
// the queues hold a whole burst, so it rarely does. Long datagrams from another user on loopback,
// mixed into the bursts, reach no reader and push none of the filter's out.
TEST_F(HookDeliveryTest, BurstsToManyReadersLoseNothingInTheHook) {
  auto* handler = attach<hook_test::sized_reply_handler>(4);
  ASSERT_NE(handler, nullptr);
  std::string sizes;
  for (int n = 65464; n <= 65507; ++n) sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
  struct row {
    int sockets, threads, count;
    bool forged;
  };
  for (const row& r : {row{1, 32, 600, false}, row{4, 16, 300, false}, row{1, 32, 300, true}, row{4, 8, 300, true}}) {
    SCOPED_TRACE(std::to_string(r.sockets) + " sockets, " + std::to_string(r.threads) + " readers each" +
                 (r.forged ? ", forged datagrams" : ""));
    hook_test::probe p;
    ASSERT_TRUE(p.start({"readers", "198.51.100.7:7001", std::to_string(r.threads), "70000", std::to_string(r.count),
                         sizes, std::to_string(r.sockets), "burst"},
                        hooked()));
    std::string ready = p.line();
    ASSERT_EQ(ready.rfind("ready ports=", 0), 0u) << ready;
    // Every 20 of the filter's datagrams to a socket, four long ones from uid 65534 to each socket
    // (the filter's threads take turns with the forger).
    struct forging {
      std::mutex lock;
      hook_test::probe p;
      int sent = 0;
    };
    auto forger = std::make_shared<forging>();
    if (r.forged) {
      ASSERT_TRUE(forger->p.start({"forge-from", "65534", ready.substr(ready.find('=') + 1), "0", "65468", "65507",
                                   "65490", "65500", "lines"},
                                  unhooked()));
      ASSERT_EQ(forger->p.line(), "forge-from bound=1");
      handler->after_burst_post([forger](size_t out) {
        if (out % 20 != 0) return;
        std::lock_guard g(forger->lock);
        forger->p.say("go");
        std::string sent = forger->p.line();
        if (sent.rfind("sent=", 0) == 0) forger->sent += std::stoi(sent.substr(5));
      });
    }
    const size_t posts_before = handler->posts().size();
    p.say("go");
    EXPECT_EQ(p.line(), "asked");
    EXPECT_TRUE(kestest::Eventually("every post made", [&] {
      return handler->posts().size() >= posts_before + static_cast<size_t>(r.sockets * (r.count + r.threads));
    }));
    p.say("read");
    std::string out;
    p.finish(&out);
    handler->after_burst_post(nullptr);
    int got = -1, of = -1, twice = -1;
    long long dropped = -1;
    unsigned long long kernel = 0;
    char wrong[256] = {};
    ASSERT_EQ(std::sscanf(out.c_str(), "readers got=%d of=%d dropped=%lld kernel=%llu twice=%d wrong=%255s", &got, &of,
                          &dropped, &kernel, &twice, wrong),
              6)
        << out;
    EXPECT_EQ(of, r.sockets * r.count);
    EXPECT_STREQ(wrong, "none") << out;
    EXPECT_EQ(twice, 0) << out;
    EXPECT_GE(static_cast<unsigned long long>(got) + kernel, static_cast<unsigned long long>(of))
        << "every datagram lost had a packet the kernel dropped: " << out;
    if (r.forged) {
      std::lock_guard g(forger->lock);
      EXPECT_GT(forger->sent, 0);
      EXPECT_LE(static_cast<unsigned long long>(dropped), kernel + static_cast<unsigned long long>(forger->sent)) << out;
    } else {
      EXPECT_LE(static_cast<unsigned long long>(dropped), kernel) << out;
    }
  }
}

// A bare datagram whose announcement another thread reading the socket has taken off the queue,
// but not looked at yet, waits aside for it however long that thread is held up (over a second
// here, as a busy machine may hold it), while a long datagram from elsewhere comes and waits aside
// too: it reaches the program once that thread goes on, and only the stranger's is dropped.
TEST_F(HookDeliveryTest, ABareDatagramWaitsForItsAnnouncementHoweverLongItsReaderIsHeldUp) {
  auto* handler = attach<hook_test::sized_reply_handler>(1);
  ASSERT_NE(handler, nullptr);
  auto r = hook_test::run({"held-announcement", "198.51.100.7:7001", "1200"}, hooked());
  EXPECT_EQ(r.out, "held-announcement got=1 dropped=1\n") << r.err;
}

// A datagram longer than the caller's buffer comes cut to it with MSG_TRUNC set, and a receive
// with MSG_TRUNC tells its whole length, framed or bare, one thread reading or several.
TEST_F(HookDeliveryTest, ADatagramLongerThanTheBufferComesCut) {
  auto* handler = attach<hook_test::sized_reply_handler>(1);
  ASSERT_NE(handler, nullptr);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    auto r = hook_test::run({"readers", "198.51.100.7:7001", threads, "1000", "200", "65507,1000,65468,1001,65467,100"},
                            hooked());
    EXPECT_EQ(r.out, "readers got=200 of=200 dropped=0 kernel=0 twice=0 wrong=none\n");
  }
}

// An announcement of a delivery source without the socket's secret, and the bare datagram after
// it, are dropped; the filter's own datagram still arrives.
TEST_F(HookDeliveryTest, AForgedSourceAnnouncementIsDropped) {
  auto* handler = attach(2);
  ASSERT_NE(handler, nullptr);
  control::add_route("198.51.100.20:9", "127.0.0.1:" + game_.udp_text());
  hook_test::probe p;
  ASSERT_TRUE(p.start({"forged", "198.51.100.20:9"}, hooked()));
  std::string ready = p.line();
  ASSERT_EQ(ready.rfind("ready port=", 0), 0u) << ready;
  std::string port = ready.substr(ready.find('=') + 1);
  for (const char* secret : {"0", "6148914691236517205"}) {
    auto f = hook_test::run({"forge-source", port, secret}, unhooked());
    EXPECT_EQ(f.out, "ok forge-source\n");
  }
  p.say("go");
  EXPECT_EQ(p.line(), "got peek=real data=real from=198.51.100.20:9 more=EAGAIN dropped=4");
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
