// The filter in a process of its own whose descriptors run out while hooked threads keep
// connecting: the connections it cannot take yet wait in the listening queue, the filter does
// not spin on them meanwhile, and it takes and answers them once descriptors are free again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hook_client.h"
#include "probe_process.h"
#include "wait_until.h"

namespace {

using hook_test::hook_client;

// Processor time the process `pid` has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; ++i) {  // fields 3 to 13 come before utime and stime
  }
  long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Descriptors the process `pid` holds.
int open_descriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

class DescriptorLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
  }
  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
};

TEST_F(DescriptorLimit, ConnectionsPastTheLimitWaitWithoutSpinningAndAreAnsweredOnceDescriptorsFree) {
  const int kLimit = 48, kConnections = 80;
  hook_test::probe filter;
  ASSERT_TRUE(filter.start({"--nofile", std::to_string(kLimit)}, {root_, false, {}, HOOK_FILTER_PROCESS}));
  ASSERT_EQ(filter.line(), "ready");
  std::vector<std::unique_ptr<hook_client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<hook_client>());
    ASSERT_TRUE(clients.back()->open()) << "the listening queue holds what the filter cannot take";
    ASSERT_TRUE(clients.back()->send(hook_test::hello(1)));
  }
  if (!kestest::WaitUntil([&] { return open_descriptors(filter.pid()) >= kLimit; })) {
    int status = filter.finish();
    FAIL() << "the filter did not use up its descriptors; it ended with " << status << ": " << filter.stderr_text();
  }
  // A stretch of time in which the filter can take nothing more (a measure, not a wait for
  // work): a filter that kept trying would spend most of it on the processor.
  const double before = cpu_seconds(filter.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double spent = cpu_seconds(filter.pid()) - before;
  EXPECT_LT(spent, 0.25) << "the filter spent " << spent << " s of processor time while out of descriptors";
  // Each answered connection is closed, which frees a descriptor of the filter's for the next.
  int answered = 0;
  EXPECT_TRUE(kestest::Eventually("every connection answered", [&] {
    for (auto& c : clients) {
      pollfd p{c->fd(), POLLIN, 0};
      if (c->fd() < 0 || ::poll(&p, 1, 0) != 1) continue;
      nfapi::hook::reply rp;
      EXPECT_TRUE(c->reply(rp, 0));
      EXPECT_EQ(rp.seq, 1u);
      c->close();
      ++answered;
    }
    return answered == kConnections;
  })) << answered << " of " << kConnections;
  EXPECT_EQ(filter.finish(), 0) << filter.stderr_text();
}

}  // namespace
