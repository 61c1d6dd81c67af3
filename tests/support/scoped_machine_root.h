// kestest::ScopedMachineRoot: a fresh simulated machine for one test (or one suite), the
// process's machine root while it lives. Tests only.
//
//   kestest::ScopedMachineRoot machine_{"acc"};            // /tmp/kestrun_acc_XXXXXX
//   std::string app = machine_.SetProgram();                 // "C:\Program Files (x86)\Kestrun\"
//   std::string log = win32::MapPath(L"log\\umain.log");     // below machine_.path()
//
// The folder is made in the system's temporary folder, or below `base` (MemoryTempBase: a memory
// file system where the platform layer's atomic writes, which sync every file, are cheap).
// A root made kShared is also named by $KESTRUN_PLATFORM_ROOT, so the
// programs the test starts and the kit's windows of other processes (remote windows, Toolhelp)
// share the machine; a private one is this process's alone. At the end the program path and the
// machine root are cleared, $KESTRUN_PLATFORM_ROOT is as it was, and the folder is removed.
//
// Thread-safety: made and destroyed on the test's thread while no other thread uses the machine.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <optional>
#include <string>

#include "win32/module.h"
#include "win32/paths.h"

namespace kestest {

// The program's path as the installer places it.
inline constexpr wchar_t kProgramFolder[] = L"C:\\Program Files (x86)\\Kestrun\\";
inline constexpr wchar_t kProgramExe[] = L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe";

// /dev/shm when it is a memory file system that may run programs, else the system's temporary
// folder.
inline std::string MemoryTempBase() {
  struct statvfs fs{};
  if (statvfs("/dev/shm", &fs) == 0 && !(fs.f_flag & ST_NOEXEC) && !(fs.f_flag & ST_RDONLY)) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

class ScopedMachineRoot {
 public:
  enum Sharing { kPrivate, kShared };

  explicit ScopedMachineRoot(const std::string& tag = "root", Sharing sharing = kPrivate,
                             const std::string& base = std::filesystem::temp_directory_path().string()) {
    std::string tmpl = base + "/kestrun_" + tag + "_XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "no temporary folder for the machine root: " << tmpl;
      return;
    }
    owned_ = true;
    Enter(tmpl, sharing);
  }
  // An existing folder (a kestest::Machine's root, which the programs the test starts use) as
  // the process's machine root while this lives; the folder is left in place.
  struct Existing {
    std::string path;
  };
  explicit ScopedMachineRoot(const Existing& folder, Sharing sharing = kPrivate) { Enter(folder.path, sharing); }
  ~ScopedMachineRoot() {
    win32::SetModulePathForTest(L"");
    win32::SetMachineRoot("");
    if (shared_) {
      if (saved_env_) setenv("KESTRUN_PLATFORM_ROOT", saved_env_->c_str(), 1);
      else unsetenv("KESTRUN_PLATFORM_ROOT");
    }
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(path_, ec);
  }
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::string& path() const { return path_; }  // Linux path, no trailing slash

  // Makes `exe` (a Windows path of this machine, or "Z:" and a Linux path) the running
  // program's own path (GetModuleFileName, the folder relative paths start from) and creates
  // its folder; returns that folder's Linux path.
  std::string SetProgram(const std::wstring& exe = kProgramExe) {
    win32::SetModulePathForTest(exe);
    std::string folder = std::filesystem::path(win32::MapPath(exe)).parent_path().string();
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  void Enter(const std::string& path, Sharing sharing) {
    path_ = path;
    if (sharing == kShared) {
      if (const char* env = getenv("KESTRUN_PLATFORM_ROOT")) saved_env_ = env;
      setenv("KESTRUN_PLATFORM_ROOT", path_.c_str(), 1);
      shared_ = true;
    }
    win32::SetMachineRoot(path_);
  }

  std::string path_;
  bool owned_ = false;  // made here, removed at the end
  bool shared_ = false;
  std::optional<std::string> saved_env_;
};

}  // namespace kestest
