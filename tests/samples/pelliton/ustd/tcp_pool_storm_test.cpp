// Storms of links through the TCP pool over loopback, as a game's connection storms reach the
// engine: once every link of a storm has gone, the memory its links received into is back with
// the system (the process does not grow storm after storm); and a link bound to any port still
// connects when every port of the machine's range holds a closed connection (the state a series
// of storms leaves behind); and a new link holds resident only the pages of its records that
// its bytes reached. Peers are plain POSIX sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "posix_peer.h"
#include "test_util.h"
#include "ustd/iocp.h"
#include "ustd/pool_detail.h"
#include "ustd/tcp_pool.h"

#include <win32/iocp_test_hooks.h>

namespace iocp = ustd::net::iocp;
using iocp::tcp::TcpPool;

namespace {

double resident_mib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Accepts connections on its own thread and writes `greeting` bytes to each; keeps them until
// drop() closes them.
class GreetingPeer {
 public:
  // On 127.0.0.1:port (0: any); port() is 0 when it could not listen.
  explicit GreetingPeer(size_t greeting, uint16_t port = 0) : m_greeting(greeting, 'g') {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = peer::loopback(port);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listener, 4096) == 0)
      m_port = peer::local_port(m_listener);
    m_thread = std::thread([this] { run(); });
  }
  ~GreetingPeer() {
    m_stop = true;
    m_thread.join();
    drop();
    ::close(m_listener);
  }
  uint16_t port() const { return m_port; }
  int accepted() const { return m_accepted.load(); }
  // Closes every accepted connection (after reading what the pool sent, so none is reset).
  void drop() {
    std::lock_guard<std::mutex> g(m_lock);
    char buf[256];
    for (int fd : m_fds) {
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      ::close(fd);
    }
    m_fds.clear();
  }

 private:
  void run() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!m_greeting.empty()) peer::write_all(fd, m_greeting.data(), m_greeting.size());
      std::lock_guard<std::mutex> g(m_lock);
      m_fds.push_back(fd);
      ++m_accepted;
    }
  }

  std::string m_greeting;
  int m_listener = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::mutex m_lock;
  std::vector<int> m_fds;
  std::thread m_thread;
};

struct StormCounts {
  std::atomic<int> connected{0}, failed{0}, closed{0};
  std::atomic<size_t> received{0};
  std::mutex lock;
  std::set<uintptr_t> pages;  // the pages where the pool handed received bytes over
  iocp::tcp_callbacks callbacks() {
    iocp::tcp_callbacks cb;
    cb.on_connect = [this](unsigned, int result) { ++(result == 0 ? connected : failed); };
    cb.on_close = [this](unsigned) { ++closed; };
    cb.on_recv = [this](unsigned, void* data, int len) {
      {
        std::lock_guard<std::mutex> g(lock);
        pages.insert(reinterpret_cast<uintptr_t>(data) & ~(page_size() - 1));
      }
      received += static_cast<size_t>(len);
    };
    return cb;
  }
  static uintptr_t page_size() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }
  // Of `pages`, those still in the process's memory (mapped and resident).
  size_t resident() {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (uintptr_t p : pages) {
      unsigned char in_core = 0;
      if (::mincore(reinterpret_cast<void*>(p), page_size(), &in_core) == 0 && (in_core & 1)) ++n;
    }
    return n;
  }
};

// Where each link's receive block lies (the pool hands received bytes over from its start) and
// how many bytes reached it.
struct ReceiveBlocks {
  std::mutex lock;
  std::map<unsigned, std::pair<uintptr_t, size_t>> by_link;  // start, bytes received
  std::atomic<size_t> received{0};
  iocp::tcp_callbacks callbacks() {
    iocp::tcp_callbacks cb;
    cb.on_recv = [this](unsigned id, void* data, int len) {
      {
        std::lock_guard<std::mutex> g(lock);
        auto& [start, bytes] = by_link[id];
        if (!start) start = reinterpret_cast<uintptr_t>(data);
        bytes += static_cast<size_t>(len);
      }
      received += static_cast<size_t>(len);
    };
    return cb;
  }
  size_t links() {
    std::lock_guard<std::mutex> g(lock);
    return by_link.size();
  }
  // Of the blocks, those holding pages resident beyond the ones their bytes reached (the page
  // of the block's start holds the record's head as well). `resident` and `reached` get the
  // pages of every block.
  int resident_beyond_reach(size_t& resident, size_t& reached) {
    const uintptr_t page = StormCounts::page_size();
    constexpr size_t kBlock = 65536;
    std::lock_guard<std::mutex> g(lock);
    int beyond = 0;
    resident = reached = 0;
    for (auto& [id, block] : by_link) {
      const uintptr_t first = block.first & ~(page - 1);
      const size_t pages = (block.first + kBlock - first + page - 1) / page;
      std::vector<unsigned char> in_core(pages);
      if (::mincore(reinterpret_cast<void*>(first), pages * page, in_core.data()) != 0) continue;
      size_t in = 0;
      for (unsigned char c : in_core) in += c & 1;
      const size_t hit = (block.first + block.second - first + page - 1) / page;
      resident += in;
      reached += hit;
      if (in > hit) ++beyond;
    }
    return beyond;
  }
};

class TcpPoolStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(iocp::iocp_init());
    Records::set_release_delay_ms(50);  // the quiet period after which unused records go back
  }
  void TearDown() override {
    iocp::iocp_uninit();
    win32::iocp_test::Reset();
    Records::hold_release(false);
    Records::set_release_delay_ms(1000);
  }
  using Records = iocp::detail::PageBacked;

  // `links` links connect to `peer`, each gets its greeting, then all are aborted; returns once
  // the pool holds no link. `mapped_at_peak`, when given, gets the record memory mapped while
  // every link was open.
  void storm(GreetingPeer& peer, int links, size_t greeting, StormCounts& counts, size_t* mapped_at_peak = nullptr) {
    iocp::tcp_callbacks cb = counts.callbacks();
    std::vector<uint32_t> ids;
    for (int i = 0; i < links; ++i) {
      uint32_t id = iocp::tcp_create("127.0.0.1", 0, cb);
      ASSERT_NE(id, 0u);
      ASSERT_TRUE(iocp::tcp_connect(id, "127.0.0.1", peer.port()));
      ids.push_back(id);
    }
    ASSERT_TRUE(testutil::wait_for([&] { return counts.received.load() == links * greeting; }))
        << counts.connected << " connected, " << counts.failed << " failed, " << counts.received
        << " bytes received";
    if (mapped_at_peak) *mapped_at_peak = Records::mapped_bytes();
    for (uint32_t id : ids) TcpPool::instance().abort(id);
    ASSERT_TRUE(testutil::wait_for([&] { return counts.closed.load() == links; }));
    peer.drop();
    ASSERT_TRUE(testutil::wait_for([] { return TcpPool::instance().link_count() == 0; }));
  }
};

// Closing a storm's links gives no record memory back on the way (no unmapping, one at a time,
// under the system's lock); the next storm takes the same records again and maps none; and once
// the storms stop, what nobody took goes back to the system but for the records the pool keeps.
TEST_F(TcpPoolStorm, NextStormReusesTheRecordsAndTheRestGoesBackWhenStormsStop) {
  constexpr int kLinks = 300;
  constexpr size_t kGreeting = 256;
  constexpr size_t kKeptAtMost = 100;  // the pool keeps 64 receive records for reuse
  GreetingPeer peer(kGreeting);
  ASSERT_NE(peer.port(), 0);
  // Records kept from the links of earlier tests in this process would be taken first: they go
  // back to the system once the quiet period passes, so that the first storm maps every record
  // it needs.
  ASSERT_TRUE(testutil::wait_for([] { return Records::kept_bytes() == 0; }));
  Records::hold_release(true);
  const uint64_t made_before = Records::mappings_made();
  const size_t mapped_before = Records::mapped_bytes();
  size_t peak = 0;
  {
    StormCounts counts;
    storm(peer, kLinks, kGreeting, counts, &peak);
    if (HasFatalFailure()) return;
  }
  const uint64_t made = Records::mappings_made() - made_before;
  ASSERT_GE(made, static_cast<uint64_t>(kLinks));  // a receive record of its own per link
  const size_t record = (peak - mapped_before) / made;
  EXPECT_EQ(Records::mapped_bytes(), peak);  // closing unmapped nothing
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE("storm " + std::to_string(again + 2));
    StormCounts counts;
    storm(peer, kLinks, kGreeting, counts);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Records::mappings_made() - made_before, made);  // every record reused
    EXPECT_EQ(Records::mapped_bytes(), peak);
  }
  Records::hold_release(false);
  EXPECT_TRUE(testutil::wait_for([&] { return Records::mapped_bytes() <= kKeptAtMost * record; }, 10000))
      << Records::mapped_bytes() / record << " records mapped";
}

