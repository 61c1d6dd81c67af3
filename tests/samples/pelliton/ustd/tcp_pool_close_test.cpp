// The TCP pool's ends of a link and its flow control: a close lets the queued bytes out before
// the link ends, an abort drops them, a peer's end of stream lets the bytes queued for it drain
// (a link without on_end) or ends one direction only (a link with on_end, and end_send on our
// side), a reset ends a half-closed link at once (also one the peer sends after its end of stream
// while nothing is sent to it), an end the pool makes before both sides ended reaches the peer as a
// reset, on_close never runs inside the call that caused it, and two partner links hold each other
// back instead of growing a queue or cutting a slow reader off. A reset passed on from elsewhere
// waits for a peer that reads late, bounded only by its progress, as a close's linger is: ten
// lingers without a byte taken. Peers are plain POSIX sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "posix_peer.h"
#include "test_util.h"
#include "ustd/iocp.h"
#include "ustd/tcp_pool.h"

#include <win32/clock.h>
#include <win32/iocp_test_hooks.h>

namespace iocp = ustd::net::iocp;
using iocp::tcp::TcpPool;

namespace {

struct Events {
  std::mutex lock;
  std::string received;
  std::atomic<int> closes{0};
  std::atomic<int> connects{0};
  std::atomic<int> ends{0};
  std::atomic<size_t> received_at_end{0};  // what on_recv had delivered when on_end ran
  std::atomic<std::thread::id> close_thread{};
  std::function<void(unsigned, void*, int)> forward;  // optional relay of received bytes
  bool half_close = false;  // the user takes the peer's end of stream itself (on_end)

