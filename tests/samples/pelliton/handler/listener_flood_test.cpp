// Another local account connects to the engine's listener at a few hundred connections a second
// and holds them, while the engine may open only 256 descriptors: a connection that can claim no
// relay link is reset at once, so the flood holds none of the engine's descriptors and a hooked
// program's connections are all served. The engine raises its soft descriptor limit to the hard
// one as it starts. Each test runs in a process of its own: a lowered hard limit cannot be raised
// again.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../api/hooked_process.h"
#include "child_process.h"
#include "handler_fixture.h"
#include "other_account.h"
#include "ustd/iocp.h"

using namespace fixture;

namespace {

// A child of uid 65534 that, once told the listener's port, connects to it every few
// milliseconds without waiting (a full accept queue does not slow it down) and keeps the last
// kHeld connections open; it says so once kFlowing connections are out, and stops when its pipe
// closes. Forked before this process's descriptor limit is lowered: the flood's own sockets do not
// count against the engine's limit.
class flood {
 public:
  static constexpr int kHeld = 1000;
  static constexpr int kFlowing = 300;
  static constexpr int kPauseMs = 3;

  flood() {
    if (::pipe2(m_told, O_CLOEXEC) != 0 || ::pipe2(m_tells, O_CLOEXEC) != 0) return;
    m_child = ::fork();
    if (m_child == 0) run();  // never returns
    ::close(m_told[0]);
    ::close(m_tells[1]);
  }
  ~flood() { stop(); }
  // Starts the flood at 127.0.0.1:`port`; true once it flows.
  bool start(uint16_t port) {
    char flowing = 0;
    pollfd p{m_tells[0], POLLIN, 0};
    return m_child > 0 && ::write(m_told[1], &port, sizeof port) == sizeof port &&
           ::poll(&p, 1, static_cast<int>(kestest::kWaitCeiling.count())) > 0 && ::read(m_tells[0], &flowing, 1) == 1 &&
           flowing == 1;
  }
  void stop() {
    if (m_child <= 0) return;
    ::close(m_told[1]);
    ::close(m_tells[0]);
    ::waitpid(m_child, nullptr, 0);
    m_child = -1;
  }

