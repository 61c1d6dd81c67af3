#include "win32/toolhelp.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal.h"
#include "win32/handle.h"
#include "win32/paths.h"

namespace win32 {
namespace {

class Snapshot : public KernelObject {
 public:
  std::vector<ProcessInfo> list;
  size_t next = 0;
  std::mutex lock;
};

class ProcessObject : public KernelObject {
 public:
  ProcessObject(DWORD pid, int fd, DWORD access) : pid(pid), fd(fd), access(access) {}
  ~ProcessObject() override {
    if (fd >= 0) close(fd);
  }
  DWORD pid;
  int fd;
  DWORD access;
};

bool ReadFileBytes(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// The machine root named in a process's environment ("" when none).
std::string RootOf(DWORD pid) {
  std::string env;
  if (!ReadFileBytes("/proc/" + std::to_string(pid) + "/environ", &env)) return {};
  const std::string key = "KESTRUN_PLATFORM_ROOT=";
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (env.compare(pos, key.size(), key) == 0) return env.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return {};
}

// Parent pid and state from /proc/<pid>/stat; false when the process is gone.
bool ReadStat(DWORD pid, DWORD* parent, char* state) {
  std::string stat;
  if (!ReadFileBytes("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 4 > stat.size()) return false;
  *state = stat[close_paren + 2];
  *parent = static_cast<DWORD>(std::strtoul(stat.c_str() + close_paren + 4, nullptr, 10));
  return true;
}

bool ReadProcess(DWORD pid, ProcessInfo* info) {
  DWORD parent = 0;
  char state = 0;
  if (!ReadStat(pid, &parent, &state) || state == 'Z' || state == 'X') return false;
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;  // kernel threads have no executable
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  info->pid = pid;
  info->parent = parent;
  info->exe_path = path;
  info->exe_name = Utf8ToWidePath(path.substr(path.find_last_of('/') + 1));
  return true;
}

bool OnThisMachine(DWORD pid) {
  return pid == static_cast<DWORD>(getpid()) || RootOf(pid) == MachineRoot();
}

void Fill(LPPROCESSENTRY32W entry, const ProcessInfo& p) {
  entry->cntUsage = 0;
  entry->th32ProcessID = p.pid;
  entry->th32DefaultHeapID = 0;
  entry->th32ModuleID = 0;
  entry->cntThreads = 1;
  entry->th32ParentProcessID = p.parent;
  entry->pcPriClassBase = 8;
  entry->dwFlags = 0;
  std::memset(entry->szExeFile, 0, sizeof entry->szExeFile);
  std::wcsncpy(entry->szExeFile, p.exe_name.c_str(), MAX_PATH - 1);
}

BOOL Walk(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
  auto snap = LookupHandleAs<Snapshot>(snapshot);
  if (!snap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!entry || entry->dwSize != sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(snap->lock);
  if (first) snap->next = 0;
  if (snap->next >= snap->list.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  Fill(entry, snap->list[snap->next++]);
  return TRUE;
}

}  // namespace

std::vector<ProcessInfo> MachineProcesses() {
  std::vector<ProcessInfo> list;
  DIR* dir = opendir("/proc");
  if (!dir) return list;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end || pid == 0) continue;
    ProcessInfo info;
    if (OnThisMachine(static_cast<DWORD>(pid)) && ReadProcess(static_cast<DWORD>(pid), &info)) {
      list.push_back(std::move(info));
    }
  }
  closedir(dir);
  std::sort(list.begin(), list.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return list;
}

bool ProcessAlive(DWORD pid) {
  DWORD parent = 0;
  char state = 0;
  return ReadStat(pid, &parent, &state) && state != 'Z' && state != 'X';
}

HANDLE SpawnProcess(const std::string& linux_path, char* const argv[], char* const envp[],
                    const posix_spawn_file_actions_t* actions, DWORD* started_pid, int* error) {
  pid_t pid = 0;
  *started_pid = 0;
  int rc = posix_spawn(&pid, linux_path.c_str(), actions, nullptr, argv, envp);
  if (rc != 0) {
    *error = rc;
    return nullptr;
  }
  *started_pid = static_cast<DWORD>(pid);
  // Nobody reaps the child before this: the pidfd names this very process, whatever happens
  // to its pid later.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int open_error = errno;
  // posix_spawn returns once the child has swapped in its new image, but the kernel fills in
  // the image's environment a moment later (until then /proc/<pid>/environ reads empty and the
  // child looks like no machine's process). The wait is bounded: a child that never gets there
  // (it ended, or it was started with an empty environment) is handed over as it is.
  std::string env;
  for (int i = 0; i < 5000 && ProcessAlive(static_cast<DWORD>(pid)); ++i) {
    env.clear();
    if (ReadFileBytes("/proc/" + std::to_string(pid) + "/environ", &env) && !env.empty()) break;
    if (!envp || !envp[0]) break;
    if (i < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  if (fd < 0) {
    *error = open_error;  // out of descriptors: the program runs, but without a handle
    return nullptr;
  }
  return RegisterHandle(std::make_shared<ProcessObject>(static_cast<DWORD>(pid), fd, PROCESS_ALL_ACCESS));
}

}  // namespace win32

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snap = std::make_shared<win32::Snapshot>();
  snap->list = win32::MachineProcesses();
  return win32::RegisterHandle(snap);
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return win32::Walk(snapshot, entry, true); }

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return win32::Walk(snapshot, entry, false); }

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id) {
  if (process_id == 0 || !win32::ProcessAlive(process_id) || !win32::OnThisMachine(process_id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0));
  if (fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return win32::RegisterHandle(std::make_shared<win32::ProcessObject>(process_id, fd, access));
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  auto p = win32::LookupHandleAs<win32::ProcessObject>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(p->access & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (syscall(SYS_pidfd_send_signal, p->fd, SIGKILL, nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  auto p = win32::LookupHandleAs<win32::ProcessObject>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return p->pid;
}
