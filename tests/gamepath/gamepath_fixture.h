// A fresh machine root and a fresh executable folder per test, with the module path of this
// process pointing into that folder, so "beside the executable" is the test's own folder.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "win32/module.h"
#include "win32/paths.h"

class GamePathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gamepath_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/root";
    app_ = dir_ + "/app";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(app_);
    win32::SetMachineRoot(root_);
    win32::SetModulePathForTest(win32::ToWindowsPath(app_ + "/Orrikel.exe"));
  }
  void TearDown() override {
    win32::SetModulePathForTest(L"");
    win32::SetMachineRoot("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string GameFile() const { return app_ + "/game_path.json"; }

  std::string dir_, root_, app_;
};
