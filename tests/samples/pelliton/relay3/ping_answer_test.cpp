// Ping answering through a started server manager: replies come out of the packet-filter capture.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "../relay_harness.h"
#include "nf_capture.h"
#include "ping_reply.h"

namespace {

using bytes = std::vector<uint8_t>;

// Independent RFC 1071 check: a region carrying its own checksum sums to 0xffff.
bool checksum_ok(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? (static_cast<uint64_t>(p[i]) << 8) : p[i];
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

bytes echo_request(const char* src, const char* dst, uint16_t ident, uint16_t seq, size_t payload) {
  bytes p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;
  uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p[20] = 8;
  p[24] = uint8_t(ident >> 8);
  p[25] = uint8_t(ident);
  p[26] = uint8_t(seq >> 8);
  p[27] = uint8_t(seq);
  for (size_t i = 0; i < payload; ++i) p[28 + i] = uint8_t(0xa0 + i);
  return p;
}

class PingAnswer : public harness::engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    if (HasFatalFailure()) return;
    nfapi::capture::reset();
    ASSERT_TRUE(accel_.start());
    ASSERT_TRUE(start_mgr({server_for(accel_)}));
  }
  void TearDown() override {
    engine_test::TearDown();
    accel_.stop();
    nfapi::capture::reset();
  }
  accel_sim::accel_server accel_;
};

TEST_F(PingAnswer, ReplyAfterDelayFromThePingedHost) {
  bytes req = echo_request("192.168.1.20", "203.0.113.7", 0x1d2c, 9, 33);  // odd payload length
  nfapi::NF_IP_PACKET_OPTIONS opts{nfapi::NF_AF_INET, 20, 1, 12, 3, 0x40};
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(mgr_->process_ping(req.data(), static_cast<int>(req.size()), 50, &opts));
  ASSERT_TRUE(nfapi::capture::wait_ip(1, 10000));
  // The delay counts whole milliseconds of the system tick, and `start` falls anywhere within
  // the tick it was taken in: the reply may come up to one millisecond before 50 ms of it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));
  auto posts = nfapi::capture::ip_posts();
  ASSERT_EQ(posts.size(), 1u);
  const bytes& rep = posts[0].packet;
  ASSERT_EQ(rep.size(), req.size());
  EXPECT_EQ(bytes(rep.begin() + 12, rep.begin() + 16), bytes(req.begin() + 16, req.begin() + 20));
  EXPECT_EQ(bytes(rep.begin() + 16, rep.begin() + 20), bytes(req.begin() + 12, req.begin() + 16));
  EXPECT_EQ(rep[20], 0);
  EXPECT_EQ(bytes(rep.begin() + 24, rep.end()), bytes(req.begin() + 24, req.end()));  // id, seq, payload
  EXPECT_TRUE(checksum_ok(rep.data(), 20));
  EXPECT_TRUE(checksum_ok(rep.data() + 20, rep.size() - 20));
  ASSERT_TRUE(posts[0].has_options);
  EXPECT_EQ(std::memcmp(&posts[0].options, &opts, sizeof opts), 0);
}

TEST_F(PingAnswer, RequestsNotAnsweredArePassedOn) {
  bytes options_header = echo_request("10.0.0.1", "10.0.0.2", 1, 1, 8);
  options_header[0] = 0x46;
  bytes short_one = echo_request("10.0.0.1", "10.0.0.2", 1, 1, 0);
  short_one.resize(27);
  bytes fine = echo_request("10.0.0.1", "10.0.0.2", 1, 1, 0);
  EXPECT_FALSE(mgr_->process_ping(options_header.data(), static_cast<int>(options_header.size()), 5, nullptr));
  EXPECT_FALSE(mgr_->process_ping(short_one.data(), static_cast<int>(short_one.size()), 5, nullptr));
  EXPECT_FALSE(mgr_->process_ping(fine.data(), static_cast<int>(fine.size()), 0, nullptr));
  EXPECT_FALSE(mgr_->process_ping(fine.data(), -1, 5, nullptr));
  // A good one afterwards is the only reply.
  EXPECT_TRUE(mgr_->process_ping(fine.data(), static_cast<int>(fine.size()), 1, nullptr));
  ASSERT_TRUE(nfapi::capture::wait_ip(1, 10000));
  EXPECT_FALSE(nfapi::capture::wait_ip(2, 50));
  mgr_->uninit();
  EXPECT_FALSE(mgr_->process_ping(fine.data(), static_cast<int>(fine.size()), 1, nullptr));
}

TEST_F(PingAnswer, ManyThreadsGetDistinctReplies) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        bytes req = echo_request("192.168.1.20", "198.51.100.1", uint16_t(t), uint16_t(i), 8);
        if (mgr_->process_ping(req.data(), static_cast<int>(req.size()), 1 + (i % 3), nullptr)) taken.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), kThreads * kEach);
  ASSERT_TRUE(nfapi::capture::wait_ip(kThreads * kEach, 30000));
  std::set<uint32_t> seen;
  for (const auto& p : nfapi::capture::ip_posts()) {
    ASSERT_EQ(p.packet[20], 0);
    seen.insert((uint32_t(p.packet[24]) << 24) | (uint32_t(p.packet[25]) << 16) | (uint32_t(p.packet[26]) << 8) |
                p.packet[27]);
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
  EXPECT_FALSE(nfapi::capture::wait_ip(kThreads * kEach + 1, 20));
}

TEST(PingTimerIds, AboveTheCrcRangeAndDistinctAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> ids(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) ids[t].push_back(ping_next_timer_id());
    });
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : ids)
    for (uint64_t id : v) {
      ASSERT_GT(id, 0xFFFFFFFFull);
      all.insert(id);
    }
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
