#include "ustd/tcp_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "posix_peer.h"
#include "test_util.h"
#include "ustd/iocp.h"
#include "ustd/pool_detail.h"

#include <win32/iocp_test_hooks.h>

namespace iocp = ustd::net::iocp;
using iocp::tcp::TcpPool;

namespace {

// Records every callback of the links it serves, in order.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> events;
  std::map<unsigned, std::string> received;
  std::set<unsigned> accepted;
  std::atomic<int> closes{0};

  iocp::tcp_callbacks callbacks() {
    iocp::tcp_callbacks cb;
    cb.on_connect = [this](unsigned id, int result) {
      add("connect " + std::to_string(id) + " " + std::to_string(result));
    };
    cb.on_close = [this](unsigned id) {
      add("close " + std::to_string(id));
      ++closes;
    };
    cb.on_accept = [this](unsigned listener, unsigned id) {
      std::lock_guard<std::mutex> g(lock);
      accepted.insert(id);
    };
    cb.on_recv = [this](unsigned id, void* data, int len) {
      std::lock_guard<std::mutex> g(lock);
      received[id].append(static_cast<char*>(data), static_cast<size_t>(len));
    };
    return cb;
  }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
  size_t received_size(unsigned id) {
    std::lock_guard<std::mutex> g(lock);
    return received[id].size();
  }
  std::string received_of(unsigned id) {
    std::lock_guard<std::mutex> g(lock);
    return received[id];
  }
};

class TcpPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(iocp::iocp_init()); }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    iocp::iocp_uninit();
    win32::ClearFakeClock();
    win32::iocp_test::Reset();
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // A pool link connected to a POSIX listener; returns the id and the accepted peer socket.
  uint32_t connected_link(Recorder& rec, int* peer_fd) {
    uint16_t port;
    int listener = keep(peer::tcp_listener(&port));
    uint32_t id = iocp::tcp_create("127.0.0.1", 0, rec.callbacks());
    EXPECT_TRUE(iocp::tcp_connect(id, "127.0.0.1", port));
    *peer_fd = keep(peer::tcp_accept(listener));
    EXPECT_TRUE(testutil::wait_for([&] { return rec.snapshot().size() >= 1; }));
    return id;
  }
  // Recorders outlive the engine: teardown reports links still open through on_close.
  Recorder& new_rec() { return recs_.emplace_back(); }
  std::list<Recorder> recs_;
  testutil::LogCapture log_;
  std::vector<int> fds_;
};

TEST_F(TcpPoolTest, MisuseIsRefusedWithItsLogLine) {
  Recorder& rec = new_rec();
  uint32_t created = iocp::tcp_create("127.0.0.1", 0, rec.callbacks());
  ASSERT_NE(created, 0u);
  char byte = 'x';
  struct Row {
    std::function<bool()> call;
    std::string line;
    int level;
  } rows[] = {
      {[&] { return iocp::tcp_send(999999, &byte, 1); },
       "ustd::net::iocp::tcp::TcpPool::send, cannot find the linker", 32},
      {[&] { return iocp::tcp_send(created, &byte, 1); },
       "ustd::net::iocp::tcp::TcpPool::send, queue_send failed", 32},
      {[&] { return iocp::tcp_connect(created, "127.0.0.1", 0); },
       "ustd::net::iocp::tcp_connect(127.0.0.1:0) failed, invalid parameter", 32},
      {[&] { return iocp::tcp_create("", 0, rec.callbacks()) != 0; },
       "ustd::net::iocp::tcp_create(:0) failed, invalid parameter", 32},
      {[&] { return iocp::tcp_create("no.such.host.invalid", 80, rec.callbacks()) != 0; },
       "ustd::net::iocp::tcp_create(no.such.host.invalid:80) failed, invalid parameter", 32},
      {[&] { return TcpPool::instance().listen(999999); },
       "ustd::net::iocp::tcp::TcpPool::listen, cannot find the linker", 32},
      {[&] {
         std::string ip;
         uint16_t port;
         return TcpPool::instance().local_address(999999, ip, port);
       },
       "ustd::net::iocp::tcp::TcpPool::local_address, cannot find the linker", 32},
      {[&] {
         std::string ip;
         uint16_t port;
         return TcpPool::instance().remote_address(999999, ip, port);
       },
       "ustd::net::iocp::tcp::TcpPool::remote_address, cannot find the linker", 32},
      {[&] {
         iocp::tcp_close(999999);
         return false;
       },
       "ustd::net::iocp::tcp::TcpPool::close, cannot find the linker", 32},
  };
  for (auto& row : rows) {
    log_.clear();
    EXPECT_FALSE(row.call()) << row.line;
    EXPECT_TRUE(log_.has(row.line, row.level)) << row.line;
  }
  // The refused connect left the link untouched: it is still there and can connect later (its
  // port comes with that connect).
  std::string ip;
  uint16_t port = 1;
  EXPECT_TRUE(TcpPool::instance().local_address(created, ip, port));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(rec.snapshot().empty());
  EXPECT_FALSE(TcpPool::instance().set_attribute(999999, 2.0));
}

