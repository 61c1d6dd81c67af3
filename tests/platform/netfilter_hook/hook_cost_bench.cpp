// What nfhook.so adds to the calls every program makes: run by hand, prints figures, never a
// pass/fail test.
//   build/release/tests/bin/hook_cost_bench [--against OTHER/nfhook.so] [--rounds N, default 5]
// Each round runs this program again, hooked, once per road (no filter; the filter without a rule,
// datagrams to a loopback echo; the filter with its rules, datagrams redirected to its handler's
// answers), with this build's nfhook.so and, with --against, the other one, in alternating order;
// each run times close (of a copy of a UDP socket), dup2 (two UDP sockets in turn onto one number),
// socket + close of a UDP and of a TCP socket, a UDP round trip of 64 bytes, a TCP connect to a
// loopback listener with its accept and both closes, and a new UDP socket's first round trip and
// close. A line per call
// and road: the median over the rounds of each library's nanoseconds per call (each run's least
// over batches of calls), and their ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "probe_process.h"

namespace {

constexpr int kBatch = 50;     // calls timed together
constexpr int kBatches = 100;  // of which the least is taken

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The least over kBatches of the nanoseconds per call of `batch` (kBatch calls), which returns how
// long its calls took: on a busy machine the batch that ran undisturbed tells the calls' own cost.
template <typename F>
double per_call(F batch, int batches = kBatches, int calls = kBatch) {
  double least = 0;
  for (int b = 0; b < batches; ++b) {
    double ns = batch() / calls;
    if (b == 0 || ns < least) least = ns;
  }
  return least;
}

// How long `calls` took.
template <typename F>
double timed(F calls) {
  double t0 = now_ns();
  calls();
  return now_ns() - t0;
}

sockaddr_in address(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::string t = text;
  size_t colon = t.rfind(':');
  a.sin_port = htons(static_cast<uint16_t>(atoi(t.c_str() + colon + 1)));
  inet_pton(AF_INET, t.substr(0, colon).c_str(), &a.sin_addr);
  return a;
}

// The hooked side: one line "<call> <ns per call>" each; the round trip goes to `to` with `ask`.
int measure(const sockaddr_in& to, const std::string& ask) {
  int u = socket(AF_INET, SOCK_DGRAM, 0), v = socket(AF_INET, SOCK_DGRAM, 0);
  char buf[2048] = {};
  std::string payload = ask.empty() ? std::string(64, 'x') : ask;
  auto round_trip = [&] {
    return sendto(u, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(payload.size()) &&
           recv(u, buf, sizeof buf, 0) == 64;
  };
  if (!round_trip()) {
    printf("fail round trip\n");
    return 1;
  }
  printf("close %.0f\n", per_call([&] {
    int copies[kBatch];
    for (int& c : copies) c = dup(u);
    return timed([&] {
      for (int c : copies) close(c);
    });
  }));
  int target = dup(u);
  printf("dup2 %.0f\n", per_call([&] {
    return timed([&] {
      for (int i = 0; i < kBatch; ++i) dup2(i % 2 ? u : v, target);
    });
  }));
  printf("udp-socket-close %.0f\n", per_call([&] {
    return timed([&] {
      for (int i = 0; i < kBatch; ++i) close(socket(AF_INET, SOCK_DGRAM, 0));
    });
  }));
  printf("tcp-socket-close %.0f\n", per_call([&] {
    return timed([&] {
      for (int i = 0; i < kBatch; ++i) close(socket(AF_INET, SOCK_STREAM, 0));
    });
  }));
  bool ok = true;
  printf("udp-round-trip %.0f\n", per_call([&] {
    return timed([&] {
      for (int i = 0; i < kBatch; ++i) ok = round_trip() && ok;
    });
  }));
  // Fewer of the calls that make a connection or an endpoint each: the accepted side ends with a
  // reset, so no connection waits out TIME_WAIT and the runs never run short of ports.
  constexpr int kFewBatches = 20, kFew = 10;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, kFew) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_len) != 0) {
    printf("fail listener\n");
    return 1;
  }
  const linger reset{1, 0};
  auto connect_close = [&] {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    bool made = connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    int a = accept(listener, nullptr, nullptr);
    setsockopt(a, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(a);
    close(c);
    return made && a >= 0;
  };
  auto first_datagram = [&] {
    int w = socket(AF_INET, SOCK_DGRAM, 0);
    bool echoed = sendto(w, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(payload.size()) &&
                  recv(w, buf, sizeof buf, 0) == 64;
    close(w);
    return echoed;
  };
  printf("tcp-connect-close %.0f\n", per_call([&] {
    return timed([&] {
      for (int i = 0; i < kFew; ++i) ok = connect_close() && ok;
    });
  }, kFewBatches, kFew));
  printf("udp-first-datagram %.0f\n", per_call([&] {
    return timed([&] {
      for (int i = 0; i < kFew; ++i) ok = first_datagram() && ok;
    });
  }, kFewBatches, kFew));
  close(listener);
  return ok ? 0 : 1;
}

// An unhooked UDP echo on loopback (a thread of the driver).
struct echo {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  std::thread t;
  echo() {
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    t = std::thread([this] {
      char b[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        sendto(fd, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~echo() {
    shutdown(fd, SHUT_RDWR);
    t.join();
    close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 3 && std::string(argv[1]) == "--measure") return measure(address(argv[2]), argc > 3 ? argv[3] : "");
  std::string self = argv[0], ours = std::string(KESTRUN_TEST_BIN_DIR) + "/nfhook.so", other;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--against") other = argv[i + 1];
    if (std::string(argv[i]) == "--rounds") rounds = atoi(argv[i + 1]);
  }
  echo e;
  char port[16];
  snprintf(port, sizeof port, "%u", ntohs(e.at.sin_port));
  // The roads: a machine root each, with the filter running below it or not.
  hook_test::scratch_folder none_root, plain_root, rules_root;
  hook_test::probe plain_filter, rules_filter;
  if (!plain_filter.start({"--no-rules"}, {plain_root.path(), false, {}, HOOK_FILTER_PROCESS}) ||
      plain_filter.line() != "ready" || !rules_filter.start({}, {rules_root.path(), false, {}, HOOK_FILTER_PROCESS}) ||
      rules_filter.line() != "ready") {
    fprintf(stderr, "the filter did not start\n");
    return 1;
  }
  struct road {
    const char* name;
    std::string root;
    std::vector<std::string> args;
  };
  const std::string loopback = std::string("127.0.0.1:") + port;
  const road roads[] = {{"no filter", none_root.path(), {"--measure", loopback}},
                        {"no rule", plain_root.path(), {"--measure", loopback}},
                        {"redirected", rules_root.path(), {"--measure", "198.51.100.7:7001", "64@7001"}}};
  std::vector<std::string> hooks = {ours};
  if (!other.empty()) hooks.push_back(other);
  std::map<std::string, std::vector<double>> figures;  // "<road>|<call>|<hook>" -> ns per round
  std::vector<std::string> calls;
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < hooks.size(); ++k) {
      const std::string& hook = hooks[(k + static_cast<size_t>(r)) % hooks.size()];  // alternating order
      for (const road& rd : roads) {
        hook_test::probe p;
        if (!p.start(rd.args, {rd.root, false, {"LD_PRELOAD=" + hook}, self})) return 1;
        for (std::string l; !(l = p.line()).empty();) {
          size_t sp = l.rfind(' ');
          if (l.rfind("fail", 0) == 0 || sp == std::string::npos) {
            fprintf(stderr, "%s with %s: %s\n", rd.name, hook.c_str(), l.c_str());
            continue;
          }
          std::string call = l.substr(0, sp);
          if (std::find(calls.begin(), calls.end(), call) == calls.end()) calls.push_back(call);
          figures[std::string(rd.name) + "|" + call + "|" + hook].push_back(atof(l.c_str() + sp + 1));
        }
        p.finish();
      }
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  printf("%-12s %-18s %12s%s\n", "road", "call", "ns (this)", other.empty() ? "" : "  ns (against)   ratio");
  for (const road& rd : roads) {
    for (const std::string& call : calls) {
      double mine = median(figures[std::string(rd.name) + "|" + call + "|" + ours]);
      if (other.empty()) {
        printf("%-12s %-18s %12.0f\n", rd.name, call.c_str(), mine);
      } else {
        double theirs = median(figures[std::string(rd.name) + "|" + call + "|" + other]);
        printf("%-12s %-18s %12.0f %14.0f %7.3f\n", rd.name, call.c_str(), mine, theirs, theirs > 0 ? mine / theirs : 0);
      }
    }
  }
  return 0;
}
