// uidriver: one command of the UI test driver to a running program that serves it
// (KESTRUN_UI_DRIVER, see platform/uikit/include/ui/driver_server.h), for scripts:
//   uidriver <socket> <command> [fields...]
// Prints the reply's fields after the first one, tab-separated, and exits 0 when the reply is
// "ok", 1 for "error", 2 when nothing answered within the time-out ($UIDRIVER_TIMEOUT_MS,
// default 120000) or the socket cannot be reached.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: uidriver <socket> <command> [fields...]\n");
    return 2;
  }
  std::string line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) line += '\t';
    for (const char* c = argv[i]; *c; ++c) {
      if (*c == '\t') line += "\\t";
      else if (*c == '\n') line += "\\n";
      else if (*c == '\\') line += "\\\\";
      else line += *c;
    }
  }
  line += '\n';
  const char* t = getenv("UIDRIVER_TIMEOUT_MS");
  int timeout = t && atoi(t) > 0 ? atoi(t) : 120000;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(argv[1]) >= sizeof(addr.sun_path)) return 2;
  std::strcpy(addr.sun_path, argv[1]);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return 2;
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  char chunk[4096];
  while (buf.find('\n') == std::string::npos) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return 2;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 2;
    buf.append(chunk, (size_t)n);
  }
  close(fd);
  buf.resize(buf.find('\n'));
  // The reply's fields, unescaped; the first says ok or error.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] == '\t') fields.emplace_back();
    else if (buf[i] == '\\' && i + 1 < buf.size()) {
      char n = buf[++i];
      fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else fields.back() += buf[i];
  }
  for (size_t i = 1; i < fields.size(); ++i) std::printf("%s%s", i > 1 ? "\t" : "", fields[i].c_str());
  if (fields.size() > 1) std::printf("\n");
  return fields[0] == "ok" ? 0 : 1;
}
