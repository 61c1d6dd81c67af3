// The exit's end of the local page server: only "Haldrum.exe" processes below the calling
// process in the process tree are ended, and only with the exact name; a page server of another
// process (another instance of the client) and a differently spelled name survive.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include "../../support/kestrun_process.h"
#include "../../support/scoped_machine_root.h"
#include "base/page_server.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;

int CountNamed(const std::wstring& name) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  int n = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (name == e.szExeFile) ++n;
  CloseHandle(snap);
  return n;
}

TEST(PageServerTest, EndsOnlyItsOwnExactlyNamedServers) {
  kestest::Machine m;
  // The listing sees the processes whose environment names this machine root.
  kestest::ScopedMachineRoot as_root(kestest::ScopedMachineRoot::Existing{m.root().string()},
                                   kestest::ScopedMachineRoot::kShared);
  fs::copy_file("/bin/sleep", m.program() / "Haldrum.exe");
  fs::copy_file("/bin/sleep", m.program() / "haldrum.exe");
  fs::copy_file("/bin/sh", m.program() / "Keeper.exe");
  // A child of this process: ours.
  kestest::Process own(m, {"120"}, {}, "Haldrum.exe");
  // Same name in another letter case: not the page server.
  kestest::Process other_case(m, {"120"}, {}, "haldrum.exe");
  // Started through another program (as through "cmd /c"): a grandchild, ours too.
  kestest::Process keeper(m, {"-c", (m.program() / "Haldrum.exe").string() + " 120; :"}, {}, "Keeper.exe");
  ASSERT_TRUE(own.started() && other_case.started() && keeper.started());
  kestest::WaitUntil([&] { return CountNamed(L"Haldrum.exe") >= 2; });
  ASSERT_EQ(CountNamed(L"Haldrum.exe"), 2);

  EXPECT_EQ(EndOwnProcessesNamed(L"Haldrum.exe"), 2);
  EXPECT_EQ(own.Wait(10000), 128 + SIGKILL);
  EXPECT_EQ(keeper.Wait(10000), 0);  // its child was ended, so the shell went on and finished
  EXPECT_TRUE(other_case.Running());
  EXPECT_EQ(EndOwnProcessesNamed(L"Haldrum.exe"), 0);  // nothing of ours left
}

}  // namespace
