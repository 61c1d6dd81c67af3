#include "base/logger.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "machine_root.h"

namespace {

using testroot::ReadBytes;
using testroot::WriteBytes;

const std::string kBom = "\xEF\xBB\xBF";

// 2026-12-12 09:07:21.250 UTC in milliseconds since 1970.
constexpr int64_t kFrozenUtcMs = 1797066441250LL;

class LoggerTest : public testroot::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(ExeFolder() + "/log");
    InitLogConfig();  // no proto.ini: defaults
    win32::SetFakeClock(kFrozenUtcMs, 1000);
  }
  std::string LogFile(const std::string& name) { return ExeFolder() + "/" + name; }
  static std::string Prefix(const char* monthDayTime) {
    char text[128];
    std::snprintf(text, sizeof text, "[%s] [%06d:%06d] ", monthDayTime,
                  static_cast<int>(getpid()), static_cast<int>(GetCurrentThreadId()));
    return text;
  }
};

TEST_F(LoggerTest, LineHasUtc8TimeIdsTagPositionTabAndCrLf) {
  win32::SetLocalZoneOffsetForTest(-300);  // the machine's zone must not matter
  int line = __LINE__ + 1;
  KLOG_WARN(L"log\\umain.log") << L"window " << 7 << L" not found";
  std::string expected = kBom + Prefix("12-12 17:07:21") + "[WARN][logger_test.cpp:" +
                         std::to_string(line) + "]\twindow 7 not found\r\n";
  EXPECT_EQ(ReadBytes(LogFile("log/umain.log")), expected);
}

TEST_F(LoggerTest, Utc8CrossesMidnightAndYear) {
  // 2026-12-31 20:00:05 UTC is 2027-01-01 04:00:05 in UTC+8.
  win32::SetFakeClock(1798747205000LL, 1000);
  SYSTEMTIME t = GetUtc8Time();
  EXPECT_EQ(t.wYear, 2027);
  EXPECT_EQ(t.wMonth, 1);
  EXPECT_EQ(t.wDay, 1);
  EXPECT_EQ(t.wHour, 4);
  EXPECT_EQ(t.wMinute, 0);
  EXPECT_EQ(t.wSecond, 5);
  EXPECT_EQ(t.wDayOfWeek, 5);  // a Friday
}

TEST_F(LoggerTest, LevelTags) {
  const std::pair<uint32_t, const wchar_t*> rows[] = {
      {0, L"[INFO]"}, {1, L"[DEBUG]"}, {2, L"[WARN]"}, {3, L"[ERROR]"},
      {4, L"[FATAL]"}, {5, L"[NONE]"}, {7, L"[NONE]"}, {0xFFFFFFFF, L"[NONE]"}};
  for (const auto& [level, tag] : rows) EXPECT_EQ(LevelTag(level), tag) << level;
}

TEST_F(LoggerTest, EmptyFileNameWritesNothingAndEmptyTextWritesPrefixTagPosition) {
  { LogStream statement(L"", LOG_LEVEL_ERROR, "[x.cpp:1]"); }
  EXPECT_TRUE(std::filesystem::is_empty(ExeFolder() + "/log"));
  { LogStream statement(L"log\\empty.log", LOG_LEVEL_ERROR, "[x.cpp:1]"); }
  EXPECT_EQ(ReadBytes(LogFile("log/empty.log")),
            kBom + Prefix("12-12 17:07:21") + "[ERROR][x.cpp:1]");
}

TEST_F(LoggerTest, NarrowTextAsUtf8OrGbk) {
  KLOG_ERROR(L"log\\n.log") << std::string("\xE4\xB8\xAD") << "|" << "\xD6\xD0";  // 中 twice
  std::string content = ReadBytes(LogFile("log/n.log"));
  EXPECT_NE(content.find("\t\xE4\xB8\xAD|\xE4\xB8\xAD\r\n"), std::string::npos) << content;
}

