// Benchmark of the TCP road over loopback, all with mask 0 and the same upstream (the
// acceleration server stand-in) and the same echo sink:
//   direct     the game connects straight to the sink;
//   upstream   the game speaks SOCKS5 itself to the acceleration server (the floor for any
//              redirector on top of it);
//   ours       the game's connection rewritten by create_tcp, through the listener and socktcp,
//              to the acceleration server, to the sink;
//   redsocks   the standard Linux chain for the same job: Debian's redsocks (transparent redirect
//              to SOCKS5) behind an iptables REDIRECT rule, to the acceleration server, to the sink.
// So that nothing on the machine changes, the program creates a network namespace, runs itself
// inside it (every address on that namespace's loopback, the REDIRECT rule in that namespace's
// nat table, matching only the game sockets of chain 4 by their socket mark) and deletes it. Where
// no namespace can be made (not root, no `ip`, no redsocks or iptables) it says why and measures
// the other chains on the machine's loopback.
// For each: one connection's bulk throughput (MB/s echoed), 64-byte echo round trip p50 and p99,
// connection set-up to the first echoed byte p50, and 1000 connections at once exchanging
// 64-byte echoes (round trips per second, p50 and p99). Figures only; it never fails on them.
// Options (after the positional ones, anywhere):
//   --syscalls [N]  then re-runs itself under strace -c -f for N (2000) 64-byte round trips of
//                   "ours" alone and prints futex calls and failed receives per round trip;
//   --rtt-only N    measures only N round trips (what --syscalls runs under strace);
//   --many N        connections of the many-connection phase (1000; 0 skips it); for ours it
//                   also prints the relay handshake step by step (the engine's connect, the
//                   upstream's accept, greeting, CONNECT, its connect to the sink, its reply,
//                   the first bytes each way), p50/p99 over the connections;
//   --short N       N (10000) short redirected connections one after another (64 bytes echoed,
//                   closed): stalled ones, and the descriptors and link records left behind,
//                   without and with two CPU hogs.
//   --storms N      only this: N storms of --storm-size (2000) redirected connections opened at
//                   once (64 bytes echoed on each, then all closed), the upstream and the sink in
//                   a child process of their own so that only the engine's memory is measured.
//                   After each storm, once the engine holds no link: the time to issue the
//                   connects, the resident size and the heap (in use, and held from the system).
//   --links N[,N...] only this: for each N, N links at once through upstream, ours and redsocks,
//                   each streaming bulk both ways for --seconds S (5) after a second of warm-up,
//                   pumped (with the upstream and the sink) by a child process; per road: links,
//                   seconds, MB/s echoed, the relaying process's CPU ms per GB echoed and its
//                   context switches per MB (ours: this process, where only the engine runs
//                   meanwhile; redsocks: its own), links that moved nothing and links that ended.
//   --half-close [N] only this: N (200) connections at once through ours and through redsocks,
//                   each sending its request to the echo sink, ending its sending side
//                   (shutdown SHUT_WR) and reading the answer to its end; 1 MiB requests, then
//                   100-byte ones. One line per chain and size: "<chain> half-close <size>:
//                   <exact> of <count> exact, <seconds> s" (exact: every byte back, in order,
//                   then a clean end of stream).
//   --stop-mid [N]  only this: N (200) connections through ours reading a long answer and N
//                   uploading, the engine stopped while they are all under way. Two lines: "ours
//                   stop mid-answer: <resets> of <count> reset, <clean> clean ends, the last <ms>
//                   after the stop" (how each game's read ended) and "ours stop mid-upload: far
//                   side <resets> of <count> reset, <clean> clean ends, the last <ms> after the
//                   stop" (how each upload ended at its destination).
//   --early-answer [N] only this: N (100) connections one after another, directly, through ours
//                   and through redsocks, to a destination that answers 555 bytes as soon as a 20 MiB
//                   upload begins and closes without reading the rest (its system resets the
//                   connection right behind the answer); each connection uploads from a thread of
//                   its own while it reads the answer to its end. One line per chain: "<chain>
//                   early answer then reset: <whole> of <count> whole" (whole: the 555 bytes, then
//                   an end of stream or a reset), with how the others ended.
//   --far-end-then-reset [N] only this: N (10) connections at once, directly, through ours and
//                   through redsocks, to a destination that answers 2 MiB on each (what a direct
//                   connection's two systems hold while the program reads nothing), ends its side
//                   and resets it 1 s later (a close with SO_LINGER 0); the program reads nothing
//                   until 2 s after the far side's last reset, then reads each answer to its end.
//                   One line per chain: "<chain> far end then reset: <whole> of <count> whole"
//                   (whole: the 2 MiB in order, then a clean end of stream), with how the others
//                   ended. Directly, the program's own system holds only what it acknowledged
//                   (about 128 KiB while it reads nothing): the far system's reset throws away what
//                   it still held unsent; a relay has taken the answer and passes it on whole.
//   --send-then-reset [N] only this: N (100) connections one after another, directly, through
//                   ours and through redsocks, each sending 100 bytes and closing at once with a
//                   reset (SO_LINGER 0). One line per chain: "<chain> send then reset: <delivered>
//                   of <count> delivered" (delivered: the destination read the 100 bytes, in order,
//                   then the reset), with how the others ended there. Through ours, a connection
//                   whose program reset it before the engine accepted it has no socket left to
//                   vouch for it: nobody's, its bytes reach nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/bench_process.h"
#include "accel_server.h"
#include "config.h"
#include "nfapi.h"
#include "private_netns.h"
#include "process_rule.h"
#include "server.h"
#include "server_mgr.h"
#include "socktcp.h"
#include "ustd/iocp.h"
#include "ustd/pool_detail.h"
#include "ustd/tcp_pool.h"
#include "ustd/logger.h"

namespace {

using clock_type = std::chrono::steady_clock;

double us_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t).count();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool send_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool recv_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 10000) <= 0) return false;  // a stalled chain ends its phase
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  nodelay(fd);
  return fd;
}

// A way to open one game connection to the echo sink; returns a connected socket or -1.
using opener = std::function<int()>;

struct figures {
  double mbps = 0, rtt_p50 = 0, rtt_p99 = 0, setup_p50 = 0;
  // Many connections at once: round trips per second over all of them, and their latency.
  size_t many_open = 0, many_answered = 0;  // opened, and answered at least once
  double many_rps = 0, many_p50 = 0, many_p99 = 0;
  // The same by phase: opening one connection (the redirect decision and the connect), its
  // first round trip (the accept and pairing of a redirected connection, the relay handshake
  // where it is not done yet), the later round trips; and fairness: the fewest and most round
  // trips one connection made.
  double open_p50 = 0, open_p99 = 0, first_p50 = 0, first_p99 = 0, later_p50 = 0, later_p99 = 0;
  uint64_t fewest = 0, most = 0;
  std::string stalled;  // set when the bulk transfer stopped moving
};

constexpr int kStallMs = 10000;  // a bulk transfer with no progress this long is reported, not waited on

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

int g_rtt_only = 0;  // --rtt-only N: only N round trips
// Why a redirected connection could not be opened: refused by create_tcp, or the last errno of
// the game's connect to the rewritten address.
int g_refused = 0;
int g_connect_errno = 0;
int g_many = 1000;   // --many N: connections of the many-connection phase (0: none)

// The redirected connections "ours" opened (in order), and when each asked the engine for its
// relay link: the many-connection phase matches them to the upstream's step times.
struct ours_open {
  uint64_t nf_id = 0;
  clock_type::time_point created;
};
std::vector<ours_open> g_ours_opens;
// Called at the end of the many-connection phase, before its connections close: when the round
// trips started, and when each connection sent its first bytes and had its first answer (the
// epoch: none).
using time_points = std::vector<clock_type::time_point>;
std::function<void(clock_type::time_point, const time_points&, const time_points&)> g_many_report;

// `g_many` connections open at once, each sending 64 bytes and waiting for them to come back,
// again and again for 2 s, all driven by one epoll loop.
void many_connections(const opener& open, figures& f) {
  std::vector<int> fds;
  std::vector<double> opening;
  g_ours_opens.clear();
  for (int i = 0; i < g_many; ++i) {
    auto t = clock_type::now();
    int fd = open();
    if (fd < 0) break;
    opening.push_back(us_since(t));
    fds.push_back(fd);
  }
  f.many_open = fds.size();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<clock_type::time_point> sent(fds.size());
  std::vector<size_t> got(fds.size(), 0);
  std::vector<bool> answered(fds.size(), false);
  std::vector<uint64_t> trips_of(fds.size(), 0);
  std::vector<clock_type::time_point> first_answer(fds.size());
  std::vector<double> rtt, first, later;
  uint8_t msg[64] = {2}, back[64];
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  auto t0 = clock_type::now();
  for (size_t i = 0; i < fds.size(); ++i) {
    sent[i] = clock_type::now();
    send_all(fds[i], msg, sizeof msg);
  }
  const time_points first_sent = sent;
  auto end = t0 + std::chrono::seconds(2);
  uint64_t trips = 0;
  epoll_event events[256];
  while (clock_type::now() < end) {
    int k = ::epoll_wait(ep, events, 256, 1000);
    for (int e = 0; e < k; ++e) {
      size_t i = events[e].data.u64;
      ssize_t r = ::recv(fds[i], back, sizeof back - got[i], 0);
      if (r <= 0) {  // a lost connection drops out of the phase
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        continue;
      }
      got[i] += static_cast<size_t>(r);
      if (got[i] < sizeof back) continue;
      got[i] = 0;
      ++trips;
      double took = us_since(sent[i]);
      if (!answered[i]) first_answer[i] = clock_type::now();
      (answered[i] ? later : first).push_back(took);
      answered[i] = true;
      ++trips_of[i];
      rtt.push_back(took);
      sent[i] = clock_type::now();
      send_all(fds[i], msg, sizeof msg);
    }
  }
  f.many_rps = static_cast<double>(trips) / (us_since(t0) / 1e6);
  f.many_answered = static_cast<size_t>(std::count(answered.begin(), answered.end(), true));
  f.many_p50 = percentile(rtt, 0.50);
  f.many_p99 = percentile(rtt, 0.99);
  f.open_p50 = percentile(opening, 0.50);
  f.open_p99 = percentile(opening, 0.99);
  f.first_p50 = percentile(first, 0.50);
  f.first_p99 = percentile(first, 0.99);
  f.later_p50 = percentile(later, 0.50);
  f.later_p99 = percentile(later, 0.99);
  if (!trips_of.empty()) {
    f.fewest = *std::min_element(trips_of.begin(), trips_of.end());
    f.most = *std::max_element(trips_of.begin(), trips_of.end());
  }
  if (g_many_report) g_many_report(t0, first_sent, first_answer);
  ::close(ep);
  for (int fd : fds) ::close(fd);
}

