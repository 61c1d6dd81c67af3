// A client process in miniature for the crash handler tests: installs the handlers with the
// machine root given as its argument, then overflows the stack of a worker thread.
#include <windows.h>

#include "base/crash_handler.h"

namespace {

volatile int g_depth_limit = 1 << 30;  // never reached: keeps the recursion from being folded

int Deeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return frame[0];
  return Deeper(depth + 1) + frame[0];
}

DWORD WINAPI Overflow(LPVOID) { return static_cast<DWORD>(Deeper(0)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  win32::SetMachineRoot(argv[1]);
  win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
  InstallCrashHandlers();
  HANDLE worker = CreateThread(nullptr, 0, Overflow, nullptr, 0, nullptr);
  if (!worker) return 3;
  WaitForSingleObject(worker, INFINITE);
  return 4;  // not reached: the overflow ends the process
}
