// nfhook.so in a real program (hook_probe) whose descriptors do not stay as the hook left them:
// the program closes every descriptor from 3 up (close_range, closefrom, a close of each, the raw
// system call, dup2 over them), also while a thread waits for the filter, and its listener, file
// and accepted peers take the freed numbers; or its UDP socket sits at a number of 16384 or
// above. The program's calls leave the hook's own connections open; the hook never reads, writes
// or closes a descriptor of the program's, and every socket, whatever its number, is fed by the
// filter alone. A file the program makes at the number of a UDP socket it closed where the hook did
// not see it, or that another thread closed while a first send on it was under way, works as
// without the hook; so do a stream and another UDP socket put there (a socketpair, SCM_RIGHTS, the
// raw dup3), and a connect whose socket is closed while the filter's decision is pending connects
// nothing else, and the filter hears that the connection it decided is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_servers.h"
#include "holding_handler.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "pass_filter.h"
#include "probe_process.h"

namespace {

using namespace nfapi;

// The packet filter with a pass-through handler, and echo servers behind two virtual addresses.
class DescriptorTest : public ::testing::Test {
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

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::echoes echo_;
  hook_test::holding_handler handler_;
};

// Connects to 127.0.0.1:`port`, says `words`, and returns everything that comes back until the
// other side closes (or a minute passes).
std::string talk_until_closed(uint16_t port, const std::string& words) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, words.data(), words.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(words.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) break;
      char b[512];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// After the program closed every descriptor from 3 up (the hook's stay open but through the raw
// system call) and reused the numbers, the hook leaves the program's peer alone (it hears only
// the program's "end", its own words stay unread until the program reads them, its connection
// stays open), and the next connect and datagram go through the filter (over a connection made
// anew where the raw system call closed the hook's).
TEST_F(DescriptorTest, DescriptorsClosedBehindTheHooksBackAreNeverUsed) {
  for (const char* how : {"close_range", "closefrom", "close-each", "syscall", "dup2"}) {
    SCOPED_TRACE(how);
    hook_test::probe p;
    ASSERT_TRUE(p.start({"closed-behind", "198.51.100.20:9", "198.51.100.20:7", how}, hooked()));
    uint32_t pid = static_cast<uint32_t>(p.pid());
    std::string listening = p.line();
    ASSERT_EQ(listening.rfind("listening port=", 0), 0u) << listening;
    uint16_t port = static_cast<uint16_t>(std::stoi(listening.substr(listening.find('=') + 1)));
    EXPECT_EQ(talk_until_closed(port, "peer says hi"), "end") << "the peer heard only the program";
    std::string rest;
    EXPECT_EQ(p.finish(&rest), 0);
    EXPECT_EQ(rest, std::string("closed-behind ") + how +
                        " connect=0 udp=dg from=198.51.100.20:9 peer=peer says hi end=3 open=1\n");
    EXPECT_EQ(handler_.pids().count(pid), 1u);
  }
}

// A thread's connect waits for the filter's decision while the main thread frees every number from
// 3 up (close_range, a close of each, dup2 over each and a close, the raw system call) and accepts
// peers onto the freed numbers: every peer's words reach the program. The waiting connect goes on
// over the hook's own connection, which the program's calls left open; after the raw system call,
// which no hook sees, it fails as on an unreachable network rather than read a peer's bytes.
TEST_F(DescriptorTest, PeersOnFreedNumbersKeepTheirWordsWhileAConnectWaits) {
  constexpr int kRounds = 10;
  struct row {
    const char* how;
    const char* connect;
  };
  const row rows[] = {
      {"close_range", "echoed"},
      {"close-each", "echoed"},
      {"dup2", "echoed"},
      {"syscall", "ENETUNREACH"},
  };
  handler_.hold(true);
  int held = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.how);
    hook_test::probe p;
    ASSERT_TRUE(p.start({"reuse-race", "198.51.100.20:7", r.how, std::to_string(kRounds)}, hooked()));
    std::string listening = p.line();
    ASSERT_EQ(listening.rfind("listening port=", 0), 0u) << listening;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(listening.substr(listening.find('=') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(handler_.wait_held(++held)) << "the connect asked the filter";
      std::vector<int> peers;
      for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(send(fd, "peer words", 10, MSG_NOSIGNAL), 10);
        peers.push_back(fd);
      }
      p.say("go");
      ASSERT_EQ(p.line(), "accepted");
      handler_.release_one();
      EXPECT_EQ(p.line(), std::string("round t1=") + r.connect + " peers=4/4");
      for (int fd : peers) close(fd);
    }
    EXPECT_EQ(p.finish(), 0);
  }
}