figures measure(const opener& open, size_t bulk_mib) {
  figures f;
  if (g_rtt_only > 0) {
    int fd = open();
    if (fd < 0) return f;
    uint8_t msg[64] = {1}, back[64];
    for (int i = 0; i < g_rtt_only; ++i)
      if (!send_all(fd, msg, 64) || !recv_all(fd, back, 64)) break;
    ::close(fd);
    return f;
  }
  // Bulk: stream and read back the echo on one connection.
  {
    int fd = open();
    if (fd < 0) return f;
    std::vector<uint8_t> block(64 * 1024, 0x5A), back(64 * 1024);
    size_t total = bulk_mib << 20;
    auto t0 = clock_type::now();
    std::thread writer([&] {
      for (size_t sent = 0; sent < total; sent += block.size())
        if (!send_all(fd, block.data(), block.size())) break;
    });
    size_t got = 0;
    while (got < total) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kStallMs) <= 0) {
        f.stalled = "stalled after " + std::to_string(got >> 20) + " MiB echoed";
        ::shutdown(fd, SHUT_RDWR);  // frees the writer
        break;
      }
      ssize_t r = ::recv(fd, back.data(), back.size(), 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    writer.join();
    if (got == total) f.mbps = static_cast<double>(total) / (us_since(t0));  // bytes per microsecond = MB/s
    ::close(fd);
  }
  // Round trips of 64 bytes.
  {
    int fd = open();
    if (fd < 0) return f;
    uint8_t msg[64] = {1}, back[64];
    std::vector<double> rtt;
    for (int i = 0; i < 2000; ++i) {
      auto t = clock_type::now();
      if (!send_all(fd, msg, 64) || !recv_all(fd, back, 64)) break;
      rtt.push_back(us_since(t));
    }
    f.rtt_p50 = percentile(rtt, 0.50);
    f.rtt_p99 = percentile(rtt, 0.99);
    ::close(fd);
  }
  // Set-up to the first echoed byte.
  {
    std::vector<double> setup;
    for (int i = 0; i < 100; ++i) {
      auto t = clock_type::now();
      int fd = open();
      if (fd < 0) continue;
      uint8_t b = 7;
      if (send_all(fd, &b, 1) && recv_all(fd, &b, 1)) setup.push_back(us_since(t));
      ::close(fd);
    }
    f.setup_p50 = percentile(setup, 0.50);
  }
  if (g_many > 0) many_connections(open, f);
  return f;
}

void print(const char* name, const figures& f) {
  if (!f.stalled.empty()) std::printf("%-9s bulk %s\n", name, f.stalled.c_str());
  std::printf("%-9s bulk %9.1f MB/s   rtt p50 %7.1f us  p99 %7.1f us   setup p50 %7.1f us\n", name, f.mbps, f.rtt_p50,
              f.rtt_p99, f.setup_p50);
  if (f.many_open > 0) {
    std::printf("%-9s %zu connections at once (%zu answered): %9.0f round trips/s   rtt p50 %8.1f us  p99 %8.1f us\n",
                "", f.many_open, f.many_answered, f.many_rps, f.many_p50, f.many_p99);
    std::printf("%-9s   by phase (p50/p99 us): open %.1f/%.1f  first round trip %.1f/%.1f  later %.1f/%.1f;"
                "  round trips per connection %llu..%llu\n",
                "", f.open_p50, f.open_p99, f.first_p50, f.first_p99, f.later_p50, f.later_p99,
                static_cast<unsigned long long>(f.fewest), static_cast<unsigned long long>(f.most));
  }
}


