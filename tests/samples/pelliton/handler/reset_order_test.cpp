// Resets through the whole road (game.exe with nfhook.so preloaded, the filter, the library's
// handler, the relay engine, the acceleration server stand-in and a destination) come after every
// byte sent before them, as they would without the relay, however late the program reads:
// - a destination that answers 4 MiB, ends its side and resets a second after the relay took it
//   all: a program that reads only 5 s after connecting gets the whole answer and a clean end, and
//   a later send of its own fails (its system kept every byte; the reset concerns only what it
//   still sends);
// - a destination that answers 4 MiB to an upload and resets 0.3 s after the relay took it all: a
//   program that reads after 3 s gets the whole answer, then the reset;
// - a program that sends 100 bytes and resets, once the engine took its connection but while the
//   engine's link to the acceleration server is still in its handshake: the destination reads the
//   bytes, then a reset.
// And a server that answers its handshake slowly, a byte at a time, or late while it answers other
// links, is not taken for a hung one.
#include <signal.h>

#include <string>
#include <vector>

#include "../api/hooked_process.h"
#include "handler_fixture.h"
#include "road_destination.h"
#include "wait_until.h"

using namespace fixture;
using road::destination;

namespace {

constexpr uint16_t kPort = 7005;  // 198.51.100.7:kPort leads to the destination
const std::string kTarget = "198.51.100.7:" + std::to_string(kPort);
constexpr int kLateReaders = 10;
constexpr int kResetters = 100;
constexpr size_t kResetterBytes = 100;

class ResetOrder : public library {
 protected:
  // The acceleration server again, its delayed and trickled replies `delay_ms` late.
  void restart_server(int delay_ms) {
    accel_sim::options o = srv_->opts();
    o.delay_ms = delay_ms;
    srv_->stop();
    srv_ = std::make_unique<accel_sim::accel_server>(o);
    ASSERT_TRUE(srv_->start());
  }

