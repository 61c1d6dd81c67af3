// Reading a TCP stream to its end, and ending one with a reset: what the tests of half-closed
// relays check at either end of a road. Tests only.
#pragma once
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kestest {

// What a read to the end of stream got, and how it ended.
struct stream_end {
  std::vector<uint8_t> data;
  int result = -2;  // 0: clean end of stream; -1: error (in `error`); -2: nothing for 20 s
  int error = 0;
};

// Reads `fd` until its end of stream, an error, or 20 s without a byte.
inline stream_end read_to_end(int fd) {
  stream_end r;
  uint8_t buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.result = n == 0 ? 0 : -1;
      r.error = n == 0 ? 0 : errno;
      return r;
    }
    r.data.insert(r.data.end(), buf, buf + n);
  }
}

// Closes `fd` so that its peer sees a reset, never a clean end.
inline void reset_and_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace kestest
