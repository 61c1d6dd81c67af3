#include "ustd/udp_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "posix_peer.h"
#include "test_util.h"
#include "ustd/iocp.h"

namespace iocp = ustd::net::iocp;
using iocp::udp::UdpPool;

namespace {

struct Datagram {
  std::string data;
  std::string ip;
  unsigned short port;
};

struct UdpRecorder {
  std::mutex lock;
  std::vector<Datagram> got;
  std::atomic<int> closes{0};
  iocp::udp_callbacks callbacks() {
    iocp::udp_callbacks cb;
    cb.on_data = [this](unsigned, void* data, int len, const std::string& ip, unsigned short port) {
      std::lock_guard<std::mutex> g(lock);
      got.push_back({std::string(static_cast<char*>(data), static_cast<size_t>(len)), ip, port});
    };
    cb.on_close = [this](unsigned) { ++closes; };
    return cb;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return got.size();
  }
};

class UdpPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(iocp::iocp_init()); }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    iocp::iocp_uninit();
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  uint16_t port_of(uint32_t id) {
    std::string ip;
    uint16_t port = 0;
    EXPECT_TRUE(UdpPool::instance().local_address(id, ip, port));
    return port;
  }
  // Recorders outlive the engine: teardown reports links still open through on_close.
  UdpRecorder& new_rec() { return recs_.emplace_back(); }
  std::list<UdpRecorder> recs_;
  testutil::LogCapture log_;
  std::vector<int> fds_;
};

TEST_F(UdpPoolTest, PostedReceiveCountFollowsTheRequest) {
  int workers = iocp::detail::IoCompletionPort::instance().worker_count();
  struct Row {
    int requested;
    int posted;
  } rows[] = {{0, 2 * workers}, {-3, 2 * workers}, {1, 1}, {7, 7}, {5000, 1024}};
  for (const Row& row : rows) {
    UdpRecorder& rec = new_rec();
    uint32_t id = iocp::udp_create("127.0.0.1", row.requested, rec.callbacks());
    ASSERT_NE(id, 0u);
    EXPECT_EQ(UdpPool::instance().posted_receives(id), row.posted) << row.requested;
    iocp::udp_close(id);
    EXPECT_EQ(rec.closes.load(), 1);
  }
}

TEST_F(UdpPoolTest, SendsReachThePeerAndSizesAreChecked) {
  UdpRecorder& rec = new_rec();
  uint16_t peer_port;
  int peer_fd = keep(peer::udp_socket(&peer_port));
  uint32_t id = iocp::udp_create("127.0.0.1", 0, rec.callbacks());
  ASSERT_NE(id, 0u);
  char b = 1;
  EXPECT_FALSE(iocp::udp_send(id, &b, 1));
  EXPECT_TRUE(log_.has("ustd::net::iocp::udp::UdpPool::post_send, udp_linker is not connect", 32));
  ASSERT_TRUE(iocp::udp_connect(id, "127.0.0.1", peer_port));

  // The largest datagram IPv4 can carry arrives whole.
  auto big = peer::random_bytes(65507, 4);
  ASSERT_TRUE(iocp::udp_send(id, big.data(), static_cast<int>(big.size())));
  std::vector<char> buf(70000);
  uint16_t from = 0;
  ASSERT_EQ(peer::udp_recv(peer_fd, buf.data(), buf.size(), &from), 65507);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
  EXPECT_EQ(from, port_of(id));

  log_.clear();
  std::vector<char> too_big(65537, 'x');
  EXPECT_FALSE(iocp::udp_send(id, too_big.data(), 65537));
  EXPECT_TRUE(log_.has(
      "ustd::net::iocp::udp::UdpPool::post_send, size(65537) is to big, can't more than 65536", 32));
  EXPECT_FALSE(iocp::udp_send(id, too_big.data(), 0));  // an empty datagram is refused
  // 65536 passes the pool's size check; the system then refuses it for IPv4: the send fails
  // and the link is closed, once.
  log_.clear();
  EXPECT_FALSE(iocp::udp_send(id, too_big.data(), 65536));
  EXPECT_FALSE(log_.contains("is to big"));
  EXPECT_TRUE(log_.contains("ustd::net::iocp::udp::UdpPool::on_send_error"));
  ASSERT_TRUE(testutil::wait_for([&] { return rec.closes.load() == 1; }));
  EXPECT_FALSE(iocp::udp_send(id, big.data(), 10)) << "the link is gone";
  EXPECT_EQ(rec.closes.load(), 1);
}

