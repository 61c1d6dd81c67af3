// Crash and terminate handlers. A crash leaves two records: the marker "run.txt" in the data
// folder (one random decimal digit; the main window reports it at a later start) and a dump
// file beside the executable, "exe%04u_%02u_%02u_%02u_%02u_%02u_%d.dmp" (local time, then the
// first free counter), for the developers.
//
// On Linux the Windows exception codes come from the fatal signals: SIGSEGV and SIGBUS are
// 0xC0000005 (access violation), SIGILL 0xC000001D, SIGFPE 0xC0000094 (integer divide) and
// SIGABRT 0x40000015 (abort). They go through the same classification as on Windows
// (ClassifyException). The handler (OnVectoredException) runs on the thread's alternate signal
// stack, so that a stack overflow is recorded too, and writes the marker and the dump
// (WriteMiniDump) with async-signal-safe calls only (the dump is a small text file: signal, code, backtrace
// and /proc/self/maps), then lets the signal's default action end the process. A C++ exception
// thrown and caught raises no signal and records nothing.
//
//   InstallCrashHandlers();   // entry function, before MainThread; computes the file paths
//   ...
//   RemoveCrashHandlers();    // at its end
//
// Thread-safety: install and remove on the entry thread. The handler itself may run on several
// threads at once; names differ by second and counter, the marker is simply rewritten. Install
// gives the installing thread its alternate stack; every other thread gets one from
// win32::PrepareCurrentThread, which each thread start of the system calls.
#pragma once

#include <windows.h>

#include <string>

// What the handler does with an exception code.
enum class CrashAction {
  kContinueSearch,  // 0: thread naming, wide debug print, C++ exception object; nothing recorded
  kIgnore,          // 1, nothing recorded: debug print, 0x04C4DB1C, RPC status 1700..1999
  kRecord,          // 1 after writing the marker and the dump
};
CrashAction ClassifyException(DWORD code);
// The Windows exception code a fatal signal stands for (0 for other signals).
DWORD ExceptionCodeOfSignal(int signal);

// The runtime's terminate handler: turns the termination into an access violation (SIGSEGV),
// which the crash handler records like any other.
[[noreturn]] void RaiseOnTerminate();

// Installs the signal handlers (and set_terminate(RaiseOnTerminate)). Reads the data folder and
// the executable's folder now, since the handler cannot compute paths. Safe to call again (the
// paths are refreshed).
void InstallCrashHandlers();
// Restores the previous signal actions and terminate handler.
void RemoveCrashHandlers();

// The dump file name for a time and counter: "<folder>exe2022_03_11_10_01_08_0.dmp".
std::wstring MiniDumpName(const std::wstring& folder, const SYSTEMTIME& localTime, int n);
