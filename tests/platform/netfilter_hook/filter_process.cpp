// The packet filter in a process of its own, for the hook's tests that need the filter to end
// while a hooked program lives on: below $KESTRUN_PLATFORM_ROOT it routes 198.51.100.7 to
// loopback and answers each datagram with one of the size it asks for (sized_replies.h). Prints
// "ready" once hooked programs may talk to it, then ends, as a process ends (its sockets closed by
// the kernel), when its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "nfapi_control.h"
#include "sized_replies.h"

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  nfapi::control::reset();  // opens the hook socket below the machine root
  nfapi::control::add_route("198.51.100.7", "127.0.0.1");
  static hook_test::sized_reply_handler handler;
  if (!hook_test::start_pass_filter(handler, 1)) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("ready\n");
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);  // at once, handler threads and all: the filter goes away as a killed one would
}
