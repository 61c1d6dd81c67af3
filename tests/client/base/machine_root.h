// Test fixture: a fresh simulated machine per test, with the executable placed at
// "C:\Program Files (x86)\Kestrun\Kestrun.exe" below it (so the log folder, proto.ini and dumps
// land in the temporary root, not beside the test binary).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testroot {

inline const wchar_t kExeFolder[] = L"C:\\Program Files (x86)\\Kestrun\\";
inline const wchar_t kExePath[] = L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe";

// A folder for temporary machine roots: /dev/shm when there is one (the layer's atomic writes
// fsync every file, which a memory file system makes cheap), else the system's temp folder.
inline std::string TempBase() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

inline std::string ReadBytes(const std::string& linuxPath) {
  std::ifstream in(linuxPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteBytes(const std::string& linuxPath, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(linuxPath).parent_path());
  std::ofstream out(linuxPath, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempBase() + "/kestrun_base_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    win32::SetMachineRoot(root_);
    win32::SetModulePathForTest(kExePath);
    std::filesystem::create_directories(ExeFolder());
  }
  void TearDown() override {
    win32::ClearFakeClock();
    win32::ClearLocalZoneOffsetForTest();
    win32::SetModulePathForTest(L"");
    win32::SetMachineRoot("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Linux path of a Windows path of the simulated machine.
  static std::string Linux(const std::wstring& windowsPath) { return win32::MapPath(windowsPath); }
  static std::string ExeFolder() { return win32::MapPath(kExeFolder); }

  std::string root_;
};

}  // namespace testroot
