// nfhook.so preloaded into a real program (hook_probe) while the packet filter runs here with a
// pass-through handler: each way of using the socket calls works as without the hook, and the
// filter sees the flows as the program's own (its pid from the socket's credentials); every way
// of sending takes the filter's decision, only the filter can deliver, IPv6 behaves as IPv4,
// addresses are checked as the kernel checks them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns_responder.h"
#include "echo_servers.h"
#include "nf_hook_protocol.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "pass_filter.h"
#include "probe_process.h"
#include "wait_until.h"

namespace {

using namespace nfapi;

using hook_test::echoes;

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();  // opens the hook socket below this machine root
    ASSERT_NO_FATAL_FAILURE(echo_.start());
    control::add_route("198.51.100.20:7", "127.0.0.1:" + std::to_string(echo_.tcp_port));
    control::add_route("198.51.100.20:9", "127.0.0.1:" + std::to_string(echo_.udp_port));
    // A host that answers pings after 15 ms (its loopback address is one no reply comes from,
    // so replies from 127.0.0.1 keep their own source).
    control::add_route("198.51.100.21", "127.0.0.2", 15);
    ASSERT_TRUE(hook_test::start_pass_filter(handler_, workers()));
  }
  void TearDown() override {
    control::reset();
  }
  virtual uint32_t workers() const { return 2; }
  hook_test::probe_options hooked() const { return {root_}; }
  hook_test::probe_options unhooked() const { return {root_, false}; }
  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  echoes echo_;
  hook_test::pass_handler handler_;
};

TEST_F(HookTest, TheSocketIsBelowTheMachineRootForItsOwnerOnly) {
  std::string path = root_ + "/.kernel/netfilter.sock";
  EXPECT_EQ(hook::socket_path(), path);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The filter's socket path follows the machine root (or the default one below HOME), the same in
// the form the hook builds without allocating: cut to the room given, which its length outgrows.
TEST(HookSocketPath, FollowsTheMachineRootInBothForms) {
  struct row {
    const char* root;  // KESTRUN_PLATFORM_ROOT (null: unset)
    const char* home;  // HOME (null: unset)
    std::string path;
  };
  const std::string deep = "/" + std::string(200, 'd');
  const row rows[] = {
      {"/r/x", "/h", "/r/x/.kernel/netfilter.sock"},
      {"/r/x//", "/h", "/r/x/.kernel/netfilter.sock"},
      {"/", "/h", "//.kernel/netfilter.sock"},
      {deep.c_str(), "/h", deep + "/.kernel/netfilter.sock"},
      {"", "/h", "/h/.local/share/kestrun/platform/.kernel/netfilter.sock"},
      {nullptr, "/h/", "/h//.local/share/kestrun/platform/.kernel/netfilter.sock"},
      {nullptr, nullptr, "/.local/share/kestrun/platform/.kernel/netfilter.sock"},
  };
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
  std::optional<std::string> root = saved("KESTRUN_PLATFORM_ROOT"), home = saved("HOME");
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    set("KESTRUN_PLATFORM_ROOT", r.root);
    set("HOME", r.home);
    EXPECT_EQ(hook::socket_path(), r.path);
    char whole[512];
    EXPECT_EQ(hook::socket_path(whole, sizeof whole), r.path.size());
    EXPECT_EQ(std::string(whole), r.path);
    char cut[8];
    EXPECT_EQ(hook::socket_path(cut, sizeof cut), r.path.size());
    EXPECT_EQ(std::string(cut), r.path.substr(0, sizeof cut - 1));
  }
  set("KESTRUN_PLATFORM_ROOT", root ? root->c_str() : nullptr);
  set("HOME", home ? home->c_str() : nullptr);
}

