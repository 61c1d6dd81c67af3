// Processes of the simulated machine: the Toolhelp snapshot over /proc, and opening and ending
// a process by id.
//
// The machine's processes are those whose environment names the same machine root
// (KESTRUN_PLATFORM_ROOT equal to win32::MachineRoot()), and the calling process itself.
// Tests run as root and in parallel; a snapshot never lists, and OpenProcess never opens,
// another machine's programs, so a kill by name cannot reach them. Programs started through
// ShellExecuteW get the machine root in their environment.
// A process's name is the file name of its executable (/proc/<pid>/exe), as Windows shows it,
// not the 15-character comm.
//
// Thread-safety: any thread.
#pragma once
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/types.h"

#define TH32CS_SNAPPROCESS 0x00000002
#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define SYNCHRONIZE 0x00100000L
#define PROCESS_ALL_ACCESS 0x001FFFFF

typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;
typedef PROCESSENTRY32W PROCESSENTRY32;

// CreateToolhelp32Snapshot: TH32CS_SNAPPROCESS only (else INVALID_HANDLE_VALUE with
// ERROR_INVALID_PARAMETER); the machine's processes at this moment, in pid order.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// Process32FirstW / Process32NextW: walk the snapshot; FALSE with ERROR_NO_MORE_FILES at the
// end, FALSE with ERROR_BAD_LENGTH when dwSize is not sizeof(PROCESSENTRY32W).
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
// OpenProcess: a handle on a live process of this machine (a pidfd, so a reused pid is never
// hit); null with ERROR_INVALID_PARAMETER when there is none.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id);
// TerminateProcess: SIGKILL (the exit code cannot be passed on; a child of ours reports 9 as
// its signal); FALSE with ERROR_ACCESS_DENIED when the handle lacks PROCESS_TERMINATE or the
// process is gone.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// GetProcessId: the pid of a process handle; 0 with ERROR_INVALID_HANDLE.
DWORD GetProcessId(HANDLE process);

#define ERROR_BAD_LENGTH 24L

namespace win32 {

struct ProcessInfo {
  DWORD pid = 0;
  DWORD parent = 0;
  std::wstring exe_name;  // "Kestrun.exe"
  std::string exe_path;   // Linux path of the executable
};

// The machine's processes as the snapshot lists them.
std::vector<ProcessInfo> MachineProcesses();
// True while the process with this pid exists and is not a zombie.
bool ProcessAlive(DWORD pid);

}  // namespace win32
