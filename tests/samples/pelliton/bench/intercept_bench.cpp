// Interception benchmark: what the packet filter and the handler add to a flow.
//   TCP connection set-up p50/p99 and 64-byte UDP round trips: no filter attached; attached, the
//   process has no rule; attached and redirected through the relay engine and the stand-in.
//   tcpConnectRequest decisions per second with 10 rules of 2 services each.
//   The same figures of a real program (game.exe, beside this program): unhooked; hooked with no
//   filter; hooked, no rule (a copy named tool.exe); hooked and redirected.
//
//   intercept_bench --streams N [--mib M]: game.exe starts N threads at once, each connects
//   (blocking), sends M MiB (default 4) and reads their echo; hooked and redirected through the
//   relay engine and the stand-in, then unhooked straight to the echo server. One line per road:
//     streams <hooked|direct> <N> exact <n> failed <n> seconds <s>
//   As root it runs in a network namespace of its own (a loopback whose ports no other program
//   holds, with the whole ephemeral range), else in place. The error output tells, per road, how
//   often the kernel came under TCP memory pressure: every stream's hops keep socket buffers, and
//   past the machine-wide limit (net.ipv4.tcp_mem, not one per namespace) the kernel drops and
//   backs off for seconds. `--tcp-mem "MIN PRESSURE MAX"` (pages) sets that limit for the run and
//   puts the old one back after.
//
//   intercept_bench --churn [S]: game.exe, hooked and redirected, connects and closes from 4
//   threads for S seconds (default 5), then the same with 64 bytes echoed before each close; each
//   with no other TCP connection open and with 10000 idle ones. Each run in a network namespace of
//   its own (as root; else in place), one line per run:
//     hooked connect+close: <n>/s, p99 <ms> (idle <k>)
//     hooked connect+echo 64 B+close: <n>/s, p99 <ms> (idle <k>)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accel_server.h"
#include "config.h"
#include "nf/nfhandle.h"
#include "nfapi_control.h"
#include "private_netns.h"
#include "proxy_api.h"
#include "server_mgr.h"
#include "ustd/logger.h"
#include "win32/services.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct udp_echo {
  int fd = -1;
  uint16_t port = 0;
  std::thread t;
  bool stop = false;
  void start() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~udp_echo() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (t.joinable()) t.detach();
  }
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void connects(const char* label, uint32_t pid, int n) {
  std::vector<double> us;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = clock_type::now();
    auto c = nfapi::control::tcp_connect(pid, "198.51.100.7:7000");
    auto t1 = clock_type::now();
    if (c->fd < 0) {
      ++failed;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::printf("%-28s connect  p50 %8.1f us  p99 %8.1f us  (%d failed)\n", label, pct(us, 0.5), pct(us, 0.99), failed);
}

void round_trips(const char* label, uint32_t pid, int n) {
  auto u = nfapi::control::udp_open(pid);
  std::vector<uint8_t> data(64, 0x5A), got;
  uint8_t source[nfapi::NF_MAX_ADDRESS_LENGTH];
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = clock_type::now();
    if (!u->send("198.51.100.7:7001", data) || !u->receive(got, source, 2000)) continue;
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
  }
  std::printf("%-28s udp rtt  p50 %8.1f us  p99 %8.1f us  (%zu of %d)\n", label, pct(us, 0.5), pct(us, 0.99), us.size(), n);
}

// Runs game.exe (or a copy) with the given arguments; returns what it printed.
std::string run_program(const std::string& exe, const std::string& root, bool hooked,
                        const std::vector<std::string>& args) {
  std::string folder = std::filesystem::canonical("/proc/self/exe").parent_path();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "KESTRUN_PLATFORM_ROOT=" + root};
  if (hooked) env.push_back("LD_PRELOAD=" + folder + "/nfhook.so");
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[1024];
  for (ssize_t k; rc == 0 && (k = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(k));
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return text;
}

// Runs game.exe (or a copy) with the given arguments and prints its timing lines under `label`.
void program(const char* label, const std::string& exe, const std::string& root, bool hooked,
             const std::vector<std::string>& args) {
  std::string text = run_program(exe, root, hooked, args);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::printf("%-28s %s\n", label, text.substr(at, end - at).c_str());
    at = end + 1;
  }
}

