// The ways a hooked program could send that once passed the hook by, tried in a private network
// namespace whose only route leads to a "real" address (192.0.2.1 and 2001:db8::1 on an interface
// of its own), where listeners count what reaches them: with nfhook.so nothing does, while the
// same program without it does reach them (so the count would have seen an escape).
//
// The case runs in a namespace of its own: this test program starts itself again under
// `unshare --net` and reads the inner run's verdict (skipped where no namespace can be made).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dns_responder.h"
#include "nfapi_control.h"
#include "pass_filter.h"
#include "probe_process.h"

namespace {

constexpr const char* kInside = "KESTRUN_HOOK_ESCAPE_NETNS";

// The "real" host's listeners: TCP and UDP on port 7000 of both addresses, UDP on 192.0.2.1:53
// (a resolver). Counts are read by draining the queues, which the kernel fills before the
// sender's call returns.
class real_host {
 public:
  bool start() {
    return listen_on(AF_INET, "192.0.2.1", 7000, SOCK_STREAM) && listen_on(AF_INET6, "2001:db8::1", 7000, SOCK_STREAM) &&
           listen_on(AF_INET, "192.0.2.1", 7000, SOCK_DGRAM) && listen_on(AF_INET6, "2001:db8::1", 7000, SOCK_DGRAM) &&
           listen_on(AF_INET, "192.0.2.1", 53, SOCK_DGRAM);
  }
  ~real_host() {
    for (auto& s : m_sockets) close(s.fd);
  }

  // Connections and datagrams that arrived since the last call.
  int reached() {
    int n = 0;
    for (auto& s : m_sockets) {
      for (;;) {
        if (s.type == SOCK_STREAM) {
          int c = accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          close(c);
        } else {
          char b[2048];
          if (recv(s.fd, b, sizeof b, MSG_DONTWAIT) < 0) break;
        }
        ++n;
      }
    }
    return n;
  }

 private:
  struct sock {
    int fd;
    int type;
  };
  bool listen_on(int family, const char* addr, uint16_t port, int type) {
    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      inet_pton(AF_INET, addr, &in->sin_addr);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      inet_pton(AF_INET6, addr, &in6->sin6_addr);
      len = sizeof *in6;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
    if (type == SOCK_STREAM && listen(fd, 64) != 0) return false;
    m_sockets.push_back({fd, type});
    return true;
  }
  std::vector<sock> m_sockets;
};

TEST(Escape, NoWayOfSendingReachesTheRealNetwork) {
  if (!std::getenv(kInside)) {
    // The namespace's only way out: an interface of its own (a dummy one where the kernel has
    // them, else one end of a veth pair) holding the real addresses, and the default routes.
    std::string setup =
        "ip link set lo up && "
        "{ ip link add real0 type dummy 2>/dev/null || "
        "{ ip link add real0 type veth peer name real1 && ip link set real1 up; }; } && "
        "ip addr add 192.0.2.1/24 dev real0 && ip -6 addr add 2001:db8::1/64 dev real0 nodad && "
        "ip link set real0 up && ip route add default dev real0 && ip -6 route add default dev real0";
    if (std::system(("unshare --net sh -c '" + setup + "' >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "no network namespace with an interface of its own can be made here (unshare --net, ip)";
    char exe[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string log = std::filesystem::temp_directory_path() / ("kestrun_escape_" + std::to_string(getpid()) + ".log");
    std::string cmd = std::string(kInside) + "=1 unshare --net sh -c '" + setup + " && exec \"" + exe +
                      "\" --gtest_filter=Escape.NoWayOfSendingReachesTheRealNetwork' > \"" + log + "\" 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(log);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }

  char tmpl[] = "/tmp/kestrun_escape_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);
  nfapi::control::reset();
  dns_sim::dns_responder dns;  // the machine's DNS server behind its virtual address
  dns.add_a("game.example", "198.51.100.7");
  ASSERT_TRUE(dns.start());
  nfapi::control::add_route("198.51.100.53:53", "127.0.0.1:" + std::to_string(dns.port()));
  hook_test::pass_handler handler;
  ASSERT_TRUE(hook_test::start_pass_filter(handler, 2));
  real_host real;
  ASSERT_TRUE(real.start());

  struct row {
    std::vector<std::string> args;
    const char* hooked;  // the probe's line with the hook
  };
  const row rows[] = {
      {{"nonblocking", "192.0.2.1:7000"}, "fail nonblocking connect errno=Network is unreachable"},
      {{"fastopen", "192.0.2.1:7000"}, "fail fastopen errno=ENETUNREACH"},
      {{"fastopen", "[2001:db8::1]:7000"}, "fail fastopen errno=ENETUNREACH"},
      // IPv4 datagrams go to the filter, whose handler decides where they go (this one passes
      // them on, and the filter sends to loopback and routed virtual hosts only): none comes back.
      {{"sendmmsg", "192.0.2.1:7000"}, "fail sendmmsg sent=3 got=0 data= from=-"},
      {{"sendmmsg", "[2001:db8::1]:7000"}, "fail sendmmsg sent=-1 errno=ENETUNREACH"},
      {{"dup2-escape", "192.0.2.1:7000"}, "dup2-escape tcp=ENETUNREACH udp=sent"},
      // The resolver pointed at the real address: answered through the filter instead.
      {{"res-query", "game.example", "192.0.2.1"}, "res-query rc=ok addrs=198.51.100.7"},
      {{"ipv6-tcp", "[2001:db8::1]:7000"}, "fail ipv6-tcp errno=ENETUNREACH"},
      {{"ipv6-udp", "[2001:db8::1]:7000"}, "fail ipv6-udp errno=ENETUNREACH"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    ASSERT_EQ(real.reached(), 0);
    auto hooked = hook_test::run(r.args, {root, true, {"HOOK_PROBE_WAIT_MS=100"}});
    EXPECT_EQ(hooked.out, std::string(r.hooked) + "\n");
    EXPECT_EQ(real.reached(), 0) << "the hooked program reached the real address";
    hook_test::run(r.args, {root, false, {"HOOK_PROBE_WAIT_MS=100"}});  // the real host answers nothing
    EXPECT_GT(real.reached(), 0) << "without the hook the same calls do reach it";
  }
  nfapi::control::reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