TEST_F(LoggerTest, MissingFolderDropsTheLine) {
  KLOG_ERROR(L"nofolder\\x.log") << L"lost";
  EXPECT_FALSE(std::filesystem::exists(ExeFolder() + "/nofolder"));
}

struct ProtoIniRow {
  const char* name;
  const char* content;  // null: no proto.ini
  LogConfig expected;
  uint32_t level;        // a statement of this level...
  const char* tag;       // ...is written with this tag (null: not written)
};

void PrintTo(const ProtoIniRow& row, std::ostream* os) { *os << row.name; }

class ProtoIniTest : public LoggerTest, public ::testing::WithParamInterface<ProtoIniRow> {};

TEST_P(ProtoIniTest, SettingsDecideWhatIsWritten) {
  const ProtoIniRow& row = GetParam();
  if (row.content) WriteBytes(ExeFolder() + "/proto.ini", row.content);
  InitLogConfig();
  LogConfig got = GetLogConfig();
  EXPECT_EQ(got.OpenLog, row.expected.OpenLog);
  EXPECT_EQ(got.ThreadSafe, row.expected.ThreadSafe);
  EXPECT_EQ(got.Level, row.expected.Level);
  EXPECT_EQ(got.TruncateSize, row.expected.TruncateSize);
  KLOG(L"log\\p.log", row.level) << L"probe";
  std::string path = LogFile("log/p.log");
  if (!row.tag) {
    EXPECT_FALSE(std::filesystem::exists(path));
  } else {
    std::string content = ReadBytes(path);
    EXPECT_NE(content.find(std::string("] ") + row.tag + "[logger_test.cpp:"), std::string::npos)
        << content;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProtoIniTest,
    ::testing::Values(
        ProtoIniRow{"AbsentLevel0", nullptr, {true, false, 1, 1048576}, 0, nullptr},
        ProtoIniRow{"AbsentLevel2", nullptr, {true, false, 1, 1048576}, 2, "[WARN]"},
        ProtoIniRow{"EmptyFile", "", {false, false, 1, 1048576}, 4, nullptr},
        ProtoIniRow{"EmptySection", "[log]\r\n", {false, false, 1, 1048576}, 4, nullptr},
        ProtoIniRow{"Level0", "[log]\r\nOpenLog=1\r\nLevel=0\r\n", {true, false, 0, 1048576}, 0,
                    "[INFO]"},
        ProtoIniRow{"LevelMinus1", "[log]\r\nOpenLog=1\r\nLevel=-1\r\n",
                    {true, false, 1, 1048576}, 0, nullptr},
        ProtoIniRow{"TruncateSize0", "[log]\r\nOpenLog=1\r\nTruncateSize=0\r\nThreadSafe=1\r\n",
                    {true, true, 1, 1048576}, 1, "[DEBUG]"},
        ProtoIniRow{"TruncateSizeSet", "[log]\r\nOpenLog=1\r\nTruncateSize=4096\r\n",
                    {true, false, 1, 4096}, 3, "[ERROR]"},
        ProtoIniRow{"Level7Written", "[log]\r\nOpenLog=1\r\nLevel=7\r\n", {true, false, 7, 1048576},
                    7, "[NONE]"},
        ProtoIniRow{"Level7DropsLevel6", "[log]\r\nOpenLog=1\r\nLevel=7\r\n",
                    {true, false, 7, 1048576}, 6, nullptr},
        ProtoIniRow{"OpenLog0", "[log]\r\nOpenLog=0\r\nLevel=0\r\n", {false, false, 0, 1048576}, 4,
                    nullptr}),
    [](const ::testing::TestParamInfo<ProtoIniRow>& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, LineReachingTheLimitMovesTheFileAside) {
  // The first line is exactly the limit (byte-order mark included): it is moved after writing.
  const std::string firstLine = kBom + Prefix("12-12 17:07:21") + "[WARN][a.cpp:1]0123456789\r\n";
  SetLogConfig({true, false, 1, static_cast<uint32_t>(firstLine.size())});

  { LogStream s(L"log\\umain.log", LOG_LEVEL_WARN, "[a.cpp:1]"); s << L"0123456789\n"; }
  EXPECT_FALSE(std::filesystem::exists(LogFile("log/umain.log")));
  EXPECT_EQ(ReadBytes(LogFile("log/umain[2026_12_12] .log")), firstLine);

  // The next line starts a new file; once that one is full too, the day's name is taken, so the
  // next free name carries a counter, and the first moved file is left alone.
  { LogStream s(L"log\\umain.log", LOG_LEVEL_WARN, "[a.cpp:1]"); s << L"0123456789\n"; }
  EXPECT_FALSE(std::filesystem::exists(LogFile("log/umain.log")));
  EXPECT_EQ(ReadBytes(LogFile("log/umain[2026_12_12_1] .log")), firstLine);
  EXPECT_EQ(ReadBytes(LogFile("log/umain[2026_12_12] .log")), firstLine);

  { LogStream s(L"log\\umain.log", LOG_LEVEL_WARN, "[a.cpp:1]"); s << L"x\n"; }
  EXPECT_TRUE(std::filesystem::exists(LogFile("log/umain.log")));  // below the limit: stays
}

TEST_F(LoggerTest, RotationKeepsTheLimitOverManyLines) {
  SetLogConfig({true, false, 1, 300});
  for (int i = 0; i < 40; ++i) KLOG_WARN(L"log\\umain.log") << L"line " << i;
  int files = 0;
  size_t total = 0;
  std::set<int> seen;
  for (const auto& entry : std::filesystem::directory_iterator(ExeFolder() + "/log")) {
    ++files;
    std::string content = ReadBytes(entry.path().string());
    // Every file stopped growing at the first line that reached the limit.
    EXPECT_LT(content.size(), 300u + 80u) << entry.path();
    total += content.size();
    std::regex lineRe("line (\\d+)\r\n");
    for (std::sregex_iterator it(content.begin(), content.end(), lineRe), end; it != end; ++it) {
      seen.insert(std::stoi((*it)[1]));
    }
  }
  EXPECT_GT(files, 3);
  EXPECT_EQ(seen.size(), 40u);  // no line lost
}

TEST_F(LoggerTest, StampGoesIntoTheFileNameOnly) {
  std::filesystem::create_directories(ExeFolder() + "/old.log");
  SetLogConfig({true, false, 1, 1});
  KLOG_WARN(L"old.log\\a.log.log") << L"x";
  EXPECT_TRUE(std::filesystem::exists(ExeFolder() + "/old.log/a[2026_12_12] .log[2026_12_12] .log"));
  EXPECT_FALSE(std::filesystem::exists(ExeFolder() + "/old.log/a.log.log"));
}

TEST_F(LoggerTest, FourThreadsWriteWholeLines) {
  SetLogConfig({true, false, 1, 64u << 20});
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        KLOG_WARN(L"log\\mt.log") << L"thread " << t << L" line " << i << L" "
                                  << std::wstring(40, L'a' + t);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string content = ReadBytes(LogFile("log/mt.log"));
  ASSERT_EQ(content.compare(0, 3, kBom), 0);
  std::regex lineRe(
      "\\[12-12 17:07:21\\] \\[\\d{6,}:\\d{6,}\\] \\[WARN\\]\\[logger_test\\.cpp:\\d+\\]\\t"
      "thread (\\d) line (\\d+) ([a-d]{40})");
  std::set<std::pair<int, int>> seen;
  size_t start = 3;
  int lines = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = content.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineRe)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(40, static_cast<char>('a' + t)));
    seen.insert({t, std::stoi(m[2])});
    ++lines;
    start = end + 2;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
