// Who takes a redirected connection's relay link at the listener: only the connection of the very
// socket the decision was for (its cookie), from exactly the address that socket had (for a
// socket bound to the wildcard address, the listener's own 127.0.0.1), and only once; whatever
// account made the socket or holds it now. Any other connection (another loopback address with
// the program's port, a second one from the program's address, a socket of another user at that
// address, also one that sent and closed before the accept, and any when the kernel cannot be
// asked) reads nothing, sends nothing anywhere and is reset, and the program's own stream goes on
// whole. A program bound to the wildcard address that connects, sends and closes before the
// listener accepts still has its request delivered.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <iphlpapi.h>

#include "child_process.h"
#include "handler_fixture.h"
#include "nfapi.h"
#include "other_account.h"
#include "road_destination.h"
#include "socket_cookie.h"
#include "wait_until.h"
#include "win32/iocp_test_hooks.h"

using namespace fixture;
using kestest::become_nobody;
using kestest::refuse_socket_diagnostics;

namespace {

const std::string kInjected = "INJECTED-BY-ANOTHER";

sockaddr_storage address(const char* ip, uint16_t port) {
  sockaddr_storage a{};
  if (std::strchr(ip, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    in6->sin6_port = htons(port);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &in->sin_addr);
    in->sin_port = htons(port);
  }
  return a;
}

socklen_t length_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t port_of(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// A TCP socket bound to ip:port (port 0: the system chooses), as a program binds it; `local` is
// then its address. An IPv6 socket takes IPv4 too.
struct bound_socket {
  int fd = -1;
  sockaddr_storage local{};
  bound_socket(const char* ip, uint16_t port, bool reuse = false) {
    local = address(ip, port);
    fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, off = 0;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (local.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length_of(local)) != 0) close();
    socklen_t len = sizeof local;
    if (fd >= 0) ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  }
  ~bound_socket() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // A close that resets the connection (SO_LINGER 0): its addresses are free at once.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  // Connects to the engine's listener (127.0.0.1, or its IPv4-mapped form on an IPv6 socket).
  bool connect_to(uint16_t listen_port) const {
    sockaddr_storage to = address(local.ss_family == AF_INET6 ? "::ffff:127.0.0.1" : "127.0.0.1", listen_port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), length_of(to)) == 0;
  }
};

// What a connection that is not the program's got: the bytes it read before its end, and whether
// it ended (a reset or an end of stream) before the wait's ceiling.
struct taken {
  size_t bytes = 0;
  bool ended = false;
};

// Sends kInjected on `fd` and reads until the connection ends. Only system calls: a forked child
// runs it too.
taken try_to_take(int fd) {
  taken t;
  if (::send(fd, kInjected.data(), kInjected.size(), MSG_NOSIGNAL) < 0) {
    t.ended = true;
    return t;
  }
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kestest::kWaitCeiling.count())) <= 0) return t;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      t.ended = n == 0 || errno == ECONNRESET;
      return t;
    }
    t.bytes += static_cast<size_t>(n);
  }
}