TEST_F(HookTest, WaysOfUsingSocketsWorkAsUnhooked) {
  struct row {
    const char* which;
    const char* target;
    const char* expected;  // the probe's line
  };
  const row rows[] = {
      {"nonblocking", "198.51.100.20:7", "ok nonblocking peer=198.51.100.20:7"},
      {"udp-connected", "198.51.100.20:9", "ok udp-connected peer=198.51.100.20:9 got=onetwo!"},
      {"udp-unconnected", "198.51.100.20:9", "ok udp-unconnected from=198.51.100.20:9 got=hello"},
      {"short-buffer", "198.51.100.20:9", "ok short-buffer n=10 trunc=1 got=abcdefghij"},
      {"poll", "198.51.100.20:9", "ok poll n=4"},
      {"epoll", "198.51.100.20:9", "ok epoll n=4"},
      {"icmp", "198.51.100.21", "ok icmp from=198.51.100.21 n=16"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.which);
    auto p = hook_test::run({r.which, r.target}, hooked());
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, std::string(r.expected) + "\n");
    EXPECT_EQ(handler_.pids().count(static_cast<uint32_t>(p.pid)), r.which == std::string("icmp") ? 0u : 1u)
        << "the filter saw the program's own pid";
  }
  EXPECT_GE(handler_.sends.load(), 6);
  EXPECT_GE(handler_.pings.load(), 1);
  // Every program's end closed its UDP endpoints (five UDP cases; the ICMP socket is no UDP
  // endpoint to the handler) and TCP connections.
  kestest::WaitUntil([&] { return handler_.udp_closed >= 5 && handler_.tcp_closed >= 1; });
  EXPECT_EQ(handler_.udp_closed.load(), 5);
  EXPECT_GE(handler_.tcp_closed.load(), 1);
}

// IP options a program sets on its ICMP socket are in the header of the echo request the IP
// handler gets (header length, options, then the echo message), and the reply still arrives.
TEST_F(HookTest, IpOptionsOfAPingReachTheHandler) {
  auto p = hook_test::run({"icmp-options", "198.51.100.21"}, hooked());
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "ok icmp from=198.51.100.21 n=16\n");
  auto [packet, header_size] = handler_.last_ping();
  ASSERT_EQ(packet.size(), 32u + 16u);
  EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x48);  // version 4, eight 32-bit words
  EXPECT_EQ(header_size, 32u);
  const unsigned char rr[12] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(packet.data() + 20, rr, sizeof rr), 0);
  EXPECT_EQ(packet[32], 8);  // the echo request right after the options
  EXPECT_EQ(std::memcmp(packet.data() + 40, "probe!!!", 8), 0);
  // Both checksums hold: the header's over all 32 bytes, the message's over the 16.
  auto sum = [](const std::string& s, size_t from, size_t n) {
    uint32_t v = 0;
    for (size_t i = from; i + 1 < from + n; i += 2)
      v += static_cast<uint32_t>(static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1]));
    while (v >> 16) v = (v & 0xFFFF) + (v >> 16);
    return v;
  };
  EXPECT_EQ(sum(packet, 0, 32), 0xFFFFu);
  EXPECT_EQ(sum(packet, 32, 16), 0xFFFFu);
  // A plain ping afterwards has the plain header again.
  p = hook_test::run({"icmp", "198.51.100.21"}, hooked());
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(handler_.last_ping().second, 20u);
}

TEST_F(HookTest, AForkedChildSpeaksAsItself) {
  auto p = hook_test::run({"fork", "198.51.100.20:7"}, hooked());
  EXPECT_EQ(p.status, 0);
  ASSERT_EQ(p.out.rfind("ok fork child=1 parent=1 child_pid=", 0), 0u) << p.out;
  uint32_t child = static_cast<uint32_t>(std::stoul(p.out.substr(p.out.rfind('=') + 1)));
  std::set<uint32_t> pids = handler_.pids();
  EXPECT_EQ(pids.count(static_cast<uint32_t>(p.pid)), 1u);
  EXPECT_EQ(pids.count(child), 1u);
}

TEST_F(HookTest, AnUnmappedAddressIsUnreachableThroughTheFilter) {
  auto p = hook_test::run({"nonblocking", "203.0.113.9:80"}, hooked());
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "fail nonblocking connect errno=Network is unreachable\n");
}

}  // namespace

