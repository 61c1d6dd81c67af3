// nfhook.so in a real program (hook_probe) whose thread already waits in a receive on a new UDP
// socket when another thread's first send makes the filter feed it: the thread gets the reply it
// would get without the hook, whatever receive call it waits in and whatever its buffer: whole
// when it fits exactly, cut to the buffer (MSG_TRUNC set) as the kernel cuts it, a bare datagram
// too, and every message a recvmmsg waits for. So does a receive whose reply comes before the
// filter's answer to the send that asked for it, whether it already waited or begins only then. A
// socket that never sends (nobody feeds it) receives exactly as without the hook. A receive
// waiting on a fed socket that the program closes reads that socket only, never the file put at its
// number after.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_filter.h"
#include "nf_hook_protocol.h"
#include "probe_process.h"

namespace {

class LateFedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
};

// A receive waiting (`call`, `buffer` bytes) for the replies `asks` ask for: what the kernel would
// give it, each reply cut to the buffer (MSG_TRUNC shown by the calls that show flags) from the
// port it was asked from.
struct row {
  const char* call;
  size_t buffer;
  // "<n>@<port>", or a burst "<count>x<n>[;<n>...]@<port>" (recvmmsg takes it with
  // MSG_WAITFORONE), comma-separated (more than one for recvmmsg only)
  const char* asks;
  const char* when;  // "before": the receive waits in the kernel before the first send; "during":
                     // it begins once the first reply is queued, before the send's answer
};

std::string expected(const row& r) {
  const std::string call = r.call;
  const bool named = call == "recvfrom" || call == "recvmsg" || call == "recvmmsg";
  const bool flagged = call == "recvmsg" || call == "recvmmsg";
  std::string got, from, asks = r.asks;
  auto reply = [&](size_t n, int port) {
    got += (got.empty() ? "" : ",") + std::to_string(std::min(n, r.buffer)) + (flagged && n > r.buffer ? "T" : "");
    from += (from.empty() ? "" : ",") + (named ? "198.51.100.7:" + std::to_string(port) : "none");
  };
  for (size_t at = 0; at < asks.size();) {
    size_t comma = std::min(asks.find(',', at), asks.size());
    std::string ask = asks.substr(at, comma - at);
    size_t times = ask.find('x'), to = ask.find('@');
    int port = std::stoi(ask.substr(to + 1));
    if (times == std::string::npos) {
      reply(std::stoul(ask), port);
    } else {
      // A burst: the i-th of its sizes in turn from <port> + i.
      std::vector<size_t> sizes;
      for (size_t f = times + 1; f < to;) {
        size_t semi = std::min(ask.find(';', f), to);
        sizes.push_back(std::stoul(ask.substr(f, semi - f)));
        f = semi + 1;
      }
      for (int i = 0; i < std::stoi(ask); ++i) reply(sizes[static_cast<size_t>(i) % sizes.size()], port + i);
    }
    at = comma + 1;
  }
  return "late-reader " + call + " got=" + got + " from=" + from + " bytes=ok dropped=0";
}

void run_rows(const std::string& root, const std::vector<row>& rows) {
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.call) + " " + std::to_string(r.buffer) + " " + r.asks + " " + r.when);
    auto res = hook_test::run({"late-reader", r.call, "198.51.100.7:7001", std::to_string(r.buffer), r.asks, r.when},
                              {root});
    EXPECT_EQ(res.out, expected(r) + "\n") << res.err;
    EXPECT_EQ(res.status, 0);
  }
}