// Threads make their first requests all at once, the hook making a connection to the filter for
// each, while the main thread frees every number above its own sockets over and over (close_range,
// closefrom, a close of each, dup2 over each and a close): the program's calls never free one of
// the hook's connections, however many the hook makes at the same time, and every thread's
// datagram comes back.
TEST_F(DescriptorTest, NumbersFreedWhileABurstOfThreadsConnectLeaveTheHooksConnectionsOpen) {
  const std::string kThreads = "48";
  for (std::string how : {"close_range", "closefrom", "close-each", "dup2"}) {
    SCOPED_TRACE(how);
    auto res = hook_test::run({"burst-frees", "198.51.100.20:9", how, kThreads}, hooked());
    EXPECT_EQ(res.out, "burst-frees " + how + " threads=" + kThreads + " echoed=" + kThreads + "\n") << res.err;
    EXPECT_EQ(res.status, 0);
  }
}

// close_range and closefrom over many sockets that linger (closed after the hook's lock, a few at a
// time) among plain ones and the hook's own connections: every descriptor of the program's is
// closed, every one of the hook's is open still, and the next datagram goes through the filter.
TEST_F(DescriptorTest, ClosingManySocketsThatLingerLeavesTheHooksConnectionsOpen) {
  for (std::string how : {"close_range", "closefrom"}) {
    SCOPED_TRACE(how);
    auto res = hook_test::run({"many-lingering", "198.51.100.20:9", how}, hooked());
    EXPECT_EQ(res.out, "many-lingering " + how + " rc=0 program=0 hook=1 then=sent\n") << res.err;
    EXPECT_EQ(res.status, 0);
  }
}

// A child made by vfork shares the program's memory (spawning libraries make their children so,
// and close every descriptor from 3 up there before exec): its closes are its own, and leave the
// program's sockets and its way to the filter as they were.
TEST_F(DescriptorTest, ClosesInAVforkChildLeaveTheProgramAlone) {
  for (const char* how : {"close_range", "closefrom", "close-each"}) {
    SCOPED_TRACE(how);
    auto r = hook_test::run({"vfork-close", "198.51.100.20:9", how}, hooked());
    EXPECT_EQ(r.out, std::string("vfork-close ") + how + " child=0 got=two from=198.51.100.20:9\n");
    EXPECT_EQ(handler_.udp_created_by(static_cast<uint32_t>(r.pid)), 1) << "one endpoint throughout";
  }
}

// A UDP socket numbered 16384 or above is fed as any other: the filter's echo arrives whole from
// its virtual source, a local sender's datagrams (bare, or dressed as a delivery) are dropped.
TEST_F(DescriptorTest, ASocketNumbered16384OrAboveIsFedByTheFilterAlone) {
  for (const char* how : {"socket", "dup2", "fcntl"}) {
    SCOPED_TRACE(how);
    hook_test::probe p;
    ASSERT_TRUE(p.start({"forged-high", "198.51.100.20:9", how}, hooked()));
    std::string ready = p.line();
    if (ready.rfind("skip ", 0) == 0) GTEST_SKIP() << "the descriptor limit stops below 16448: " << ready;
    ASSERT_EQ(ready.rfind("ready port=", 0), 0u) << ready;
    std::string port = ready.substr(ready.find('=') + 1);
    for (const char* secret : {"raw", "12345"}) {
      auto r = hook_test::run({"forge", port, "0", secret, "forged"}, unhooked());
      EXPECT_EQ(r.out, "ok forge uid=0\n");
    }
    p.say("go");
    std::string rest;
    EXPECT_EQ(p.finish(&rest), 0);
    EXPECT_EQ(rest, "got data=real from=198.51.100.20:9 more=EAGAIN dropped=2 high=1\n");
  }
}

