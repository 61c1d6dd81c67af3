// Orrikel.exe as a real process: a copy of the program in a temporary folder beside its
// game_path.json, a fresh machine root with uninstall entries, and the exact bytes afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gamepath_fixture.h"
#include "registry_fixture.h"

extern char** environ;

namespace {

constexpr int kGuardSeconds = 60;  // only ever reached when the program hangs

class OrrikelProcess {
 public:
  OrrikelProcess(const std::string& exe, const std::string& root, std::optional<int> delay_ms) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("KESTRUN_PLATFORM_ROOT=", 0) == 0 ||
          entry.rfind("KESTRUN_ORRIKEL_SUBKEY_DELAY_MS=", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("KESTRUN_PLATFORM_ROOT=" + root);
    if (delay_ms) env.push_back("KESTRUN_ORRIKEL_SUBKEY_DELAY_MS=" + std::to_string(*delay_ms));
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    spawned_ = posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) == 0;
  }
  ~OrrikelProcess() {
    if (spawned_ && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool spawned() const { return spawned_; }

  // The exit code once the process has ended; -1 when it was killed by a signal or is still
  // running after the guard time (then it is killed).
  int Wait() {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Running() { return !reaped_ && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = 0;
  bool spawned_ = false;
  bool reaped_ = false;
};

class OrrikelTest : public GamePathFixture {
 protected:
  void SetUp() override {
    GamePathFixture::SetUp();
    if (HasFatalFailure()) return;
    exe_ = app_ + "/Orrikel.exe";
    std::filesystem::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Orrikel.exe", exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
  }
  // Runs the program to its end; its exit code.
  int RunOrrikel() {
    OrrikelProcess process(exe_, root_, std::nullopt);
    EXPECT_TRUE(process.spawned());
    return process.Wait();
  }
  // Waits until a running program has made its close event (it holds its instance flag then).
  bool WaitForCloseEvent(OrrikelProcess& process) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
    while (std::chrono::steady_clock::now() < give_up && process.Running()) {
      HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"kestrun_close_event");
      if (event) {
        CloseHandle(event);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string exe_;
};

struct ProgramRow {
  const char* name;
  std::vector<UninstallEntry> registry;
  std::string input;
  std::string output;  // empty: untouched
};

void PrintTo(const ProgramRow& row, std::ostream* os) { *os << row.name; }

UninstallEntry Entry(const wchar_t* subkey, const wchar_t* display_name, const wchar_t* location,
                     REGSAM view = KEY_WOW64_32KEY) {
  UninstallEntry entry{subkey, {}, view};
  if (display_name) entry.values.push_back({L"DisplayName", display_name});
  if (location) entry.values.push_back({L"InstallLocation", location});
  return entry;
}

const char kTwoGames[] =
    "[\r\n"
    "  {\"game_id\": 1, \"info\": {\"reg_name\": \"Foo Game\", \"reg_relativepath\": \"foo.exe\"}},\r\n"
    "  {\"game_id\": 2, \"info\": {\"reg_name\": \" Bar \", \"reg_relativepath\": \"bin\\\\bar.exe\","
    " \"game_plate\": \"Steam\"}, \"note\": \"kept\"}\r\n"
    "]\r\n";

// The file after a run; an empty folder means that game was not found (its element unchanged).
std::string TwoGamesOut(const std::string& foo_folder, const std::string& bar_folder) {
  std::string foo = foo_folder.empty()
                        ? R"({"game_id":1,"info":{"reg_name":"Foo Game","reg_relativepath":"foo.exe"}})"
                        : R"({"game_id":1,"info":{"reg_loaclpath":")" + foo_folder +
                              R"(","reg_name":"Foo Game","reg_relativepath":"foo.exe"}})";
  return "[" + foo + R"(,{"game_id":2,"info":{"game_plate":"Steam","reg_loaclpath":")" +
         bar_folder + R"(","reg_name":"Bar","reg_relativepath":"bin\\bar.exe"},"note":"kept"}])" +
         "\r\n";
}

