// Golden byte vectors of every relay protocol message, written by hand, and the frame cutter.
#include "relay_protocol.h"

#include <gtest/gtest.h>

#include <random>

using namespace relay_proto;
using bytes = std::vector<uint8_t>;

namespace {

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint32_t v;
  uint8_t raw[4] = {a, b, c, d};
  std::memcpy(&v, raw, 4);
  return v;
}
uint16_t port(uint16_t host) {
  uint16_t v;
  uint8_t raw[2] = {static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  std::memcpy(&v, raw, 2);
  return v;
}

bytes auth(const std::string& u, const std::string& p) {
  bytes out;
  EXPECT_TRUE(make_auth_request(u, p, out));
  return out;
}

struct golden_row {
  const char* name;
  bytes actual;
  bytes expected;
};

}  // namespace

TEST(RelayValues, CheckBytesAreFixed) {
  EXPECT_EQ(calc_socks_check_byte("1234567890123456"), 0xF1);
  EXPECT_EQ(calc_socks_check_byte("0000000000000000"), 0xA5);
  EXPECT_EQ(calc_socks_check_byte("123456789012345"), 0);   // 15 characters
  EXPECT_EQ(calc_socks_check_byte("12345678901234567"), 0); // 17 characters
  EXPECT_EQ(calc_socks_check_byte(""), 0);
  EXPECT_EQ(calc_socks_check_byte(nullptr), 0);
  EXPECT_EQ(calc_connid_check_byte(addr(0x11, 0x22, 0x33, 0x44)), 0x89);
}

TEST(RelayValues, MaskIsProcessWideAndInvolutive) {
  uint8_t before = relay_mask();
  EXPECT_NE(kDefaultRelayMask, 0);
  set_relay_mask(0x33);
  uint8_t data[3] = {0x00, 0x33, 0xFF};
  relay_mask_bytes(data, 3);
  EXPECT_EQ(data[0], 0x33);
  EXPECT_EQ(data[1], 0x00);
  EXPECT_EQ(data[2], 0xCC);
  relay_mask_bytes(data, 3);
  EXPECT_EQ(data[2], 0xFF);
  set_relay_mask(before);
}

