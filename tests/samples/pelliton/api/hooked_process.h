// Runs a real program with nfhook.so preloaded (as CreateProcessW starts a game) and collects
// what it prints. The environment is small and known: no proxy variables, the machine root
// given, the preload set.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace road {

struct run_result {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

inline std::string bin_path(const std::string& name) { return std::string(KESTRUN_TEST_BIN_DIR) + "/" + name; }

// A program started with nfhook.so preloaded, running while the test goes on: its process id is
// known at once (a test may stop or kill it), `finish` waits for its end and collects its output.
struct started_program {
  pid_t pid = 0;
  int out = -1;
  // `root` is the machine root the program sees (the filter's socket lies below it); an empty
  // `preload` runs it unhooked; `env` entries ("NAME=value") join the small known environment.
  bool start(const std::vector<std::string>& argv, const std::string& root,
             const std::string& preload = bin_path("nfhook.so"), const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"PATH=/usr/bin:/bin", "HOME=" + root, "KESTRUN_PLATFORM_ROOT=" + root,
                                    "KESTRUN_HOOK_DNS_TIMEOUT_MS=3000"};
    if (!preload.empty()) all.push_back("LD_PRELOAD=" + preload);
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    out = pipe_ends[0];
    if (rc != 0) {
      pid = 0;
      close(out);
      out = -1;
      return false;
    }
    return true;
  }
  // Reads its output to the end and waits for it.
  run_result finish() {
    run_result r;
    char buf[4096];
    for (;;) {
      ssize_t n = out >= 0 ? read(out, buf, sizeof buf) : 0;
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    if (out >= 0) close(out);
    out = -1;
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = 0;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  ~started_program() { finish(); }
};

// Runs the program to its end (see started_program::start).
inline run_result run_program(const std::vector<std::string>& argv, const std::string& root,
                              const std::string& preload = bin_path("nfhook.so"),
                              const std::vector<std::string>& env = {}) {
  started_program p;
  if (!p.start(argv, root, preload, env)) return {};
  return p.finish();
}

// The line of `out` that starts with `prefix` ("" when none).
inline std::string line_of(const std::string& out, const std::string& prefix) {
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, prefix.size(), prefix) == 0) return out.substr(at, end - at);
    at = end + 1;
  }
  return {};
}

// A program serving until the object goes (its standard input closes then), with its first line.
struct served_program {
  pid_t pid = 0;
  int in = -1;
  std::string first_line;
  bool start(const std::vector<std::string>& argv) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    in = to[1];
    if (rc != 0) {
      pid = 0;
      close(from[0]);
      return false;
    }
    char c;
    pollfd p{from[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(from[0], &c, 1) == 1 && c != '\n') first_line += c;
    close(from[0]);
    return !first_line.empty();
  }
  // The number after "key=" in the first line.
  int value(const std::string& key) const {
    size_t at = first_line.find(key + "=");
    return at == std::string::npos ? 0 : std::stoi(first_line.substr(at + key.size() + 1));
  }
  ~served_program() {
    if (in >= 0) close(in);
    if (pid > 0) {
      int status;
      waitpid(pid, &status, 0);
    }
  }
};

}  // namespace road