// The relay handshake of each of ours' many connections, step by step: the engine's connect
// (create_tcp), then the upstream's recorded times, matched by the engine's outgoing port; then
// the game's first answer. Gives p50/p99 of each step and how many handshakes were still open
// when the round trips started.
std::string handshake_steps(server_mgr& mgr, accel_sim::accel_server& upstream, clock_type::time_point t0,
                            const time_points& first_sent, const time_points& first_answer) {
  using tp = clock_type::time_point;
  struct mine {
    tp created, sent, answered;
  };
  std::map<uint16_t, mine> by_port;
  for (size_t i = 0; i < g_ours_opens.size() && i < first_answer.size(); ++i) {
    auto link = mgr.tcp_by_nf_id(g_ours_opens[i].nf_id);
    std::string ip;
    uint16_t port = 0;
    if (link && ustd::net::iocp::tcp::TcpPool::instance().local_address(link->outgoing_link(), ip, port))
      by_port[port] = {g_ours_opens[i].created, first_sent[i], first_answer[i]};
  }
  // "reply|sent>data up": from the later of the reply and the game's first send to the upstream
  // passing those bytes on (the engine's part of the first round trip on the way up).
  const char* names[] = {"connect>accept", "accept>greeting", "greeting>method",   "method>CONNECT",
                         "CONNECT>sink",   "sink>reply",      "reply|sent>data up", "up>down",
                         "down>game"};
  constexpr size_t kSteps = sizeof names / sizeof names[0];
  std::vector<double> steps[kSteps];
  std::vector<double> reply_after_start;
  size_t matched = 0, open_at_start = 0;
  auto us = [](tp a, tp b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
  for (const auto& t : upstream.transcripts()) {
    auto it = by_port.find(t.peer_port);
    if (it == by_port.end()) continue;
    const mine m = it->second;
    by_port.erase(it);  // a port is matched once
    ++matched;
    const auto& s = t.times;
    tp points[] = {m.created, s.accepted, s.greeting, s.method_sent, s.request, s.dest_connected,
                   s.reply_sent};
    for (size_t k = 0; k + 1 < sizeof points / sizeof points[0]; ++k)
      if (points[k] != tp{} && points[k + 1] != tp{}) steps[k].push_back(us(points[k], points[k + 1]));
    if (s.reply_sent != tp{}) {
      reply_after_start.push_back(us(t0, s.reply_sent));
      if (s.reply_sent > t0) ++open_at_start;
      if (s.first_up != tp{}) steps[6].push_back(us(std::max(s.reply_sent, m.sent), s.first_up));
    }
    if (s.first_up != tp{} && s.first_down != tp{}) steps[7].push_back(us(s.first_up, s.first_down));
    if (s.first_down != tp{} && m.answered != tp{}) steps[8].push_back(us(s.first_down, m.answered));
  }
  char line[256];
  std::snprintf(line, sizeof line, "%-9s   relay handshake of %zu connections by step (p50/p99 us):", "", matched);
  std::string out = line;
  for (size_t k = 0; k < kSteps; ++k) {
    std::snprintf(line, sizeof line, "%s %s %.0f/%.0f", k % 3 == 0 ? "\n           " : " ", names[k],
                  percentile(steps[k], 0.5), percentile(steps[k], 0.99));
    out += line;
  }
  std::snprintf(line, sizeof line,
                "\n%-9s   %zu handshakes unfinished when the round trips started; reply at start%+.0f/%+.0f us"
                " (p50/p99)\n",
                "", open_at_start, percentile(reply_after_start, 0.5), percentile(reply_after_start, 0.99));
  return out + line;
}

// Runs a command line through the shell; true when it exits 0.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool have(const char* program) { return run(std::string("command -v ") + program + " >/dev/null 2>&1"); }

// The redsocks chain inside the namespace: the REDIRECT rule, the redsocks process and the way a
// game socket of this chain is opened (marked, so the upstream's own connection to the sink is
// never redirected).
constexpr int kGameMark = 0x4;

class redsocks_chain {
 public:
  ~redsocks_chain() { stop(); }
  // Empty on success, else why the chain cannot run.
  std::string start(const std::string& dir, uint16_t socks_port) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::close(probe);
    std::string conf = dir + "/redsocks.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return "cannot write " + conf;
    std::fprintf(f,
                 "base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables; }\n"
                 "redsocks { local_ip = 127.0.0.1; local_port = %u; ip = 127.0.0.1; port = %u; type = socks5; }\n",
                 m_port, socks_port);
    std::fclose(f);
    std::string rule = "iptables -t nat -A OUTPUT -p tcp -m mark --mark " + std::to_string(kGameMark) +
                       " -j REDIRECT --to-ports " + std::to_string(m_port);
    if (!run(rule + " 2>&1")) return "iptables could not add the REDIRECT rule (" + rule + ")";
    m_pid = ::fork();
    if (m_pid == 0) {
      // Its log goes to a file beside its configuration, not between the figures.
      std::string log = dir + "/redsocks.log";
      FILE* lf = std::freopen(log.c_str(), "w", stderr);
      (void)lf;
      ::execlp("redsocks", "redsocks", "-c", conf.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    if (m_pid < 0) return "fork failed";
    // Waits until redsocks holds its port (3 s at most). Never by connecting to it: redsocks would
    // take such a connection as redirected to itself and have the upstream connect back to it,
    // which loops.
    for (int i = 0; i < 300; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t = loopback(m_port);
      bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0 && errno == EADDRINUSE;
      ::close(fd);
      if (taken) return "";
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return "redsocks exited at start (status " + std::to_string(status) + ")";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "redsocks did not listen on 127.0.0.1:" + std::to_string(m_port);
  }
  pid_t pid() const { return m_pid; }
  void stop() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  // A game socket to the sink; the kernel sends it to redsocks, which asks the upstream.
  static int open(uint16_t sink_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int mark = kGameMark;
    setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in a = loopback(sink_port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    nodelay(fd);
    return fd;
  }

 private:
  pid_t m_pid = -1;
  uint16_t m_port = 0;
};

// Runs this program inside a namespace of its own with `inner_flag` (the redsocks chain needs
// one, and its tools). Returns the inner exit code, or -1 with `why` set when it cannot.
int run_in_namespace(int argc, char** argv, const char* inner_flag, std::string& why) {
  for (const char* p : {"iptables", "redsocks"})
    if (::geteuid() == 0 && !have(p)) return why = std::string("`") + p + "` is not installed (scripts/setup installs it)", -1;
  return bench::RunInPrivateNetns("tcp_road_bench", argc, argv, inner_flag, why);
}

void ratio_line(const char* against, const figures& o, const figures& x, const figures& up, bool show_added) {
  // Added round trip: over the upstream alone for both ours and the other chain.
  std::printf("ours/%-9s bulk %5.2f  setup p50 %5.2f  rtt p50 %5.2f  p99 %5.2f", against, o.mbps / x.mbps,
              o.setup_p50 / x.setup_p50, o.rtt_p50 / x.rtt_p50, o.rtt_p99 / x.rtt_p99);
  if (o.many_open > 0 && x.many_open > 0)
    std::printf("  many: round trips/s %5.2f  p99 %5.2f", o.many_rps / x.many_rps, o.many_p99 / x.many_p99);
  if (show_added) std::printf("   (added rtt p50 over upstream: ours %+.1f us, %s %+.1f us)", o.rtt_p50 - up.rtt_p50,
                             against, x.rtt_p50 - up.rtt_p50);
  std::printf("\n");
}

// Re-runs this program under strace -c -f for `count` round trips of "ours" alone and prints
// the system calls per round trip (the whole process: engine, upstream and sink stand-ins and
// the game's own calls; one connection set-up included).
void syscall_profile(int count) {
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
  // Already in the namespace (or without one): the inner flag keeps the child where it is.
  bench::SyscallCounts c =
      bench::CountSyscalls({self, "--inside-netns", "0", "ours", "--rtt-only", std::to_string(count)});
  if (c.total == 0) {
    std::printf("system calls: strace did not run (exit status %d)\n", c.status);
    return;
  }
  // The same round trips through the upstream alone: the game's, the upstream's and the sink's
  // own calls, so that what the engine adds can be told apart.
  bench::SyscallCounts u =
      bench::CountSyscalls({self, "--inside-netns", "0", "upstream", "--rtt-only", std::to_string(count)});
  double n = count;
  std::printf("== System calls per 64-byte round trip through ours (strace -c -f, %d round trips, whole process)\n",
              count);
  std::printf("futex %.2f, receive calls %.2f of which failed %.2f, all calls %.2f\n", c.futex / n, c.recv_calls / n,
              c.failed_recv / n, c.total / n);
  if (u.total > 0)
    std::printf("upstream alone: receive calls %.2f of which failed %.2f, all calls %.2f; the engine adds %.2f calls "
                "(%.2f receives)\n",
                u.recv_calls / n, u.failed_recv / n, u.total / n, (c.total - u.total) / n,
                (c.recv_calls - u.recv_calls) / n);
}

// A game connection to 127.0.0.1:dest_port redirected as the filter's handler does it: the
// engine's create_tcp rewrites the destination, the game connects there. -1 when refused
// (counted in g_refused) or when the connect fails (errno in g_connect_errno).
double g_create_us = 0;  // time spent in create_tcp by redirected_connect
int redirected_connect(server_mgr& mgr, const std::shared_ptr<process_rule>& rule, uint64_t nf_id,
                       uint16_t dest_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in remote = loopback(dest_port);
  nfapi::NF_TCP_CONN_INFO info{};
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&local), info.localAddress);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
  uint64_t cookie = 0;  // the socket's name, as the packet filter hands it over
  socklen_t cookie_len = sizeof cookie;
  getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &cookie_len);
  auto asked = clock_type::now();
  bool redirected = mgr.create_tcp(nf_id, info, rule, cookie);
  g_create_us += us_since(asked);
  if (!redirected) {
    ++g_refused;
    ::close(fd);
    return -1;
  }
  sockaddr_in target{};
  int tl = 0;
  nfapi::nf_sockaddr_to_native(info.remoteAddress, reinterpret_cast<sockaddr*>(&target), &tl);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), static_cast<socklen_t>(tl)) != 0) {
    g_connect_errno = errno;
    ::close(fd);
    return -1;
  }
  nodelay(fd);
  return fd;
}

// What the engine still holds of redirected connections: the manager's three maps, the servers'
// links, and the pool's links.
std::array<size_t, 5> engine_records(server_mgr& mgr) {
  size_t by_id = 0, by_link = 0;
  size_t by_port = mgr.tcp_map_sizes(&by_id, &by_link);
  size_t links = 0;
  for (auto& s : mgr.servers()) links += s->tcp_link_count();
  return {by_port, by_id, by_link, links, ustd::net::iocp::tcp::TcpPool::instance().link_count()};
}

// ---------------- half-close ----------------

// The byte at `offset` of connection `conn`'s request (and so of its echo).
inline uint8_t request_byte(size_t conn, size_t offset) {
  return static_cast<uint8_t>(offset * 7 + (offset >> 12) + conn * 13);
}

struct half_close_figures {
  size_t opened = 0, exact = 0;
  double seconds = 0;
};

// `count` connections opened at once; each sends `size` bytes, ends its sending side and reads
// the answer to its end, all driven by one epoll loop. A connection that ends early, with a
// reset, with other bytes, or that makes no progress for the stall limit is not exact.
half_close_figures half_close_round(const opener& open, int count, size_t size) {
  struct conn {
    int fd = -1;
    size_t sent = 0, got = 0;
    bool shut = false, done = false, exact = true;
  };
  half_close_figures f;
  auto t0 = clock_type::now();
  std::vector<conn> conns;
  for (int i = 0; i < count; ++i) {
    int fd = open();
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns.push_back({fd});
  }
  f.opened = conns.size();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::vector<uint8_t> out(64 * 1024), in(64 * 1024);
  size_t left = conns.size();
  auto finish = [&](conn& c, bool exact) {
    c.done = true;
    c.exact = c.exact && exact;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    --left;
  };
  auto last_progress = clock_type::now();
  epoll_event events[256];
  while (left > 0 && us_since(last_progress) < kStallMs * 1000.0) {
    int k = ::epoll_wait(ep, events, 256, 1000);
    for (int e = 0; e < k; ++e) {
      size_t i = events[e].data.u64;
      conn& c = conns[i];
      if (c.done) continue;
      if (!c.shut && (events[e].events & EPOLLOUT)) {
        while (c.sent < size) {
          size_t n = std::min(out.size(), size - c.sent);
          for (size_t j = 0; j < n; ++j) out[j] = request_byte(i, c.sent + j);
          ssize_t w = ::send(c.fd, out.data(), n, MSG_NOSIGNAL);
          if (w <= 0) break;
          c.sent += static_cast<size_t>(w);
          last_progress = clock_type::now();
        }
        if (c.sent == size) {
          ::shutdown(c.fd, SHUT_WR);  // the whole request is out: its end follows
          c.shut = true;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t r = ::recv(c.fd, in.data(), in.size(), 0);
          if (r > 0) {
            for (ssize_t j = 0; j < r && c.exact; ++j)
              c.exact = c.got + static_cast<size_t>(j) < size &&
                        in[static_cast<size_t>(j)] == request_byte(i, c.got + static_cast<size_t>(j));
            c.got += static_cast<size_t>(r);
            last_progress = clock_type::now();
            continue;
          }
          if (r == 0) finish(c, c.shut && c.got == size);
          else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) finish(c, false);
          break;
        }
      }
    }
  }
  for (conn& c : conns)
    if (!c.done) finish(c, false);
  ::close(ep);
  f.seconds = us_since(t0) / 1e6;
  for (const conn& c : conns) f.exact += c.exact ? 1 : 0;
  return f;
}

void half_close_series(const std::vector<std::pair<const char*, opener>>& chains, int count) {
  for (size_t size : {size_t{1} << 20, size_t{100}}) {
    std::string size_text = size >= (1u << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size) + " B";
    for (const auto& [name, open] : chains) {
      half_close_figures f = half_close_round(open, count, size);
      std::printf("%s half-close %s: %zu of %d exact, %.2f s%s\n", name, size_text.c_str(), f.exact, count,
                  f.seconds, f.opened < static_cast<size_t>(count) ? "  (fewer opened than asked)" : "");
    }
  }
}

// ---------------- stop mid-way ----------------