// A link on any port gets it at its connect (for its destination) or its listen, and reports it
// from then on.
TEST_F(TcpPoolTest, AnyPortLinkReportsThePortChosenAtConnectOrListen) {
  Recorder& rec = new_rec();
  uint32_t id = iocp::tcp_create("0.0.0.0", 0, rec.callbacks());
  ASSERT_NE(id, 0u);
  std::string ip;
  uint16_t port = 1;
  ASSERT_TRUE(TcpPool::instance().local_address(id, ip, port));
  EXPECT_EQ(ip, "0.0.0.0");
  EXPECT_EQ(port, 0);
  uint16_t listen_port;
  int listener = keep(peer::tcp_listener(&listen_port));
  ASSERT_TRUE(iocp::tcp_connect(id, "127.0.0.1", listen_port));
  int accepted = keep(peer::tcp_accept(listener));
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(testutil::wait_for([&] { return rec.snapshot().size() >= 1; }));
  sockaddr_in seen{};
  socklen_t len = sizeof seen;
  ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&seen), &len), 0);
  ASSERT_TRUE(TcpPool::instance().local_address(id, ip, port));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, ntohs(seen.sin_port));

  uint32_t server = iocp::tcp_create("127.0.0.1", 0, rec.callbacks());
  ASSERT_TRUE(iocp::tcp_listen(server));
  ASSERT_TRUE(TcpPool::instance().local_address(server, ip, port));
  ASSERT_NE(port, 0);
  int client = keep(peer::tcp_connect(port));
  EXPECT_GE(client, 0);  // the port reported is the one it listens on
}

TEST_F(TcpPoolTest, ConnectSuccessAndRefusalCallbacksInOrderOnceEach) {
  Recorder& ok_rec = new_rec();
  int peer_fd;
  uint32_t ok_id = connected_link(ok_rec, &peer_fd);
  EXPECT_EQ(ok_rec.snapshot(), std::vector<std::string>{"connect " + std::to_string(ok_id) + " 0"});
  std::string rip;
  uint16_t rport;
  ASSERT_TRUE(TcpPool::instance().remote_address(ok_id, rip, rport));
  EXPECT_EQ(rip, "127.0.0.1");
  std::string lip;
  uint16_t lport;
  ASSERT_TRUE(TcpPool::instance().local_address(ok_id, lip, lport));
  sockaddr_in peer_side{};
  socklen_t len = sizeof(peer_side);
  getpeername(peer_fd, reinterpret_cast<sockaddr*>(&peer_side), &len);
  EXPECT_EQ(lport, ntohs(peer_side.sin_port));  // the real local address after connect

  // Refused: a port with nothing listening.
  uint16_t dead_port;
  int dead = peer::tcp_listener(&dead_port);
  ::close(dead);
  Recorder& bad = new_rec();
  uint32_t bad_id = iocp::tcp_create("127.0.0.1", 0, bad.callbacks());
  ASSERT_TRUE(iocp::tcp_connect(bad_id, "127.0.0.1", dead_port));
  ASSERT_TRUE(testutil::wait_for([&] { return bad.closes.load() == 1; }));
  std::string ids = std::to_string(bad_id);
  EXPECT_EQ(bad.snapshot(), (std::vector<std::string>{"connect " + ids + " 1", "close " + ids}));
  EXPECT_TRUE(log_.has("ustd::net::iocp::tcp::TcpPool::on_connect_error, error=1225", 32));
}

