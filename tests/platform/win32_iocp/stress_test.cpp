// Stress: 64 sockets with receives and sends pending, 8 workers, random closes from the main
// thread and from the workers. Every accepted operation completes exactly once and the layer
// holds no record afterwards.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "iocp_fixture.h"

using namespace iocp_test_support;
namespace hooks = win32::iocp_test;

namespace {

struct StressRecord {
  OVERLAPPED ov{};
  int socket_index = 0;
  bool is_send = false;
  std::atomic<int> completions{0};
  bool issued = false;
  WSABUF wsabuf{};
  DWORD flags = 0;
  sockaddr_in from{};
  int fromlen = sizeof(sockaddr_in);
  char buf[4096];
};

struct StressSocket {
  SOCKET s = INVALID_SOCKET;
  bool udp = false;
  uint16_t peer_port = 0;  // UDP: where sends go
  std::atomic<bool> closed{false};
};

class Stress {
 public:
  Stress(HANDLE port, int sockets) : sockets_(size_t(sockets)), port_(port) {}

  std::vector<StressSocket> sockets_;

  StressRecord* NewRecord(int index, bool is_send) {
    std::lock_guard<std::mutex> g(mu_);
    records_.emplace_back();
    StressRecord* r = &records_.back();
    r->socket_index = index;
    r->is_send = is_send;
    r->wsabuf.buf = r->buf;
    r->wsabuf.len = sizeof(r->buf);
    std::memset(r->buf, 'a' + index % 26, sizeof(r->buf));
    return r;
  }

  // Issues one operation; counts it when the layer accepted it (done at once or pending).
  void Issue(int index, bool is_send) {
    StressSocket& ss = sockets_[size_t(index)];
    StressRecord* r = NewRecord(index, is_send);
    int rc;
    if (is_send && ss.udp) {
      sockaddr_in to = Loopback(ss.peer_port);
      r->wsabuf.len = 512;
      rc = WSASendTo(ss.s, &r->wsabuf, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to),
                     &r->ov, nullptr);
    } else if (is_send) {
      rc = WSASend(ss.s, &r->wsabuf, 1, nullptr, 0, &r->ov, nullptr);
    } else if (ss.udp) {
      rc = WSARecvFrom(ss.s, &r->wsabuf, 1, nullptr, &r->flags, reinterpret_cast<sockaddr*>(&r->from),
                       &r->fromlen, &r->ov, nullptr);
    } else {
      rc = WSARecv(ss.s, &r->wsabuf, 1, nullptr, &r->flags, &r->ov, nullptr);
    }
    int error = rc == 0 ? 0 : WSAGetLastError();
    if (rc == 0 || error == WSA_IO_PENDING) {
      std::lock_guard<std::mutex> g(mu_);
      r->issued = true;
      ++issued_;
    } else {
      // Fails at once only because the socket is gone or the connection ended.
      if (error != WSAENOTSOCK && error != WSAECONNRESET && error != WSAESHUTDOWN) {
        unexpected_errors_.fetch_add(1);
      }
    }
  }

  void Close(int index) {
    if (!sockets_[size_t(index)].closed.exchange(true)) closesocket(sockets_[size_t(index)].s);
  }

  void Worker(unsigned seed) {
    std::mt19937 rng(seed);
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
      if (ov == nullptr) {
        if (key == 0 && bytes == 0) return;  // stop packet
        unexpected_errors_.fetch_add(1);
        return;
      }
      StressRecord* r = reinterpret_cast<StressRecord*>(ov);
      if (r->completions.fetch_add(1) != 0) double_completions_.fetch_add(1);
      completed_.fetch_add(1);
      if (!ok) continue;
      int index = r->socket_index;
      if (sockets_[size_t(index)].closed.load()) continue;
      unsigned roll = rng() % 100;
      if (roll == 0 && rng() % 4 == 0) {
        Close(index);
        continue;
      }
      if (!r->is_send) {
        if (bytes > 0 || sockets_[size_t(index)].udp) Issue(index, false);
        if (roll < 30) Issue(index, true);
      } else if (roll < 50) {
        Issue(index, true);
      }
    }
  }

  int64_t issued() {
    std::lock_guard<std::mutex> g(mu_);
    return issued_;
  }

  void Verify() {
    std::lock_guard<std::mutex> g(mu_);
    int64_t wrong = 0;
    for (StressRecord& r : records_) {
      int expected = r.issued ? 1 : 0;
      if (r.completions.load() != expected) ++wrong;
    }
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0, double_completions_.load());
    EXPECT_EQ(0, unexpected_errors_.load());
    EXPECT_EQ(issued_, completed_.load());
  }

  std::atomic<int64_t> completed_{0};

 private:
  HANDLE port_;
  std::mutex mu_;
  std::deque<StressRecord> records_;
  int64_t issued_ = 0;
  std::atomic<int64_t> double_completions_{0};
  std::atomic<int64_t> unexpected_errors_{0};
};