// This process's descriptor whose socket is bound to 127.0.0.1:`port` and, with `peer`, connected
// to that (IPv4) address, without it listening; -1 when there is none.
int engine_socket(uint16_t port, const sockaddr_storage* peer) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof local, rlen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        local.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(local.sin_port) != port)
      continue;
    bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) == 0;
    if (!peer ? !connected
              : connected && remote.sin_port == htons(port_of(*peer)) &&
                    remote.sin_addr.s_addr == reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

class StreamClaims : public library {
 protected:
  void SetUp() override {
    library::SetUp();
    server_mgr_timing t;
    t.assoc_check_seconds = 1;
    // No link is given up on a time here: only because its connection can no longer come.
    t.unpaired_grace_ms = 10 * static_cast<uint32_t>(kestest::kWaitCeiling.count());
    t.sweep_ms = 20;
    config_mgr::instance().set_server_timing(t);
  }
  void TearDown() override {
    win32::iocp_test::Reset();
    library::TearDown();
  }

  bool started() {
    if (!start()) return false;
    mgr_ = config_mgr::instance().get_server_mgr();
    return mgr_ != nullptr;
  }

  // The decision of a connect of `game` to 198.51.100.7:`port` (IPv4-mapped for an IPv6 socket)
  // by process `pid`, as the filter asks it.
  void intercept(uint64_t id, const bound_socket& game, uint32_t pid = kGame, uint16_t port = 7000) {
    intercept(id, game.local, kestest::SocketCookie(game.fd), pid, port);
  }
  // The same for the socket named `socket` at `local` (of another process).
  void intercept(uint64_t id, const sockaddr_storage& local, uint64_t socket, uint32_t pid, uint16_t port = 7000) {
    nfapi::NF_TCP_CONN_INFO info{};
    bool v6 = local.ss_family == AF_INET6;
    sockaddr_storage remote = address(v6 ? "::ffff:198.51.100.7" : "198.51.100.7", port);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&local), info.localAddress);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&remote), info.remoteAddress);
    // The interception handler writes the mapped IPv4 address into bytes 4..7 of the destination.
    if (v6) std::memcpy(info.remoteAddress + 4, info.remoteAddress + 8 + 12, 4);
    info.ip_family = v6 ? nfapi::NF_AF_INET6 : nfapi::NF_AF_INET;
    info.processId = pid;
    ASSERT_TRUE(mgr_->create_tcp(id, info, config_mgr::instance().get_rule(pid), socket));
  }

  uint16_t listen_port() const { return mgr_->listen_port(); }

  std::shared_ptr<server_mgr> mgr_;
};

struct stranger_row {
  const char* name;
  bool program_first;  // the program's own connection is paired before the stranger comes
};

const stranger_row kStrangerRows[] = {
    {"after_the_program", true},
    {"before_the_program", false},
};

class Strangers : public StreamClaims, public ::testing::WithParamInterface<stranger_row> {};

// Another loopback address with the program's port: no conflict with the program's socket, and
// no claim on its link.
TEST_P(Strangers, FromAnotherAddressWithTheProgramsPortGetNothing) {
  ASSERT_TRUE(started());
  bound_socket game("127.0.0.1", 0);
  ASSERT_GE(game.fd, 0);
  ASSERT_NO_FATAL_FAILURE(intercept(701, game));
  if (GetParam().program_first) {
    ASSERT_TRUE(game.connect_to(listen_port()));
    ASSERT_TRUE(tcp_echo(game.fd, "the program's first line"));
  }
  bound_socket stranger("127.0.0.2", port_of(game.local));
  ASSERT_GE(stranger.fd, 0);
  ASSERT_TRUE(stranger.connect_to(listen_port()));
  taken got = try_to_take(stranger.fd);
  EXPECT_TRUE(got.ended) << "the stranger's connection was kept";
  EXPECT_EQ(got.bytes, 0u) << "the stranger read the program's stream";
  if (!GetParam().program_first) {
    ASSERT_TRUE(game.connect_to(listen_port()));
  }
  // Each line comes back exactly: nothing of the stranger's reached the destination.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tcp_echo(game.fd, "the program's line " + std::to_string(i)));
}

INSTANTIATE_TEST_SUITE_P(Rows, Strangers, ::testing::ValuesIn(kStrangerRows),
                         [](const ::testing::TestParamInfo<stranger_row>& info) { return std::string(info.param.name); });

