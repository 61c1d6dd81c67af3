// Real-process test helpers of the client: a fresh simulated machine with Kestrun.exe in a
// program folder of its own, the process started with the test's environment and ended through
// its process handle (pidfd), and the driver client that drives its windows over the socket
// named by KESTRUN_UI_DRIVER (platform/uikit/include/ui/driver_server.h). Tests only.
//
//   kestest::Machine m;                         // <tmp>/root and <tmp>/root/C/Kestrun/
//   m.InstallClient();                          // Kestrun.exe, Dravik.dll, Orrikel.exe, font, proto.ini
//   kestest::Process p(m, {"-noupdate"});
//   kestest::Driver d(p.driver_path());
//   ASSERT_TRUE(d.Wait("uimainframehost", "visible", 20000));
//   d.Tray("right"); d.Wait("NIM_DUILIB_MENU_WINDOW", "visible", 20000);
//   d.Click("uimainframehost", "systemclosebtn");
//   d.WaitControl("standalone login window", "login_cef_control", "pageloaded", 20000);  // web views
//   d.PageRect(...); d.Page("standalone login window", "login_cef_control", "location.pathname");
//   EXPECT_EQ(p.Wait(20000), 0);
//
// Every wait is bounded by a time-out given by the test; none decides a result on its own.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace kestest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Links (same file system) or copies a built file into the program folder: the client finds its
// folder from its own executable, so the file must really be there.
inline void Place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::remove(to, ec);
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A fresh machine root and program folder below the build folder (removed at the end).
class Machine {
 public:
  Machine() {
    fs::path base = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "test-machines";
    fs::create_directories(base);
    std::string tmpl = (base / "m-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp " << strerror(errno);
    dir_ = buf.data();
    root_ = dir_ / "root";
    program_ = root_ / "C" / "Kestrun";
    fs::create_directories(program_);
  }
  ~Machine() {
    EndLeftPrograms();
    std::error_code ec;
    if (!getenv("KESTRUN_KEEP_TEST_MACHINES")) fs::remove_all(dir_, ec);
  }
  const fs::path& root() const { return root_; }
  const fs::path& program() const { return program_; }
  const fs::path& dir() const { return dir_; }

  // Kestrun.exe, the engine stand-in, Orrikel.exe, the private font, the browser folder and
  // "proto.ini" with logging at level 0 (every line written).
  void InstallClient(bool with_cef = true) {
    fs::path bin = KESTRUN_TEST_BIN_DIR;
    Place(bin / "Kestrun.exe", program_ / "Kestrun.exe");
    Place(bin / "Dravik.dll", program_ / "Dravik.dll");
    Place(bin / "Orrikel.exe", program_ / "Orrikel.exe");
    Place(bin / "font" / "DOZUDOR-Regular.ttf", program_ / "font" / "DOZUDOR-Regular.ttf");
    if (with_cef) fs::create_directories(program_ / "cef");
    std::ofstream(program_ / "proto.ini") << "[log]\nOpenLog=1\nThreadSafe=0\nLevel=0\nTruncateSize=10485760\n";
  }
  std::string Log(const std::string& relative) const { return ReadFile(program_ / relative); }

  // Ends every program still running on this machine (one a failed test left, such as the local
  // page server Kestrun.exe started): each is opened as a pidfd first and ended only if it is
  // still the process that runs on this machine root, so a reused pid is never hit.
  void EndLeftPrograms() const {
    const std::string mine = "KESTRUN_PLATFORM_ROOT=" + root_.string();
    auto on_this_machine = [&](const std::string& pid) {
      std::string env = ReadFile(fs::path("/proc") / pid / "environ");
      for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, end - at, mine) == 0) return true;
        at = end + 1;
      }
      return false;
    };
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == getpid()) continue;
      if (!on_this_machine(pid)) continue;
      int fd = (int)syscall(SYS_pidfd_open, std::stoi(pid), 0);
      if (fd < 0) continue;
      if (on_this_machine(pid)) syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 5000);
      close(fd);
    }
  }

 private:
  fs::path dir_, root_, program_;
};

