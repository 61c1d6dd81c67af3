#include "ustd/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <windows.h>

#include "stdafx.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// 2026-03-10 14:03:27.015 UTC; the local zone is set to UTC for these tests.
constexpr int64_t kStartMs = 1773151407015LL;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::make_temp_dir();
    win32::SetFakeClock(kStartMs, 1000);
    win32::SetLocalZoneOffsetForTest(0);
  }
  void TearDown() override {
    win32::ClearLocalZoneOffsetForTest();
    win32::ClearFakeClock();
    fs::remove_all(dir_);
  }
  std::wstring folder() const { return win32::Utf8ToWidePath(dir_) + L"/log\\"; }
  std::string log_dir() const { return dir_ + "/log"; }
  std::string day_file(const std::string& base, int64_t unix_s) const {
    time_t t = static_cast<time_t>(unix_s);
    tm parts;
    gmtime_r(&t, &parts);
    char name[64];
    snprintf(name, sizeof(name), "%s%04d%02d%02d.log", base.c_str(), parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday);
    return log_dir() + "/" + name;
  }
  std::unique_ptr<Logger> make(const std::wstring& base, uint32_t format, uint32_t output) {
    fs::create_directories(log_dir());
    auto l = std::make_unique<Logger>(folder(), base);
    l->format_bits = format;
    l->output_bits = output;
    return l;
  }
  std::string dir_;
};

struct FormatRow {
  uint32_t format;
  int level;
  const char* pattern;
};

TEST_F(LoggerTest, FormatTableOverFormatBitsAndLevels) {
  const FormatRow rows[] = {
      {3, 4, R"(^\[14:03:27\.015\]\|\[[0-9a-f]{4,}\]\|\[Info\]\|hello 7\r\n$)"},
      {0, 4, R"(^\[Info\]\|hello 7\r\n$)"},
      {0, 3, R"(^\[Unknown\]\|hello 7\r\n$)"},
      {1, 8, R"(^\[14:03:27\.015\]\|\[Warning\]\|hello 7\r\n$)"},
      {4, 32, R"(^\[src/x\.cpp:12\]\|\[Error\]\|\[socktcp::connect\]\|hello 7\r\n$)"},
      {7, 1, R"(^\[14:03:27\.015\]\|\[[0-9a-f]{4,}\]\|\[src/x\.cpp:12\]\|\[Startup\]\|\[socktcp::connect\]\|hello 7\r\n$)"},
      {0, 2, R"(^\[Shutdown\]\|hello 7\r\n$)"},
  };
  int n = 0;
  for (const FormatRow& row : rows) {
    std::wstring base = L"fmt" + std::to_wstring(n++);
    auto logger = make(base, row.format, LOG_OUT_FILE);
    logger->write(row.level, "src/x.cpp", 12, "socktcp::connect", "hello %d", 7);
    logger.reset();
    std::string content = testutil::read_file(day_file(win32::WideToUtf8Path(base), kStartMs / 1000));
    EXPECT_TRUE(std::regex_search(content, std::regex(row.pattern)))
        << "format " << row.format << " level " << row.level << ": [" << content << "]";
  }
}

TEST_F(LoggerTest, MaskDropsTraceAndDebugWithoutCreatingAFile) {
  auto logger = make(L"quiet", 3, LOG_OUT_FILE | LOG_OUT_DEBUGGER);
  std::atomic<int> debugger_lines{0};
  win32::SetDebugOutputSink([&](const std::wstring&) { ++debugger_lines; });
  logger->write(LOG_LEVEL_TRACE, "f", 1, "fn", "trace");
  logger->write(LOG_LEVEL_DEBUG, "f", 1, "fn", "debug");
  win32::SetDebugOutputSink(nullptr);
  EXPECT_EQ(debugger_lines.load(), 0);
  EXPECT_TRUE(fs::is_empty(log_dir()));
}

TEST_F(LoggerTest, LongMessageIsCutToOneLineWithinTheBuffer) {
  auto logger = make(L"long", 7, LOG_OUT_FILE);
  std::string text(5000, 'x');
  logger->write(LOG_LEVEL_INFO, "file.cpp", 1, "fn", "%s", text.c_str());
  logger->write(LOG_LEVEL_INFO, "file.cpp", 2, "fn", "%s", "after");
  logger.reset();
  std::string content = testutil::read_file(day_file("long", kStartMs / 1000));
  size_t first_end = content.find("\r\n");
  ASSERT_NE(first_end, std::string::npos);
  // The line with its line feed stays within 2048 bytes (the file adds the CR of text mode).
  EXPECT_LE(first_end + 1, Logger::kLineSize - 1);
  EXPECT_GT(first_end, 2000u);
  EXPECT_NE(content.find("[Info]|[fn]|after\r\n", first_end), std::string::npos);
}

TEST_F(LoggerTest, OutsideTextIsNeverAFormat) {
  auto logger = make(L"safe", 0, LOG_OUT_FILE);
  logger->write(LOG_LEVEL_INFO, "f", 1, "fn", "%s", "%s%n%x");
  logger.reset();
  EXPECT_EQ(testutil::read_file(day_file("safe", kStartMs / 1000)), "[Info]|%s%n%x\r\n");
}

