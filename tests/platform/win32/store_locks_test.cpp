// The locks of the machine's shared objects and stores, as another local account and a stopped
// writer meet them. The machine root here is reachable by every account (as a home folder of
// mode 0755 makes the default root): what the platform makes below it for its named events, its
// single-instance flags and its stores' locks is still ours alone, so no other account can open,
// hold or fool any of it; a writer of ours stopped inside its write makes the next writer of that
// store fail within the bound, with the store's busy error, and nothing written is lost.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <win32/crypt.h>
#include <win32/records.h>
#include <win32/services.h>
#include <win32/sync.h>
#include <win32/wininet.h>

#include "child_process.h"
#include "wait_until.h"
#include "win32_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// Generous: a child process under the sanitizers on two busy cores. A wait that never ends is
// what the tests catch.
constexpr int kCeilingMs = 60000;
// The bound the writers are given here (the store calls' setting).
const std::map<std::string, std::string> kShortBound = {{"KESTRUN_STORE_LOCK_TIMEOUT_MS", "500"}};

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// "R" when the process runs and is not stopped (its state letter otherwise; "" when it is gone).
std::string StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

class StoreLocksTest : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    fs::permissions(root_, fs::perms(0755));  // as a home folder readable by all makes it
  }

  // One write to every store (the service "Writers" pending, for the writers' queries), a named
  // event and this process's single-instance flag: every object the platform shares, and every
  // store's lock, exists afterwards.
  void UseEveryStore() {
    fs::create_directories(R("C/cfg"));
    ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"first", L"1", L"C:\\cfg\\local_setting.ini"));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrun\\Writers", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring text = L"1";
    ASSERT_EQ(RegSetValueExW(key, L"first", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
    INTERNET_PER_CONN_OPTIONW option{};
    option.dwOption = INTERNET_PER_CONN_FLAGS;
    option.Value.dwValue = 1;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = const_cast<wchar_t*>(L"first");
    list.dwOptionCount = 1;
    list.pOptions = &option;
    ASSERT_TRUE(InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list));
    ASSERT_NO_FATAL_FAILURE(MakePendingService(L"Writers"));
    event_ = CreateEventW(nullptr, FALSE, FALSE, L"kestrun_close_event");
    ASSERT_NE(event_, nullptr);
    ASSERT_TRUE(win32::TestAndSetSharedSectionFlag("Shared"));
  }
  // The service `name`, made and left pending for the writers' status queries (one query made).
  void MakePendingService(const wchar_t* name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE service = CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\writers.exe", nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    win32::ServiceRecord record;
    ASSERT_TRUE(win32::ReadServiceRecord(name, record));
    record.state = SERVICE_START_PENDING;
    record.pending_left = 1000;
    ASSERT_TRUE(win32::WriteServiceRecord(record));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                     &needed));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
  }
  void TearDown() override {
    if (event_) CloseHandle(event_);
    Win32Test::TearDown();
  }

  // The account kNobody holding every lock it can get below the machine root; *opened lists what it
  // could open. Null (the test skipped) when this process cannot switch accounts.
  std::unique_ptr<kestest::Child> HoldAsAnotherAccount(std::vector<std::string>* opened) {
    if (geteuid() != 0) return nullptr;
    auto holder =
        std::make_unique<kestest::Child>(std::vector<std::string>{LOCKHOLDER, root_, std::to_string(kNobody)});
    if (!holder->started()) {
      ADD_FAILURE() << "the other account's program did not start";
      return nullptr;
    }
    for (std::string line; holder->ReadLine(&line, kCeilingMs);) {
      if (line.rfind("opened ", 0) == 0) opened->push_back(line.substr(7));
      if (line.rfind("holding ", 0) == 0) return holder;
    }
    ADD_FAILURE() << "the other account's program did not say what it holds";
    return nullptr;
  }

  HANDLE event_ = nullptr;
};