// A listening socket on a loopback port of its own (`type_flags`: SOCK_NONBLOCK, SOCK_CLOEXEC).
int loopback_listener(int type_flags, int backlog, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | type_flags, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The far end of the stop-mid-way mode: a loopback listener whose connections each stream an
// endless answer (`answers`) or take an endless upload, served by one epoll thread until the
// object goes; how each connection ended is counted (a reset, or a clean end of stream).
class far_end {
 public:
  explicit far_end(bool answers) : m_answers(answers) {
    m_listen = loopback_listener(SOCK_NONBLOCK, 1024, m_port);
    m_ep = ::epoll_create1(EPOLL_CLOEXEC);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch(m_listen, EPOLLIN);
    watch(m_stop, EPOLLIN);
    m_thread = std::thread([this] { serve(); });
  }
  ~far_end() {
    uint64_t one = 1;
    ssize_t w = ::write(m_stop, &one, sizeof one);
    (void)w;
    m_thread.join();
    for (auto& [fd, c] : m_conns) ::close(fd);
    ::close(m_listen);
    ::close(m_stop);
    ::close(m_ep);
  }
  uint16_t port() const { return m_port; }
  struct tally {
    size_t connections = 0, ended = 0, resets = 0, clean = 0;
    size_t least_moved = 0;  // the fewest bytes a connection moved
    clock_type::time_point last_end{};  // when the last connection that ended did
  };
  tally count() {
    std::lock_guard lock(m_lock);
    tally t;
    t.connections = m_conns.size();
    t.least_moved = m_conns.empty() ? 0 : SIZE_MAX;
    for (const auto& [fd, c] : m_conns) {
      t.ended += c.ended;
      t.resets += c.reset;
      t.clean += c.ended && !c.reset;
      t.least_moved = std::min(t.least_moved, c.moved);
      if (c.ended) t.last_end = std::max(t.last_end, c.ended_at);
    }
    return t;
  }

 private:
  struct conn {
    size_t moved = 0;
    bool ended = false, reset = false;
    clock_type::time_point ended_at{};
  };
  void watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
  }
  void end(int fd, conn& c, bool reset) {
    c.ended = true;
    c.reset = reset;
    c.ended_at = clock_type::now();
    ::epoll_ctl(m_ep, EPOLL_CTL_DEL, fd, nullptr);
  }
  void serve() {
    std::vector<uint8_t> block(64 * 1024, 0x5A);
    epoll_event events[256];
    for (;;) {
      int k = ::epoll_wait(m_ep, events, 256, -1);
      for (int e = 0; e < k; ++e) {
        int fd = events[e].data.fd;
        if (fd == m_stop) return;
        std::lock_guard lock(m_lock);
        if (fd == m_listen) {
          for (int c; (c = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            m_conns[c] = conn{};
            watch(c, (m_answers ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLET);
          }
          continue;
        }
        conn& c = m_conns[fd];
        if (c.ended) continue;
        if (m_answers) {
          for (;;) {
            ssize_t w = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (w > 0) {
              c.moved += static_cast<size_t>(w);
              continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end(fd, c, true);
            break;
          }
          // The client's end of stream: what the answer goes to has taken it for a whole one.
          if (!c.ended && (events[e].events & EPOLLRDHUP)) {
            char byte;
            ssize_t r = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            if (r == 0) end(fd, c, false);
            else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) end(fd, c, true);
          }
        } else {
          for (;;) {
            ssize_t r = ::recv(fd, block.data(), block.size(), 0);
            if (r > 0) {
              c.moved += static_cast<size_t>(r);
              continue;
            }
            if (r == 0) end(fd, c, false);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end(fd, c, true);
            break;
          }
        }
      }
    }
  }

  const bool m_answers;
  int m_listen = -1, m_ep = -1, m_stop = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_lock;
  std::map<int, conn> m_conns;
};

// `count` connections reading an endless answer and `count` uploading, all through ours, driven
// by one epoll loop; once each has moved a MiB (or kStallMs passed), `stop` ends the engine. Then
// how each game's read ended, and how each upload ended at its destination.
void stop_mid_way(const std::function<int(uint16_t)>& open, const std::function<void()>& stop, int count) {
  far_end answers(true), uploads(false);
  struct game {
    int fd = -1;
    bool reads = false;
    size_t moved = 0;
    bool ended = false, reset = false;
    clock_type::time_point ended_at{};
  };
  std::vector<game> games;
  for (int i = 0; i < 2 * count; ++i) {
    bool reads = i < count;
    int fd = open(reads ? answers.port() : uploads.port());
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    games.push_back({fd, reads});
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < games.size(); ++i) {
    epoll_event ev{};
    ev.events = (games[i].reads ? EPOLLIN : EPOLLOUT) | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, games[i].fd, &ev);
  }
  auto end = [&](game& g, bool reset) {
    g.ended = true;
    g.reset = reset;
    g.ended_at = clock_type::now();
    ::epoll_ctl(ep, EPOLL_CTL_DEL, g.fd, nullptr);
  };
  std::vector<uint8_t> block(64 * 1024, 0x3C);
  bool stopped = false;
  auto t0 = clock_type::now();
  clock_type::time_point stopped_at{};
  auto last_end = t0;
  epoll_event events[256];
  for (;;) {
    size_t readers_under = 0, open_games = 0;
    for (const game& g : games) {
      readers_under += g.reads && g.moved < (1u << 20);
      open_games += !g.ended;
    }
    if (!stopped && ((readers_under == 0 && uploads.count().least_moved >= (1u << 20) &&
                      uploads.count().connections >= games.size() - static_cast<size_t>(count)) ||
                     us_since(t0) > kStallMs * 1000.0)) {
      stopped_at = clock_type::now();
      stop();
      stopped = true;
      last_end = clock_type::now();
    }
    far_end::tally far = uploads.count();
    if (stopped && ((open_games == 0 && far.ended == far.connections) || us_since(last_end) > kStallMs * 1000.0)) break;
    int k = ::epoll_wait(ep, events, 256, 100);
    for (int e = 0; e < k; ++e) {
      game& g = games[events[e].data.u64];
      if (g.ended) continue;
      if (g.reads) {
        for (;;) {
          ssize_t r = ::recv(g.fd, block.data(), block.size(), 0);
          if (r > 0) {
            g.moved += static_cast<size_t>(r);
            continue;
          }
          if (r == 0) end(g, false);
          else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end(g, errno == ECONNRESET);
          break;
        }
      } else {
        for (;;) {
          ssize_t w = ::send(g.fd, block.data(), block.size(), MSG_NOSIGNAL);
          if (w > 0) {
            g.moved += static_cast<size_t>(w);
            continue;
          }
          if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end(g, true);
          break;
        }
      }
      last_end = clock_type::now();
    }
  }
  ::close(ep);
  size_t readers = 0, resets = 0, clean = 0;
  clock_type::time_point last_reader_end{};
  for (const game& g : games) {
    if (!g.reads) continue;
    ++readers;
    resets += g.ended && g.reset;
    clean += g.ended && !g.reset;
    if (g.ended) last_reader_end = std::max(last_reader_end, g.ended_at);
  }
  // How long after the stop the last connection that learned of it did (none: "-").
  auto after_stop = [&](clock_type::time_point t) {
    if (t < stopped_at) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", std::chrono::duration<double, std::milli>(t - stopped_at).count());
    return std::string(text);
  };
  std::printf("ours stop mid-answer: %zu of %zu reset, %zu clean ends, the last %s after the stop\n", resets, readers,
              clean, after_stop(last_reader_end).c_str());
  far_end::tally far = uploads.count();
  std::printf("ours stop mid-upload: far side %zu of %zu reset, %zu clean ends, the last %s after the stop\n",
              far.resets, far.connections, far.clean, after_stop(far.last_end).c_str());
  for (const game& g : games) ::close(g.fd);
}

// ---------------- early answer ----------------

constexpr size_t kEarlyAnswer = 555;
constexpr size_t kEarlyUpload = 20u << 20;

// The destination of the early-answer mode: once a connection's upload begins, it sends
// kEarlyAnswer bytes and closes without reading the rest, one connection at a time.
class early_answerer {
 public:
  early_answerer() {
    m_listen = loopback_listener(SOCK_CLOEXEC, 64, m_port);
    m_thread = std::thread([this] {
      std::vector<uint8_t> answer(kEarlyAnswer);
      for (size_t i = 0; i < answer.size(); ++i) answer[i] = request_byte(0, i);
      char first[4096];
      for (int c; (c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, kStallMs) > 0 && ::recv(c, first, sizeof first, 0) > 0) send_all(c, answer.data(), answer.size());
        ::close(c);  // the upload unread: the system resets the connection
      }
    });
  }
  ~early_answerer() {
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
  }
  uint16_t port() const { return m_port; }

 private:
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
};

// One connection: kEarlyUpload bytes go out from a thread of their own while the answer is read
// to its end. Whole: every byte of the answer, in order, then an end of stream or a reset.
struct early_outcome {
  bool whole = false;
  size_t got = 0;
  const char* end = "stall";
};
early_outcome early_answer_once(int fd, const std::vector<uint8_t>& upload) {
  early_outcome o;
  std::thread writer([&] { send_all(fd, upload.data(), upload.size()); });
  bool pattern = true;
  uint8_t buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kStallMs) <= 0) break;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      for (ssize_t i = 0; i < r; ++i)
        pattern = pattern && o.got + static_cast<size_t>(i) < kEarlyAnswer &&
                  buf[i] == request_byte(0, o.got + static_cast<size_t>(i));
      o.got += static_cast<size_t>(r);
      continue;
    }
    o.end = r == 0 ? "eof" : errno == ECONNRESET || errno == EPIPE ? "reset" : "error";
    break;
  }
  ::shutdown(fd, SHUT_RDWR);  // lets a writer still blocked go
  writer.join();
  o.whole = pattern && o.got == kEarlyAnswer && (std::strcmp(o.end, "eof") == 0 || std::strcmp(o.end, "reset") == 0);
  return o;
}

