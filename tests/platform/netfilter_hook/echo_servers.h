// TCP and UDP echo servers on every local address of both families (127.0.0.1 and ::1 reach
// them alike), for the hooked programs' traffic. UDP echoes datagrams of any size.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace hook_test {

struct echoes {
  int tcp = -1, udp = -1, wake[2] = {-1, -1};
  uint16_t tcp_port = 0, udp_port = 0;
  std::thread t;

  void start() {
    tcp = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(tcp, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(udp, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(tcp, SOMAXCONN), 0);  // a burst of connects waits in the queue, not retried
    socklen_t l = sizeof a;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &l);
    tcp_port = ntohs(a.sin6_port);
    l = sizeof a;
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &l);
    udp_port = ntohs(a.sin6_port);
    ASSERT_EQ(pipe2(wake, O_CLOEXEC), 0);
    t = std::thread([this] { run(); });
  }

  ~echoes() {
    if (t.joinable()) {
      (void)!write(wake[1], "x", 1);
      t.join();
    }
    for (int f : {tcp, udp, wake[0], wake[1]})
      if (f >= 0) close(f);
  }

  std::string tcp_text() const { return std::to_string(tcp_port); }
  std::string udp_text() const { return std::to_string(udp_port); }

 private:
  void run() {
    std::vector<std::thread> links;
    std::vector<char> b(70000);
    for (;;) {
      pollfd p[3] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[2].revents) break;
      if (p[0].revents) {
        int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) links.emplace_back([c] {
          char chunk[4096];
          for (ssize_t n; (n = recv(c, chunk, sizeof chunk, 0)) > 0;)
            send(c, chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
          close(c);
        });
      }
      if (p[1].revents) {
        sockaddr_in6 from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) sendto(udp, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
    for (auto& l : links) l.join();
  }
};

}  // namespace hook_test
