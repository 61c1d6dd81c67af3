// Real programs (game.exe with nfhook.so preloaded) that end their sending side, through the
// whole road: the filter, the library's handler, the relay engine, the acceleration server
// stand-in and a destination. Each direction ends on its own: a program that sends its request
// and half-closes reads the whole answer and then a clean end; a destination that answers and
// half-closes first still gets every byte the program sends after its read side ended; the same
// on a direct link (HTTP to a redirected domain) and for many pairs at once; and a destination's
// reset after the program's half-close reaches the program as a reset, never as a clean end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../api/hooked_process.h"
#include "dns_server.h"
#include "handler_fixture.h"
#include "road_destination.h"
#include "wait_until.h"

using namespace fixture;
using road::destination;

namespace {

constexpr size_t kRequest = 20u << 20;  // what a program sends before its half-close
constexpr char kNetnsMark[] = "KESTRUN_HALF_CLOSE_NETNS";
// The redirected web domain's address on the private namespace's loopback device.
constexpr char kWebAddress[] = "198.51.100.80";

struct road_row {
  const char* name;
  destination::kind dest;
  bool direct;                    // HTTP to a redirected domain (its own network namespace)
  std::vector<std::string> args;  // game.exe's options after --tcp <target>
  int status;                     // the program's exit status
  const char* line;               // what its output must hold
};

const road_row kRows[] = {
    {"program_ends_first", destination::echo, false,
     {"--bytes", std::to_string(kRequest), "--half-close"}, 0,
     "tcp bytes=20971520 echoed=20971520 exact=1 end=eof\n"},
    {"destination_ends_first", destination::speaks_first, false,
     {"--bytes", std::to_string(kRequest), "--read-first"}, 0,
     "tcp read=1048576 pattern=1 end=eof sent=20971520\n"},
    {"direct_http_link", destination::echo, true,
     {"--bytes", std::to_string(kRequest), "--half-close"}, 0,
     "tcp bytes=20971520 echoed=20971520 exact=1 end=eof\n"},
    {"many_pairs_at_once", destination::echo, false,
     {"--streams", "200", "--bytes", std::to_string(1u << 20), "--half-close"}, 0,
     "streams count=200 exact=200 failed=0 "},
    {"destination_resets_after_the_programs_end", destination::resets, false,
     {"--bytes", std::to_string(1u << 20), "--half-close"}, 1,
     " exact=0 end=reset\n"},
};

class HookedHalfClose : public library, public ::testing::WithParamInterface<road_row> {
 protected:
  void SetUp() override {
    library::SetUp();
    // A program that stops for a while must not be taken for one that went.
    server_mgr_timing t;
    t.assoc_check_seconds = 1;
    config_mgr::instance().set_server_timing(t);
  }

  // Runs this row again in a network namespace of its own, where the redirected domain's address
  // is on the loopback device and port 80 is free. False when no namespace can be made.
  bool run_in_namespace() {
    if (std::system("unshare --net true >/dev/null 2>&1") != 0) return false;
    char exe[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    EXPECT_GT(n, 0);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::string log = root_.string() + "/netns_child.log";
    std::string cmd = std::string(kNetnsMark) + "=1 unshare --net sh -c 'ip link set lo up && ip addr add " +
                      kWebAddress + "/32 dev lo && exec \"" + exe + "\" --gtest_filter=" + filter + "' > \"" + log +
                      "\" 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return true;
  }
};

TEST_P(HookedHalfClose, EachDirectionEndsOnItsOwn) {
  const road_row& row = GetParam();
  if (row.direct && !std::getenv(kNetnsMark)) {
    if (!run_in_namespace()) GTEST_SKIP() << "no network namespace can be made here (unshare --net failed)";
    return;
  }
  std::string target = "198.51.100.7:7000";  // the fixture's echo server
  std::unique_ptr<destination> dest;
  if (row.direct) {
    dest = std::make_unique<destination>(row.dest, kWebAddress, 80);
    ASSERT_EQ(dest->port(), 80);
    target = std::string(kWebAddress) + ":80";
  } else if (row.dest != destination::echo) {
    dest = std::make_unique<destination>(row.dest, "127.0.0.1", 0);
    ASSERT_GT(dest->port(), 0);
    route_to(7002, dest->port());
    target = "198.51.100.7:7002";
  }
  ASSERT_TRUE(proxy_init_ex(false));
  std::string d = document();
  if (row.direct) {
    // Web traffic of web.example goes straight to its address, its requests naming the mirror.
    const std::string none = R"("redirections":{})";
    d.replace(d.find(none), none.size(), R"("redirections":{"web.example":"mirror.example"})");
  }
  set_proxy_cfg(d.data(), static_cast<int>(d.size()));
  fresh_token("player", "1234567890123456");
  ASSERT_TRUE(start_proxy());
  if (row.direct) {
    auto mgr = config_mgr::instance().get_server_mgr();
    ASSERT_TRUE(mgr);
    in_addr web{};
    inet_pton(AF_INET, kWebAddress, &web);
    mgr->get_dns_server()->add_dns_cache("web.example", web.s_addr, 600);
  }

  std::vector<std::string> argv = {road::bin_path("game.exe"), "--tcp", target, "--timeout", "60000"};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  road::run_result r = road::run_program(argv, root_.string());
  EXPECT_EQ(r.status, row.status) << r.out;
  EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
  if (row.direct)
    EXPECT_EQ(server_connects(target), 0) << "a direct link, not through the acceleration server";
  else
    EXPECT_GE(server_connects(target), 1) << "carried by the acceleration server";
  if (row.dest == destination::speaks_first) {
    // The program sent after its read side had ended: the destination got every byte, then a
    // clean end.
    ASSERT_TRUE(kestest::Eventually("the destination read to its end", [&] { return !dest->results().empty(); }));
    auto got = dest->results().front();
    EXPECT_EQ(got.bytes, kRequest);
    EXPECT_TRUE(got.in_sequence);
    EXPECT_TRUE(got.clean_end);
  }
  // Every pair ends once both of its directions have.
  auto mgr = config_mgr::instance().get_server_mgr();
  ASSERT_TRUE(mgr);
  EXPECT_TRUE(kestest::Eventually("the engine let go of the program's links", [&] {
    size_t by_id = 0, by_link = 0;
    return mgr->tcp_map_sizes(&by_id, &by_link) + by_id + by_link == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(Rows, HookedHalfClose, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<road_row>& info) { return std::string(info.param.name); });

}  // namespace