std::vector<ProgramRow> ProgramRows() {
  const std::string one_game_in = R"([{"game_id":1,"info":{"reg_name":"Foo Game"}}])";
  auto one_game_out = [](const std::string& folder) {
    return R"([{"game_id":1,"info":{"reg_loaclpath":")" + folder +
           R"(","reg_name":"Foo Game","reg_relativepath":""}}])" + "\r\n";
  };
  return {
      {"DisplayNameMatchedWithoutCase", {Entry(L"Foo_is1", L"FOO GAME", L"C:\\Foo")}, one_game_in,
       one_game_out("C:\\\\Foo")},
      {"InstallSourceThenIconFolder",
       {{L"Foo", {{L"DisplayName", L"Foo Game"}, {L"DisplayIcon", L"\"C:\\Games\\Foo\\foo.exe\",0"}}}},
       one_game_in, one_game_out("C:\\\\Games\\\\Foo")},
      {"LauncherFolderAppliedByGamePlate",
       {Entry(L"Steam", L"Steam", L"C:\\Steam"), Entry(L"Bar1", L"bar", L"D:\\Bar")}, kTwoGames,
       // Bar's own entry is found first; the launcher's folder comes after the scan and wins.
       TwoGamesOut("", "C:\\\\Steam")},
      {"LauncherOfOtherSpellingNotApplied", {Entry(L"STEAM", L"Steam", L"C:\\Steam")}, kTwoGames,
       ""},
      {"BothGamesFound",
       {Entry(L"A", L"Foo Game", L"C:\\Foo"), Entry(L"B", L"BAR", L"D:\\Bar"),
        Entry(L"Uplay", L"Uplay", L"C:\\Uplay")},
       kTwoGames, TwoGamesOut("C:\\\\Foo", "D:\\\\Bar")},
      {"ThirdFindWrittenAtTheEndOfTheScan",
       {Entry(L"A", L"Foo Game", L"C:\\Foo"), Entry(L"B", L"BAR", L"D:\\Bar"),
        Entry(L"C", L"Baz", L"E:\\Baz")},
       std::string(R"([{"game_id":1,"info":{"reg_name":"Foo Game"}},{"game_id":2,"info":{"reg_name":"Bar"}},)") +
           R"({"game_id":3,"info":{"reg_name":"Baz"}}])",
       R"([{"game_id":1,"info":{"reg_loaclpath":"C:\\Foo","reg_name":"Foo Game","reg_relativepath":""}},)"
       R"({"game_id":2,"info":{"reg_loaclpath":"D:\\Bar","reg_name":"Bar","reg_relativepath":""}},)"
       R"({"game_id":3,"info":{"reg_loaclpath":"E:\\Baz","reg_name":"Baz","reg_relativepath":""}}])"
       "\r\n"},
      {"TwoGamesOneNameFirstTakesIt", {Entry(L"A", L"Foo Game", L"C:\\Foo")},
       R"([{"game_id":1,"info":{"reg_name":"Foo Game"}},{"game_id":2,"info":{"reg_name":"foo game"}}])",
       R"([{"game_id":1,"info":{"reg_loaclpath":"C:\\Foo","reg_name":"Foo Game","reg_relativepath":""}},)"
       R"({"game_id":2,"info":{"reg_name":"foo game"}}])"
       "\r\n"},
      {"LastSubkeyInEnumerationOrderWins",
       {Entry(L"zz", L"Foo Game", L"C:\\Last"), Entry(L"AA", L"Foo Game", L"C:\\First")},
       one_game_in, one_game_out("C:\\\\Last")},
      {"NothingFoundLeavesFileUntouched", {Entry(L"A", L"Other", L"C:\\Other")}, one_game_in, ""},
      {"MissingUninstallKeyLeavesFileUntouched", {}, one_game_in, ""},
      {"UnreadableDisplayNameSkipped",
       {{L"A", {{L"DisplayName", L"", REG_DWORD}, {L"InstallLocation", L"C:\\Foo"}}},
        {L"B", {{L"DisplayName", L"Foo Game"}, {L"InstallLocation", L"", REG_BINARY}}}},
       one_game_in, ""},

      {"Only32BitViewSeen",
       {Entry(L"A", L"Foo Game", L"C:\\In64", KEY_WOW64_64KEY),
        Entry(L"B", L"Bar", L"C:\\In32", KEY_WOW64_32KEY)},
       kTwoGames, TwoGamesOut("", "C:\\\\In32")},
      {"UnparsableFileUntouched", {Entry(L"A", L"Foo Game", L"C:\\Foo")},
       "[{\"game_id\":1,\"info\":{\"reg_name\":\"Foo Game\"}", ""},
      {"NulInsideUntouched", {Entry(L"A", L"Foo Game", L"C:\\Foo")},
       std::string("[{\"game_id\":1,\"info\":{\"reg_name\":\"Foo Game\"}}]\0[{\"game_id\":2}]", 62), ""},
      {"NonUtf8RelativePathKeepsItsBytes", {Entry(L"A", L"Foo Game", L"C:\\Foo")},
       "[{\"game_id\":1,\"info\":{\"reg_name\":\"Foo Game\",\"reg_relativepath\":\"\xd3\xce\xcf\xb7\\\\\xc6\xf4\xb6\xaf.exe\"}}]",
       "[{\"game_id\":1,\"info\":{\"reg_loaclpath\":\"C:\\\\Foo\",\"reg_name\":\"Foo Game\",\"reg_relativepath\":"
       "\"\xd3\xce\xcf\xb7\\\\\xc6\xf4\xb6\xaf.exe\"}}]\r\n"},
      {"TopLevelObjectUntouched", {Entry(L"A", L"Foo Game", L"C:\\Foo")},
       R"({"game_id":1,"info":{"reg_name":"Foo Game"}})", ""},
  };
}

