// Data protection, creation times set with SetFileTime, and the NTFS listing order.
#include <sys/stat.h>

#include "win32_fixture.h"

namespace {

class CryptTest : public Win32Test {};

std::string Protect(const std::string& text) {
  DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"token", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return "";
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

bool Unprotect(const std::string& blob, std::string& text) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return false;
  text.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return true;
}

TEST_F(CryptTest, ProtectedDataRoundTripsAndRefusesAlteredBlobs) {
  for (const std::string& text : {std::string("secret-token-123"), std::string(), std::string(1000, 'x')}) {
    std::string blob = Protect(text);
    ASSERT_FALSE(blob.empty());
    if (!text.empty()) {
      EXPECT_EQ(blob.find(text), std::string::npos);
    }
    std::string back;
    ASSERT_TRUE(Unprotect(blob, back));
    EXPECT_EQ(back, text);
    for (size_t i : {size_t(0), size_t(5), blob.size() - 1}) {
      std::string altered = blob;
      altered[i] ^= 0x01;
      EXPECT_FALSE(Unprotect(altered, back)) << i;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    }
  }
  EXPECT_NE(Protect("a"), Protect("a"));  // a fresh nonce per blob
  // The key file is the user's alone; another machine root has another key.
  struct stat st;
  std::string keyFile = root_ + "/dpapi/user-" + std::to_string(getuid()) + ".key";
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string blob = Protect("moved");
  std::filesystem::remove(keyFile);
  std::string back;
  EXPECT_FALSE(Unprotect(blob, back));
}

FILETIME FileTimeOf(uint64_t unixSeconds) {
  uint64_t v = (unixSeconds + 11644473600ull) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

uint64_t UnixOf(const FILETIME& ft) {
  return ((static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) / 10000000ull) - 11644473600ull;
}

TEST_F(CryptTest, CreationTimeFromSetFileTimeElseLastWrite) {
  WriteBytes(exe_dir_ + "/a.json", "a");
  WriteBytes(exe_dir_ + "/b.json", "b");
  HANDLE file = CreateFileW(L"C:\\Program Files (x86)\\Kestrun\\a.json", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME created = FileTimeOf(1600000000), written = FileTimeOf(1700000000);
  ASSERT_TRUE(SetFileTime(file, &created, nullptr, &written));
  CloseHandle(file);
  file = CreateFileW(L"C:\\Program Files (x86)\\Kestrun\\b.json", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME writtenB = FileTimeOf(1650000000);
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &writtenB));
  CloseHandle(file);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(L"C:\\Program Files (x86)\\Kestrun\\*.json", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(data.cFileName), L"a.json");
  EXPECT_EQ(UnixOf(data.ftCreationTime), 1600000000u);
  EXPECT_EQ(UnixOf(data.ftLastWriteTime), 1700000000u);
  ASSERT_TRUE(FindNextFileW(find, &data));
  EXPECT_EQ(std::wstring(data.cFileName), L"b.json");
  EXPECT_EQ(UnixOf(data.ftCreationTime), 1650000000u);
  FindClose(find);
  EXPECT_FALSE(SetFileTime(INVALID_HANDLE_VALUE, &created, nullptr, nullptr));
}

TEST_F(CryptTest, FolderListsInNameOrderWithoutCase) {
  for (const char* name : {"geoipB.json", "geoipa.json", "GEOIPc.json", "geoip_1.json", "other.txt"}) {
    WriteBytes(exe_dir_ + "/" + name, "x");
  }
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(L"C:\\Program Files (x86)\\Kestrun\\geoip*.json", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"geoipa.json", L"geoipB.json", L"GEOIPc.json", L"geoip_1.json"}));
}

}  // namespace

namespace {

TEST_F(CryptTest, FileVersionFromTheStampedSection) {
  std::filesystem::copy_file(WIN32_TESTLIB, exe_dir_ + "/Kestrun.exe");
  const wchar_t* path = L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe";
  DWORD handle = 7;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length));
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(info->dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
  EXPECT_EQ(HIWORD(info->dwFileVersionMS), 3);
  EXPECT_EQ(LOWORD(info->dwFileVersionMS), 1);
  EXPECT_EQ(HIWORD(info->dwFileVersionLS), 0);
  EXPECT_EQ(LOWORD(info->dwFileVersionLS), 5);
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo", reinterpret_cast<LPVOID*>(&info), &length));
  EXPECT_FALSE(GetFileVersionInfoW(path, 0, size - 1, block.data()));
  // A file without the record, and no file at all, have no version information.
  WriteBytes(exe_dir_ + "/plain.exe", "not an ELF file");
  EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\Program Files (x86)\\Kestrun\\plain.exe", nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\nothing.exe", nullptr), 0u);
}

}  // namespace
