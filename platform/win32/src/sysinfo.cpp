#include "win32/sysinfo.h"
#include "win32/window.h"

#include <cstring>
#include <sstream>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/fail_calls.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace win32 {
namespace {

std::string RecordPath() { return MachineRoot() + "/machine/windows_version"; }

std::string Escape(const std::wstring& s) { return WideToUtf8(s); }

void StoreRegistry(const WindowsVersion& v) {
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                        nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      continue;
    }
    if (v.display_version.empty()) {
      RegDeleteValueW(key, L"DisplayVersion");
    } else {
      RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(v.display_version.c_str()),
                     static_cast<DWORD>((v.display_version.size() + 1) * sizeof(wchar_t)));
    }
    RegSetValueExW(key, L"CurrentBuild", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(v.current_build.c_str()),
                   static_cast<DWORD>((v.current_build.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
}

}  // namespace

WindowsVersion MachineWindowsVersion() {
  WindowsVersion v;
  std::string bytes;
  if (!ReadWholeFile(RecordPath(), &bytes)) return v;
  std::istringstream in(bytes);
  std::string line;
  auto number = [](const std::string& s) { return static_cast<DWORD>(std::strtoul(s.c_str(), nullptr, 0)); };
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "major") v.major = number(value);
    else if (key == "minor") v.minor = number(value);
    else if (key == "build") v.build = number(value);
    else if (key == "platform_id") v.platform_id = number(value);
    else if (key == "product_type") v.product_type = static_cast<BYTE>(number(value));
    else if (key == "service_pack_major") v.service_pack_major = static_cast<WORD>(number(value));
    else if (key == "service_pack_minor") v.service_pack_minor = static_cast<WORD>(number(value));
    else if (key == "suite_mask") v.suite_mask = static_cast<WORD>(number(value));
    else if (key == "csd_version") v.csd_version = Utf8ToWide(value);
    else if (key == "native_architecture") v.native_architecture = static_cast<WORD>(number(value));
    else if (key == "server_r2") v.server_r2 = static_cast<int>(number(value));
    else if (key == "display_version") v.display_version = Utf8ToWide(value);
    else if (key == "current_build") v.current_build = Utf8ToWide(value);
  }
  return v;
}

bool SetWindowsVersion(const WindowsVersion& v) {
  std::ostringstream out;
  out << "major=" << v.major << "\nminor=" << v.minor << "\nbuild=" << v.build
      << "\nplatform_id=" << v.platform_id << "\nproduct_type=" << int(v.product_type)
      << "\nservice_pack_major=" << v.service_pack_major
      << "\nservice_pack_minor=" << v.service_pack_minor << "\nsuite_mask=" << v.suite_mask
      << "\ncsd_version=" << Escape(v.csd_version)
      << "\nnative_architecture=" << v.native_architecture << "\nserver_r2=" << v.server_r2
      << "\ndisplay_version=" << Escape(v.display_version)
      << "\ncurrent_build=" << Escape(v.current_build) << "\n";
  if (!MakeDirs(MachineRoot() + "/machine")) return false;
  if (!AtomicWriteFile(RecordPath(), out.str())) return false;
  StoreRegistry(v);
  return true;
}

void ClearWindowsVersion() { std::remove(RecordPath().c_str()); }

}  // namespace win32

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (win32::ShouldFailCall("GetVersionExW")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  win32::WindowsVersion v = win32::MachineWindowsVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = v.platform_id;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  std::wcsncpy(info->szCSDVersion, v.csd_version.c_str(), 127);
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
    ex->wServicePackMajor = v.service_pack_major;
    ex->wServicePackMinor = v.service_pack_minor;
    ex->wSuiteMask = v.suite_mask;
    ex->wProductType = v.product_type;
    ex->wReserved = 0;
  }
  return TRUE;
}

void RtlGetNtVersionNumbers(LPDWORD major, LPDWORD minor, LPDWORD build) {
  win32::WindowsVersion v = win32::MachineWindowsVersion();
  if (major) *major = v.major;
  if (minor) *minor = v.minor;
  if (build) *build = v.build | 0xF0000000u;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  GetSystemInfo(info);
  info->wProcessorArchitecture = win32::MachineWindowsVersion().native_architecture;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_SERVERR2:
      return win32::MachineWindowsVersion().server_r2;
    case SM_CXSCREEN:
    case SM_CYSCREEN:
      // The UI kit's screen when it runs (a display under GTK), else the headless 1920 x 1080.
      if (auto* s = win32::GetWindowSystem()) return s->GetSystemMetrics(index);
      return index == SM_CXSCREEN ? 1920 : 1080;
    default:
      return 0;
  }
}
