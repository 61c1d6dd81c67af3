// A client's download machinery in a process of its own, for the crash tests: restores the
// task list a test prepared, resumes every task and reports on standard output until each
// ended, or until it is killed.
//   downtask_child <machine root> <task list (Linux path)>
// Environment: the transfer settings (KESTRUN_CA_FILE, KESTRUN_CONNECT_TO, KESTRUN_TIME_SCALE);
// DOWNTASK_FSIZE_LIMIT="<after bytes>:<limit bytes>" makes every file this process writes stop
// growing at <limit> bytes once a task has <after> bytes on disk, as a full disk would.
// Lines: "restored <n>", "resume <game id> <downloaded> <total>", "state <status> <message>",
// "done <status>".
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <windows.h>
#include <win32/module.h>
#include <win32/paths.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>

#include "support/cdowntask.h"
#include "support/httptransfer.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  win32::SetMachineRoot(argv[1]);
  win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
  LoadTransferSettingsFromEnvironment();
  uint64_t limitAfter = 0, limit = 0;
  if (const char* spec = getenv("DOWNTASK_FSIZE_LIMIT")) {
    limitAfter = std::strtoull(spec, nullptr, 10);
    if (const char* colon = std::strchr(spec, ':')) limit = std::strtoull(colon + 1, nullptr, 10);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
  }
  CDownTaskMgr mgr;
  mgr.SetTaskListPath(argv[2]);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool limited = false;
  const int restored = mgr.LoadTaskList();
  std::printf("restored %d\n", restored);
  std::fflush(stdout);
  for (const auto& task : mgr.Tasks()) {
    uint64_t total = 0, down = 0;
    task->GetProgress(total, down);
    std::printf("resume %d %llu %llu\n", task->GetGameId(), static_cast<unsigned long long>(down),
                static_cast<unsigned long long>(total));
    std::fflush(stdout);
    if (task->GetStatus() == 4) continue;
    ++running;
    auto* raw = task.get();
    task->SetCallback([&, raw](unsigned int status, std::string message, uint64_t, int) {
      std::printf("state %u %s\n", status, message.c_str());
      std::fflush(stdout);
      if (status == 2 && limit > 0) {
        // Armed once the transfer runs; the limit bites at the first write past it.
        std::thread([&, raw] {
          for (;;) {
            uint64_t t = 0, d = 0;
            raw->GetProgress(t, d);
            if (d >= limitAfter || raw->IsStopped()) break;
            usleep(1000);
          }
          std::lock_guard<std::mutex> lock(mutex);
          if (limited) return;
          limited = true;
          rlimit r{limit, limit};
          setrlimit(RLIMIT_FSIZE, &r);
          std::printf("limited\n");
          std::fflush(stdout);
        }).detach();
      }
      if (status == 4 || status == 5 || status == 6) {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        std::printf("done %u\n", status);
        std::fflush(stdout);
        changed.notify_all();
      }
    });
    task->Resume();
  }
  mgr.AddTask(nullptr);  // wakes the workers
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return running == 0; });
  }
  mgr.StopAll();
  return 0;
}
