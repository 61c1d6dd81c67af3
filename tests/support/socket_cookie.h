// The kernel's name for a socket (SO_COOKIE), as the packet filter hands it to the engine with a
// connection's decision: what a test that plays the filter gives create_tcp. 0 when there is none.
#pragma once
#include <sys/socket.h>

#include <cstdint>

namespace kestest {

inline uint64_t SocketCookie(int fd) {
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return 0;
  return cookie;
}

}  // namespace kestest
