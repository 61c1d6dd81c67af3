// Test fixture: a fresh simulated machine per test (kestest::ScopedMachineRoot), with the
// executable placed at "C:\Program Files (x86)\Kestrun\Kestrun.exe" below it (so the log folder,
// proto.ini and dumps land in the temporary root, not beside the test binary).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../support/scoped_machine_root.h"

namespace testroot {

inline constexpr const wchar_t* kExeFolder = kestest::kProgramFolder;
inline constexpr const wchar_t* kExePath = kestest::kProgramExe;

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
    ASSERT_FALSE(root_.empty());
    machine_.SetProgram();
  }
  void TearDown() override {
    win32::ClearFakeClock();
    win32::ClearLocalZoneOffsetForTest();
  }
  // Linux path of a Windows path of the simulated machine.
  static std::string Linux(const std::wstring& windowsPath) { return win32::MapPath(windowsPath); }
  static std::string ExeFolder() { return win32::MapPath(kExeFolder); }

  kestest::ScopedMachineRoot machine_{"base", kestest::ScopedMachineRoot::kPrivate, kestest::MemoryTempBase()};
  std::string root_ = machine_.path();
};

}  // namespace testroot
