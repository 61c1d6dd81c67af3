// Datagrams too long for the delivery header reach a hooked program (hook_probe) bare, from
// loopback sockets of the filter's (one per source). Such a socket closes when the filter makes
// way for a newer source, and they all close when the filter's process ends; another local user
// may then bind the freed ports. The filter runs in a process of its own here (filter_process.cpp)
// so it can end; a user without rights (uid 65534) sends from every freed port: nothing it sends
// reaches the program.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "probe_process.h"

namespace {

// The ports of the UDP sockets of process `pid` bound to 127.0.0.1 (from /proc).
std::set<uint16_t> loopback_udp_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);  // the heading
  while (std::getline(udp, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    char local[64] = {}, inode[32] = {};
    if (std::sscanf(line.c_str(), "%*s %63s %*s %*s %*s %*s %*s %*s %*s %31s", local, inode) != 2) continue;
    std::string l = local;
    if (l.rfind("0100007F:", 0) != 0 || !inodes.count(inode)) continue;
    ports.insert(static_cast<uint16_t>(std::stoul(l.substr(9), nullptr, 16)));
  }
  return ports;
}

class BareDatagramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
  }
  hook_test::probe_options hooked() const { return {root_}; }
  hook_test::probe_options unhooked() const { return {root_, false}; }
  hook_test::probe_options filter() const { return {root_, false, {}, HOOK_FILTER_PROCESS}; }

  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
};

// A program took long datagrams from four sources; then the filter closed their sockets (it made
// way for sixteen newer sources, or its process ended). From each freed port uid 65534 sends
// datagrams short, middling and as long as a bare one: the program's hook drops every one. After
// the eviction, a long datagram from the filter still arrives whole with its source.
TEST_F(BareDatagramTest, NothingFromASenderTheFilterClosedReachesTheProgram) {
  for (const char* how : {"eviction", "filter-exit"}) {
    SCOPED_TRACE(how);
    hook_test::probe f;
    ASSERT_TRUE(f.start({}, filter()));
    ASSERT_EQ(f.line(), "ready");
    hook_test::probe p;
    ASSERT_TRUE(p.start({"bare-held", "198.51.100.7:7001", "65507@7001", "65507@7002", "65468@7003", "65500@7004"},
                        hooked()));
    std::string ready = p.line();
    ASSERT_EQ(ready.rfind("ready port=", 0), 0u) << ready;
    std::string port = ready.substr(ready.find('=') + 1);
    std::set<uint16_t> before = loopback_udp_ports(f.pid());
    std::set<uint16_t> freed;
    if (std::string(how) == "eviction") {
      std::vector<std::string> args = {"big-replies", "198.51.100.7:7001"};
      for (int source = 7005; source <= 7020; ++source) args.push_back("65507@" + std::to_string(source));
      auto r = hook_test::run(args, hooked());
      ASSERT_EQ(r.status, 0) << r.out;
      std::set<uint16_t> after = loopback_udp_ports(f.pid());
      for (uint16_t p : before)
        if (!after.count(p)) freed.insert(p);
      EXPECT_EQ(freed.size(), 4u) << "the four oldest sources' sockets made way";
    } else {
      EXPECT_EQ(f.finish(), 0);
      freed = before;
    }
    ASSERT_FALSE(freed.empty());
    int bound = 0;
    for (uint16_t from : freed) {
      SCOPED_TRACE(from);
      auto r = hook_test::run({"forge-from", "65534", port, std::to_string(from), "20", "3018", "65500"}, unhooked());
      if (r.out.rfind("forge-from bound=0", 0) == 0) continue;  // taken again meanwhile
      ASSERT_EQ(r.out, "forge-from bound=1 sent=3\n");
      ++bound;
      p.say("check 3");
      EXPECT_EQ(p.line(), "check got=none dropped=3");
    }
    EXPECT_GT(bound, 0) << "some freed port could be bound";
    if (std::string(how) == "eviction") {
      p.say("ask 65507@7001");
      EXPECT_EQ(p.line(), "ask 65507:exact:198.51.100.7:7001");
    }
    EXPECT_EQ(p.finish(), 0);
  }
}

}  // namespace