  iocp::tcp_callbacks callbacks() {
    iocp::tcp_callbacks cb;
    if (half_close) {
      cb.on_end = [this](unsigned) {
        {
          std::lock_guard<std::mutex> g(lock);
          received_at_end = received.size();
        }
        ++ends;
      };
    }
    cb.on_connect = [this](unsigned, int result) {
      if (result == 0) ++connects;
    };
    cb.on_close = [this](unsigned) {
      close_thread = std::this_thread::get_id();
      ++closes;
    };
    cb.on_recv = [this](unsigned id, void* data, int len) {
      if (forward) {
        forward(id, data, len);
        return;
      }
      std::lock_guard<std::mutex> g(lock);
      received.append(static_cast<char*>(data), static_cast<size_t>(len));
    };
    return cb;
  }
};

// Reads until the peer's end of stream (or a reset: *reset set, when given); false when nothing
// comes for 20 s.
bool read_to_end(int fd, std::string& out, bool* reset = nullptr) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (reset) *reset = errno == ECONNRESET;
      return errno == ECONNRESET;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

class TcpPoolCloseTest : public ::testing::Test {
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
  // A pool link connected to a POSIX peer with a small receive buffer (so that bytes queue up
  // in the pool while the peer does not read).
  uint32_t connected_link(Events& ev, int* peer_fd) {
    uint16_t port;
    int listener = keep(peer::tcp_listener(&port));
    int small = 16384;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    uint32_t id = iocp::tcp_create("127.0.0.1", 0, ev.callbacks());
    EXPECT_TRUE(iocp::tcp_connect(id, "127.0.0.1", port));
    *peer_fd = keep(peer::tcp_accept(listener));
    EXPECT_TRUE(testutil::wait_for([&] { return ev.connects.load() == 1; }));
    return id;
  }
  // Events outlive the engine: teardown reports links still open through on_close.
  Events& new_events(bool half_close = false) {
    Events& ev = events_.emplace_back();
    ev.half_close = half_close;
    return ev;
  }
  std::list<Events> events_;
  std::vector<int> fds_;
};

// Queues `total` bytes of a known pattern on the link, in sends of 50000.
std::string queue_pattern(uint32_t id, size_t total, uint32_t seed) {
  std::vector<char> all = peer::random_bytes(total, seed);
  for (size_t off = 0; off < total; off += 50000) {
    int n = static_cast<int>(std::min<size_t>(50000, total - off));
    EXPECT_TRUE(iocp::tcp_send(id, all.data() + off, n));
  }
  return std::string(all.begin(), all.end());
}

TEST_F(TcpPoolCloseTest, CloseSendsEveryQueuedByteThenEnds) {
  TcpPool::instance().set_send_limit(64u << 20);
  for (size_t total : {size_t(1), size_t(4u << 20) + 17, size_t(10u << 20)}) {
    Events& ev = new_events();
    int fd;
    uint32_t id = connected_link(ev, &fd);
    std::string sent = queue_pattern(id, total, static_cast<uint32_t>(total));
    std::thread::id caller = std::this_thread::get_id();
    iocp::tcp_close(id);  // the peer has not read anything yet
    EXPECT_FALSE(iocp::tcp_send(id, "x", 1)) << "a closing link takes nothing new";
    std::string got;
    ASSERT_TRUE(read_to_end(fd, got));
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "byte-exact";
    ::shutdown(fd, SHUT_WR);  // the peer ends its side: the link ends
    ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
    EXPECT_NE(ev.close_thread.load(), caller) << "on_close never runs inside close";
    EXPECT_EQ(TcpPool::instance().link_count(), 0u);
  }
}

// Reads what the peer was sent until the end: true when it ended with a reset.
bool ends_with_reset(int fd) {
  std::string got;
  bool reset = false;
  return read_to_end(fd, got, &reset) && reset;
}

// An end the pool makes on its own, before both sides had ended, reaches the peer as a reset:
// what it got so far never passes for the whole stream.
struct CutRow {
  const char* name;
  enum { abort, reset, linger_ran_out, over_the_send_limit } how;
};

class CutLink : public TcpPoolCloseTest, public ::testing::WithParamInterface<CutRow> {};

TEST_P(CutLink, ThePeerSeesAReset) {
  const auto how = GetParam().how;
  TcpPool::instance().set_send_limit(how == CutRow::over_the_send_limit ? (2u << 20) : (64u << 20));
  TcpPool::instance().set_close_linger(30, 30);
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  // Over the limit: nothing leaves the queue for the system's buffers, which would take it.
  if (how == CutRow::over_the_send_limit) TcpPool::instance().hold_sends(true);
  queue_pattern(id, 1u << 20, 41);  // the peer reads nothing meanwhile
  switch (how) {
    case CutRow::abort:
      TcpPool::instance().abort(id);
      break;
    case CutRow::reset:
      TcpPool::instance().reset(id);
      break;
    case CutRow::linger_ran_out:
      iocp::tcp_close(id);  // no progress: the linger time runs out
      break;
    case CutRow::over_the_send_limit: {
      std::vector<char> more(1u << 20, 'm');
      for (int i = 0; i < 4 && iocp::tcp_send(id, more.data(), static_cast<int>(more.size())); ++i) {
      }
      break;
    }
  }
  bool closed = testutil::wait_for([&] { return ev.closes.load() == 1; });
  TcpPool::instance().hold_sends(false);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(ends_with_reset(fd)) << "the peer took a cut stream for a whole one";
}

INSTANTIATE_TEST_SUITE_P(Table, CutLink,
                         ::testing::Values(CutRow{"abort", CutRow::abort}, CutRow{"reset", CutRow::reset},
                                           CutRow{"linger_ran_out", CutRow::linger_ran_out},
                                           CutRow{"over_the_send_limit", CutRow::over_the_send_limit}),
                         [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

// A reset the user asks for lets what is queued for the peer, and what the system still holds for
// it, go out first (within the cut bound): a peer that reads gets every byte and then the reset
// (after our end of stream, when one was asked for before the reset, and then a send of its own
// fails); one that takes nothing is reset once the bound has passed. A reset passed on from a
// relay's other side (pass_reset) keeps them for a peer that reads late, as the peer's own system
// would have kept them: long past the cut bound the peer still gets them all; only a peer that
// takes nothing for ten close lingers is reset before it took them all.
struct CutDrainRow {
  const char* name;
  bool passed;         // pass_reset, else reset
  bool reads;          // the peer reads on after the reset (after a pause of five cut bounds, passed)
  bool end_send_first; // our end of stream was asked for before the reset
};

class ResetAfterTheQueue : public TcpPoolCloseTest, public ::testing::WithParamInterface<CutDrainRow> {};

TEST_P(ResetAfterTheQueue, LetsTheQueuedBytesOutFirst) {
  const CutDrainRow& row = GetParam();
  testutil::LogCapture log;
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_cut_drain(row.reads && !row.passed ? 60000 : 200);
  // A passed reset waits ten lingers after the peer's last progress: of 1 s for a reader, of 50 ms
  // for a peer that takes nothing.
  TcpPool::instance().set_close_linger(row.reads ? 1000 : 50, 1000);
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  // More than the two systems' buffers take: most of it still waits in the pool's queue.
  std::string sent = queue_pattern(id, 8u << 20, 43);
  if (row.end_send_first) TcpPool::instance().end_send(id);
  if (row.passed)
    TcpPool::instance().pass_reset(id);
  else
    TcpPool::instance().reset(id);
  EXPECT_FALSE(iocp::tcp_send(id, "x", 1)) << "a link being cut takes nothing new";
  if (!row.reads) {
    ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
    if (row.passed) {
      EXPECT_TRUE(log.contains("the peer took nothing for 10 lingers, resetting"));
    }
    std::string got;
    bool reset = false;
    ASSERT_TRUE(read_to_end(fd, got, &reset));
    EXPECT_TRUE(reset) << "a peer that took nothing is reset once the bound has passed";
    EXPECT_LT(got.size(), sent.size());
    return;
  }
  if (row.passed) std::this_thread::sleep_for(std::chrono::seconds(1));  // the peer reads late
  std::string got;
  bool reset = false;
  ASSERT_TRUE(read_to_end(fd, got, &reset));
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "byte-exact";
  const char* why = row.end_send_first ? "our end of stream, asked for first, came first"
                                       : "the reset follows the last byte";
  EXPECT_EQ(reset, !row.end_send_first) << why;
  if (row.end_send_first) {
    // The stream ended cleanly; the link was cut behind it: a send of the peer's fails.
    EXPECT_TRUE(testutil::wait_for([&] {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    }));
  }
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  EXPECT_EQ(TcpPool::instance().link_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResetAfterTheQueue,
    ::testing::Values(CutDrainRow{"peer_reads", false, true, false},
                      CutDrainRow{"peer_reads_after_our_end_of_stream", false, true, true},
                      CutDrainRow{"peer_takes_nothing", false, false, false},
                      CutDrainRow{"passed_on_peer_reads_late", true, true, false},
                      CutDrainRow{"passed_on_peer_reads_late_after_our_end_of_stream", true, true, true},
                      CutDrainRow{"passed_on_peer_takes_nothing", true, false, false}),
    [](const ::testing::TestParamInfo<CutDrainRow>& info) { return std::string(info.param.name); });

// A reset of the user's own, asked for while a passed one waits, bounds it by the cut bound.
TEST_F(TcpPoolCloseTest, AResetOfOursBoundsAPassedOne) {
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_cut_drain(200);
  TcpPool::instance().set_close_linger(600000, 600000);  // a passed reset alone would wait 100 minutes
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  std::string sent = queue_pattern(id, 8u << 20, 67);
  TcpPool::instance().pass_reset(id);
  TcpPool::instance().reset(id);
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  std::string got;
  bool reset = false;
  ASSERT_TRUE(read_to_end(fd, got, &reset));
  EXPECT_TRUE(reset);
  EXPECT_LT(got.size(), sent.size());
}

// A closing link whose peer takes nothing at all is aborted after exactly ten lingers: the linger
// counts from the close, the first one too. (The tick is a fake clock's, moved a linger at a time;
// the peer takes nothing: nothing leaves the queue for the system.)
TEST_F(TcpPoolCloseTest, AClosingLinkWhosePeerTakesNothingEndsAfterTenLingers) {
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_close_linger(1000, 1000);
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  win32::SetFakeClock(1773151407000LL, 5000);
  TcpPool::instance().hold_sends(true);
  queue_pattern(id, 1u << 20, 71);
  iocp::tcp_close(id);
  win32::AdvanceFakeClock(1);  // a timer's periods count from the next whole millisecond
  for (uint32_t linger = 1; linger < iocp::kStallLingers; ++linger) {
    win32::AdvanceFakeClock(1000);
    EXPECT_EQ(ev.closes.load(), 0) << "aborted after " << linger << " lingers";
  }
  win32::AdvanceFakeClock(1000);
  bool closed = testutil::wait_for([&] { return ev.closes.load() == 1; });
  TcpPool::instance().hold_sends(false);
  ASSERT_TRUE(closed) << "not aborted after ten lingers";
  EXPECT_TRUE(ends_with_reset(fd));
}

// A send that meets the peer's reset does not throw away what the peer sent before it: the bytes
// still in the socket are delivered (here once the receive, paused meanwhile, is resumed), and the
// link ends after them as a cut one (on_close, never on_end).
TEST_F(TcpPoolCloseTest, AFailedSendStillDeliversWhatThePeerSentBeforeItsReset) {
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_cut_drain(60000);
  Events& ev = new_events(true);
  int fd;
  uint32_t id = connected_link(ev, &fd);
  // The receive posted before the pause takes the first byte; the next one waits parked.
  TcpPool::instance().pause_recv(id, TcpPool::kPauseUser);
  ASSERT_TRUE(peer::write_all(fd, "f", 1));
  ASSERT_TRUE(testutil::wait_for([&] {
    std::lock_guard<std::mutex> g(ev.lock);
    return ev.received == "f";
  }));
  queue_pattern(id, 4u << 20, 47);  // the peer reads none of it: our sends wait on it
  std::vector<char> answer = peer::random_bytes(555, 53);
  ASSERT_TRUE(peer::write_all(fd, answer.data(), answer.size()));
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  // The send meets the reset: nothing more can go out.
  ASSERT_TRUE(testutil::wait_for([&] { return TcpPool::instance().queued_bytes(id) == 0; }));
  TcpPool::instance().resume_recv(id, TcpPool::kPauseUser);
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  EXPECT_EQ(ev.ends.load(), 0) << "a reset is no end of stream";
  std::lock_guard<std::mutex> g(ev.lock);
  EXPECT_EQ(ev.received.size(), 1 + answer.size());
  EXPECT_TRUE(ev.received == "f" + std::string(answer.begin(), answer.end())) << "byte-exact";
}

// A link whose send met its peer's reset while its receive waits for its partner (back-pressure):
// what the peer sent before the reset, still in the link's socket, reaches the partner's peer,
// however long after the cut bound, when that one reads late, or when it reads at once but the
// receive delivers slowly (a busy machine): the bound counts only time without a byte delivered.
// Then the link ends.
struct FailedSendRow {
  const char* name;
  int read_after_ms;   // how long B's peer reads nothing after the reset
  int deliver_ms;      // how long each delivery of A's takes
};

const FailedSendRow kFailedSendRows[] = {
    {"partner_reads_late", 1000, 0},
    {"receive_delivers_slowly", 0, 25},
};

class FailedSendPartner : public TcpPoolCloseTest, public ::testing::WithParamInterface<FailedSendRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, FailedSendPartner, ::testing::ValuesIn(kFailedSendRows),
                         [](const ::testing::TestParamInfo<FailedSendRow>& info) { return info.param.name; });

TEST_P(FailedSendPartner, KeepsWhatItsSocketHolds) {
  const FailedSendRow& row = GetParam();
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_water_marks(256u << 10, 64u << 10);
  TcpPool::instance().set_cut_drain(200);
  Events& ev_a = new_events();
  Events& ev_b = new_events();
  int fd_a, fd_b;
  uint32_t a = connected_link(ev_a, &fd_a);
  uint32_t b = connected_link(ev_b, &fd_b);
  std::atomic<bool> slow{false};
  ev_a.forward = [&](unsigned, void* data, int len) {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(row.deliver_ms));
    EXPECT_TRUE(iocp::tcp_send(b, data, len));
  };
  ASSERT_TRUE(TcpPool::instance().set_partner(a, b));
  queue_pattern(a, 8u << 20, 73);  // A's peer reads none of it: a send waits on it
  // A's peer sends until every buffer between it and B's reader is full: A stops receiving for
  // B's sake, and what its socket took stays there.
  std::vector<char> data = peer::random_bytes(32u << 20, 79);
  int flags = ::fcntl(fd_a, F_GETFL);
  ::fcntl(fd_a, F_SETFL, flags | O_NONBLOCK);
  size_t written = 0;
  ASSERT_TRUE(testutil::wait_for([&] {
    for (ssize_t n; written < data.size() && (n = ::send(fd_a, data.data() + written, data.size() - written,
                                                          MSG_NOSIGNAL)) > 0;)
      written += static_cast<size_t>(n);
    return TcpPool::instance().recv_paused(a);
  }));
  ASSERT_LT(written, data.size());
  // What A's system took (the rest, not taken, goes with the reset).
  int unsent = 0;
  ASSERT_EQ(::ioctl(fd_a, SIOCOUTQ, &unsent), 0);
  const size_t taken = written - static_cast<size_t>(unsent);
  linger hard{1, 0};
  ::setsockopt(fd_a, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_a);
  fds_.erase(std::find(fds_.begin(), fds_.end(), fd_a));
  ASSERT_TRUE(testutil::wait_for([&] { return TcpPool::instance().queued_bytes(a) == 0; }));  // the send failed
  slow = row.deliver_ms > 0;
  // Reading late: five cut bounds. Delivering slowly: a block every 25 ms, what A holds (hundreds
  // of KiB at least) taking many cut bounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(row.read_after_ms));
  std::string got(taken, '\0');
  ASSERT_TRUE(peer::read_all(fd_b, got.data(), got.size()))
      << "A's socket was let go with what it held (" << taken << " bytes)";
  EXPECT_TRUE(got == std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken))) << "byte-exact";
  ASSERT_TRUE(testutil::wait_for([&] { return ev_a.closes.load() == 1; }));
}