// The engine's configuration: ten rules of two services each before the game's rule (every
// decision walks them), one server, the stand-in at `port`.
std::string config_doc(uint16_t port) {
  std::string doc = R"({"servers":[{"tag":"default","server_ip":"127.0.0.1","server_port":)" + std::to_string(port) +
                    R"(,"name":"","password":"","encry":"","band_limited":{"up_limited":0,"down_limited":0}}],)"
                    R"("dns":{"dns_server_ip":"","dns_server_port":0,"hosts":{},"redirections":{},"port_redirections":{},)"
                    R"("nginx":{"http_port":0,"https_port":0,"nginx_domain":[]}},"ping":{"ping_delay":0,"pings":{}},)"
                    R"("pass_ip":[],"proxy_ip":[],"proxy_demian":[],"check_domain":[],"process_rules":[)";
  for (int i = 0; i < 10; ++i) {
    doc += R"({"name":"r)" + std::to_string(i) + R"(","process":["other)" + std::to_string(i) +
           R"(.exe"],"service":["Svc)" + std::to_string(i) + R"(a","Svc)" + std::to_string(i) +
           R"(b"],"proxy_protocol":[],"pass_ip":[],"pass_demain":[],"proxy_demain":[],"default_tag":""},)";
    for (const char* suffix : {"a", "b"}) {
      win32::ServiceRecord r;
      r.name = L"Svc" + std::to_wstring(i) + win32::Utf8ToWide(suffix);
      r.state = SERVICE_RUNNING;
      r.process_id = 7000 + static_cast<DWORD>(i);
      win32::WriteServiceRecord(r);
    }
  }
  doc += R"({"name":"game","process":["game.exe"],"service":[],"proxy_protocol":[],"pass_ip":[],"pass_demain":[],)"
         R"("proxy_demain":[],"default_tag":"default"}],"routers":[]})";
  return doc;
}

void start_engine(uint16_t server_port) {
  proxy_init_ex(false);
  log_instance().output_bits = 0;
  std::string doc = config_doc(server_port);
  set_proxy_cfg(doc.data(), static_cast<int>(doc.size()));
  fresh_token("player", "1234567890123456");
  start_proxy();
}

// One road of the streams mode: game.exe with `streams` threads to `target`, its result line
// rewritten as "streams <road> <N> exact <n> failed <n> seconds <s>"; the kinds of failure, when
// there are any, go to the error output.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A TCP counter of the kernel's for this network namespace (TcpExt in /proc/net/netstat: a line
// of names, then one of values); 0 when there is none.
long long tcp_ext_counter(const std::string& name) {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value)
      if (key == name) return std::atoll(value.c_str());
  }
  return 0;
}

// Sets the machine's TCP memory limit ("MIN PRESSURE MAX", pages) while it lives, and puts the
// old one back after.
class tcp_memory_limit {
 public:
  explicit tcp_memory_limit(const std::string& pages) {
    std::istringstream in(pages);
    long long a = 0, b = 0, c = 0;
    std::string rest;
    if (!(in >> a >> b >> c) || in >> rest || a <= 0 || a > b || b > c) {
      std::fprintf(stderr, "--tcp-mem wants three growing page counts, as \"1000000 2000000 3000000\"\n");
      return;
    }
    std::ifstream old(kPath);
    std::getline(old, m_old);
    if (!write(std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c))) {
      std::fprintf(stderr, "cannot set %s (not root?)\n", kPath);
      m_old.clear();
    }
  }
  ~tcp_memory_limit() {
    if (!m_old.empty()) write(m_old);
  }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/tcp_mem";
  static bool write(const std::string& text) {
    std::ofstream out(kPath);
    out << text << '\n';
    out.flush();
    return static_cast<bool>(out);
  }
  std::string m_old;
};

