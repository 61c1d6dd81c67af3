// The DNS codec against datagrams written byte by byte here, independently of the encoder.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/message.h"

namespace {

using bytes = std::vector<uint8_t>;

// Small builders for hand-made datagrams.
bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return {uint8_t(id >> 8), uint8_t(id), uint8_t(flags >> 8), uint8_t(flags), uint8_t(qd >> 8), uint8_t(qd),
          uint8_t(an >> 8), uint8_t(an), uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}
bytes name(std::initializer_list<std::string> labels) {
  bytes out;
  for (const auto& l : labels) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}
bytes ptr(uint16_t offset) { return {uint8_t(0xc0 | (offset >> 8)), uint8_t(offset)}; }
bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A response for www.example.com: CNAME to cdn.example.net, two A records under the CNAME target,
// all names after the question compressed. Offsets: question name at 12.
bytes cname_response() {
  bytes q = name({"www", "example", "com"});  // 17 bytes at 12..28
  // answer 1 at 33: owner ptr(12), CNAME data "cdn" + "example" + "net" (own labels), 17 bytes.
  bytes cname_data = name({"cdn", "example", "net"});
  bytes ans1 = cat({ptr(12), u16(5), u16(1), u32(300), u16(uint16_t(cname_data.size())), cname_data});
  // CNAME data starts at 33 + 12 = 45.
  bytes ans2 = cat({ptr(45), u16(1), u16(1), u32(60), u16(4), {93, 184, 216, 34}});
  bytes ans3 = cat({ptr(45), u16(1), u16(1), u32(60), u16(4), {93, 184, 216, 35}});
  return cat({header(0xbeef, 0x8180, 1, 3), q, u16(1), u16(1), ans1, ans2, ans3});
}

TEST(DnsMessage, DecodesCompressedCnameChainAndARecords) {
  bytes d = cname_response();
  dns::message m = dns::message::decode(d.data(), d.size());
  EXPECT_EQ(m.id, 0xbeef);
  EXPECT_TRUE(m.is_response());
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, "www.example.com");
  EXPECT_EQ(m.questions[0].type, dns::type_a);
  ASSERT_EQ(m.answers.size(), 3u);
  EXPECT_EQ(m.answers[0].name, "www.example.com");
  EXPECT_EQ(m.answers[0].type, dns::type_cname);
  EXPECT_EQ(m.answers[0].target(), "cdn.example.net");
  EXPECT_EQ(m.answers[1].name, "cdn.example.net");
  EXPECT_EQ(m.answers[1].ttl, 60u);
  uint32_t a = 0;
  ASSERT_TRUE(m.answers[2].a_address(a));
  EXPECT_EQ(a, inet_addr("93.184.216.35"));
  EXPECT_FALSE(m.answers[0].a_address(a));
  EXPECT_EQ(m.to_string(),
            "id:48879 response opcode:0 rcode:0 rd ra question:[www.example.com A] "
            "answer:[www.example.com 300 IN CNAME cdn.example.net, cdn.example.net 60 IN A 93.184.216.34, "
            "cdn.example.net 60 IN A 93.184.216.35] authority:[] additional:[]");
}

TEST(DnsMessage, CnameDataPointingIntoTheMessageIsExpanded) {
  // CNAME data "cdn" + pointer to "example.com" inside the question: re-encoded on its own it must
  // still name cdn.example.com.
  bytes q = name({"www", "example", "com"});  // "example" label at 16
  bytes cname_data = cat({bytes{3, 'c', 'd', 'n'}, ptr(16)});
  bytes ans = cat({ptr(12), u16(5), u16(1), u32(1), u16(uint16_t(cname_data.size())), cname_data});
  bytes d = cat({header(1, 0x8180, 1, 1), q, u16(1), u16(1), ans});
  dns::message m = dns::message::decode(d.data(), d.size());
  EXPECT_EQ(m.answers[0].target(), "cdn.example.com");
  m.questions[0].name = "other.org";  // the encoding must not depend on the old question
  dns::message again = dns::message::decode(m.encode().data(), m.encode().size());
  EXPECT_EQ(again.answers[0].target(), "cdn.example.com");
  EXPECT_EQ(again.questions[0].name, "other.org");
}

