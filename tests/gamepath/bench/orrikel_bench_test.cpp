// Orrikel's whole run on 5000 uninstall subkeys and 2000 games of which 500 are installed:
// prints the wall time and the peak memory of the process. Figures are printed, not judged.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "gamepath_fixture.h"

extern char** environ;

namespace {

constexpr int kSubkeys = 5000;
constexpr int kGames = 2000;
constexpr int kInstalled = 500;

class OrrikelBench : public GamePathFixture {};

// The 32-bit view's uninstall key, written straight into the hive file (one line per key and
// value), since thousands of single registry writes would each rewrite the hive.
void WriteHive(const std::string& root) {
  std::filesystem::create_directories(root + "/registry");
  std::string hive = "KESTRUN-REGISTRY 1\n";
  const std::string base = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  for (int i = 0; i < kSubkeys; ++i) {
    char key[32];
    snprintf(key, sizeof key, "{%08d-app}", i);
    // Every tenth subkey is an installed game of the list (500 of them); the rest are other
    // programs. Some find their folder only through their icon.
    std::string name = i % 10 == 0 ? "GAME NUMBER " + std::to_string(i / 10 * 4 + 1)
                                   : "Other Program " + std::to_string(i);
    hive += "K\t" + base + key + "\t0\n";
    hive += "V\tDisplayName\t1\t" + name + "%00\n";
    if (i % 3 == 0) {
      hive += "V\tDisplayIcon\t1\t\"C:\\Program Files (x86)\\App " + std::to_string(i) +
              "\\app.exe\",0%00\n";
    } else {
      hive += "V\tInstallLocation\t1\tC:\\Program Files (x86)\\App " + std::to_string(i) + "%00\n";
    }
    hive += "V\tEstimatedSize\t4\t10270000\n";
  }
  for (const char* launcher : {"Steam", "Uplay", "Battle.net", "Origin", "Epic"}) {
    hive += "K\t" + base + launcher + "\t0\n";
    hive += std::string("V\tDisplayName\t1\t") + launcher + "%00\n";
    hive += std::string("V\tInstallLocation\t1\tC:\\Launchers\\") + launcher + "%00\n";
  }
  std::FILE* f = std::fopen((root + "/registry/HKLM.reg").c_str(), "wb");
  std::fwrite(hive.data(), 1, hive.size(), f);
  std::fclose(f);
}

TEST_F(OrrikelBench, WholeRun) {
  WriteHive(root_);
  std::string games = "[\n";
  for (int id = 1; id <= kGames; ++id) {
    games += "  {\"game_id\": " + std::to_string(id) + ", \"info\": {\"reg_name\": \"Game Number " +
             std::to_string(id) + "\", \"reg_loaclpath\": \"\", \"reg_relativepath\": \"bin\\\\game" +
             std::to_string(id) + ".exe\", \"game_plate\": \"\"}}" + (id < kGames ? ",\n" : "\n");
  }
  games += "]\n";
  WriteBytes(GameFile(), games);
  std::string exe = app_ + "/Orrikel.exe";
  std::filesystem::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Orrikel.exe", exe);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("KESTRUN_PLATFORM_ROOT=", 0) != 0) env.push_back(*e);
  }
  env.push_back("KESTRUN_PLATFORM_ROOT=" + root_);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};

  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  struct rusage usage = {};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string after = ReadBytes(GameFile());
  size_t found = 0;
  for (size_t at = after.find("C:\\\\Program Files (x86)\\\\App "); at != std::string::npos;
       at = after.find("C:\\\\Program Files (x86)\\\\App ", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, static_cast<size_t>(kInstalled));
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  printf("[ BENCH    ] Orrikel: %d subkeys x %d games, %d installed: %.3f s wall, %.3f s CPU, "
         "%ld KiB peak RSS\n",
         kSubkeys, kGames, kInstalled, seconds, cpu, usage.ru_maxrss);
}

}  // namespace