void streams_road(const char* road, const std::string& game, const std::string& root, bool hooked,
                  const std::string& target, int streams, int mib) {
  double self0 = cpu_seconds(RUSAGE_SELF), children0 = cpu_seconds(RUSAGE_CHILDREN);
  long long pressures0 = tcp_ext_counter("TCPMemoryPressures"), drops0 = tcp_ext_counter("TCPRcvQDrop"),
            timeouts0 = tcp_ext_counter("TCPTimeouts");
  std::string text = run_program(game, root, hooked,
                                 {"--tcp", target, "--streams", std::to_string(streams), "--bytes",
                                  std::to_string(static_cast<uint64_t>(mib) << 20), "--timeout", "30000"});
  int count = 0, exact = 0, failed = streams;
  double seconds = 0;
  size_t at = text.find("streams count=");
  if (at == std::string::npos ||
      std::sscanf(text.c_str() + at, "streams count=%d exact=%d failed=%d seconds=%lf", &count, &exact, &failed,
                  &seconds) != 4) {
    exact = 0;
    failed = streams;
  }
  std::printf("streams %s %d exact %d failed %d seconds %.2f\n", road, streams, exact, failed, seconds);
  std::fflush(stdout);
  std::fprintf(stderr,
               "kernel %s: TCP memory pressure %lld times, %lld segments dropped for want of receive memory, "
               "%lld retransmission time-outs\n",
               road, tcp_ext_counter("TCPMemoryPressures") - pressures0, tcp_ext_counter("TCPRcvQDrop") - drops0,
               tcp_ext_counter("TCPTimeouts") - timeouts0);
  // What the road cost in processor time, a figure a busy machine changes less than the time.
  std::fprintf(stderr, "cpu %s: this process (filter, engine, servers) %.1f s, game.exe %.1f s\n", road,
               cpu_seconds(RUSAGE_SELF) - self0, cpu_seconds(RUSAGE_CHILDREN) - children0);
  if (exact != streams) std::fprintf(stderr, "%s road, game.exe said:\n%s", road, text.c_str());
}

// Descriptors enough for tens of thousands of sockets at once (root may raise the hard limit),
// else every descriptor the process may have.
void raise_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  rlimit wide{std::max<rlim_t>(files.rlim_cur, 65536), std::max<rlim_t>(files.rlim_max, 65536)};
  if (setrlimit(RLIMIT_NOFILE, &wide) == 0) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

// What a real program's connections meet in the streams and churn modes: a fresh machine root, an
// echo server behind 198.51.100.7:7000, the stand-in and the started engine, ended with it.
class echo_road {
 public:
  echo_road() {
    m_root = std::filesystem::temp_directory_path() / ("intercept_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(m_root + "/C/Windows/System32/drivers/etc");
    setenv("KESTRUN_PLATFORM_ROOT", m_root.c_str(), 1);
    m_echo.start();
    nfapi::control::reset();
    nfapi::control::add_route("198.51.100.7:7000", "127.0.0.1:" + std::to_string(m_echo.port()));
    accel_sim::options o;
    o.user = "player";
    o.password = "1234567890123456";
    o.routes = nfapi::control::route_table();
    m_server = std::make_unique<accel_sim::accel_server>(o);
    m_server->start();
    start_engine(m_server->port());
  }
  ~echo_road() {
    stop_proxy();
    proxy_uninit();
    m_server->stop();
    nfapi::control::reset();
    std::filesystem::remove_all(m_root);
  }
  const std::string& root() const { return m_root; }
  uint16_t echo_port() const { return m_echo.port(); }

 private:
  std::string m_root;
  accel_sim::echo_server m_echo;
  std::unique_ptr<accel_sim::accel_server> m_server;
};

std::string game_path() { return std::filesystem::canonical("/proc/self/exe").parent_path() / "game.exe"; }

int streams_mode(int streams, int mib) {
  // Each stream holds a socket in game.exe, and the engine a hook connection, an accepted link,
  // a link to the stand-in, the stand-in's two sides and the echo server's one.
  raise_file_limit();
  echo_road road;
  streams_road("hooked", game_path(), road.root(), true, "198.51.100.7:7000", streams, mib);
  streams_road("direct", game_path(), road.root(), false, "127.0.0.1:" + std::to_string(road.echo_port()), streams, mib);
  return 0;
}

// `count` idle loopback connections: this process holds the connecting ends, a child the accepted
// ones (one process may not have descriptors for both), until it is destroyed.
class idle_connections {
 public:
  explicit idle_connections(int count) {
    if (count <= 0) return;
    int port_pipe[2], hold_pipe[2];
    if (pipe2(port_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(hold_pipe, O_CLOEXEC) != 0) {
      ::close(port_pipe[0]);
      ::close(port_pipe[1]);
      return;
    }
    m_child = ::fork();
    if (m_child == 0) {
      // Only system calls here: the parent has threads.
      ::close(port_pipe[0]);
      ::close(hold_pipe[1]);  // the parent's close of its end is the end of the wait below
      int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      uint16_t port = 0;
      if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 4096) == 0 &&
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = a.sin_port;
      (void)!::write(port_pipe[1], &port, sizeof port);
      for (int i = 0; port && i < count; ++i)
        if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) break;
      char byte;
      while (::read(hold_pipe[0], &byte, 1) > 0) {
      }
      std::_Exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    m_hold = hold_pipe[1];
    uint16_t port = 0;
    bool told = m_child > 0 && ::read(port_pipe[0], &port, sizeof port) == sizeof port && port != 0;
    ::close(port_pipe[0]);
    if (!told) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = port;
    for (int i = 0; i < count; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0) break;
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        break;
      }
      m_fds.push_back(c);
    }
  }
  ~idle_connections() {
    for (int fd : m_fds) ::close(fd);
    if (m_hold >= 0) ::close(m_hold);
    if (m_child > 0) ::waitpid(m_child, nullptr, 0);
  }
  int count() const { return static_cast<int>(m_fds.size()); }

 private:
  std::vector<int> m_fds;
  pid_t m_child = -1;
  int m_hold = -1;
};