namespace {

std::string port_text(uint16_t p) { return std::to_string(p); }

// Datagrams that did not come from the filter, or lack the socket's secret, are dropped (counted,
// logged once); the filter's own still arrive, also to a peek.
TEST_F(HookTest, OnlyTheFilterCanDeliverDatagrams) {
  hook_test::probe p;
  ASSERT_TRUE(p.start({"forged", "198.51.100.20:9"}, hooked()));
  std::string ready = p.line();
  ASSERT_EQ(ready.rfind("ready port=", 0), 0u) << ready;
  std::string port = ready.substr(ready.find('=') + 1);
  struct forgery {
    const char* what;
    const char* uid;
    const char* secret;
  };
  const forgery forgeries[] = {
      {"another user, the marker and a made-up secret", "65534", "12345"},
      {"another user, no header", "65534", "raw"},
      {"this user, the marker without a secret", "0", "0"},
      {"this user, a guessed secret", "0", "6148914691236517205"},
      {"this user, a bare datagram", "0", "raw"},
  };
  for (const auto& f : forgeries) {
    auto r = hook_test::run({"forge", port, f.uid, f.secret, "forged"}, unhooked());
    EXPECT_EQ(r.out, std::string("ok forge uid=") + f.uid + "\n") << f.what;
  }
  p.say("go");
  std::string got = p.line();
  EXPECT_EQ(got, "got peek=real data=real from=198.51.100.20:9 more=EAGAIN dropped=5");
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(hook_test::occurrences(p.stderr_text(), "did not come from the packet filter"), 1) << p.stderr_text();
}

// A thread already waiting in a receive when another thread's first send makes the filter feed
// the socket gets the filter's delivery as any receive does (the payload alone, from its true
// source), whichever receive call it waits in; a datagram from another user (uid 65534) that
// wakes it meanwhile, bare or dressed as a delivery, is dropped.
TEST_F(HookTest, AReceiveWaitingBeforeTheSocketIsFedGetsOnlyTheFiltersDeliveries) {
  // The peer the program sends to answers only when the test says, so the answer finds the thread
  // in a receive that began before the socket was fed.
  int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t alen = sizeof at;
  getsockname(peer, reinterpret_cast<sockaddr*>(&at), &alen);
  const std::string peer_at = "127.0.0.1:" + port_text(ntohs(at.sin_port));
  for (const char* call : {"recv", "recvfrom", "recvmsg", "recvmmsg", "read", "readv"}) {
    for (bool forged : {false, true}) {
      SCOPED_TRACE(std::string(call) + (forged ? ", forged datagrams first" : ""));
      hook_test::probe p;
      ASSERT_TRUE(p.start({"raw-reader", call, peer_at}, hooked()));
      std::string sent = p.line();
      ASSERT_EQ(sent.rfind("sent port=", 0), 0u) << sent;
      std::string port = sent.substr(sent.find('=') + 1);
      pollfd w{peer, POLLIN, 0};
      ASSERT_EQ(poll(&w, 1, 60000), 1) << "the program's datagram reaches the peer";
      char first[16];
      sockaddr_in filter{};
      socklen_t flen = sizeof filter;
      ASSERT_EQ(recvfrom(peer, first, sizeof first, 0, reinterpret_cast<sockaddr*>(&filter), &flen), 5);
      if (forged) {
        for (const char* secret : {"raw", "12345"}) {
          auto f = hook_test::run({"forge", port, "65534", secret, "forged"}, unhooked());
          EXPECT_EQ(f.out, "ok forge uid=65534\n");
        }
      }
      ASSERT_EQ(sendto(peer, "reply", 5, 0, reinterpret_cast<sockaddr*>(&filter), flen), 5);
      std::string out;
      EXPECT_EQ(p.finish(&out), 0) << p.stderr_text();
      const bool named = std::string(call) == "recvfrom" || std::string(call) == "recvmsg" ||
                         std::string(call) == "recvmmsg";
      EXPECT_EQ(out, std::string("raw-reader ") + call + " got=reply from=" + (named ? peer_at : "none") +
                         " dropped=" + (forged ? "2" : "0") + "\n");
    }
  }
  close(peer);
}

// ::1 and v4-mapped addresses behave as their IPv4 forms, through the filter; other IPv6
// destinations are unreachable.
TEST_F(HookTest, Ipv6BehavesAsIpv4) {
  echoes plain;  // not behind a route: replies keep their loopback source
  ASSERT_NO_FATAL_FAILURE(plain.start());
  std::string tcp = port_text(plain.tcp_port), udp = port_text(plain.udp_port);
  struct row {
    std::string which, target, expected;
    bool through_filter;
  };
  const row rows[] = {
      {"ipv6-tcp", "[::1]:" + tcp, "ok ipv6-tcp peer=[::1]:" + tcp, true},
      {"ipv6-tcp", "[::ffff:127.0.0.1]:" + tcp, "ok ipv6-tcp peer=[::ffff:127.0.0.1]:" + tcp, true},
      {"ipv6-tcp", "[::ffff:198.51.100.20]:7", "ok ipv6-tcp peer=[::ffff:198.51.100.20]:7", true},
      {"ipv6-tcp", "[2001:db8::7]:7", "fail ipv6-tcp errno=ENETUNREACH", false},
      {"ipv6-udp", "[::1]:" + udp, "ok ipv6-udp from=[::1]:" + udp + " got=six", true},
      {"ipv6-udp", "[::ffff:127.0.0.1]:" + udp, "ok ipv6-udp from=[::ffff:127.0.0.1]:" + udp + " got=six", true},
      {"ipv6-udp", "[::ffff:198.51.100.20]:9", "ok ipv6-udp from=[::ffff:198.51.100.20]:9 got=six", true},
      {"ipv6-udp", "[2001:db8::7]:9", "fail ipv6-udp errno=ENETUNREACH", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.which + " " + r.target);
    int sends = handler_.sends;
    auto res = hook_test::run({r.which, r.target}, hooked());
    EXPECT_EQ(res.out, r.expected + "\n");
    if (r.which == "ipv6-udp") {
      EXPECT_EQ(handler_.sends - sends, r.through_filter ? 1 : 0);
    } else {
      EXPECT_EQ(handler_.pids().count(static_cast<uint32_t>(res.pid)), 1u);
    }
  }
}

// Address lengths and families as the kernel checks them: the hooked call answers as the
// unhooked one, and getpeername never gives more than the address's own size.
TEST_F(HookTest, AddressesAreCheckedAsTheKernelDoes) {
  echoes plain;
  ASSERT_NO_FATAL_FAILURE(plain.start());
  std::string tcp = "127.0.0.1:" + port_text(plain.tcp_port), udp = "127.0.0.1:" + port_text(plain.udp_port);
  struct row {
    const char* call;
    int len;
    std::string target;
    const char* expected;
  };
  const row rows[] = {
      {"connect-udp", 16, udp, "rc=0 peerlen=16 beyond_untouched=1"},
      {"connect-udp", 128, udp, "rc=0 peerlen=16 beyond_untouched=1"},
      {"connect-udp", 200, udp, "errno=EINVAL"},
      {"connect-udp", 129, udp, "errno=EINVAL"},
      {"connect-udp", 15, udp, "errno=EINVAL"},
      {"connect-udp", 1, udp, "errno=EINVAL"},
      {"connect-udp", 0, udp, "errno=EINVAL"},
      {"connect-tcp", 16, tcp, "rc=0 peerlen=16 beyond_untouched=1"},
      {"connect-tcp", 200, tcp, "errno=EINVAL"},
      {"connect-tcp", 15, tcp, "errno=EINVAL"},
      {"sendto-udp", 16, udp, "rc=1"},
      {"sendto-udp", 200, udp, "errno=EINVAL"},
      {"sendto-udp", 15, udp, "errno=EINVAL"},
      {"connect-udp6", 28, udp, "rc=0 peerlen=28 beyond_untouched=1"},
      {"connect-udp6", 24, udp, "rc=0 peerlen=28 beyond_untouched=1"},
      {"connect-udp6", 23, udp, "errno=EINVAL"},
      {"connect-udp6", 200, udp, "errno=EINVAL"},
      {"sendto-udp6", 24, udp, "rc=1"},
      {"sendto-udp6", 23, udp, "errno=EINVAL"},
      {"sendto-v6-on-v4", 28, udp, "errno=EAFNOSUPPORT"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.call) + " " + std::to_string(r.len));
    std::vector<std::string> args = {"length", r.call, std::to_string(r.len), r.target};
    EXPECT_EQ(hook_test::run(args, unhooked()).out, std::string(r.expected) + "\n") << "the kernel";
    EXPECT_EQ(hook_test::run(args, hooked()).out, std::string(r.expected) + "\n") << "hooked";
  }
}

