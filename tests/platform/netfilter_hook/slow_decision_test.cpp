// Connect decisions that the handler takes its time over, put before the filter the way nfhook.so
// puts them (hook_client.h): while any number of them wait in the handler, the filter answers
// every request that needs no handler at once (a hooked program's greeting tells it the filter
// is alive and keeps it waiting), and each connection's replies still come in order. A decision
// whose asking connection is gone when it is taken reaches nobody: the handler is told at once
// that its connection closed, not when the program ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "holding_handler.h"
#include "hook_client.h"
#include "nfapi_control.h"
#include "pass_filter.h"
#include "probe_process.h"
#include "wait_until.h"

namespace {

using namespace nfapi;
using hook_test::hook_client;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

// A TCP socket of this process bound to 127.0.0.1 (a program's socket, bound before its decision).
struct bound_socket {
  int fd = -1;
  sockaddr_in local{};
  bound_socket() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    local = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  }
  ~bound_socket() { ::close(fd); }
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class SlowDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();
    control::add_route("198.51.100.20:7", "127.0.0.1:9");
    ASSERT_TRUE(hook_test::start_pass_filter(handler_, 2));
  }
  void TearDown() override {
    handler_.hold(false);
    control::reset();
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  hook_test::holding_handler handler_;
};

TEST_F(SlowDecisions, GreetingsAreAnsweredWhileMoreDecisionsWaitThanTheFilterHasThreads) {
  const int kDecisions = 40;  // the filter runs at most 32 threads for its connections (hook_server.cpp)
  hook_client held;
  ASSERT_TRUE(held.open());
  hook::reply rp;
  ASSERT_TRUE(held.ask(hook_test::hello(1), rp, 60000));
  handler_.hold(true);
  const uint64_t asked = control::callback_count("tcpConnectRequest");
  std::vector<bound_socket> sockets(kDecisions);
  std::vector<std::unique_ptr<hook_client>> askers;
  for (int i = 0; i < kDecisions; ++i) {
    askers.push_back(std::make_unique<hook_client>());
    ASSERT_TRUE(askers.back()->open());
    ASSERT_TRUE(askers.back()->send(hook_test::tcp_connect(1, sockets[i].local, address("198.51.100.20", 7))));
  }
  // Behind its decision, the first connection asks for something that needs no handler.
  hook::request dns;
  dns.op = hook::op_dns_server;
  dns.seq = 2;
  ASSERT_TRUE(askers[0]->send(dns));
  // As many decisions wait as the filter could give threads to.
  ASSERT_TRUE(kestest::Eventually("32 decisions reached the handler", [&] {
    return control::callback_count("tcpConnectRequest") >= asked + 32;
  }));
  EXPECT_TRUE(held.ask(hook_test::hello(2), rp, 60000)) << "no greeting answered while decisions wait";
  EXPECT_TRUE(kestest::Eventually("every decision reached the handler", [&] {
    return control::callback_count("tcpConnectRequest") >= asked + kDecisions;
  }));
  for (auto& a : askers) EXPECT_FALSE(readable(a->fd())) << "a reply before its decision";
  handler_.hold(false);
  const sockaddr_in target = loopback(9);
  for (int i = 0; i < kDecisions; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(askers[i]->reply(rp, 60000));
    EXPECT_EQ(rp.seq, 1u);
    EXPECT_EQ(rp.error, 0);
    EXPECT_EQ(rp.filtered, 1u);
    sockaddr_in got{};
    int len = 0;
    ASSERT_TRUE(nf_sockaddr_to_native(rp.target, reinterpret_cast<sockaddr*>(&got), &len));
    EXPECT_EQ(got.sin_port, target.sin_port);
    EXPECT_EQ(got.sin_addr.s_addr, target.sin_addr.s_addr);
  }
  std::string text;
  ASSERT_TRUE(askers[0]->reply(rp, 60000, &text));
  EXPECT_EQ(rp.seq, 2u) << "the replies of a connection came out of order";
  EXPECT_EQ(text, control::dns_server());
}

TEST_F(SlowDecisions, ADecisionWhoseAskerLeftIsReportedClosedAtOnce) {
  hook_client held;  // the process lives on
  ASSERT_TRUE(held.open());
  hook::reply rp;
  ASSERT_TRUE(held.ask(hook_test::hello(1), rp, 60000));
  bound_socket left, stayed;
  handler_.hold(true);
  hook_client asker;
  ASSERT_TRUE(asker.open());
  ASSERT_TRUE(asker.send(hook_test::tcp_connect(1, left.local, address("198.51.100.20", 7))));
  ASSERT_TRUE(handler_.wait_held(1));
  const ENDPOINT_ID gone = handler_.last_held();
  asker.close();  // the asking thread gave up, ended or was cancelled
  handler_.hold(false);
  EXPECT_TRUE(kestest::Eventually("tcpClosed for the decision nobody took",
                                  [&] { return handler_.closed(gone); }));
  // A decision taken by its asker stays open.
  hook_client taker;
  ASSERT_TRUE(taker.open());
  ASSERT_TRUE(taker.ask(hook_test::tcp_connect(1, stayed.local, address("198.51.100.20", 7)), rp, 60000));
  EXPECT_EQ(rp.filtered, 1u);
  const ENDPOINT_ID taken = rp.id;
  EXPECT_TRUE(held.ask(hook_test::hello(2), rp, 60000));
  EXPECT_FALSE(handler_.closed(taken));
}

}  // namespace
