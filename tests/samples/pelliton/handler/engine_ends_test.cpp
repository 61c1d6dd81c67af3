// Ends the relay engine makes on its own, through the whole road: game.exe with nfhook.so
// preloaded, the filter, the library's handler, the relay engine, the acceleration server
// stand-in and a destination that streams or sinks slowly. Whatever cuts a relayed connection (the
// engine stopped mid-way, a pairing or a handshake time-out, a reset met after a side's own end of
// stream while nothing flows toward it) reaches both ends as a reset: the program's read fails,
// the destination's connection is reset, and neither takes a cut stream for a whole one. A connect
// the program was told failed (the filter stood still past the hook's time-out, or the request
// ceiling was 1 ms) never becomes a session at its destination.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../api/hooked_process.h"
#include "handler_fixture.h"
#include "road_destination.h"
#include "socktcp.h"
#include "wait_until.h"

using namespace fixture;
using road::destination;

namespace {

constexpr size_t kUpload = 64u << 20;  // what an uploading program would send
constexpr uint16_t kPort = 7003;       // 198.51.100.7:kPort leads to the row's destination
const std::string kTarget = "198.51.100.7:" + std::to_string(kPort);

struct cut_row {
  const char* name;
  destination::kind dest;
  std::vector<std::string> args;  // game.exe's options after --tcp <target>
  enum { stop_engine, pairing_time_out, handshake_time_out, peer_only } cut;
  int status;          // the program's exit status (-1: killed)
  const char* line;    // what its output must hold
  bool far_reset;      // the destination's connection must end with a reset
};

const cut_row kCutRows[] = {
    {"engine_stopped_while_the_program_reads_an_answer", destination::streams, {"--read-first", "--bytes", "0"},
     cut_row::stop_engine, 1, " end=reset ", true},
    {"engine_stopped_while_the_program_reads_after_its_half_close", destination::answers,
     {"--bytes", "4096", "--half-close"}, cut_row::stop_engine, 1, " end=reset\n", true},
    {"engine_stopped_while_the_program_uploads", destination::sinks,
     {"--bytes", std::to_string(kUpload), "--half-close"}, cut_row::stop_engine, 1, " end=reset\n", true},
    {"pairing_time_out", destination::idles, {"--read-first"}, cut_row::pairing_time_out, -1, "", true},
    {"handshake_time_out", destination::idles, {"--read-first"}, cut_row::handshake_time_out, 1, " end=reset ", true},
    {"reset_after_the_programs_half_close_with_the_far_side_idle", destination::acks,
     {"--bytes", "4096", "--reset-after-answer"}, cut_row::peer_only, 0, " answered=1 reset\n", true},
    {"reset_after_the_far_sides_half_close_with_the_program_idle", destination::ends_then_resets,
     {"--read-first", "--await-reset", "--bytes", "1"}, cut_row::peer_only, 0, " then=reset\n", false},
};

class EngineEnds : public library {
 protected:
  void TearDown() override {
    socktcp::s_after_connect_hook = nullptr;
    library::TearDown();
  }

  // The engine's time-outs: a handshake that never finishes fails after `handshake_ms`.
  static void set_timing(uint32_t handshake_ms) {
    server_mgr_timing t;
    t.assoc_check_seconds = 1;
    t.handshake_timeout_ms = handshake_ms;
    t.sweep_ms = 20;
    config_mgr::instance().set_server_timing(t);
  }
};

class CutStreams : public EngineEnds, public ::testing::WithParamInterface<cut_row> {
 protected:
  void SetUp() override {
    // Set before the filter's threads start, which read it at each decision: the program stops
    // while its connect is decided, so its connection never comes to the listener.
    if (GetParam().cut == cut_row::pairing_time_out) {
      socktcp::s_after_connect_hook = [this](socktcp&) {
        kestest::WaitUntil([&] { return program_.load() != 0; });
        ::kill(program_.load(), SIGSTOP);
        stopped_ = true;
      };
    }
    EngineEnds::SetUp();
  }

