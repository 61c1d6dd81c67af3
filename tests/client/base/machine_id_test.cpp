#include "base/machine_id.h"

#include <openssl/evp.h>
#include <win32/iphlpapi.h>

#include <regex>

#include "machine_root.h"

namespace {

class MachineIdTest : public testroot::MachineRootTest {
 protected:
  void TearDown() override {
    win32::SetAdaptersForTest(std::nullopt);
    win32::FailAdaptersForTest(0);
    MachineRootTest::TearDown();
  }
  static void SetGuid(REGSAM view, const std::wstring& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, nullptr,
                              0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"MachineGuid", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(MachineIdTest, MachineGuidComesFromThe64BitView) {
  SetGuid(KEY_WOW64_32KEY, L"11111111-2222-3333-4444-555555555555");
  SetGuid(KEY_WOW64_64KEY, L"a1b2c3d4-0000-4000-8000-0123456789ab");
  std::string id;
  EXPECT_TRUE(ReadMachineGuid(id));
  EXPECT_EQ(id, "a1b2c3d4-0000-4000-8000-0123456789ab");
}

TEST_F(MachineIdTest, FreshMachineHasAStableGuidOfItsOwn) {
  std::string first, second;
  EXPECT_TRUE(ReadMachineGuid(first));
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << first;
  EXPECT_TRUE(ReadMachineGuid(second));
  EXPECT_EQ(second, first);
}

TEST_F(MachineIdTest, MissingGuidFallsBackToOneTimeForTheWholeProcess) {
  // A machine whose MachineGuid was deleted (a fresh one has it).
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                          &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, L"MachineGuid"), ERROR_SUCCESS);
  RegCloseKey(key);
  SetGuid(KEY_WOW64_32KEY, L"only-in-the-32-bit-view");
  win32::SetFakeClock(1600000000000LL, 0);
  std::string first;
  EXPECT_TRUE(ReadMachineGuid(first));
  EXPECT_EQ(first, "1600000000");
  win32::AdvanceFakeClock(5000);
  std::string second;
  EXPECT_TRUE(ReadMachineGuid(second));
  EXPECT_EQ(second, first);  // one run never sends two different ids
}

struct AdapterRow {
  const char* name;
  std::vector<win32::AdapterRecord> adapters;
  DWORD failure;
  bool result;
  std::string text;  // expected text (the previous content when result is false)
};

void PrintTo(const AdapterRow& row, std::ostream* os) { *os << row.name; }

win32::AdapterRecord Adapter(std::vector<BYTE> mac, const char* ip) {
  win32::AdapterRecord a;
  a.name = "eth";
  a.description = "adapter";
  a.mac = std::move(mac);
  if (ip) a.ipv4.push_back({ip, "255.255.255.0"});
  return a;
}

class AdapterTest : public MachineIdTest, public ::testing::WithParamInterface<AdapterRow> {};

TEST_P(AdapterTest, FirstConfiguredAdapter) {
  const AdapterRow& row = GetParam();
  win32::SetAdaptersForTest(row.adapters);
  if (row.failure) win32::FailAdaptersForTest(row.failure);
  std::string out = "previous";
  EXPECT_EQ(GetMacAddress(out), row.result);
  EXPECT_EQ(out, row.text);
}

std::vector<win32::AdapterRecord> ManyUnconfiguredThenOne() {
  std::vector<win32::AdapterRecord> list;
  for (int i = 0; i < 6; ++i) list.push_back(Adapter({1, 2, 3, 4, 5, static_cast<BYTE>(i)}, nullptr));
  list.push_back(Adapter({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "192.168.1.9"));
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdapterTest,
    ::testing::Values(
        AdapterRow{"SecondAdapterHasTheAddress",
                   {Adapter({1, 1, 1, 1, 1, 1}, nullptr),
                    Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "10.0.0.2")},
                   0, true, "00:1A:2B:3C:4D:5E"},
        AdapterRow{"FirstQualifyingWins",
                   {Adapter({0x0A, 0, 0, 0, 0, 1}, "10.1.1.1"), Adapter({0x0B, 0, 0, 0, 0, 2}, "10.1.1.2")},
                   0, true, "0A:00:00:00:00:01"},
        AdapterRow{"NoneConfigured", {Adapter({1, 2, 3, 4, 5, 6}, nullptr)}, 0, true, ""},
        AdapterRow{"NoHardwareAddress", {Adapter({}, "10.0.0.3")}, 0, true, ""},
        AdapterRow{"LongAddressWrittenInFull",
                   {Adapter({1, 2, 3, 4, 5, 6, 7, 8}, "10.0.0.4")}, 0, true,
                   "01:02:03:04:05:06:07:08"},
        AdapterRow{"LargeListNeedsTheRetry", ManyUnconfiguredThenOne(), 0, true,
                   "AA:BB:CC:DD:EE:FF"},
        AdapterRow{"ListUnreadable", {Adapter({1, 2, 3, 4, 5, 6}, "10.0.0.5")}, ERROR_NOT_SUPPORTED,
                   false, "previous"},
        AdapterRow{"NoAdapters", {}, 0, false, "previous"}),
    [](const ::testing::TestParamInfo<AdapterRow>& info) { return std::string(info.param.name); });

std::string Md5OfBytes(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

TEST_F(MachineIdTest, Md5OfFiles) {
  testroot::WriteBytes(Linux(L"C:\\d\\empty.bin"), "");
  EXPECT_EQ(Md5OfFile(L"C:\\d\\empty.bin"), "d41d8cd98f00b204e9800998ecf8427e");
  testroot::WriteBytes(Linux(L"C:\\d\\abc.bin"), "abc");
  EXPECT_EQ(Md5OfFile(L"C:\\d\\abc.bin"), "900150983cd24fb0d6963f7d28e17f72");

  std::string bytes;
  for (int i = 0; i < 513; ++i) bytes += static_cast<char>((i * 7 + 3) & 0xFF);
  bytes[100] = '\r';
  bytes[101] = '\n';  // binary read: CR LF kept
  testroot::WriteBytes(Linux(L"C:\\d\\513.bin"), bytes);
  std::string md5 = Md5OfFile(L"C:\\d\\513.bin");
  EXPECT_EQ(md5, Md5OfBytes(bytes));
  EXPECT_EQ(md5.size(), 32u);
  testroot::WriteBytes(Linux(L"C:\\d\\512.bin"), bytes.substr(0, 512));
  EXPECT_EQ(Md5OfFile(L"C:\\d\\512.bin"), Md5OfBytes(bytes.substr(0, 512)));
}

TEST_F(MachineIdTest, UnreadableFilesGiveAnEmptyDigest) {
  EXPECT_EQ(Md5OfFile(L"C:\\d\\missing.bin"), "");
  // A folder opens on Linux but every read fails: a read error, not a digest of nothing.
  std::filesystem::create_directories(Linux(L"C:\\d\\folder"));
  EXPECT_EQ(Md5OfFile(L"C:\\d\\folder"), "");
}

}  // namespace
