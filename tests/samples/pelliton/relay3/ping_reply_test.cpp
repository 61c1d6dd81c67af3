// Echo replies from echo requests, checked with a checksum routine written independently here.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ping_reply.h"

namespace {

using bytes = std::vector<uint8_t>;

// RFC 1071 the other way round: a region that carries its own correct checksum sums to 0xffff
// (little-endian words here, which the RFC shows gives the same result byte-swapped).
bool checksum_ok(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] : (static_cast<uint64_t>(p[i]) << 8);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

bytes echo_request(uint32_t src, uint32_t dst, uint16_t ident, uint16_t seq, size_t payload) {
  bytes p(28 + payload);
  p[0] = 0x45;
  p[1] = 0x10;
  uint16_t total = static_cast<uint16_t>(p.size());
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[4] = 0x12;
  p[5] = 0x34;
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  p[20] = 8;
  p[24] = uint8_t(ident >> 8);
  p[25] = uint8_t(ident);
  p[26] = uint8_t(seq >> 8);
  p[27] = uint8_t(seq);
  for (size_t i = 0; i < payload; ++i) p[28 + i] = uint8_t(i * 7 + 3);
  // Request checksums are deliberately left wrong: the reply must not depend on them.
  p[10] = 0xde;
  p[22] = 0xad;
  return p;
}

TEST(PingReply, ChecksumMatchesRfc1071Example) {
  const uint8_t sample[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internet_checksum(sample, sizeof sample), static_cast<uint16_t>(~0xddf2));
  const uint8_t odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300
  EXPECT_EQ(internet_checksum(odd, sizeof odd), static_cast<uint16_t>(~0x0402));
  EXPECT_EQ(internet_checksum(nullptr, 0), 0xffff);
}

class PingPayload : public ::testing::TestWithParam<size_t> {};

TEST_P(PingPayload, ReplySwapsAddressesAndKeepsEverythingElse) {
  const uint32_t host = inet_addr("192.168.1.20"), target = inet_addr("203.0.113.7");
  bytes req = echo_request(host, target, 0xabcd, 17, GetParam());
  bytes rep = req;
  ASSERT_TRUE(ping_make_reply(rep.data(), rep.size()));
  uint32_t src, dst;
  std::memcpy(&src, &rep[12], 4);
  std::memcpy(&dst, &rep[16], 4);
  EXPECT_EQ(src, target);
  EXPECT_EQ(dst, host);
  EXPECT_EQ(rep[20], 0);
  EXPECT_TRUE(checksum_ok(rep.data(), 20));
  EXPECT_TRUE(checksum_ok(rep.data() + 20, rep.size() - 20));
  // Everything outside the rewritten fields is as in the request.
  for (size_t i = 0; i < rep.size(); ++i) {
    bool rewritten = (i >= 10 && i < 20) || i == 20 || i == 22 || i == 23;
    if (!rewritten) {
      ASSERT_EQ(rep[i], req[i]) << "byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PingPayload, ::testing::Values(0, 1, 7, 32, 56, 1471));

struct refused_case {
  const char* name;
  size_t offset;  // byte to change, or length to cut to
  int value;      // new byte, or -1: cut the packet to `offset` bytes
};
class PingRefused : public ::testing::TestWithParam<refused_case> {};

TEST_P(PingRefused, LeftUntouched) {
  bytes p = echo_request(inet_addr("10.0.0.1"), inet_addr("10.0.0.2"), 1, 1, 8);
  if (GetParam().value < 0) {
    p.resize(GetParam().offset);
  } else {
    p[GetParam().offset] = uint8_t(GetParam().value);
  }
  bytes before = p;
  EXPECT_FALSE(ping_is_echo_request(p.data(), p.size()));
  EXPECT_FALSE(ping_make_reply(p.data(), p.size()));
  EXPECT_EQ(p, before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PingRefused,
    ::testing::Values(refused_case{"options_in_ip_header", 0, 0x46}, refused_case{"ipv6", 0, 0x60},
                      refused_case{"not_icmp", 9, 17}, refused_case{"echo_reply", 20, 0},
                      refused_case{"shorter_than_echo_header", 27, -1}, refused_case{"only_ip_header", 20, -1},
                      refused_case{"empty", 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
