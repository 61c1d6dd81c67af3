#include "win32/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/module.h"

namespace win32 {
namespace {

std::mutex g_lock;
std::wstring g_user = L"kestrun";
std::atomic<DWORD> g_next_tid{1};

// The simulated machine's own environment variables (names compared without case).
bool MachineVariable(const std::wstring& name, std::wstring* value) {
  std::wstring user = UserName();
  std::wstring home = L"C:\\Users\\" + user;
  struct Var {
    const wchar_t* name;
    std::wstring value;
  } vars[] = {
      {L"SystemRoot", L"C:\\Windows"},
      {L"windir", L"C:\\Windows"},
      {L"SystemDrive", L"C:"},
      {L"ProgramData", L"C:\\ProgramData"},
      {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
      {L"USERPROFILE", home},
      {L"LOCALAPPDATA", home + L"\\AppData\\Local"},
      {L"APPDATA", home + L"\\AppData\\Roaming"},
      {L"TEMP", home + L"\\AppData\\Local\\Temp"},
      {L"TMP", home + L"\\AppData\\Local\\Temp"},
      {L"ProgramFiles", L"C:\\Program Files (x86)"},
      {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
      {L"ProgramW6432", L"C:\\Program Files"},
      {L"USERNAME", user},
      {L"COMPUTERNAME", L"KESTRUN-PC"},
  };
  for (auto& v : vars) {
    if (EqualNoCase(v.name, name)) {
      *value = v.value;
      return true;
    }
  }
  return false;
}

bool Variable(const std::wstring& name, std::wstring* value) {
  if (MachineVariable(name, value)) return true;
  std::string n = WideToUtf8(name);
  if (const char* v = getenv(n.c_str())) {
    *value = Utf8ToWide(v);
    return true;
  }
  return false;
}

}  // namespace

std::wstring UserName() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_user;
}

void SetUserNameForTest(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_user = name.empty() ? L"kestrun" : name;
}

}  // namespace win32

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId() {
  thread_local DWORD id = win32::g_next_tid.fetch_add(1);
  return id;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

LPWSTR GetCommandLineW() {
  static std::wstring* line = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string raw = ss.str();
    std::vector<std::string> args;
    size_t i = 0;
    while (i < raw.size()) {
      size_t j = raw.find('\0', i);
      if (j == std::string::npos) j = raw.size();
      args.push_back(raw.substr(i, j - i));
      i = j + 1;
    }
    auto quote = [](const std::wstring& a) {
      return a.find_first_of(L" \t") != std::wstring::npos || a.empty() ? L"\"" + a + L"\"" : a;
    };
    auto* s = new std::wstring(quote(win32::ModulePath()));
    for (size_t k = 1; k < args.size(); ++k) *s += L" " + quote(win32::Utf8ToWide(args[k]));
    return s;
  }();
  return line->data();
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR dest, DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring in = source, out;
  size_t i = 0;
  while (i < in.size()) {
    size_t start = in.find(L'%', i);
    if (start == std::wstring::npos) {
      out += in.substr(i);
      break;
    }
    out += in.substr(i, start - i);
    size_t end = in.find(L'%', start + 1);
    if (end == std::wstring::npos) {
      out += in.substr(start);
      break;
    }
    std::wstring name = in.substr(start + 1, end - start - 1), value;
    if (!name.empty() && win32::Variable(name, &value)) {
      out += value;
      i = end + 1;
    } else {
      out += L'%' + name;  // unknown: kept as written; the closing % may open the next name
      i = end;
    }
  }
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (dest && size >= needed) std::wmemcpy(dest, out.c_str(), needed);
  return needed;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::wstring value;
  if (!name || !win32::Variable(name, &value)) {
    SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
    return 0;
  }
  if (!buffer || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::wmemcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<DWORD>(value.size());
}

extern char** environ;

LPWSTR GetEnvironmentStringsW() {
  std::wstring block;
  for (char** e = environ; e && *e; ++e) {
    block += win32::Utf8ToWide(*e);
    block += L'\0';
  }
  block += L'\0';
  auto* out = static_cast<wchar_t*>(malloc(block.size() * sizeof(wchar_t)));
  if (out) std::wmemcpy(out, block.data(), block.size());
  return out;
}

BOOL FreeEnvironmentStringsW(LPWSTR block) {
  free(block);
  return TRUE;
}

BOOL GetProcessOwner(DWORD pid, PDWORD owner) {
  if (!owner || pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/status", static_cast<unsigned>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  char text[4096];
  ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) ::close(fd);
  if (n > 0) {
    text[n] = 0;
    // "Uid:" then the real, effective, saved and file-system uids; a socket gets the last.
    const char* line = std::strstr(text, "\nUid:");
    unsigned ids[4];
    if (line && std::sscanf(line + 5, "%u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
      *owner = ids[3];
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