// Once both sides have ended, the close linger bounds only a reader that takes nothing at all:
// one that pauses for several lingers, or reads a little at a time, gets every byte and then our
// clean end of stream.
struct SlowReaderRow {
  const char* name;
  bool pauses;             // takes nothing for 1 s, then reads at full speed; else 16 KiB every 10 ms
  bool peer_ended_first;   // the peer ended before our end_send; else after it
};

class SlowReaderAfterBothEnds : public TcpPoolCloseTest, public ::testing::WithParamInterface<SlowReaderRow> {};

TEST_P(SlowReaderAfterBothEnds, GetsEveryByte) {
  const SlowReaderRow& row = GetParam();
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_close_linger(200, 200);
  Events& ev = new_events(true);
  int fd;
  uint32_t id = connected_link(ev, &fd);  // the peer's receive buffer: 16 KiB
  if (row.peer_ended_first) {
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(testutil::wait_for([&] { return ev.ends.load() == 1; }));
  }
  std::string sent = queue_pattern(id, 32u << 20, 59);
  TcpPool::instance().end_send(id);
  if (!row.peer_ended_first) {
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(testutil::wait_for([&] { return ev.ends.load() == 1; }));
  }
  std::string got;
  if (row.pauses) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    // Slowly for 3 s (15 lingers), then the rest at full speed.
    std::vector<char> buf(16384);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool reset = false;
  ASSERT_TRUE(read_to_end(fd, got, &reset));
  EXPECT_FALSE(reset) << "a reader that reads was cut after " << got.size() << " bytes";
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "byte-exact";
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Table, SlowReaderAfterBothEnds,
                         ::testing::Values(SlowReaderRow{"paused_for_a_second", true, true},
                                           SlowReaderRow{"reading_16_KiB_every_10_ms", false, false}),
                         [](const ::testing::TestParamInfo<SlowReaderRow>& info) { return std::string(info.param.name); });