// A datagram longer than the relay can carry fails with EMSGSIZE and goes nowhere; one that fits
// arrives whole.
TEST_F(HookTest, ADatagramTooLongToCarryFailsWithEmsgsize) {
  echoes plain;
  ASSERT_NO_FATAL_FAILURE(plain.start());
  std::string loop = "127.0.0.1:" + port_text(plain.udp_port);
  struct row {
    std::string target;
    int bytes;
    const char* expected;
  };
  const row rows[] = {
      {"198.51.100.20:9", 65000, "big errno=EMSGSIZE"},
      {"198.51.100.20:9", 4086, "big errno=EMSGSIZE"},
      {"198.51.100.20:9", 4085, "big sent=4085 echoed=4085"},
      {loop, 8000, "big sent=8000 echoed=8000"},  // loopback is not relayed
      {loop, 65508, "big errno=EMSGSIZE"},        // longer than any IPv4 datagram
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target + " " + std::to_string(r.bytes));
    int sends = handler_.sends;
    auto res = hook_test::run({"big", r.target, std::to_string(r.bytes)}, hooked());
    EXPECT_EQ(res.out, std::string(r.expected) + "\n");
    bool failed = std::string(r.expected).find("EMSGSIZE") != std::string::npos;
    EXPECT_EQ(handler_.sends - sends, failed ? 0 : 1) << "a failed send sends nothing";
  }
}

