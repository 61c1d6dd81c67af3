// Runs a benchmark again inside a network namespace of its own, as root: its loopback traffic
// meets no other program's, and it has the whole port range to itself. Benchmarks only.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Creates a namespace named after `name` and this process, brings its lo up, widens its
// ephemeral port range (runs of many short connections leave their ports in TIME_WAIT), runs this
// program there as `<self> <inner_flag> <argv[1]...>` (the arguments as they are, never through a
// shell) and deletes the namespace. Returns the inner run's exit code, or -1 with `why` set when
// no namespace could be made (the caller then runs in place, or not at all).
inline int RunInPrivateNetns(const std::string& name, int argc, char** argv, const char* inner_flag,
                             std::string& why) {
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  if (::geteuid() != 0) return why = "not running as root", -1;
  if (!run("command -v ip")) return why = "`ip` is not installed (scripts/setup installs it)", -1;
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return why = "cannot find this program's path", -1;
  std::string ns = name + "_" + std::to_string(::getpid());
  if (!run("ip netns add " + ns)) return why = "`ip netns add` failed (no permission for namespaces?)", -1;
  int rc = -1;
  if (!run("ip netns exec " + ns + " ip link set lo up")) {
    why = "cannot bring up lo inside the namespace";
  } else {
    run("ip netns exec " + ns + " sh -c 'echo 1024 65535 > /proc/sys/net/ipv4/ip_local_port_range'");
    std::vector<const char*> args = {"ip", "netns", "exec", ns.c_str(), self, inner_flag};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execvp("ip", const_cast<char* const*>(args.data()));
      std::_Exit(127);
    }
    int status = 0;
    rc = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  run("ip netns delete " + ns);
  return rc;
}

}  // namespace bench