 private:
  // Only system calls (the parent has threads).
  [[noreturn]] void run() {
    ::close(m_told[1]);
    ::close(m_tells[0]);
    uint16_t port = 0;
    if (!kestest::become_nobody() || ::read(m_told[0], &port, sizeof port) != sizeof port) ::_exit(1);
    static int held[kHeld];
    for (int& fd : held) fd = -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (long made = 0;; ++made) {
      int& slot = held[made % kHeld];
      if (slot >= 0) ::close(slot);
      slot = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (slot >= 0) ::connect(slot, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (made == kFlowing) {
        char flowing = 1;
        (void)!::write(m_tells[1], &flowing, 1);
      }
      pollfd p{m_told[0], POLLIN, 0};
      if (::poll(&p, 1, kPauseMs) != 0) ::_exit(0);  // told to stop (the pipe closed)
    }
  }

  pid_t m_child = -1;
  int m_told[2] = {-1, -1};   // to the child
  int m_tells[2] = {-1, -1};  // from the child
};

class ListenerFlood : public library {};

TEST_F(ListenerFlood, AHookedProgramsConnectionsAreAllServed) {
  SKIP_UNLESS_ROOT();
  if (kestest::RunInOwnProcess()) return;
  flood other;
  rlimit low{256, 256};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(start());
  auto mgr = config_mgr::instance().get_server_mgr();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(other.start(mgr->listen_port())) << "the flood did not start";
  // 30 connections, ten at a time: the stand-ins of the server and the destination run in this
  // process too, and share its 256 descriptors.
  constexpr int kRounds = 3, kStreams = 10;
  int exact = 0;
  for (int round = 0; round < kRounds; ++round) {
    road::run_result r = road::run_program({road::bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--streams",
                                            std::to_string(kStreams), "--bytes", "65536", "--timeout", "20000"},
                                           root_.string());
    size_t at = r.out.find("streams count=");
    int count = 0, done = 0, failed = 0;
    if (at != std::string::npos)
      std::sscanf(r.out.c_str() + at, "streams count=%d exact=%d failed=%d", &count, &done, &failed);
    EXPECT_EQ(done, kStreams) << r.out;
    exact += done;
  }
  other.stop();
  EXPECT_EQ(exact, kRounds * kStreams);
  EXPECT_EQ(server_connects("198.51.100.7:7000"), kRounds * kStreams) << "not every connection was relayed";
}

TEST_F(ListenerFlood, TheSoftDescriptorLimitIsRaisedToTheHardOneAtTheStart) {
  if (kestest::RunInOwnProcess()) return;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(start());
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace

namespace {

// Whether this build's checks outlive a process without a free descriptor. The undefined-behaviour
// sanitizer's check of a virtual call looks at a pairing of object and type it has not met before
// through a pipe of its own: with no descriptor left it takes a sound object for a broken one
// ("invalid vptr") and ends the process, wherever the program happens to be. Tried in a child, on
// an object that is plainly sound.
bool checks_outlive_exhaustion() {
  struct probe {
    virtual ~probe() = default;
    virtual int value() { return 1; }
  };
  struct sound : probe {
    int value() override { return 2; }
  };
  pid_t child = ::fork();
  if (child == 0) {
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) ::dup2(quiet, 2);  // a report here is expected, not news
    auto object = std::make_unique<sound>();
    probe* volatile checked = object.get();
    rlimit low{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &low);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    ::_exit(checked->value() == 2 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until this process holds at most `most` descriptors; false at the ceiling.
bool open_descriptors_fall_to(int most) {
  const auto deadline = std::chrono::steady_clock::now() + kestest::kWaitCeiling;
  for (;;) {
    std::error_code ec;
    int open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++open;
    if (!ec && open <= most) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The flood of the first tests with a descriptor limit (soft and hard) the engine does run out
// under: every descriptor the flood does not take, its connections made between accept and reset
// take. The engine (here with the stand-ins of the server and the destination, which need about
// 45 at rest) must come through it: once the flood stops, a hooked program's connections are all
// served again.
class ListenerFloodAtTheLimit : public library, public ::testing::WithParamInterface<int> {};

TEST_P(ListenerFloodAtTheLimit, TheEngineComesThroughAndServesOnceTheFloodStops) {
  SKIP_UNLESS_ROOT();
  if (kestest::RunInOwnProcess()) return;
  if (!checks_outlive_exhaustion())
    GTEST_SKIP() << "this build's virtual-call check ends a process that has no descriptor left (it needs a "
                    "pipe to look at an object), sound objects included; build with -fno-sanitize=vptr to run it";
  flood other;
  const rlim_t limit = static_cast<rlim_t>(GetParam());
  rlimit low{limit, limit};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(start());
  // The engine's own sink (set as it starts) gives way to one that counts what running out says.
  auto out_of_descriptors = std::make_shared<std::atomic<int>>(0);
  ustd::net::iocp::set_log_callback([out_of_descriptors](int, unsigned, const std::string& text) {
    if (text.find("error=10024") != std::string::npos || text.find("INVALID_SOCKET") != std::string::npos)
      out_of_descriptors->fetch_add(1);
  });
  auto mgr = config_mgr::instance().get_server_mgr();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(other.start(mgr->listen_port())) << "the flood did not start";
  // During the flood connections may fail (nothing is left to relay them on): only the engine's
  // survival is asked of it.
  for (int round = 0; round < 3; ++round)
    road::run_program({road::bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--streams", "10", "--bytes", "4096",
                       "--timeout", "5000"},
                      root_.string());
  other.stop();
  EXPECT_GT(out_of_descriptors->load(), 0) << "the engine never ran out of descriptors: the case was not reached";
  // The flood's last connections are reset as the engine gets to them: the program comes once the
  // engine let go of them, with room for its streams (five descriptors each in this process).
  ASSERT_TRUE(open_descriptors_fall_to(static_cast<int>(limit) - 24))
      << "the engine still holds the flood's descriptors";
  const int before = server_connects("198.51.100.7:7000");
  road::run_result r = road::run_program({road::bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--streams", "4",
                                          "--bytes", "65536", "--timeout", "20000"},
                                         root_.string());
  EXPECT_NE(r.out.find("streams count=4 exact=4 failed=0"), std::string::npos) << r.out;
  EXPECT_EQ(server_connects("198.51.100.7:7000") - before, 4) << "not every connection was relayed";
}

INSTANTIATE_TEST_SUITE_P(Limits, ListenerFloodAtTheLimit, ::testing::Values(96));

}  // namespace