// Fast Open sends and batches take the same decision as connect and sendto.
TEST_F(HookTest, FastOpenAndBatchesGoThroughTheFilter) {
  auto r = hook_test::run({"fastopen", "198.51.100.20:7"}, hooked());
  EXPECT_EQ(r.out, "ok fastopen peer=198.51.100.20:7\n");
  EXPECT_EQ(handler_.pids().count(static_cast<uint32_t>(r.pid)), 1u);
  int sends = handler_.sends;
  r = hook_test::run({"sendmmsg", "198.51.100.20:9"}, hooked());
  EXPECT_EQ(r.out, "ok sendmmsg sent=3 got=3 data=a,bb,ccc from=198.51.100.20:9\n");
  EXPECT_EQ(handler_.sends - sends, 3);
  r = hook_test::run({"fastopen", "203.0.113.9:80"}, hooked());
  EXPECT_EQ(r.out, "fail fastopen errno=ENETUNREACH\n");
}

// A UDP socket duplicated in each way and the original closed: the copy is still the filter's
// (what came for the original and its own datagrams arrive whole, from their virtual source).
TEST_F(HookTest, DuplicatedUdpSocketsStayFed) {
  for (const char* how : {"dup", "dup2", "dup3", "fcntl"}) {
    SCOPED_TRACE(how);
    auto r = hook_test::run({"dup-udp", "198.51.100.20:9", how}, hooked());
    EXPECT_EQ(r.out, std::string("ok dup-udp ") + how + " from=198.51.100.20:9 got=one,two\n");
  }
}

// Threads that each send in pieces and receive through the hook, one after the other, leave
// nothing behind when they end: neither memory (a thread's scratch, some hundred KiB, would grow
// the process by tens of MiB here) nor connections to the filter.
TEST_F(HookTest, WhatTheHookKeepsForAThreadGoesWhenTheThreadEnds) {
  auto r = hook_test::run({"thread-ends", "198.51.100.20:9", "200"}, hooked());
  long grew = -1;
  size_t unix_after = 0, unix_before = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "thread-ends threads=200 echoed=200 grew_kib=%ld unix=%zu/%zu", &grew, &unix_after,
                   &unix_before),
            3)
      << r.out << r.err;
  EXPECT_LT(grew, 4096) << "KiB";
  EXPECT_EQ(unix_after, unix_before);
}

