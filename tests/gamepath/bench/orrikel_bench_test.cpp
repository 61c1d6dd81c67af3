// Orrikel's whole run on large machines: one row per case with the wall time, the CPU time,
// the peak memory of the process and how many times the game list file was replaced.
// Figures are printed, not judged; the only checks are that every installed game was found.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gamepath_fixture.h"

extern char** environ;

namespace {

struct BenchCase {
  const char* name;
  int subkeys;       // uninstall subkeys besides the five launchers
  int games;         // entries of game_path.json
  int installed;     // games with an uninstall subkey of their own
  bool launcher;     // every game names the "Steam" launcher
  size_t pad_bytes;  // an unknown member per entry, to make a large file
};

class OrrikelBench : public GamePathFixture {
 protected:
  void RunCase(const BenchCase& c);
};

// The folder the run writes for installed subkey `i`.
std::string AppFolder(int i) { return "C:\\Program Files (x86)\\App " + std::to_string(i); }

// The 32-bit view's uninstall key, written straight into the hive file (one line per key and
// value), since thousands of single registry writes would each rewrite the hive. Installed
// games are spread evenly over the subkeys; some find their folder only through their icon.
void WriteHive(const std::string& root, const BenchCase& c) {
  std::filesystem::create_directories(root + "/registry");
  std::string hive = "KESTRUN-REGISTRY 1\n";
  const std::string base = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  hive += "K\t" + base.substr(0, base.size() - 1) + "\t0\n";
  std::vector<int> game_of(c.subkeys, 0);
  for (int g = 0; g < c.installed; ++g) {
    game_of[static_cast<long>(g) * c.subkeys / c.installed] = 1 + static_cast<long>(g) * c.games / c.installed;
  }
  for (int i = 0; i < c.subkeys; ++i) {
    char key[32];
    snprintf(key, sizeof key, "{%08d-app}", i);
    std::string name = game_of[i] ? "GAME NUMBER " + std::to_string(game_of[i])
                                  : "Other Program " + std::to_string(i);
    hive += "K\t" + base + key + "\t0\n";
    hive += "V\tDisplayName\t1\t" + name + "%00\n";
    if (i % 3 == 0) {
      hive += "V\tDisplayIcon\t1\t\"" + AppFolder(i) + "\\app.exe\",0%00\n";
    } else {
      hive += "V\tInstallLocation\t1\t" + AppFolder(i) + "%00\n";
    }
    hive += "V\tEstimatedSize\t4\t10270000\n";
  }
  for (const char* launcher : {"Steam", "Uplay", "Battle.net", "Origin", "Epic"}) {
    hive += "K\t" + base + launcher + "\t0\n";
    hive += std::string("V\tDisplayName\t1\t") + launcher + "%00\n";
    hive += std::string("V\tInstallLocation\t1\tC:\\Launchers\\") + launcher + "%00\n";
  }
  std::FILE* f = std::fopen((root + "/registry/HKLM.reg").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(hive.data(), 1, hive.size(), f);
  std::fclose(f);
}

std::string GameList(const BenchCase& c) {
  std::string pad(c.pad_bytes, 'x');
  std::string games = "[\n";
  for (int id = 1; id <= c.games; ++id) {
    games += "  {\"game_id\": " + std::to_string(id) + ", \"info\": {\"reg_name\": \"Game Number " +
             std::to_string(id) + "\", \"reg_loaclpath\": \"\", \"reg_relativepath\": \"bin\\\\game" +
             std::to_string(id) + ".exe\", \"game_plate\": \"" + (c.launcher ? "Steam" : "") + "\"}";
    if (!pad.empty()) games += ", \"icon\": \"https://cdn.example.invalid/" + pad + "\"";
    games += std::string("}") + (id < c.games ? ",\n" : "\n");
  }
  games += "]\n";
  return games;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

void OrrikelBench::RunCase(const BenchCase& c) {
  std::filesystem::remove_all(root_);
  std::filesystem::remove_all(app_);
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(app_);
  WriteHive(root_, c);
  std::string input = GameList(c);
  WriteBytes(GameFile(), input);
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

  // Each replacement of the file gives it a new inode: watch it while the program runs.
  struct stat st = {};
  stat(GameFile().c_str(), &st);
  ino_t last_inode = st.st_ino;
  int replaced = 0;

  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  struct rusage usage = {};
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    ASSERT_GE(done, 0);
    if (stat(GameFile().c_str(), &st) == 0 && st.st_ino != last_inode) {
      last_inode = st.st_ino;
      ++replaced;  // a lower bound: replacements closer together than a poll count once
    }
    if (done == pid) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string after = ReadBytes(GameFile());
  size_t found = c.launcher ? CountOf(after, "\"reg_loaclpath\":\"C:\\\\Launchers\\\\Steam\"")
                            : CountOf(after, "\"reg_loaclpath\":\"C:\\\\Program Files (x86)\\\\App ");
  EXPECT_EQ(found, static_cast<size_t>(c.launcher ? c.games : c.installed)) << c.name;
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  printf("[ BENCH    ] %-58s %7.3f s wall %7.3f s CPU %8.1f MiB peak  file %5.1f MB, replaced >= %d times\n",
         c.name, seconds, cpu, usage.ru_maxrss / 1024.0, input.size() / 1e6, replaced);
  fflush(stdout);
}

TEST_F(OrrikelBench, Table) {
  const BenchCase cases[] = {
      {"5000 subkeys x 2000 games, none found", 5000, 2000, 0, false, 0},
      {"5000 subkeys x 2000 games, 500 found", 5000, 2000, 500, false, 0},
      {"5000 subkeys x 2000 games, 2000 found", 5000, 2000, 2000, false, 0},
      {"5000 subkeys x 2000 games, 2000 found, all with a launcher", 5000, 2000, 2000, true, 0},
      {"5000 subkeys, game_path.json of 100,000 entries, 100 found", 5000, 100000, 100, false, 34},
  };
  for (const BenchCase& c : cases) {
    RunCase(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