TEST_F(StreamClaims, ASecondConnectionFromTheProgramsAddressIsRefused) {
  ASSERT_TRUE(started());
  bound_socket game("127.0.0.1", 0, true);
  ASSERT_GE(game.fd, 0);
  ASSERT_NO_FATAL_FAILURE(intercept(702, game));
  ASSERT_TRUE(game.connect_to(listen_port()));
  ASSERT_TRUE(tcp_echo(game.fd, "the program's line"));
  // The engine learns of the program's reset only once the held completions go: meanwhile its
  // link is paired, and the program's address is free for a second connection.
  int accepted = engine_socket(listen_port(), &game.local);
  ASSERT_GE(accepted, 0);
  win32::iocp_test::HoldCompletions(static_cast<SOCKET>(accepted));
  sockaddr_storage from = game.local;
  game.reset();
  bound_socket second("127.0.0.1", port_of(from), true);
  ASSERT_GE(second.fd, 0);
  ASSERT_TRUE(second.connect_to(listen_port()));
  taken got = try_to_take(second.fd);
  win32::iocp_test::ReleaseCompletions(static_cast<SOCKET>(accepted));
  EXPECT_TRUE(got.ended) << "the second connection was kept";
  EXPECT_EQ(got.bytes, 0u) << "the second connection took the program's link";
}

// What a uid-65534 child did to the engine's listener: whether it connected at all, and what its
// connection then got.
struct attempt {
  bool connected = false;
  taken got;
};

// Runs `body` (only system calls: the parent has threads) in a child of uid 65534 and waits for
// what it reports.
template <typename F>
attempt as_nobody(F body) {
  attempt a;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return a;
  pid_t child = ::fork();
  if (child < 0) return a;
  if (child == 0) {
    ::close(report[0]);
    attempt t;
    if (become_nobody()) t = body();
    (void)!::write(report[1], &t, sizeof t);
    ::_exit(0);
  }
  ::close(report[1]);
  // Longer than any wait of the child's own: what it reports comes.
  pollfd p{report[0], POLLIN, 0};
  if (::poll(&p, 1, 2 * static_cast<int>(kestest::kWaitCeiling.count())) <= 0 ||
      ::read(report[0], &a, sizeof a) != static_cast<ssize_t>(sizeof a))
    a = attempt{};
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return a;
}

struct refusal_row {
  const char* name;
  bool diagnostics;  // the kernel's socket diagnostics can be asked
};

const refusal_row kRefusalRows[] = {
    {"diagnostics_answer", true},
    {"diagnostics_refused", false},
};

class AnotherUsersSocket : public StreamClaims, public ::testing::WithParamInterface<refusal_row> {};

// A socket of another user at the program's own address (both set SO_REUSEADDR) that connects
// before the program: refused, and the program's connection, when it comes, takes its link. When
// the kernel cannot say which socket connected, nobody's connection is paired.
TEST_P(AnotherUsersSocket, IsRefused) {
  SKIP_UNLESS_ROOT();
  if (!GetParam().diagnostics) {
    if (kestest::RunInOwnProcess()) return;
    ASSERT_TRUE(refuse_socket_diagnostics());
  }
  // This process plays the program: its account is known.
  const uint32_t self = static_cast<uint32_t>(getpid());
  nfapi::control::add_process(self, L"C:\\Games\\game.exe");
  ASSERT_TRUE(started());
  bound_socket game("127.0.0.1", 0, true);
  ASSERT_GE(game.fd, 0);
  ASSERT_NO_FATAL_FAILURE(intercept(703, game, self));
  nfapi::control::remove_process(self);
  const uint16_t port = port_of(game.local), listener = listen_port();
  attempt other = as_nobody([&] {
    attempt t;
    bound_socket s("127.0.0.1", port, true);
    if (s.fd >= 0 && s.connect_to(listener)) {
      t.connected = true;
      t.got = try_to_take(s.fd);
    }
    return t;
  });
  ASSERT_TRUE(other.connected) << "the other user connected no socket";
  EXPECT_TRUE(other.got.ended) << "the other user's connection was kept";
  EXPECT_EQ(other.got.bytes, 0u) << "the other user's connection took the program's link";
  ASSERT_TRUE(game.connect_to(listener));
  if (GetParam().diagnostics) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tcp_echo(game.fd, "the program's line " + std::to_string(i)));
  } else {
    taken mine = try_to_take(game.fd);
    EXPECT_TRUE(mine.ended) << "a connection nobody could name was kept";
    EXPECT_EQ(mine.bytes, 0u) << "a connection nobody could name was carried";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AnotherUsersSocket, ::testing::ValuesIn(kRefusalRows),
                         [](const ::testing::TestParamInfo<refusal_row>& info) { return std::string(info.param.name); });

