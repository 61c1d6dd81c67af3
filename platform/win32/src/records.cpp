// Recorded Windows calls (win32/records.h).
#include "win32/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "internal.h"
#include "win32/error.h"
#include "win32/fail_calls.h"
#include "win32/paths.h"

namespace win32 {
namespace {
std::mutex g_lock;
std::string file() { return MachineRoot() + "/records.log"; }
}  // namespace

void Record(const std::string& line) {
  std::lock_guard lock(g_lock);
  MakeDirs(MachineRoot());
  int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Other processes of the machine append too: one write of the whole line on an O_APPEND
  // descriptor, which the kernel puts at the end whole, so no lock (that another account could
  // hold) is needed.
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::vector<std::string> ReadRecords() {
  std::lock_guard lock(g_lock);
  std::vector<std::string> out;
  std::ifstream in(file());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

void ClearRecords() {
  std::lock_guard lock(g_lock);
  ::unlink(file().c_str());
}

}  // namespace win32

UINT WinExec(const char* command_line, UINT show) {
  win32::Record(std::string("WinExec ") + (command_line ? command_line : "") + "|" + std::to_string(show));
  if (win32::ShouldFailCall("WinExec")) return 0;
  return 32;
}

BOOL SetPriorityClass(HANDLE, DWORD priority_class) {
  win32::Record("SetPriorityClass " + std::to_string(priority_class));
  if (win32::ShouldFailCall("SetPriorityClass")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL AllocConsole() {
  win32::Record("AllocConsole");
  return TRUE;
}

BOOL FreeConsole() {
  win32::Record("FreeConsole");
  return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  win32::Record(std::string("SetConsoleCtrlHandler ") + (handler ? "handler" : "NULL") + "|" + (add ? "1" : "0"));
  return TRUE;
}