class ProgramTest : public OrrikelTest, public ::testing::WithParamInterface<ProgramRow> {};

TEST_P(ProgramTest, RewritesFileAndExitsZero) {
  const ProgramRow& row = GetParam();
  WriteUninstallEntries(row.registry);
  WriteBytes(GameFile(), row.input);
  EXPECT_EQ(RunOrrikel(), 0);
  EXPECT_EQ(ReadBytes(GameFile()), row.output.empty() ? row.input : row.output);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_),
                          std::filesystem::directory_iterator()),
            2);  // the program and its file: no temporary file left
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramTest, ::testing::ValuesIn(ProgramRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrrikelTest, ReadOnlyFileIsLeftAsItIs) {
  WriteUninstallEntry(Entry(L"A", L"Foo Game", L"C:\\Foo"));
  const std::string input = R"([{"game_id":1,"info":{"reg_name":"Foo Game"}}])";
  WriteBytes(GameFile(), input);
  std::filesystem::permissions(GameFile(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
  EXPECT_EQ(RunOrrikel(), 0);
  EXPECT_EQ(ReadBytes(GameFile()), input);
  EXPECT_EQ(std::filesystem::status(GameFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                std::filesystem::perms::others_read);
}

TEST_F(OrrikelTest, LinkedFileIsWrittenThroughTheLink) {
  WriteUninstallEntry(Entry(L"A", L"Foo Game", L"C:\\Foo"));
  const std::string real = dir_ + "/shared_games.json";
  WriteBytes(real, R"([{"game_id":1,"info":{"reg_name":"Foo Game"}}])");
  std::filesystem::create_symlink(real, GameFile());
  EXPECT_EQ(RunOrrikel(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(GameFile()));
  EXPECT_EQ(ReadBytes(real),
            R"([{"game_id":1,"info":{"reg_loaclpath":"C:\\Foo","reg_name":"Foo Game","reg_relativepath":""}}])"
            "\r\n");
}

TEST_F(OrrikelTest, MissingFileIsNotCreated) {
  WriteUninstallEntry(Entry(L"A", L"Foo Game", L"C:\\Foo"));
  EXPECT_EQ(RunOrrikel(), 0);
  EXPECT_FALSE(std::filesystem::exists(GameFile()));
}

TEST_F(OrrikelTest, SecondInstanceExitsAtOnceAndTouchesNothing) {
  // The first instance dwells on the first subkey; the match comes later.
  WriteUninstallEntries({Entry(L"a", L"Other", L"C:\\Other"), Entry(L"z", L"Foo Game", L"C:\\Foo")});
  const std::string input = R"([{"game_id":1,"info":{"reg_name":"Foo Game"}}])";
  WriteBytes(GameFile(), input);
  OrrikelProcess first(exe_, root_, 600000);
  ASSERT_TRUE(WaitForCloseEvent(first));

  OrrikelProcess second(exe_, root_, std::nullopt);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(ReadBytes(GameFile()), input);
  EXPECT_TRUE(first.Running());

  ASSERT_TRUE(win32::SignalNamedEvent(L"kestrun_close_event"));
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(ReadBytes(GameFile()), input);

  // Once the first has ended, the flag is free again: a new run does the work.
  EXPECT_EQ(RunOrrikel(), 0);
  EXPECT_NE(ReadBytes(GameFile()), input);
}

TEST_F(OrrikelTest, CloseEventEndsSlowedScanLeavingFileConsistent) {
  std::vector<UninstallEntry> entries;
  for (int i = 0; i < 20; ++i) {
    wchar_t name[16];
    swprintf(name, 16, L"k%02d", i);
    entries.push_back(Entry(name, L"Foo Game", (std::wstring(L"C:\\Foo") + name).c_str()));
  }
  WriteUninstallEntries(entries);
  const std::string input = R"([{"game_id":1,"info":{"reg_name":"Foo Game"}}])";
  WriteBytes(GameFile(), input);
  OrrikelProcess process(exe_, root_, 600000);  // the scan alone would take hours
  ASSERT_TRUE(WaitForCloseEvent(process));
  ASSERT_TRUE(win32::SignalNamedEvent(L"kestrun_close_event"));
  EXPECT_EQ(process.Wait(), 0);
  std::string after = ReadBytes(GameFile());
  if (after != input) {
    EXPECT_EQ(after,
              R"([{"game_id":1,"info":{"reg_loaclpath":"C:\\Foo)"
              R"(k00","reg_name":"Foo Game","reg_relativepath":""}}])"
              "\r\n");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_),
                          std::filesystem::directory_iterator()),
            2);
  // The event lives no longer than its holders: nobody can signal it now.
  EXPECT_FALSE(win32::SignalNamedEvent(L"kestrun_close_event"));
}

// Another local account that locks whatever it can reach below a machine root every account may
// reach (the program's instance flag and its close event are what it would aim at) neither makes
// the program take it for a running instance nor holds it up: it does its work and ends.
TEST_F(OrrikelTest, AnotherAccountsLocksNeitherFoolNorHoldIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another account (uid 65534)";
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  WriteUninstallEntry(Entry(L"A", L"Foo Game", L"C:\\Foo"));
  const std::string input = R"([{"game_id":1,"info":{"reg_name":"Foo Game"}}])";
  // A first run makes the files of its flag and of its close event.
  WriteBytes(GameFile(), input);
  ASSERT_EQ(RunOrrikel(), 0);
  WriteBytes(GameFile(), input);
  kestest::Child other({LOCKHOLDER, root_, "65534"});
  ASSERT_TRUE(other.started());
  std::string line;
  ASSERT_TRUE(other.ReadLineStarting("holding", &line, kGuardSeconds * 1000)) << "the other account locked nothing";
  EXPECT_EQ(RunOrrikel(), 0) << "it did not end within " << kGuardSeconds << " s (-1)";
  EXPECT_NE(ReadBytes(GameFile()), input) << "it took another account's lock for a running instance";
}

}  // namespace
