// A helper program a test starts and ends itself: standard output through a pipe read line by
// line with a time-out, ended through a pidfd (never a bare pid), reaped by Wait. Tests only.
//
//   kestest::Child child({HELPER, root, path});
//   std::string line;
//   ASSERT_TRUE(child.ReadLine(&line, 60000));   // "ready"
//   child.Kill(SIGKILL);
//   EXPECT_EQ(child.Wait(60000), 128 + SIGKILL);
//
// Every wait is bounded by the time-out the test gives.
//
// kestest::RunInOwnProcess: a test of a fixture over process-wide objects run in a process of
// its own (see below).
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace kestest {

// Waits up to timeout_ms for the process behind *pidfd to end; once it has, reaps it, closes
// the pidfd (-1), keeps its exit code (or 128 + signal) in *exit and returns it. -1 while it
// still runs; *exit again once the pidfd is gone.
inline int WaitPidfd(int* pidfd, int* exit, int timeout_ms) {
  if (*pidfd < 0) return *exit;
  pollfd p{*pidfd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  siginfo_t info{};
  if (syscall(SYS_waitid, P_PIDFD, *pidfd, &info, WEXITED, nullptr) != 0) return -1;
  close(*pidfd);
  *pidfd = -1;
  *exit = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return *exit;
}

class Child {
 public:
  // argv[0] is the program's path; `env` is added to (empty value: removed from) this process's
  // environment.
  explicit Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v.empty()) vars.erase(k);
      else vars[k] = v;
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, av.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return;
    }
    out_ = fds[0];
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  ~Child() {
    if (pidfd_ >= 0) {
      Kill(SIGKILL);
      Wait(60000);
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pidfd_ >= 0; }
  pid_t pid() const { return pid_; }

  // The next line of its standard output (without the line feed); false when none came within
  // timeout_ms or the output ended.
  bool ReadLine(std::string* line, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{out_, POLLIN, 0};
      if (out_ < 0 || poll(&p, 1, left > 0 ? left : 0) <= 0) return false;  // 0: what is there already
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads lines until one starts with `prefix` (returned in line); false on time-out or end.
  bool ReadLineStarting(const std::string& prefix, std::string* line, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (!ReadLine(line, left > 0 ? left : 0)) return false;
      if (line->rfind(prefix, 0) == 0) return true;
    }
  }

  bool Kill(int sig) { return pidfd_ >= 0 && syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0; }

  // The exit code (or 128 + signal) once it ended within timeout_ms, reaped; -1 otherwise.
  int Wait(int timeout_ms) { return WaitPidfd(&pidfd_, &exit_, timeout_ms); }

 private:
  int pidfd_ = -1;
  int out_ = -1;
  pid_t pid_ = 0;
  int exit_ = -1;
  std::string buffer_;
};

// The count of a kill loop: `full` (the count the behaviour is specified with) when
// $KESTRUN_KILL_LOOPS is "full", that number when it is one, else `ci` (kept small so that a
// 2-core CI machine runs the suite in time).
inline int KillLoops(int ci, int full) {
  const char* v = getenv("KESTRUN_KILL_LOOPS");
  if (v && std::string(v) == "full") return full;
  int n = v ? atoi(v) : 0;
  return n > 0 ? n : ci;
}

// How long a test run in a process of its own may take before it is ended and failed.
inline constexpr int kOwnProcessCeilingMs = 600000;

// For a fixture over process-wide objects that no test can reset (the client's data center and
// UI manager, a loaded engine library): each test needs a process of its own. ctest gives it one
// (a process per test, started with a filter naming just that test); in any other run (the
// program started by hand, or with a wider filter) the test runs again in a child process
// started that way, its output passed on, and its outcome is taken here: a failure there fails
// the test, a pass is reported as skipped ("passed in its own process").
// Returns true when the test ran in a child: the fixture then sets up and tears down nothing.
inline bool RunInOwnProcess() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (GTEST_FLAG_GET(filter) == name) return false;
  Child child({"/proc/self/exe", "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"});
  // Failures here are fatal: the fixture's own set-up did not run, so the body must not either.
  if (!child.started()) {
    [] { FAIL() << "the test's own process did not start"; }();
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOwnProcessCeilingMs);
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  for (std::string line; child.ReadLine(&line, left_ms());) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  int code = child.Wait(left_ms());
  if (code < 0) {
    child.Kill(SIGKILL);
    child.Wait(60000);
    [] { FAIL() << "the test's own process did not end within " << kOwnProcessCeilingMs / 1000 << " s"; }();
  } else if (code != 0) {
    [code] { FAIL() << "the test failed in its own process (exit code " << code << ")"; }();
  } else {
    [] { GTEST_SKIP() << "passed in its own process"; }();
  }
  return true;
}

}  // namespace kestest
