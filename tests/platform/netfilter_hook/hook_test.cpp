// nfhook.so preloaded into a real program (hook_probe) while the packet filter runs here with a
// pass-through handler: each way of using the socket calls works as without the hook, and the
// filter sees the flows as the program's own (its pid from the socket's credentials).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nf_hook_protocol.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "wait_until.h"

namespace {

using namespace nfapi;

// Lets everything pass and records who asked.
class pass_handler : public NF_EventHandler, public NF_IPEventHandler {
 public:
  void threadStart() override {}
  void threadEnd() override {}
  void tcpConnectRequest(ENDPOINT_ID, NF_TCP_CONN_INFO* info) override { note(info->processId); }
  void tcpConnected(ENDPOINT_ID, NF_TCP_CONN_INFO*) override { ++connected; }
  void tcpClosed(ENDPOINT_ID, NF_TCP_CONN_INFO*) override { ++tcp_closed; }
  void tcpReceive(ENDPOINT_ID, const char*, int) override {}
  void tcpSend(ENDPOINT_ID, const char*, int) override {}
  void tcpCanReceive(ENDPOINT_ID) override {}
  void tcpCanSend(ENDPOINT_ID) override {}
  void udpCreated(ENDPOINT_ID, NF_UDP_CONN_INFO* info) override { note(info->processId); }
  void udpConnectRequest(ENDPOINT_ID, NF_UDP_CONN_REQUEST*) override {}
  void udpClosed(ENDPOINT_ID, NF_UDP_CONN_INFO*) override { ++udp_closed; }
  void udpReceive(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len, NF_UDP_OPTIONS* o) override {
    nf_udpPostReceive(id, remote, buf, len, o);
  }
  void udpSend(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len, NF_UDP_OPTIONS* o) override {
    ++sends;
    nf_udpPostSend(id, remote, buf, len, o);
  }
  void udpCanReceive(ENDPOINT_ID) override {}
  void udpCanSend(ENDPOINT_ID) override {}
  void ipReceive(const char* buf, int len, NF_IP_PACKET_OPTIONS* o) override { nf_ipPostReceive(buf, len, o); }
  void ipSend(const char* buf, int len, NF_IP_PACKET_OPTIONS* o) override {
    {
      std::lock_guard g(lock);
      last_ip_send.assign(buf, static_cast<size_t>(len));
      last_header_size = o ? o->ipHeaderSize : 0;
    }
    ++pings;
    nf_ipPostSend(buf, len, o);
  }
  std::pair<std::string, uint32_t> last_ping() {
    std::lock_guard g(lock);
    return {last_ip_send, last_header_size};
  }

  std::set<uint32_t> pids() {
    std::lock_guard g(lock);
    return seen;
  }
  std::atomic<int> connected{0}, tcp_closed{0}, udp_closed{0}, sends{0}, pings{0};

 private:
  void note(uint32_t pid) {
    std::lock_guard g(lock);
    seen.insert(pid);
  }
  std::mutex lock;
  std::set<uint32_t> seen;
  std::string last_ip_send;
  uint32_t last_header_size = 0;
};

// Loopback TCP and UDP echo servers.
struct echoes {
  int tcp = -1, udp = -1, wake[2] = {-1, -1};
  uint16_t tcp_port = 0, udp_port = 0;
  std::thread t;
  void start() {
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(tcp, 16);
    socklen_t l = sizeof a;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &l);
    tcp_port = ntohs(a.sin_port);
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &l);
    udp_port = ntohs(a.sin_port);
    ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
    t = std::thread([this] {
      std::vector<std::thread> links;
      for (;;) {
        pollfd p[3] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) continue;
        if (p[2].revents) break;
        if (p[0].revents) {
          int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) links.emplace_back([c] {
            char b[4096];
            for (ssize_t n; (n = recv(c, b, sizeof b, 0)) > 0;) send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
            close(c);
          });
        }
        if (p[1].revents) {
          char b[65536];
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          ssize_t n = recvfrom(udp, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n >= 0) sendto(udp, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      for (auto& l : links) l.join();
    });
  }
  ~echoes() {
    if (t.joinable()) {
      char b = 1;
      (void)!write(wake[1], &b, 1);
      t.join();
    }
    for (int f : {tcp, udp, wake[0], wake[1]})
      if (f >= 0) close(f);
  }
};

