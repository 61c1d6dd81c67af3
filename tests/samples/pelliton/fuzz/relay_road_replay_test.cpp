// Replays the checked-in seed corpus of the relay readers' fuzz target (corpus/relay_road) with
// the same model checks, so every build runs them without a fuzzer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "relay_road_driver.h"

namespace {

std::string g_current;

void fail(const char* what) { ADD_FAILURE() << g_current << ": " << what; }

std::vector<std::filesystem::path> corpus() {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(KESTRUN_SOURCE_DIR "/tests/samples/pelliton/fuzz/corpus/relay_road"))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(RelayRoadReplay, EverySeedMatchesTheModel) {
  auto files = corpus();
  ASSERT_FALSE(files.empty());
  int readers[3] = {0, 0, 0};
  for (auto& path : files) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.empty()) continue;
    ++readers[data[0] % 3];
    g_current = path.filename().string();
    relay_fuzz::check_any(data.data(), data.size(), fail);
  }
  // The corpus reaches all three readers.
  EXPECT_GT(readers[0], 0);
  EXPECT_GT(readers[1], 0);
  EXPECT_GT(readers[2], 0);
  // Frames from port 53 reach the started manager's DNS answer path: the compressed answer for
  // www.example.com (frames_dns_answer) taught the cache its addresses; the answer whose second
  // record is named through a chain of 200 pointers (frames_dns_pointer_chain) was refused whole.
  auto dns = relay_fuzz::road::get().mgr->get_dns_server();
  ASSERT_TRUE(dns);
  const uint8_t answered[4] = {10, 1, 2, 4}, chained[4] = {10, 0, 0, 1};
  EXPECT_EQ(dns->get_domain_by_ip(answered), "www.example.com");
  EXPECT_EQ(dns->get_domain_by_ip(chained), "");
}

// The driver's waits outlast signals: libFuzzer's timers interrupt the waiting thread's poll
// again and again while the engine is still on its way.
void on_signal(int) {}

TEST(RelayRoadReplay, WaitsGoOnAfterSignals) {
  struct sigaction quiet {}, before {};
  quiet.sa_handler = on_signal;
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  relay_fuzz::fd_guard reader{fds[0]}, writer{fds[1]};
  std::atomic<bool> got{false};
  pthread_t waiter = pthread_self();
  // Signals the waiting thread for a while, then sends the bytes it waits for.
  std::thread peer([&] {
    for (int i = 0; i < 50 && !got.load(); ++i) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(::send(writer.fd, "ab", 2, MSG_NOSIGNAL), 2);
  });
  relay_fuzz::bytes data = relay_fuzz::read_n(reader.fd, 2);
  got = true;
  peer.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(data, (relay_fuzz::bytes{'a', 'b'}));
}

// The model itself, on hand-made streams: a wrong model would make every check above vacuous.
TEST(RelayRoadReplay, ModelReadsTheProtocol) {
  using relay_fuzz::outcome;
  set_relay_mask(kDefaultRelayMask);
  const uint8_t m = kDefaultRelayMask;
  auto masked = [&](std::vector<uint8_t> v) {
    for (auto& b : v) b ^= m;
    return v;
  };
  std::vector<uint8_t> reply = masked({5, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x12, 0x34});
  std::vector<uint8_t> s = {5, 2, 1, 0};
  s.insert(s.end(), reply.begin(), reply.end());
  s.push_back('x');
  auto r = relay_fuzz::model(s, relay_fuzz::kFlagUser, true);
  EXPECT_EQ(r.result, outcome::relay);
  EXPECT_TRUE(r.sent_auth);
  EXPECT_TRUE(r.request_after_auth);
  EXPECT_EQ(r.reply_end, 14u);
  EXPECT_EQ(r.relay_port, 0x1234);
  uint8_t id[4] = {0x11, 0x22, 0x33, 0x44};
  uint32_t want_id;
  std::memcpy(&want_id, id, 4);
  EXPECT_EQ(r.conn_id, want_id);
  // Without a user the login is not offered: 01 00 is read as the start of the reply, whose
  // address type (the masked 0 of the real reply) is unknown.
  EXPECT_EQ(relay_fuzz::model(s, 0, false).result, outcome::failed);
  EXPECT_EQ(relay_fuzz::model({5, 0xFF}, relay_fuzz::kFlagUser, false).result, outcome::failed);
  EXPECT_EQ(relay_fuzz::model({5, 2, 1}, relay_fuzz::kFlagUser, false).result, outcome::pending_auth);
  // A refusal shows early only in the association handshake.
  auto refused = masked({5, 1, 0});
  refused.insert(refused.begin(), {5, 0});
  EXPECT_EQ(relay_fuzz::model(refused, 0, true).result, outcome::failed);
  EXPECT_EQ(relay_fuzz::model(refused, 0, false).result, outcome::pending_reply);
  auto bad_type = masked({5, 0, 0, 9, 0});
  bad_type.insert(bad_type.begin(), {5, 0});
  EXPECT_EQ(relay_fuzz::model(bad_type, 0, false).result, outcome::failed);
}

}  // namespace