TEST_F(TcpPoolTest, OneMegabyteRandomBothWaysByteExact) {
  Recorder& rec = new_rec();
  int peer_fd;
  uint32_t id = connected_link(rec, &peer_fd);
  const size_t kSize = 1 << 20;
  auto up = peer::random_bytes(kSize, 1);
  auto down = peer::random_bytes(kSize, 2);
  std::thread writer([&] { EXPECT_TRUE(peer::write_all(peer_fd, down.data(), down.size())); });
  // Uneven pieces exercise the coalescing into 64 KiB records.
  size_t off = 0, step = 1;
  while (off < kSize) {
    size_t n = std::min(kSize - off, step);
    ASSERT_TRUE(iocp::tcp_send(id, up.data() + off, static_cast<int>(n)));
    off += n;
    step = step * 3 % 70001 + 1;
  }
  std::vector<char> got(kSize);
  ASSERT_TRUE(peer::read_all(peer_fd, got.data(), got.size()));
  EXPECT_TRUE(got == up);
  writer.join();
  ASSERT_TRUE(testutil::wait_for([&] { return rec.received_size(id) >= kSize; }));
  EXPECT_EQ(rec.received_of(id), std::string(down.begin(), down.end()));
}

TEST_F(TcpPoolTest, SendsMadeWhileOneIsInFlightCoalesce) {
  Recorder& rec = new_rec();
  int peer_fd;
  uint32_t id = connected_link(rec, &peer_fd);
  std::mutex lock;
  std::vector<uint32_t> posted;
  TcpPool::instance().set_send_observer([&](unsigned link, uint32_t len) {
    std::lock_guard<std::mutex> g(lock);
    if (link == id) posted.push_back(len);
  });
  auto data = peer::random_bytes(120000, 3);
  TcpPool::instance().hold_sends(true);  // the first record is taken but not yet posted
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(iocp::tcp_send(id, data.data() + i * 40000, 40000));
  TcpPool::instance().hold_sends(false);
  std::vector<char> got(data.size());
  ASSERT_TRUE(peer::read_all(peer_fd, got.data(), got.size()));
  EXPECT_TRUE(got == data);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(posted, (std::vector<uint32_t>{40000, 65536, 14464}));
}

