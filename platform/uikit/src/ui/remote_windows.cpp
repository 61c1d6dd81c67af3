#include "remote_windows.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "line_server.h"
#include "nbase/message_loop.h"
#include "ui/parse_util.h"
#include "ui/window.h"
#include "win32/paths.h"

namespace fs = std::filesystem;

namespace ui {
namespace remote {
namespace {

// Handles of other processes' windows live in their own range.
constexpr uintptr_t kForeignBase = 0x7F000000;

struct Foreign {
  long pid;
  std::string start;  // the process's start time, against a reused id
  std::string handle; // the owner's handle, hex
  std::string dir;    // the listing folder it was found in
};

std::mutex g_mu;
std::map<uintptr_t, Foreign> g_foreign;
uintptr_t g_next = kForeignBase;
LineServer* g_server = nullptr;
std::set<HWND> g_published;
std::string g_dir;  // where this process published (for the clean-up at exit)

std::string Dir() { return win32::MachineRoot() + "/.kernel/windows"; }

// The socket of a process's windows: in the abstract namespace, named by the machine's listing
// folder and the process id (a folder deep below a build tree would not fit a socket path).
std::string SocketName(const std::string& dir, long pid) {
  return "@kestrun-windows-" + std::to_string(std::hash<std::string>()(dir)) + "-" + std::to_string(pid);
}

// Only a process whose environment names its machine root takes part, as the process list
// (Toolhelp) sees only such processes: a test process that set its root for itself alone
// neither lists its windows nor finds other processes' windows.
bool SharedMachine() {
  const char* env = getenv("KESTRUN_PLATFORM_ROOT");
  return env && *env && win32::MachineRoot() == env;
}

std::string Hex(uintptr_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lx", (unsigned long)v);
  return buf;
}

// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot), "" when the process does
// not run (or is a zombie).
std::string StartTime(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int i = 3; i <= 22 && (rest >> field); ++i) {
    if (i == 3 && (field == "Z" || field == "X")) return "";
    if (i == 22) return field;
  }
  return "";
}

int CallTimeoutMs() {
  const char* v = getenv("KESTRUN_WINDOW_CALL_TIMEOUT_MS");
  int ms = v ? atoi(v) : 0;
  return ms > 0 ? ms : 1000;
}

void RemoveOwnFilesAtExit() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dir.empty()) return;
  std::error_code ec;
  std::string prefix = std::to_string(getpid()) + "-";
  for (HWND h : g_published) fs::remove(g_dir + "/" + prefix + Hex((uintptr_t)h) + ".win", ec);
}

Window* Own(const std::string& hex) {
  uintptr_t v = (uintptr_t)strtoull(hex.c_str(), nullptr, 16);
  Window* w = Window::FromHWND(reinterpret_cast<HWND>(v));
  return w && !w->GetOwnerHWND() ? w : nullptr;
}

// Runs on this process's UI thread.
void Serve(const LineFields& f, LineReply reply) {
  const std::string op = f.empty() ? "" : f[0];
  Window* w = f.size() > 1 ? Own(f[1]) : nullptr;
  if (!w) return reply({"error", "no window"});
  HWND h = w->GetHWND();
  if (op == "is") return reply({"ok", "1"});
  if (op == "show") return reply({"ok", ::ShowWindow(h, f.size() > 2 ? atoi(f[2].c_str()) : SW_SHOW) ? "1" : "0"});
  if (op == "visible") return reply({"ok", w->IsWindowVisible() ? "1" : "0"});
  if (op == "iconic") return reply({"ok", w->IsMinimized() ? "1" : "0"});
  if (op == "foreground") return reply({"ok", ::SetForegroundWindow(h) ? "1" : "0"});
  if (op == "text") return reply({"ok", ToUtf8(w->GetText())});
  if (op == "class") return reply({"ok", ToUtf8(w->GetWindowClassName())});
  reply({"error", "unknown"});
}

bool Lookup(HWND h, Foreign* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_foreign.find((uintptr_t)h);
  if (it == g_foreign.end()) return false;
  *out = it->second;
  return true;
}

bool Call(HWND h, const LineFields& request, std::string* value) {
  Foreign f;
  if (!Lookup(h, &f) || StartTime(f.pid) != f.start) return false;
  LineFields reply;
  // Only the process the listing names answers for its windows: a stranger bound at the name
  // first (another account, or another process) gets no request, and the call fails as if the
  // owner did not answer.
  if (!LineRequest(SocketName(f.dir, f.pid), static_cast<pid_t>(f.pid), request, CallTimeoutMs(), &reply)) return false;
  if (reply.empty() || reply[0] != "ok") return false;
  if (value) *value = reply.size() > 1 ? reply[1] : "";
  return true;
}

