// The simulated engine's call journal and script reader, through the built Dravik.dll as a
// program loads it: the journal file outside the process, the script read from its file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Dravik {
  void* handle = nullptr;
  int32_t (*Init)(int32_t, void (*)(int32_t, const char*)) = nullptr;
  int32_t (*SetUserData)(const char*) = nullptr;
  int32_t (*GetGroupLine)(int32_t, int32_t) = nullptr;
  int32_t (*StartAccerate)(int32_t, int32_t, int32_t) = nullptr;
  int32_t (*StopAccerate)() = nullptr;
  int32_t (*ReportGame)(int32_t, const wchar_t*) = nullptr;
  int32_t (*Release)() = nullptr;
  void (*Reset)() = nullptr;
  int32_t (*Calls)(char*, int32_t) = nullptr;
  void (*SetResult)(const char*, int32_t) = nullptr;
  int32_t (*LoadScript)(const char*) = nullptr;
  int32_t (*ScriptArea)(const char*, char*, int32_t) = nullptr;

  template <typename F>
  void Get(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(f, nullptr) << name;
  }
  void Load() {
    handle = dlopen((std::string(KESTRUN_TEST_BIN_DIR) + "/Dravik.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    Get(Init, "Init");
    Get(SetUserData, "SetUserData");
    Get(GetGroupLine, "GetGroupLine");
    Get(StartAccerate, "StartAccerate");
    Get(StopAccerate, "StopAccerate");
    Get(ReportGame, "ReportGame");
    Get(Release, "Release");
    Get(Reset, "DravikTest_Reset");
    Get(Calls, "DravikTest_Calls");
    Get(SetResult, "DravikTest_SetResult");
    Get(LoadScript, "DravikTest_LoadScript");
    Get(ScriptArea, "DravikTest_ScriptArea");
  }
  std::string Area(const char* name) {
    int32_t n = ScriptArea(name, nullptr, 0);
    if (n < 0) return "<none>";
    std::string text(static_cast<size_t>(n) + 1, '\0');
    ScriptArea(name, text.data(), n + 1);
    text.resize(static_cast<size_t>(n));
    return text;
  }
  std::string Recorded() {
    std::string text(static_cast<size_t>(Calls(nullptr, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(Calls(text.data(), static_cast<int32_t>(text.size()))));
    return text;
  }
};

class DravikJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/kestrun_dravik_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_NO_FATAL_FAILURE(dll_.Load());
    dll_.Reset();
    unsetenv("KESTRUN_DRAVIK_JOURNAL");
    unsetenv("KESTRUN_DRAVIK_SCRIPT");
  }
  void TearDown() override {
    unsetenv("KESTRUN_DRAVIK_JOURNAL");
    unsetenv("KESTRUN_DRAVIK_SCRIPT");
    dll_.LoadScript(nullptr);  // no script: back to recording only
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  Dravik dll_;
};

TEST_F(DravikJournalTest, EveryCallIsOneLineInCallOrderWithItsArguments) {
  fs::path journal = dir_ / "journal.txt";
  setenv("KESTRUN_DRAVIK_JOURNAL", journal.c_str(), 1);
  dll_.SetResult("StartAccerate", 7);
  EXPECT_EQ(dll_.Init(1, nullptr), 0);
  EXPECT_EQ(dll_.SetUserData("{\"a\":1,\n\"b\":\"x\r\"}"), 0);
  EXPECT_EQ(dll_.StartAccerate(1001, 0, 3), 7);  // results unchanged by the journal
  EXPECT_EQ(dll_.ReportGame(2, L"游戏"), 0);
  dll_.StopAccerate();
  dll_.Release();
  std::vector<std::string> expected = {"Init|1", "SetUserData|{\"a\":1,\\n\"b\":\"x\\r\"}", "StartAccerate|1001,0,3",
                                       "ReportGame|2,游戏", "StopAccerate|", "Release|"};
  EXPECT_EQ(Lines(ReadFile(journal)), expected);
  // The in-memory record keeps the arguments as given.
  EXPECT_NE(dll_.Recorded().find("SetUserData|{\"a\":1,\n"), std::string::npos);
}

TEST_F(DravikJournalTest, AppendsToAnExistingJournalAndFollowsTheVariable) {
  fs::path first = dir_ / "first.txt";
  fs::path second = dir_ / "second.txt";
  { std::ofstream(first) << "earlier|\n"; }
  setenv("KESTRUN_DRAVIK_JOURNAL", first.c_str(), 1);
  dll_.Init(0, nullptr);
  setenv("KESTRUN_DRAVIK_JOURNAL", second.c_str(), 1);
  dll_.Release();
  unsetenv("KESTRUN_DRAVIK_JOURNAL");
  dll_.StopAccerate();  // no journal: recorded in memory only
  EXPECT_EQ(ReadFile(first), "earlier|\nInit|0\n");
  EXPECT_EQ(ReadFile(second), "Release|\n");
  EXPECT_NE(dll_.Recorded().find("StopAccerate|"), std::string::npos);
}

TEST_F(DravikJournalTest, AnUnwritableJournalChangesNoResult) {
  setenv("KESTRUN_DRAVIK_JOURNAL", (dir_ / "no such folder" / "journal.txt").c_str(), 1);
  dll_.SetResult("GetGroupLine", 5);
  EXPECT_EQ(dll_.GetGroupLine(1, 2), 5);
  EXPECT_EQ(dll_.Recorded(), "GetGroupLine|1,2\n");
  EXPECT_FALSE(fs::exists(dir_ / "no such folder"));
}

TEST_F(DravikJournalTest, LinesOfManyThreadsStayWholeAndInEachThreadsOrder) {
  fs::path journal = dir_ / "journal.txt";
  setenv("KESTRUN_DRAVIK_JOURNAL", journal.c_str(), 1);
  constexpr int kThreads = 6, kCalls = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kCalls; ++i) dll_.GetGroupLine(t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = Lines(ReadFile(journal));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kCalls));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "GetGroupLine|%d,%d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  // The journal lists the calls in the in-memory record's order.
  EXPECT_EQ(ReadFile(journal), dll_.Recorded());
}

