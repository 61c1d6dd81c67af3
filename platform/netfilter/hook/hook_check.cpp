// A connect the filter sends to a local service (a loopback address the handler chose and let
// go) is the program's to use only once the filter has seen a socket of its own account take it:
// the listener the handler looked at when it decided may have gone, and another account's may
// hold the port by the time the program connects. So the connect waits until the kernel has made
// the connection (a non-blocking one too: on loopback that is at once, unless the listener is
// overwhelmed), the filter looks at the socket at its far end, and a connection another account's
// socket took, or that nobody can vouch for, is reset before the program has sent a byte on it.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "hook_internal.h"

namespace nfhook {

namespace {

// Resets the connection of `fd` when it is still the socket `name`: it goes back to a socket that
// is connected to nothing, its peer getting a reset.
void refuse(int fd, uint64_t name) {
  REAL(connect);
  if (!holds(fd, name)) return;
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  real_connect(fd, &unspecified, sizeof unspecified);
}

}  // namespace

void before_checked_connect(int fd) {
  REAL(setsockopt);
  // A connect deferred to the first write (TCP_FASTOPEN_CONNECT) would be made only with the
  // program's first bytes, past the look.
  int off = 0;
  real_setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &off, sizeof off);
}

int checked_connect(int fd, uint64_t name, const nfapi::hook::reply& rp, int rc, int err, bool blocking) {
  REAL(getpeername);
  if (rc != 0 && err != EINPROGRESS) {
    errno = err;
    return rc;  // never made: nothing to look at
  }
  if (rc != 0) {
    // Under way: made in a moment on loopback, or it fails (its error stays for SO_ERROR).
    const int64_t until = now_ms() + filter_timeout_ms();
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int64_t left = until - now_ms();
      int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
      if (n > 0) break;
      if (n == 0) {
        refuse(fd, name);
        errno = ETIMEDOUT;
        return -1;
      }
      if (errno != EINTR) break;
    }
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (!holds(fd, name) || real_getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      errno = err;  // failed (the program reads why) or closed meanwhile
      return rc;
    }
  }
  nfapi::hook::request rq;
  nfapi::hook::reply verdict;
  rq.op = nfapi::hook::op_tcp_check;
  rq.id = rp.id;
  rq.socket = name;
  sockaddr_storage local;
  socklen_t llen = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    errno = EBADF;
    return -1;
  }
  to_nf(reinterpret_cast<sockaddr*>(&local), rq.local);
  if (ask(rq, nullptr, 0, verdict, nullptr, {blocking}) != answer::ok || verdict.error != 0) {
    refuse(fd, name);
    errno = ECONNREFUSED;
    return -1;
  }
  errno = err;
  return rc;
}

}  // namespace nfhook
