// Relay links of intercepted connections that the program's connection never comes to: a link
// is closed once no program can claim it, even when the program's close notice never comes (the
// program closed its socket behind the filter's back, or the notice was lost in a burst), and a
// link whose decision reached no program (the asking thread gave up, ended or was cancelled) is
// closed at once while the program lives on, its socket still bound. A link the program can still
// claim stays, however long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "../../../platform/netfilter_hook/hook_client.h"
#include "handler_fixture.h"
#include "nfapi.h"
#include "socket_cookie.h"
#include "socktcp.h"
#include "wait_until.h"

using namespace fixture;

namespace {

constexpr uint32_t kGrace = 300;  // the pairing time-out here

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

// A program's TCP socket, bound to 127.0.0.1 as before its decision.
struct program_socket {
  int fd = -1;
  sockaddr_in local{};
  explicit program_socket(bool reuse = false) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    local = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  }
  ~program_socket() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

class UnpairedLinks : public library {
 protected:
  void SetUp() override {
    library::SetUp();
    server_mgr_timing t;
    t.assoc_check_seconds = 1;
    t.unpaired_grace_ms = kGrace;
    t.sweep_ms = 20;
    config_mgr::instance().set_server_timing(t);
  }
  void TearDown() override {
    socktcp::s_after_connect_hook = nullptr;
    library::TearDown();
  }

  // The decision of the game's connect from `local` (the interception's callback, as the filter
  // makes it), with no connection to follow.
  void intercept(uint64_t id, const program_socket& game) {
    const sockaddr_in& local = game.local;
    nfapi::NF_TCP_CONN_INFO info{};
    sockaddr_in remote = address("198.51.100.7", 7000);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&local), info.localAddress);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
    info.ip_family = nfapi::NF_AF_INET;
    info.processId = kGame;
    auto mgr = config_mgr::instance().get_server_mgr();
    ASSERT_TRUE(mgr->create_tcp(id, info, config_mgr::instance().get_rule(kGame), kestest::SocketCookie(game.fd)));
  }
};

TEST_F(UnpairedLinks, ALinkIsClosedOnceNoProgramCanClaimIt) {
  struct row {
    const char* name;
    enum { closed, bound, reused, connected, closed_after_connecting } socket;
    bool claimable;  // the program can still connect from the link's port
  };
  const row rows[] = {
      {"socket closed, no notice", row::closed, false},
      {"socket still bound", row::bound, true},
      {"socket bound with SO_REUSEADDR", row::reused, true},
      {"socket connected elsewhere", row::connected, true},
      {"socket closed after a connection (TIME_WAIT)", row::closed_after_connecting, true},
  };
  ASSERT_TRUE(start());
  auto mgr = config_mgr::instance().get_server_mgr();
  ASSERT_TRUE(mgr);
  uint64_t id = 900;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    program_socket game(r.socket == row::reused);
    ASSERT_NO_FATAL_FAILURE(intercept(++id, game));
    ASSERT_TRUE(mgr->tcp_by_nf_id(id));
    if (r.socket == row::connected || r.socket == row::closed_after_connecting) {
      sockaddr_in echo = loopback(echo_.port());
      ASSERT_EQ(::connect(game.fd, reinterpret_cast<sockaddr*>(&echo), sizeof echo), 0);
      ASSERT_TRUE(tcp_echo(game.fd, "hold"));
    }
    if (r.socket == row::closed || r.socket == row::closed_after_connecting) game.close();
    // No tcpClosed is reported for any of them.
    if (r.claimable) {
      EXPECT_FALSE(kestest::WaitUntil([&] { return !mgr->tcp_by_nf_id(id); }, std::chrono::milliseconds(6 * kGrace)))
          << "a link was closed while the program could still connect to it";
    } else {
      EXPECT_TRUE(kestest::Eventually("the link was closed", [&] { return !mgr->tcp_by_nf_id(id); }));
    }
  }
}

TEST_F(UnpairedLinks, ALinkWhoseDecisionReachedNoProgramIsClosedWhileTheProgramLives) {
  // No pairing time-out runs out meanwhile: the link must go as soon as its decision is known to
  // have reached no program, not once the program's address could be claimed no more.
  server_mgr_timing t;
  t.assoc_check_seconds = 1;
  t.unpaired_grace_ms = 10 * static_cast<uint32_t>(kestest::kWaitCeiling.count());
  t.sweep_ms = 20;
  config_mgr::instance().set_server_timing(t);
  ASSERT_TRUE(start());
  auto mgr = config_mgr::instance().get_server_mgr();
  ASSERT_TRUE(mgr);
  // This process plays the hooked game: it asks the filter over the hook socket itself.
  nfapi::control::add_process(static_cast<uint32_t>(getpid()), L"C:\\Games\\game.exe");
  std::mutex lock;
  std::condition_variable changed;
  uint64_t deciding = 0;
  bool asker_gone = false;
  // The decision waits in the handler until its asking connection is gone.
  socktcp::s_after_connect_hook = [&](socktcp& link) {
    std::unique_lock g(lock);
    deciding = link.nf_id();
    changed.notify_all();
    changed.wait_for(g, kestest::kWaitCeiling, [&] { return asker_gone; });
  };
  hook_test::hook_client held;  // the process's held connection: it lives on
  ASSERT_TRUE(held.open());
  nfapi::hook::reply rp;
  ASSERT_TRUE(held.ask(hook_test::hello(1), rp, 60000));
  program_socket game;  // the program keeps its socket: the link's port stays held
  hook_test::hook_client asker;
  ASSERT_TRUE(asker.open());
  ASSERT_TRUE(
      asker.send(hook_test::tcp_connect(1, game.local, address("198.51.100.7", 7000), kestest::SocketCookie(game.fd))));
  uint64_t id = 0;
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(changed.wait_for(g, kestest::kWaitCeiling, [&] { return deciding != 0; }));
    id = deciding;
  }
  asker.close();
  {
    std::lock_guard g(lock);
    asker_gone = true;
    changed.notify_all();
  }
  ASSERT_TRUE(kestest::Eventually("the link was made", [&] { return mgr->tcp_by_nf_id(id) != nullptr; }));
  EXPECT_TRUE(kestest::Eventually("the link was closed", [&] { return !mgr->tcp_by_nf_id(id); }));
  EXPECT_TRUE(held.ask(hook_test::hello(2), rp, 60000)) << "the program lives on";
  socktcp::s_after_connect_hook = nullptr;
  nfapi::control::remove_process(static_cast<uint32_t>(getpid()));
}

}  // namespace