// Each storm: a thousand links connect to a peer that greets each with 1 KiB, then all go. Once
// they have gone, the memory the pool received into is back with the system but for the few
// receive records it keeps for the next links; a storm of links leaves no trace in the process.
TEST_F(TcpPoolStorm, ReceiveMemoryGoesBackToTheSystemAfterEveryStorm) {
  constexpr int kLinks = 1000, kStorms = 3;
  constexpr size_t kGreeting = 1024;
  constexpr size_t kKeptAtMost = 100;  // the pool keeps 64 receive records for reuse
  GreetingPeer peer(kGreeting);
  ASSERT_NE(peer.port(), 0);
  std::string figures;
  for (int round = 0; round < kStorms; ++round) {
    SCOPED_TRACE("storm " + std::to_string(round + 1));
    StormCounts counts;
    storm(peer, kLinks, kGreeting, counts);
    if (HasFatalFailure()) return;
    ASSERT_GE(counts.pages.size(), static_cast<size_t>(kLinks));  // a block of its own per link
    // Back once the quiet period after the storm has passed.
    EXPECT_TRUE(testutil::wait_for([&] { return counts.resident() <= kKeptAtMost; }, 10000))
        << counts.resident() << " of " << counts.pages.size() << " pages received into";
    figures += " " + std::to_string(static_cast<int>(resident_mib()));
  }
  std::printf("resident MiB after each storm:%s\n", figures.c_str());
}

// A new link costs memory for the bytes it carries, not for its receive record's full 64 KiB:
// of each link's block, only the pages its bytes reached are resident, for a thousand links
// that connected and a thousand accepted on a listener, each greeted with a few bytes, and for
// links greeted with more. (A thousand idle links holding every page of their records hold
// 64 MiB where a few MiB do.)
TEST_F(TcpPoolStorm, NewLinksHoldOnlyThePagesTheirBytesReached) {
  struct Case {
    const char* name;
    bool accepted;  // links accepted on a listener of the pool; else links it connects
    int links;
    size_t greeting;
  };
  const Case cases[] = {
      {"connected, 200 bytes", false, 1000, 200},
      {"accepted, 200 bytes", true, 1000, 200},
      {"connected, 20 KiB", false, 300, 20 * 1024},
  };
  constexpr int kKeptAtMost = 64;  // the pool's kept receive records hold pages of earlier links
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records kept from earlier links hold the pages those reached: they go back to the system
    // first, so that every link here gets a record it is the first to use.
    ASSERT_TRUE(testutil::wait_for([] { return Records::kept_bytes() == 0; }));
    ReceiveBlocks blocks;
    iocp::tcp_callbacks cb = blocks.callbacks();
    std::mutex ids_lock;
    std::vector<uint32_t> ids;
    std::vector<int> clients;
    std::unique_ptr<GreetingPeer> peer;
    uint32_t listener = 0;
    if (c.accepted) {
      cb.on_accept = [&](unsigned, unsigned id) {
        std::lock_guard<std::mutex> g(ids_lock);
        ids.push_back(id);
      };
      listener = iocp::tcp_create("127.0.0.1", 0, cb);
      ASSERT_NE(listener, 0u);
      ASSERT_TRUE(iocp::tcp_listen(listener));
      std::string ip;
      uint16_t port = 0;
      ASSERT_TRUE(TcpPool::instance().local_address(listener, ip, port));
      const std::string greeting(c.greeting, 'g');
      for (int i = 0; i < c.links; ++i) {
        int fd = peer::tcp_connect(port);
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
        ASSERT_TRUE(peer::write_all(fd, greeting.data(), greeting.size()));
      }
    } else {
      peer = std::make_unique<GreetingPeer>(c.greeting);
      ASSERT_NE(peer->port(), 0);
      for (int i = 0; i < c.links; ++i) {
        uint32_t id = iocp::tcp_create("127.0.0.1", 0, cb);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(iocp::tcp_connect(id, "127.0.0.1", peer->port()));
        ids.push_back(id);
      }
    }
    ASSERT_TRUE(testutil::wait_for([&] { return blocks.received.load() == c.links * c.greeting; }))
        << blocks.received << " bytes received";
    size_t resident = 0, reached = 0;
    const int beyond = blocks.resident_beyond_reach(resident, reached);
    EXPECT_EQ(blocks.links(), static_cast<size_t>(c.links));
    EXPECT_LE(beyond, kKeptAtMost) << resident << " pages resident of the links' blocks, where their bytes reached "
                                   << reached;
    std::vector<uint32_t> made;
    {
      std::lock_guard<std::mutex> g(ids_lock);
      made = ids;
    }
    EXPECT_EQ(made.size(), static_cast<size_t>(c.links));
    for (uint32_t id : made) TcpPool::instance().abort(id);
    if (listener) TcpPool::instance().abort(listener);
    ASSERT_TRUE(testutil::wait_for([] { return TcpPool::instance().link_count() == 0; }));
    for (int fd : clients) ::close(fd);
    if (peer) peer->drop();
  }
}

