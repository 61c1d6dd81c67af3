// The service API body codec of the client against the stand-in service's own codec.

#include <zlib.h>

#include <filesystem>

#include "../base/machine_root.h"
#include "../../support/child_process.h"
#include "base/logger.h"
#include "datacenter/cprotohelper.h"
#include "service_fixture.h"
#include "sim_codec.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Kat {
  std::string key, plain, cipherHex;
};
const Kat kKats[] = {{"Key", "Plaintext", "BBF316E8D940AF0AD3"},
                     {"Wiki", "pedia", "1021BF0420"},
                     {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"}};

TEST(Codec, Rc4KnownAnswersOnBothSides) {
  for (const Kat& kat : kKats) {
    std::string ours;
    ASSERT_TRUE(CProtoHelper::Rc4Crypt(kat.key, kat.plain, ours)) << kat.key;
    EXPECT_EQ(Hex(ours), kat.cipherHex) << kat.key;
    EXPECT_EQ(Hex(simsvc::Rc4(kat.key, kat.plain)), kat.cipherHex) << kat.key;
  }
}

// A JSON text of exactly n bytes.
std::string JsonOfSize(size_t n) {
  std::string text = "{\"a\":\"";
  text += std::string(n - text.size() - 2, 'x');
  return text + "\"}";
}

TEST(Codec, RoundTripsCrossedWithTheService) {
  struct Row {
    std::string name;
    std::string json;
  };
  std::vector<Row> rows = {{"empty", ""},
                           {"ascii", "{\"account_token\":\"abc\"}\n"},
                           {"chinese", "{\"msg\":\"成功，欢迎使用\"}"},
                           {"51200 bytes", JsonOfSize(51200)}};
  for (const Row& row : rows) {
    std::string coded;
    ASSERT_TRUE(CProtoHelper::EncodeBody(row.json, coded)) << row.name;
    EXPECT_EQ(coded.find_first_of("\r\n"), std::string::npos) << row.name;
    std::string bySim;
    ASSERT_TRUE(simsvc::DecodeBody(coded, bySim)) << row.name;
    EXPECT_EQ(bySim, row.json) << row.name;
    std::string byClient = "untouched";
    ASSERT_TRUE(CProtoHelper::DecodeBody(simsvc::EncodeBody(row.json), byClient)) << row.name;
    EXPECT_EQ(byClient, row.json) << row.name;
  }
  // One byte over the limit is refused on both sides.
  std::string big = JsonOfSize(51201);
  std::string out = "untouched";
  EXPECT_FALSE(CProtoHelper::DecodeBody(simsvc::EncodeBody(big), out));
  EXPECT_EQ(out, "untouched");
  std::string coded;
  ASSERT_TRUE(CProtoHelper::EncodeBody(big, coded));
  EXPECT_FALSE(simsvc::DecodeBody(coded, out));
}

TEST(Codec, BodyIsTheOneCallCompressStreamUnderRc4) {
  for (const std::string& json : {std::string(""), std::string("{\"a\":1}"), JsonOfSize(5000), JsonOfSize(300)}) {
    std::string coded, raw, plain;
    ASSERT_TRUE(CProtoHelper::EncodeBody(json, coded));
    ASSERT_TRUE(CProtoHelper::Base64Decode(coded, raw));
    uLongf size = compressBound(json.size());
    std::string expected(size, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&expected[0]), &size, reinterpret_cast<const Bytef*>(json.data()),
                       json.size()),
              Z_OK);
    expected.resize(size);
    EXPECT_EQ(simsvc::Rc4("zvq", raw), expected) << json.size();
  }
}

TEST(Codec, CiphertextsEndingInZeroBytesDecodeWhole) {
  int found = 0;
  for (int i = 0; i < 20000 && found < 3; ++i) {
    std::string json = "{\"n\":" + std::to_string(i) + "}";
    std::string coded = simsvc::EncodeBody(json);
    std::string raw;
    ASSERT_TRUE(CProtoHelper::Base64Decode(coded, raw));
    if (raw.back() != '\0') continue;
    ++found;
    std::string out;
    ASSERT_TRUE(CProtoHelper::DecodeBody(coded, out)) << json;
    EXPECT_EQ(out, json);
  }
  EXPECT_EQ(found, 3);
}