// A UDP socket used by one thread after another (the threads' own connections to the filter
// ending in between) stays one endpoint to the filter, ended once.
TEST_F(HookTest, ASocketUsedByThreadsInTurnIsOneEndpoint) {
  auto r = hook_test::run({"udp-threads", "198.51.100.20:9"}, hooked());
  EXPECT_EQ(r.out, "ok udp-threads got=one,two\n");
  uint32_t pid = static_cast<uint32_t>(r.pid);
  for (int i = 0; i < 6000 && handler_.udp_closed_by(pid) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handler_.udp_created_by(pid), 1);
  EXPECT_EQ(handler_.udp_closed_by(pid), 1);
}

// The handler's udpSend, held at one datagram of a socket until the test lets it go (a real
// handler may wait long there: it sets up its way to a server, for a socket's first datagram or
// for a later one whose way has to be made again); it notes each datagram's payload.
class gated_handler : public hook_test::pass_handler {
 public:
  explicit gated_handler(size_t hold_at) : m_hold_at(hold_at) {}
  void udpSend(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len, NF_UDP_OPTIONS* o) override {
    std::unique_lock g(m_lock);
    bool hold = m_seen.size() == m_hold_at;
    m_seen.emplace_back(buf, static_cast<size_t>(len));
    m_changed.notify_all();
    if (hold) m_changed.wait(g, [&] { return m_open; });
    g.unlock();
    pass_handler::udpSend(id, remote, buf, len, o);
  }
  void open() {
    std::lock_guard g(m_lock);
    m_open = true;
    m_changed.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard g(m_lock);
    return m_seen;
  }

 private:
  const size_t m_hold_at;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = false;
  std::vector<std::string> m_seen;
};

// While the handler holds a socket's datagram, the first or a later one, the program's later
// sends return (they queue behind it, never behind the thread that read them); every datagram
// reaches the handler and comes back in order.
TEST_F(HookTest, LaterDatagramsQueueBehindAHeldOneAndGoOnInOrder) {
  const int n = 20;
  for (size_t hold_at : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE("held datagram " + std::to_string(hold_at));
    nf_free();
    gated_handler gated(hold_at);
    ASSERT_TRUE(hook_test::start_pass_filter(gated, workers()));
    struct release {
      gated_handler& h;
      ~release() {
        h.open();
        nf_free();  // before the handler goes
      }
    } released{gated};
    hook_test::probe p;
    ASSERT_TRUE(p.start({"udp-burst", "198.51.100.20:9", std::to_string(n)}, hooked()));
    EXPECT_EQ(p.line(), "sent 20") << "the program's sends waited for the held datagram";
    EXPECT_TRUE(kestest::WaitUntil([&] { return gated.seen().size() > hold_at; }));
    gated.open();
    std::string rest;
    EXPECT_EQ(p.finish(&rest), 0);
    EXPECT_EQ(rest, "ok udp-burst n=20\n");
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) expected.push_back("b" + std::to_string(i));
    for (int i = 0; i < n; ++i) expected.push_back("r" + std::to_string(i));
    EXPECT_EQ(gated.seen(), expected);
  }
}

// With one worker the handler's callbacks run in order: a tcpClosed sent when the first copy
// closed would come before the next connection's tcpConnectRequest.
class HookOneWorkerTest : public HookTest {
 protected:
  uint32_t workers() const override { return 1; }
};

