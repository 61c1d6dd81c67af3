// nfhook.so in a real program (hook_probe) whose packet filter, in a process of its own
// (filter_process.cpp), is stopped past the hook's time-out and then goes on. A send the hook
// reported failed has no effect once the filter goes on (the filter does not carry out a request
// its asker gave up on), and a socket the hook asked the filter about takes nothing but the
// filter's deliveries from then on, also while its first request is unanswered: no delivery
// reaches the program raw, nor a datagram another user sends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "probe_process.h"

namespace {

class StoppedFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
};

// Whether every thread of the process `pid` has stopped (kill returns before they all have: a
// thread running on another processor may still take a request meanwhile), waiting up to 10 s.
bool all_stopped(pid_t pid) {
  for (int tries = 0; tries < 10000; ++tries) {
    bool stopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      size_t paren = line.rfind(')');
      char state = paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
      if (state != 'T' && state != 't') stopped = false;
    }
    if (stopped && !ec) return true;
    usleep(1000);
  }
  return false;
}

TEST_F(StoppedFilterTest, ASendReportedFailedHasNoEffectOnceTheFilterGoesOn) {
  hook_test::probe f;
  ASSERT_TRUE(f.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
  ASSERT_EQ(f.line(), "ready");
  hook_test::probe p;
  ASSERT_TRUE(p.start({"stopped-filter", "198.51.100.7:9"}, {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=1000"}}));
  std::string ready = p.line();
  ASSERT_EQ(ready.rfind("ready port=", 0), 0u) << ready;
  const std::string port = ready.substr(ready.find('=') + 1);
  ASSERT_EQ(kill(f.pid(), SIGSTOP), 0);
  ASSERT_TRUE(all_stopped(f.pid()));
  p.say("go");
  EXPECT_EQ(p.line(), "stopped fresh=ENETUNREACH known=ENETUNREACH");
  // Another user sends the fresh socket a datagram while its first request is unanswered.
  auto forged = hook_test::run({"forge-from", "65534", port, "0", "20"}, {root_, false});
  EXPECT_EQ(forged.out, "forge-from bound=1 sent=1\n");
  ASSERT_EQ(kill(f.pid(), SIGCONT), 0);
  p.say("go");
  // Nothing for the fresh socket but the filter's deliveries, and only the answers to the requests
  // made after the filter went on.
  EXPECT_EQ(p.line(), "resumed drained=none known=40@7013 fresh=48@7014");
  EXPECT_EQ(p.finish(), 0) << p.stderr_text();
  EXPECT_EQ(f.finish(), 0);
}

// One socket sends requests (each answered by a datagram from a port of its own) while a timer
// signal without SA_RESTART comes every 1 ms or 200 us, and, in the last row, while the filter is
// stopped past the hook's time-out and goes on again, over and over. A UDP send never fails with
// EINTR (the kernel's does not wait), no send reported failed is ever answered (the filter did not
// carry it out, not even once it went on), and every send reported made is answered once.
// Each row is a test of its own: a storm takes minutes on a loaded machine.
struct StormRow {
  const char* name;
  const char* sends;
  const char* interval_us;
  bool stops;
};

void PrintTo(const StormRow& row, std::ostream* out) { *out << row.name; }

class StoppedFilterStormTest : public StoppedFilterTest, public ::testing::WithParamInterface<StormRow> {};

TEST_P(StoppedFilterStormTest, ASendReportedFailedHadNoEffectWhateverSignalsOrStopsCame) {
  const StormRow& r = GetParam();
  hook_test::probe f;
  ASSERT_TRUE(f.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
  ASSERT_EQ(f.line(), "ready");
  hook_test::probe p;
  ASSERT_TRUE(p.start({"storm-sends", "198.51.100.7:7001", r.sends, r.interval_us},
                      {root_, true, {"KESTRUN_HOOK_FILTER_TIMEOUT_MS=200"}}));
  std::atomic<bool> sent{false};
  std::thread stopper;
  if (r.stops) {
    stopper = std::thread([&] {
      for (unsigned turn = 0; !sent.load(); ++turn) {
        usleep(20000 + turn * 7919 % 80000);  // running for 20 to 100 ms
        kill(f.pid(), SIGSTOP);
        usleep(150000 + turn * 104729 % 300000);  // stopped for 150 to 450 ms
        kill(f.pid(), SIGCONT);
      }
    });
  }
  // 5 to 20 s on an idle machine, six times that on a loaded one: the ceiling only catches a
  // storm that never ends.
  EXPECT_EQ(p.line(240000), "sent");
  sent = true;
  if (stopper.joinable()) stopper.join();
  kill(f.pid(), SIGCONT);
  p.say("go");
  const std::string failed = r.stops ? "some" : "none";
  EXPECT_EQ(p.line(), std::string("storm-sends n=") + r.sends + " eintr=0 failed=" + failed +
                          " answered-failed=0 missing=0 twice=0");
  EXPECT_EQ(p.finish(), 0) << p.stderr_text();
  EXPECT_EQ(f.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, StoppedFilterStormTest,
                         ::testing::Values(StormRow{"every_1000_us", "20000", "1000", false},
                                           StormRow{"every_200_us", "20000", "200", false},
                                           StormRow{"every_1000_us_with_stops", "20000", "1000", true}),
                         [](const ::testing::TestParamInfo<StormRow>& info) { return std::string(info.param.name); });

}  // namespace
