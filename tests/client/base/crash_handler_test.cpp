#include "base/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include "../../support/machine_zone.h"
#include "machine_root.h"

extern char** environ;

namespace {

TEST(ClassifyException, Table) {
  const std::pair<DWORD, CrashAction> rows[] = {
      {0x406D1388, CrashAction::kContinueSearch}, {0x4001000A, CrashAction::kContinueSearch},
      {0xE06D7363, CrashAction::kContinueSearch}, {0x40010006, CrashAction::kIgnore},
      {0x04C4DB1C, CrashAction::kIgnore},         {1700, CrashAction::kIgnore},
      {1850, CrashAction::kIgnore},               {1999, CrashAction::kIgnore},
      {1699, CrashAction::kRecord},               {2000, CrashAction::kRecord},
      {0xC0000005, CrashAction::kRecord},         {0xC0000094, CrashAction::kRecord},
      {0xC00000FD, CrashAction::kRecord},         {0, CrashAction::kRecord},
  };
  for (const auto& [code, action] : rows) EXPECT_EQ(ClassifyException(code), action) << code;
}

TEST(ExceptionCodeOfSignal, Table) {
  EXPECT_EQ(ExceptionCodeOfSignal(SIGSEGV), 0xC0000005u);
  EXPECT_EQ(ExceptionCodeOfSignal(SIGBUS), 0xC0000006u);
  EXPECT_EQ(ExceptionCodeOfSignal(SIGILL), 0xC000001Du);
  EXPECT_EQ(ExceptionCodeOfSignal(SIGFPE), 0xC0000094u);
  EXPECT_EQ(ExceptionCodeOfSignal(SIGABRT), 0x40000015u);
  EXPECT_EQ(ExceptionCodeOfSignal(SIGTERM), 0u);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    EXPECT_EQ(ClassifyException(ExceptionCodeOfSignal(sig)), CrashAction::kRecord) << sig;
  }
}

TEST(MiniDumpName, Pattern) {
  SYSTEMTIME t{};
  t.wYear = 2022;
  t.wMonth = 3;
  t.wDay = 11;
  t.wHour = 10;
  t.wMinute = 1;
  t.wSecond = 8;
  EXPECT_EQ(MiniDumpName(L"C:\\K\\", t, 0), L"C:\\K\\exe2022_03_11_10_01_08_0.dmp");
  EXPECT_EQ(MiniDumpName(L"C:\\K\\", t, 1), L"C:\\K\\exe2022_03_11_10_01_08_1.dmp");
}

enum class Crash { kSegv, kAbort, kUncaught, kFpe, kCaught, kBus };

struct CrashRow {
  const char* name;
  Crash how;
  int signal;  // 0: the child exits normally
  const char* code;
};

void PrintTo(const CrashRow& row, std::ostream* os) { *os << row.name; }

class CrashChildTest : public testroot::MachineRootTest,
                       public ::testing::WithParamInterface<CrashRow> {
 protected:
  // Runs the crash in a child process with the handlers installed; returns its wait status.
  int RunChild(Crash how) {
    pid_t pid = fork();
    if (pid == 0) {
      InstallCrashHandlers();
      switch (how) {
        case Crash::kSegv: {
          void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          *static_cast<volatile int*>(page) = 1;
          break;
        }
        case Crash::kAbort:
          abort();
        case Crash::kUncaught:
          std::thread([] { throw std::runtime_error("escapes the thread function"); }).join();
          break;
        case Crash::kFpe:
          raise(SIGFPE);
          break;
        case Crash::kBus:
          raise(SIGBUS);
          break;
        case Crash::kCaught:
          try {
            throw std::runtime_error("handled");
          } catch (const std::exception&) {
          }
          break;
      }
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::vector<std::string> Dumps() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ExeFolder())) {
      std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp") names.push_back(name);
    }
    return names;
  }
  std::string Marker() { return ExeFolder() + "/datacenter/run.txt"; }
};

TEST_P(CrashChildTest, LeavesMarkerAndOneDump) {
  const CrashRow& row = GetParam();
  int status = RunChild(row.how);
  if (row.signal == 0) {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(Marker()));
    EXPECT_TRUE(Dumps().empty());
    return;
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), row.signal);  // the default action ended the process

  std::string marker = testroot::ReadBytes(Marker());
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_TRUE(marker[0] >= '0' && marker[0] <= '9');

  std::vector<std::string> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::regex_match(dumps[0], std::regex("exe\\d{4}(_\\d{2}){5}_0\\.dmp"))) << dumps[0];
  std::string dump = testroot::ReadBytes(ExeFolder() + "/" + dumps[0]);
  EXPECT_NE(dump.find("signal: " + std::to_string(row.signal)), std::string::npos) << dump;
  EXPECT_NE(dump.find(std::string("code: ") + row.code), std::string::npos) << dump;
  EXPECT_NE(dump.find("backtrace:\n"), std::string::npos);
  EXPECT_NE(dump.find("maps:\n"), std::string::npos);
  EXPECT_NE(dump.find("[stack]"), std::string::npos);  // a line of /proc/self/maps
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashChildTest,
    ::testing::Values(CrashRow{"AccessViolation", Crash::kSegv, SIGSEGV, "0xC0000005"},
                      CrashRow{"Abort", Crash::kAbort, SIGABRT, "0x40000015"},
                      CrashRow{"UncaughtExceptionTerminates", Crash::kUncaught, SIGSEGV,
                               "0xC0000005"},
                      CrashRow{"DivideError", Crash::kFpe, SIGFPE, "0xC0000094"},
                      CrashRow{"BusError", Crash::kBus, SIGBUS, "0xC0000006"},
                      CrashRow{"CaughtExceptionLeavesNothing", Crash::kCaught, 0, ""}),
    [](const ::testing::TestParamInfo<CrashRow>& info) { return std::string(info.param.name); });

