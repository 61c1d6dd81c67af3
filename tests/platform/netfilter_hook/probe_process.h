// hook_probe (or another of the tests' programs) run as a real process for the hook's tests:
// with nfhook.so preloaded (or without, to compare with the kernel), a machine root and extra
// environment; run to its end, or talked to line by line (its standard input and output are
// pipes).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace hook_test {

// A fresh folder below /tmp (the machine root a test's filter and programs meet below), removed
// with all it holds at the end; its path is empty when none could be made.
class scratch_folder {
 public:
  scratch_folder() {
    char tmpl[] = "/tmp/kestrun_hook_XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~scratch_folder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct probe_options {
  std::string root;                  // KESTRUN_PLATFORM_ROOT
  bool hooked = true;                // nfhook.so preloaded
  std::vector<std::string> env = {};  // more NAME=value lines
  std::string program = HOOK_PROBE;   // what runs
};

class probe {
 public:
  probe() = default;
  probe(const probe&) = delete;
  probe& operator=(const probe&) = delete;
  ~probe() {
    if (m_pid > 0) {
      kill(-m_pid, SIGKILL);
      finish();
    }
    for (int f : {m_in, m_out, m_err})
      if (f >= 0) close(f);
  }

  bool start(const std::vector<std::string>& args, const probe_options& o) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "KESTRUN_PLATFORM_ROOT=" + o.root};
    if (o.hooked) env.push_back(std::string("LD_PRELOAD=") + KESTRUN_TEST_BIN_DIR + "/nfhook.so");
    env.insert(env.end(), o.env.begin(), o.env.end());
    std::vector<std::string> argv = {o.program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A group of its own: what it forked ends with it when the test gives up on it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&m_pid, a[0], &actions, &attr, a.data(), e.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    if (rc != 0) m_pid = 0;
    return rc == 0;
  }

  // The next line of its output ("" when none came within `timeout_ms` or it ended).
  std::string line(int timeout_ms = 60000) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
      size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return l;
      }
      int64_t left = deadline - now_ms();
      if (left <= 0) return {};
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[512];
      ssize_t n = read(m_out, b, sizeof b);
      if (n <= 0) return {};
      m_buffer.append(b, static_cast<size_t>(n));
    }
  }

  void say(const std::string& l) { (void)!write(m_in, (l + "\n").data(), l.size() + 1); }

  // Waits for its end (at most `timeout_ms`, then it and what it forked are killed): the exit
  // status (-1 otherwise); the rest of its output in `rest`.
  int finish(std::string* rest = nullptr, int timeout_ms = 60000) {
    if (m_in >= 0) {
      close(m_in);
      m_in = -1;
    }
    std::string out = m_buffer;
    m_buffer.clear();
    int64_t deadline = now_ms() + timeout_ms;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      int64_t left = deadline - now_ms();
      if (left <= 0) {
        if (m_pid > 0) kill(-m_pid, SIGKILL);
        deadline = now_ms() + 60000;  // killed: the pipes close now
        continue;
      }
      pollfd p[2] = {{out_open ? m_out : -1, POLLIN, 0}, {err_open ? m_err : -1, POLLIN, 0}};
      if (poll(p, 2, static_cast<int>(left)) <= 0) continue;
      char b[4096];
      if (p[0].revents) {
        ssize_t n = read(m_out, b, sizeof b);
        if (n > 0) out.append(b, static_cast<size_t>(n));
        else out_open = false;
      }
      if (p[1].revents) {
        ssize_t n = read(m_err, b, sizeof b);
        if (n > 0) m_stderr.append(b, static_cast<size_t>(n));
        else err_open = false;
      }
    }
    int status = 0;
    if (m_pid > 0) waitpid(m_pid, &status, 0);
    m_pid = 0;
    if (rest) *rest = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& stderr_text() const { return m_stderr; }  // after finish
  pid_t pid() const { return m_pid; }

 private:
  static int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }

  pid_t m_pid = 0;
  int m_in = -1, m_out = -1, m_err = -1;
  std::string m_buffer;
  std::string m_stderr;
};

struct probe_result {
  int status = -1;
  pid_t pid = 0;
  std::string out;
  std::string err;
};

// Runs the probe to its end.
inline probe_result run(const std::vector<std::string>& args, const probe_options& o) {
  probe p;
  probe_result r;
  if (!p.start(args, o)) return r;
  r.pid = p.pid();
  r.status = p.finish(&r.out);
  r.err = p.stderr_text();
  return r;
}

// How often `needle` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace hook_test
