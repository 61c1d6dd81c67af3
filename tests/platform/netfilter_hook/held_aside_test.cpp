// nfhook.so in a real program (hook_probe) that jumps out of a hooked receive (a SIGALRM handler
// without SA_RESTART that siglongjmps, the old receive time-out idiom) and then takes a flood of
// datagrams from another user (uid 65534) that look like the filter's bare ones: none reaches the
// program, the program's memory stays bounded whatever the sender does, and the socket and the
// thread that jumped go on working. The filter runs in a process of its own (filter_process.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "probe_process.h"

namespace {

// The bytes waiting in the queue of the UDP socket bound to 127.0.0.1:`port` (from /proc); -1
// when there is none.
long rx_queue(uint16_t port) {
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);  // the heading
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(udp, line)) {
    // sl local_address rem_address st tx_queue:rx_queue ...
    char local[64] = {}, queues[64] = {};
    if (std::sscanf(line.c_str(), "%*s %63s %*s %*s %63s", local, queues) != 2) continue;
    if (std::string(local) != want) continue;
    std::string q = queues;
    return std::stol(q.substr(q.find(':') + 1), nullptr, 16);
  }
  return -1;
}

class HeldAsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
  }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
};

TEST_F(HeldAsideTest, AJumpOutOfAReceiveLeavesNothingAFloodCanPinMemoryWith) {
  const int kBatches = 100, kPerBatch = 20;  // 2,000 datagrams of 65,500 bytes: 131 MB
  hook_test::probe f;
  ASSERT_TRUE(f.start({}, {root_, false, {}, HOOK_FILTER_PROCESS}));
  ASSERT_EQ(f.line(), "ready");
  hook_test::probe p;
  ASSERT_TRUE(p.start({"jump-flood", "198.51.100.7:7001"}, {root_}));
  std::string ready = p.line();
  ASSERT_EQ(ready.rfind("ready port=", 0), 0u) << ready;
  const std::string port = ready.substr(ready.find('=') + 1);
  std::vector<std::string> args = {"forge-from", "65534", port, "0"};
  for (int i = 0; i < kPerBatch; ++i) args.push_back("65500");
  args.push_back("lines");
  hook_test::probe forger;
  ASSERT_TRUE(forger.start(args, {root_, false}));
  ASSERT_EQ(forger.line(), "forge-from bound=1");
  int sent = 0;
  for (int b = 0; b < kBatches; ++b) {
    forger.say("go");
    std::string line = forger.line();
    ASSERT_EQ(line.rfind("sent=", 0), 0u) << line;
    sent += std::stoi(line.substr(5));
    // The program takes the batch off its socket's queue before the next comes (a full queue
    // would drop some in the kernel, and those never reach the hook).
    for (int64_t waited = 0; rx_queue(static_cast<uint16_t>(std::stoi(port))) > 0 && waited < 30000; waited += 5)
      usleep(5000);
  }
  EXPECT_EQ(forger.finish(), 0);
  ASSERT_EQ(sent, kBatches * kPerBatch);
  p.say("flooded");
  std::string out;
  EXPECT_EQ(p.finish(&out), 0) << p.stderr_text();
  int jumped = -1, read = -1, exchanges = -1;
  long grew_kb = -1;
  unsigned kernel = 0;
  long long dropped = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "jump-flood jumped=%d grew_kb=%ld kernel=%u read=%d exchanges=%d dropped=%lld",
                        &jumped, &grew_kb, &kernel, &read, &exchanges, &dropped),
            6)
      << out;
  EXPECT_EQ(jumped, 1) << "the handler jumped out of the receive";
  const int taken = sent - static_cast<int>(kernel);
  EXPECT_GE(taken, sent / 2) << "most of the flood reached the hook: " << out;
  EXPECT_EQ(read, 0) << "none of the flood reached the program: " << out;
  EXPECT_EQ(dropped, taken) << "the hook dropped every datagram of the flood it took: " << out;
  // Of what may still get an announcement, the hook keeps no more than the socket's receive queue
  // holds (2 MB here); the flood it took was more than 60 MB.
  EXPECT_LT(grew_kb, 8 * 1024) << out;
  EXPECT_EQ(exchanges, 20) << "the socket and the thread that jumped go on working: " << out;
  EXPECT_EQ(f.finish(), 0);
}

}  // namespace