struct probe_result {
  int status = -1;
  pid_t pid = 0;
  std::string out;
};

probe_result run_probe(const std::string& root, const std::string& which, const std::string& target) {
  probe_result r;
  std::string preload = std::string("LD_PRELOAD=") + KESTRUN_TEST_BIN_DIR + "/nfhook.so";
  std::string machine = "KESTRUN_PLATFORM_ROOT=" + root;
  char* envp[] = {preload.data(), machine.data(), nullptr};
  std::string probe = HOOK_PROBE;
  char* argv[] = {probe.data(), const_cast<char*>(which.c_str()), const_cast<char*>(target.c_str()), nullptr};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = posix_spawn(&r.pid, argv[0], &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc == 0) {
    char b[512];
    for (ssize_t n; (n = read(out[0], b, sizeof b)) > 0;) r.out.append(b, static_cast<size_t>(n));
    int status = 0;
    waitpid(r.pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  return r;
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrun_hook_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();  // opens the hook socket below this machine root
    ASSERT_NO_FATAL_FAILURE(echo_.start());
    control::add_route("198.51.100.20:7", "127.0.0.1:" + std::to_string(echo_.tcp_port));
    control::add_route("198.51.100.20:9", "127.0.0.1:" + std::to_string(echo_.udp_port));
    control::add_route("198.51.100.21", "127.0.0.1", 15);  // a host that answers pings after 15 ms
    ASSERT_EQ(nf_registerDriver("TvnCatcher"), NF_STATUS_SUCCESS);
    nf_setOptions(2, 0);
    ASSERT_EQ(nf_init("TvnCatcher", &handler_), NF_STATUS_SUCCESS);
    nf_setIPEventHandler(&handler_);
    NF_RULE tcp{};
    tcp.protocol = IPPROTO_TCP;
    tcp.direction = NF_D_OUT;
    tcp.filteringFlag = NF_INDICATE_CONNECT_REQUESTS;
    NF_RULE udp{};
    udp.protocol = IPPROTO_UDP;
    udp.filteringFlag = NF_FILTER;
    NF_RULE icmp{};
    icmp.protocol = IPPROTO_ICMP;
    icmp.filteringFlag = NF_FILTER_AS_IP_PACKETS;
    ASSERT_EQ(nf_addRule(&tcp, 0), NF_STATUS_SUCCESS);
    ASSERT_EQ(nf_addRule(&udp, 0), NF_STATUS_SUCCESS);
    ASSERT_EQ(nf_addRule(&icmp, 0), NF_STATUS_SUCCESS);
  }
  void TearDown() override {
    control::reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
  echoes echo_;
  pass_handler handler_;
};

TEST_F(HookTest, TheSocketIsBelowTheMachineRootForItsOwnerOnly) {
  std::string path = root_ + "/.kernel/netfilter.sock";
  EXPECT_EQ(hook::socket_path(), path);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    probe_result p = run_probe(root_, r.which, r.target);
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
  probe_result p = run_probe(root_, "icmp-options", "198.51.100.21");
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
  p = run_probe(root_, "icmp", "198.51.100.21");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(handler_.last_ping().second, 20u);
}

TEST_F(HookTest, AForkedChildSpeaksAsItself) {
  probe_result p = run_probe(root_, "fork", "198.51.100.20:7");
  EXPECT_EQ(p.status, 0);
  ASSERT_EQ(p.out.rfind("ok fork child=1 parent=1 child_pid=", 0), 0u) << p.out;
  uint32_t child = static_cast<uint32_t>(std::stoul(p.out.substr(p.out.rfind('=') + 1)));
  std::set<uint32_t> pids = handler_.pids();
  EXPECT_EQ(pids.count(static_cast<uint32_t>(p.pid)), 1u);
  EXPECT_EQ(pids.count(child), 1u);
}

TEST_F(HookTest, AnUnmappedAddressIsUnreachableThroughTheFilter) {
  probe_result p = run_probe(root_, "nonblocking", "203.0.113.9:80");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "fail nonblocking connect errno=Network is unreachable\n");
}

}  // namespace