// One churn run: the engine, the stand-in and an echo server, `idle` other connections open, and
// game.exe hooked, connecting (and echoing `echo` bytes) and closing from 4 threads for `seconds`.
int churn_run(int idle, int echo, double seconds) {
  raise_file_limit();
  idle_connections others(idle);  // before the engine: the child holds none of its descriptors
  echo_road road;
  std::string text = run_program(game_path(), road.root(), true,
                                 {"--tcp", "198.51.100.7:7000", "--churn", std::to_string(seconds), "--threads", "4",
                                  "--echo", std::to_string(echo)});
  long count = 0, p50 = 0, p99 = 0;
  int failed = 0;
  double took = 0;
  size_t at = text.find("churn count=");
  if (at == std::string::npos || std::sscanf(text.c_str() + at, "churn count=%ld failed=%d seconds=%lf p50_us=%ld p99_us=%ld",
                                             &count, &failed, &took, &p50, &p99) != 5)
    std::fprintf(stderr, "game.exe said:\n%s", text.c_str());
  std::string what = echo > 0 ? "connect+echo " + std::to_string(echo) + " B+close" : std::string("connect+close");
  std::printf("hooked %s: %.0f/s, p99 %.2f ms (idle %d)\n", what.c_str(), took > 0 ? static_cast<double>(count) / took : 0.0,
              static_cast<double>(p99) / 1000.0, others.count());
  std::fflush(stdout);
  if (failed) std::fprintf(stderr, "%d of %ld cycles failed (idle %d, echo %d)\n", failed, count + failed, idle, echo);
  return 0;
}

