// What the relay benchmarks read about a process: the system calls of a run of a program under
// `strace -f -c` (the whole process, every thread), the descriptors this process holds and its
// context switches.
// Header-only; for benchmarks, which print these figures and never fail on them.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct SyscallCounts {
  long futex = 0;
  long recv_calls = 0;   // recv, recvfrom, recvmsg, recvmmsg, readv
  long failed_recv = 0;  // of those, the ones that returned an error (EAGAIN included)
  long total = 0;        // 0: strace did not run
  int status = 0;        // the wait status of strace
};

// Runs `args` (program first) under strace -f -c with its standard output on /dev/null.
inline SyscallCounts CountSyscalls(const std::vector<std::string>& args) {
  SyscallCounts c;
  char out[] = "/tmp/bench_strace_XXXXXX";
  int fd = ::mkstemp(out);
  if (fd < 0) return c;
  ::close(fd);
  std::vector<std::string> line_args = {"strace", "-f", "-c", "-o", out};
  line_args.insert(line_args.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : line_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execvp("strace", argv.data());
    _exit(127);
  }
  if (pid > 0) ::waitpid(pid, &c.status, 0);
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // "% time seconds usecs/call calls errors syscall"; errors may be empty.
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
    const std::string& name = f.back();
    long calls = std::atol(f[3].c_str());
    long errors = f.size() >= 6 ? std::atol(f[4].c_str()) : 0;
    if (name == "total") {
      c.total = calls;
      continue;
    }
    if (name == "futex") c.futex = calls;
    if (name == "recvmsg" || name == "recvfrom" || name == "recv" || name == "readv" || name == "recvmmsg") {
      c.recv_calls += calls;
      c.failed_recv += errors;
    }
  }
  std::remove(out);
  return c;
}

// Descriptors open in this process right now.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Context switches of every thread of this process so far (voluntary and not), from
// /proc/self/task/*/status: a difference over a phase in which no thread ends counts the
// thread hand-offs of that phase.
inline long ContextSwitches() {
  long total = 0;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
  }
  return total;
}

}  // namespace bench