TEST(RelayProtocol, GoldenMessages) {
  const std::string pw16 = "1234567890123456";
  std::vector<uint8_t> payload20(20, 0xAB);
  bytes dgram, frame, ping;
  ASSERT_TRUE(make_udp_packet(true, addr(0x11, 0x22, 0x33, 0x44), addr(10, 0, 0, 9), port(4000),
                              payload20.data(), 20, dgram));
  ASSERT_TRUE(make_udp_packet(false, addr(0x11, 0x22, 0x33, 0x44), addr(8, 8, 4, 4), port(53), "xy", 2, frame));
  ping = make_ping(addr(0x11, 0x22, 0x33, 0x44), 0x0102030405060708ull, 3);

  bytes dgram_expected = {0x01, 0x11, 0x22, 0x33, 0x44, 0x89, 0x01, 0xE0, 0x00, 0x01, 10, 0, 0, 9, 0x0F, 0xA0};
  dgram_expected.insert(dgram_expected.end(), 20, 0xAB);
  bytes ping_expected = {0x01, 0x11, 0x22, 0x33, 0x44, 0x89, 0x01, 0xB0, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0,
                         0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0};

  const golden_row rows[] = {
      {"tcp greeting", make_tcp_greeting(true), {0x05, 0x02, 0x02, 0x80}},
      {"assoc greeting", make_assoc_greeting(true), {0x05, 0x03, 0x02, 0x80, 0x83}},
      // Without a user name the login could not be completed: it is not offered.
      {"tcp greeting without user", make_tcp_greeting(false), {0x05, 0x01, 0x80}},
      {"assoc greeting without user", make_assoc_greeting(false), {0x05, 0x02, 0x80, 0x83}},
      {"auth", auth("ab", "xyz"), {0x01, 0x02, 'a', 'b', 0x03, 'x', 'y', 'z'}},
      {"auth empty password", auth("ab", ""), {0x01, 0x02, 'a', 'b', 0x00}},
      {"connect 16-char password", make_connect_request(addr(203, 0, 113, 5), port(443), pw16),
       {0x05, 0x01, 0xF1, 0x01, 203, 0, 113, 5, 0x01, 0xBB}},
      {"connect empty password", make_connect_request(addr(127, 0, 0, 1), port(80), ""),
       {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50}},
      {"connect short password", make_connect_request(addr(1, 2, 3, 4), port(1), "secret"),
       {0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0x00, 0x01}},
      {"associate over_tcp after auth", make_associate_request(true, "over_tcp", pw16),
       {0x05, 0x04, 0xF1, 0x01, 0, 0, 0, 0, 0, 0}},
      {"associate OVER_TCP after auth", make_associate_request(true, "OVER_TCP", pw16),
       {0x05, 0x03, 0xF1, 0x01, 0, 0, 0, 0, 0, 0}},
      {"associate empty password", make_associate_request(true, "", ""), {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {"associate without auth", make_associate_request(false, "over_tcp", pw16),
       {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {"udp relay datagram, 20 bytes", dgram, dgram_expected},
      {"udp frame, later frame", frame, {0x00, 0xC0, 0x00, 0x01, 8, 8, 4, 4, 0x00, 0x35, 'x', 'y'}},
      {"ping of 27 bytes", ping, ping_expected},
  };
  for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(RelayProtocol, AuthRefusesOverlongFields) {
  bytes out = {0x42};
  EXPECT_FALSE(make_auth_request(std::string(256, 'u'), "p", out));
  EXPECT_FALSE(make_auth_request("u", std::string(256, 'p'), out));
  EXPECT_EQ(out, bytes{0x42});
  EXPECT_TRUE(make_auth_request(std::string(255, 'u'), std::string(255, 'p'), out));
  EXPECT_EQ(out.size(), 3u + 255 + 255);
  EXPECT_EQ(out[1], 255);
}

TEST(RelayProtocol, PayloadTooLargeForLengthFieldIsRefused) {
  std::vector<uint8_t> big(kMaxFramePayload + 1, 1), out;
  EXPECT_FALSE(make_udp_packet(true, 1, 1, 1, big.data(), big.size(), out));
  EXPECT_TRUE(make_udp_packet(true, 1, 1, 1, big.data(), kMaxFramePayload, out));
  udp_frame f;
  ASSERT_TRUE(parse_frame_header(out.data() + 6, out.size() - 6, f));
  EXPECT_EQ(f.length, kMaxFramePayload + 10);
}

TEST(RelayProtocol, ReplyLengthsAndPartialReplies) {
  const uint8_t mask = 0x5A;
  struct row {
    bytes plain;
    size_t available;
    reply_status status;
    size_t length;
  };
  bytes v4 = {5, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x1F, 0x90};
  bytes v6(22, 0);
  v6[0] = 5; v6[3] = 4; v6[20] = 0x12; v6[21] = 0x34;
  // Address type 3: a length byte, the name, the port. Its length comes from the reply itself.
  bytes t3 = {5, 0, 0, 3, 2, 'a', 'b', 0x12, 0x34};
  bytes t3_long = {5, 0, 0, 3, 255};
  t3_long.resize(5 + 255 + 2, 'n');
  bytes t3_empty = {5, 0, 0, 3, 0, 0x00, 0x50};
  bytes unknown = v4;
  unknown[3] = 2;
  const row rows[] = {
      {v4, 10, reply_status::complete, 10}, {v4, 9, reply_status::need_more, 0},
      {v4, 5, reply_status::need_more, 0},  {v4, 4, reply_status::too_short, 0},
      {v6, 22, reply_status::complete, 22}, {v6, 10, reply_status::need_more, 0},
      {t3, 9, reply_status::complete, 9},   {t3, 8, reply_status::need_more, 0},
      {t3_long, 262, reply_status::complete, 262}, {t3_long, 22, reply_status::need_more, 0},
      {t3_empty, 7, reply_status::complete, 7},
      {unknown, 10, reply_status::bad_type, 0}, {unknown, 5, reply_status::bad_type, 0},
  };
  for (const auto& r : rows) {
    bytes wire = r.plain;
    relay_mask_bytes(wire.data(), wire.size(), mask);
    socks_reply rep;
    EXPECT_EQ(parse_reply(wire.data(), r.available, mask, rep), r.status) << r.available;
    if (r.status == reply_status::complete) {
      EXPECT_EQ(rep.length, r.length);
      EXPECT_TRUE(rep.ok());
    }
  }
  socks_reply rep;
  bytes wire = v4;
  relay_mask_bytes(wire.data(), wire.size(), mask);
  ASSERT_EQ(parse_reply(wire.data(), wire.size(), mask, rep), reply_status::complete);
  EXPECT_EQ(rep.conn_id, addr(0x11, 0x22, 0x33, 0x44));
  EXPECT_EQ(rep.port_net, port(8080));
  wire = v6;
  relay_mask_bytes(wire.data(), wire.size(), mask);
  ASSERT_EQ(parse_reply(wire.data(), wire.size(), mask, rep), reply_status::complete);
  EXPECT_EQ(rep.port_net, port(0x1234));
  wire = t3;
  relay_mask_bytes(wire.data(), wire.size(), mask);
  ASSERT_EQ(parse_reply(wire.data(), wire.size(), mask, rep), reply_status::complete);
  EXPECT_EQ(rep.port_net, port(0x1234));
  // A failure code is decoded, not taken for success.
  bytes bad = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(parse_reply(bad.data(), bad.size(), 0, rep), reply_status::complete);
  EXPECT_FALSE(rep.ok());
}

TEST(RelayProtocol, FrameMeaningFromServer) {
  // Source port 53 is a DNS answer even with address field 2.
  bytes dns = {0x00, 0xA0, 0, 0, 2, 0, 0, 0, 0x00, 0x35};
  udp_frame f;
  ASSERT_TRUE(parse_frame_header(dns.data(), dns.size(), f));
  EXPECT_TRUE(f.is_dns());
  EXPECT_TRUE(f.is_ping_reply());
  bytes pong = {0x00, 0xE0, 0, 0, 2, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
  ASSERT_TRUE(parse_frame_header(pong.data(), pong.size(), f));
  EXPECT_FALSE(f.is_dns());
  EXPECT_TRUE(f.is_ping_reply());
  EXPECT_EQ(ping_delay(0x30, f), 0x20u);
  EXPECT_EQ(ping_delay(0x05, f), 0xFFFFFFF5u);  // wraps modulo 2^32
  bytes rejected = {0x00, 0xA2, 0, 0, 1, 2, 3, 4, 0, 1};
  ASSERT_TRUE(parse_frame_header(rejected.data(), rejected.size(), f));
  EXPECT_EQ(f.flags & kFlagUnknownConnId, kFlagUnknownConnId);
  EXPECT_FALSE(parse_frame_header(rejected.data(), 9, f));
}

namespace {
struct cut_result {
  std::vector<bytes> frames;
  bool ok = true;
};
cut_result cut(const bytes& stream, size_t block) {
  frame_cutter cutter;
  cut_result r;
  for (size_t pos = 0; pos < stream.size(); pos += block) {
    size_t n = std::min(block, stream.size() - pos);
    r.ok = cutter.feed(stream.data() + pos, n, [&](const udp_frame& f) {
      r.frames.emplace_back(f.payload - 10, f.payload + f.payload_len);
    }) && r.ok;
  }
  return r;
}
}  // namespace

TEST(FrameCutter, WholeBlocksAndSingleBytesGiveTheSameFrames) {
  bytes stream;
  std::vector<bytes> expected;
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    bytes payload(rng() % 300, static_cast<uint8_t>(i));
    bytes f;
    ASSERT_TRUE(make_udp_packet(false, 0, addr(1, 2, 3, 4), port(1000 + i), payload.data(), payload.size(), f));
    expected.push_back(f);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t block : {stream.size(), size_t(1), size_t(7), size_t(10), size_t(11), size_t(4096)}) {
    auto r = cut(stream, block);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.frames, expected) << "block " << block;
  }
}

TEST(FrameCutter, LengthBelowHeaderBreaksTheStream) {
  bytes good;
  ASSERT_TRUE(make_udp_packet(false, 0, 1, 1, "ab", 2, good));
  bytes stream = good;
  bytes bad = {0x00, 0x50, 0, 1, 0, 0, 0, 0, 0, 0};  // length 5
  stream.insert(stream.end(), bad.begin(), bad.end());
  frame_cutter cutter;
  int frames = 0;
  EXPECT_FALSE(cutter.feed(stream.data(), stream.size(), [&](const udp_frame&) { ++frames; }));
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(cutter.broken());
  EXPECT_FALSE(cutter.feed(good.data(), good.size(), [&](const udp_frame&) { ++frames; }));
  EXPECT_EQ(frames, 1);
}