TEST_F(HookOneWorkerTest, ClosingOneCopyOfAConnectionKeepsItOpen) {
  for (const char* how : {"dup", "dup2", "dup3", "fcntl"}) {
    SCOPED_TRACE(how);
    hook_test::probe p;
    ASSERT_TRUE(p.start({"dup-tcp", "198.51.100.20:7", how}, hooked()));
    uint32_t pid = static_cast<uint32_t>(p.pid());
    ASSERT_EQ(p.line(), "between");
    EXPECT_EQ(handler_.tcp_closed_by(pid), 0) << "the copy still holds the connection";
    p.say("go");
    std::string rest;
    EXPECT_EQ(p.finish(&rest), 0);
    EXPECT_EQ(rest, std::string("ok dup-tcp ") + how + "\n");
    for (int i = 0; i < 6000 && handler_.tcp_closed_by(pid) < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handler_.tcp_closed_by(pid), 2) << "both connections end once";
  }
}

// The resolver's own calls are answered by the machine's DNS server through the filter; IPv6
// look-ups get v4-mapped forms only when they accept them; reverse look-ups are refused.
TEST_F(HookTest, ResolverCallsGoThroughTheFilter) {
  dns_sim::dns_responder dns;
  dns.add_a("game.example", "198.51.100.7");
  ASSERT_TRUE(dns.start());
  control::add_route("198.51.100.53:53", "127.0.0.1:" + port_text(dns.port()));
  struct row {
    std::vector<std::string> args;
    const char* expected;
  };
  const row rows[] = {
      {{"res-query", "game.example"}, "res-query rc=ok addrs=198.51.100.7"},
      {{"res-query", "nowhere.example"}, "res-query rc=-1 h_errno=1"},  // HOST_NOT_FOUND
      {{"res-send", "game.example"}, "res-send rc=ok same_id=1"},
      {{"getaddrinfo", "game.example", "inet"}, "getaddrinfo inet 198.51.100.7:80"},
      {{"getaddrinfo", "game.example", "inet6-mapped"}, "getaddrinfo inet6-mapped [::ffff:198.51.100.7]:80"},
      {{"getaddrinfo", "game.example", "inet6"}, "getaddrinfo inet6 rc=-2"},  // EAI_NONAME
      {{"gethostbyaddr", "198.51.100.7"}, "gethostbyaddr none"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    EXPECT_EQ(hook_test::run(r.args, hooked()).out, std::string(r.expected) + "\n");
  }
  EXPECT_EQ(dns.queries("game.example"), 4);  // res_query, res_send, two getaddrinfo; no AAAA query
}

// A DNS server that answers first with the wrong id, then for another question, then from
// another port, and last rightly: the look-up takes only the last.
TEST_F(HookTest, ALookUpTakesOnlyItsOwnAnswer) {
  auto udp = [] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  };
  auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  };
  int server = udp(), other = udp();
  control::add_route("198.51.100.53:53", "127.0.0.1:" + port_text(port_of(server)));
  std::thread responder([&] {
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return;
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(server, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 17) return;
    std::string query(reinterpret_cast<char*>(q), static_cast<size_t>(n));
    // An answer to `question` (the query's own unless given) with one A record.
    auto answer = [&](uint16_t id, const std::string& question, uint8_t last) {
      std::string a;
      a += static_cast<char>(id >> 8);
      a += static_cast<char>(id & 0xFF);
      a += std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10);
      a += question;
      a += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC6\x33\x64", 15);
      a += static_cast<char>(last);
      return a;
    };
    uint16_t id = static_cast<uint16_t>(q[0] << 8 | q[1]);
    std::string question = query.substr(12);
    std::string foreign("\x05other\x07" "example\x00\x00\x01\x00\x01", 19);
    auto send_from = [&](int fd, const std::string& d) {
      sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    };
    send_from(server, answer(static_cast<uint16_t>(id + 1), question, 1));  // another id
    send_from(server, answer(id, foreign, 2));                              // another question
    send_from(other, answer(id, question, 3));                              // another source
    send_from(server, answer(id, question, 4));                             // the answer
  });
  auto r = hook_test::run({"getaddrinfo", "game.example", "inet"}, hooked());
  responder.join();
  close(server);
  close(other);
  EXPECT_EQ(r.out, "getaddrinfo inet 198.51.100.4:80\n");
}

}  // namespace
