#include "builtin_modules.h"

#include <cstring>
#include <mutex>
#include <set>

#include "internal.h"
#include "win32/iphlpapi.h"
#include "win32/module.h"
#include "win32/netconfig.h"
#include "win32/sysinfo.h"
#include "win32/thread.h"
#include "win32/window.h"

namespace win32 {
namespace {

struct Export {
  const char* name;
  FARPROC proc;
};

template <typename F>
FARPROC P(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

struct Module {
  const wchar_t* file;
  uintptr_t handle;  // an address in the area where Windows maps its system libraries
  std::vector<Export> exports;
};

const std::vector<Module>& Modules() {
  static const std::vector<Module>* modules = new std::vector<Module>{
      {L"kernel32.dll", 0x76f00000, {{"GetNativeSystemInfo", P(&GetNativeSystemInfo)}, {"GetSystemInfo", P(&GetSystemInfo)}}},
      {L"ntdll.dll", 0x77a00000, {{"RtlGetNtVersionNumbers", P(&RtlGetNtVersionNumbers)}}},
      {L"dhcpcsvc.dll", 0x74d00000, {{"DhcpNotifyConfigChange", P(&DhcpNotifyConfigChange)}}},
      {L"dnsapi.dll", 0x74e00000, {{"DnsFlushResolverCache", P(&DnsFlushResolverCache)}}},
      {L"user32.dll", 0x75e00000, {{"SetProcessDPIAware", P(&SetProcessDPIAware)}}},
  };
  return *modules;
}

std::mutex g_lock;
std::set<std::wstring> g_missing;  // folded names a test made missing

}  // namespace

HMODULE BuiltinModule(const std::wstring& file_name) {
  for (const auto& m : Modules()) {
    if (!EqualNoCase(file_name, m.file)) continue;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_missing.count(FoldString(m.file))) return nullptr;
    return reinterpret_cast<HMODULE>(m.handle);
  }
  return nullptr;
}

bool IsBuiltinModule(HMODULE module) {
  for (const auto& m : Modules()) {
    if (reinterpret_cast<HMODULE>(m.handle) == module) return true;
  }
  return false;
}

FARPROC BuiltinExport(HMODULE module, const char* name) {
  for (const auto& m : Modules()) {
    if (reinterpret_cast<HMODULE>(m.handle) != module) continue;
    for (const auto& e : m.exports) {
      if (std::strcmp(e.name, name) == 0) return e.proc;
    }
  }
  return nullptr;
}

void SetBuiltinModuleMissingForTest(const std::wstring& name, bool missing) {
  std::wstring file = name;
  if (file.find(L'.') == std::wstring::npos) file += L".dll";
  std::lock_guard<std::mutex> guard(g_lock);
  if (missing) {
    g_missing.insert(FoldString(file));
  } else {
    g_missing.erase(FoldString(file));
  }
}

}  // namespace win32