// A system call on one link's socket holds up no other link and no new one: while a link's
// receive or send post is held right before the call (in the pool's observer, on a worker or on
// the sending thread), links are made as a connect decision makes them (created, keep-alive
// set, connected) and established links send, one of each in every shard of the pool's tables.
TEST_F(TcpPoolTest, ASocketCallOnOneLinkHoldsUpNoOtherLinkNorANewOne) {
  const int shards = iocp::detail::LinkTable<int>::kShards;  // consecutive ids meet every shard
  uint16_t port;
  int listener = keep(peer::tcp_listener(&port));
  struct Row {
    const char* held;
    bool receive;
  } rows[] = {{"a receive post", true}, {"a send post", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.held);
    Recorder& rec = new_rec();
    auto link_to_peer = [&](int* peer_fd) {
      uint32_t id = iocp::tcp_create("0.0.0.0", 0, rec.callbacks());
      EXPECT_TRUE(iocp::tcp_connect(id, "127.0.0.1", port));
      *peer_fd = keep(peer::tcp_accept(listener));
      return id;
    };
    int held_peer;
    uint32_t held = link_to_peer(&held_peer);
    std::vector<uint32_t> others(shards);
    std::vector<int> other_peers(shards);
    for (int i = 0; i < shards; ++i) others[i] = link_to_peer(&other_peers[i]);
    ASSERT_TRUE(testutil::wait_for([&] { return rec.snapshot().size() == static_cast<size_t>(shards + 1); }));

    // Owned by the observers too: a worker may still run one after it was replaced.
    auto gate = std::make_shared<testutil::Gate>();
    bool receive = row.receive;
    TcpPool::instance().set_recv_observer([gate, receive, held](unsigned id) {
      if (receive && id == held) gate->hold();
    });
    TcpPool::instance().set_send_observer([gate, receive, held](unsigned id, uint32_t) {
      if (!receive && id == held) gate->hold();
    });
    std::unique_ptr<testutil::Worker> sender;
    if (row.receive)
      ASSERT_TRUE(peer::write_all(held_peer, "r", 1));  // its next receive is posted on a worker
    else
      sender = std::make_unique<testutil::Worker>([&] { EXPECT_TRUE(iocp::tcp_send(held, "s", 1)); });
    ASSERT_TRUE(gate->wait_entered());

    auto connected = std::make_shared<std::atomic<int>>(0);
    iocp::tcp_callbacks made_cb;
    made_cb.on_connect = [connected](unsigned, int result) {
      if (result == 0) ++*connected;
    };
    std::vector<uint32_t> made;
    bool all_made = false;
    {
      testutil::Worker decisions([&] {
        for (int i = 0; i < shards; ++i) {
          uint32_t id = iocp::tcp_create("0.0.0.0", 0, made_cb);
          made.push_back(id);
          EXPECT_TRUE(TcpPool::instance().set_attribute(id, 2.0));
          EXPECT_TRUE(iocp::tcp_connect(id, "127.0.0.1", port));
        }
        for (uint32_t id : others) EXPECT_TRUE(iocp::tcp_send(id, "o", 1));
      });
      all_made = decisions.done();
      gate->release();
    }
    EXPECT_TRUE(all_made) << "links were held up by " << row.held << " on another link";
    sender.reset();
    TcpPool::instance().set_recv_observer(nullptr);
    TcpPool::instance().set_send_observer(nullptr);

    // Everything went through once the hold ended.
    char byte = 0;
    for (int fd : other_peers) {
      ASSERT_TRUE(peer::read_all(fd, &byte, 1));
      EXPECT_EQ(byte, 'o');
    }
    if (row.receive) {
      ASSERT_TRUE(testutil::wait_for([&] { return rec.received_of(held) == "r"; }));
    } else {
      ASSERT_TRUE(peer::read_all(held_peer, &byte, 1));
      EXPECT_EQ(byte, 's');
    }
    ASSERT_TRUE(testutil::wait_for([&] { return connected->load() == shards; }));
    for (int i = 0; i < shards; ++i) keep(peer::tcp_accept(listener));
    for (uint32_t id : made) TcpPool::instance().abort(id);
    TcpPool::instance().abort(held);
    for (uint32_t id : others) TcpPool::instance().abort(id);
  }
}

TEST_F(TcpPoolTest, ZeroOrNegativeSendIsRefused) {
  Recorder& rec = new_rec();
  int peer_fd;
  uint32_t id = connected_link(rec, &peer_fd);
  char b = 0;
  EXPECT_FALSE(iocp::tcp_send(id, &b, 0));
  EXPECT_FALSE(iocp::tcp_send(id, &b, -5));
  // The link still works.
  ASSERT_TRUE(iocp::tcp_send(id, "ok", 2));
  char got[2];
  ASSERT_TRUE(peer::read_all(peer_fd, got, 2));
  EXPECT_EQ(std::string(got, 2), "ok");
}

