#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace simsvc {

namespace {

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ConnectProxy::~ConnectProxy() { Stop(); }

std::map<std::string, int> ConnectProxy::RoutesOf(const std::vector<std::string>& connect_to) {
  std::map<std::string, int> routes;
  for (const std::string& e : connect_to) {
    size_t a = e.find(':'), b = e.find(':', a + 1), c = e.rfind(':');
    if (a == 0 || a == std::string::npos || b == std::string::npos) continue;
    routes[e.substr(0, b)] = std::stoi(e.substr(c + 1));
  }
  return routes;
}

bool ConnectProxy::Start(const std::map<std::string, int>& routes) {
  for (const auto& r : routes) routes_[Lower(r.first)] = r.second;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ConnectProxy::Stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> tunnels;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    tunnels.swap(tunnels_);
  }
  for (std::thread& t : tunnels) t.join();
}

std::vector<std::string> ConnectProxy::Asked() const {
  std::lock_guard<std::mutex> guard(lock_);
  return asked_;
}

std::vector<std::string> ConnectProxy::Refused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refused_;
}

void ConnectProxy::AcceptLoop() {
  while (!stopping_) {
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_ || errno == EINVAL || errno == EBADF) return;
      continue;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) {
      close(client);
      return;
    }
    open_fds_.push_back(client);
    tunnels_.emplace_back([this, client] { Serve(client); });
  }
}

void ConnectProxy::Serve(int client) {
  auto forget = [this](int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
  };
  // The request head, up to its blank line (at most 8 KiB).
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = recv(client, buf, sizeof(buf), 0);
    if (n <= 0) {
      forget(client);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  std::string line = head.substr(0, head.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string target;
  if (line.size() > method.size() + 1) target = line.substr(method.size() + 1, line.find(' ', method.size() + 1) - method.size() - 1);
  target = Lower(target);
  if (end == std::string::npos || method != "CONNECT") {
    const char* reply = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client, reply, strlen(reply));
    forget(client);
    return;
  }
  auto route = routes_.find(target);
  {
    std::lock_guard<std::mutex> guard(lock_);
    asked_.push_back(target);
    if (route == routes_.end()) refused_.push_back(target);
  }
  if (route == routes_.end()) {
    const char* reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client, reply, strlen(reply));
    forget(client);
    return;
  }
  int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(route->second));
  if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (upstream >= 0) close(upstream);
    const char* reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client, reply, strlen(reply));
    forget(client);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    open_fds_.push_back(upstream);
  }
  const char* ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  bool alive = SendAll(client, ok, strlen(ok));
  std::string rest = head.substr(end + 4);  // bytes the client sent after the head
  if (alive && !rest.empty()) alive = SendAll(upstream, rest.data(), rest.size());
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (alive && !stopping_) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2 && alive; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        alive = false;
        break;
      }
      alive = SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
  forget(upstream);
  forget(client);
}

}  // namespace simsvc
