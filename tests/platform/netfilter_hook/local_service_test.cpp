// A connection the handler hands to a local service (it sends it to a loopback port and lets it
// go) reaches only a socket of the filter's own account: a hooked program's connect, blocking or
// not, goes on when one of ours took it, and is refused (ECONNREFUSED) before a byte passes when
// another account's listener did. The handler learns the connecting socket's cookie with the
// request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "echo_servers.h"
#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "other_account.h"
#include "pass_filter.h"
#include "probe_process.h"

namespace {

using namespace nfapi;

// Sends every TCP connect to 127.0.0.1:`port` and lets it go, as a handler hands a connection to
// its local web proxy; notes the connecting socket's cookie.
class local_service_handler : public hook_test::pass_handler {
 public:
  void tcpConnectRequest(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) override {
    pass_handler::tcpConnectRequest(id, info);
    uint64_t socket = 0;
    if (nf_getTCPSocketCookie(id, &socket) == NF_STATUS_SUCCESS) cookie = socket;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port.load());
    nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&to), info->remoteAddress);
    nf_tcpDisableFiltering(id);
  }
  std::atomic<uint16_t> port{0};
  std::atomic<uint64_t> cookie{0};
};

struct service_row {
  const char* name;
  const char* call;  // the probe's case
  bool ours;         // the listener is of this process's account, else of uid 65534
  const char* expected;
};

const service_row kServiceRows[] = {
    {"ours_blocking", "connect-echo", true, "connect-echo rc=0 echoed=1\n"},
    {"ours_nonblocking", "nonblocking", true, "ok nonblocking peer=198.51.100.20:7\n"},
    {"theirs_blocking", "connect-echo", false, "connect-echo rc=-1 errno=ECONNREFUSED\n"},
    {"theirs_nonblocking", "nonblocking", false, "fail nonblocking connect errno=Connection refused\n"},
};

class LocalService : public ::testing::TestWithParam<service_row> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();
    ASSERT_NO_FATAL_FAILURE(echo_.start());
    control::add_route("198.51.100.20:7", "127.0.0.1:" + std::to_string(echo_.tcp_port));
    ASSERT_TRUE(hook_test::start_pass_filter(handler_, 2));
  }
  void TearDown() override { control::reset(); }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::echoes echo_;
  local_service_handler handler_;
};

TEST_P(LocalService, ReachesOnlyAListenerOfTheFiltersAccount) {
  const service_row& row = GetParam();
  std::optional<kestest::their_listener> theirs;
  if (row.ours) {
    handler_.port = echo_.tcp_port;
  } else {
    SKIP_UNLESS_ROOT();
    // A port of ours a moment ago: theirs takes it.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(held);
    const uint16_t port = ntohs(a.sin_port);
    theirs.emplace(port);
    ASSERT_TRUE(theirs->listen());
    handler_.port = port;
  }
  auto p = hook_test::run({row.call, "198.51.100.20:7"}, {root_});
  EXPECT_EQ(p.out, row.expected) << p.err;
  EXPECT_NE(handler_.cookie.load(), 0u) << "the handler was not told the connecting socket";
  if (theirs) {
    auto [accepted, bytes] = theirs->took();
    EXPECT_EQ(bytes, 0u) << "another account's listener read the program's bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalService, ::testing::ValuesIn(kServiceRows),
                         [](const ::testing::TestParamInfo<service_row>& info) { return std::string(info.param.name); });

}  // namespace
