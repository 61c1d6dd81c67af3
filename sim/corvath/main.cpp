// Corvath.exe, the connectivity-test program stand-in: started by check_proxy_viable as
// "Corvath.exe -I <target>", it appends its arguments as one line to the file
// $KESTRUN_CORVATH_RECORD names (else "corvath_started.txt" beside itself) and makes one
// connection to the target: an "http://host[:port]/" URL gets a TCP connection with one GET, an
// "address:53" target one DNS query datagram, any other "address:port" a TCP connection.
// Host parts are numeric. Exit status 0 when the connection or datagram went out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string own_folder() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

void record(int argc, char** argv) {
  const char* file = getenv("KESTRUN_CORVATH_RECORD");
  std::string path = file && *file ? file : own_folder() + "/corvath_started.txt";
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::ofstream(path, std::ios::app) << line << "\n";
}

bool endpoint(const std::string& host_port, uint16_t default_port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  size_t colon = host_port.rfind(':');
  std::string host = colon == std::string::npos ? host_port : host_port.substr(0, colon);
  out.sin_port = htons(colon == std::string::npos ? default_port : static_cast<uint16_t>(atoi(host_port.c_str() + colon + 1)));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

bool tcp(const sockaddr_in& to, const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return false;
  }
  std::string get = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  bool sent = send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  if (sent && poll(&p, 1, 1000) > 0) (void)!recv(fd, buf, sizeof buf, 0);
  close(fd);
  return sent;
}

bool dns(const sockaddr_in& to) {
  static const unsigned char query[] = {0x43, 0x56, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w',
                                        7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bool sent = sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(sizeof query);
  close(fd);
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  std::string target;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-I") target = argv[i + 1];
  if (target.empty()) return 2;
  sockaddr_in to;
  if (target.rfind("http://", 0) == 0) {
    std::string rest = target.substr(7);
    std::string host = rest.substr(0, rest.find('/'));
    return endpoint(host, 80, to) && tcp(to, host) ? 0 : 1;
  }
  if (!endpoint(target, 0, to) || to.sin_port == 0) return 2;
  return (ntohs(to.sin_port) == 53 ? dns(to) : tcp(to, target)) ? 0 : 1;
}
