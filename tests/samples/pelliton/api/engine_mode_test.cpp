// The engine stand-in in engine mode: Dravik.dll loads Pelliton.dll from its own folder and
// drives its exports on the engine's thread as the engine does; its journal shows the order.
#include <gtest/gtest.h>

#include <sstream>

#include "dravik_loader.h"
#include "hooked_process.h"
#include "road_fixture.h"

namespace {

using namespace road;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class EngineMode : public MainRoad {
 protected:
  void SetUp() override {
    MainRoad::SetUp();
    if (HasFatalFailure()) return;
    journal_ = root_ / "journal.txt";
    setenv("KESTRUN_DRAVIK_JOURNAL", journal_.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(engine_.load());
    engine_.Reset();
    engine_events::instance().clear();
  }
  void TearDown() override {
    engine_.Release();  // uninitialises Pelliton.dll if a test left it running
    engine_.Reset();
    engine_.LoadScript(nullptr);
    unsetenv("KESTRUN_DRAVIK_JOURNAL");
    unsetenv("KESTRUN_DRAVIK_SCRIPT");
    MainRoad::TearDown();
  }
  std::filesystem::path journal_;
  dravik_dll engine_;
};

TEST_F(EngineMode, StartDrivesTheExportsAndReportsTheServerAddress) {
  engine_.SetAccConfig(1001, config(40).c_str(), "player", "1234567890123456");
  // Each call's work runs later on the engine's thread; waiting for it makes the journal's
  // order exact.
  engine_.Init(0, &engine_events::callback);
  ASSERT_EQ(engine_.WaitIdle(20000), 1);
  engine_.StartAccerate(1001, 7, 3);
  EXPECT_EQ(engine_events::instance().wait(3, 0, 20000), "2;1001;127.0.0.1");

  // The game's traffic goes through the server while accelerated.
  auto c = nfapi::control::tcp_connect(kGamePid, "198.51.100.7:7000");
  ASSERT_GE(c->fd, 0) << c->error;
  EXPECT_TRUE(c->filtered);
  ASSERT_EQ(::send(c->fd, "hello", 5, 0), 5);
  char back[5];
  ASSERT_EQ(::recv(c->fd, back, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(back, 5), "hello");
  bool seen = false;
  for (const auto& t : srv_->transcripts()) seen |= t.dest == "198.51.100.7:7000" && t.command == 1;
  EXPECT_TRUE(seen);
  c.reset();

  engine_.UpdateToken();
  ASSERT_EQ(engine_.WaitIdle(20000), 1);
  engine_.StopAccerate();
  ASSERT_EQ(engine_.WaitIdle(20000), 1);
  engine_.Release();
  std::vector<std::string> expected = {
      "Init|0",
      "Pelliton.load|1",
      "Pelliton.proxy_init|1",
      "StartAccerate|1001,7,3",
      "Pelliton.set_proxy_cfg|1",
      "Pelliton.fresh_token|player",
      "Pelliton.start_proxy|1",
      "Pelliton.check_domain|1",
      "Pelliton.get_proxy_ip_by_tag|1,127.0.0.1",
      "UpdateToken|",
      "Pelliton.fresh_token|player",
      "StopAccerate|",
      "Pelliton.stop_proxy|",
      "Release|",
      "Pelliton.proxy_uninit|",
  };
  std::string journal = read_file(journal_);
  EXPECT_EQ(lines_of(journal), expected);
  EXPECT_EQ(journal.find("1234567890123456"), std::string::npos);  // no password in the journal
  // Stopped: the next connection goes direct.
  auto direct = nfapi::control::tcp_connect(kGamePid, "198.51.100.7:7000");
  ASSERT_GE(direct->fd, 0);
  EXPECT_FALSE(direct->filtered);
}

TEST_F(EngineMode, ScriptedGamesAChangeOfGameAndFailures) {
  // Game 1002 comes from the script; a change of game stops the running interception first.
  {
    std::ofstream script(root_ / "script.json");
    script << R"({"pelliton": {"check_wait": 3, "1002": {"config": )" << config(0)
           << R"(, "user": "player", "password": "1234567890123456"}, "1003": {"config": ")" << "{\\\"servers\\\": "
           << R"(", "user": "x"}}, "games": {}})";
  }
  setenv("KESTRUN_DRAVIK_SCRIPT", (root_ / "script.json").c_str(), 1);
  ASSERT_EQ(engine_.LoadScript(nullptr), 1);
  engine_.SetAccConfig(1001, config(40).c_str(), "player", "1234567890123456");
  engine_.Init(1, &engine_events::callback);
  engine_.StartAccerate(1001, 0, 0);
  EXPECT_EQ(engine_events::instance().wait(3, 0, 20000), "2;1001;127.0.0.1");
  engine_.StartAccerate(1002, 0, 0);
  EXPECT_EQ(engine_events::instance().wait(3, 1, 20000), "2;1002;127.0.0.1");
  engine_.StartAccerate(1003, 0, 0);  // a document the library refuses
  EXPECT_EQ(engine_events::instance().wait(3, 2, 20000), "3;1003");
  engine_.StartAccerate(4242, 0, 0);  // no configuration: recorded only
  ASSERT_EQ(engine_.WaitIdle(20000), 1);
  engine_.Release();

  std::vector<std::string> lines = lines_of(read_file(journal_));
  auto index = [&](const std::string& line, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i] == line) return i;
    return lines.size();
  };
  size_t second = index("StartAccerate|1002,0,0", 0);
  ASSERT_LT(second, lines.size());
  // Stop of game 1001, then the second game's document and token.
  EXPECT_EQ(lines[second + 1], "Pelliton.stop_proxy|");
  EXPECT_EQ(lines[second + 2], "Pelliton.set_proxy_cfg|1");
  EXPECT_EQ(lines[second + 3], "Pelliton.fresh_token|player");
  size_t third = index("StartAccerate|1003,0,0", second);
  ASSERT_LT(third + 2, lines.size());
  EXPECT_EQ(lines[third + 1], "Pelliton.stop_proxy|");
  EXPECT_EQ(lines[third + 2], "Pelliton.set_proxy_cfg|0");
  size_t none = index("StartAccerate|4242,0,0", third);
  ASSERT_LT(none + 1, lines.size());
  EXPECT_EQ(lines[none + 1], "Release|");
  EXPECT_EQ(lines.back(), "Pelliton.proxy_uninit|");
}