// The far ends: reads whatever arrives and keeps writing, until told to stop.
void PumpPeers(std::vector<int> fds, std::vector<uint16_t> udp_targets, std::atomic<bool>* stop) {
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back(pollfd{fd, POLLIN | POLLOUT, 0});
  char buf[8192];
  std::memset(buf, 'p', sizeof(buf));
  while (!stop->load()) {
    if (poll(polls.data(), polls.size(), 1) < 0) break;
    for (size_t i = 0; i < polls.size(); ++i) {
      pollfd& p = polls[i];
      if (p.fd < 0) continue;
      if (p.revents & POLLIN) {
        while (recv(p.fd, buf, sizeof(buf), 0) > 0) {
        }
      }
      if (i < udp_targets.size() && udp_targets[i] != 0) {
        sockaddr_in to = Loopback(udp_targets[i]);
        ::sendto(p.fd, static_cast<const void*>(buf), size_t(256), 0,
                 reinterpret_cast<sockaddr*>(&to), socklen_t(sizeof(to)));
      } else if (p.revents & POLLOUT) {
        ::send(p.fd, static_cast<const void*>(buf), size_t(1024), MSG_NOSIGNAL);
      }
      if (p.revents & (POLLHUP | POLLERR)) p.fd = -1;
    }
  }
}

}  // namespace

TEST_F(IocpTest, StressEveryOperationCompletesExactlyOnce) {
  const int kTcp = 48, kUdp = 16, kWorkers = 8;
  Stress stress(port_, kTcp + kUdp);
  std::vector<int> peer_fds;
  std::vector<uint16_t> udp_targets;
  uint16_t lport;
  int listener = peer::Listen(&lport);
  for (int i = 0; i < kTcp; ++i) {
    SOCKET s = Tcp();
    sockaddr_in a = Loopback(lport);
    ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    peer_fds.push_back(peer::Accept(listener));
    udp_targets.push_back(0);
    Attach(s, ULONG_PTR(i + 1));
    stress.sockets_[size_t(i)].s = s;
  }
  peer::Close(listener);
  for (int i = kTcp; i < kTcp + kUdp; ++i) {
    SOCKET s = Udp();
    uint16_t peer_port;
    peer_fds.push_back(peer::UdpOpen(&peer_port));
    udp_targets.push_back(LocalPortOf(s));
    Attach(s, ULONG_PTR(i + 1));
    stress.sockets_[size_t(i)].s = s;
    stress.sockets_[size_t(i)].udp = true;
    stress.sockets_[size_t(i)].peer_port = peer_port;
  }
  // Start with two receives and one send pending on every socket.
  for (int i = 0; i < kTcp + kUdp; ++i) {
    stress.Issue(i, false);
    stress.Issue(i, false);
    stress.Issue(i, true);
  }
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) workers.emplace_back([&stress, w] { stress.Worker(1000u + unsigned(w)); });
  std::atomic<bool> stop_peers{false};
  std::thread peers(PumpPeers, peer_fds, udp_targets, &stop_peers);

  // Close the sockets in a random order, each after some more traffic has completed.
  std::vector<int> order(kTcp + kUdp);
  for (int i = 0; i < kTcp + kUdp; ++i) order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int index : order) {
    // Let some traffic pass first; a socket whose chain of operations has ended (closed by a
    // worker, end of stream) makes no progress, so the wait is bounded by a number of tries.
    int64_t target = stress.completed_.load() + 10;
    for (int spins = 0; spins < 500 && stress.completed_.load() < target; ++spins) {
      std::this_thread::yield();
    }
    stress.Close(index);
  }
  // Every accepted operation now completes (aborts included).
  while (stress.completed_.load() < stress.issued() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  for (int w = 0; w < kWorkers; ++w) ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  for (auto& t : workers) t.join();
  stop_peers = true;
  peers.join();
  for (int fd : peer_fds) peer::Close(fd);

  stress.Verify();
  EXPECT_GT(stress.completed_.load(), 64 * 3);
  EXPECT_TRUE(NoPacket(port_));
  EXPECT_EQ(0, hooks::PendingOperations());
  EXPECT_EQ(0, hooks::LiveRecords());
}
