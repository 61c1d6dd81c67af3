// acc_demo plays the client of an accelerated game: it loads Dravik.dll (engine mode, the game's
// configuration in the engine's script), initialises it, sends the game info and starts the
// acceleration, waits for status 2, then runs game.exe and Debian's curl with nfhook.so
// preloaded and prints what they got, the flow bytes, the domains and what the acceleration
// server was asked to do; it stops, releases and prints the engine's journal.
//   acc_demo [program folder, default: its own]
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accel_server.h"
#include "dns_responder.h"
#include "nfapi_control.h"

namespace {

namespace fs = std::filesystem;

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<std::string> g_status;

void on_event(int32_t id, const char* text) {
  if (id != 3) return;
  std::lock_guard guard(g_lock);
  g_status.push_back(text ? text : "");
  g_changed.notify_all();
}

std::string run(const std::vector<std::string>& argv, const std::string& root, const std::string& preload) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root, "KESTRUN_PLATFORM_ROOT=" + root,
                                  "LD_PRELOAD=" + preload};
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return text;
}

// game.exe --serve as the UDP echo and HTTP sink; its first line ("serve tcp=.. udp=.. http=..").
std::string start_sink(const std::string& game, pid_t& pid, int& in) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  const char* argv[] = {game.c_str(), "--serve", nullptr};
  char* envp[] = {nullptr};
  int rc = posix_spawn(&pid, game.c_str(), &actions, nullptr, const_cast<char**>(argv), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(to[0]);
  close(from[1]);
  in = to[1];
  std::string line;
  char c;
  pollfd p{from[0], POLLIN, 0};
  while (rc == 0 && poll(&p, 1, 10000) > 0 && read(from[0], &c, 1) == 1 && c != '\n') line += c;
  close(from[0]);
  return line;
}

int port_of(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size() + 1);
}