TEST_F(LoggerTest, DayChangeDeletesOldDayFilesBackToTheFirstGap) {
  const int64_t day = 86400;
  const int64_t now = kStartMs / 1000;
  fs::create_directories(log_dir());
  // Present: 30, 31, 32, 33 days back; missing: 34; present again: 35.
  for (int back : {30, 31, 32, 33, 35}) std::ofstream(day_file("game", now - back * day)) << "old";
  auto logger = make(L"game", 0, LOG_OUT_FILE);
  logger->write(LOG_LEVEL_INFO, "f", 1, "fn", "%s", "first");
  // First line of the process: 31, 32 and 33 days back go; 30 is kept, 35 is behind the gap.
  EXPECT_TRUE(fs::exists(day_file("game", now - 30 * day)));
  for (int back : {31, 32, 33}) EXPECT_FALSE(fs::exists(day_file("game", now - back * day))) << back;
  EXPECT_TRUE(fs::exists(day_file("game", now - 35 * day)));
  EXPECT_TRUE(fs::exists(day_file("game", now)));

  // Past midnight: the old day's file is closed, the file of 31 days before the new day goes.
  win32::AdvanceFakeClock(day * 1000);
  logger->write(LOG_LEVEL_INFO, "f", 1, "fn", "%s", "second");
  logger.reset();
  EXPECT_FALSE(fs::exists(day_file("game", now - 30 * day)));
  EXPECT_TRUE(fs::exists(day_file("game", now - 35 * day)));
  EXPECT_EQ(testutil::read_file(day_file("game", now)), "[Info]|first\r\n");
  EXPECT_EQ(testutil::read_file(day_file("game", now + day)), "[Info]|second\r\n");
}

TEST_F(LoggerTest, ManyThreadsWriteWholeLines) {
  auto logger = make(L"mt", 3, LOG_OUT_FILE);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i)
        logger->write(LOG_LEVEL_WARNING, "f", 1, "fn", "thread %d line %d end", t, i);
    });
  }
  for (auto& th : threads) th.join();
  logger.reset();
  std::string content = testutil::read_file(day_file("mt", kStartMs / 1000));
  std::regex line(R"(^\[14:03:27\.015\]\|\[[0-9a-f]{4,}\]\|\[Warning\]\|thread (\d) line (\d+) end$)");
  std::set<std::pair<int, int>> seen;
  std::istringstream in(content);
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.back(), '\r');
    l.pop_back();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    ++count;
  }
  EXPECT_EQ(count, 8000);
  EXPECT_EQ(seen.size(), 8000u);
}

struct PathRow {
  const wchar_t* exe;
  const wchar_t* folder;
  const wchar_t* base;
};

TEST(LoggerPaths, FolderAndBaseNameFollowTheExecutable) {
  // log_folder and log_base_name read the path once per process, so only one row can run
  // here; the cutting rule is covered through log_file_path below.
  std::string root = testutil::make_temp_dir();
  win32::SetMachineRoot(root);
  win32::SetModulePathForTest(L"C:\\G\\game.exe");
  EXPECT_EQ(log_folder(), L"C:\\G\\log\\");
  EXPECT_EQ(log_base_name(), L"game");
  Logger logger(log_folder(), log_base_name());
  EXPECT_EQ(logger.log_file_path(L"20220108.log"), L"C:\\G\\log\\game20220108.log");
  win32::SetModulePathForTest(L"");
  win32::SetMachineRoot("");
  fs::remove_all(root);
}

TEST(NetLog, PassesOnlyWarningsAndErrorsAsText) {
  std::string dir = testutil::make_temp_dir();
  win32::SetMachineRoot(dir);
  Logger& logger = log_instance();
  logger.output_bits = LOG_OUT_DEBUGGER;
  logger.format_bits = 0;
  logger.level_mask = 0x7F;
  std::vector<std::wstring> lines;
  std::mutex lock;
  win32::SetDebugOutputSink([&](const std::wstring& text) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(text);
  });
  net_log(LOG_LEVEL_WARNING, 3, "warn %s %n");
  net_log(LOG_LEVEL_ERROR, 4, "err");
  for (int level : {1, 2, 4, 16, 64}) net_log(level, 5, "dropped");
  win32::SetDebugOutputSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], L"[Warning]|warn %s %n\n");
  EXPECT_EQ(lines[1], L"[Error]|err\n");
  logger.output_bits = LOG_OUT_STDOUT | LOG_OUT_FILE;
  win32::SetMachineRoot("");
  fs::remove_all(dir);
}

TEST(SockaddrToString, NumericTextOfBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(80);
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  EXPECT_EQ(sockaddr_to_string(reinterpret_cast<sockaddr*>(&v4)), "10.1.2.3");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  EXPECT_EQ(sockaddr_to_string(reinterpret_cast<sockaddr*>(&v6)), "2001:db8::1");
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(sockaddr_to_string(&other), "");
  EXPECT_EQ(sockaddr_to_string(nullptr), "");
}

}  // namespace