TEST_F(TcpPoolCloseTest, AbortDropsTheQueueAndEndsAtOnce) {
  TcpPool::instance().set_send_limit(64u << 20);
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  std::string sent = queue_pattern(id, 8u << 20, 3);
  std::thread::id caller = std::this_thread::get_id();
  TcpPool::instance().abort(id);
  EXPECT_EQ(TcpPool::instance().link_count(), 0u) << "gone at once";
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  EXPECT_NE(ev.close_thread.load(), caller);
  std::string got;
  read_to_end(fd, got);
  EXPECT_LT(got.size(), sent.size());
}

// A link without on_end: the pool ends it at the peer's end of stream, once the bytes queued for
// the peer are out.
TEST_F(TcpPoolCloseTest, PeerEndLetsTheBytesQueuedForItDrainFirst) {
  TcpPool::instance().set_send_limit(64u << 20);
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  std::string sent = queue_pattern(id, 6u << 20, 5);
  ::shutdown(fd, SHUT_WR);  // half-close: the peer still reads
  std::string got;
  ASSERT_TRUE(read_to_end(fd, got));
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  EXPECT_EQ(TcpPool::instance().link_count(), 0u);
}

// A link with on_end: the peer's end of stream, with nothing queued for it, ends only the
// peer's direction. The link stays; what the user sends still reaches the peer, byte-exact,
// until the user ends its own side; then both have ended and the link goes.
TEST_F(TcpPoolCloseTest, PeerEndWithOnEndKeepsTheOtherDirectionUntilOurEnd) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "ended by close" : "ended by end_send");
    Events& ev = new_events(true);
    int fd;
    uint32_t id = connected_link(ev, &fd);
    ASSERT_TRUE(peer::write_all(fd, "request", 7));
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(testutil::wait_for([&] { return ev.ends.load() == 1; }));
    EXPECT_EQ(ev.received_at_end.load(), 7u) << "on_end follows every byte before it";
    EXPECT_EQ(ev.closes.load(), 0) << "the peer's end is not the link's end";
    EXPECT_EQ(TcpPool::instance().link_count(), 1u);
    std::string answer = queue_pattern(id, 5u << 20, 13);  // the peer reads on after its half-close
    std::string got(answer.size(), '\0');
    ASSERT_TRUE(peer::read_all(fd, got.data(), got.size()));
    EXPECT_TRUE(got == answer) << "byte-exact";
    EXPECT_EQ(ev.closes.load(), 0);
    if (by_close)
      iocp::tcp_close(id);
    else
      TcpPool::instance().end_send(id);
    std::string rest;
    ASSERT_TRUE(read_to_end(fd, rest));
    EXPECT_TRUE(rest.empty());
    ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
    EXPECT_EQ(ev.ends.load(), 1);
    EXPECT_EQ(TcpPool::instance().link_count(), 0u);
  }
}