TEST(Codec, DamagedRepliesAreRefusedAndLeaveTheOutput) {
  std::string good = simsvc::EncodeBody("{\"code\":0,\"data\":{\"account_token\":\"tok\"}}");
  std::string flipped = good;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  struct Row {
    std::string name;
    std::string coded;
  };
  for (const Row& row : {Row{"truncated", good.substr(0, good.size() - 4)}, Row{"bit-flipped", flipped},
                         Row{"not base64", "!!!!not*base64**"}, Row{"empty", ""}, Row{"other key", simsvc::EncodeBody("{}", "xyz")}}) {
    std::string out = "untouched";
    EXPECT_FALSE(CProtoHelper::DecodeBody(row.coded, out)) << row.name;
    EXPECT_EQ(out, "untouched") << row.name;
  }
}

TEST(Codec, KeyIsASetting) {
  CProtoHelper::SetCodecKey("other");
  std::string coded, out;
  ASSERT_TRUE(CProtoHelper::EncodeBody("{\"k\":1}", coded));
  EXPECT_TRUE(simsvc::DecodeBody(coded, out, "other"));
  EXPECT_FALSE(simsvc::DecodeBody(coded, out, "zvq"));
  CProtoHelper::SetCodecKey("zvq");
  ASSERT_TRUE(CProtoHelper::EncodeBody("{\"k\":1}", coded));
  EXPECT_TRUE(simsvc::DecodeBody(coded, out, "zvq"));
}

// Run by WithoutLegacyProviderTheCodecFails in a child process whose OPENSSL_MODULES names an
// empty folder: the codec refuses, logs one ERROR line, and TLS (default context) still works.
TEST(CodecChild, WithoutLegacyProvider) {
  const char* root = getenv("KESTRUN_CODEC_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "run by the parent test";
  win32::SetMachineRoot(root);
  win32::SetModulePathForTest(testroot::kExePath);
  std::filesystem::create_directories(win32::MapPath(std::wstring(testroot::kExeFolder) + L"log"));
  std::string out = "untouched";
  EXPECT_FALSE(CProtoHelper::EncodeBody("{}", out));
  EXPECT_FALSE(CProtoHelper::DecodeBody(simsvc::EncodeBody("{}"), out));
  EXPECT_EQ(out, "untouched");
  simsvc::ServiceSim sim;
  ASSERT_TRUE(sim.Start(root));
  svctest::PointTransfersAt(sim);
  std::string reply;
  EXPECT_EQ(HttpGet("https://api.kestrun.com/tools/system_time", &reply, 600), 0);
  EXPECT_NE(reply.find("time"), std::string::npos);
  sim.Stop();
  std::string log = testroot::ReadBytes(win32::MapPath(std::wstring(testroot::kExeFolder) + L"log\\Logic.log"));
  size_t first = log.find("[ERROR]");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[ERROR]", first + 1), std::string::npos) << log;  // one line only
}

TEST(Codec, WithoutLegacyProviderTheCodecFails) {
  kestest::ScopedMachineRoot machine("codec", kestest::ScopedMachineRoot::kPrivate, kestest::MemoryTempBase());  // the child's machine
  ASSERT_FALSE(machine.path().empty());
  std::string modules = machine.path() + "/no-modules";
  std::filesystem::create_directories(modules);
  kestest::Child child({"/proc/self/exe", "--gtest_filter=CodecChild.WithoutLegacyProvider"},
                       {{"OPENSSL_MODULES", modules}, {"KESTRUN_CODEC_CHILD_ROOT", machine.path()}});
  ASSERT_TRUE(child.started());
  std::string output;
  for (std::string line; child.ReadLine(&line, 60000);) output += line + "\n";
  EXPECT_EQ(child.Wait(60000), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;  // it ran, not skipped
}

}  // namespace
