// nfhook.so in a real program (hook_probe) whose socket's number another file takes while a call
// on the socket waits, or after the program closed the socket where the hook did not see it (fclose
// of a stream fdopen made of it, the raw system call): a receive waiting on a fed UDP socket reads
// only that socket, and ends as one on a socket closed under it does (EBADF) rather than read or
// wait on the new file; a stream at the number of a UDP socket closed unseen, or another UDP socket
// there (received by SCM_RIGHTS, or put there by the raw dup3), reads and writes as without the
// hook; a connect whose socket is closed while the filter's decision is pending connects nothing
// else, and the filter hears that the connection it decided is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "echo_servers.h"
#include "holding_handler.h"
#include "nfapi_control.h"
#include "pass_filter.h"
#include "probe_process.h"

namespace {

using namespace nfapi;

// Against the filter in a process of its own, which answers "<n>@<port>" and bursts of replies.
class WaitingReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    ASSERT_TRUE(filter_.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
    ASSERT_EQ(filter_.line(), "ready");
  }
  void TearDown() override { EXPECT_EQ(filter_.finish(), 0); }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::probe filter_;
};

// A thread waits in recv on a fed UDP socket; the main thread closes it (or puts a new socket there
// with dup2) and a new UDP socket or a unix datagram socketpair takes the number. The new file's
// datagram is the new file's; the waiting receive gets a datagram of its own socket's (a delivery
// of the burst the program asked for), or ends with EBADF once it drops one that is not the
// program's (a stranger's), and never waits on the new file.
TEST_F(WaitingReceiveTest, AWaitingReceiveReadsOnlyTheSocketItBeganWith) {
  for (const char* how : {"socket", "pair", "dup2"}) {
    for (std::string wake : {"stranger", "burst"}) {
      SCOPED_TRACE(std::string(how) + " " + wake);
      auto r = hook_test::run({"waiting-steal", "198.51.100.7:7001", how, wake}, {root_});
      const std::string head = std::string("waiting-steal ") + how + " " + wake + " new=4 'mine' waiting=";
      ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out << r.err;
      const std::string waited = r.out.substr(head.size());
      if (wake == "stranger") {
        EXPECT_EQ(waited, "-1 EBADF\n");
      } else {
        EXPECT_TRUE(waited == "100\n" || waited == "-1 EBADF\n") << waited;
      }
      EXPECT_EQ(r.status, 0);
    }
  }
}

// The packet filter in the test with a pass-through handler that can hold connect decisions, and
// echo servers behind two virtual addresses.
class ReplacedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();
    ASSERT_NO_FATAL_FAILURE(echo_.start());
    control::add_route("198.51.100.20:7", "127.0.0.1:" + std::to_string(echo_.tcp_port));
    control::add_route("198.51.100.20:9", "127.0.0.1:" + std::to_string(echo_.udp_port));
    ASSERT_TRUE(hook_test::start_pass_filter(handler_, 2));
  }
  void TearDown() override {
    handler_.hold(false);
    control::reset();
  }
  hook_test::probe_options hooked() const { return {root_}; }
  hook_test::probe_options unhooked() const { return {root_, false}; }

  // `mode`'s table without the hook (no socket sends through the filter), then with it, its sockets
  // first sent through the filter or not: the same lines.
  void same_as_unhooked(const std::string& mode, const std::string& must_show) {
    auto plain = hook_test::run({mode, "-"}, unhooked());
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_NE(plain.out.find(must_show), std::string::npos) << plain.out;  // the kernel's answer, to compare
    for (const char* fed : {"-", "198.51.100.20:9"}) {
      SCOPED_TRACE(fed);
      auto r = hook_test::run({mode, fed}, hooked());
      EXPECT_EQ(r.out, plain.out) << r.err;
      EXPECT_EQ(r.status, 0);
    }
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::echoes echo_;
  hook_test::holding_handler handler_;
};

// A UDP socket never used, one that received, one that sent (through the filter, or to a local
// peer) and one connected, each closed by fclose or the raw system call; a unix stream socketpair,
// a TCP connection received by SCM_RIGHTS or one put there by the raw dup3 at its number; read,
// readv, recv, recvfrom and recvmsg through 100-byte buffers: all 1000 bytes written arrive.
TEST_F(ReplacedSocketTest, AStreamAtTheNumberOfAUdpSocketClosedUnseenLosesNothing) {
  same_as_unhooked("stale-streams", "connected syscall dup3 recvmsg at=same read=1000/1000\n");
}

// A UDP socket that sent through the filter (or is connected there) closed unseen, and another UDP
// socket at its number, received by SCM_RIGHTS or put there by the raw dup3: its receives get its
// own peer's datagram, and a write, writev or send with no address fails as on a socket connected
// nowhere instead of going to the old socket's peer.
TEST_F(ReplacedSocketTest, AUdpSocketAtTheNumberOfOneClosedUnseenIsNotTakenForIt) {
  same_as_unhooked("stale-datagrams", "connected fclose scm write at=same -1 EDESTADDRREQ\n");
}

// A thread's connect waits for the filter's decision while the main thread closes its socket, and a
// new TCP socket takes the number, or one is put there by dup2, or none: the waiting connect fails
// as one whose socket was closed under it, the new socket reaches the program's own listener, and
// the filter is told the connection it decided is gone while the program lives on.
TEST_F(ReplacedSocketTest, AConnectWhoseSocketIsReplacedConnectsNothingElse) {
  struct row {
    const char* how;
    const char* result;
  };
  const row rows[] = {
      {"socket", "same=1 waiting=-1 EBADF own=0 peer=own accepted=1"},
      {"dup2", "same=1 waiting=-1 EBADF own=0 peer=own accepted=1"},
      {"none", "same=0 waiting=-1 EBADF own=- peer=- accepted=0"},
  };
  int held = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.how);
    handler_.hold(true);
    hook_test::probe p;
    ASSERT_TRUE(p.start({"connect-replaced", "198.51.100.20:7", r.how}, hooked()));
    ASSERT_TRUE(handler_.wait_held(++held)) << "the connect asked the filter";
    const ENDPOINT_ID decided = handler_.last_held();
    p.say("go");
    ASSERT_EQ(p.line(), "replaced");
    handler_.hold(false);  // the decision goes out, and so does the new socket's own connect's
    EXPECT_EQ(p.line(), std::string("connect-replaced ") + r.how + " " + r.result);
    bool told = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !(told = handler_.closed(decided)) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(told) << "tcpClosed for the decided connection";
    p.say("end");
    EXPECT_EQ(p.finish(), 0);
  }
}

}  // namespace