TEST_F(UdpPoolTest, EmptyDatagramClosesTheLinkOnce) {
  UdpRecorder& rec = new_rec();
  uint16_t peer_port;
  int peer_fd = keep(peer::udp_socket(&peer_port));
  uint32_t id = iocp::udp_create("127.0.0.1", 4, rec.callbacks());
  sockaddr_in to = peer::loopback(port_of(id));
  ::sendto(peer_fd, static_cast<const void*>(""), 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  ASSERT_TRUE(testutil::wait_for([&] { return rec.closes.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong second close
  EXPECT_EQ(rec.closes.load(), 1);
  EXPECT_EQ(UdpPool::instance().posted_receives(id), -1);
  EXPECT_EQ(UdpPool::instance().link_count(), 0u);
}

TEST_F(UdpPoolTest, ConnectedToAClosedPortClosesOnIcmp) {
  UdpRecorder& rec = new_rec();
  uint16_t dead_port;
  int dead = peer::udp_socket(&dead_port);
  ::close(dead);
  uint32_t id = iocp::udp_create("127.0.0.1", 0, rec.callbacks());
  ASSERT_TRUE(iocp::udp_connect(id, "127.0.0.1", dead_port));
  ASSERT_TRUE(iocp::udp_send(id, "ping", 4));
  ASSERT_TRUE(testutil::wait_for([&] { return rec.closes.load() == 1; }));
  EXPECT_EQ(UdpPool::instance().link_count(), 0u);
}

TEST_F(UdpPoolTest, SendersAddressesAreReported) {
  UdpRecorder& rec = new_rec();
  uint32_t id = iocp::udp_create("0.0.0.0", 0, rec.callbacks());
  sockaddr_in to = peer::loopback(port_of(id));
  std::set<std::pair<std::string, uint16_t>> expected;
  for (int i = 0; i < 3; ++i) {
    uint16_t p;
    int fd = keep(peer::udp_socket(&p));
    std::string text = "from " + std::to_string(i);
    ::sendto(fd, static_cast<const void*>(text.data()), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    expected.insert({text, p});
  }
  ASSERT_TRUE(testutil::wait_for([&] { return rec.count() == 3; }));
  std::set<std::pair<std::string, uint16_t>> seen;
  std::lock_guard<std::mutex> g(rec.lock);
  for (auto& d : rec.got) {
    EXPECT_EQ(d.ip, "127.0.0.1");
    seen.insert({d.data, d.port});
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(UdpPoolTest, MisuseOfUnknownIds) {
  UdpRecorder& rec = new_rec();
  std::string ip;
  uint16_t port;
  struct Row {
    std::function<bool()> call;
    std::string line;
    int level;
  } rows[] = {
      {[&] { return UdpPool::instance().local_address(424242, ip, port); },
       "ustd::net::iocp::udp::UdpPool::local_address, cannot find the linker", 32},
      {[&] { return iocp::udp_send(424242, "x", 1); },
       "ustd::net::iocp::udp::UdpPool::send, cannot find the linker", 32},
      {[&] { return iocp::udp_connect(424242, "127.0.0.1", 1); },
       "ustd::net::iocp::udp::UdpPool::connect, cannot find the linker", 64},
      {[&] {
         iocp::udp_close(424242);
         return false;
       },
       "ustd::net::iocp::udp::UdpPool::close, cannot find the linker", 64},
      {[&] { return iocp::udp_create("", 0, rec.callbacks()) != 0; },
       "ustd::net::iocp::udp_create(:0) failed, invalid parameter", 32},
      {[&] { return UdpPool::instance().set_recv_buffer(424242, 8388608.0); }, "", 0},
  };
  for (auto& row : rows) {
    log_.clear();
    EXPECT_FALSE(row.call()) << row.line;
    if (!row.line.empty()) {
      EXPECT_TRUE(log_.has(row.line, row.level)) << row.line;
    }
  }
  EXPECT_TRUE(log_.lines().empty());  // set_recv_buffer of an unknown id logs nothing
  log_.clear();
  iocp::udp_close(424242);
  EXPECT_TRUE(log_.has("ustd::net::iocp::udp::UdpPool::close(0x00067932)", 16));
  EXPECT_EQ(rec.closes.load(), 0);
}

TEST_F(UdpPoolTest, ConnectedLinkExchangesDatagramsAndCallbacksMayCloseIt) {

  uint16_t peer_port;
  int peer_fd = keep(peer::udp_socket(&peer_port));
  std::atomic<int> closes{0};
  iocp::udp_callbacks cb;
  cb.on_data = [&](unsigned id, void* data, int len, const std::string&, unsigned short) {
    iocp::udp_send(id, data, len);  // echo, then close on "bye"
    if (std::string(static_cast<char*>(data), static_cast<size_t>(len)) == "bye") iocp::udp_close(id);
  };
  cb.on_close = [&](unsigned) { ++closes; };
  uint32_t id = iocp::udp_create("127.0.0.1", 0, cb);
  ASSERT_TRUE(iocp::udp_connect(id, "127.0.0.1", peer_port));
  ASSERT_TRUE(UdpPool::instance().set_recv_buffer(id, 8388608.0));
  sockaddr_in to = peer::loopback(port_of(id));
  char buf[100];
  for (std::string msg : {"one", "two", "bye"}) {
    ::sendto(peer_fd, static_cast<const void*>(msg.data()), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ASSERT_EQ(peer::udp_recv(peer_fd, buf, sizeof(buf)), static_cast<ssize_t>(msg.size()));
    EXPECT_EQ(std::string(buf, msg.size()), msg);
  }
  ASSERT_TRUE(testutil::wait_for([&] { return closes.load() == 1; }));
}

TEST_F(UdpPoolTest, TeardownClosesTheSocketsOfRegisteredLinks) {
  UdpRecorder& rec = new_rec();
  uint32_t id = iocp::udp_create("127.0.0.1", 0, rec.callbacks());
  uint16_t port = port_of(id);
  iocp::iocp_uninit();
  EXPECT_EQ(rec.closes.load(), 1);
  // The port is free again: the socket was closed.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = peer::loopback(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
  ASSERT_TRUE(iocp::iocp_init());
}

}  // namespace

// Several receives stay posted and any worker may take their completions, yet one link's
// datagrams reach on_data in the order they arrived, one call at a time. The callback yields now
// and then so that the workers overlap.
TEST_F(UdpPoolTest, OneLinksDatagramsAreDeliveredInArrivalOrder) {
  for (int receives : {0, 64}) {
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> inside{0}, overlapped{0};
    iocp::udp_callbacks cb;
    cb.on_data = [&](unsigned, void* data, int len, const std::string&, unsigned short) {
      if (inside.fetch_add(1) != 0) ++overlapped;
      int n = std::stoi(std::string(static_cast<char*>(data), static_cast<size_t>(len)));
      if (n % 7 == 0) std::this_thread::yield();
      {
        std::lock_guard<std::mutex> g(lock);
        order.push_back(n);
      }
      --inside;
    };
    uint32_t id = iocp::udp_create("127.0.0.1", receives, cb);
    ASSERT_NE(id, 0u);
    sockaddr_in to = peer::loopback(port_of(id));
    uint16_t p;
    int fd = keep(peer::udp_socket(&p));
    // Bursts of 100 fit in the socket's receive buffer (the kernel would drop what does not).
    constexpr int kBurst = 300, kPart = 100;
    for (int part = 0; part < kBurst; part += kPart) {
      for (int i = part; i < part + kPart; ++i) {
        std::string text = std::to_string(i);
        ::sendto(fd, static_cast<const void*>(text.data()), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to));
      }
      ASSERT_TRUE(testutil::wait_for([&] {
        std::lock_guard<std::mutex> g(lock);
        return order.size() == size_t(part + kPart);
      })) << order.size();
    }
    iocp::udp_close(id);
    std::lock_guard<std::mutex> g(lock);
    int out_of_order = 0;
    for (size_t i = 1; i < order.size(); ++i) out_of_order += order[i] < order[i - 1] ? 1 : 0;
    EXPECT_EQ(0, out_of_order) << "receives " << receives;
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(i, order[size_t(i)]) << "receives " << receives;
    EXPECT_EQ(0, overlapped.load());
  }
}

namespace {

// The engine on a port with a single worker (started before iocp_init, which keeps it).
class UdpPoolOneWorkerTest : public UdpPoolTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(iocp::detail::IoCompletionPort::instance().begin(1));
    UdpPoolTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, iocp::detail::IoCompletionPort::instance().worker_count());
  }
  void TearDown() override {
    UdpPoolTest::TearDown();
    if (feed_fd_ >= 0) ::close(feed_fd_);  // only once no callback can run any more
  }
  // What the busy link's callback uses: it may still run until the engine is down.
  int feed_fd_ = -1;
  sockaddr_in busy_to_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> busy_got_{0};
};

}  // namespace

// A link whose receives always finish at once (each datagram it reads sends the next one to it)
// keeps the only worker busy with its own completions; another link's datagram must still get
// its turn.
TEST_F(UdpPoolOneWorkerTest, ALinkThatAlwaysHasDataLeavesTheWorkerToOthers) {
  uint16_t p;
  feed_fd_ = peer::udp_socket(&p);
  iocp::udp_callbacks busy_cb;
  busy_cb.on_data = [this](unsigned, void*, int, const std::string&, unsigned short) {
    ++busy_got_;
    // Arrives before this link's next receive is issued, which therefore finishes at once.
    if (!stop_.load())
      ::sendto(feed_fd_, "b", 1, 0, reinterpret_cast<const sockaddr*>(&busy_to_), sizeof(busy_to_));
  };
  uint32_t busy = iocp::udp_create("127.0.0.1", 1, busy_cb);
  ASSERT_NE(busy, 0u);
  busy_to_ = peer::loopback(port_of(busy));
  UdpRecorder& quiet_rec = new_rec();
  uint32_t quiet = iocp::udp_create("127.0.0.1", 1, quiet_rec.callbacks());
  ASSERT_NE(quiet, 0u);

  for (int i = 0; i < 2; ++i)
    ::sendto(feed_fd_, "b", 1, 0, reinterpret_cast<const sockaddr*>(&busy_to_), sizeof(busy_to_));
  bool busy_running = testutil::wait_for([&] { return busy_got_.load() > 1000; });
  int other_fd = keep(peer::udp_socket(&p));
  sockaddr_in quiet_to = peer::loopback(port_of(quiet));
  ::sendto(other_fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&quiet_to), sizeof(quiet_to));
  bool quiet_served = testutil::wait_for([&] { return quiet_rec.count() == 1; });
  int busy_at_turn = busy_got_.load();
  ASSERT_TRUE(busy_running);
  EXPECT_TRUE(quiet_served);
  // The busy link was still being served after the other one got its datagram.
  EXPECT_TRUE(testutil::wait_for([&] { return busy_got_.load() > busy_at_turn; }));
  stop_ = true;
}
