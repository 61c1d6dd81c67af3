// Stand-in for the local web-page server: `Haldrum.exe -a <host:port> <folder>` serves the
// files of <folder> (a Windows path of the simulated machine) over plain HTTP on that loopback
// address until SIGTERM or SIGINT.
//
// It appends one line to <machine root>/sim/haldrum.log when it listens:
//   "<pid>|<working folder>|<port bound>|<argument>|<argument>..."
// so a test sees how it was started; port 0 in the address takes a free port, reported there.
// It prints "Haldrum: serving <folder> at http://<host>:<port>/" to standard output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>
#include <windows.h>
#include <win32/codepage.h>
#include <win32/paths.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

void AppendRecord(const std::string& line) {
  std::string folder = win32::MachineRoot() + "/sim";
  mkdir(win32::MachineRoot().c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  int fd = open((folder + "/haldrum.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, folder;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-a" && i + 1 < argc) {
      address = argv[++i];
    } else if (folder.empty()) {
      folder = a;
    }
  }
  size_t colon = address.rfind(':');
  if (address.empty() || folder.empty() || colon == std::string::npos) {
    std::fprintf(stderr, "usage: Haldrum.exe -a <host:port> <folder>\n");
    return 2;
  }
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  if (host != "127.0.0.1" && host != "localhost") {
    std::fprintf(stderr, "Haldrum: only loopback addresses are served\n");
    return 2;
  }
  std::string linux_folder = win32::MapPathA(folder);

  // Signals are taken by a thread of their own, which stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httplib::Server server;
  if (!server.set_mount_point("/", linux_folder)) {
    std::fprintf(stderr, "Haldrum: no folder %s\n", linux_folder.c_str());
    return 1;
  }
  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "Haldrum: cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::thread stopper([&server, set] {
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
  });
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  std::string record = std::to_string(getpid()) + "|" + cwd + "|" + std::to_string(bound);
  for (int i = 1; i < argc; ++i) record += std::string("|") + argv[i];
  AppendRecord(record);
  std::printf("Haldrum: serving %s at http://%s:%d/\n", linux_folder.c_str(), host.c_str(), bound);
  std::fflush(stdout);
  server.listen_after_bind();
  // listen returned: either the signal thread stopped us, or listening failed; wake the thread.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