TEST_F(TcpPoolTest, PeerCloseEndsTheLinkQuietlyOnce) {
  Recorder& rec = new_rec();
  int peer_fd;
  uint32_t id = connected_link(rec, &peer_fd);
  ::shutdown(peer_fd, SHUT_WR);
  ASSERT_TRUE(testutil::wait_for([&] { return rec.closes.load() == 1; }));
  EXPECT_FALSE(log_.contains("on_recv_error"));
  EXPECT_EQ(TcpPool::instance().link_count(), 0u);
  log_.clear();
  iocp::tcp_close(id);  // a late close finds nothing
  EXPECT_TRUE(log_.has("ustd::net::iocp::tcp::TcpPool::close, cannot find the linker"));
  EXPECT_EQ(rec.closes.load(), 1);
}

// An accepted link handed to its owner's own callbacks: every later block and the close reach
// the new callbacks only; an unknown link is refused.
TEST_F(TcpPoolTest, ReplacedCallbacksTakeEveryLaterBlockAndTheClose) {
  Recorder& first = new_rec();
  Recorder& second = new_rec();
  int peer_fd;
  uint32_t id = connected_link(first, &peer_fd);
  ASSERT_TRUE(peer::write_all(peer_fd, "before", 6));
  ASSERT_TRUE(testutil::wait_for([&] { return first.received_size(id) == 6; }));
  ASSERT_TRUE(TcpPool::instance().set_callbacks(id, second.callbacks()));
  ASSERT_TRUE(peer::write_all(peer_fd, "after", 5));
  ASSERT_TRUE(testutil::wait_for([&] { return second.received_size(id) == 5; }));
  EXPECT_EQ(second.received_of(id), "after");
  EXPECT_EQ(first.received_of(id), "before");
  ::shutdown(peer_fd, SHUT_WR);
  ASSERT_TRUE(testutil::wait_for([&] { return second.closes.load() == 1; }));
  EXPECT_EQ(first.closes.load(), 0);
  EXPECT_FALSE(TcpPool::instance().set_callbacks(id, first.callbacks()));
}

TEST_F(TcpPoolTest, ListenerKeepsTwiceTheWorkersAcceptsAndGivesDistinctIds) {
  Recorder& rec = new_rec();
  uint32_t listener = iocp::tcp_create("127.0.0.1", 0, rec.callbacks());
  ASSERT_TRUE(iocp::tcp_listen(listener));
  int workers = iocp::detail::IoCompletionPort::instance().worker_count();
  EXPECT_EQ(TcpPool::instance().pending_accepts(listener), 2 * workers);
  std::string ip;
  uint16_t port;
  ASSERT_TRUE(TcpPool::instance().local_address(listener, ip, port));
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(keep(peer::tcp_connect(port)));
  ASSERT_TRUE(testutil::wait_for([&] {
    std::lock_guard<std::mutex> g(rec.lock);
    return rec.accepted.size() == 200;
  }));
  std::set<uint16_t> remote_ports;
  {
    std::lock_guard<std::mutex> g(rec.lock);
    for (unsigned id : rec.accepted) {
      EXPECT_NE(id, listener);
      std::string rip;
      uint16_t rport;
      ASSERT_TRUE(TcpPool::instance().remote_address(id, rip, rport));
      EXPECT_EQ(rip, "127.0.0.1");
      remote_ports.insert(rport);
    }
  }
  std::set<uint16_t> client_ports;
  for (int fd : clients) client_ports.insert(peer::local_port(fd));
  EXPECT_EQ(remote_ports, client_ports);
  EXPECT_TRUE(testutil::wait_for(
      [&] { return TcpPool::instance().pending_accepts(listener) == 2 * workers; }));
}

TEST_F(TcpPoolTest, CloseInsideOnRecv) {
  std::atomic<int> closes{0}, recvs{0};
  iocp::tcp_callbacks cb;
  cb.on_recv = [&](unsigned id, void*, int) {
    ++recvs;
    iocp::tcp_close(id);
  };
  cb.on_close = [&](unsigned) { ++closes; };
  uint16_t port;
  int listener = keep(peer::tcp_listener(&port));
  uint32_t id = iocp::tcp_create("127.0.0.1", 0, cb);
  ASSERT_TRUE(iocp::tcp_connect(id, "127.0.0.1", port));
  int fd = keep(peer::tcp_accept(listener));
  ASSERT_TRUE(peer::write_all(fd, "hello", 5));
  EXPECT_TRUE(peer::wait_closed(fd));
  ::shutdown(fd, SHUT_WR);  // a graceful close ends at the peer's end of stream
  ASSERT_TRUE(testutil::wait_for([&] { return closes.load() == 1; }));
  EXPECT_EQ(recvs.load(), 1);
  EXPECT_EQ(TcpPool::instance().link_count(), 0u);
}