void early_answer_series(const std::vector<std::pair<const char*, std::function<int(uint16_t)>>>& chains, int count) {
  early_answerer dest;
  std::vector<uint8_t> upload(kEarlyUpload);
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = request_byte(1, i);
  for (const auto& [name, open] : chains) {
    int whole = 0, opened = 0;
    std::map<std::string, int> others;  // how the connections that were not whole ended
    auto t0 = clock_type::now();
    for (int i = 0; i < count; ++i) {
      int fd = open(dest.port());
      if (fd < 0) continue;
      ++opened;
      early_outcome o = early_answer_once(fd, upload);
      ::close(fd);
      if (o.whole) {
        ++whole;
      } else {
        ++others[std::string(o.end) + (o.got == 0 ? " with nothing" : o.got < kEarlyAnswer ? " short" : "")];
      }
    }
    std::printf("%s early answer then reset: %d of %d whole", name, whole, count);
    for (const auto& [how, n] : others) std::printf("; %d %s", n, how.c_str());
    std::printf("  (%.2f s%s)\n", us_since(t0) / 1e6, opened < count ? ", fewer opened than asked" : "");
  }
}

// ---------------- far end, then reset ----------------

constexpr size_t kLateAnswer = 2u << 20;
constexpr int kEndToResetMs = 1000;
constexpr int kReadAfterResetMs = 2000;

// A loopback listener that serves each connection it accepts on a thread of its own; its end
// joins them all.
class thread_per_connection {
 public:
  explicit thread_per_connection(std::function<void(int)> serve) : m_serve(std::move(serve)) {
    m_listen = loopback_listener(SOCK_CLOEXEC, 256, m_port);
    m_thread = std::thread([this] {
      for (int c; (c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(m_lock);
        m_workers.emplace_back([this, c] { m_serve(c); });
      }
    });
  }
  ~thread_per_connection() {
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(m_lock);
      workers.swap(m_workers);
    }
    for (auto& w : workers) w.join();
  }
  uint16_t port() const { return m_port; }

 private:
  std::function<void(int)> m_serve;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<std::thread> m_workers;
};

// The destination of the far-end-then-reset mode: on each connection it sends kLateAnswer bytes,
// ends its side and resets the connection kEndToResetMs later. Counts the resets it made.
class late_resetter {
 public:
  uint16_t port() const { return m_listener.port(); }
  // Waits up to `ms` for `count` resets in all; true when they came.
  bool wait_resets(int count, int ms) {
    std::unique_lock lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_resets >= count; });
  }

 private:
  void serve(int c) {
    std::vector<uint8_t> answer(kLateAnswer);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = request_byte(0, i);
    // A connection whose answer cannot all be sent within the stall time is reset then.
    timeval stall{kStallMs / 1000, 0};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    if (send_all(c, answer.data(), answer.size())) {
      ::shutdown(c, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(kEndToResetMs));
    }
    linger hard{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(c);
    std::lock_guard lock(m_lock);
    ++m_resets;
    m_cond.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_cond;
  int m_resets = 0;
  thread_per_connection m_listener{[this](int c) { serve(c); }};  // last: it goes first
};

// Reads one connection's answer to its end: "whole" (every byte in order, then the end of stream),
// else how it ended.
std::string read_late_answer(int fd) {
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  bool pattern = true;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kStallMs) <= 0) return "stall after " + std::to_string(got) + " bytes";
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r > 0) {
      for (ssize_t i = 0; i < r && pattern; ++i)
        pattern = got + static_cast<size_t>(i) < kLateAnswer && buf[static_cast<size_t>(i)] == request_byte(0, got + static_cast<size_t>(i));
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0 && pattern && got == kLateAnswer) return "whole";
    const char* end = r == 0 ? "eof" : errno == ECONNRESET || errno == EPIPE ? "reset" : "error";
    return std::string(end) + (pattern ? "" : " out of order") + (got == 0 ? " with nothing" : got < kLateAnswer ? " short" : "");
  }
}

void far_end_then_reset_series(const std::vector<std::pair<const char*, std::function<int(uint16_t)>>>& chains,
                               int count) {
  for (const auto& [name, open] : chains) {
    late_resetter dest;  // its own per chain: its resets are counted per chain
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = open(dest.port());
      if (fd >= 0) fds.push_back(fd);
    }
    auto t0 = clock_type::now();
    bool all_reset = dest.wait_resets(static_cast<int>(fds.size()), 2 * kStallMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(kReadAfterResetMs));
    int whole = 0;
    std::map<std::string, int> others;
    for (int fd : fds) {
      std::string how = read_late_answer(fd);
      if (how == "whole")
        ++whole;
      else
        ++others[how];
      ::close(fd);
    }
    std::printf("%s far end then reset: %d of %d whole", name, whole, count);
    for (const auto& [how, n] : others) std::printf("; %d %s", n, how.c_str());
    std::printf("  (%.2f s%s%s)\n", us_since(t0) / 1e6, static_cast<int>(fds.size()) < count ? ", fewer opened than asked" : "",
                all_reset ? "" : ", the far side had not reset them all when the reads began");
  }
}

// ---------------- send, then reset ----------------

constexpr size_t kResetterBytes = 100;

// The destination of the send-then-reset mode: reads each connection to its end and records how
// it went: "delivered" (the kResetterBytes bytes in order, then a reset), else what it read and
// how it ended.
class reset_reader {
 public:
  uint16_t port() const { return m_listener.port(); }
  // Waits up to `ms` for `count` connections to end; how each ended.
  std::vector<std::string> wait_ends(size_t count, int ms) {
    std::unique_lock lock(m_lock);
    m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_ends.size() >= count; });
    return m_ends;
  }

 private:
  void serve(int c) {
    uint8_t buf[4096];
    size_t got = 0;
    bool pattern = true;
    std::string how;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, kStallMs) <= 0) {
        how = "stall";
        break;
      }
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r > 0) {
        for (ssize_t i = 0; i < r && pattern; ++i)
          pattern = got + static_cast<size_t>(i) < kResetterBytes && buf[i] == request_byte(0, got + static_cast<size_t>(i));
        got += static_cast<size_t>(r);
        continue;
      }
      how = r == 0 ? "end" : errno == ECONNRESET ? "reset" : "error";
      break;
    }
    if (how == "reset" && pattern && got == kResetterBytes)
      how = "delivered";
    else
      how += got == 0 ? " with nothing" : got < kResetterBytes ? " short" : pattern ? "" : " out of order";
    ::close(c);
    std::lock_guard lock(m_lock);
    m_ends.push_back(how);
    m_cond.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_cond;
  std::vector<std::string> m_ends;
  thread_per_connection m_listener{[this](int c) { serve(c); }};  // last: it goes first
};

void send_then_reset_series(const std::vector<std::pair<const char*, std::function<int(uint16_t)>>>& chains,
                            int count) {
  std::vector<uint8_t> bytes(kResetterBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = request_byte(0, i);
  for (const auto& [name, open] : chains) {
    reset_reader dest;
    auto t0 = clock_type::now();
    int opened = 0;
    for (int i = 0; i < count; ++i) {
      int fd = open(dest.port());
      if (fd < 0) continue;
      ++opened;
      send_all(fd, bytes.data(), bytes.size());
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
    }
    std::vector<std::string> ends = dest.wait_ends(static_cast<size_t>(opened), 2 * kStallMs);
    int delivered = 0;
    std::map<std::string, int> others;
    for (const std::string& how : ends) {
      if (how == "delivered")
        ++delivered;
      else
        ++others[how];
    }
    if (ends.size() < static_cast<size_t>(opened)) others["not ended"] = opened - static_cast<int>(ends.size());
    std::printf("%s send then reset: %d of %d delivered", name, delivered, count);
    for (const auto& [how, n] : others) std::printf("; %d %s", n, how.c_str());
    std::printf("  (%.2f s%s)\n", us_since(t0) / 1e6, opened < count ? ", fewer opened than asked" : "");
  }
}

// ---------------- busy links ----------------

// The busy links a child process pumps for the --links mode (pump_links): each link streams
// both ways at once, writes of kPumpWrite bytes while at most kPumpAhead bytes are unanswered.
constexpr size_t kPumpWrite = 32 * 1024;
constexpr size_t kPumpAhead = 128 * 1024;
constexpr int kPumpThreads = 2;
constexpr int kFdsPerMessage = 200;  // descriptors handed over per message (the kernel takes 253)

// The order that precedes the links' descriptors, and the answer once the measured time is over.
struct pump_order {
  uint32_t count = 0, warm_ms = 0, measure_ms = 0;
};
struct pump_result {
  uint64_t echoed = 0;     // bytes read back by the links in the measured time
  uint32_t links = 0;      // links received
  uint32_t idle = 0;       // links that read nothing in the measured time
  uint32_t ended = 0;      // links closed or failed by the road before the end
};

bool send_fds(int ctl, const int* fds, int n) {
  char data = 'F';
  iovec iov{&data, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * static_cast<size_t>(n)));
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(n));
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(n));
  return ::sendmsg(ctl, &m, 0) == 1;
}

// Appends the descriptors of one message to `fds`; false when the control socket ended.
bool recv_fds(int ctl, std::vector<int>& fds) {
  char data;
  iovec iov{&data, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kFdsPerMessage));
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  if (::recvmsg(ctl, &m, MSG_CMSG_CLOEXEC) != 1) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* p = reinterpret_cast<const int*>(CMSG_DATA(c));
    fds.insert(fds.end(), p, p + n);
  }
  return true;
}

