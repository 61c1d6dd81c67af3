#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "child_process.h"
#include "win32_fixture.h"

namespace {

// Whether the process waits in the kernel for a lock: its (only) thread is inside a futex call,
// as a store lock's waiter is.
bool WaitsForALock(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return static_cast<bool>(in >> call) && call == SYS_futex;
}

// The state letter of a process ('T' stopped).
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

class ProfileTest : public Win32Test {
 protected:
  const wchar_t* file_ = L"C:\\cfg\\local_setting.ini";
  std::string disk_ = "C/cfg/local_setting.ini";

  std::wstring Get(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"dflt",
                   DWORD size = 64, DWORD* ret = nullptr) {
    std::wstring buf(size, L'#');
    DWORD n = GetPrivateProfileStringW(section, key, def, buf.data(), size, file_);
    if (ret) *ret = n;
    return std::wstring(buf.c_str());
  }
};

TEST_F(ProfileTest, ReadTable) {
  WriteBytes(R(disk_),
             "; comment\r\n"
             "[Setting_Info]\r\n"
             "  autostart = 0  \r\n"
             "Quoted=\"a b\"\r\n"
             "single='x'\r\n"
             "half=\"open\r\n"
             "empty=\r\n"
             "num=12ab\r\n"
             "neg=-3\r\n"
             "hex=0x1F\r\n"
             "eq=a=b\r\n"
             "[ other ]\r\n"
             "autostart=9\r\n"
             "[Setting_Info]\r\n"
             "late=ignored\r\n");
  struct Row {
    const wchar_t *section, *key, *want;
  } rows[] = {
      {L"Setting_Info", L"autostart", L"0"},
      {L"SETTING_INFO", L"AutoStart", L"0"},  // names without case
      {L" Setting_Info ", L" autostart ", L"0"},
      {L"Setting_Info", L"quoted", L"a b"},   // quotes stripped
      {L"Setting_Info", L"single", L"x"},
      {L"Setting_Info", L"half", L"\"open"},  // no pair, nothing stripped
      {L"Setting_Info", L"empty", L""},
      {L"Setting_Info", L"eq", L"a=b"},
      {L"other", L"autostart", L"9"},
      {L"Setting_Info", L"missing", L"dflt"},
      {L"Setting_Info", L"late", L"dflt"},  // only the first section of a name counts
      {L"nosection", L"autostart", L"dflt"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Get(row.section, row.key), row.want) << win32::WideToUtf8(row.key);
  }
  EXPECT_EQ(GetPrivateProfileIntW(L"Setting_Info", L"num", 5, file_), 12u);
  EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntW(L"Setting_Info", L"neg", 5, file_)), -3);
  EXPECT_EQ(GetPrivateProfileIntW(L"Setting_Info", L"hex", 5, file_), 31u);
  EXPECT_EQ(GetPrivateProfileIntW(L"Setting_Info", L"empty", 5, file_), 0u);
  EXPECT_EQ(GetPrivateProfileIntW(L"Setting_Info", L"missing", 5, file_), 5u);
  EXPECT_EQ(GetPrivateProfileIntW(L"log", L"Level", -1, file_), 0xFFFFFFFFu);
}

TEST_F(ProfileTest, TruncationReturnValues) {
  WriteBytes(R(disk_), "[s]\r\nkey=abcdef\r\nk2=x\r\n[t]\r\n");
  DWORD n = 0;
  EXPECT_EQ(Get(L"s", L"key", L"", 4, &n), L"abc");
  EXPECT_EQ(n, 3u);  // size - 1
  EXPECT_EQ(Get(L"s", L"key", L"", 7, &n), L"abcdef");
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(Get(L"s", L"none", L"defaultvalue  ", 5, &n), L"defa");  // default cut too
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(Get(L"s", L"none", L"dv  ", 64, &n), L"dv");  // trailing blanks of the default go
  EXPECT_EQ(n, 2u);

  // Lists: names each ended by NUL, then a second NUL; cut lists return size - 2.
  wchar_t buf[16];
  n = GetPrivateProfileStringW(L"s", nullptr, L"", buf, 16, file_);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(std::wstring(buf, 8), std::wstring(L"key\0k2\0\0", 8));
  n = GetPrivateProfileStringW(L"s", nullptr, L"", buf, 5, file_);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::wstring(buf, 5), std::wstring(L"key\0\0", 5));
  n = GetPrivateProfileStringW(nullptr, nullptr, L"", buf, 16, file_);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::wstring(buf, 5), std::wstring(L"s\0t\0\0", 5));
  EXPECT_EQ(GetPrivateProfileStringW(L"s", L"key", L"", buf, 0, file_), 0u);
}