TEST_F(StoreLocksTest, AnotherAccountCanOpenNoneOfTheSharedObjectsOrLocks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another account (uid 65534)";
  ASSERT_NO_FATAL_FAILURE(UseEveryStore());
  // What the platform shares between the user's processes is its own alone, folders and files.
  std::vector<fs::path> shared;
  for (const char* top : {".kernel", "registry"}) {
    ASSERT_TRUE(fs::is_directory(R(top))) << top;
    shared.push_back(R(top));
    for (const auto& entry : fs::recursive_directory_iterator(R(top))) shared.push_back(entry.path());
  }
  int objects = 0, flags = 0, locks = 0;
  for (const fs::path& p : shared) {
    const std::string folder = p.parent_path().filename().string();
    objects += folder == "objects";
    flags += folder == "sections";
    locks += folder == "locks";
    EXPECT_EQ(ModeOf(p), fs::is_directory(p) ? 0700u : 0600u) << p;
  }
  EXPECT_EQ(objects, 1) << "the named event's object";
  EXPECT_EQ(flags, 1) << "the single-instance flag";
  EXPECT_GE(locks, 4) << "a lock for each store written: the hive, the service's record, the proxy flags, the file";
  std::vector<std::string> opened;
  auto holder = HoldAsAnotherAccount(&opened);
  ASSERT_NE(holder, nullptr);
  for (const std::string& path : opened) {
    for (const char* top : {"/.kernel", "/registry"}) {
      EXPECT_NE(path.rfind(root_ + top, 0), 0u) << "another account opened " << path;
    }
  }
}

// Whatever another account locks below the machine root, every store's writer goes on at once.
TEST_F(StoreLocksTest, LocksAnotherAccountHoldsKeepNoWriterWaiting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another account (uid 65534)";
  ASSERT_NO_FATAL_FAILURE(UseEveryStore());
  std::vector<std::string> opened;
  auto holder = HoldAsAnotherAccount(&opened);
  ASSERT_NE(holder, nullptr);
  for (const char* store : {"profile", "registry", "proxy", "service"}) {
    kestest::Child writer({STOREWRITER, root_, store, "w", "3"}, kShortBound);
    ASSERT_TRUE(writer.started());
    const int code = writer.Wait(kCeilingMs);
    EXPECT_EQ(code, 0) << store << ": a change failed (1) or the writer still waited after " << kCeilingMs / 1000
                       << " s (-1)";
    if (code < 0) {
      holder.reset();  // let the writer finish before it is ended
      holder = HoldAsAnotherAccount(&opened);
      ASSERT_NE(holder, nullptr);
    }
  }
}

// A file at a store's lock that is no lock of this kind (an older layout, a file cut short) does
// not keep the store from being written: a fresh lock takes its place.
TEST_F(StoreLocksTest, ALockFileOfAnotherLayoutIsReplaced) {
  for (const std::string& bytes : {std::string(4096, '\x5a'), std::string("SLK1")}) {
    fs::create_directories(R(".kernel/locks"));
    WriteBytes(R(".kernel/locks/registry-HKCU.lock"), bytes);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrun", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::wstring text = L"kept";
    EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    wchar_t buf[16] = {};
    DWORD size = sizeof buf;
    EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, L"kept");
    RegCloseKey(key);
    EXPECT_EQ(fs::file_size(R(".kernel/locks/registry-HKCU.lock")), 4096u);
    EXPECT_EQ(ModeOf(R(".kernel/locks/registry-HKCU.lock")), 0600u);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Kestrun"), ERROR_SUCCESS);
  }
}

struct StoppedRow {
  const char* store;
  DWORD busy;  // the error of a call that found the store held past the bound
};

void PrintTo(const StoppedRow& row, std::ostream* os) { *os << row.store; }

class StoppedWriterTest : public StoreLocksTest, public ::testing::WithParamInterface<StoppedRow> {
 protected:
  // Whether the store holds change `i` of the writer `prefix`.
  bool Kept(const std::string& prefix, int i) {
    const std::wstring name = win32::Utf8ToWide(prefix) + std::to_wstring(i), want = L"v" + std::to_wstring(i);
    const std::string store = GetParam().store;
    if (store == "profile") {
      wchar_t buf[32] = {};
      GetPrivateProfileStringW(L"s", name.c_str(), L"", buf, 32, L"C:\\cfg\\local_setting.ini");
      return want == buf;
    }
    if (store == "registry") {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrun\\Writers", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
      }
      wchar_t buf[32] = {};
      DWORD size = sizeof buf;
      const bool found = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size) ==
                         ERROR_SUCCESS;
      RegCloseKey(key);
      return found && want == buf;
    }
    return win32::ConnectionProxyFlags(name) == static_cast<DWORD>(i + 1);  // proxy
  }
  // How far the writers' status queries moved the service's check point.
  DWORD CheckPoint() {
    win32::ServiceRecord record;
    return win32::ReadServiceRecord(L"Writers", record) ? record.check_point : 0;
  }
};