// The other user connects from the program's address (shared through SO_REUSEADDR), sends a line
// and closes before the engine accepts: its socket, closed, belongs to nobody by then, and its
// line reaches nothing. The program's own connection, made once the other's is gone, is carried.
TEST_F(StreamClaims, ALineSentAndClosedFromTheProgramsAddressReachesNothing) {
  SKIP_UNLESS_ROOT();
  constexpr uint16_t kSinkPort = 7004;
  constexpr size_t kRequest = 4096;
  road::destination sink(road::destination::sinks, "127.0.0.1", 0);
  ASSERT_GT(sink.port(), 0);
  ASSERT_NO_FATAL_FAILURE(route_to(kSinkPort, sink.port()));
  ASSERT_TRUE(started());
  int listening = engine_socket(listen_port(), nullptr);
  ASSERT_GE(listening, 0);
  bound_socket game("127.0.0.1", 0, true);
  ASSERT_GE(game.fd, 0);
  ASSERT_NO_FATAL_FAILURE(intercept(704, game, kGame, kSinkPort));
  const uint16_t port = port_of(game.local), listener = listen_port();
  win32::iocp_test::HoldCompletions(static_cast<SOCKET>(listening));
  attempt other = as_nobody([&] {
    attempt t;
    bound_socket s("127.0.0.1", port, true);
    if (s.fd >= 0 && s.connect_to(listener)) {
      t.connected = ::send(s.fd, kInjected.data(), kInjected.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(kInjected.size());
    }
    return t;  // and closes
  });
  ASSERT_TRUE(other.connected) << "the other user sent nothing";
  win32::iocp_test::ReleaseCompletions(static_cast<SOCKET>(listening));
  // Refused, its connection is reset: the kernel keeps nothing of it, and the address is free for
  // the program's connection (carried, its closed remnant would hold it for a TIME_WAIT).
  MIB_TCPROW row{};
  row.dwLocalAddr = htonl(INADDR_LOOPBACK);
  row.dwLocalPort = htons(port);
  row.dwRemoteAddr = htonl(INADDR_LOOPBACK);
  row.dwRemotePort = htons(listener);
  EXPECT_TRUE(kestest::Eventually("the other user's connection was reset", [&] {
    MIB_TCPROW asked = row;
    DWORD owner;
    return GetTcpEntryOwner(&asked, &owner) == ERROR_NOT_FOUND;
  }));
  ASSERT_TRUE(game.connect_to(listener)) << "the program's address is still taken";
  std::string request(kRequest, 0);
  for (size_t i = 0; i < kRequest; ++i) request[i] = road::sequence_byte(i);
  ASSERT_EQ(::send(game.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kRequest));
  ::shutdown(game.fd, SHUT_WR);
  ASSERT_TRUE(kestest::Eventually("the destination's connection ended", [&] { return !sink.results().empty(); }));
  road::destination::received got = sink.results().front();
  EXPECT_EQ(got.bytes, kRequest) << "the other user's line reached the destination";
  EXPECT_TRUE(got.in_sequence);
  EXPECT_EQ(sink.results().size(), 1u);
}

// The program's connection is one the kernel cannot name (socket diagnostics refused): nothing
// can pair it, so once the program closed its socket its link goes at the first look, and the
// request it sent before the accept reaches nothing.
TEST_F(StreamClaims, WithoutDiagnosticsASentAndClosedRequestReachesNothing) {
  if (kestest::RunInOwnProcess()) return;
  ASSERT_TRUE(refuse_socket_diagnostics());
  constexpr uint16_t kSinkPort = 7004;
  road::destination sink(road::destination::sinks, "127.0.0.1", 0);
  ASSERT_GT(sink.port(), 0);
  ASSERT_NO_FATAL_FAILURE(route_to(kSinkPort, sink.port()));
  ASSERT_TRUE(started());
  int listening = engine_socket(listen_port(), nullptr);
  ASSERT_GE(listening, 0);
  win32::iocp_test::HoldCompletions(static_cast<SOCKET>(listening));
  bound_socket game("127.0.0.1", 0);
  ASSERT_GE(game.fd, 0);
  ASSERT_NO_FATAL_FAILURE(intercept(806, game, kGame, kSinkPort));
  const uint16_t port = port_of(game.local);
  ASSERT_TRUE(game.connect_to(listen_port()));
  ASSERT_EQ(::send(game.fd, kInjected.data(), kInjected.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kInjected.size()));
  game.close();
  mgr_->tcp_closed(806);
  EXPECT_TRUE(kestest::Eventually("the link nobody can claim went", [&] { return !mgr_->tcp_by_nf_id(806); }));
  win32::iocp_test::ReleaseCompletions(static_cast<SOCKET>(listening));
  // The accepted connection is reset: the kernel's table (read without the diagnostics) loses it.
  EXPECT_TRUE(kestest::Eventually("the program's connection was reset", [&] {
    ULONG size = 0;
    GetTcpTable2(nullptr, &size, FALSE);
    std::vector<char> room(size);
    auto* table = reinterpret_cast<PMIB_TCPTABLE2>(room.data());
    if (GetTcpTable2(table, &size, FALSE) != NO_ERROR) return false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
      if (ntohs(static_cast<uint16_t>(table->table[i].dwLocalPort)) == port &&
          ntohs(static_cast<uint16_t>(table->table[i].dwRemotePort)) == listen_port())
        return false;
    return true;
  }));
  for (const auto& got : sink.results()) EXPECT_EQ(got.bytes, 0u) << "the request reached the destination";
}

struct own_socket_row {
  const char* name;
  bool passed;  // made by another process and passed over; else made before a change of account
};

const own_socket_row kOwnSocketRows[] = {
    {"made_before_setuid", false},
    {"passed_from_another_process", true},
};

class OwnSocket : public StreamClaims, public ::testing::WithParamInterface<own_socket_row> {};

// The program's socket was made under another account than the one the program runs as when it
// connects (made as root before a setuid, or received from another process): its connection is
// the program's, and takes the link.
TEST_P(OwnSocket, OfAnotherAccountIsPaired) {
  SKIP_UNLESS_ROOT();
  ASSERT_TRUE(started());
  // Made here, as root: the child takes it with it (fork) or is handed it (SCM_RIGHTS).
  bound_socket made("127.0.0.1", 0);
  ASSERT_GE(made.fd, 0);
  const uint64_t cookie = kestest::SocketCookie(made.fd);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int kept = GetParam().passed ? -1 : made.fd;
  const uint16_t listener = listen_port();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    ::close(pair[0]);
    char ok = 0;
    int fd = kept;
    if (become_nobody() && ::write(pair[1], "n", 1) == 1) {
      if (fd < 0) {
        char byte;
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec v{&byte, 1};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (::recvmsg(pair[1], &m, 0) == 1 && CMSG_FIRSTHDR(&m)) std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof fd);
      }
      char go;
      if (fd >= 0 && ::read(pair[1], &go, 1) == 1) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(listener);
        static const char kLine[] = "the program's own line";
        char back[sizeof kLine - 1];
        size_t have = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kLine - 1)) {
          while (have < sizeof back) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            ssize_t n = ::recv(fd, back + have, sizeof back - have, 0);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
          }
        }
        ok = have == sizeof back && std::memcmp(back, kLine, sizeof back) == 0 ? 1 : 0;
      }
    }
    (void)!::write(pair[1], &ok, 1);
    ::_exit(0);
  }
  ::close(pair[1]);
  // The child runs as the other account from here on: the decision is taken for it as it is.
  char nobody = 0;
  pollfd p{pair[0], POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, static_cast<int>(kestest::kWaitCeiling.count())), 0);
  ASSERT_EQ(::read(pair[0], &nobody, 1), 1);
  ASSERT_EQ(nobody, 'n') << "the child did not take the other account";
  if (GetParam().passed) {
    char byte = 0;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec v{&byte, 1};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &made.fd, sizeof made.fd);
    ASSERT_EQ(::sendmsg(pair[0], &m, MSG_NOSIGNAL), 1);
  }
  made.close();  // the child's copy is the socket's only one now
  nfapi::control::add_process(static_cast<uint32_t>(child), L"C:\\Games\\game.exe");
  ASSERT_NO_FATAL_FAILURE(intercept(705, made.local, cookie, static_cast<uint32_t>(child)));
  ASSERT_EQ(::write(pair[0], "g", 1), 1);
  char ok = 0;
  ASSERT_GT(::poll(&p, 1, static_cast<int>(kestest::kWaitCeiling.count())), 0);
  EXPECT_EQ(::read(pair[0], &ok, 1), 1);
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  nfapi::control::remove_process(static_cast<uint32_t>(child));
  EXPECT_EQ(ok, 1) << "the program's own connection was not carried";
}