// Each churn run in a namespace of its own: the ports one run leaves in TIME_WAIT are not the
// next run's, and the idle connections are the only others.
int churn_mode(const char* seconds) {
  for (const char* idle : {"0", "10000"}) {
    for (const char* echo : {"0", "64"}) {
      const char* args[] = {"intercept_bench", "--churn-run", idle, echo, seconds};
      std::string why;
      int rc = bench::RunInPrivateNetns("intercept_bench", 5, const_cast<char**>(args), "--inside-netns", why);
      if (rc < 0) {
        std::fprintf(stderr, "no network namespace (%s): running in place\n", why.c_str());
        churn_run(std::atoi(idle), std::atoi(echo), std::atof(seconds));
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool inside = argc > 1 && std::strcmp(argv[1], "--inside-netns") == 0;
  if (inside) {
    --argc;
    ++argv;
  }
  if (argc > 4 && std::strcmp(argv[1], "--churn-run") == 0)
    return churn_run(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  if (argc > 1 && std::strcmp(argv[1], "--churn") == 0) return churn_mode(argc > 2 ? argv[2] : "5");
  int streams = 0, mib = 4;
  std::string tcp_mem;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--streams") == 0) streams = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--tcp-mem") == 0) tcp_mem = argv[i + 1];
  }
  if (streams > 0) {
    std::optional<tcp_memory_limit> limit;
    if (!inside && !tcp_mem.empty()) limit.emplace(tcp_mem);
    if (!inside) {
      std::string why;
      int rc = bench::RunInPrivateNetns("intercept_bench", argc, argv, "--inside-netns", why);
      if (rc >= 0) return rc;
      std::fprintf(stderr, "no network namespace (%s): running in place\n", why.c_str());
    }
    return streams_mode(streams, std::max(1, mib));
  }
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string root = std::filesystem::temp_directory_path() / ("intercept_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/C/Windows/System32/drivers/etc");
  setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);
  accel_sim::echo_server echo;
  echo.start();
  udp_echo udp;
  udp.start();
  nfapi::control::reset();
  nfapi::control::add_route("198.51.100.7:7000", "127.0.0.1:" + std::to_string(echo.port()));
  nfapi::control::add_route("198.51.100.7:7001", "127.0.0.1:" + std::to_string(udp.port));
  nfapi::control::add_process(1001, L"C:\\Games\\game.exe");
  nfapi::control::add_process(1002, L"C:\\Tools\\tool.exe");
  accel_sim::options o;
  o.user = "player";
  o.password = "1234567890123456";
  o.udp_relay = true;
  o.routes = nfapi::control::route_table();
  accel_sim::accel_server srv(o);
  srv.start();

  connects("no filter", 1001, n);
  round_trips("no filter", 1001, n);

  // A real program: the same flows to loopback, unhooked and hooked with no filter to speak to.
  std::string folder = std::filesystem::canonical("/proc/self/exe").parent_path();
  std::string game = folder + "/game.exe";
  std::string tool = root + "/tool.exe";  // a copy no rule names
  std::filesystem::copy_file(game, tool);
  std::string loop_tcp = "127.0.0.1:" + std::to_string(echo.port());
  std::string loop_udp = "127.0.0.1:" + std::to_string(udp.port);
  std::string count = std::to_string(n);
  std::string nowhere = root + "/no filter";
  std::filesystem::create_directories(nowhere);
  program("game.exe unhooked", game, root, false, {"--tcp", loop_tcp, "--connects", count, "--udp", loop_udp, "--udp-rtt", count});
  program("game.exe hooked, no filter", game, nowhere, true,
          {"--tcp", loop_tcp, "--connects", count, "--udp", loop_udp, "--udp-rtt", count});

  start_engine(srv.port());

  connects("filter, no rule", 1002, n);
  round_trips("filter, no rule", 1002, n);
  connects("filter, redirected", 1001, n / 4);
  round_trips("filter, redirected", 1001, n);
  program("tool.exe hooked, no rule", tool, root, true,
          {"--tcp", "198.51.100.7:7000", "--connects", count, "--udp", "198.51.100.7:7001", "--udp-rtt", count});
  program("game.exe hooked, redirected", game, root, true,
          {"--tcp", "198.51.100.7:7000", "--connects", std::to_string(n / 4), "--udp", "198.51.100.7:7001", "--udp-rtt",
           count});

  // Decisions alone: the handler asked directly, the game's rule found after the 10 others.
  nf_handler h;
  int decisions = std::max(200, n / 4);
  auto t0 = clock_type::now();
  for (int i = 0; i < decisions; ++i) {
    nfapi::NF_TCP_CONN_INFO info{};
    info.processId = 1002;  // no rule: the whole list is walked
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(7000);
    inet_pton(AF_INET, "198.51.100.7", &remote.sin_addr);
    nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&remote), info.remoteAddress);
    h.tcpConnectRequest(static_cast<uint64_t>(i + 1), &info);
  }
  double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::printf("tcpConnectRequest decisions (10 rules x 2 services, no match): %.0f per second\n", decisions / secs);

  stop_proxy();
  proxy_uninit();
  srv.stop();
  nfapi::control::reset();
  std::filesystem::remove_all(root);
  return 0;
}