// A writer stopped (SIGSTOP, as Ctrl-Z does) while it holds a store's lock: the next writer's
// change fails within the bound with the store's busy error and writes nothing; once the first
// goes on, both finish and every change that reported success is in the store.
TEST_P(StoppedWriterTest, TheNextWriterFailsWithinTheBoundAndNothingIsLost) {
  const StoppedRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(UseEveryStore());
  const DWORD start = CheckPoint();
  kestest::Child first({STOREWRITER, root_, row.store, "a", "3", "1"}, kShortBound);
  ASSERT_TRUE(first.started());
  std::string line;
  ASSERT_TRUE(first.ReadLineStarting("holding", &line, kCeilingMs)) << "the first writer never held the lock";
  ASSERT_TRUE(kestest::Eventually("the first writer stopped", [&] { return StateOf(first.pid()) == "T"; }));

  kestest::Child second({STOREWRITER, root_, row.store, "b", "1"}, kShortBound);
  ASSERT_TRUE(second.started());
  const int code = second.Wait(kCeilingMs);
  if (code < 0) first.Kill(SIGCONT);  // no writer waits for ever here
  EXPECT_EQ(code, 1) << "the second writer's change did not fail (0) or it still waited after " << kCeilingMs / 1000
                     << " s (-1)";
  std::string said;
  if (code == 1) {
    ASSERT_TRUE(second.ReadLineStarting("failed 0 ", &said, kCeilingMs));
    EXPECT_EQ(said, "failed 0 " + std::to_string(row.busy)) << "the error of a store held past the bound";
    // The failed change wrote nothing, and the stopped writer's change in hand is not there yet.
    if (std::string(row.store) == "service") {
      EXPECT_EQ(CheckPoint(), start + 1) << "only the first writer's first query";
    } else {
      EXPECT_FALSE(Kept("b", 0)) << "the failed change was written";
      EXPECT_TRUE(Kept("a", 0));
      EXPECT_FALSE(Kept("a", 1));
    }
  }
  first.Kill(SIGCONT);

  EXPECT_EQ(first.Wait(kCeilingMs), 0) << "the first writer did not finish every change";
  kestest::Child again({STOREWRITER, root_, row.store, "b", "1"}, kShortBound);
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.Wait(kCeilingMs), 0) << "the store stayed held";
  if (std::string(row.store) == "service") {
    EXPECT_EQ(CheckPoint(), start + 4) << "three queries of the first writer and the last one of the second";
  } else {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Kept("a", i)) << "the first writer's change " << i;
    EXPECT_TRUE(Kept("b", 0)) << "the second writer's change made once the store was free";
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoppedWriterTest,
                         ::testing::Values(StoppedRow{"profile", ERROR_SHARING_VIOLATION},
                                           StoppedRow{"registry", ERROR_SHARING_VIOLATION},
                                           StoppedRow{"proxy", ERROR_SHARING_VIOLATION},
                                           StoppedRow{"service", ERROR_SERVICE_DATABASE_LOCKED}),
                         [](const ::testing::TestParamInfo<StoppedRow>& info) {
                           return std::string(info.param.store);
                         });

struct NeighbourRow {
  const char* stopped;    // the store a writer is stopped in
  const char* neighbour;  // another store beside it
};

void PrintTo(const NeighbourRow& row, std::ostream* os) { *os << row.stopped; }

class NeighbourStoreTest : public StoreLocksTest, public ::testing::WithParamInterface<NeighbourRow> {};

