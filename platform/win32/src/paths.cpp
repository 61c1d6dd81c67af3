#include "win32/paths.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal.h"
#include "win32/module.h"
#include "win32/sysinfo.h"
#include "win32/wow64.h"

namespace win32 {
namespace {

std::mutex g_root_lock;
std::string g_root_override;

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Windows drops trailing dots and blanks of a name ("foo. " is "foo").
std::wstring TrimComponent(std::wstring c) {
  if (c == L"." || c == L"..") return c;
  while (!c.empty() && (c.back() == L'.' || c.back() == L' ')) c.pop_back();
  return c;
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The entry of `dir` named `name` without regard to case, or "" when there is none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return {};
  std::wstring want = Utf8ToWidePath(name);
  std::string found;
  while (dirent* e = readdir(d)) {
    if (EqualNoCase(Utf8ToWidePath(e->d_name), want)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

std::string JoinResolved(std::string base, const std::vector<std::wstring>& parts) {
  // base has no trailing slash, except the Linux root "/" which is kept as "".
  if (base == "/") base.clear();
  std::vector<std::string> stack;
  bool parent_exists = true;
  std::string cur = base;
  for (const std::wstring& raw : parts) {
    std::wstring comp = TrimComponent(raw);
    if (comp.empty() || comp == L".") continue;
    if (comp == L"..") {
      if (!stack.empty()) {
        stack.pop_back();
        cur = base;
        for (auto& s : stack) cur += "/" + s;
        parent_exists = Exists(cur.empty() ? "/" : cur);
      }
      continue;
    }
    std::string name = WideToUtf8Path(comp);
    if (parent_exists && !Exists(cur + "/" + name)) {
      std::string other = FindNoCase(cur, name);
      if (!other.empty()) name = other;
      else parent_exists = false;
    }
    stack.push_back(name);
    cur += "/" + name;
  }
  return cur.empty() ? "/" : cur;
}

// The parts of a path below a drive root with "." and ".." resolved and names trimmed, as
// Windows reads them.
std::vector<std::wstring> Normalized(const std::vector<std::wstring>& parts) {
  std::vector<std::wstring> out;
  for (const std::wstring& raw : parts) {
    std::wstring comp = TrimComponent(raw);
    if (comp.empty() || comp == L".") continue;
    if (comp == L"..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(comp);
  }
  return out;
}

// WOW64 file-system redirection of a path on the Windows folder's drive: a 32-bit process's
// Windows\System32 is Windows\SysWOW64 unless its thread switched redirection off; the folders
// Windows exempts stay, and Windows\Sysnative names the real System32 while it is on.
void Redirect(std::vector<std::wstring>& parts) {
  if (parts.size() < 2 || !EqualNoCase(parts[0], L"Windows")) return;
  bool system32 = EqualNoCase(parts[1], L"System32");
  bool sysnative = EqualNoCase(parts[1], L"Sysnative");
  if (!system32 && !sysnative) return;
  // Sysnative is the redirector's own alias: it exists only while redirection is on.
  if (ThreadFsRedirectionOff() || !ProcessIsWow64()) return;
  if (sysnative) {
    parts[1] = L"System32";
    return;
  }
  if (parts.size() >= 3) {
    const std::wstring& sub = parts[2];
    for (const wchar_t* exempt : {L"catroot", L"catroot2", L"logfiles", L"spool"})
      if (EqualNoCase(sub, exempt)) return;
    if (EqualNoCase(sub, L"drivers") && parts.size() >= 4 && EqualNoCase(parts[3], L"etc")) return;
    if (EqualNoCase(sub, L"driverstore")) {
      WindowsVersion v = MachineWindowsVersion();
      if (v.major > 6 || (v.major == 6 && v.minor >= 1)) return;  // redirected before Windows 7
    }
  }
  parts[1] = L"SysWOW64";
}

}  // namespace

std::string MachineRoot() {
  {
    std::lock_guard<std::mutex> guard(g_root_lock);
    if (!g_root_override.empty()) return g_root_override;
  }
  std::string root;
  if (const char* env = getenv("KESTRUN_PLATFORM_ROOT"); env && *env) {
    root = env;
  } else {
    const char* home = getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
      if (passwd* pw = getpwuid(getuid())) h = pw->pw_dir;
    }
    root = h + "/.local/share/kestrun/platform";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

void SetMachineRoot(const std::string& linux_path) {
  std::string p = linux_path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::lock_guard<std::mutex> guard(g_root_lock);
  g_root_override = p;
}

std::string MapPath(std::wstring_view path) {
  std::wstring p(path);
  // The long-path and device prefixes change nothing here.
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == L'?' || p[2] == L'.') &&
      IsSep(p[3])) {
    p = p.substr(4);
  }
  std::string base;
  size_t start = 0;
  bool system_drive = false;  // the Windows folder's drive, where redirection applies
  if (!p.empty() && p[0] == L'/' && !(p.size() > 1 && p[1] == L'/')) {
    base = "/";  // a Linux path
  } else if (p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') ||
                                               (p[0] >= L'a' && p[0] <= L'z'))) {
    char letter = static_cast<char>(p[0] & ~0x20);
    base = letter == 'Z' ? std::string("/") : MachineRoot() + "/" + letter;
    system_drive = letter == 'C';
    start = 2;
  } else if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    base = MachineRoot() + "/UNC";
  } else if (!p.empty() && IsSep(p[0])) {
    base = MachineRoot() + "/C";
    system_drive = true;
  } else {
    std::wstring folder = ModuleFolder();
    base = MapPath(folder);
  }
  std::vector<std::wstring> parts;
  std::wstring cur;
  for (size_t i = start; i < p.size(); ++i) {
    if (IsSep(p[i])) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += p[i];
    }
  }
  parts.push_back(cur);
  if (system_drive) {
    parts = Normalized(parts);
    Redirect(parts);
  }
  return JoinResolved(base, parts);
}

std::wstring ToWindowsPath(const std::string& linux_path) {
  std::string p = linux_path;
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    p = cwd + "/" + p;
  }
  // Lexical normalisation: drop empty and "." parts, resolve "..".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string norm;
  for (auto& c : parts) norm += "/" + c;
  if (norm.empty()) norm = "/";
  std::string root = MachineRoot();
  std::wstring out;
  size_t n = root.size();
  bool on_drive = norm.size() >= n + 2 && norm.compare(0, n, root) == 0 && norm[n] == '/' &&
                  norm[n + 1] >= 'A' && norm[n + 1] <= 'Y' &&
                  (norm.size() == n + 2 || norm[n + 2] == '/');
  if (on_drive) {
    out += static_cast<wchar_t>(norm[n + 1]);
    out += L":\\";
    if (norm.size() > n + 3) out += Utf8ToWidePath(norm.substr(n + 3));
  } else {
    out = L"Z:\\" + Utf8ToWidePath(norm.substr(1));
  }
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

std::string WideToUtf8Path(std::wstring_view text) {
  std::string out;
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace win32