// end_send: the bytes queued go out, then our end of stream; the peer's bytes are still
// delivered, however long the peer takes (the close linger times, short here, do not apply),
// and its end of stream ends the link (on_end, then on_close).
TEST_F(TcpPoolCloseTest, EndSendDeliversThePeersBytesUntilItsEnd) {
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_close_linger(20, 20);
  Events& ev = new_events(true);
  int fd;
  uint32_t id = connected_link(ev, &fd);
  std::string request = queue_pattern(id, 6u << 20, 17);
  TcpPool::instance().end_send(id);
  EXPECT_FALSE(iocp::tcp_send(id, "x", 1)) << "nothing is taken after our end";
  std::string got;
  ASSERT_TRUE(read_to_end(fd, got));
  EXPECT_TRUE(got == request) << got.size() << " of " << request.size();
  // Well past the linger times: the half-closed link still waits for the peer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ev.closes.load(), 0);
  std::vector<char> answer = peer::random_bytes(8u << 20, 19);
  ASSERT_TRUE(peer::write_all(fd, answer.data(), answer.size()));
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  EXPECT_EQ(ev.ends.load(), 1);
  EXPECT_EQ(ev.received_at_end.load(), answer.size());
  std::lock_guard<std::mutex> g(ev.lock);
  EXPECT_TRUE(ev.received == std::string(answer.begin(), answer.end())) << "byte-exact";
}