// A started program with a pidfd; ended through the pidfd, never a bare pid.
class Process {
 public:
  Process() = default;
  // Starts program_folder/exe with args and the environment (the test's own, the machine root
  // and `env` on top).
  Process(const Machine& m, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          const std::string& exe = "Kestrun.exe") {
    Start(m, args, env, exe);
  }
  ~Process() {
    if (pidfd_ >= 0) {
      Kill(SIGKILL);
      Wait(10000);
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (!driver_.empty()) unlink(driver_.c_str());
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Start(const Machine& m, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& exe) {
    static int seq = 0;
    // Short and unique: a socket path must fit 107 bytes wherever the build tree lies.
    driver_ = "/tmp/kestrun-drv-" + std::to_string(getpid()) + "-" + std::to_string(++seq) + "-" +
              m.dir().filename().string() + ".sock";
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["KESTRUN_PLATFORM_ROOT"] = m.root().string();
    vars["KESTRUN_UI_BACKEND"] = "headless";
    vars["KESTRUN_UI_DRIVER"] = driver_;
    // Generous for a busy machine: only a stopped process uses it up.
    vars["KESTRUN_WINDOW_CALL_TIMEOUT_MS"] = "3000";
#ifdef KESTRUN_FONTS_CONF
    vars["FONTCONFIG_FILE"] = KESTRUN_FONTS_CONF;
#endif
    vars.erase("DISPLAY");
    for (const auto& [k, v] : env) {
      if (v.empty()) vars.erase(k);
      else vars[k] = v;
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = (m.program() / exe).string();
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, m.program().c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << path << ": " << strerror(rc);
      return;
    }
    pidfd_ = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd_ < 0) ADD_FAILURE() << "pidfd_open: " << strerror(errno);
    pid_ = pid;
  }

  bool started() const { return pidfd_ >= 0; }
  pid_t pid() const { return pid_; }  // for comparisons with listings only
  const std::string& driver_path() const { return driver_; }

  bool Kill(int sig) { return pidfd_ >= 0 && syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0; }

  // The exit code (or 128 + signal) once it ends within timeout_ms; -1 when it still runs.
  int Wait(int timeout_ms) { return WaitPidfd(&pidfd_, &exit_, timeout_ms); }
  bool Running() {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

 private:
  int pidfd_ = -1;
  pid_t pid_ = 0;
  int exit_ = -1;
  std::string driver_;
};

// The driver over the program's socket (line format: tab-separated fields, "\t", "\n", "\\"
// escaped). Each request is sent on a connection of its own.
class Driver {
 public:
  explicit Driver(std::string path) : path_(std::move(path)) {}

  static std::string Encode(const std::vector<std::string>& f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
      if (i) out += '\t';
      for (char c : f[i]) out += c == '\t' ? std::string("\\t") : c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out + "\n";
  }
  static std::vector<std::string> Decode(const std::string& line) {
    std::vector<std::string> f(1);
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\t') f.emplace_back();
      else if (line[i] == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        f.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
      } else if (line[i] != '\n') f.back() += line[i];
    }
    return f;
  }

  // One request; the reply's fields (empty when the program did not answer in timeout_ms).
  std::vector<std::string> Request(const std::vector<std::string>& fields, int timeout_ms = 30000) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    std::vector<std::string> reply;
    std::string line = Encode(fields);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size()) {
      std::string buf;
      char chunk[4096];
      while (buf.find('\n') == std::string::npos) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, (size_t)n);
      }
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) reply = Decode(buf.substr(0, nl));
    }
    close(fd);
    return reply;
  }
  bool Ok(const std::vector<std::string>& fields, int timeout_ms = 30000) {
    auto r = Request(fields, timeout_ms);
    last_ = r;
    return !r.empty() && r[0] == "ok";
  }
  const std::vector<std::string>& last() const { return last_; }

  // Waits until the program answers on its socket (it serves once its UI thread started).
  bool Connect(int timeout_ms, Process* p = nullptr) {
    for (int t = 0; t < timeout_ms; t += 20) {
      if (Ok({"ping"}, 2000)) return true;
      if (p && !p->Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool Wait(const std::string& window, const std::string& state, int timeout_ms) {
    return Ok({"wait", window, state, std::to_string(timeout_ms)}, timeout_ms + 10000);
  }
  bool WaitControl(const std::string& window, const std::string& control, const std::string& state, int timeout_ms) {
    return Ok({"wait", window, control, state, std::to_string(timeout_ms)}, timeout_ms + 10000);
  }
  bool Click(const std::string& window, const std::string& control) { return Ok({"click", window, control}); }
  bool Tray(const std::string& button) { return Ok({"tray", button}); }
  bool Snapshot(const std::string& window, const std::string& path) { return Ok({"snapshot", window, path}); }
  // Window state: visible, minimised, enabled, left, top, right, bottom, title.
  std::vector<std::string> WindowInfo(const std::string& window) {
    auto r = Request({"window", window});
    if (r.empty() || r[0] != "ok") return {};
    return std::vector<std::string>(r.begin() + 1, r.end());
  }
  std::vector<std::string> ControlInfo(const std::string& window, const std::string& control) {
    auto r = Request({"control", window, control});
    if (r.empty() || r[0] != "ok") return {};
    return std::vector<std::string>(r.begin() + 1, r.end());
  }

  // The web view of a browser control (under the GTK backend): the JSON text of a page
  // expression's value ("" when the script failed or nothing answered).
  std::string Page(const std::string& window, const std::string& control, const std::string& expression) {
    auto r = Request({"page", window, control, expression});
    return r.size() > 1 && r[0] == "ok" ? r[1] : std::string();
  }
  // Polls the page until the expression's JSON is `want` (bounded by timeout_ms).
  bool WaitPage(const std::string& window, const std::string& control, const std::string& expression,
                const std::string& want, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      if (Page(window, control, expression) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Takes a new picture of the control's page for the window's next snapshot.
  bool PagePicture(const std::string& window, const std::string& control) { return Ok({"pagepicture", window, control}); }
  // The first element matching the CSS selector: its rectangle in X screen pixels.
  bool PageRect(const std::string& window, const std::string& control, const std::string& selector, int* left,
                int* top, int* right, int* bottom) {
    auto r = Request({"pagerect", window, control, selector});
    if (r.size() < 5 || r[0] != "ok") return false;
    *left = std::stoi(r[1]);
    *top = std::stoi(r[2]);
    *right = std::stoi(r[3]);
    *bottom = std::stoi(r[4]);
    return true;
  }

 private:
  std::string path_;
  std::vector<std::string> last_;
};

}  // namespace kestest
