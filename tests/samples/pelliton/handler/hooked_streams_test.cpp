// A real program (game.exe with nfhook.so preloaded) whose threads connect at once through the
// library while the engine's listener delivers their redirected connections late: every stream
// is carried whole. The pairing time-out, short here, never ends a connection the program still
// holds. A connection the listener delivers only after the engine stopped is reset, never ended
// cleanly.
#include <dirent.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "../api/hooked_process.h"
#include "handler_fixture.h"
#include "wait_until.h"
#include "win32/iocp_test_hooks.h"

using namespace fixture;

namespace {

// The listening socket of this process on 127.0.0.1:`port`, or -1.
int listening_socket(uint16_t port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      found = fd;
      break;
    }
  }
  closedir(d);
  return found;
}

class HookedStreams : public library {
 protected:
  void SetUp() override {
    library::SetUp();
    server_mgr_timing t;
    t.assoc_check_seconds = 1;
    t.unpaired_grace_ms = 300;
    t.sweep_ms = 20;
    config_mgr::instance().set_server_timing(t);
  }
  void TearDown() override {
    win32::iocp_test::Reset();
    library::TearDown();
  }
  // Starts the library with the engine's accepts held: they finish, but wait to be delivered
  // until released, as behind a burst of busy links. The listening socket, -1 when none.
  int start_with_accepts_held() {
    if (!start()) return -1;
    auto mgr = config_mgr::instance().get_server_mgr();
    int listener = mgr ? listening_socket(mgr->listen_port()) : -1;
    if (listener >= 0) win32::iocp_test::HoldCompletions(static_cast<SOCKET>(listener));
    return listener;
  }
};

TEST_F(HookedStreams, ConnectionsTheListenerDeliversLateAreCarriedWhole) {
  int listener = start_with_accepts_held();
  ASSERT_GE(listener, 0);
  auto mgr = config_mgr::instance().get_server_mgr();
  const int kStreams = 8;
  uint64_t connected = nfapi::control::callback_count("tcpConnected");
  road::run_result r;
  std::thread game([&] {
    r = road::run_program({road::bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--streams",
                           std::to_string(kStreams), "--bytes", "262144", "--timeout", "60000"},
                          root_.string());
  });
  EXPECT_TRUE(kestest::Eventually("every stream's connection was made", [&] {
    return nfapi::control::callback_count("tcpConnected") >= connected + kStreams;
  }));
  // Many pairing time-outs pass while the program holds its connections: their links stay.
  EXPECT_FALSE(kestest::WaitUntil([&] { return mgr->tcp_map_sizes(nullptr, nullptr) < size_t{kStreams}; },
                                  std::chrono::milliseconds(10 * 300)))
      << "links were dropped while the program could still connect";
  win32::iocp_test::ReleaseCompletions(static_cast<SOCKET>(listener));
  game.join();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("streams count=8 exact=8 failed=0"), std::string::npos) << r.out;
}

TEST_F(HookedStreams, AConnectionTheListenerDeliversAfterTheStopIsReset) {
  int listener = start_with_accepts_held();
  ASSERT_GE(listener, 0);
  auto mgr = config_mgr::instance().get_server_mgr();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(mgr->listen_port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A listening socket's TCP_INFO gives the length of its accept queue as tcpi_unacked.
  EXPECT_TRUE(kestest::Eventually("the engine's accept took the connection", [&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked == 0;
  }));
  stop_proxy();  // the listener goes before its accept is delivered
  win32::iocp_test::ReleaseCompletions(static_cast<SOCKET>(listener));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the connection learned nothing of the stop";
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), -1) << "the connection was ended cleanly";
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
}

}  // namespace