bool CallFlag(HWND h, const char* op, const std::string& extra = "") {
  Foreign f;
  if (!Lookup(h, &f)) return false;
  LineFields request{op, f.handle};
  if (!extra.empty()) request.push_back(extra);
  std::string v;
  return Call(h, request, &v) && v == "1";
}

}  // namespace

void Publish(Window* w) {
  if (!w || !w->GetHWND() || w->GetOwnerHWND() || !SharedMachine()) return;
  // The listing is the user's alone, as every object the user's processes share.
  std::string dir = win32::PrivateMachineFolder("windows");
  if (dir.empty()) return;
  std::error_code ec;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_server && !g_server->LoopAccepting()) {
      // Its loop is gone (a message box's own loop before the UI thread's): serve on this one.
      g_server->Stop();
      delete g_server;
      g_server = nullptr;
    }
    if (!g_server) {
      if (nbase::MessageLoop* loop = nbase::MessageLoop::current()) {
        auto* server = new LineServer();
        if (server->Start(SocketName(dir, getpid()), loop->message_loop_proxy(), Serve)) {
          g_server = server;  // serves for the rest of the process
        } else {
          delete server;
        }
      }
    }
    if (g_dir.empty()) {
      g_dir = dir;
      atexit(RemoveOwnFilesAtExit);
    }
    g_published.insert(w->GetHWND());
  }
  std::string name = dir + "/" + std::to_string(getpid()) + "-" + Hex((uintptr_t)w->GetHWND()) + ".win";
  std::string tmp = name + ".tmp";
  const std::string text =
      StartTime(getpid()) + "\n" + ToUtf8(w->GetWindowClassName()) + "\n" + ToUtf8(w->GetText()) + "\n";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (written) fs::rename(tmp, name, ec);
  else fs::remove(tmp, ec);
}

void Unpublish(HWND own) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_published.erase(own)) return;
    dir = g_dir;
  }
  std::error_code ec;
  fs::remove(dir + "/" + std::to_string(getpid()) + "-" + Hex((uintptr_t)own) + ".win", ec);
}

bool IsForeign(HWND h) {
  uintptr_t v = (uintptr_t)h;
  if (v < kForeignBase) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  return g_foreign.count(v) != 0;
}

HWND FindForeign(const wchar_t* cls, const wchar_t* title) {
  if (!SharedMachine()) return nullptr;
  std::string dir = Dir();
  std::error_code ec;
  long self = getpid();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string file = entry.path().filename().string();
    if (file.size() < 5 || file.compare(file.size() - 4, 4, ".win") != 0) continue;
    size_t dash = file.find('-');
    if (dash == std::string::npos) continue;
    long pid = atol(file.substr(0, dash).c_str());
    if (pid <= 0 || pid == self) continue;
    std::string handle = file.substr(dash + 1, file.size() - 4 - dash - 1);
    std::ifstream in(entry.path());
    std::string start, wcls, wtitle;
    if (!std::getline(in, start) || !std::getline(in, wcls) || !std::getline(in, wtitle)) continue;
    if (StartTime(pid) != start) {
      // The process is gone (or its id now names another one): its listing is stale.
      fs::remove(entry.path(), ec);
      continue;
    }
    if (cls && FromUtf8(wcls) != cls) continue;
    if (title && FromUtf8(wtitle) != title) continue;
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& [v, f] : g_foreign)
      if (f.pid == pid && f.start == start && f.handle == handle) return reinterpret_cast<HWND>(v);
    uintptr_t v = g_next++;
    g_foreign[v] = Foreign{pid, start, handle, dir};
    return reinterpret_cast<HWND>(v);
  }
  return nullptr;
}

bool ForeignAlive(HWND h) {
  Foreign f;
  if (!Lookup(h, &f) || StartTime(f.pid) != f.start) return false;
  std::error_code ec;
  return fs::exists(f.dir + "/" + std::to_string(f.pid) + "-" + f.handle + ".win", ec);
}

bool ForeignShow(HWND h, int cmd) { return CallFlag(h, "show", std::to_string(cmd)); }
bool ForeignIsVisible(HWND h) { return CallFlag(h, "visible"); }
bool ForeignIsIconic(HWND h) { return CallFlag(h, "iconic"); }
bool ForeignSetForeground(HWND h) { return CallFlag(h, "foreground"); }

std::wstring ForeignText(HWND h) {
  Foreign f;
  std::string v;
  if (!Lookup(h, &f) || !Call(h, {"text", f.handle}, &v)) return L"";
  return FromUtf8(v);
}

std::wstring ForeignClass(HWND h) {
  Foreign f;
  std::string v;
  if (!Lookup(h, &f) || !Call(h, {"class", f.handle}, &v)) return L"";
  return FromUtf8(v);
}

}  // namespace remote
}  // namespace ui