TEST(DnsMessage, AaaaAndAuthorityAndAdditionalRecords) {
  bytes q = name({"v6", "test"});
  bytes aaaa = cat({ptr(12), u16(28), u16(1), u32(120), u16(16),
                    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  bytes ns = cat({ptr(12), u16(2), u16(1), u32(5), u16(4), name({"ns"})});
  bytes opt = cat({bytes{0}, u16(41), u16(1232), u32(0), u16(0)});
  bytes d = cat({header(7, 0x8400, 1, 1, 1, 1), q, u16(28), u16(1), aaaa, ns, opt});
  dns::message m = dns::message::decode(d.data(), d.size());
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, dns::type_aaaa);
  EXPECT_EQ(m.answers[0].data.size(), 16u);
  ASSERT_EQ(m.authorities.size(), 1u);
  EXPECT_EQ(m.authorities[0].target(), "ns");
  ASSERT_EQ(m.additionals.size(), 1u);
  EXPECT_EQ(m.additionals[0].name, "");
  EXPECT_EQ(m.additionals[0].type, 41);
  EXPECT_EQ(m.additionals[0].cls, 1232);
  EXPECT_NE(m.to_string().find("v6.test 120 IN AAAA 2001:db8:0:0:0:0:0:1"), std::string::npos);
  EXPECT_TRUE(m.has_records());
}

// A response whose second answer is named through a chain of `links` pointers: the first
// answer's record data (of a type kept as raw bytes) holds the chain, each pointer pointing at the
// one before it and the first at the question's name "a" (offset 12); the second answer's owner
// points at the last link, so its name follows links + 1 pointers.
bytes pointer_chain(size_t links) {
  const size_t chain_at = 12 + 3 + 4 + 2 + 10;  // question, then the first answer's fixed part
  bytes chain;
  for (size_t i = 0; i < links; ++i) {
    bytes p = ptr(uint16_t(i == 0 ? 12 : chain_at + 2 * (i - 1)));
    chain.insert(chain.end(), p.begin(), p.end());
  }
  bytes first = cat({ptr(12), u16(99), u16(1), u32(1), u16(uint16_t(chain.size())), chain});
  bytes second = cat({ptr(uint16_t(chain_at + 2 * (links - 1))), u16(1), u16(1), u32(1), u16(4), {10, 0, 0, 1}});
  return cat({header(1, 0x8180, 1, 2), name({"a"}), u16(1), u16(1), first, second});
}

struct bad_case {
  const char* what;
  bytes data;
};

class DnsMalformed : public ::testing::TestWithParam<bad_case> {};

TEST_P(DnsMalformed, ThrowsDnsError) {
  const bytes& d = GetParam().data;
  EXPECT_THROW(dns::message::decode(d.data(), d.size()), dns::error) << GetParam().what;
}

bytes full_query() { return cat({header(1, 0x0100, 1, 0), name({"a", "bc"}), u16(1), u16(1)}); }

INSTANTIATE_TEST_SUITE_P(
    Table, DnsMalformed,
    ::testing::Values(
        bad_case{"empty", {}},
        bad_case{"short header", {0, 1, 0, 0, 0, 1}},
        bad_case{"question missing", header(1, 0, 1, 0)},
        bad_case{"question cut in the name", [] { bytes d = full_query(); d.resize(15); return d; }()},
        bad_case{"question cut in the class", [] { bytes d = full_query(); d.pop_back(); return d; }()},
        bad_case{"pointer to itself", cat({header(1, 0, 1, 0), ptr(12), u16(1), u16(1)})},
        bad_case{"pointer loop of two", cat({header(1, 0, 1, 0), bytes{1, 'a'}, ptr(16), ptr(12), u16(1), u16(1)})},
        bad_case{"pointer forward", cat({header(1, 0, 1, 0), ptr(20), u16(1), u16(1), name({"x"})})},
        bad_case{"pointer cut", cat({header(1, 0, 1, 0), bytes{0xc0}})},
        bad_case{"reserved label type", cat({header(1, 0, 1, 0), bytes{0x40, 'a', 0}, u16(1), u16(1)})},
        bad_case{"label past the end", cat({header(1, 0, 1, 0), bytes{10, 'a', 'b'}})},
        bad_case{"A record of 3 bytes", cat({header(1, 0x8000, 0, 1), name({"a"}), u16(1), u16(1), u32(1), u16(3), {1, 2, 3}})},
        bad_case{"record data cut", cat({header(1, 0x8000, 0, 1), name({"a"}), u16(16), u16(1), u32(1), u16(9), {1, 2, 3}})},
        bad_case{"CNAME data longer than its length", cat({header(1, 0x8000, 0, 1), name({"a"}), u16(5), u16(1), u32(1), u16(2), name({"abc"})})},
        bad_case{"counts beyond the datagram", header(1, 0, 0xffff, 0xffff, 0xffff, 0xffff)},
        bad_case{"pointer chain longer than any name needs", pointer_chain(128)},
        bad_case{"pointer chain of a whole datagram", pointer_chain(8000)},
        bad_case{"name over 255 bytes", [] {
                   bytes d = header(1, 0, 1, 0);
                   for (int i = 0; i < 5; ++i) {  // 5 x 64 = 320 bytes
                     d.push_back(63);
                     d.insert(d.end(), 63, 'x');
                   }
                   d.push_back(0);
                   return cat({d, u16(1), u16(1)});
                 }()}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// The most pointers a sound name can need still decode: a chain as long as the limit, and a name
// of 127 one-letter labels whose every label sits behind a pointer of its own.
TEST(DnsMessage, DeepestSoundCompressionDecodes) {
  bytes at_limit = pointer_chain(127);
  dns::message m = dns::message::decode(at_limit.data(), at_limit.size());
  ASSERT_EQ(m.answers.size(), 2u);
  EXPECT_EQ(m.answers[1].name, "a");
  uint32_t address = 0;
  ASSERT_TRUE(m.answers[1].a_address(address));
  EXPECT_EQ(address, inet_addr("10.0.0.1"));

  // Record data: "x" 0 at its start, then "x" + pointer to the suffix before, 126 times.
  const size_t data_at = 12 + 3 + 4 + 2 + 10;
  bytes labels = {1, 'x', 0};
  size_t suffix = data_at;
  for (int i = 1; i < 127; ++i) {
    size_t here = data_at + labels.size();
    labels.insert(labels.end(), {1, 'x'});
    bytes p = ptr(uint16_t(suffix));
    labels.insert(labels.end(), p.begin(), p.end());
    suffix = here;
  }
  bytes first = cat({ptr(12), u16(99), u16(1), u32(1), u16(uint16_t(labels.size())), labels});
  bytes second = cat({ptr(uint16_t(suffix)), u16(1), u16(1), u32(1), u16(4), {10, 0, 0, 2}});
  bytes d = cat({header(2, 0x8180, 1, 2), name({"a"}), u16(1), u16(1), first, second});
  m = dns::message::decode(d.data(), d.size());
  std::string want = "x";
  for (int i = 1; i < 127; ++i) want += ".x";
  EXPECT_EQ(m.answers[1].name, want);
  bytes again = m.encode();
  EXPECT_EQ(dns::message::decode(again.data(), again.size()).answers[1].name, want);
}

TEST(DnsMessage, QueryRoundTripAndAnswerAppended) {
  bytes d = full_query();
  dns::message m = dns::message::decode(d.data(), d.size());
  EXPECT_FALSE(m.is_response());
  EXPECT_FALSE(m.has_records());
  // Encoded as it came: same bytes.
  EXPECT_EQ(m.encode(), d);
  m.set_response(true);
  m.add_answer(dns::resource::a("a.bc", 600, inet_addr("10.1.2.3")));
  bytes out = m.encode();
  bytes expected = cat({header(1, 0x8100, 1, 1), name({"a", "bc"}), u16(1), u16(1),
                        ptr(12), u16(1), u16(1), u32(600), u16(4), {10, 1, 2, 3}});
  EXPECT_EQ(out, expected);
}

TEST(DnsMessage, EncodeLimits) {
  dns::message m;
  m.questions.push_back({std::string(63, 'a') + ".com", dns::type_a, dns::class_in});
  EXPECT_NO_THROW(m.encode());
  m.questions[0].name = std::string(64, 'a') + ".com";
  EXPECT_THROW(m.encode(), dns::error);

  // 4 labels of 63 bytes and the zero: 4 x 64 + 1 = 257 bytes on the wire -> too long;
  // 3 x 64 + 61 + 1 + 1 = 255 -> fits exactly.
  std::string l63(63, 'b');
  m.questions[0].name = l63 + "." + l63 + "." + l63 + "." + l63;
  EXPECT_THROW(m.encode(), dns::error);
  m.questions[0].name = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'c');
  bytes ok = m.encode();
  EXPECT_EQ(ok.size(), 12u + 255u + 4u);
  EXPECT_EQ(dns::message::decode(ok.data(), ok.size()).questions[0].name, m.questions[0].name);
  m.questions[0].name = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'c');
  EXPECT_THROW(m.encode(), dns::error);

  m.questions[0].name = "a..b";
  EXPECT_THROW(m.encode(), dns::error);
  EXPECT_THROW(dns::resource::cname("x", 1, std::string(64, 'z')), dns::error);
}

// Answers larger than a classic 512 or 2048-byte buffer (300 A records: ~4.8 kB) encode whole up
// to the largest DNS message; nothing is ever written past that or past the buffer given.
TEST(DnsMessage, EncodeNeverWritesPastTheLargestMessageOrTheGivenSize) {
  dns::message m;
  m.questions.push_back({"big.test", dns::type_a, dns::class_in});
  for (int i = 0; i < 300; ++i) m.add_answer(dns::resource::a("big.test", 1, htonl(i)));
  std::vector<uint8_t> buf(6000, 0xee);
  EXPECT_THROW(m.encode(buf.data(), 4096), dns::error);  // 300 x 16 bytes after the question
  for (size_t i = 4096; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xee) << i;
  bytes whole = m.encode();
  EXPECT_EQ(whole.size(), 12u + 14u + 300u * 16u);
  dns::message back = dns::message::decode(whole.data(), whole.size());
  ASSERT_EQ(back.answers.size(), 300u);
  uint32_t last = 0;
  ASSERT_TRUE(back.answers[299].a_address(last));
  EXPECT_EQ(last, htonl(299));

  // 5000 records (~80 kB) exceed the largest message, even in a larger buffer.
  for (int i = 300; i < 5000; ++i) m.add_answer(dns::resource::a("big.test", 1, htonl(i)));
  std::vector<uint8_t> huge(100000, 0xee);
  EXPECT_THROW(m.encode(huge.data(), huge.size()), dns::error);
  for (size_t i = dns::max_message_size; i < huge.size(); ++i) ASSERT_EQ(huge[i], 0xee) << i;
  EXPECT_THROW(m.encode(), dns::error);
  m.answers.resize(10);
  uint8_t small[40];
  EXPECT_THROW(m.encode(small, sizeof small), dns::error);
  EXPECT_EQ(m.encode(buf.data(), buf.size()), 12u + 14u + 10u * 16u);  // header, question, 10 x (pointer + 14)
}

TEST(DnsMessage, NamesCompressCaseInsensitively) {
  dns::message m;
  m.questions.push_back({"WWW.Example.COM", dns::type_a, dns::class_in});
  m.add_answer(dns::resource::a("www.example.com", 5, inet_addr("1.2.3.4")));
  bytes out = m.encode();
  // The answer's owner is a pointer to the question name.
  EXPECT_EQ(out.size(), 12u + 17u + 4u + 2u + 10u + 4u);
  EXPECT_EQ(out[12 + 17 + 4], 0xc0);
  EXPECT_EQ(out[12 + 17 + 5], 12);
}

}  // namespace