// Against the filter (in a process of its own): replies as long as the buffer, longer than it
// less the delivery header, longer than it, short ones, bare ones (the filter announces them
// first), through every receive call.
TEST_F(LateFedTest, AReceiveWaitingBeforeTheFirstSendGetsTheReplyWhateverItsBuffer) {
  hook_test::probe f;
  ASSERT_TRUE(f.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
  ASSERT_EQ(f.line(), "ready");
  run_rows(root_, {
                      {"recv", 100, "10@7001", "before"},
                      {"recv", 100, "100@7001", "before"},
                      {"recv", 100, "80@7001", "before"},
                      {"recv", 10, "100@7001", "before"},
                      {"read", 48, "48@7001", "before"},
                      {"read", 48, "1000@7001", "before"},
                      {"readv", 48, "48@7001", "before"},
                      {"readv", 100, "70@7002", "before"},
                      {"recvfrom", 1500, "1500@7001", "before"},
                      {"recvfrom", 1500, "10@7002", "before"},
                      {"recvfrom", 100, "65500@7003", "before"},
                      {"recvmsg", 64, "64@7001", "before"},
                      {"recvmsg", 1500, "1460@7001", "before"},
                      {"recvmsg", 64, "65507@7004", "before"},
                      {"recvmmsg", 48, "48@7001,49@7002,10@7003", "before"},
                      {"recvmmsg", 1500, "10@7001,1500@7002,65500@7003", "before"},
                  });
  EXPECT_EQ(f.finish(), 0);
}

// A thread waits in recv on a fed UDP socket; the main thread closes it (or puts a new socket there
// with dup2) and a new UDP socket or a unix datagram socketpair takes the number. The new file's
// datagram is the new file's; the waiting receive gets a datagram of its own socket's (a delivery
// of the burst the program asked for: the filter keeps the socket's endpoint while the receive
// keeps the socket), or ends with EBADF once it drops one that is not the program's (a
// stranger's), and never waits on the new file.
TEST_F(LateFedTest, AWaitingReceiveReadsOnlyTheSocketItBeganWith) {
  hook_test::probe f;
  ASSERT_TRUE(f.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
  ASSERT_EQ(f.line(), "ready");
  for (const char* how : {"socket", "pair", "dup2"}) {
    for (std::string wake : {"stranger", "burst"}) {
      SCOPED_TRACE(std::string(how) + " " + wake);
      auto r = hook_test::run({"waiting-steal", "198.51.100.7:7001", how, wake}, {root_});
      const std::string head = std::string("waiting-steal ") + how + " " + wake + " new=4 'mine' waiting=";
      ASSERT_EQ(r.out.substr(0, head.size()), head) << r.err;
      const std::string waited = r.out.substr(head.size());
      EXPECT_EQ(waited, wake == "stranger" ? "-1 EBADF\n" : "100\n");
      EXPECT_EQ(r.status, 0);
    }
  }
  EXPECT_EQ(f.finish(), 0);
}

// The filter delivers each reply before it answers the send that asked for it, and answers a
// socket's first send only a while later: the reply is the receive's all the same, whether the
// receive waited in the kernel before the send or began once the reply was queued; and a
// recvmmsg (MSG_WAITFORONE) gets every reply of a burst queued meanwhile.
TEST_F(LateFedTest, AReplyThatComesBeforeTheFiltersAnswerIsTheReceives) {
  hook_test::fake_filter filter(root_ + "/" + nfapi::hook::kSocketName, hook_test::fake_filter::mode::answer_all);
  ASSERT_TRUE(filter.deliver_first(300));
  ASSERT_TRUE(filter.start());
  run_rows(root_, {
                      {"recv", 100, "10@7001", "before"},
                      {"recv", 100, "10@7001", "during"},
                      {"read", 48, "48@7001", "before"},
                      {"recvfrom", 1500, "1500@7002", "during"},
                      {"recvmsg", 64, "100@7001", "before"},
                      {"readv", 48, "10@7003", "during"},
                      {"recvmmsg", 48, "10@7001,48@7002,100@7003", "before"},
                      {"recvmmsg", 48, "3x48;49;10@7001", "before"},
                  });
}

// A socket that never sends takes what a local peer sends it exactly as without the hook, through
// every receive call, cut or whole, peeked at, with its sender's name cut to the room given and
// its control messages.
TEST_F(LateFedTest, ASocketNobodyFeedsReceivesAsTheKernelGivesIt) {
  hook_test::probe f;
  ASSERT_TRUE(f.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
  ASSERT_EQ(f.line(), "ready");
  auto hooked = hook_test::run({"plain-receives", "-"}, {root_});
  auto plain = hook_test::run({"plain-receives", "-"}, {root_, false});
  EXPECT_EQ(hooked.status, 0) << hooked.out;
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(hooked.out, plain.out);
  // What the kernel answers, so the comparison compares something.
  for (const char* seen : {"recv-10-of-100 n=10 bytes=ok", "recv-trunc-10-of-100 n=100 bytes=ok",
                           "recvfrom-name-room-8 n=20 namelen=16 name=ok beyond=untouched", "read-nothing n=0",
                           "read-after n=7 bytes=ok", "readv-6-of-10 n=6 bytes=ok", "empty n=-1 errno=EAGAIN"})
    EXPECT_NE(plain.out.find(seen), std::string::npos) << seen << "\n" << plain.out;
  EXPECT_EQ(f.finish(), 0);
}

}  // namespace
