#include "win32/shellexec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/fail_calls.h"
#include "win32/handle.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/toolhelp.h"

extern char** environ;

namespace win32 {
namespace {

std::mutex g_lock;
std::vector<std::wstring> g_program_folders;

std::string RecordPath() { return MachineRoot() + "/machine/shellexecute.log"; }

std::string EscapeField(const std::wstring& w) {
  std::string out;
  for (char c : WideToUtf8(w)) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::wstring UnescapeField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return Utf8ToWide(out);
}

void AppendRecord(const ShellExecuteRecord& r) {
  std::string line = EscapeField(r.verb) + "\t" + EscapeField(r.file) + "\t" + EscapeField(r.parameters) +
                     "\t" + EscapeField(r.directory) + "\t" + std::to_string(r.show) + "\t" +
                     std::to_string(r.started_pid) + "\n";
  MakeDirs(MachineRoot() + "/machine");
  // O_APPEND keeps lines of several processes whole.
  int fd = open(RecordPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

std::wstring Normalize(std::wstring p) {
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
  }
  return FoldString(p);
}

bool IsBelow(const std::wstring& path, std::wstring folder) {
  if (folder.empty()) return false;
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  std::wstring p = Normalize(path), f = Normalize(folder);
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0;
}

bool EndsWithExe(const std::wstring& path) {
  return path.size() > 4 && EqualNoCase(std::wstring_view(path).substr(path.size() - 4), L".exe");
}

// The full Windows path of the target, or "" when it is not a file path (an address, a name
// left to the shell's search).
std::wstring FullPath(const std::wstring& file) {
  size_t colon = file.find(L':');
  if (colon != std::wstring::npos && colon > 1) return {};  // "https:", "mailto:", "steam:" ...
  if (file.size() > 2 && file[1] == L':' && (file[2] == L'\\' || file[2] == L'/')) return file;
  if (file.find_first_of(L"\\/") == std::wstring::npos) return {};  // a bare name: the shell's search path
  if (file[0] == L'\\' || file[0] == L'/') return {};
  return ModuleFolder() + file;
}

bool MayStart(const std::wstring& full) {
  if (full.empty() || !EndsWithExe(full) || full.find(L"..") != std::wstring::npos) return false;
  if (IsBelow(full, ModuleFolder())) return true;
  std::lock_guard<std::mutex> guard(g_lock);
  for (const auto& f : g_program_folders) {
    if (IsBelow(full, f)) return true;
  }
  return false;
}

// Starts the program; a handle on it (see SpawnProcess), or null with the last error set when
// it did not start (*pid 0).
HANDLE Start(const std::wstring& full, const std::wstring& parameters, const std::wstring& directory, DWORD* pid) {
  *pid = 0;
  std::string path = MapPath(full);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  chmod(path.c_str(), st.st_mode | 0111);
  std::vector<std::string> args{path};
  for (const auto& a : SplitWindowsArguments(parameters)) args.push_back(WideToUtf8(a));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  const std::string root_key = "KESTRUN_PLATFORM_ROOT=";
  for (char** e = environ; e && *e; ++e) {
    if (std::string(*e).compare(0, root_key.size(), root_key) != 0) env_store.push_back(*e);
  }
  env_store.push_back(root_key + MachineRoot());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!directory.empty()) {
    std::string dir = MapPath(directory);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  int error = 0;
  HANDLE process = SpawnProcess(path, argv.data(), envp.data(), &actions, pid, &error);
  posix_spawn_file_actions_destroy(&actions);
  if (!*pid) SetLastError(ERROR_FILE_NOT_FOUND);
  return process;
}

}  // namespace

std::vector<std::wstring> SplitWindowsArguments(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t i = 0, n = text.size();
  while (true) {
    while (i < n && (text[i] == L' ' || text[i] == L'\t')) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      wchar_t c = text[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        size_t slashes = 0;
        while (i < n && text[i] == L'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && text[i] == L'"') {
          arg.append(slashes / 2, L'\\');
          if (slashes % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(slashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < n && text[i + 1] == L'"') {
          arg += L'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::vector<ShellExecuteRecord> ShellExecuteRecords() {
  std::vector<ShellExecuteRecord> list;
  std::string bytes;
  if (!ReadWholeFile(RecordPath(), &bytes)) return list;
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t pos = 0;
    while (true) {
      size_t tab = line.find('\t', pos);
      f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (f.size() != 6) continue;
    ShellExecuteRecord r;
    r.verb = UnescapeField(f[0]);
    r.file = UnescapeField(f[1]);
    r.parameters = UnescapeField(f[2]);
    r.directory = UnescapeField(f[3]);
    r.show = std::atoi(f[4].c_str());
    r.started_pid = static_cast<DWORD>(std::strtoul(f[5].c_str(), nullptr, 10));
    list.push_back(std::move(r));
  }
  return list;
}

void AddProgramFolder(const std::wstring& folder) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (const auto& f : g_program_folders) {
    if (EqualNoCase(f, folder)) return;
  }
  g_program_folders.push_back(folder);
}

}  // namespace win32

namespace {

BOOL Execute(LPSHELLEXECUTEINFOW info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW) || !info->lpFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  win32::ShellExecuteRecord r;
  r.verb = info->lpVerb ? info->lpVerb : L"";
  r.file = info->lpFile;
  r.parameters = info->lpParameters ? info->lpParameters : L"";
  r.directory = info->lpDirectory ? info->lpDirectory : L"";
  r.show = info->nShow;
  bool open = r.verb.empty() || win32::EqualNoCase(r.verb, L"open");
  std::wstring full = win32::FullPath(r.file);
  if (open && win32::MayStart(full)) {
    HANDLE process = win32::Start(full, r.parameters, r.directory, &r.started_pid);
    if (!r.started_pid) {
      DWORD error = GetLastError();
      win32::AppendRecord(r);
      info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(SE_ERR_FNF));
      SetLastError(error);
      return FALSE;
    }
    // The handle comes from the start itself: a program this process started is its own, even
    // before (or after) a snapshot would list it.
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
      info->hProcess = process;
    } else if (process) {
      CloseHandle(process);
    }
  }
  win32::AppendRecord(r);
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
  return TRUE;
}

}  // namespace

BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info) {
  if (info && win32::ShouldFailCall("ShellExecuteExW")) {
    // What a user who declines the elevation prompt of a "runas" leaves: nothing done.
    info->hProcess = nullptr;
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  }
  return Execute(info);
}

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT show) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.hwnd = hwnd;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = show;
  Execute(&info);
  return info.hInstApp ? info.hInstApp : reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(SE_ERR_FNF));
}
