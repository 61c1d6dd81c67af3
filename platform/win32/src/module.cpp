#include "win32/module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "builtin_modules.h"
#include "internal.h"
#include "win32/codepage.h"
#include "win32/paths.h"

namespace win32 {
namespace {

// The executable's own module handle, as Windows gives the image base of a 32-bit program.
HMODULE const kExeModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000));

struct Loaded {
  std::string linux_path;
  int refs = 0;
};

std::mutex g_lock;
std::wstring g_module_override;
std::map<void*, Loaded> g_loaded;  // dlopen handle -> file and our reference count

// The executable's Windows spelling; converted on each call since the machine root (which
// decides between a drive letter and Z:) may change.
std::wstring RealExePath() {
  static const std::string linux_path = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/unknown.exe");
  }();
  return ToWindowsPath(linux_path);
}

bool IsFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

DWORD CopyOut(const std::wstring& s, LPWSTR buffer, DWORD size) {
  if (size == 0 || !buffer) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() >= size) {
    std::wmemcpy(buffer, s.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::wmemcpy(buffer, s.c_str(), s.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

}  // namespace

void SetModulePathForTest(const std::wstring& windows_path) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_module_override = windows_path;
}

std::wstring ModulePath() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_module_override.empty()) return g_module_override;
  }
  return RealExePath();
}

std::wstring ModuleFolder() {
  std::wstring p = ModulePath();
  size_t slash = p.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : p.substr(0, slash + 1);
}

}  // namespace win32

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::wstring path;
  if (!module || module == win32::kExeModule) {
    path = win32::ModulePath();
  } else {
    std::lock_guard<std::mutex> guard(win32::g_lock);
    auto it = win32::g_loaded.find(module);
    if (it == win32::g_loaded.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = win32::ToWindowsPath(it->second.linux_path);
  }
  return win32::CopyOut(path, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::wstring w(MAX_PATH * 4, L'\0');
  DWORD n = GetModuleFileNameW(module, w.data(), static_cast<DWORD>(w.size()));
  if (n == 0) return 0;
  std::string a = win32::WideToAnsi(std::wstring_view(w.data(), n));
  if (size == 0 || !buffer) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (a.size() >= size) {
    std::memcpy(buffer, a.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, a.c_str(), a.size() + 1);
  return static_cast<DWORD>(a.size());
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (!name) return win32::kExeModule;
  std::wstring want = name;
  size_t slash = want.find_last_of(L"\\/");
  if (slash != std::wstring::npos) want = want.substr(slash + 1);
  if (HMODULE builtin = win32::BuiltinModule(want.find(L'.') == std::wstring::npos ? want + L".dll" : want)) {
    return builtin;
  }
  std::lock_guard<std::mutex> guard(win32::g_lock);
  for (auto& [handle, info] : win32::g_loaded) {
    std::wstring file = win32::Utf8ToWidePath(info.linux_path.substr(info.linux_path.find_last_of('/') + 1));
    if (win32::EqualNoCase(file, want) || win32::EqualNoCase(file, want + L".dll")) {
      return static_cast<HMODULE>(handle);
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring name = fileName;
  bool has_dir = name.find_first_of(L"\\/") != std::wstring::npos || (name.size() > 1 && name[1] == L':');
  std::wstring file_part = name.substr(name.find_last_of(L"\\/") == std::wstring::npos ? 0 : name.find_last_of(L"\\/") + 1);
  if (file_part.find(L'.') == std::wstring::npos) name += L".dll";  // Windows' default extension
  if (!has_dir) {
    std::wstring file = file_part.find(L'.') == std::wstring::npos ? file_part + L".dll" : file_part;
    if (HMODULE builtin = win32::BuiltinModule(file)) return builtin;
  }
  std::string path;
  if (has_dir) {
    path = win32::MapPath(name);
    if (!win32::IsFile(path)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  } else {
    path = win32::MapPath(win32::ModuleFolder() + name);  // beside the executable first
    if (!win32::IsFile(path)) path = win32::WideToUtf8Path(fileName);  // the Linux loader's search
  }
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(win32::g_lock);
  auto& entry = win32::g_loaded[h];
  if (entry.refs == 0) {
    entry.linux_path = path;
    if (path.find('/') == std::string::npos) {
      // Found by the Linux loader: ask it where the file is.
      Dl_info info;
      void* any = dlsym(h, "_init");
      if (any && dladdr(any, &info) && info.dli_fname) entry.linux_path = info.dli_fname;
    }
  }
  ++entry.refs;
  return static_cast<HMODULE>(h);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryW(win32::AnsiToWide(fileName).c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (!procName) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (win32::IsBuiltinModule(module)) {
    FARPROC proc = win32::BuiltinExport(module, procName);
    if (!proc) SetLastError(ERROR_PROC_NOT_FOUND);
    return proc;
  }
  void* h = module == win32::kExeModule || !module ? RTLD_DEFAULT : static_cast<void*>(module);
  if (h != RTLD_DEFAULT) {
    std::lock_guard<std::mutex> guard(win32::g_lock);
    if (!win32::g_loaded.count(h)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  void* sym = dlsym(h, procName);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE module) {
  if (win32::IsBuiltinModule(module)) return TRUE;  // system libraries stay loaded
  std::lock_guard<std::mutex> guard(win32::g_lock);
  auto it = win32::g_loaded.find(module);
  if (it == win32::g_loaded.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (--it->second.refs == 0) win32::g_loaded.erase(it);
  dlclose(module);
  return TRUE;
}