// Every port of a four-port range holds a connection the pool closed (TIME_WAIT on the pool's
// side); new links bound to any port still connect to another destination, each on a port of
// the range. Runs as a child process in a network namespace of its own, where the range can be
// changed.
TEST_F(TcpPoolStorm, LinksConnectWhenEveryPortHoldsAClosedConnection) {
  if (!std::getenv("KESTRUN_PORT_RANGE_NETNS")) {
    if (std::system("unshare --net true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no network namespace can be made here (unshare --net failed)";
    char exe[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string dir = testutil::make_temp_dir();
    std::string log = dir + "/netns_child.log";
    std::string cmd =
        "KESTRUN_PORT_RANGE_NETNS=1 unshare --net sh -c 'ip link set lo up && "
        "echo \"40000 40003\" > /proc/sys/net/ipv4/ip_local_port_range && exec \"" +
        std::string(exe) + "\" --gtest_filter=TcpPoolStorm.LinksConnectWhenEveryPortHoldsAClosedConnection' > \"" +
        log + "\" 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = testutil::read_file(log);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    std::filesystem::remove_all(dir);
    return;
  }
  GreetingPeer first(0, 5001), second(0, 5002);  // fixed ports: the range is for the pool's links
  ASSERT_EQ(first.port(), 5001);
  ASSERT_EQ(second.port(), 5002);
  // Fill the range: four links to the first peer, closed by the pool first.
  {
    StormCounts counts;
    iocp::tcp_callbacks cb = counts.callbacks();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
      uint32_t id = iocp::tcp_create("0.0.0.0", 0, cb);
      ASSERT_NE(id, 0u) << "link " << i;
      ASSERT_TRUE(iocp::tcp_connect(id, "127.0.0.1", first.port()));
      ids.push_back(id);
    }
    ASSERT_TRUE(testutil::wait_for([&] { return counts.connected.load() + counts.failed.load() == 4; }));
    ASSERT_EQ(counts.connected.load(), 4);
    for (uint32_t id : ids) iocp::tcp_close(id);  // our FIN first
    ASSERT_TRUE(testutil::wait_for([&] { return first.accepted() == 4; }));
    first.drop();  // the peer's FIN: the pool's side goes to TIME_WAIT
    ASSERT_TRUE(testutil::wait_for([&] { return counts.closed.load() == 4; }));
  }
  StormCounts counts;
  iocp::tcp_callbacks cb = counts.callbacks();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    uint32_t id = iocp::tcp_create("0.0.0.0", 0, cb);
    ASSERT_NE(id, 0u) << "link " << i;
    ASSERT_TRUE(iocp::tcp_connect(id, "127.0.0.1", second.port()));
    ids.push_back(id);
  }
  ASSERT_TRUE(testutil::wait_for([&] { return counts.connected.load() + counts.failed.load() == 4; }));
  EXPECT_EQ(counts.connected.load(), 4);
  std::vector<uint16_t> ports;
  for (uint32_t id : ids) {
    std::string ip;
    uint16_t port = 0;
    ASSERT_TRUE(TcpPool::instance().local_address(id, ip, port));
    EXPECT_GE(port, 40000);  // a port of the range, known once connected
    EXPECT_LE(port, 40003);
    ports.push_back(port);
    TcpPool::instance().abort(id);
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end());
  ASSERT_TRUE(testutil::wait_for([&] { return counts.closed.load() == 4; }));
}

}  // namespace
