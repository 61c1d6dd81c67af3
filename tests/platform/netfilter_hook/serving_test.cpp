// The filter serves the hook connections of real programs (game.exe with nfhook.so preloaded)
// with a bounded set of threads: a program whose many threads ask at once, each holding its own
// connection to the filter, does not give the filter a thread per connection.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nfapi_control.h"
#include "nfapi_filter.h"
#include "pass_filter.h"
#include "probe_process.h"
#include "wait_until.h"

namespace {

using namespace nfapi;

// Threads of this process right now.
int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Accepts connections and holds them, unanswered, until `answer`: then echoes one byte on each
// and closes it.
class holding_server {
 public:
  holding_server() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_fd, SOMAXCONN);
    socklen_t l = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  ~holding_server() {
    m_stop = true;
    m_thread.join();
    for (int c : m_held) close(c);
    close(m_fd);
  }
  uint16_t port() const { return m_port; }
  int held() const { return m_count.load(); }
  void answer() { m_answer = true; }

 private:
  void run() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          m_held.push_back(c);
          ++m_count;
        }
      }
      if (m_answer) {
        for (int& c : m_held) {
          char b = 0;
          if (recv(c, &b, 1, MSG_DONTWAIT) == 1 && send(c, &b, 1, MSG_NOSIGNAL) == 1) {
            close(c);
            c = -1;
          }
        }
        std::erase(m_held, -1);
      }
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false}, m_answer{false};
  std::atomic<int> m_count{0};
  std::vector<int> m_held;  // on the server's thread
};

class HookServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no scratch folder below /tmp";
    setenv("KESTRUN_PLATFORM_ROOT", root_.c_str(), 1);
    control::reset();  // opens the hook socket below this machine root
    control::add_route("198.51.100.20:7", "127.0.0.1:" + std::to_string(server_.port()));
    ASSERT_TRUE(hook_test::start_pass_filter(handler_, 2));
  }
  void TearDown() override {
    control::reset();
  }
  hook_test::scratch_folder folder_;
  const std::string root_ = folder_.path();
  holding_server server_;
  hook_test::pass_handler handler_;
};

TEST_F(HookServing, ManyThreadsAskingAtOnceGetABoundedNumberOfFilterThreads) {
  const int kThreads = 150;
  // The filter's threads: a dispatcher and at most 32 workers, whatever the number of asking
  // threads (some slack for threads of the test that come and go).
  const int kBound = 1 + 32 + 6;
  int before = thread_count();
  ASSERT_GT(before, 0);
  // Each stream thread connects through the filter and then waits for its echo: every thread,
  // and so its connection to the filter, lives until the server answers.
  std::vector<std::string> args = {"--tcp", "198.51.100.20:7", "--streams", std::to_string(kThreads), "--bytes",
                                   "1", "--timeout", "120000"};
  hook_test::probe game;
  hook_test::probe_options o{root_};
  o.program = std::string(KESTRUN_TEST_BIN_DIR) + "/game.exe";
  ASSERT_TRUE(game.start(args, o));
  int peak = before;
  bool all_held = kestest::WaitUntil([&] {
    peak = std::max(peak, thread_count());
    return server_.held() == kThreads;
  });
  EXPECT_TRUE(all_held) << server_.held() << " of " << kThreads << " connections came";
  EXPECT_LE(peak - before, kBound) << "the filter ran " << peak - before << " more threads for "
                                   << kThreads << " asking threads";
  server_.answer();
  std::string out;
  EXPECT_EQ(game.finish(&out, 120000), 0);
  EXPECT_NE(out.find("streams count=150 exact=150 failed=0"), std::string::npos) << out;
}

}  // namespace
