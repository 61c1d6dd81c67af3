// Other processes' windows through the machine's listing: a listed window of a running process
// is found by class and title (a handle of this process's own range); a process that does not
// answer makes the calls fail within the time-out instead of hanging; the listing of a process
// that has ended (or whose id was reused) is stale: not found, and removed. Only a process whose
// environment names its machine root takes part. A stranger bound at a process's window socket
// (another account, or another process than the one the name says) gets no request, and the
// caller believes nothing of it: to the caller the window is as one whose process does not
// answer.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "../../support/kestrun_process.h"
#include "../../support/scoped_machine_root.h"
#include "ui/window.h"

namespace {

namespace fs = std::filesystem;

// Field 22 of /proc/<pid>/stat: the start time the listing records.
std::string StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

class RemoteWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUN_WINDOW_CALL_TIMEOUT_MS", "200", 1);
    ui::Window::InstallWindowSystem();
    dir_ = m_.root() / ".kernel" / "windows";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    unsetenv("KESTRUN_WINDOW_CALL_TIMEOUT_MS");
  }
  fs::path List(pid_t pid, const std::string& start, const std::string& cls, const std::string& title) {
    fs::path p = dir_ / (std::to_string(pid) + "-10000.win");
    std::ofstream(p) << start << "\n" << cls << "\n" << title << "\n";
    return p;
  }
  kestest::Machine m_;
  kestest::ScopedMachineRoot as_root_{kestest::ScopedMachineRoot::Existing{m_.root().string()},
                                      kestest::ScopedMachineRoot::kShared};
  fs::path dir_;
};

TEST_F(RemoteWindowsTest, ListedWindowOfARunningProcessIsFoundAndSilenceFails) {
  fs::copy_file("/bin/sleep", m_.program() / "Quiet.exe");
  kestest::Process quiet(m_, {"60"}, {}, "Quiet.exe");  // lists a window, serves nothing
  ASSERT_TRUE(quiet.started());
  List(quiet.pid(), StartTime(quiet.pid()), "uimainframehost", "Kestrun加速器");
  HWND h = FindWindowW(L"uimainframehost", L"Kestrun加速器");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FindWindowW(L"uimainframehost", L"Kestrun加速器"), h);  // one handle per window
  EXPECT_EQ(FindWindowW(L"uimainframehost", L"other title"), nullptr);
  EXPECT_EQ(FindWindowW(L"other class", nullptr), nullptr);
  EXPECT_TRUE(IsWindow(h));
  // Nothing serves its windows: every call fails, none hangs.
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_FALSE(IsIconic(h));
  EXPECT_FALSE(SetForegroundWindow(h));
  ASSERT_TRUE(quiet.Kill(SIGKILL));
  EXPECT_EQ(quiet.Wait(10000), 128 + SIGKILL);
  EXPECT_FALSE(IsWindow(h));  // its process is gone
}

TEST_F(RemoteWindowsTest, StaleListingsAreNotFoundAndRemoved) {
  fs::copy_file("/bin/sleep", m_.program() / "Gone.exe");
  pid_t gone_pid = 0;
  {
    kestest::Process gone(m_, {"60"}, {}, "Gone.exe");
    gone_pid = gone.pid();
  }  // ended and reaped
  fs::path stale = List(gone_pid, "12345", "uimainframehost", "Kestrun加速器");
  // A running process whose start time differs: its id was reused.
  kestest::Process other(m_, {"60"}, {}, "Gone.exe");
  fs::path reused = dir_ / (std::to_string(other.pid()) + "-20000.win");
  std::ofstream(reused) << "1\nuimainframehost\nKestrun加速器\n";
  EXPECT_EQ(FindWindowW(L"uimainframehost", L"Kestrun加速器"), nullptr);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(reused));
}

TEST_F(RemoteWindowsTest, AProcessWithoutTheMachineInItsEnvironmentTakesNoPart) {
  fs::copy_file("/bin/sleep", m_.program() / "Quiet.exe");
  kestest::Process quiet(m_, {"60"}, {}, "Quiet.exe");
  List(quiet.pid(), StartTime(quiet.pid()), "uimainframehost", "Kestrun加速器");
  unsetenv("KESTRUN_PLATFORM_ROOT");
  EXPECT_EQ(FindWindowW(L"uimainframehost", L"Kestrun加速器"), nullptr);
}

struct StrangerRow {
  const char* name;
  const char* account;  // the stranger's uid, "-": this process's own account
};

void PrintTo(const StrangerRow& row, std::ostream* os) { *os << row.name; }

class WindowSocketStrangerTest : public RemoteWindowsTest, public ::testing::WithParamInterface<StrangerRow> {};

// The owner of a listed window never served its socket; a stranger bound its name first and
// answers every request "ok 1". The caller connects, sees who answers, and sends nothing.
TEST_P(WindowSocketStrangerTest, GetsNoRequestAndIsNotBelieved) {
  const StrangerRow& row = GetParam();
  if (std::string(row.account) != "-" && geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a program as another account (uid " << row.account << ")";
  }
  fs::copy_file("/bin/sleep", m_.program() / "Quiet.exe");
  kestest::Process owner(m_, {"60"}, {}, "Quiet.exe");  // lists a window, serves nothing
  ASSERT_TRUE(owner.started());
  List(owner.pid(), StartTime(owner.pid()), "uimainframehost", "Kestrun加速器");
  const std::string name = "kestrun-windows-" + std::to_string(std::hash<std::string>()(dir_.string())) + "-" +
                           std::to_string(owner.pid());
  kestest::Child stranger({WINDOW_FORGER, name, row.account});
  ASSERT_TRUE(stranger.started());
  std::string line;
  ASSERT_TRUE(stranger.ReadLine(&line, 60000)) << "the stranger did not bind the name";
  ASSERT_EQ(line, "listening");

  HWND h = FindWindowW(L"uimainframehost", L"Kestrun加速器");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_FALSE(IsIconic(h));
  EXPECT_FALSE(SetForegroundWindow(h));
  wchar_t text[64] = {};
  EXPECT_EQ(GetWindowTextW(h, text, 64), 0);
  EXPECT_STREQ(text, L"");
  // Four connections, each closed without a byte sent.
  for (int call = 0; call < 4; ++call) {
    ASSERT_TRUE(stranger.ReadLine(&line, 60000)) << "call " << call << " never reached the stranger's socket";
    EXPECT_EQ(line, "closed 0") << "call " << call << ": the stranger got a request";
    if (line.rfind("request", 0) == 0) stranger.ReadLineStarting("closed", &line, 60000);
  }
}

INSTANTIATE_TEST_SUITE_P(Strangers, WindowSocketStrangerTest,
                         ::testing::Values(StrangerRow{"AnotherAccount", "65534"}, StrangerRow{"AnotherProcess", "-"}),
                         [](const ::testing::TestParamInfo<StrangerRow>& info) { return std::string(info.param.name); });

}  // namespace