  // Every pair ends once both of its directions have, or its reset has gone out.
  void expect_links_let_go() {
    auto mgr = config_mgr::instance().get_server_mgr();
    ASSERT_TRUE(mgr);
    EXPECT_TRUE(kestest::Eventually("the engine let go of the program's links", [&] {
      size_t by_id = 0, by_link = 0;
      return mgr->tcp_map_sizes(&by_id, &by_link) + by_id + by_link == 0;
    }));
  }
};

struct late_row {
  const char* name;
  destination::kind dest;
  size_t upload;      // what each connection sends meanwhile
  int read_after_ms;  // how long each connection reads nothing
  const char* line;   // what game.exe must print
};

const late_row kLateRows[] = {
    {"far_end_then_reset_read_after_5_s", destination::ends_then_resets_later, 0, 5000,
     "late count=10 whole=10 eof=10 reset=0 other=0 refused=10 "},
    {"answer_to_an_upload_then_reset_read_after_3_s", destination::answers_then_resets, 20u << 20, 3000,
     "late count=10 whole=10 eof=0 reset=10 other=0 "},
};

class LateReader : public ResetOrder, public ::testing::WithParamInterface<late_row> {};

TEST_P(LateReader, GetsEveryByteTheFarSideSentBeforeItsReset) {
  const late_row& row = GetParam();
  destination dest(row.dest, "127.0.0.1", 0);
  ASSERT_GT(dest.port(), 0);
  route_to(kPort, dest.port());
  ASSERT_TRUE(start());
  road::run_result r = road::run_program(
      {road::bin_path("game.exe"), "--tcp", kTarget, "--late-read", std::to_string(kLateReaders), "--read-after",
       std::to_string(row.read_after_ms), "--bytes", std::to_string(row.upload), "--answer",
       std::to_string(destination::kLateAnswer), "--timeout", "60000"},
      root_.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
  EXPECT_EQ(dest.accepted(), kLateReaders);
  expect_links_let_go();
}

INSTANTIATE_TEST_SUITE_P(Rows, LateReader, ::testing::ValuesIn(kLateRows),
                         [](const ::testing::TestParamInfo<late_row>& info) { return std::string(info.param.name); });

// The program makes its connections and sends its bytes on each; once the engine has taken every
// one of them, the program resets them all at once while the CONNECT replies are still 5 s away:
// each reset reaches the engine while its link to the acceleration server is still in its
// handshake. (A program that resets before the engine has even accepted its connection leaves no
// socket that could vouch for that connection: it is nobody's, and its bytes go nowhere, as the
// stream claims tests show.) The manager's sweep stays away meanwhile.
TEST_F(ResetOrder, AProgramsResetBeforeTheTunnelFollowsItsBytes) {
  destination dest(destination::idles, "127.0.0.1", 0);
  ASSERT_GT(dest.port(), 0);
  server_mgr_timing t;
  t.assoc_check_seconds = 1;
  t.sweep_ms = 600000;
  config_mgr::instance().set_server_timing(t);
  restart_server(5000);
  route_to(kPort, dest.port());
  ASSERT_TRUE(start());
  srv_->set_reply_shape(accel_sim::reply_shape::delayed);
  auto mgr = config_mgr::instance().get_server_mgr();
  ASSERT_TRUE(mgr);
  road::started_program game;
  ASSERT_TRUE(game.start({road::bin_path("game.exe"), "--tcp", kTarget, "--send-then-reset", std::to_string(kResetters),
                          "--bytes", std::to_string(kResetterBytes), "--reset-when-told", "--timeout", "60000"},
                         root_.string()));
  const bool all_taken = kestest::Eventually("the engine took every connection of the program", [&] {
    size_t taken = 0;
    mgr->tcp_map_sizes(nullptr, &taken);
    return taken == static_cast<size_t>(kResetters);
  });
  ::kill(game.pid, SIGUSR1);
  road::run_result r = game.finish();
  ASSERT_TRUE(all_taken);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_NE(r.out.find("send-reset count=100 sent=100\n"), std::string::npos) << r.out;
  ASSERT_TRUE(kestest::Eventually("every connection at the destination ended",
                                  [&] { return dest.results().size() == static_cast<size_t>(kResetters); }))
      << dest.accepted() << " connections reached the destination, " << dest.results().size() << " ended";
  int whole_then_reset = 0;
  std::string others;
  for (const auto& got : dest.results()) {
    if (got.bytes == kResetterBytes && got.in_sequence && got.reset) {
      ++whole_then_reset;
    } else {
      others += " bytes=" + std::to_string(got.bytes) + (got.reset ? " reset" : got.clean_end ? " end" : " other");
    }
  }
  EXPECT_EQ(whole_then_reset, kResetters) << "the others:" << others;
  expect_links_let_go();
}

// The server sends each byte of its CONNECT reply 600 ms after the one before: the handshake
// takes twice the ceiling of 3 s, and never goes 3 s without the server's progress.
TEST_F(ResetOrder, ASlowServerIsNotTakenForAHungOne) {
  restart_server(600);
  server_mgr_timing t;
  t.assoc_check_seconds = 1;
  t.handshake_timeout_ms = 3000;
  t.sweep_ms = 20;
  config_mgr::instance().set_server_timing(t);
  ASSERT_TRUE(start());
  srv_->set_reply_shape(accel_sim::reply_shape::trickled);
  road::run_result r = road::run_program(
      {road::bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--bytes", "4096", "--timeout", "60000"},
      root_.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("tcp bytes=4096 echoed=4096 exact=1\n"), std::string::npos) << r.out;
  expect_links_let_go();
}

// The server answers a CONNECT late, at twice the ceiling of 5 s, while it carries an endless answer
// to another program over another link: a server that answers others is busy, not hung; only one
// that leaves the link without a byte for the handshake limit is taken for a hung one. (The answer
// crosses the destination, the server and the engine, all in this process, and the reading
// program: on two busy cores under the sanitizers it may stall for seconds, so the ceiling leaves
// it 5 s; the reply still comes well past it.) A server we do not hear because the other program
// stopped reading (the engine holds that server's answer back, for the program's sake) is not
// silent either.
struct busy_row {
  const char* name;
  uint32_t limit_ms;  // the handshake limit
  int reply_ms;       // how late the CONNECT reply comes
  bool cut;           // the program's connection is reset before the reply
  bool reader_stops;  // the program that reads the endless answer stops reading meanwhile
};

const busy_row kBusyRows[] = {
    {"answered_within_the_limit", 60000, 10000, false, false},
    {"not_answered_within_the_limit", 3000, 8000, true, false},
    {"answered_while_the_other_program_reads_nothing", 60000, 10000, false, true},
    {"not_answered_while_the_other_program_reads_nothing", 3000, 8000, true, true},
};

class BusyServer : public ResetOrder, public ::testing::WithParamInterface<busy_row> {};

TEST_P(BusyServer, CutsAHandshakeOnlyPastTheLimitWhileItAnswersOthers) {
  const busy_row& row = GetParam();
  destination dest(destination::streams, "127.0.0.1", 0);
  ASSERT_GT(dest.port(), 0);
  server_mgr_timing t;
  t.assoc_check_seconds = 1;
  t.handshake_timeout_ms = 5000;
  t.handshake_limit_ms = row.limit_ms;
  t.sweep_ms = 20;
  config_mgr::instance().set_server_timing(t);
  restart_server(row.reply_ms);
  route_to(kPort, dest.port());
  ASSERT_TRUE(start());
  road::started_program reader;
  ASSERT_TRUE(reader.start({road::bin_path("game.exe"), "--tcp", kTarget, "--read-first", "--bytes", "0", "--timeout",
                            "60000"},
                           root_.string()));
  ASSERT_TRUE(kestest::Eventually("the answer flows", [&] { return dest.moved() >= (1u << 20); }));
  if (row.reader_stops) ::kill(reader.pid, SIGSTOP);  // SIGKILL below ends it stopped or not
  srv_->set_reply_shape(accel_sim::reply_shape::delayed);
  road::run_result r = road::run_program(
      {road::bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--bytes", "4096", "--timeout", "60000"},
      root_.string());
  if (row.cut) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("tcp bytes=4096 echoed=0 exact=0\n"), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("tcp bytes=4096 echoed=4096 exact=1\n"), std::string::npos) << r.out;
  }
  ::kill(reader.pid, SIGKILL);
  reader.finish();
}

INSTANTIATE_TEST_SUITE_P(Rows, BusyServer, ::testing::ValuesIn(kBusyRows),
                         [](const ::testing::TestParamInfo<busy_row>& info) { return std::string(info.param.name); });

}  // namespace