void indent(const std::string& text) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) std::printf("    %s\n", l.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string bin = argc > 1 ? argv[1] : fs::canonical("/proc/self/exe").parent_path().string();
  std::string root = fs::temp_directory_path() / ("acc_demo_" + std::to_string(getpid()));
  fs::create_directories(root + "/C/Windows/System32/drivers/etc");
  std::ofstream(root + "/C/Windows/System32/drivers/etc/hosts") << "127.0.0.1 localhost\n";
  setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);

  // The game's servers behind the virtual network, the machine's DNS server and the
  // acceleration server stand-in.
  accel_sim::echo_server echo;
  echo.start();
  pid_t sink_pid = 0;
  int sink_in = -1;
  std::string sink = start_sink(bin + "/game.exe", sink_pid, sink_in);
  int http = port_of(sink, "http");
  int udp = port_of(sink, "udp");
  dns_sim::dns_responder dns;
  dns.add_a("relay.example", "198.51.100.9");
  dns.start();
  nfapi::control::reset();
  nfapi::control::add_route("198.51.100.7:7000", "127.0.0.1:" + std::to_string(echo.port()));
  nfapi::control::add_route("198.51.100.7:7001", "127.0.0.1:" + std::to_string(udp));
  nfapi::control::add_route("198.51.100.7:" + std::to_string(http), "127.0.0.1:" + std::to_string(http));
  nfapi::control::add_route("198.51.100.7", "127.0.0.1");
  nfapi::control::add_route("198.51.100.53:53", "127.0.0.1:" + std::to_string(dns.port()));
  accel_sim::options o;
  o.user = "player";
  o.password = "1234567890123456";
  o.udp_relay = true;
  o.dns_port = dns.port();
  o.routes = nfapi::control::route_table();
  accel_sim::accel_server server(o);
  server.start();
  std::printf("== acc_demo: game servers behind 198.51.100.7, acceleration server on 127.0.0.1:%u\n", server.port());

  // The engine's script: game 1001 accelerated by Pelliton.dll with this configuration.
  std::string cfg = std::string(R"({"servers":[{"tag":"default","server_ip":"127.0.0.1","server_port":)") +
                    std::to_string(server.port()) +
                    R"(,"name":"","password":"","encry":"","band_limited":{"up_limited":0,"down_limited":0}}],)"
                    R"("dns":{"dns_server_ip":"198.51.100.53","dns_server_port":53,"hosts":{"game.example":"198.51.100.7"},)"
                    R"("redirections":{},"port_redirections":{},"nginx":{"http_port":0,"https_port":0,"nginx_domain":[]}},)"
                    R"("ping":{"ping_delay":0,"pings":{"198.51.100.0/24":30}},"pass_ip":[],"proxy_ip":[],"proxy_demian":[],)"
                    R"("check_domain":[{"ip":"198.51.100.7","port":7000}],)"
                    R"("process_rules":[{"name":"game","process":["game.exe","curl"],"service":[],"proxy_protocol":[],)"
                    R"("pass_ip":[],"pass_demain":[],"proxy_demain":[],"default_tag":"default"}],"routers":[]})";
  std::string script = root + "/dravik_script.json";
  std::ofstream(script) << R"({"pelliton": {"1001": {"config": )" << cfg
                        << R"(, "user": "player", "password": "1234567890123456"}}})";
  std::string journal = root + "/dravik_journal.txt";
  setenv("KESTRUN_DRAVIK_SCRIPT", script.c_str(), 1);
  setenv("KESTRUN_DRAVIK_JOURNAL", journal.c_str(), 1);

  void* engine = dlopen((bin + "/Dravik.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!engine) {
    std::printf("cannot load Dravik.dll: %s\n", dlerror());
    return 1;
  }
  auto Init = reinterpret_cast<int32_t (*)(int32_t, void (*)(int32_t, const char*))>(dlsym(engine, "Init"));
  auto SetUserData = reinterpret_cast<int32_t (*)(const char*)>(dlsym(engine, "SetUserData"));
  auto StartAccerate = reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t)>(dlsym(engine, "StartAccerate"));
  auto StopAccerate = reinterpret_cast<int32_t (*)()>(dlsym(engine, "StopAccerate"));
  auto Release = reinterpret_cast<int32_t (*)()>(dlsym(engine, "Release"));
  Init(0, &on_event);
  SetUserData(R"({"cmd":"gameinfo","game_id":1001,"server_id":1})");
  StartAccerate(1001, 0, 1);
  std::string status;
  {
    std::unique_lock guard(g_lock);
    g_changed.wait_for(guard, std::chrono::seconds(30), [] { return !g_status.empty(); });
    if (!g_status.empty()) status = g_status.front();
  }
  std::printf("engine status: %s\n", status.empty() ? "(none)" : status.c_str());
  int rc = 0;
  if (status.rfind("2;", 0) == 0) {
    std::string preload = bin + "/nfhook.so";
    std::printf("\n-- game.exe, hooked: 1 MiB echoed, 10 round trips, UDP, a look-up and a ping (30 ms)\n");
    indent(run({bin + "/game.exe", "--tcp", "198.51.100.7:7000", "--rtt", "10", "--udp", "198.51.100.7:7001",
                "--dns", "game.example", "--ping", "198.51.100.7"},
               root, preload));
    std::string url = "http://game.example:" + std::to_string(http) + "/";
    std::printf("\n-- curl %s, hooked:\n", url.c_str());
    indent(run({"/usr/bin/curl", "-s", "--max-time", "20", url}, root, preload));
    void* pelliton = dlopen((bin + "/Pelliton.dll").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (pelliton) {
      auto flow = reinterpret_cast<void (*)(int64_t*)>(dlsym(pelliton, "get_flow_bytes"));
      auto domains = reinterpret_cast<bool (*)(char*, int)>(dlsym(pelliton, "check_out_domain"));
      int64_t bytes = 0;
      flow(&bytes);
      char text[1024] = {};
      domains(text, sizeof text);
      std::printf("\nflow bytes relayed: %lld\ndomains: %s\n", static_cast<long long>(bytes), text);
      dlclose(pelliton);
    }
    std::printf("\nacceleration server transcript:\n");
    for (const auto& t : server.transcripts())
      std::printf("    link %d: %s %s\n", t.id, t.command == 1 ? "CONNECT" : t.command == 3 ? "UDP ASSOCIATE" : "?",
                  t.dest.c_str());
    std::printf("    UDP datagrams forwarded: %llu\n", static_cast<unsigned long long>(server.udp_stats().forwarded));
  } else {
    rc = 1;
  }
  StopAccerate();
  Release();
  std::printf("\nengine journal:\n");
  std::ifstream in(journal);
  std::ostringstream j;
  j << in.rdbuf();
  indent(j.str());
  if (sink_in >= 0) close(sink_in);
  if (sink_pid > 0) waitpid(sink_pid, nullptr, 0);
  server.stop();
  nfapi::control::reset();
  fs::remove_all(root);
  return rc;
}
