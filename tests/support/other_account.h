// Another local account, for the tests that play one: a forked child that drops to uid and gid
// 65534 (tests that need it skip, with a message, when not run as root), a listener of that
// account, and a process whose socket diagnostics are refused (a container or seccomp policy that
// refuses socket(AF_NETLINK, ..., NETLINK_SOCK_DIAG)). Tests only.
//
//   SKIP_UNLESS_ROOT();
//   kestest::their_listener theirs(port);   // a child of uid 65534, not listening yet
//   ASSERT_TRUE(theirs.listen());           // on 127.0.0.1:port from now on
//   auto [accepted, bytes] = theirs.took();
#pragma once
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "wait_until.h"

namespace kestest {

constexpr uint32_t kNobody = 65534;

// In a test body: skips it unless this process may take another account.
#define SKIP_UNLESS_ROOT()                                                       \
  do {                                                                           \
    if (::geteuid() != 0) {                                                      \
      GTEST_SKIP() << "needs root: the test plays another local account";        \
    }                                                                            \
  } while (0)

// In a forked child: becomes the other account. Only system calls.
inline bool become_nobody() { return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

// From now on no thread of this process (nor a child it makes) can open a socket-diagnostics
// netlink socket: socket() fails with EPERM, as under a policy that refuses them. For a test run
// in a process of its own (kestest::RunInOwnProcess): it cannot be undone.
inline bool refuse_socket_diagnostics() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) return false;
  int probe = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return errno == EPERM;
}

// A listener of another user on a loopback port, in a child of uid 65534 that does only what it
// is told (listen), accepts whatever comes meanwhile and counts what it reads.
class their_listener {
 public:
  explicit their_listener(uint16_t port) {
    if (::pipe2(m_told, O_CLOEXEC) != 0 || ::pipe2(m_tells, O_CLOEXEC) != 0) return;
    m_child = ::fork();
    if (m_child == 0) serve(port);  // never returns
    ::close(m_told[0]);
    ::close(m_tells[1]);
  }
  ~their_listener() {
    if (m_child > 0) {
      ::close(m_told[1]);
      ::waitpid(m_child, nullptr, 0);
    }
    ::close(m_tells[0]);
  }
  // Listens on the port now; false when it could not.
  bool listen() {
    char c = 'L', done = 0;
    return m_child > 0 && ::write(m_told[1], &c, 1) == 1 && read_reply(&done, 1) && done == 1;
  }
  // What it took until now: connections accepted and bytes read from them.
  std::pair<uint32_t, uint32_t> took() {
    char c = 'T';
    uint32_t counts[2] = {~0u, ~0u};
    if (m_child <= 0 || ::write(m_told[1], &c, 1) != 1 || !read_reply(counts, sizeof counts)) return {~0u, ~0u};
    return {counts[0], counts[1]};
  }

 private:
  bool read_reply(void* out, size_t size) {
    pollfd p{m_tells[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(kestest::kWaitCeiling.count())) > 0 &&
           ::read(m_tells[0], out, size) == static_cast<ssize_t>(size);
  }
  // The child: only system calls (the parent has threads).
  [[noreturn]] void serve(uint16_t port) {
    ::close(m_told[1]);
    ::close(m_tells[0]);
    pollfd fds[34];
    int n = 1;
    fds[0] = {m_told[0], POLLIN, 0};
    uint32_t counts[2] = {0, 0};
    bool nobody = become_nobody();
    for (;;) {
      for (int i = 0; i < n; ++i) fds[i].revents = 0;
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
      if (fds[0].revents) {
        char c;
        if (::read(m_told[0], &c, 1) != 1) ::_exit(0);
        if (c == 'T') {
          (void)!::write(m_tells[1], counts, sizeof counts);
        } else if (c == 'L') {
          int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          int one = 1;
          ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(port);
          char done = nobody && ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 16) == 0;
          if (done) fds[n++] = {l, POLLIN, 0};
          (void)!::write(m_tells[1], &done, 1);
        }
      }
      for (int i = 1; i < n; ++i) {
        if (!fds[i].revents) continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
        if (listening) {
          int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0 && n < 34) {
            fds[n++] = {c, POLLIN, 0};
            ++counts[0];
          }
          continue;
        }
        char buf[4096];
        ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (got > 0) {
          counts[1] += static_cast<uint32_t>(got);
        } else {
          ::close(fds[i].fd);
          fds[i] = fds[--n];
          --i;
        }
      }
    }
  }

  pid_t m_child = -1;
  int m_told[2] = {-1, -1};   // to the child
  int m_tells[2] = {-1, -1};  // from the child
};

}  // namespace kestest