TEST_F(ProfileTest, MissingFileGivesTheDefaultAndWritingCreatesIt) {
  EXPECT_EQ(Get(L"Setting_Info", L"autostart", L"1"), L"1");
  EXPECT_EQ(GetPrivateProfileIntW(L"Setting_Info", L"autostart", 1, file_), 1u);
  EXPECT_FALSE(Exists(R(disk_)));
  // The folder is not created.
  EXPECT_FALSE(WritePrivateProfileStringW(L"Setting_Info", L"autostart", L"0", file_));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  std::filesystem::create_directories(R("C/cfg"));
  const wchar_t* keys[][2] = {{L"autostart", L"0"}, {L"close_min", L"1"}, {L"downloadpath", L"C:\\下载\\"}};
  for (auto& kv : keys) ASSERT_TRUE(WritePrivateProfileStringW(L"Setting_Info", kv[0], kv[1], file_));
  EXPECT_EQ(ReadBytes(R(disk_)),
            "[Setting_Info]\r\nautostart=0\r\nclose_min=1\r\ndownloadpath=C:\\\xE4\xB8\x8B\xE8\xBD\xBD\\\r\n");
  EXPECT_EQ(Get(L"setting_info", L"DOWNLOADPATH"), L"C:\\下载\\");
}

TEST_F(ProfileTest, WritesReplaceAddAndDelete) {
  WriteBytes(R(disk_), "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(L"A", L"X", L"10", file_));   // replaces, keeps spelling
  ASSERT_TRUE(WritePrivateProfileStringW(L"a", L"z", L"3", file_));    // added after the last key
  ASSERT_TRUE(WritePrivateProfileStringW(L"c", L"k", L"v", file_));    // new section at the end
  ASSERT_TRUE(WritePrivateProfileStringW(L"b", L"y", nullptr, file_)); // deletes the key
  EXPECT_EQ(ReadBytes(R(disk_)), "[a]\r\nx=10\r\nz=3\r\n\r\n[b]\r\n[c]\r\nk=v\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(L"b", nullptr, nullptr, file_));  // deletes the section
  EXPECT_EQ(ReadBytes(R(disk_)), "[a]\r\nx=10\r\nz=3\r\n\r\n[c]\r\nk=v\r\n");
  EXPECT_EQ(Get(L"a", L"x"), L"10");
}

TEST_F(ProfileTest, KeepsTheFileEncoding) {
  // UTF-16LE with its mark stays UTF-16LE.
  std::u16string u = u"\uFEFF[s]\r\nname=旧\r\n";
  WriteBytes(R(disk_), std::string(reinterpret_cast<const char*>(u.data()), u.size() * 2));
  EXPECT_EQ(Get(L"s", L"name"), L"旧");
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"name", L"新", file_));
  std::u16string want = u"\uFEFF[s]\r\nname=新\r\n";
  EXPECT_EQ(ReadBytes(R(disk_)), std::string(reinterpret_cast<const char*>(want.data()), want.size() * 2));
  // ANSI (GBK) text that is not UTF-8 stays GBK.
  WriteBytes(R(disk_), "[s]\r\nname=\xBC\xD3\r\n");
  EXPECT_EQ(Get(L"s", L"name"), L"加");
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"other", L"速", file_));
  EXPECT_EQ(ReadBytes(R(disk_)), "[s]\r\nname=\xBC\xD3\r\nother=\xCB\xD9\r\n");
}

