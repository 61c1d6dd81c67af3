#include "datacenter/systemhelper.h"

#include <windows.h>
#include <tlhelp32.h>
#include <win32/codepage.h>

#include <cwctype>
#include <vector>

namespace {

struct VersionName {
  DWORD major;
  DWORD minor;
  const char* workstation;
  const char* server;
};

// Versions whose text depends only on the product type.
const VersionName kVersions[] = {
    {6, 0, "Microsoft Windows Vista", "Microsoft Windows Server 2008"},
    {6, 1, "Microsoft Windows 7", "Microsoft Windows Server 2008 R2"},
    {6, 2, "Microsoft Windows 8", "Microsoft Windows Server 2012"},
    {6, 3, "Microsoft Windows 8.1", "Microsoft Windows Server 2012 R2"},
    {10, 0, "Microsoft Windows 10", "Microsoft Windows Server 2016 Technical Preview"},
};

std::string VersionText(const OSVERSIONINFOEXW& v, const SYSTEM_INFO& si) {
  const bool workstation = v.wProductType == VER_NT_WORKSTATION;
  if (v.dwMajorVersion == 4) {
    if (v.dwMinorVersion == 0) {
      return v.dwPlatformId == VER_PLATFORM_WIN32_NT ? "Microsoft Windows NT 4.0" : "Microsoft Windows 95";
    }
    if (v.dwMinorVersion == 10) return "Microsoft Windows 98";
    if (v.dwMinorVersion == 90) return "Microsoft Windows Me";
  }
  if (v.dwMajorVersion == 5) {
    if (v.dwMinorVersion == 0) return "Microsoft Windows 2000";
    if (v.dwMinorVersion == 1) return "Microsoft Windows XP";
    if (v.dwMinorVersion == 2) {
      if (workstation && si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
        return "Microsoft Windows XP Professional x64 Edition";
      }
      return GetSystemMetrics(SM_SERVERR2) == 0 ? "Microsoft Windows Server 2003" : "Microsoft Windows Server 2003 R2";
    }
  }
  for (const auto& row : kVersions) {
    if (row.major == v.dwMajorVersion && row.minor == v.dwMinorVersion) return workstation ? row.workstation : row.server;
  }
  return {};
}

bool SameNameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (towupper(a[i]) != towupper(b[i])) return false;
  }
  return true;
}

}  // namespace

std::wstring GetSelfExeName() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p = path;
  size_t slash = p.rfind(L'\\');
  return slash == std::wstring::npos ? p : p.substr(slash + 1);
}

bool KillProcessesByName(const std::wstring& exeName) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self || !SameNameNoCase(entry.szExeFile, exeName)) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (!process) continue;
    TerminateProcess(process, 0);
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return false;
}

std::string GetOsDescription() {
  std::string text = "unknown OperatingSystem.";
  SYSTEM_INFO si = {};
  typedef void(WINAPI * NativeInfoFn)(LPSYSTEM_INFO);
  auto native = reinterpret_cast<NativeInfoFn>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo"));
  if (native) {
    native(&si);
  } else {
    GetSystemInfo(&si);
  }
  const bool bit64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                     si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
  OSVERSIONINFOEXW v = {};
  v.dwOSVersionInfoSize = sizeof(v);
  if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v))) {
    typedef void(WINAPI * RtlVersionFn)(LPDWORD, LPDWORD, LPDWORD);
    HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
    auto rtl = ntdll ? reinterpret_cast<RtlVersionFn>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers")) : nullptr;
    if (rtl) {
      DWORD build = 0;
      rtl(&v.dwMajorVersion, &v.dwMinorVersion, &build);
      v.dwBuildNumber = build & 0xFFFF;
    }
    if (ntdll) FreeLibrary(ntdll);
    std::string found = VersionText(v, si);
    if (!found.empty()) text = found;
  }
  text += bit64 ? " : Bit64" : " : Bit32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    auto read = [key](const wchar_t* name) {
      // At most 260 bytes of value, as the Windows program reads it.
      std::vector<BYTE> buf(260 + sizeof(wchar_t), 0);
      DWORD size = 260, type = 0;
      if (RegQueryValueExW(key, name, nullptr, &type, buf.data(), &size) != ERROR_SUCCESS || type != REG_SZ) {
        return std::wstring();
      }
      return std::wstring(reinterpret_cast<const wchar_t*>(buf.data()));
    };
    std::wstring value = read(L"DisplayVersion");
    if (value.empty()) value = read(L"CurrentBuild");
    RegCloseKey(key);
    text += " " + win32::WideToAnsi(value);
  }
  return text;
}

void GetSystemVersion(std::string& out) { out = GetOsDescription(); }

bool DirectoryExists(const std::wstring& path) {
  WIN32_FIND_DATAW data = {};
  HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  FindClose(find);
  return folder;
}
