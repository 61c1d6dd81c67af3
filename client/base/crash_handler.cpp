#include "base/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <exception>

#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr DWORD kAccessViolation = 0xC0000005;

// Everything the handler needs is computed at install time: a signal handler may not allocate,
// lock, or call into the path mapping.
struct CrashState {
  char markerPath[4096];  // Linux path of <data folder>run.txt
  char dumpFolder[4096];  // Linux path of the executable's folder, ending in '/'
  TIME_ZONE_INFORMATION zone;  // the machine's zone, its rules applied at the crash's moment
  struct sigaction previous[kSignalCount];
  bool installed;
  std::terminate_handler previousTerminate;
};
CrashState g_state;

// --- async-signal-safe helpers (no allocation, no locks, no stdio) ---

size_t SafeLength(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

void SafeWrite(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void SafeWrite(int fd, const char* s) { SafeWrite(fd, s, SafeLength(s)); }

// Appends `value` in decimal, zero-padded to `width`, to buf at *pos.
void AppendUnsigned(char* buf, size_t cap, size_t* pos, unsigned long long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 24);
  while (n < width && n < 24) digits[n++] = '0';
  while (n > 0 && *pos + 1 < cap) buf[(*pos)++] = digits[--n];
  buf[*pos] = '\0';
}

void AppendHex(char* buf, size_t cap, size_t* pos, unsigned long long value, int width) {
  static const char kHex[] = "0123456789ABCDEF";
  char digits[20];
  int n = 0;
  do {
    digits[n++] = kHex[value & 15];
    value >>= 4;
  } while (value > 0 && n < 20);
  while (n < width && n < 20) digits[n++] = '0';
  while (n > 0 && *pos + 1 < cap) buf[(*pos)++] = digits[--n];
  buf[*pos] = '\0';
}

void AppendText(char* buf, size_t cap, size_t* pos, const char* s) {
  while (*s && *pos + 1 < cap) buf[(*pos)++] = *s++;
  buf[*pos] = '\0';
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void WriteMarker() {
  if (!g_state.markerPath[0]) return;
  unsigned int seed = static_cast<unsigned int>(time(nullptr));
  char digit = static_cast<char>('0' + rand_r(&seed) % 10);
  // The marker and the dump (memory map, backtrace) are the user's alone.
  int fd = open(g_state.markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  SafeWrite(fd, &digit, 1);
  close(fd);
}

// Writes the dump beside the executable: the signal, the exception code, the backtrace and the
// process's memory map, as a minidump would hold them.
void WriteMiniDump(int sig, DWORD code, const siginfo_t* info) {
  if (!g_state.dumpFolder[0]) return;
  // The local time as GetLocalTime would give it, through the layer's signal-safe conversions.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const unsigned long long since1601 =
      static_cast<unsigned long long>(now.tv_sec) * 10000000ULL + 116444736000000000ULL;
  FILETIME file{static_cast<DWORD>(since1601), static_cast<DWORD>(since1601 >> 32)};
  SYSTEMTIME utc{}, t{};
  if (!FileTimeToSystemTime(&file, &utc) || !SystemTimeToTzSpecificLocalTime(&g_state.zone, &utc, &t)) t = utc;

  char path[4096 + 64];
  int fd = -1;
  for (int n = 0; n < 10000 && fd < 0; ++n) {
    size_t pos = 0;
    AppendText(path, sizeof path, &pos, g_state.dumpFolder);
    AppendText(path, sizeof path, &pos, "exe");
    AppendUnsigned(path, sizeof path, &pos, t.wYear, 4);
    AppendText(path, sizeof path, &pos, "_");
    AppendUnsigned(path, sizeof path, &pos, t.wMonth, 2);
    AppendText(path, sizeof path, &pos, "_");
    AppendUnsigned(path, sizeof path, &pos, t.wDay, 2);
    AppendText(path, sizeof path, &pos, "_");
    AppendUnsigned(path, sizeof path, &pos, t.wHour, 2);
    AppendText(path, sizeof path, &pos, "_");
    AppendUnsigned(path, sizeof path, &pos, t.wMinute, 2);
    AppendText(path, sizeof path, &pos, "_");
    AppendUnsigned(path, sizeof path, &pos, t.wSecond, 2);
    AppendText(path, sizeof path, &pos, "_");
    AppendUnsigned(path, sizeof path, &pos, static_cast<unsigned long long>(n), 1);
    AppendText(path, sizeof path, &pos, ".dmp");
    // O_EXCL: the first name no file holds, taken atomically even when threads crash together.
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0) return;

  char line[256];
  size_t pos = 0;
  AppendText(line, sizeof line, &pos, "signal: ");
  AppendUnsigned(line, sizeof line, &pos, static_cast<unsigned long long>(sig), 1);
  AppendText(line, sizeof line, &pos, " (");
  AppendText(line, sizeof line, &pos, SignalName(sig));
  AppendText(line, sizeof line, &pos, ")\ncode: 0x");
  AppendHex(line, sizeof line, &pos, code, 8);
  AppendText(line, sizeof line, &pos, "\npid: ");
  AppendUnsigned(line, sizeof line, &pos, static_cast<unsigned long long>(getpid()), 1);
  AppendText(line, sizeof line, &pos, "\naddress: 0x");
  AppendHex(line, sizeof line, &pos,
            reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 1);
  AppendText(line, sizeof line, &pos, "\nbacktrace:\n");
  SafeWrite(fd, line, pos);
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  SafeWrite(fd, "maps:\n");
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char chunk[4096];
    for (;;) {
      ssize_t got = read(maps, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      SafeWrite(fd, chunk, static_cast<size_t>(got));
    }
    close(maps);
  }
  close(fd);
  // "Process has crashed.\nMinidump was saved to: \n\\%s\n", to the debugger output (stderr
  // here: OutputDebugString may allocate and lock).
  SafeWrite(2, "Process has crashed.\nMinidump was saved to: \n\\");
  SafeWrite(2, path);
  SafeWrite(2, "\n");
}

// The handler of every fatal signal, on the thread that raised it (on its alternate stack).
void OnVectoredException(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  DWORD code = ExceptionCodeOfSignal(sig);
  if (ClassifyException(code) == CrashAction::kRecord) {
    WriteMarker();
    WriteMiniDump(sig, code, info);
  }
  // The default action ends the process: the signal is blocked while this handler runs, so it
  // is delivered on return (a faulting instruction faults again under the default action).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = savedErrno;
}

std::string LinuxPathOf(const std::wstring& windowsPath) { return win32::MapPath(windowsPath); }

void CopyPath(char* dest, size_t cap, const std::string& src) {
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dest, src.data(), n);
  dest[n] = '\0';
}

}  // namespace

CrashAction ClassifyException(DWORD code) {
  switch (code) {
    case 0x406D1388:  // thread naming
    case 0x4001000A:  // wide debug print
    case 0xE06D7363:  // the C++ runtime's exception object
      return CrashAction::kContinueSearch;
    case 0x40010006:  // debug print
    case 0x04C4DB1C:
      return CrashAction::kIgnore;
    default:
      break;
  }
  if (code >= 1700 && code <= 1999) return CrashAction::kIgnore;  // RPC status codes
  return CrashAction::kRecord;
}

DWORD ExceptionCodeOfSignal(int signal) {
  switch (signal) {
    case SIGSEGV:
      return kAccessViolation;
    case SIGBUS:
      return 0xC0000006;  // in-page error
    case SIGILL:
      return 0xC000001D;  // illegal instruction
    case SIGFPE:
      return 0xC0000094;  // integer divide by zero
    case SIGABRT:
      return 0x40000015;  // fatal application exit (abort)
    default:
      return 0;
  }
}

void RaiseOnTerminate() {
  // Windows raises an access violation here; the same exception on Linux is SIGSEGV.
  raise(SIGSEGV);
  _exit(3);  // not reached unless SIGSEGV is ignored
}

std::wstring MiniDumpName(const std::wstring& folder, const SYSTEMTIME& t, int n) {
  wchar_t name[260];
  std::swprintf(name, 260, L"%lsexe%04u_%02u_%02u_%02u_%02u_%02u_%d.dmp", folder.c_str(),
                t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, n);
  return name;
}

void InstallCrashHandlers() {
  CDataCenter::GetInstance();
  std::string marker = LinuxPathOf(CDBHelper::GetDataFolder() + L"run.txt");
  std::string folder = LinuxPathOf(win32::ModuleFolder());
  if (!folder.empty() && folder.back() != '/') folder += '/';
  TIME_ZONE_INFORMATION zone{};
  GetTimeZoneInformation(&zone);

  // The handler may run while these are read; block the signals while they change.
  sigset_t all, old;
  sigemptyset(&all);
  for (int sig : kSignals) sigaddset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  CopyPath(g_state.markerPath, sizeof g_state.markerPath, marker);
  CopyPath(g_state.dumpFolder, sizeof g_state.dumpFolder, folder);
  g_state.zone = zone;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (g_state.installed) return;

  // backtrace() loads the unwinder on first use, which allocates: do that now, not in a crash.
  void* warm[2];
  backtrace(warm, 2);

  // This thread's alternate stack; every other thread the system starts makes its own.
  win32::PrepareCurrentThread();
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnVectoredException;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, &g_state.previous[i]);
  }
  g_state.previousTerminate = std::set_terminate(RaiseOnTerminate);
  g_state.installed = true;
}

void RemoveCrashHandlers() {
  if (!g_state.installed) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_state.previous[i], nullptr);
  std::set_terminate(g_state.previousTerminate);
  g_state.installed = false;
}