TEST_F(DravikJournalTest, ScriptMembersAreReadPerArea) {
  fs::path script = dir_ / "script.json";
  {
    std::ofstream(script) << R"({"pelliton": {"games": {"1001": {"user": "u"}}}, "games": [1, 2], "mendrick": {"exit": 3}})";
  }
  ASSERT_EQ(dll_.LoadScript(script.c_str()), 1);
  EXPECT_EQ(dll_.Area("pelliton"), R"({"games":{"1001":{"user":"u"}}})");
  EXPECT_EQ(dll_.Area("games"), "[1,2]");
  EXPECT_EQ(dll_.Area("mendrick"), R"({"exit":3})");
  EXPECT_EQ(dll_.Area("absent"), "<none>");
  // A short buffer gets a NUL-terminated prefix and the full length.
  char small[5];
  EXPECT_EQ(dll_.ScriptArea("games", small, sizeof small), 5);
  EXPECT_STREQ(small, "[1,2");
}

TEST_F(DravikJournalTest, ScriptFromTheVariableAndFilesThatAreNoScript) {
  struct Case {
    const char* name;
    const char* text;  // null: the file does not exist
    bool loaded;
  };
  const Case cases[] = {
      {"object", R"({"pelliton": {}})", true},
      {"not JSON", R"({"pelliton": )", false},
      {"an array", R"([{"pelliton": {}}])", false},
      {"empty file", "", false},
      {"missing file", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path script = dir_ / (std::string(c.name) + ".json");
    if (c.text != nullptr) std::ofstream(script) << c.text;
    setenv("KESTRUN_DRAVIK_SCRIPT", script.c_str(), 1);
    EXPECT_EQ(dll_.LoadScript(nullptr), c.loaded ? 1 : 0);
    EXPECT_EQ(dll_.Area("pelliton"), c.loaded ? "{}" : "<none>");
  }
  unsetenv("KESTRUN_DRAVIK_SCRIPT");
  EXPECT_EQ(dll_.LoadScript(nullptr), 0);
  EXPECT_EQ(dll_.Area("pelliton"), "<none>");
}

}  // namespace