// Finds the descriptor of a pool link by its local port (the pool never hands sockets out).
int fd_by_local_port(uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      int type = 0;
      socklen_t tl = sizeof(type);
      sockaddr_in p{};
      socklen_t pl = sizeof(p);
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl) == 0)
        return fd;
    }
  }
  return -1;
}

TEST_F(TcpPoolTest, KeepAliveValuesReadBack) {
  Recorder& rec = new_rec();
  int peer_fd;
  uint32_t id = connected_link(rec, &peer_fd);
  ASSERT_TRUE(TcpPool::instance().set_attribute(id, 2.0));
  std::string ip;
  uint16_t port;
  ASSERT_TRUE(TcpPool::instance().local_address(id, ip, port));
  int fd = fd_by_local_port(port);
  ASSERT_GE(fd, 0);
  int on = 0, idle = 0, interval = 0;
  socklen_t l = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &l);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 120);
  EXPECT_EQ(interval, 1);
}

TEST_F(TcpPoolTest, SixtyFourLinksEchoInParallel) {
  // A pool listener echoes; plain clients check their bytes.
  iocp::tcp_callbacks cb;
  cb.on_recv = [](unsigned id, void* data, int len) { iocp::tcp_send(id, data, len); };
  uint32_t listener = iocp::tcp_create("127.0.0.1", 0, cb);
  ASSERT_TRUE(iocp::tcp_listen(listener));
  std::string ip;
  uint16_t port;
  ASSERT_TRUE(TcpPool::instance().local_address(listener, ip, port));
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int c = 0; c < 64; ++c) {
    clients.emplace_back([&, c] {
      int fd = peer::tcp_connect(port);
      if (fd < 0) return;
      auto data = peer::random_bytes(100000, 100 + c);
      std::thread w([&] { peer::write_all(fd, data.data(), data.size()); });
      std::vector<char> got(data.size());
      bool ok = peer::read_all(fd, got.data(), got.size()) && got == data;
      w.join();
      ::close(fd);
      if (ok) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 64);
}

TEST_F(TcpPoolTest, StalledPeerPastTheSendLimitClosesTheLink) {
  Recorder& rec = new_rec();
  int peer_fd;
  uint32_t id = connected_link(rec, &peer_fd);
  TcpPool::instance().set_send_limit(256 * 1024);
  std::vector<char> block(60000, 'z');
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) refused = !iocp::tcp_send(id, block.data(), 60000);
  EXPECT_TRUE(refused);
  ASSERT_TRUE(testutil::wait_for([&] { return rec.closes.load() == 1; }));
  EXPECT_TRUE(log_.contains("send queue over 262144 bytes, closing the link"));
}