TEST_F(EngineMode, ACheckTheServerFailsStopsAndReportsFailure) {
  // check_domain names an address the server cannot reach: the check never succeeds.
  std::string cfg = config(40);
  std::string from = R"("check_domain":[{"ip":"198.51.100.7","port":7000}])";
  cfg.replace(cfg.find(from), from.size(), R"("check_domain":[{"ip":"198.51.100.99","port":1}])");
  std::ofstream(root_ / "script.json") << R"({"pelliton": {"check_wait": 1}})";
  ASSERT_EQ(engine_.LoadScript((root_ / "script.json").c_str()), 1);
  engine_.SetAccConfig(1001, cfg.c_str(), "player", "1234567890123456");
  engine_.Init(0, &engine_events::callback);
  engine_.StartAccerate(1001, 0, 0);
  EXPECT_EQ(engine_events::instance().wait(3, 0, 20000), "4;1001");
  ASSERT_EQ(engine_.WaitIdle(20000), 1);
  std::string journal = read_file(journal_);
  EXPECT_NE(journal.find("Pelliton.check_domain|0\nPelliton.stop_proxy|\n"), std::string::npos) << journal;
  auto direct = nfapi::control::tcp_connect(kGamePid, "198.51.100.7:7000");
  ASSERT_GE(direct->fd, 0);
  EXPECT_FALSE(direct->filtered);
}