  std::atomic<pid_t> program_{0};
  std::atomic<bool> stopped_{false};
};

TEST_P(CutStreams, EndWithAResetAtBothEnds) {
  const cut_row& row = GetParam();
  destination dest(row.dest, "127.0.0.1", 0);
  ASSERT_GT(dest.port(), 0);
  route_to(kPort, dest.port());
  set_timing(row.cut == cut_row::handshake_time_out ? 300 : 30000);
  ASSERT_TRUE(start());
  // Once the server's association is checked, its CONNECT replies never come.
  if (row.cut == cut_row::handshake_time_out) srv_->set_reply_shape(accel_sim::reply_shape::silent);

  std::vector<std::string> argv = {road::bin_path("game.exe"), "--tcp", kTarget, "--timeout", "60000"};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  road::started_program game;
  ASSERT_TRUE(game.start(argv, root_.string()));
  program_ = game.pid;
  switch (row.cut) {
    case cut_row::stop_engine:
      ASSERT_TRUE(
          kestest::Eventually("the destination moved its first MiB", [&] { return dest.moved() >= (1u << 20); }));
      stop_proxy();
      break;
    case cut_row::pairing_time_out:
      // The engine's link reached the destination; then the program goes, its connection unmade.
      ASSERT_TRUE(kestest::Eventually("the program stopped at its decision", [&] { return stopped_.load(); }));
      ASSERT_TRUE(kestest::Eventually("the destination accepted", [&] { return dest.accepted() >= 1; }));
      ::kill(game.pid, SIGKILL);
      break;
    default:
      break;
  }
  road::run_result r = game.finish();
  EXPECT_EQ(r.status, row.status) << r.out;
  EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
  if (!row.far_reset) return;
  ASSERT_TRUE(kestest::Eventually("the destination's connection ended", [&] { return !dest.results().empty(); }));
  destination::received got = dest.results().front();
  EXPECT_TRUE(got.reset) << "a cut stream's far end must see a reset";
  EXPECT_FALSE(got.clean_end);
  EXPECT_TRUE(got.in_sequence);
  if (row.dest == destination::sinks) {
    EXPECT_LT(got.bytes, kUpload);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CutStreams, ::testing::ValuesIn(kCutRows),
                         [](const ::testing::TestParamInfo<cut_row>& info) { return std::string(info.param.name); });

struct given_up_row {
  const char* name;
  bool stop_filter;              // this process (the filter's) stands still while the program asks
  std::vector<std::string> env;  // the program's hook settings
  int runs;
};

const given_up_row kGivenUpRows[] = {
    {"while_the_filter_is_stopped", true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=1000"}, 1},
    {"at_a_1_ms_request_ceiling", false, {"KESTRUN_HOOK_REQUEST_CEILING_MS=1"}, 20},
};

class GivenUpConnects : public EngineEnds, public ::testing::WithParamInterface<given_up_row> {};

TEST_P(GivenUpConnects, NeverBecomeASessionAtTheirDestination) {
  const given_up_row& row = GetParam();
  destination dest(destination::idles, "127.0.0.1", 0);
  ASSERT_GT(dest.port(), 0);
  route_to(kPort, dest.port());
  set_timing(30000);
  ASSERT_TRUE(start());
  const std::string game = road::bin_path("game.exe");
  std::vector<std::string> argv = {game, "--tcp", kTarget, "--read-first", "--timeout", "200"};
  if (row.stop_filter) {
    // sh stops its parent (this process, the filter's), runs the program, and lets the parent go
    // on once the program has ended: its connect gives up at the hook's time-out meanwhile.
    argv.insert(argv.begin(), {"/bin/sh", "-c", "trap 'kill -CONT $PPID' EXIT; kill -STOP $PPID; \"$0\" \"$@\""});
  }
  int given_up = 0, made = 0;
  for (int i = 0; i < row.runs; ++i) {
    road::run_result r = road::run_program(argv, root_.string(), road::bin_path("nfhook.so"), row.env);
    if (r.out.find("tcp error=") != std::string::npos)
      ++given_up;
    else
      ++made;
  }
  ASSERT_GT(given_up, 0) << "no connect was given up";
  // What the filter was asked while it stood still, or decided after its asker gave up, has had
  // its effect by now: a connection the engine asked for comes within a moment.
  bool extra = kestest::WaitUntil([&] { return dest.accepted() > made; }, std::chrono::milliseconds(3000));
  if (row.stop_filter) {
    EXPECT_FALSE(extra) << "a connect given up before it was decided reached its destination";
  }
  ASSERT_TRUE(kestest::Eventually("every connection at the destination ended",
                                  [&] { return dest.results().size() == static_cast<size_t>(dest.accepted()); }));
  int sessions = 0;
  for (const auto& got : dest.results()) {
    if (got.clean_end || got.bytes > 0) {
      ++sessions;
    } else {
      EXPECT_TRUE(got.reset) << "a connection the program never made ends with a reset";
    }
  }
  EXPECT_EQ(sessions, made) << "sessions at the destination beyond the connects the program made";
}

INSTANTIATE_TEST_SUITE_P(Rows, GivenUpConnects, ::testing::ValuesIn(kGivenUpRows),
                         [](const ::testing::TestParamInfo<given_up_row>& info) { return std::string(info.param.name); });

}  // namespace