// A stack overflow on a worker thread: the handler must still run (on the thread's alternate
// stack) and leave the marker and the dump. The child runs without a sanitizer's own alternate
// stacks, so only the ones the system's thread starts make are there.
TEST_F(CrashChildTest, StackOverflowOnAWorkerThreadLeavesMarkerAndDump) {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=use_sigaltstack=0";
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry + ":use_sigaltstack=0";
    } else {
      env.push_back(entry);
    }
  }
  env.push_back(asan);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = CRASH_CHILD;
  std::string root = root_;
  char* argv[] = {program.data(), root.data(), nullptr};
  std::string said = root_ + "/stderr.txt";  // the debugger output goes to stderr here
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::string marker = testroot::ReadBytes(Marker());
  ASSERT_EQ(marker.size(), 1u);
  std::vector<std::string> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string dump = testroot::ReadBytes(ExeFolder() + "/" + dumps[0]);
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\ncode: 0xC0000005"), std::string::npos) << dump;
  EXPECT_NE(dump.find("backtrace:\n"), std::string::npos);
  // "Process has crashed.\nMinidump was saved to: \n\\%s\n" with the dump's name.
  std::string expected = "Process has crashed.\nMinidump was saved to: \n\\" + ExeFolder() + "/" + dumps[0] + "\n";
  EXPECT_NE(testroot::ReadBytes(said).find(expected), std::string::npos) << testroot::ReadBytes(said);
}

// The dump is named by the machine's local time when it crashes, daylight time included (a zone
// of UTC+8 whose daylight time, UTC+9, is in force now), whatever TZ the process has.
TEST_F(CrashChildTest, DumpNameIsTheMachinesLocalTimeInItsDaylightTime) {
  kestest::ScopedProcessZone process_zone("UTC0");
  DYNAMIC_TIME_ZONE_INFORMATION zone = kestest::FixedZone(L"Test Standard Time", -480);
  zone.DaylightBias = -60;
  zone.DaylightDate = {0, 1, 0, 1, 0, 0, 0, 0};   // first Sunday of January
  zone.StandardDate = {0, 12, 0, 5, 0, 0, 0, 0};  // last Sunday of December
  kestest::SetMachineZone(zone);
  TIME_ZONE_INFORMATION now{};
  if (GetTimeZoneInformation(&now) != TIME_ZONE_ID_DAYLIGHT) {  // between those two Sundays: the other way
    std::swap(zone.DaylightDate, zone.StandardDate);
    kestest::SetMachineZone(zone);
  }
  ASSERT_EQ(GetTimeZoneInformation(&now), static_cast<DWORD>(TIME_ZONE_ID_DAYLIGHT));
  const time_t before = time(nullptr);
  int status = RunChild(Crash::kSegv);
  const time_t after = time(nullptr);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::vector<std::string> expected;
  for (time_t t = before; t <= after; ++t) {
    const time_t local = t + 9 * 3600;
    struct tm tm;
    gmtime_r(&local, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "exe%04d_%02d_%02d_%02d_%02d_%02d_0.dmp", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    expected.push_back(name);
  }
  EXPECT_NE(std::find(expected.begin(), expected.end(), dumps[0]), expected.end())
      << dumps[0] << " is not one of " << expected.front() << " .. " << expected.back();
}

TEST_F(CrashChildTest, TakenNameGetsTheNextCounter) {
  // Occupy the _0 names of the seconds around the crash (local zone = UTC here).
  win32::SetLocalZoneOffsetForTest(0);
  time_t now = time(nullptr);
  for (time_t t = now - 1; t <= now + 10; ++t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "exe%04d_%02d_%02d_%02d_%02d_%02d_0.dmp", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    testroot::WriteBytes(ExeFolder() + "/" + name, "taken");
  }
  int status = RunChild(Crash::kSegv);
  ASSERT_TRUE(WIFSIGNALED(status));
  int ones = 0;
  for (const std::string& name : Dumps()) {
    if (std::regex_match(name, std::regex("exe\\d{4}(_\\d{2}){5}_1\\.dmp"))) ++ones;
  }
  EXPECT_EQ(ones, 1);
}

}  // namespace
