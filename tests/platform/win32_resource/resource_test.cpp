// Resources linked into the program (kestrun_link_resources): the skin archive as "THEME" 110
// and the icons 107 and 108, found through FindResourceW, LoadResource, LockResource and
// SizeofResource as on Windows, with the test hooks that take one away.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::vector<unsigned char> BytesOf(HRSRC res) {
  HGLOBAL mem = LoadResource(nullptr, res);
  const auto* p = static_cast<const unsigned char*>(LockResource(mem));
  DWORD size = SizeofResource(nullptr, res);
  if (!p) return {};
  return std::vector<unsigned char>(p, p + size);
}

std::string RunProbe(const char* program, const char* remove_env) {
  std::string cmd;
  if (remove_env) cmd = std::string("KESTRUN_REMOVE_RESOURCES='") + remove_env + "' ";
  else cmd = "env -u KESTRUN_REMOVE_RESOURCES ";
  cmd += program;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  EXPECT_EQ(pclose(p), 0);
  return out;
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { win32::ResetResourcesForTest(); }
  void TearDown() override { win32::ResetResourcesForTest(); }
};

TEST_F(ResourceTest, SkinArchiveIsTheZipTheBuildMade) {
  std::vector<unsigned char> zip = ReadFile(RESOURCES_ZIP);
  ASSERT_GT(zip.size(), 22u);
  // The spellings a caller may use for the same resource: the number, "#110", any case of the type.
  for (auto [name, type] : {std::pair<LPCWSTR, LPCWSTR>{MAKEINTRESOURCEW(110), L"THEME"},
                            {L"#110", L"THEME"},
                            {MAKEINTRESOURCEW(110), L"theme"},
                            {MAKEINTRESOURCEW(110), L"Theme"}}) {
    SetLastError(0);
    HRSRC res = FindResourceW(nullptr, name, type);
    ASSERT_NE(res, nullptr) << GetLastError();
    EXPECT_EQ(SizeofResource(nullptr, res), zip.size());
    EXPECT_EQ(BytesOf(res), zip);
  }
  // The executable's own handle finds the same.
  HRSRC res = FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(110), L"THEME");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(SizeofResource(GetModuleHandleW(nullptr), res), zip.size());
  const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, res)));
  EXPECT_EQ(std::memcmp(bytes, "PK\x03\x04", 4), 0);
  EXPECT_FALSE(FreeResource(LoadResource(nullptr, res)));
}

TEST_F(ResourceTest, IconsArePngImagesOfTheRenderedSources) {
  for (auto [id, file] : {std::pair<unsigned, const char*>{107, ICON_107}, {108, ICON_108}}) {
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_GROUP_ICON);
    ASSERT_NE(res, nullptr) << id;
    std::vector<unsigned char> bytes = BytesOf(res);
    EXPECT_EQ(bytes, ReadFile(file)) << id;
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    // IHDR width and height: 256 x 256.
    EXPECT_EQ((bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19], 256);
    EXPECT_EQ((bytes[20] << 24) | (bytes[21] << 16) | (bytes[22] << 8) | bytes[23], 256);
  }
  // "#14" is RT_GROUP_ICON spelled as a string.
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(107), L"#14"), nullptr);
}

TEST_F(ResourceTest, FailuresGiveWindowsErrors) {
  struct Case {
    const char* what;
    HMODULE module;
    LPCWSTR name;
    LPCWSTR type;
    DWORD error;
  };
  HMODULE other = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x12340000));
  const Case cases[] = {
      {"unknown id of a known type", nullptr, MAKEINTRESOURCEW(111), L"THEME", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"unknown type", nullptr, MAKEINTRESOURCEW(110), L"THEMES", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"numbered type without resources", nullptr, MAKEINTRESOURCEW(110), RT_RCDATA, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"icon id under the wrong type", nullptr, MAKEINTRESOURCEW(107), RT_ICON, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"named resource", nullptr, L"SKIN", L"THEME", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"bad number text", nullptr, L"#11x", L"THEME", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"another module", other, MAKEINTRESOURCEW(110), L"THEME", ERROR_RESOURCE_DATA_NOT_FOUND},
      {"null name", nullptr, nullptr, L"THEME", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
  EXPECT_EQ(LockResource(nullptr), nullptr);
  EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
}

TEST_F(ResourceTest, HookRemovesOneResourceUntilReset) {
  win32::RemoveResourceForTest(L"theme", 110);
  SetLastError(0);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(110), L"THEME"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));  // the type's only one
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(107), RT_GROUP_ICON), nullptr);
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(108), RT_GROUP_ICON), nullptr);

  win32::RemoveResourceForTest(RT_GROUP_ICON, 108);
  SetLastError(0);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(108), RT_GROUP_ICON), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));  // 107 is still there
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(107), RT_GROUP_ICON), nullptr);

  win32::ResetResourcesForTest();
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(110), L"THEME"), nullptr);
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(108), RT_GROUP_ICON), nullptr);
}

TEST(ResourceProcess, StartedProgramFindsItsResourcesUnlessTheEnvironmentRemovesOne) {
  const std::string zip_size = std::to_string(ReadFile(RESOURCES_ZIP).size());
  const std::string icon107 = std::to_string(ReadFile(ICON_107).size());
  const std::string icon108 = std::to_string(ReadFile(ICON_108).size());
  struct Case {
    const char* env;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "THEME/110 " + zip_size + "\nICON/107 " + icon107 + "\nICON/108 " + icon108 + "\n"},
      {"THEME/110", "THEME/110 missing 1813\nICON/107 " + icon107 + "\nICON/108 " + icon108 + "\n"},
      {"theme/110, #14/107", "THEME/110 missing 1813\nICON/107 missing 1814\nICON/108 " + icon108 + "\n"},
      {"THEME/111 nonsense", "THEME/110 " + zip_size + "\nICON/107 " + icon107 + "\nICON/108 " + icon108 + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunProbe(RESOURCE_PROBE, c.env), c.expected) << (c.env ? c.env : "(none)");
  }
  // A program linked without resources has none to find.
  EXPECT_EQ(RunProbe(RESOURCE_PROBE_BARE, nullptr),
            "THEME/110 missing 1812\nICON/107 missing 1812\nICON/108 missing 1812\n");
}

}  // namespace