TEST_F(ProfileTest, ReadOnlyFileRefusesWrites) {
  WriteBytes(R(disk_), "[s]\r\nk=1\r\n");
  ASSERT_TRUE(SetFileAttributesW(file_, FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(WritePrivateProfileStringW(L"s", L"k", L"2", file_));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(SetFileAttributesW(file_, FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(WritePrivateProfileStringW(L"s", L"k", L"2", file_));
  EXPECT_EQ(GetPrivateProfileIntW(L"s", L"k", 0, file_), 2u);
}

TEST_F(ProfileTest, NarrowCallsUseGbk) {
  std::filesystem::create_directories(R("C/cfg"));
  ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "\xBC\xD3", "C:\\cfg\\local_setting.ini"));
  EXPECT_EQ(Get(L"s", L"k"), L"加");
  char buf[8];
  EXPECT_EQ(GetPrivateProfileStringA("S", "K", "", buf, 8, "C:\\cfg\\local_setting.ini"), 2u);
  EXPECT_EQ(std::string(buf), "\xBC\xD3");
  EXPECT_EQ(GetPrivateProfileIntA("s", "missing", 7, "C:\\cfg\\local_setting.ini"), 7u);
}

TEST_F(ProfileTest, ConcurrentWritersLoseNoKey) {
  std::filesystem::create_directories(R("C/cfg"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        std::wstring key = L"k" + std::to_wstring(t) + L"_" + std::to_wstring(i);
        WritePrivateProfileStringW(L"s", key.c_str(), L"v", file_);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      std::wstring key = L"k" + std::to_wstring(t) + L"_" + std::to_wstring(i);
      EXPECT_EQ(Get(L"s", key.c_str()), L"v");
    }
  }
}

// A writer in another process that finds the lock taken again and again, the file replaced
// each time, still waits for its turn (within its bound, here long) and never writes without the
// lock. Here this process writes 150 keys in a row, and in each write, while it holds the lock,
// lets the other writer try once more and then holds it still: it can only ever try while the
// lock is held.
TEST_F(ProfileTest, AWriterThatFindsTheLockTakenOverAndOverWaitsForItsTurn) {
  std::filesystem::create_directories(R("C/cfg"));
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"t0", L"v0", file_));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto wait_for = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  std::unique_ptr<kestest::Child> writer;
  auto ended = [&] { return writer->Wait(0) != -1; };
  bool held_out = true;  // every try of the other writer found the lock taken
  win32::SetProfileWriteHookForTest([&] {
    if (!writer) {
      writer = std::make_unique<kestest::Child>(std::vector<std::string>{STOREWRITER, root_, "profile", "b", "1"},
                                                std::map<std::string, std::string>{
                                                    {"KESTRUN_STORE_LOCK_TIMEOUT_MS", "600000"}});
    } else {
      writer->Kill(SIGCONT);
    }
    held_out = held_out && wait_for([&] { return WaitsForALock(writer->pid()) || ended(); }) && !ended();
    if (!held_out) return;
    writer->Kill(SIGSTOP);
    held_out = wait_for([&] { return StateOf(writer->pid()) == 'T'; });
  });
  int written = 0;
  while (written < 150 && held_out) {
    ++written;
    EXPECT_TRUE(WritePrivateProfileStringW(L"s", (L"t" + std::to_wstring(written)).c_str(), L"v", file_));
  }
  win32::SetProfileWriteHookForTest(nullptr);
  EXPECT_TRUE(held_out) << "the other writer went on while this one held the lock";
  ASSERT_TRUE(writer);
  writer->Kill(SIGCONT);
  EXPECT_EQ(writer->Wait(120000), 0) << "its write failed (1) or it did not end within 120 s (-1)";
  EXPECT_EQ(Get(L"s", L"b0"), L"v0");
  for (int i = 1; i <= written; ++i) EXPECT_EQ(Get(L"s", (L"t" + std::to_wstring(i)).c_str()), L"v") << i;
}

// A write that changes nothing of a missing file leaves no file behind.
TEST_F(ProfileTest, DeletingFromAMissingFileMakesNoFile) {
  std::filesystem::create_directories(R("C/cfg"));
  EXPECT_TRUE(WritePrivateProfileStringW(L"s", L"k", nullptr, file_));
  EXPECT_TRUE(WritePrivateProfileStringW(L"s", nullptr, nullptr, file_));
  EXPECT_FALSE(Exists(R(disk_)));
  // An existing empty file stays.
  WriteBytes(R(disk_), "");
  EXPECT_TRUE(WritePrivateProfileStringW(L"s", nullptr, nullptr, file_));
  EXPECT_TRUE(Exists(R(disk_)));
}

}  // namespace