TEST_F(EngineMode, AHookedGameExeIsAcceleratedWhileTheEngineDrives) {
  engine_.SetAccConfig(1001, config(40).c_str(), "player", "1234567890123456");
  engine_.Init(0, &engine_events::callback);
  engine_.StartAccerate(1001, 0, 0);
  ASSERT_EQ(engine_events::instance().wait(3, 0, 20000), "2;1001;127.0.0.1");
  run_result r = run_program({bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--bytes", "262144", "--udp",
                              "198.51.100.7:7001", "--ping", "198.51.100.7"},
                             root_.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(line_of(r.out, "tcp "), "tcp bytes=262144 echoed=262144 exact=1");
  EXPECT_EQ(line_of(r.out, "udp "), "udp sent=3 received=3 exact=1 from=198.51.100.7:7001");
  bool seen = false;
  for (const auto& t : srv_->transcripts()) seen |= t.dest == "198.51.100.7:7000" && t.command == 1;
  EXPECT_TRUE(seen);
  engine_.StopAccerate();
  engine_.Release();
  std::string journal = read_file(journal_);
  EXPECT_NE(journal.find("Pelliton.start_proxy|1\nPelliton.check_domain|1\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("StopAccerate|"), std::string::npos);
  EXPECT_EQ(lines_of(journal).back(), "Pelliton.proxy_uninit|");
  // Released: the game's next connection goes direct.
  size_t transcripts = srv_->transcripts().size();
  r = run_program({bin_path("game.exe"), "--tcp", "198.51.100.7:7000", "--bytes", "1000"}, root_.string());
  EXPECT_EQ(line_of(r.out, "tcp "), "tcp bytes=1000 echoed=1000 exact=1");
  EXPECT_EQ(srv_->transcripts().size(), transcripts);
}

}  // namespace

namespace {

using namespace road;

// The script's virtual network: its routes go into this process's packet filter (the one
// Pelliton.dll uses) at the first start, each once; a line without a destination is recorded as
// refused. A game's connection to the new virtual server then goes through the acceleration
// server.
TEST_F(EngineMode, TheScriptsRoutesJoinTheFiltersTableOnce) {
  std::string route = "198.51.100.8:7100 127.0.0.1:" + std::to_string(echo_.port());
  // An acceleration server that knows the new route only (the fixture's follows the table it
  // started with).
  accel_sim::options o;
  o.user = "player";
  o.password = "1234567890123456";
  o.routes = nfapi::routes::parse(route);
  accel_sim::accel_server server(o);
  ASSERT_TRUE(server.start());
  std::string cfg = config(40);
  std::string port = "\"server_port\":" + std::to_string(srv_->port());
  cfg.replace(cfg.find(port), port.size(), "\"server_port\":" + std::to_string(server.port()));
  std::string from = R"("check_domain":[{"ip":"198.51.100.7","port":7000}])";
  cfg.replace(cfg.find(from), from.size(), R"("check_domain":[{"ip":"198.51.100.8","port":7100}])");
  std::ofstream(root_ / "script.json")
      << R"({"pelliton": {"1001": {"config": )" << cfg
      << R"(, "user": "player", "password": "1234567890123456"}, "routes": [")" << route
      << R"(", "198.51.100.9"]}, "games": {}})";
  ASSERT_EQ(engine_.LoadScript((root_ / "script.json").c_str()), 1);
  size_t before = nfapi::control::route_table().size();
  engine_.Init(0, &engine_events::callback);
  engine_.StartAccerate(1001, 0, 0);
  ASSERT_EQ(engine_events::instance().wait(3, 0, 20000), "2;1001;127.0.0.1");
  engine_.StartAccerate(1001, 0, 0);
  ASSERT_EQ(engine_events::instance().wait(3, 1, 20000), "2;1001;127.0.0.1");
  EXPECT_EQ(nfapi::control::route_table().size(), before + 1);

  auto c = nfapi::control::tcp_connect(kGamePid, "198.51.100.8:7100");
  ASSERT_GE(c->fd, 0) << c->error;
  EXPECT_TRUE(c->filtered);
  ASSERT_EQ(::send(c->fd, "route", 5, 0), 5);
  char back[5];
  ASSERT_EQ(::recv(c->fd, back, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(back, 5), "route");
  c.reset();
  bool seen = false;
  for (const auto& t : server.transcripts()) seen |= t.dest == "198.51.100.8:7100" && t.command == 1;
  EXPECT_TRUE(seen);
  engine_.Release();
  server.stop();

  std::vector<std::string> lines = lines_of(read_file(journal_));
  int added = 0, refused = 0;
  for (const auto& l : lines) {
    added += l == "Net.add_route|" + route;
    refused += l == "Net.add_route|198.51.100.9,0";
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(refused, 1);
}

}  // namespace
