// The simulated engine in engine mode, through the built Dravik.dll as a program loads it: the
// script's "games" member answers GetGroupLine with its line group as event 1 (or "-2"),
// StartAccerate with its status texts, then figures and log lines every period until
// StopAccerate; "mendrick" gives the repair's result.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "datacenter/engineinterface.h"

namespace {

namespace fs = std::filesystem;

std::mutex g_lock;
std::condition_variable g_cond;
std::vector<std::pair<int32_t, std::string>> g_events;
int32_t g_groupServer = -1;  // the server of the group GetCurrentGroupLineInfo gave on event 1
GameLineGroup* (*g_current)() = nullptr;
GameLineGroup g_seen;

void OnEvent(int32_t id, const char* text) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_events.emplace_back(id, text ? text : "");
  // The record is read while its event is handled, as the client does.
  if (id == 1 && std::string(text) != "-2" && g_current) {
    g_seen = *g_current();
    g_groupServer = g_seen.serverId;
  }
  g_cond.notify_all();
}

class EngineModeTest : public ::testing::Test {
 protected:
  template <typename F>
  void Get(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle_, name));
    ASSERT_NE(f, nullptr) << name;
  }
  void SetUp() override {
    handle_ = dlopen((std::string(KESTRUN_TEST_BIN_DIR) + "/Dravik.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    Get(init_, "Init");
    Get(group_, "GetGroupLine");
    Get(start_, "StartAccerate");
    Get(stop_, "StopAccerate");
    Get(mendrick_, "Mendrick");
    Get(load_, "DravikTest_LoadScript");
    Get(idle_, "DravikTest_WaitIdle");
    Get(g_current, "GetCurrentGroupLineInfo");
    std::string tmpl = fs::temp_directory_path().string() + "/kestrun_engine_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "script.json") << R"({
      "games": {
        "1001": {
          "group": {"recommend": 2, "fixed": [{"slot": 10, "entry": 7, "line": 700, "name": "华东（电信）", "isp": 0, "delay": 33, "mode": 4}],
                    "lines": [{"entry": 1, "line": 100, "name": "通用", "delay": 50}]},
          "servers": {"9": {"recommend": 0, "lines": [{"entry": 2, "line": 200, "name": "九区", "delay": 20}]}},
          "group_delay_ms": 5, "status_delay_ms": 5, "period_ms": 5,
          "status": ["5;1001", "2;1001;10.0.0.7"],
          "figures": ["30;1;500;5;0;12;2", "40;0;600;5;0;12;2"],
          "log": ["line one", "line two"]
        },
        "1002": {"status": ["5;1002", "3;1002"], "status_delay_ms": 5},
        "1003": {"status": ["5;1003"], "after_stop": ["2;1003;10.0.0.9"], "status_delay_ms": 5}
      },
      "mendrick": {"delay_ms": 1, "result": -3}
    })";
    ASSERT_EQ(load_((dir_ / "script.json").c_str()), 1);
    init_(1, &OnEvent);
    std::lock_guard<std::mutex> lock(g_lock);
    g_events.clear();
  }
  void TearDown() override {
    stop_();
    idle_(10000);
    load_(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Waits (bounded) until `count` events arrived; their copy.
  std::vector<std::pair<int32_t, std::string>> WaitEvents(size_t count) {
    std::unique_lock<std::mutex> lock(g_lock);
    g_cond.wait_for(lock, std::chrono::seconds(20), [&] { return g_events.size() >= count; });
    return g_events;
  }

  void* handle_ = nullptr;
  fs::path dir_;
  int32_t (*init_)(int32_t, void (*)(int32_t, const char*)) = nullptr;
  int32_t (*group_)(int32_t, int32_t) = nullptr;
  int32_t (*start_)(int32_t, int32_t, int32_t) = nullptr;
  int32_t (*stop_)() = nullptr;
  int32_t (*mendrick_)() = nullptr;
  int32_t (*load_)(const char*) = nullptr;
  int32_t (*idle_)(int32_t) = nullptr;
};

TEST_F(EngineModeTest, GroupLineOfTheGameAndServerOrMinusTwo) {
  group_(1001, 3);  // any server: "group"
  auto events = WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(1, std::string("1001")));
  {
    std::lock_guard<std::mutex> lock(g_lock);
    EXPECT_EQ(g_groupServer, 3);
    EXPECT_EQ(g_seen.gameId, 1001);
    EXPECT_EQ(g_seen.recommendGroup, 2);
    EXPECT_EQ(g_seen.fixedLines[10].lineId, 700);
    EXPECT_EQ(g_seen.fixedLines[10].v0, 7);
    EXPECT_EQ(g_seen.fixedLines[10].name, L"华东（电信）");
    EXPECT_EQ(g_seen.fixedLines[10].lineValue, 33);
    EXPECT_EQ(g_seen.fixedLines[10].mode, 4);
    ASSERT_EQ(g_seen.lines.size(), 1u);
    EXPECT_EQ(g_seen.lines[0].name, L"通用");
  }
  group_(1001, 9);  // its own group
  events = WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  {
    std::lock_guard<std::mutex> lock(g_lock);
    EXPECT_EQ(g_groupServer, 9);
    ASSERT_EQ(g_seen.lines.size(), 1u);
    EXPECT_EQ(g_seen.lines[0].lineId, 200);
  }
  group_(1002, 3);  // a game without a group
  group_(4242, 3);  // a game the script does not know
  events = WaitEvents(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], std::make_pair(1, std::string("-2")));
  EXPECT_EQ(events[3], std::make_pair(1, std::string("-2")));
}

TEST_F(EngineModeTest, StartPlaysStatusThenFiguresAndLogUntilStop) {
  start_(1001, 7, 3);
  // Two status texts, then per period one figures text (cyclic) and, for the first two
  // periods, a log line.
  auto events = WaitEvents(2 + 4 + 2);
  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(events[0], std::make_pair(3, std::string("5;1001")));
  EXPECT_EQ(events[1], std::make_pair(3, std::string("2;1001;10.0.0.7")));
  std::vector<std::string> figures, log;
  for (size_t i = 2; i < events.size(); ++i) {
    if (events[i].first == 4) figures.push_back(events[i].second);
    else if (events[i].first == 9) log.push_back(events[i].second);
    else ADD_FAILURE() << "unexpected event " << events[i].first;
  }
  ASSERT_GE(figures.size(), 3u);
  EXPECT_EQ(figures[0], "30;1;500;5;0;12;2");
  EXPECT_EQ(figures[1], "40;0;600;5;0;12;2");
  EXPECT_EQ(figures[2], "30;1;500;5;0;12;2");
  EXPECT_EQ(log, (std::vector<std::string>{"line one", "line two"}));
  stop_();
  // The session's periodic work ends: the queue runs dry.
  ASSERT_EQ(idle_(10000), 1);
  size_t after = WaitEvents(0).size();
  ASSERT_EQ(idle_(10000), 1);
  EXPECT_EQ(WaitEvents(0).size(), after);
}

TEST_F(EngineModeTest, AFailedStartHasNoFigures) {
  start_(1002, 1, 3);
  auto events = WaitEvents(2);
  ASSERT_EQ(idle_(10000), 1);
  events = WaitEvents(0);
  EXPECT_EQ(events, (std::vector<std::pair<int32_t, std::string>>{{3, "5;1002"}, {3, "3;1002"}}));
}

// A late answer: the engine's success comes only after the client stopped the start (its
// time-out, or a switch to another game), once per start; a new start forgets the one before.
TEST_F(EngineModeTest, AfterStopStatusComesOnlyAfterTheStop) {
  start_(1003, 1, 3);
  WaitEvents(1);
  ASSERT_EQ(idle_(10000), 1);
  EXPECT_EQ(WaitEvents(0), (std::vector<std::pair<int32_t, std::string>>{{3, "5;1003"}}));
  stop_();
  auto events = WaitEvents(2);
  ASSERT_EQ(idle_(10000), 1);
  events = WaitEvents(0);
  EXPECT_EQ(events, (std::vector<std::pair<int32_t, std::string>>{{3, "5;1003"}, {3, "2;1003;10.0.0.9"}}));
  stop_();  // the late answer came once
  ASSERT_EQ(idle_(10000), 1);
  EXPECT_EQ(WaitEvents(0).size(), 2u);

  start_(1003, 1, 3);
  start_(1002, 1, 3);  // another game: the first start's late answer is dropped
  {
    std::unique_lock<std::mutex> lock(g_lock);
    ASSERT_TRUE(g_cond.wait_for(lock, std::chrono::seconds(20), [] {
      for (const auto& e : g_events)
        if (e.second == "3;1002") return true;
      return false;
    }));
  }
  stop_();
  ASSERT_EQ(idle_(10000), 1);
  events = WaitEvents(0);
  for (size_t i = 2; i < events.size(); ++i) EXPECT_NE(events[i].second, "2;1003;10.0.0.9") << i;
}

TEST_F(EngineModeTest, MendrickGivesTheScriptedResult) { EXPECT_EQ(mendrick_(), -3); }

}  // namespace
