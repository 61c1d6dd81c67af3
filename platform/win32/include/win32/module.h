// Modules: the executable's own path and dynamic loading over dlopen / dlsym.
//
// The executable's path is the Windows spelling of /proc/self/exe ("Z:\work\...\Kestrun.exe",
// Z: being the Linux root, see paths.h) unless a test sets another one with
// win32::SetModulePathForTest (a Windows spelling such as
// "C:\Program Files (x86)\Kestrun\Kestrun.exe", whose folder then maps below the machine root). Relative paths
// of the path mapping start at the folder of this path, so the two always agree.
//
// Thread-safety: any thread.
#pragma once
#include <string>

#include "win32/error.h"
#include "win32/types.h"

// GetModuleFileNameW: with a null module the executable's path, with a loaded library's handle
// its path; cut to size-1 characters with ERROR_INSUFFICIENT_BUFFER (returns size) when too
// long; returns the length.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// GetModuleHandleW: null name gives the executable's pseudo handle; a loaded library's name
// (file name, compared without case) its handle; otherwise null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR name);
// LoadLibraryW: dlopen of the mapped path (a bare file name is looked for beside the
// executable first, then as the Linux loader would). The same file loaded twice gives the same
// handle, reference-counted. ERROR_MOD_NOT_FOUND when missing or not loadable.
// Built-in modules: "kernel32.dll", "ntdll.dll", "dhcpcsvc.dll" and "dnsapi.dll" (bare names,
// without case, ".dll" optional) are the layer's own, with the layer's functions as exports
// (GetNativeSystemInfo, GetSystemInfo, RtlGetNtVersionNumbers, DhcpNotifyConfigChange,
// DnsFlushResolverCache); FreeLibrary leaves them loaded. Names of other Windows system
// libraries that have no Linux counterpart (e.g. "DBGHELP") fail like missing files.
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryA(LPCSTR fileName);
// GetProcAddress: dlsym of the exported name; null with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// FreeLibrary: drops one reference; dlclose at zero.
BOOL FreeLibrary(HMODULE module);

namespace win32 {

// Makes GetModuleFileNameW(null) return `windows_path` (a Windows spelling), until cleared
// with an empty path.
void SetModulePathForTest(const std::wstring& windows_path);
// Makes a built-in module (e.g. L"dhcpcsvc") missing for LoadLibraryW and GetModuleHandleW,
// or present again.
void SetBuiltinModuleMissingForTest(const std::wstring& name, bool missing);
// The executable's path (Windows spelling) and its folder with a trailing backslash.
std::wstring ModulePath();
std::wstring ModuleFolder();

}  // namespace win32