// A half-closed link carries bytes the other way, then a reset ends it at once, whichever side
// had ended, also while nothing goes to a peer that ended: on_close comes (with the close linger
// times far away), on_end never for the reset.
struct ResetRow {
  const char* name;
  bool ours_ended;  // we half-closed (end_send); else the peer did
  bool idle;        // the peer ended and nothing is sent to it when it resets
};

class ResetAfterHalfClose : public TcpPoolCloseTest, public ::testing::WithParamInterface<ResetRow> {};

TEST_P(ResetAfterHalfClose, EndsTheLinkAtOnce) {
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_close_linger(600000, 600000);
  Events& ev = new_events(true);
  int fd;
  uint32_t id = connected_link(ev, &fd);
  std::vector<char> block = peer::random_bytes(64u << 10, 29);
  if (GetParam().ours_ended) {
    TcpPool::instance().end_send(id);
    std::string got;
    ASSERT_TRUE(read_to_end(fd, got));
    ASSERT_TRUE(peer::write_all(fd, block.data(), block.size()));  // still delivered
    ASSERT_TRUE(testutil::wait_for([&] {
      std::lock_guard<std::mutex> g(ev.lock);
      return ev.received.size() == block.size();
    }));
  } else {
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(testutil::wait_for([&] { return ev.ends.load() == 1; }));
    std::string sent = queue_pattern(id, block.size(), 23);
    std::string got(sent.size(), '\0');
    ASSERT_TRUE(peer::read_all(fd, got.data(), got.size()));  // still carried to the peer
    EXPECT_TRUE(got == sent);
    if (!GetParam().idle) queue_pattern(id, 8u << 20, 23);  // the peer reads no more: sends wait on it
  }
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  EXPECT_EQ(TcpPool::instance().link_count(), 0u);
  EXPECT_EQ(ev.ends.load(), GetParam().ours_ended ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ResetAfterHalfClose,
                         ::testing::Values(ResetRow{"our_side_ended", true, false},
                                           ResetRow{"peer_side_ended", false, false},
                                           ResetRow{"peer_side_ended_nothing_sent_to_it", false, true}),
                         [](const ::testing::TestParamInfo<ResetRow>& info) { return std::string(info.param.name); });

TEST_F(TcpPoolCloseTest, CloseWithNothingQueuedShutsAndEndsAtThePeersEnd) {
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  iocp::tcp_close(id);
  std::string got;
  ASSERT_TRUE(read_to_end(fd, got));  // our end of stream
  EXPECT_TRUE(got.empty());
  // Bytes the peer sends meanwhile are read and dropped, not delivered.
  ASSERT_TRUE(peer::write_all(fd, "late", 4));
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  std::lock_guard<std::mutex> g(ev.lock);
  EXPECT_TRUE(ev.received.empty());
}

TEST_F(TcpPoolCloseTest, ClosingLinkWhosePeerStaysSilentEndsAfterTheLingerTimes) {
  TcpPool::instance().set_send_limit(64u << 20);
  TcpPool::instance().set_close_linger(30, 30);
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  queue_pattern(id, 8u << 20, 9);  // the peer never reads: no progress
  iocp::tcp_close(id);
  ASSERT_TRUE(testutil::wait_for([&] { return ev.closes.load() == 1; }));
  EXPECT_EQ(TcpPool::instance().link_count(), 0u);
  // A peer that reads but never ends its side: the link still ends.
  Events& ev2 = new_events();
  int fd2;
  uint32_t id2 = connected_link(ev2, &fd2);
  queue_pattern(id2, 100, 11);
  iocp::tcp_close(id2);
  ASSERT_TRUE(testutil::wait_for([&] { return ev2.closes.load() == 1; }));
}

TEST_F(TcpPoolCloseTest, PausedReceiveKeepsBytesInTheSocketUntilResumed) {
  Events& ev = new_events();
  int fd;
  uint32_t id = connected_link(ev, &fd);
  TcpPool::instance().pause_recv(id, TcpPool::kPauseUser);
  TcpPool::instance().pause_recv(id, TcpPool::kPauseThrottle);
  EXPECT_TRUE(TcpPool::instance().recv_paused(id));
  // The receive posted before the pause takes the first block; the next one is parked.
  ASSERT_TRUE(peer::write_all(fd, "first", 5));
  ASSERT_TRUE(testutil::wait_for([&] {
    std::lock_guard<std::mutex> g(ev.lock);
    return ev.received == "first";
  }));
  ASSERT_TRUE(peer::write_all(fd, "second", 6));
  TcpPool::instance().resume_recv(id, TcpPool::kPauseUser);  // one reason left
  EXPECT_TRUE(TcpPool::instance().recv_paused(id));
  {
    std::lock_guard<std::mutex> g(ev.lock);
    EXPECT_EQ(ev.received, "first");
  }
  TcpPool::instance().resume_recv(id, TcpPool::kPauseThrottle);
  EXPECT_FALSE(TcpPool::instance().recv_paused(id));
  ASSERT_TRUE(testutil::wait_for([&] {
    std::lock_guard<std::mutex> g(ev.lock);
    return ev.received == "firstsecond";
  }));
}

// A relay of two pool links: what peer A sends goes out to peer B. B reads slowly: A's link
// stops receiving instead of B's queue growing past the marks (or the send limit cutting B off).
TEST_F(TcpPoolCloseTest, PartnerLinksApplyBackPressureToASlowReader) {
  TcpPool::instance().set_water_marks(256u << 10, 64u << 10);
  TcpPool::instance().set_send_limit(1u << 20);  // would cut B off without back-pressure
  Events& ev_a = new_events();
  Events& ev_b = new_events();
  int fd_a, fd_b;
  uint32_t a = connected_link(ev_a, &fd_a);
  uint32_t b = connected_link(ev_b, &fd_b);
  std::atomic<size_t> max_queued{0};
  ev_a.forward = [&](unsigned, void* data, int len) {
    EXPECT_TRUE(iocp::tcp_send(b, data, len));
    size_t q = TcpPool::instance().queued_bytes(b);
    size_t m = max_queued.load();
    while (q > m && !max_queued.compare_exchange_weak(m, q)) {
    }
  };
  ASSERT_TRUE(TcpPool::instance().set_partner(a, b));
  const size_t total = 16u << 20;
  std::vector<char> data = peer::random_bytes(total, 21);
  std::thread writer([&] { EXPECT_TRUE(peer::write_all(fd_a, data.data(), total)); });
  ASSERT_TRUE(testutil::wait_for([&] { return TcpPool::instance().recv_paused(a); }));
  // Slow reader: small reads with pauses in between.
  std::string got;
  char buf[8192];
  while (got.size() < total) {
    pollfd p{fd_b, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd_b, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() % (1u << 20) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writer.join();
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(got == std::string(data.begin(), data.end())) << "byte-exact";
  EXPECT_LE(max_queued.load(), (256u << 10) + 65536u) << "the queue stays near the high-water mark";
  EXPECT_EQ(ev_b.closes.load(), 0) << "the slow reader is not cut off";
}

}  // namespace
