// Shell execution: ShellExecuteW / ShellExecuteExW with the "open" verb (or none).
//
// Started: an executable (".exe") that lies in the running program's own folder or below it,
// or below a folder the program registered with win32::AddProgramFolder (folders it deploys
// its own tools into). It is started by its absolute mapped path with posix_spawn, never
// through a shell, with the parameter text split into arguments by the Windows rules
// (CommandLineToArgvW), in the given working folder (none: the caller's current folder), with
// the machine root passed on in KESTRUN_PLATFORM_ROOT. The file is made executable first
// (Windows has no such bit, and unpacked tools lack it). Started children are reaped when they
// end, so none lingers as a zombie.
// Recorded, not performed: everything else (web addresses, game paths, system programs,
// documents, other verbs). Every call, started or recorded, appends one record to
// <root>/machine/shellexecute.log, which tests read with win32::ShellExecuteRecords().
//
// Thread-safety: any thread.
#pragma once
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/types.h"

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5
#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040

typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

// ShellExecuteW: starts or records the target (see above); a value above 32 on success,
// SE_ERR_FNF when a program of ours to be started does not exist or cannot be started.
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, INT show);
// ShellExecuteExW: the same; with SEE_MASK_NOCLOSEPROCESS, hProcess is a process handle of a
// started program (null for a recorded target). FALSE with the error on failure. Listed in
// KESTRUN_FAIL_CALLS it does nothing and fails with ERROR_CANCELLED (a declined elevation).
BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);
// CommandLineToArgvW's splitting rules (2n backslashes + quote: n backslashes and a quote
// toggles quoting; 2n+1: n backslashes and a literal quote; "" inside quotes: a literal quote).
// Parameter text only: the first argument is not a program path.

namespace win32 {

std::vector<std::wstring> SplitWindowsArguments(const std::wstring& text);

struct ShellExecuteRecord {
  std::wstring verb;        // "" for none
  std::wstring file;
  std::wstring parameters;
  std::wstring directory;
  int show = 0;
  DWORD started_pid = 0;    // 0: recorded only
};

// Every call of this machine, oldest first.
std::vector<ShellExecuteRecord> ShellExecuteRecords();
// Adds a folder (Windows spelling) whose executables ShellExecuteW starts, for this process
// (a folder already added is not added twice).
void AddProgramFolder(const std::wstring& folder);

}  // namespace win32