TEST_F(TcpPoolTest, SendFailureClosesTheLink) {
  Recorder& rec = new_rec();
  int peer_fd;
  uint32_t id = connected_link(rec, &peer_fd);
  // A reset from the peer: the next sends fail on the socket and the link closes once.
  linger lg{1, 0};
  ::setsockopt(peer_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(peer_fd);
  fds_.erase(std::find(fds_.begin(), fds_.end(), peer_fd));
  std::vector<char> block(1000, 'q');
  for (int i = 0; i < 1000 && rec.closes.load() == 0; ++i) {
    iocp::tcp_send(id, block.data(), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(testutil::wait_for([&] { return rec.closes.load() == 1; }));
  EXPECT_FALSE(iocp::tcp_send(id, block.data(), 1000));
  EXPECT_EQ(rec.closes.load(), 1);
}

TEST_F(TcpPoolTest, TeardownClosesEveryLinkWithOnClose) {
  Recorder& rec = new_rec();
  int peer_fd;
  connected_link(rec, &peer_fd);
  uint32_t idle = iocp::tcp_create("127.0.0.1", 0, rec.callbacks());
  ASSERT_NE(idle, 0u);
  iocp::iocp_uninit();
  EXPECT_EQ(rec.closes.load(), 2);
  EXPECT_TRUE(peer::wait_closed(peer_fd));
  // The receive that was pending came back through the drain hook and was freed.
  EXPECT_EQ(win32::iocp_test::LiveRecords(), 0);
  ASSERT_TRUE(iocp::iocp_init());
}

TEST_F(TcpPoolTest, FailingAcceptRepostBacksOffInsteadOfSpinning) {
  win32::SetFakeClock(1773151407000LL, 5000);
  TcpPool::instance().set_accept_backoff(1, 40);
  Recorder& rec = new_rec();
  uint32_t listener = iocp::tcp_create("127.0.0.1", 0, rec.callbacks());
  ASSERT_TRUE(iocp::tcp_listen(listener));
  int full = 2 * iocp::detail::IoCompletionPort::instance().worker_count();
  std::string ip;
  uint16_t port;
  ASSERT_TRUE(TcpPool::instance().local_address(listener, ip, port));
  // The re-post after this accept fails at once (no buffers): the record waits for its delay.
  win32::iocp_test::FailNext(win32::iocp_test::OpKind::Accept, WSAENOBUFS);
  int c1 = keep(peer::tcp_connect(port));
  ASSERT_TRUE(testutil::wait_for([&] {
    std::lock_guard<std::mutex> g(rec.lock);
    return rec.accepted.size() == 1;
  }));
  ASSERT_TRUE(testutil::wait_for([&] { return log_.contains("on_accept_error, error=10055"); }));
  EXPECT_EQ(TcpPool::instance().pending_accepts(listener), full - 1);
  // The tick stands still: the delayed re-post has not happened (no busy retry either).
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(TcpPool::instance().pending_accepts(listener), full - 1);
  win32::AdvanceFakeClock(41);
  ASSERT_TRUE(testutil::wait_for([&] { return TcpPool::instance().pending_accepts(listener) == full; }));
  int errors = 0;
  for (auto& l : log_.lines())
    if (l.text.find("on_accept_error") != std::string::npos) ++errors;
  EXPECT_EQ(errors, 1);
  // The listener still accepts.
  int c2 = keep(peer::tcp_connect(port));
  ASSERT_TRUE(testutil::wait_for([&] {
    std::lock_guard<std::mutex> g(rec.lock);
    return rec.accepted.size() == 2;
  }));
  (void)c1;
  (void)c2;
}

// ---- TLS: both ends ours, with a throwaway CA ----

struct Pki {
  std::string dir, ca_file, cert_file, key_file, other_ca_file;
};

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                const char* san) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, san);
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

Pki make_pki() {
  Pki p;
  p.dir = testutil::make_temp_dir();
  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "Test CA", nullptr, nullptr, true, nullptr);
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, "localhost", ca, ca_key, false, "DNS:localhost");
  EVP_PKEY* other_key = new_key();
  X509* other_ca = make_cert(other_key, "Other CA", nullptr, nullptr, true, nullptr);
  p.ca_file = p.dir + "/ca.pem";
  p.cert_file = p.dir + "/cert.pem";
  p.key_file = p.dir + "/key.pem";
  p.other_ca_file = p.dir + "/other.pem";
  write_pem(p.ca_file, ca, nullptr);
  write_pem(p.cert_file, cert, nullptr);
  write_pem(p.key_file, nullptr, key);
  write_pem(p.other_ca_file, other_ca, nullptr);
  X509_free(ca);
  X509_free(cert);
  X509_free(other_ca);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other_key);
  return p;
}

struct TlsRow {
  const char* host;
  bool trust_our_ca;
  int expected_connect;
};

