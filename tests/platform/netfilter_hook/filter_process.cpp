// The packet filter in a process of its own, for the hook's tests that need the filter to end
// while a hooked program lives on: below $KESTRUN_PLATFORM_ROOT it routes 198.51.100.7 to
// loopback and answers each datagram with one of the size it asks for (sized_replies.h). Prints
// "ready" once hooked programs may talk to it, then ends, as a process ends (its sockets closed by
// the kernel), when its standard input closes. `--nofile N`: it runs with at most N descriptors;
// `--no-rules`: attached without a rule (datagrams pass the handler by).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "nfapi_control.h"
#include "sized_replies.h"

namespace {

// Tells when the filter's worker thread has started: only then is the filter ready, whatever
// becomes of the process's descriptors after.
class starting_handler : public hook_test::sized_reply_handler {
 public:
  void threadStart() override { m_started.set_value(); }
  void wait_started() { m_started.get_future().wait(); }

 private:
  std::promise<void> m_started;
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::strcmp(argv[1], "--nofile") == 0) {
    rlimit files{};
    files.rlim_cur = files.rlim_max = static_cast<rlim_t>(std::atoi(argv[2]));
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
      std::printf("failed\n");
      return 1;
    }
  }
  const bool rules = !(argc == 2 && std::strcmp(argv[1], "--no-rules") == 0);
  nfapi::control::reset();  // opens the hook socket below the machine root
  nfapi::control::add_route("198.51.100.7", "127.0.0.1");
  static starting_handler handler;
  if (!hook_test::start_pass_filter(handler, 1, rules)) {
    std::printf("failed\n");
    return 1;
  }
  handler.wait_started();
  std::printf("ready\n");
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);  // at once, handler threads and all: the filter goes away as a killed one would
}