// In the child: pumps the links of one order (warm-up, then the measured time) on a few epoll
// threads, tells the parent when the measured time starts ('W') and ends ('E', then a
// pump_result), then closes the links.
void pump_links(int ctl, const pump_order& order, std::vector<int> fds) {
  struct link {
    int fd = -1;
    uint64_t written = 0, read = 0;
    bool ended = false;
    std::atomic<uint64_t> got{0};
  };
  std::vector<link> links(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    links[i].fd = fds[i];
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> echoed{0};
  auto pump = [&](int part) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = static_cast<size_t>(part); i < links.size(); i += kPumpThreads) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, links[i].fd, &ev);
    }
    std::vector<uint8_t> out(kPumpWrite, 0x5A), in(64 * 1024);
    epoll_event events[256];
    while (!stop.load(std::memory_order_relaxed)) {
      int k = ::epoll_wait(ep, events, 256, 50);
      for (int e = 0; e < k; ++e) {
        link& l = links[events[e].data.u64];
        if (l.ended) continue;
        for (;;) {
          ssize_t r = ::recv(l.fd, in.data(), in.size(), 0);
          if (r > 0) {
            l.read += static_cast<uint64_t>(r);
            l.got.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
            echoed.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
            continue;
          }
          if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) l.ended = true;
          if (r < 0 && errno == EINTR) continue;
          break;
        }
        while (!l.ended && l.written - l.read < kPumpAhead) {
          size_t n = std::min<size_t>(kPumpWrite, kPumpAhead - (l.written - l.read));
          ssize_t w = ::send(l.fd, out.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) {
            l.written += static_cast<uint64_t>(w);
            continue;
          }
          if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) l.ended = true;
          if (w < 0 && errno == EINTR) continue;
          break;
        }
        if (l.ended) ::epoll_ctl(ep, EPOLL_CTL_DEL, l.fd, nullptr);
      }
    }
    ::close(ep);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kPumpThreads; ++t) threads.emplace_back(pump, t);
  std::this_thread::sleep_for(std::chrono::milliseconds(order.warm_ms));
  std::vector<uint64_t> got_before(links.size());
  for (size_t i = 0; i < links.size(); ++i) got_before[i] = links[i].got.load(std::memory_order_relaxed);
  uint64_t echoed_before = echoed.load();
  (void)!::send(ctl, "W", 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(order.measure_ms));
  pump_result r;
  r.echoed = echoed.load() - echoed_before;
  (void)!::send(ctl, "E", 1, 0);
  r.links = static_cast<uint32_t>(links.size());
  for (size_t i = 0; i < links.size(); ++i)
    if (links[i].got.load(std::memory_order_relaxed) == got_before[i]) ++r.idle;
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& l : links) r.ended += l.ended ? 1 : 0;
  (void)!::send(ctl, &r, sizeof r, 0);
  for (auto& l : links) ::close(l.fd);
}

