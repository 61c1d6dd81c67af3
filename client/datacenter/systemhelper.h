// Small system services of the client shared by the service API code and the windows: the
// program's own file name, ending other processes by name, the Windows description of the
// problem report, and the folder test of the web windows.
//
// Thread-safety: each runs on its caller's thread and keeps no state.
#pragma once
#include <string>

// The running executable's file name without its folder ("Kestrun.exe").
std::wstring GetSelfExeName();
// Ends every other process of this machine whose executable name equals `exeName` (without
// case); the calling process is never ended. Returns false in every case.
bool KillProcessesByName(const std::wstring& exeName);
// "Microsoft Windows 10 : Bit64 21H2" and the like (8-bit, code page 936).
std::string GetOsDescription();
void GetSystemVersion(std::string& out);
// True when the path names an existing folder (a file, or a path ending in "\", is false).
bool DirectoryExists(const std::wstring& path);