INSTANTIATE_TEST_SUITE_P(Rows, OwnSocket, ::testing::ValuesIn(kOwnSocketRows),
                         [](const ::testing::TestParamInfo<own_socket_row>& info) { return std::string(info.param.name); });

struct wildcard_row {
  const char* name;
  const char* any;  // the wildcard address the program binds
};

const wildcard_row kWildcardRows[] = {
    {"ipv4", "0.0.0.0"},
    {"ipv6", "::"},
};

class WildcardBound : public StreamClaims, public ::testing::WithParamInterface<wildcard_row> {};

// The program binds the wildcard address itself, connects, sends its request and closes before
// the listener takes the connection (a busy engine): the close notice must not drop its link.
TEST_P(WildcardBound, ARequestSentAndClosedBeforeTheAcceptIsDelivered) {
  constexpr uint16_t kSinkPort = 7004;
  constexpr size_t kRequest = 100000;
  road::destination sink(road::destination::sinks, "127.0.0.1", 0);
  ASSERT_GT(sink.port(), 0);
  ASSERT_NO_FATAL_FAILURE(route_to(kSinkPort, sink.port()));
  ASSERT_TRUE(started());
  int listening = engine_socket(listen_port(), nullptr);
  ASSERT_GE(listening, 0);
  win32::iocp_test::HoldCompletions(static_cast<SOCKET>(listening));
  bound_socket game(GetParam().any, 0);
  ASSERT_GE(game.fd, 0);
  ASSERT_NO_FATAL_FAILURE(intercept(801, game, kGame, kSinkPort));
  // A second program's decision whose connection never comes: once its link is gone, the sweep
  // has looked at the first one's after its close notice too.
  bound_socket idle("127.0.0.1", 0);
  ASSERT_NO_FATAL_FAILURE(intercept(802, idle));
  ASSERT_TRUE(game.connect_to(listen_port()));
  std::string request(kRequest, 0);
  for (size_t i = 0; i < kRequest; ++i) request[i] = road::sequence_byte(i);
  ASSERT_EQ(::send(game.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kRequest));
  game.close();
  mgr_->tcp_closed(801);
  mgr_->tcp_closed(802);
  EXPECT_TRUE(kestest::Eventually("the link nobody connected to was dropped", [&] { return !mgr_->tcp_by_nf_id(802); }));
  EXPECT_TRUE(mgr_->tcp_by_nf_id(801)) << "the link of a connection waiting at the listener was dropped";
  win32::iocp_test::ReleaseCompletions(static_cast<SOCKET>(listening));
  ASSERT_TRUE(kestest::Eventually("the destination's connection ended", [&] { return !sink.results().empty(); }));
  road::destination::received got = sink.results().front();
  EXPECT_EQ(got.bytes, kRequest);
  EXPECT_TRUE(got.in_sequence);
  EXPECT_TRUE(got.clean_end);
}

INSTANTIATE_TEST_SUITE_P(Rows, WildcardBound, ::testing::ValuesIn(kWildcardRows),
                         [](const ::testing::TestParamInfo<wildcard_row>& info) { return std::string(info.param.name); });

}  // namespace
