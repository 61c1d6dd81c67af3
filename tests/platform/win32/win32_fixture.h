// A fresh simulated machine per test: its own machine root in a temporary folder, the
// executable placed at C:\Program Files (x86)\Kestrun\Kestrun.exe, the real clock and no hooks.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrun_win32_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    win32::SetMachineRoot(root_);
    win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
    exe_dir_ = root_ + "/C/Program Files (x86)/Kestrun";
    std::filesystem::create_directories(exe_dir_);
    win32::ClearFakeClock();
    win32::SetProcessIs32Bit(true);
  }
  void TearDown() override {
    win32::SetModulePathForTest(L"");
    win32::SetMachineRoot("");
    win32::ClearFakeClock();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Linux path below the machine root.
  std::string R(const std::string& rel) const { return root_ + "/" + rel; }

  static void WriteBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  std::string root_;
  std::string exe_dir_;
};
