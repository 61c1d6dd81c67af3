// Windows calls that would change the real machine and are only recorded here: each call appends
// one line "<call> <arguments>" to <root>/records.log (the machine's record file), which tests
// and kregtool read.
//
//   WinExec("ipconfig /flushdns", SW_HIDE)  ->  "WinExec ipconfig /flushdns|0"
//
// Thread-safety: any thread; lines of concurrent calls never interleave.
#pragma once
#include <string>
#include <vector>

#include "win32/types.h"

#ifndef SW_HIDE
#define SW_HIDE 0
#endif
#define REALTIME_PRIORITY_CLASS 0x00000100
#define HIGH_PRIORITY_CLASS 0x00000080
#define NORMAL_PRIORITY_CLASS 0x00000020

// Recorded; returns 32 (success) unless listed in KESTRUN_FAIL_CALLS (then 0).
UINT WinExec(const char* command_line, UINT show);
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
BOOL AllocConsole();
BOOL FreeConsole();
typedef BOOL (*PHANDLER_ROUTINE)(DWORD);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

namespace win32 {

// Appends one line to the record file.
void Record(const std::string& line);
// The record file's lines, in order.
std::vector<std::string> ReadRecords();
void ClearRecords();

}  // namespace win32
