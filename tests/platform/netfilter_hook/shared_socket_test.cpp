// nfhook.so in real programs (hook_probe) whose UDP sockets have more than one holder, against the
// filter in a process of its own: every number of a socket in a process (a copy the process passed
// to itself by SCM_RIGHTS) shares one state, and the filter hears that the socket ended only when
// the last of them goes; a reply on its way reaches the socket whoever holds it by then (the other
// number, a receive that waited on a number since closed or replaced, a daemon's child whose parent
// ended, the program after an exec, another program it was passed to), and no byte of the hook's
// protocol ever does. A call's first look at its socket names the socket the call began with: a
// file another thread puts at the number right after it is never taken for that socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_process.h"

namespace {

class SharedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    ASSERT_TRUE(filter_.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
    ASSERT_EQ(filter_.line(), "ready");
  }
  void TearDown() override { EXPECT_EQ(filter_.finish(), 0); }

  // `args` run hooked against the filter: what the probe printed, its exit status checked.
  std::string run(const std::vector<std::string>& args) {
    auto r = hook_test::run(args, {root_});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::probe filter_;
};

constexpr const char* kFilter = "198.51.100.7:7001";
constexpr const char* kLateReply = "63 from 198.51.100.7:7105";  // "63@7105+700", 700 ms after it is asked

// A fed socket passed to the process itself: replies asked for on it (a burst, and one that comes
// 700 ms later) reach the number left when either number is closed, and that number goes on
// exchanging with the filter.
TEST_F(SharedSocketTest, ASocketPassedToItsOwnProcessKeepsItsRepliesWhicheverNumberCloses) {
  struct row {
    const char* what;
    const char* closed;
    std::string got;
  };
  const row rows[] = {
      {"burst", "original", "150"},
      {"burst", "copy", "150"},
      {"late", "original", kLateReply},
      {"late", "copy", kLateReply},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + " " + r.closed);
    EXPECT_EQ(run({"self-passed", kFilter, r.what, r.closed}),
              std::string("self-passed ") + r.what + " " + r.closed + " got=" + r.got + " then=ok\n");
  }
}

// Right after a first call's look at its socket (the probe pauses it there), the main thread closes
// the socket and puts another file at its number: the call fails as one whose socket was closed
// under it, and the file works as without the hook (a UDP socket's first datagram gives no kind to
// the file; a TCP connect connects nothing else).
TEST_F(SharedSocketTest, AFileAtTheNumberAfterAFirstCallsLookIsNotTakenForItsSocket) {
  struct row {
    const char* call;
    const char* file;
    const char* then;
  };
  const row rows[] = {
      {"sendto", "pipe", "read=300/300"},
      {"sendto", "eventfd", "read=8/8"},
      {"sendto", "pair", "read=300/300"},
      {"connect", "socket", "peer=ENOTCONN"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.call) + " " + r.file);
    EXPECT_EQ(run({"first-look-race", kFilter, r.call, r.file}),
              std::string("first-look-race ") + r.call + " " + r.file + " at=same call=-1 EBADF " + r.then + "\n");
  }
}

// The same race unpaused, as programs meet it: 8 pairs of threads, a first datagram while the
// socket is closed and a pipe, an eventfd or a unix stream socketpair made after; every file gives
// back what was written to it.
TEST_F(SharedSocketTest, FirstDatagramsRacingTheirSocketsCloseLeaveEveryFileAsItIs) {
  EXPECT_EQ(run({"close-race-pairs", kFilter, "8", "1000"}), "close-race-pairs rounds=8000 bad=0\n");
}

// A reply on its way as the socket goes to another holder: the program itself after an exec,
// another program the socket is passed to (the first closes it). That holder gets the reply as it
// was asked, from its source, and no byte of the hook's protocol: it shares the socket's endpoint.
TEST_F(SharedSocketTest, ASocketHandedOnGetsTheReplyOnItsWayWithoutTheFiltersHeader) {
  for (const char* how : {"exec", "scm"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(run({"handoff", kFilter, how}), std::string("handoff got=") + kLateReply + " dropped=0\n");
  }
}

// A receive waiting on a fed socket whose number the program closes, or replaces with dup2, gets
// the reply that was on its way, as the kernel keeps the socket for it.
TEST_F(SharedSocketTest, AWaitingReceiveGetsItsReplyWhenItsNumberGoes) {
  for (const char* how : {"close", "dup2"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(run({"waiting-late", kFilter, how}), std::string("waiting-late ") + how + " got=63\n");
  }
}

// A program that asks, forks and ends at once (a daemon starting): its child gets the reply, and
// goes on exchanging on the socket.
TEST_F(SharedSocketTest, ADaemonsChildGetsTheReplyItsParentAskedFor) {
  EXPECT_EQ(run({"daemon-child", kFilter}), std::string("daemon-child got=") + kLateReply + " then=ok\n");
}

// Threads that make UDP sockets, use each for five exchanges and close it (as the hook sees, or by
// the raw system call, as libuv does), over and over, also as asyncio's endpoints do (non-blocking,
// connected, sends without an address) and libuv's (bound to any address first): every exchange
// gets its reply.
TEST_F(SharedSocketTest, SocketsChurningLoseNoExchange) {
  for (const char* how : {"close", "raw", "connected", "bound"}) {
    SCOPED_TRACE(how);
    std::string out = run({"churn", kFilter, "8", "5", how});
    ASSERT_EQ(out.rfind("churn exchanges=", 0), 0u) << out;
    EXPECT_NE(out.find(" timed-out=0 wrong=0\n"), std::string::npos) << out;
  }
}

}  // namespace
