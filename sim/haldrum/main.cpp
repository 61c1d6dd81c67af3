// Stand-in for the local web-page server: `Haldrum.exe -a <host:port> <folder>` serves the
// files of <folder> (a Windows path of the simulated machine) over plain HTTP on that loopback
// address until SIGTERM or SIGINT.
//
// It appends one line to <machine root>/sim/haldrum.log when it listens:
//   "<pid>|<working folder>|<port bound>|<argument>|<argument>..."
// so a test sees how it was started; port 0 in the address takes a free port, reported there.
// It prints "Haldrum: serving <folder> at http://<host>:<port>/" to standard output.
//
// What the client relies on besides the pages:
// - HALDRUM_ADDRESS_FILE (environment; a Windows path): once listening, it writes the address
//   it listens on there ("127.0.0.1:<port>" and a line feed; temporary file and rename, 0600).
// - HALDRUM_CHECK_VALUE (environment): answered as the body of GET "/.haldrum/check", so the
//   client can tell its own server from another program on that address. Without it, 404.
// - It ends when the process that started it ends (it watches its parent through a pidfd), as
//   a program in the client's job would on Windows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <httplib.h>
#include <windows.h>
#include <win32/codepage.h>
#include <win32/paths.h>

#include <cerrno>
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

// Writes the listening address for the client (see above); false when it could not.
bool ReportAddress(const std::string& windowsPath, const std::string& address) {
  const std::string path = win32::MapPath(win32::Utf8ToWide(windowsPath));
  const std::string temporary = path + "." + std::to_string(getpid()) + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = address + "\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) != 0 || !ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// A descriptor that becomes readable when the parent ends; -1 when the parent is gone already
// (or cannot be watched).
int WatchParent() {
  const pid_t parent = getppid();
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
  if (fd >= 0 && getppid() != parent) {  // it ended between the two calls
    close(fd);
    return -1;
  }
  return fd;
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

  const int parent = WatchParent();
  if (parent < 0) {
    std::fprintf(stderr, "Haldrum: the process that started it is gone\n");
    return 1;
  }
  const char* checkValue = getenv("HALDRUM_CHECK_VALUE");
  const std::string check = checkValue ? checkValue : "";
  const char* reportPath = getenv("HALDRUM_ADDRESS_FILE");

  httplib::Server server;
  server.Get("/.haldrum/check", [check](const httplib::Request&, httplib::Response& response) {
    if (check.empty()) {
      response.status = 404;
      return;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(check, "text/plain");
  });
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
  // The parent's end ends it at once: it serves files and has nothing to save.
  std::thread watcher([parent] {
    pollfd p{parent, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    _exit(0);
  });
  watcher.detach();
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  std::string record = std::to_string(getpid()) + "|" + cwd + "|" + std::to_string(bound);
  for (int i = 1; i < argc; ++i) record += std::string("|") + argv[i];
  AppendRecord(record);
  if (reportPath && *reportPath && !ReportAddress(reportPath, host + ":" + std::to_string(bound))) {
    std::fprintf(stderr, "Haldrum: cannot report the address to %s\n", reportPath);
  }
  std::printf("Haldrum: serving %s at http://%s:%d/\n", linux_folder.c_str(), host.c_str(), bound);
  std::fflush(stdout);
  server.listen_after_bind();
  // listen returned: either the signal thread stopped us, or listening failed; wake the thread.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
