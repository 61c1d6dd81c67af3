// A stranger bound at the name of another process's window socket: it answers every request
// "ok" with "1", as a forger of windows would.
//   window_forger <abstract socket name, without its "@"> <uid, or "-" to stay this account>
// Becomes <uid> first (started as root), binds and listens, prints "listening", then for each
// connection prints "request <line>" for every request line it reads (and answers it), and
// "closed <bytes read>" when the caller closes. Runs until killed. Exit code 3 when it cannot
// become <uid> or bind, 2 on bad arguments.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[2], "-") != 0) {
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = std::strlen(argv[1]);
  if (n + 1 >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path + 1, argv[1], n);  // abstract: a leading NUL
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) _exit(3);
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string buffer;
    size_t total = 0;
    char chunk[4096];
    for (;;) {
      ssize_t got = recv(c, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      total += static_cast<size_t>(got);
      buffer.append(chunk, static_cast<size_t>(got));
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::printf("request %s\n", buffer.substr(0, nl).c_str());
        std::fflush(stdout);
        buffer.erase(0, nl + 1);
        (void)!send(c, "ok\t1\n", 5, MSG_NOSIGNAL);
      }
    }
    std::printf("closed %zu\n", total);
    std::fflush(stdout);
    close(c);
  }
}
