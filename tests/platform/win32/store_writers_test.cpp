// The machine's stores that several processes write at once. Two writer processes make a
// thousand changes each, one call per change, at the same time; every call reports success and
// every change is there afterwards. On a busy machine a writer woken late must still wait for
// its turn, never write without it.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <win32/records.h>
#include <win32/services.h>
#include <win32/wininet.h>

#include "child_process.h"
#include "win32_fixture.h"

namespace {

constexpr int kPerWriter = 1000;
const char* const kWriters[] = {"a", "b"};

class StoreWritersTest : public Win32Test, public ::testing::WithParamInterface<std::string> {
 protected:
  // How many of one writer's changes the store holds.
  int Kept(const std::string& prefix) {
    const std::string& store = GetParam();
    int kept = 0;
    const std::vector<std::string> records = store == "records" ? win32::ReadRecords() : std::vector<std::string>();
    const std::set<std::string> recorded(records.begin(), records.end());
    HKEY key = nullptr;
    if (store == "registry" &&
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrun\\Writers", 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return 0;
    }
    for (int i = 0; i < kPerWriter; ++i) {
      const std::wstring name = win32::Utf8ToWide(prefix) + std::to_wstring(i), want = L"v" + std::to_wstring(i);
      if (store == "profile") {
        wchar_t buf[32];
        GetPrivateProfileStringW(L"s", name.c_str(), L"", buf, 32, L"C:\\cfg\\local_setting.ini");
        kept += want == buf;
      } else if (store == "registry") {
        wchar_t buf[32] = {};
        DWORD size = sizeof buf;
        kept += RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size) ==
                    ERROR_SUCCESS &&
                want == buf;
      } else if (store == "proxy") {
        kept += win32::ConnectionProxyFlags(name) == static_cast<DWORD>(i + 1);
      } else if (store == "records") {
        kept += recorded.count("WinExec " + prefix + std::to_string(i) + "|0");
      }
    }
    if (key) RegCloseKey(key);
    return kept;
  }
};

TEST_P(StoreWritersTest, TwoWriterProcessesKeepEveryWrite) {
  const std::string& store = GetParam();
  if (store == "profile") std::filesystem::create_directories(R("C/cfg"));
  win32::ServiceRecord service;
  if (store == "service") {  // pending for longer than the writers query it
    service.name = L"Writers";
    service.state = SERVICE_START_PENDING;
    service.pending_left = 10 * kPerWriter;
    ASSERT_TRUE(win32::WriteServiceRecord(service));
  }
  // Every change is to be kept here, so the writers' bound is far above any wait a busy machine
  // makes (a write held up seconds by the disk while builds run beside it): what the bound does
  // is the stopped-writer tests' matter.
  std::vector<std::unique_ptr<kestest::Child>> writers;
  for (const char* prefix : kWriters) {
    writers.push_back(std::make_unique<kestest::Child>(
        std::vector<std::string>{STOREWRITER, root_, store, prefix, std::to_string(kPerWriter)},
        std::map<std::string, std::string>{{"KESTRUN_STORE_LOCK_TIMEOUT_MS", "120000"}}));
    ASSERT_TRUE(writers.back()->started());
  }
  for (auto& writer : writers) {
    const int code = writer->Wait(300000);
    std::string failures;
    for (std::string line; code == 1 && writer->ReadLineStarting("failed ", &line, 0);) failures += "\n" + line;
    EXPECT_EQ(code, 0) << "a writer had a call fail (1) or did not end within 300 s (-1)" << failures;
  }
  if (store == "service") {  // each query moved the check point on by one
    ASSERT_TRUE(win32::ReadServiceRecord(L"Writers", service));
    EXPECT_EQ(service.check_point, 2u * kPerWriter);
  } else {
    for (const char* prefix : kWriters) EXPECT_EQ(Kept(prefix), kPerWriter) << "writer " << prefix;
  }
  // No temporary file of either writer stays behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreWritersTest, ::testing::Values("profile", "registry", "proxy", "records", "service"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