// A UDP socket the program closes where the hook does not see it (fclose of a stream fdopen made
// of it, the raw system call) or that a vfork child made, and a pipe, an eventfd, a file or a unix
// datagram socket then at its number: read, readv and recv there give what they give without the
// hook, whether the filter fed the socket or not, and take nothing they do not hand out. So do
// write and writev of a pipe at the number of a connected UDP socket closed so.
TEST_F(DescriptorTest, AFileAtTheNumberOfASocketClosedUnseenWorksAsWithoutTheHook) {
  struct file_row {
    const char* file;
    const char* read;  // read and readv
    const char* recv;
  };
  const file_row files[] = {
      {"pipe", "n=5 bytes=ok left=EAGAIN", "n=-1 ENOTSOCK left=5"},
      {"eventfd", "n=8 bytes=ok left=EAGAIN", "n=-1 ENOTSOCK left=8"},
      {"file", "n=64 bytes=ok left=64", "n=-1 ENOTSOCK left=64"},
      {"unix", "n=3 bytes=ok left=EAGAIN", "n=3 bytes=ok left=EAGAIN"},
  };
  std::string expected;
  for (std::string how : {"fclose", "syscall", "vfork"})
    for (const file_row& f : files)
      for (std::string call : {"read", "readv", "recv"})
        expected += how + " " + f.file + " " + call + " at=same " + (call == "recv" ? f.recv : f.read) + "\n";
  for (std::string how : {"fclose", "syscall"})
    for (std::string call : {"write", "writev"}) expected += how + " pipe-writer " + call + " at=same n=5 read=hello\n";
  auto plain = hook_test::run({"stale-numbers", "-"}, unhooked());
  EXPECT_EQ(plain.out, expected) << "the kernel's answers";
  for (const char* fed : {"-", "198.51.100.20:9"}) {
    SCOPED_TRACE(fed);
    auto r = hook_test::run({"stale-numbers", fed}, hooked());
    EXPECT_EQ(r.out, expected) << r.err;
    EXPECT_EQ(r.status, 0);
  }
}

// `mode`'s table without the hook (no socket sends through the filter), then with it, its sockets
// first sent through the filter or not: the same lines, among them `must_show`.
void same_as_unhooked(const hook_test::probe_options& hooked, const hook_test::probe_options& unhooked,
                      const std::string& mode, const std::string& must_show) {
  auto plain = hook_test::run({mode, "-"}, unhooked);
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_NE(plain.out.find(must_show), std::string::npos) << plain.out;  // the kernel's answer, to compare
  for (const char* fed : {"-", "198.51.100.20:9"}) {
    SCOPED_TRACE(fed);
    auto r = hook_test::run({mode, fed}, hooked);
    EXPECT_EQ(r.out, plain.out) << r.err;
    EXPECT_EQ(r.status, 0);
  }
}

// A UDP socket never used, one that received, one that sent (through the filter, or to a local
// peer) and one connected, each closed by fclose or the raw system call; a unix stream socketpair,
// a TCP connection received by SCM_RIGHTS or one put there by the raw dup3 at its number; read,
// readv, recv, recvfrom and recvmsg through 100-byte buffers: all 1000 bytes written arrive.
TEST_F(DescriptorTest, AStreamAtTheNumberOfAUdpSocketClosedUnseenLosesNothing) {
  same_as_unhooked(hooked(), unhooked(), "stale-streams", "connected syscall dup3 recvmsg at=same read=1000/1000\n");
}

// A UDP socket that sent through the filter (or is connected there) closed unseen, and another UDP
// socket at its number, received by SCM_RIGHTS or put there by the raw dup3: its receives get its
// own peer's datagram, and a write, writev or send with no address fails as on a socket connected
// nowhere instead of going to the old socket's peer.
TEST_F(DescriptorTest, AUdpSocketAtTheNumberOfOneClosedUnseenIsNotTakenForIt) {
  same_as_unhooked(hooked(), unhooked(), "stale-datagrams", "connected fclose scm write at=same -1 EDESTADDRREQ\n");
}

// A thread's connect waits for the filter's decision while the main thread closes its socket, and a
// new TCP socket takes the number, or one is put there by dup2, or none: the waiting connect fails
// as one whose socket was closed under it, the new socket reaches the program's own listener, and
// the filter is told the connection it decided is gone while the program lives on.
TEST_F(DescriptorTest, AConnectWhoseSocketIsReplacedConnectsNothingElse) {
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

// A thread's first datagram on a socket while the main thread closes it 0-400 us later, 2000
// times, each time a pipe or a unix stream socket taking the number after: what the program writes
// there it reads back, five bytes at a time, as without the hook; nothing of the closed socket's
// stays at its number.
TEST_F(DescriptorTest, AFirstSendRacingTheSocketsCloseLeavesItsNumberFree) {
  constexpr int kRounds = 2000;
  auto r = hook_test::run({"close-race", "198.51.100.20:9", std::to_string(kRounds)}, hooked());
  ASSERT_EQ(r.out.rfind("close-race rounds=2000 reused=", 0), 0u) << r.out << r.err;
  EXPECT_GT(std::stoi(r.out.substr(r.out.find("reused=") + 7)), kRounds / 2) << "the number was reused: " << r.out;
  EXPECT_NE(r.out.find(" failed=0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
