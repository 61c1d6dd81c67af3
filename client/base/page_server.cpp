#include "base/page_server.h"

#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <vector>

int EndOwnProcessesNamed(const std::wstring& exeName) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::map<DWORD, DWORD> parentOf;
  std::vector<DWORD> named;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    parentOf[entry.th32ProcessID] = entry.th32ParentProcessID;
    if (entry.th32ProcessID != 0 && exeName == entry.szExeFile) named.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  const DWORD self = GetCurrentProcessId();
  int ended = 0;
  for (DWORD pid : named) {
    // Walk up the tree through the machine's processes; a parent outside it ends the walk.
    bool own = false;
    DWORD p = pid;
    for (int depth = 0; depth < 64 && !own; ++depth) {
      auto it = parentOf.find(p);
      if (it == parentOf.end()) break;
      p = it->second;
      own = p == self;
    }
    if (!own) continue;
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    if (!process) continue;
    if (TerminateProcess(process, 0)) ++ended;
    CloseHandle(process);
  }
  return ended;
}