// One lock per store, not per folder: a writer stopped inside its write of one store keeps no
// writer of another waiting, not even of the one beside it (another file of the same folder,
// another hive, another service's record); both finish with every change.
TEST_P(NeighbourStoreTest, AWriterStoppedInOneStoreHoldsUpNoWriterOfAnother) {
  const NeighbourRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(UseEveryStore());
  ASSERT_NO_FATAL_FAILURE(MakePendingService(L"Others"));
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"first", L"1", L"C:\\cfg\\other_setting.ini"));
  kestest::Child first({STOREWRITER, root_, row.stopped, "a", "2", "0"}, kShortBound);
  ASSERT_TRUE(first.started());
  std::string line;
  ASSERT_TRUE(first.ReadLineStarting("holding", &line, kCeilingMs)) << "the first writer never held the lock";
  ASSERT_TRUE(kestest::Eventually("the first writer stopped", [&] { return StateOf(first.pid()) == "T"; }));

  kestest::Child other({STOREWRITER, root_, row.neighbour, "b", "3"}, kShortBound);
  ASSERT_TRUE(other.started());
  const int code = other.Wait(kCeilingMs);
  first.Kill(SIGCONT);
  EXPECT_EQ(code, 0) << row.neighbour << ": a change failed (1) or the writer still waited after "
                     << kCeilingMs / 1000 << " s (-1)";
  EXPECT_EQ(first.Wait(kCeilingMs), 0) << row.stopped << ": the stopped writer did not finish its changes";
}

INSTANTIATE_TEST_SUITE_P(Stores, NeighbourStoreTest,
                         ::testing::Values(NeighbourRow{"profile", "profile-other"},
                                           NeighbourRow{"registry", "registry-hklm"},
                                           NeighbourRow{"service", "service-other"}),
                         [](const ::testing::TestParamInfo<NeighbourRow>& info) {
                           return std::string(info.param.stopped);
                         });

struct FirstUseRow {
  const char* name;
  bool (*use)();
};

const FirstUseRow kFirstUses[] = {
    {"registry",
     [] {
       HKEY key = nullptr;
       return RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrun", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr) == ERROR_SUCCESS &&
              RegCloseKey(key) == ERROR_SUCCESS;
     }},
    {"event",
     [] {
       HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"kestrun_close_event");
       return event && CloseHandle(event);
     }},
    {"flag", [] { return win32::TestAndSetSharedSectionFlag("FirstUse"); }},
    {"record", [] { return WinExec("ipconfig /flushdns", 0) >= 32; }},
    {"service",
     [] {
       win32::ServiceRecord record;
       record.name = L"First";
       return win32::WriteServiceRecord(record);
     }},
    {"protection",
     [] {
       char secret[] = "secret";
       DATA_BLOB in{sizeof secret, reinterpret_cast<BYTE*>(secret)}, out{};
       const bool ok = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
       if (ok) LocalFree(out.pbData);
       return ok;
     }},
};

void PrintTo(const FirstUseRow& row, std::ostream* os) { *os << row.name; }

class DefaultRootTest : public ::testing::TestWithParam<FirstUseRow> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrun_home_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::permissions(home_, fs::perms(0755));  // a home folder every account may list
    for (const char* name : {"HOME", "KESTRUN_PLATFORM_ROOT"}) {
      if (const char* v = getenv(name)) saved_[name] = v;
    }
    setenv("HOME", home_.c_str(), 1);
    unsetenv("KESTRUN_PLATFORM_ROOT");
    win32::SetMachineRoot("");
  }
  void TearDown() override {
    for (const char* name : {"HOME", "KESTRUN_PLATFORM_ROOT"}) {
      auto it = saved_.find(name);
      if (it == saved_.end()) unsetenv(name);
      else setenv(name, it->second.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string home_;
  std::map<std::string, std::string> saved_;
};

// The default machine root lies below the user's home, whose mode the user chose for other
// things: the platform makes it the user's alone when it makes it, whichever call comes first.
TEST_P(DefaultRootTest, TheRootThePlatformMakesIsTheUsersAlone) {
  const std::string root = home_ + "/.local/share/kestrun/platform";
  ASSERT_EQ(win32::MachineRoot(), root);
  ASSERT_FALSE(fs::exists(root));
  ASSERT_TRUE(GetParam().use()) << GetParam().name;
  ASSERT_TRUE(fs::is_directory(root));
  EXPECT_EQ(ModeOf(root), 0700u);
}

INSTANTIATE_TEST_SUITE_P(FirstUses, DefaultRootTest, ::testing::ValuesIn(kFirstUses),
                         [](const ::testing::TestParamInfo<FirstUseRow>& info) { return std::string(info.param.name); });

}  // namespace
