// ConnectProxy: the loopback HTTP proxy through which web views reach the service's host names
// (tests and demos set it as WebKit's network proxy). "CONNECT host:port" is answered only for
// the mapped host names, whose tunnel goes to the listener on 127.0.0.1; every other host gets
// 403 and the connection ends. Plain requests (no CONNECT) get 405: pages are HTTPS.
//
// Threads: one accepting thread and one per tunnel; Stop ends them all. Thread-safe.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simsvc {

class ConnectProxy {
 public:
  ConnectProxy() = default;
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy();

  // "host:port" (port of the request, usually 443) -> port on 127.0.0.1. False when the
  // listening socket cannot be made.
  bool Start(const std::map<std::string, int>& routes);
  // The routes of a host map given as "host:port:127.0.0.1:local" entries (ServiceSim::ConnectTo).
  static std::map<std::string, int> RoutesOf(const std::vector<std::string>& connect_to);
  void Stop();
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every CONNECT target asked for, in order, and the refused ones.
  std::vector<std::string> Asked() const;
  std::vector<std::string> Refused() const;

 private:
  void AcceptLoop();
  void Serve(int client);

  std::map<std::string, int> routes_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::vector<std::thread> tunnels_;
  std::vector<int> open_fds_;
  std::vector<std::string> asked_, refused_;
};

}  // namespace simsvc