TEST_F(TcpPoolTest, TlsLinksVerifyThePeerAndCarryBytes) {
  Pki pki = make_pki();
  ASSERT_TRUE(TcpPool::instance().set_tls_certificate(pki.cert_file, pki.key_file));
  // Server side: accepted links echo decrypted bytes back.
  iocp::tcp_callbacks server_cb;
  server_cb.on_recv = [](unsigned id, void* data, int len) { iocp::tcp_send(id, data, len); };
  uint32_t listener = iocp::tcp_create("127.0.0.1", 0, server_cb);
  ASSERT_TRUE(TcpPool::instance().enable_tls(listener, ""));
  ASSERT_TRUE(iocp::tcp_listen(listener));
  std::string ip;
  uint16_t port;
  ASSERT_TRUE(TcpPool::instance().local_address(listener, ip, port));

  const TlsRow rows[] = {
      {"other.example", true, 3},  // name mismatch
      {"", true, 3},               // a trusted chain but no name to check: refused
      {"localhost", true, 0},
  };
  for (const TlsRow& row : rows) {
    ASSERT_TRUE(TcpPool::instance().set_tls_ca_file(row.trust_our_ca ? pki.ca_file : pki.other_ca_file));
    Recorder& rec = new_rec();
    uint32_t id = iocp::tcp_create("127.0.0.1", 0, rec.callbacks());
    ASSERT_TRUE(TcpPool::instance().enable_tls(id, row.host));
    ASSERT_TRUE(iocp::tcp_connect(id, "127.0.0.1", port));
    ASSERT_TRUE(testutil::wait_for([&] { return !rec.snapshot().empty(); })) << row.host;
    EXPECT_EQ(rec.snapshot()[0], "connect " + std::to_string(id) + " " + std::to_string(row.expected_connect))
        << row.host;
    if (row.expected_connect != 0) {
      ASSERT_TRUE(testutil::wait_for([&] { return rec.closes.load() == 1; }));
      continue;
    }
    auto data = peer::random_bytes(200000, 9);
    ASSERT_TRUE(iocp::tcp_send(id, data.data(), static_cast<int>(data.size())));
    ASSERT_TRUE(testutil::wait_for([&] { return rec.received_size(id) >= data.size(); }));
    EXPECT_EQ(rec.received_of(id), std::string(data.begin(), data.end()));
    iocp::tcp_close(id);
  }
  std::filesystem::remove_all(pki.dir);
}

TEST_F(TcpPoolTest, TlsAgainstAnUntrustedCertificateFailsVerification) {
  Pki pki = make_pki();
  ASSERT_TRUE(TcpPool::instance().set_tls_certificate(pki.cert_file, pki.key_file));
  iocp::tcp_callbacks server_cb;
  uint32_t listener = iocp::tcp_create("127.0.0.1", 0, server_cb);
  ASSERT_TRUE(TcpPool::instance().enable_tls(listener, ""));
  ASSERT_TRUE(iocp::tcp_listen(listener));
  std::string ip;
  uint16_t port;
  ASSERT_TRUE(TcpPool::instance().local_address(listener, ip, port));
  // Only the default trust store and an unrelated CA: our throwaway CA is unknown.
  ASSERT_TRUE(TcpPool::instance().set_tls_ca_file(pki.other_ca_file));
  Recorder& rec = new_rec();
  uint32_t id = iocp::tcp_create("127.0.0.1", 0, rec.callbacks());
  ASSERT_TRUE(TcpPool::instance().enable_tls(id, "localhost"));
  ASSERT_TRUE(iocp::tcp_connect(id, "127.0.0.1", port));
  ASSERT_TRUE(testutil::wait_for([&] { return rec.closes.load() == 1; }));
  std::string ids = std::to_string(id);
  EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"connect " + ids + " 3", "close " + ids}));
  EXPECT_FALSE(iocp::tcp_send(id, "x", 1));
  std::filesystem::remove_all(pki.dir);
}

}  // namespace