// The upstream and the sink in a child process of their own, forked before this process starts
// any thread; the child ends when this object goes (its end of the control socket closes). The
// child also pumps the links this process hands it (pump).
struct peer_process {
  pid_t pid = -1;
  int ctl = -1;  // a datagram-like (SOCK_SEQPACKET) socket to the child
  uint16_t upstream = 0, sink = 0;
  bool start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    std::fflush(stdout);
    pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      accel_sim::echo_server sink;
      accel_sim::accel_server upstream({.mask = 0});
      uint16_t ports[2] = {0, 0};
      if (sink.start() && upstream.start()) {
        ports[0] = upstream.port();
        ports[1] = sink.port();
      }
      (void)!::send(sv[1], ports, sizeof ports, 0);
      pump_order order;
      while (::recv(sv[1], &order, sizeof order, 0) == static_cast<ssize_t>(sizeof order)) {
        std::vector<int> fds;
        while (fds.size() < order.count && recv_fds(sv[1], fds)) {
        }
        pump_links(sv[1], order, std::move(fds));
      }
      upstream.stop();
      sink.stop();
      std::_Exit(0);
    }
    ::close(sv[1]);
    ctl = sv[0];
    uint16_t ports[2] = {0, 0};
    bool ok = pid > 0 && ::recv(ctl, ports, sizeof ports, 0) == static_cast<ssize_t>(sizeof ports);
    upstream = ports[0];
    sink = ports[1];
    return ok && upstream != 0 && sink != 0;
  }
  // Hands `fds` to the child (closed here) and has them pumped: `at_start` and `at_end` run when
  // the measured time starts and ends. False when the child did not answer.
  bool pump(std::vector<int>& fds, int warm_ms, int measure_ms, const std::function<void()>& at_start,
            const std::function<void()>& at_end, pump_result& result) {
    pump_order order{static_cast<uint32_t>(fds.size()), static_cast<uint32_t>(warm_ms),
                     static_cast<uint32_t>(measure_ms)};
    bool ok = ::send(ctl, &order, sizeof order, 0) == static_cast<ssize_t>(sizeof order);
    for (size_t i = 0; ok && i < fds.size(); i += kFdsPerMessage)
      ok = send_fds(ctl, fds.data() + i, static_cast<int>(std::min<size_t>(kFdsPerMessage, fds.size() - i)));
    for (int fd : fds) ::close(fd);
    fds.clear();
    char mark = 0;
    if (!ok || ::recv(ctl, &mark, 1, 0) != 1 || mark != 'W') return false;
    at_start();
    if (::recv(ctl, &mark, 1, 0) != 1 || mark != 'E') return false;
    at_end();
    return ::recv(ctl, &result, sizeof result, 0) == static_cast<ssize_t>(sizeof result);
  }
  ~peer_process() {
    if (ctl >= 0) ::close(ctl);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// CPU time (user and system, every thread) and context switches (voluntary and not, every live
// thread) of process `pid` so far, from /proc.
struct process_usage {
  double cpu_s = 0;
  long switches = 0;
};
process_usage usage_of(pid_t pid) {
  process_usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t name_end = text.rfind(')');
  if (name_end != std::string::npos) {
    // After the name: state (field 3) ... utime (14) and stime (15), in clock ticks.
    std::istringstream in(text.substr(name_end + 1));
    std::string field;
    for (int i = 3; i <= 13; ++i) in >> field;
    unsigned long long utime = 0, stime = 0;
    in >> utime >> stime;
    u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.switches += std::atol(line.c_str() + line.find(':') + 1);
  }
  return u;
}

// The engine of the modes that drive many links: the upstream and sink in a child process, the
// completion pool and a server manager to that upstream, a rule for the redirected connections
// and the pool's link count before any of them. Stopped in the reverse order on leaving.
struct engine_road {
  peer_process peer;
  std::string root;
  std::shared_ptr<server_mgr> mgr;
  std::shared_ptr<process_rule> rule;
  size_t idle_links = 0;
  bool pool_up = false;

  bool start() {
    if (!peer.start()) {
      std::fprintf(stderr, "the upstream and sink process did not start\n");
      return false;
    }
    char tmpl[] = "/tmp/tcp_road_bench_XXXXXX";
    root = mkdtemp(tmpl);
    setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);
    log_instance().output_bits = 0;
    set_relay_mask(0);
    ustd::net::iocp::iocp_init();
    pool_up = true;
    server_config cfg;
    cfg.tag = "default";
    cfg.server_ip = "127.0.0.1";
    cfg.server_port = peer.upstream;
    auto made = std::make_shared<server_mgr>();
    if (!made->init({cfg}, {}, dns_config{})) {
      std::fprintf(stderr, "server manager did not start\n");
      return false;
    }
    mgr = made;
    config_mgr::instance().set_server_mgr(mgr);
    process_rule_config rc;
    rc.name = "bench";
    rule = std::make_shared<process_rule>(rc);
    idle_links = ustd::net::iocp::tcp::TcpPool::instance().link_count();
    return true;
  }
  ~engine_road() {
    if (mgr) {
      config_mgr::instance().set_server_mgr(nullptr);
      mgr->uninit();
      mgr.reset();
    }
    if (pool_up) ustd::net::iocp::iocp_uninit();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

// --links: for each count in `counts`, that many links through each road at once, each streaming
// both ways for `seconds` (after a second of warm-up), pumped by a child process that also holds
// the upstream and the sink; then per road the bytes echoed per second and what the relaying
// process spent per byte: ours is this process (nothing but the engine runs here meanwhile),
// redsocks its own process.
int busy_links(const std::vector<int>& counts, int seconds, bool inside, const std::string& no_ns_why) {
  engine_road engine;
  if (!engine.start()) return 1;
  peer_process& peer = engine.peer;
  server_mgr* mgr = engine.mgr.get();
  const std::shared_ptr<process_rule>& rule = engine.rule;
  const size_t idle_links = engine.idle_links;
  redsocks_chain rs;
  std::string rs_why = inside ? rs.start(engine.root, peer.upstream) : no_ns_why;
  const uint16_t sink_port = peer.sink, upstream_port = peer.upstream;
  uint64_t next_id = 1;
  struct road {
    const char* name;
    opener open;
    pid_t relay;  // the process whose CPU is the road's (0: no relay)
  };
  std::vector<road> roads = {
      {"upstream",
       [&] {
         int fd = dial(upstream_port);
         if (fd < 0) return -1;
         uint8_t greet[3] = {5, 1, 0}, reply[10];
         uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(sink_port >> 8),
                            static_cast<uint8_t>(sink_port)};
         if (!send_all(fd, greet, 3) || !recv_all(fd, reply, 2) || !send_all(fd, req, 10) || !recv_all(fd, reply, 10)) {
           ::close(fd);
           return -1;
         }
         return fd;
       },
       0},
      {"ours", [&] { return redirected_connect(*mgr, rule, next_id++, sink_port); }, ::getpid()},
  };
  if (rs_why.empty()) roads.push_back({"redsocks", [&] { return redsocks_chain::open(sink_port); }, rs.pid()});
  std::printf("Busy links%s: each streams both ways at once (%zu KiB writes, at most %zu KiB unanswered), %d s "
              "measured after 1 s of warm-up\n",
              inside ? " (in a network namespace of its own)" : "", kPumpWrite / 1024, kPumpAhead / 1024, seconds);
  std::printf("relay CPU: ours is this process (the engine alone), redsocks its process; per GB and per MB echoed "
              "(each echoed byte crossed the relay twice, once each way)\n");
  if (!rs_why.empty()) std::printf("redsocks  not measured: %s\n", rs_why.c_str());
  std::printf("%-9s %6s %8s %9s %16s %15s %7s %7s\n", "road", "links", "seconds", "MB/s", "relay CPU ms/GB",
              "switches/MB", "idle", "ended");
  for (int count : counts) {
    for (road& r : roads) {
      std::vector<int> fds;
      for (int i = 0; i < count; ++i) {
        int fd = r.open();
        if (fd >= 0) fds.push_back(fd);
      }
      size_t opened = fds.size();
      process_usage u0, u1;
      clock_type::time_point t0, t1;
      pump_result res;
      bool ok = peer.pump(
          fds, 1000, seconds * 1000,
          [&] {
            t0 = clock_type::now();
            if (r.relay) u0 = usage_of(r.relay);
          },
          [&] {
            if (r.relay) u1 = usage_of(r.relay);
            t1 = clock_type::now();
          },
          res);
      if (!ok) {
        std::printf("%-9s %6d  the pumping process did not answer\n", r.name, count);
        return 1;
      }
      double secs = std::chrono::duration<double>(t1 - t0).count();
      double mb = static_cast<double>(res.echoed) / 1e6;
      char cpu[32] = "-", sw[32] = "-";
      if (r.relay && mb > 0) {
        std::snprintf(cpu, sizeof cpu, "%.0f", (u1.cpu_s - u0.cpu_s) * 1000.0 / (mb / 1000.0));
        std::snprintf(sw, sizeof sw, "%.2f", static_cast<double>(u1.switches - u0.switches) / mb);
      }
      std::printf("%-9s %6zu %8.2f %9.1f %16s %15s %7u %7u%s\n", r.name, opened, secs, mb / secs, cpu, sw, res.idle,
                  res.ended, opened < static_cast<size_t>(count) ? "  (fewer opened than asked)" : "");
      if (r.relay == ::getpid()) {
        // The engine lets go of the closed links before the next road runs (10 s at most).
        for (int i = 0; i < 1000; ++i) {
          auto e = engine_records(*mgr);
          if (e[0] + e[1] + e[2] + e[3] == 0 && e[4] <= idle_links) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
  }
  rs.stop();
  return 0;
}

// ---------------- connection storms ----------------

double resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// `storms` storms of `size` redirected connections opened at once: 64 bytes echoed on each,
// then all closed; after each, once the engine holds no link again (30 s at most), one line of
// figures.
int storm_series(int storms, int size) {
  engine_road engine;
  if (!engine.start()) return 1;
  peer_process& peer = engine.peer;
  server_mgr* mgr = engine.mgr.get();
  const std::shared_ptr<process_rule>& rule = engine.rule;
  const size_t idle_links = engine.idle_links;
  auto print_row = [&](const std::string& what, double issue_s, double create_s, size_t answered, size_t opened,
                       double idle_s) {
    struct mallinfo2 m = mallinfo2();
    std::printf("%-8s %8.2f s %8.2f s %7zu/%-7zu %8.1f %10.1f %12.1f %10.1f %9.2f s\n", what.c_str(), issue_s,
                create_s, answered, opened, resident_mib(), static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20),
                static_cast<double>(m.arena + m.hblkhd) / (1 << 20),
                static_cast<double>(ustd::net::iocp::detail::PageBacked::mapped_bytes()) / (1 << 20), idle_s);
  };
  std::printf("%d storms of %d redirected connections at once through the engine (upstream and sink in a child process)\n",
              storms, size);
  // connects: issuing all of a storm's connects (the game's socket, bind and connect, and the
  // engine's create_tcp); create_tcp: the engine's part of that. Measured 3 s after the engine
  // held no link: RSS; heap: in use; system: what the C library's heap holds from the system;
  // blocks: the pools' 64 KiB records (kept ones). to idle: from the last close to no link left.
  std::printf("%-8s %10s %10s %15s %8s %10s %12s %10s %11s\n", "", "connects", "create_tcp", "echoed/opened",
              "RSS MiB", "heap MiB", "system MiB", "blocks MiB", "to idle");
  print_row("idle", 0, 0, 0, 0, 0);
  uint64_t next_id = 1;
  for (int storm = 1; storm <= storms; ++storm) {
    g_refused = 0;
    g_create_us = 0;
    std::vector<int> fds;
    auto t0 = clock_type::now();
    for (int i = 0; i < size; ++i) {
      int fd = redirected_connect(*mgr, rule, next_id++, peer.sink);
      if (fd >= 0) fds.push_back(fd);
    }
    double issue_s = us_since(t0) / 1e6;
    // 64 bytes out on each, and back (no progress for 10 s ends the wait).
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<size_t> got(fds.size(), 0);
    uint8_t msg[64] = {3}, back[64];
    for (size_t i = 0; i < fds.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
      send_all(fds[i], msg, sizeof msg);
    }
    size_t answered = 0, ended = 0;
    epoll_event events[256];
    while (answered + ended < fds.size()) {
      int k = ::epoll_wait(ep, events, 256, kStallMs);
      if (k <= 0) break;
      for (int e = 0; e < k; ++e) {
        size_t i = events[e].data.u64;
        ssize_t r = ::recv(fds[i], back, sizeof back - got[i], 0);
        if (r <= 0 || (got[i] += static_cast<size_t>(r)) == sizeof back) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
          (r <= 0 ? ended : answered) += 1;
        }
      }
    }
    ::close(ep);
    for (int fd : fds) ::close(fd);
    auto t1 = clock_type::now();
    for (int i = 0; i < 3000; ++i) {
      auto r = engine_records(*mgr);
      if (r[0] + r[1] + r[2] + r[3] == 0 && r[4] <= idle_links) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double idle_s = us_since(t1) / 1e6;
    // An idle engine gives memory back a second or two after its last close.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    print_row("storm " + std::to_string(storm), issue_s, g_create_us / 1e6, answered, fds.size(), idle_s);
  }
  auto r = engine_records(*mgr);
  std::printf("left after the last storm: link records by port %zu, by id %zu, by link %zu, server %zu, pool links %zu "
              "(idle engine: %zu); refused by create_tcp in the last storm: %d\n",
              r[0], r[1], r[2], r[3], r[4], idle_links, g_refused);
  return 0;
}

// `count` short connections through ours, one after another: 64 bytes echoed, then closed.
// A connection whose echo does not come within the stall limit counts as stalled. Afterwards
// the engine gets a moment to finish its closes, and what it still holds is printed. The echo
// sink of this run is its own and stops before the count, so that none of its descriptors (nor
// its loops' epoll and wake-up descriptors) is counted.
void short_connections(const std::function<int(uint16_t)>& ours_to, server_mgr& mgr, int count, int hogs) {
  size_t fds_before = bench::OpenDescriptors();
  accel_sim::echo_server sink;
  if (!sink.start()) return;
  const uint16_t sink_port = sink.port();
  auto ours = [&] { return ours_to(sink_port); };
  std::atomic<bool> stop{false};
  std::vector<std::thread> hog_threads;
  for (int i = 0; i < hogs; ++i)
    hog_threads.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  int stalled = 0, failed = 0;
  g_refused = 0;
  g_connect_errno = 0;
  auto t0 = clock_type::now();
  for (int i = 0; i < count; ++i) {
    int fd = ours();
    if (fd < 0) {
      ++failed;
      continue;
    }
    uint8_t msg[64] = {2}, back[64];
    bool sent = send_all(fd, msg, 64);
    size_t got = 0;
    while (sent && got < 64) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kStallMs) <= 0) break;
      ssize_t r = ::recv(fd, back + got, 64 - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < 64) ++stalled;
    ::close(fd);
  }
  double seconds = us_since(t0) / 1e6;
  stop = true;
  for (auto& t : hog_threads) t.join();
  sink.stop();
  // The engine closes its sides after ours: give it up to 10 s to let go of them.
  auto records = [&] { return engine_records(mgr); };
  for (int i = 0; i < 1000; ++i) {
    auto r = records();
    if (r[0] + r[1] + r[2] + r[3] == 0 && bench::OpenDescriptors() <= fds_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto r = records();
  long fds_left = static_cast<long>(bench::OpenDescriptors()) - static_cast<long>(fds_before);
  std::printf("short x%-6d hogs %d  %6.1f conn/s  stalled %d  failed %d  descriptors left %ld  link records left: "
              "by port %zu, by id %zu, by link %zu, server %zu  (pool links %zu)\n",
              count, hogs, count / seconds, stalled, failed, fds_left, r[0], r[1], r[2], r[3], r[4]);
  if (failed > 0)
    std::printf("          of the failed: %d refused by create_tcp, the others' connect: %s\n", g_refused,
                g_connect_errno ? std::strerror(g_connect_errno) : "-");
}

}  // namespace

int main(int argc, char** argv) {
  const char* kInner = "--inside-netns";
  bool inside = argc > 1 && std::string(argv[1]) == kInner;
  std::string no_ns_why;
  if (!inside) {
    int rc = run_in_namespace(argc, argv, kInner, no_ns_why);
    if (rc >= 0) return rc;
  } else {
    --argc;
    ++argv;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Options anywhere after the program name; the positional arguments keep their places.
  int syscalls = 0, short_count = 0, storms = 0, storm_size = 2000, link_seconds = 5, half_close = 0, stop_mid = 0,
      early_answer = 0, far_end_then_reset = 0, send_then_reset = 0;
  std::vector<int> link_counts;
  {
    std::vector<char*> positional = {argv[0]};
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto number = [&](int fallback) {
        if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) return std::atoi(argv[++i]);
        return fallback;
      };
      if (a == "--syscalls") syscalls = number(2000);
      else if (a == "--rtt-only") g_rtt_only = number(2000);
      else if (a == "--short") short_count = number(10000);
      else if (a == "--storms") storms = number(10);
      else if (a == "--storm-size") storm_size = number(2000);
      else if (a == "--many") g_many = number(1000);
      else if (a == "--links" && i + 1 < argc) {
        std::stringstream list(argv[++i]);
        for (std::string n; std::getline(list, n, ',');) link_counts.push_back(std::atoi(n.c_str()));
      } else if (a == "--seconds") link_seconds = number(5);
      else if (a == "--half-close") half_close = number(200);
      else if (a == "--stop-mid") stop_mid = number(200);
      else if (a == "--early-answer") early_answer = number(100);
      else if (a == "--far-end-then-reset") far_end_then_reset = number(10);
      else if (a == "--send-then-reset") send_then_reset = number(100);
      else positional.push_back(argv[i]);
    }
    positional.push_back(nullptr);
    static std::vector<char*> kept;
    kept = positional;
    argc = static_cast<int>(kept.size()) - 1;
    argv = kept.data();
  }
  if (storms > 0) return storm_series(storms, storm_size);
  if (!link_counts.empty()) return busy_links(link_counts, link_seconds, inside, no_ns_why);
  size_t bulk_mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 256;
  // Optional second argument: the chains to measure, e.g. "ours" or "upstream,ours" (for profiling).
  std::string only = argc > 2 ? argv[2] : "direct,upstream,ours,redsocks";
  auto wanted = [&](const std::string& chain) { return ("," + only + ",").find("," + chain + ",") != std::string::npos; };
  char tmpl[] = "/tmp/tcp_road_bench_XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);
  log_instance().output_bits = 0;
  set_relay_mask(0);
  ustd::net::iocp::iocp_init();

  accel_sim::echo_server sink;
  sink.start();
  accel_sim::accel_server upstream({.mask = 0});
  upstream.start();
  const uint16_t sink_port = sink.port();

  opener direct = [&] { return dial(sink_port); };
  opener socks = [&] {
    int fd = dial(upstream.port());
    if (fd < 0) return -1;
    uint8_t greet[3] = {5, 1, 0}, reply[10];
    uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(sink_port >> 8), static_cast<uint8_t>(sink_port)};
    if (!send_all(fd, greet, 3) || !recv_all(fd, reply, 2) || !send_all(fd, req, 10) || !recv_all(fd, reply, 10)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };

  server_config cfg;
  cfg.tag = "default";
  cfg.server_ip = "127.0.0.1";
  cfg.server_port = upstream.port();
  auto mgr = std::make_shared<server_mgr>();
  if (!mgr->init({cfg}, {}, dns_config{})) {
    std::fprintf(stderr, "server manager did not start\n");
    return 1;
  }
  config_mgr::instance().set_server_mgr(mgr);
  process_rule_config rc;
  rc.name = "bench";
  auto rule = std::make_shared<process_rule>(rc);
  uint64_t next_id = 1;
  auto ours_to = [&](uint16_t dest_port) {
    uint64_t id = next_id++;
    auto created = clock_type::now();
    int fd = redirected_connect(*mgr, rule, id, dest_port);
    if (fd >= 0) g_ours_opens.push_back({id, created});
    return fd;
  };
  opener ours = [&] { return ours_to(sink_port); };

  redsocks_chain rs;
  // Only when asked for: the strace child of --syscalls must not start redsocks or touch iptables.
  std::string rs_why = inside && wanted("redsocks") ? rs.start(root, upstream.port()) : no_ns_why;
  opener redsocks = [&] { return redsocks_chain::open(sink_port); };

  auto stop_all = [&] {
    rs.stop();
    config_mgr::instance().set_server_mgr(nullptr);
    mgr->uninit();
    mgr.reset();
    ustd::net::iocp::iocp_uninit();
    upstream.stop();
    sink.stop();
    std::filesystem::remove_all(root);
  };
  if (stop_mid > 0) {
    std::printf("Engine stopped mid-way over loopback%s, mask 0: %d connections reading an endless answer and %d "
                "uploading, all under way\n",
                inside ? " (in a network namespace of its own)" : "", stop_mid, stop_mid);
    stop_mid_way(ours_to, [&] { mgr->uninit(); }, stop_mid);
    stop_all();
    return 0;
  }
  if (early_answer > 0) {
    std::printf("Early answer over loopback%s, mask 0: %d connections one after another, each uploading %zu MiB "
                "to a destination that answers %zu bytes and closes without reading the rest\n",
                inside ? " (in a network namespace of its own)" : "", early_answer, kEarlyUpload >> 20, kEarlyAnswer);
    std::vector<std::pair<const char*, std::function<int(uint16_t)>>> chains = {{"direct", dial}, {"ours", ours_to}};
    if (rs_why.empty())
      chains.emplace_back("redsocks", redsocks_chain::open);
    else
      std::printf("redsocks  not measured: %s\n", rs_why.c_str());
    early_answer_series(chains, early_answer);
    stop_all();
    return 0;
  }
  if (far_end_then_reset > 0 || send_then_reset > 0) {
    std::vector<std::pair<const char*, std::function<int(uint16_t)>>> chains = {{"direct", dial}, {"ours", ours_to}};
    if (rs_why.empty()) chains.emplace_back("redsocks", redsocks_chain::open);
    if (far_end_then_reset > 0) {
      std::printf("Far end then reset over loopback%s, mask 0: %d connections at once, each answered %zu MiB by a "
                  "destination that ends its side and resets %d ms later; the program reads %d ms after the last "
                  "reset\n",
                  inside ? " (in a network namespace of its own)" : "", far_end_then_reset, kLateAnswer >> 20,
                  kEndToResetMs, kReadAfterResetMs);
      if (!rs_why.empty()) std::printf("redsocks  not measured: %s\n", rs_why.c_str());
      far_end_then_reset_series(chains, far_end_then_reset);
    }
    if (send_then_reset > 0) {
      std::printf("Send then reset over loopback%s, mask 0: %d connections one after another, each sending %zu bytes "
                  "and closing at once with a reset\n",
                  inside ? " (in a network namespace of its own)" : "", send_then_reset, kResetterBytes);
      if (!rs_why.empty()) std::printf("redsocks  not measured: %s\n", rs_why.c_str());
      send_then_reset_series(chains, send_then_reset);
    }
    stop_all();
    return 0;
  }
  if (half_close > 0) {
    std::printf("Half-close over loopback%s, mask 0: %d connections at once, each sends its request to the echo "
                "sink, ends its sending side and reads the answer to its end\n",
                inside ? " (in a network namespace of its own)" : "", half_close);
    std::vector<std::pair<const char*, opener>> chains = {{"ours", ours}};
    if (rs_why.empty())
      chains.emplace_back("redsocks", redsocks);
    else
      std::printf("redsocks  not measured: %s\n", rs_why.c_str());
    half_close_series(chains, half_close);
    auto errs = upstream.errors();
    if (!errs.empty()) std::printf("upstream recorded %zu protocol errors, first: %s\n", errs.size(), errs.front().c_str());
    stop_all();
    return 0;
  }

  std::printf("TCP road over loopback%s, mask 0, bulk %zu MiB\n", inside ? " (in a network namespace of its own)" : "",
              bulk_mib);
  figures d, u, o, r;
  if (wanted("direct")) print("direct", d = measure(direct, bulk_mib));
  if (wanted("upstream")) print("upstream", u = measure(socks, bulk_mib));
  if (wanted("ours")) {
    int before = upstream.connections();
    std::string steps;
    g_many_report = [&](clock_type::time_point t0, const time_points& sent, const time_points& answered) {
      steps = handshake_steps(*mgr, upstream, t0, sent, answered);
    };
    print("ours", o = measure(ours, bulk_mib));
    g_many_report = nullptr;
    std::fputs(steps.c_str(), stdout);
    // What the engine opened at the upstream during this chain, by first request.
    int connects = 0, associates = 0, other = 0, seen = 0;
    for (const auto& t : upstream.transcripts()) {
      if (seen++ < before) continue;
      if (t.command == 1) ++connects;
      else if (t.command == 3 || t.command == 4) ++associates;
      else ++other;
    }
    std::printf("          (the upstream accepted %d connections for this chain: %d CONNECT, %d ASSOCIATE, %d other)\n",
                upstream.connections() - before, connects, associates, other);
  }
  if (!wanted("redsocks")) {
    rs_why = "not asked for";
  } else if (rs_why.empty()) {
    int before = upstream.connections();
    print("redsocks", r = measure(redsocks, bulk_mib));
    std::printf("          (the upstream accepted %d connections for this chain)\n", upstream.connections() - before);
  } else {
    std::printf("redsocks  not measured: %s\n", rs_why.c_str());
  }
  if (short_count > 0) {
    short_connections(ours_to, *mgr, short_count, 0);
    short_connections(ours_to, *mgr, short_count, 2);
  }
  std::printf("\n");
  if (wanted("ours") && g_rtt_only == 0) {
    if (rs_why.empty()) ratio_line("redsocks", o, r, u, wanted("upstream"));
    if (wanted("upstream")) ratio_line("upstream", o, u, u, false);
    if (wanted("direct")) ratio_line("direct", o, d, u, false);
  }
  if (syscalls > 0) syscall_profile(syscalls);
  auto errs = upstream.errors();
  if (!errs.empty()) std::printf("upstream recorded %zu protocol errors, first: %s\n", errs.size(), errs.front().c_str());

  stop_all();
  return 0;
}
