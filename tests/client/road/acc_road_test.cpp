// The acceleration road end to end: the real Kestrun.exe (headless kit) with a stored account signs in against
// the stand-in service, the user opens the acceleration page, picks a game tile, lets the
// server and line apply themselves, picks another server and a line in the chooser, starts,
// watches the accelerated pane and the monitor (figures and log of the engine's script), stops
// and exits. Every step waits for a named state with a time-out; each state is saved as a PNG
// in <bin>/screenshots/road_*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../support/kestrun_process.h"
#include "service_sim.h"

namespace {

namespace fs = std::filesystem;
using kestest::Driver;
using kestest::Machine;
using kestest::Process;

constexpr int kWaitMs = 60000;  // upper bounds only: a sanitizer build on a busy machine
const char kMain[] = "uimainframehost";
const char kChooser[] = "uiCommon";
const char kMonitor[] = "uiMonitor";
constexpr int kGame = 1001;

// The engine's script: the line group of game 1001 for every server (three general lines of the
// recommended group 0), its start (starting, then
// accelerated over a loopback address), figures every 200 ms and three log lines.
const char kScript[] = R"({
  "games": {
    "1001": {
      "group": {"recommend": 0,
                "fixed": [{"slot": 0, "entry": 1, "line": 101, "name": "华东一线（电信）", "isp": 3, "delay": 28},
                          {"slot": 1, "entry": 2, "line": 102, "name": "华东二线（电信）", "isp": 3, "delay": 35},
                          {"slot": 2, "entry": 3, "line": 201, "name": "华南专线（联通）", "isp": 3, "delay": 44, "mode": 4}],
                "lines": [{"entry": 1, "line": 101, "name": "华东一线（电信）", "delay": 28},
                          {"entry": 2, "line": 102, "name": "华东二线（电信）", "delay": 35}]},
      "group_delay_ms": 100,
      "status": ["5;1001", "2;1001;127.0.0.1"],
      "status_delay_ms": 200,
      "figures": ["30;1;500;5;0;12;2", "34;0;700;6;0;14;1", "29;2;640;5;1;11;3"],
      "log": ["engine: line 华东 connected", "engine: route ready", "engine: traffic relayed"],
      "period_ms": 200
    }
  },
  "mendrick": {"delay_ms": 100, "result": 0}
})";

class AccRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.Edit([](simsvc::State& s) { simsvc::UseAccelerationLibrary(s); });
    ASSERT_TRUE(sim_.Start(""));
    std::string list;
    for (const std::string& e : sim_.ConnectTo()) list += (list.empty() ? "" : ",") + e;
    env_["KESTRUN_CA_FILE"] = sim_.CaFile();
    env_["KESTRUN_CONNECT_TO"] = list;
    env_["KESTRUN_DRAVIK_JOURNAL"] = (m_.dir() / "dravik.journal").string();
    env_["KESTRUN_DRAVIK_SCRIPT"] = (m_.dir() / "dravik.json").string();
    std::ofstream(m_.dir() / "dravik.json") << kScript;
    // The kit's headless backend also under the test run's display: with the GTK backend the
    // main window waits for the home page's web content, which this machine's page server has
    // no files for (the web package is not deployed here).
    m_.InstallClient();
    fs::path bin = KESTRUN_TEST_BIN_DIR;
    kestest::Place(bin / "Haldrum.exe", m_.program() / "Haldrum.exe");
    kestest::Place(bin / "Mendrick.exe", m_.program() / "Mendrick.exe");
    // A stored account: the start signs it in against the service.
    fs::create_directories(m_.program() / "datacenter");
    std::ofstream(m_.program() / "datacenter" / "user.info")
        << "{\"account_token\":\"road-token\",\"kestrun_number\":7,\"nickname\":\"road\"}";
    std::ofstream(m_.program() / "datacenter" / "local_setting.ini") << "[Setting_Info]\r\nauto_login=1\r\nclose_quit=0\r\nclose_warn=0\r\n";
    shots_ = bin / "screenshots";
    fs::create_directories(shots_);
  }
  void TearDown() override { sim_.Stop(); }

  void Shot(Driver& d, const char* window, const std::string& name) {
    EXPECT_TRUE(d.Snapshot(window, (shots_ / ("road_" + name + ".png")).string())) << name;
  }
  std::vector<std::string> Journal() {
    std::vector<std::string> out;
    std::ifstream in(m_.dir() / "dravik.journal");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits (bounded) until the journal holds a line starting with `prefix`.
  bool WaitJournal(const std::string& prefix, int timeout_ms = kWaitMs) {
    for (int t = 0;; t += 20) {
      for (const auto& l : Journal())
        if (l.rfind(prefix, 0) == 0) return true;
      if (t >= timeout_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The control's text as the driver reads it ("" when missing).
  std::string Text(Driver& d, const char* window, const std::string& control) {
    auto info = d.ControlInfo(window, control);
    return info.size() > 2 ? info[2] : "";
  }
  // Waits (bounded) until the control's text satisfies `ok`.
  template <typename F>
  bool WaitText(Driver& d, const char* window, const std::string& control, F ok, int timeout_ms = kWaitMs) {
    for (int t = 0; t < timeout_ms; t += 50) {
      if (ok(Text(d, window, control))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  simsvc::ServiceSim sim_;
  Machine m_;
  std::map<std::string, std::string> env_;
  fs::path shots_;
};

TEST_F(AccRoadTest, PickStartWatchStopAndExit) {
  Process p(m_, {"-noupdate"}, env_);
  ASSERT_TRUE(p.started());
  Driver d(p.driver_path());
  ASSERT_TRUE(d.Connect(kWaitMs, &p));
  ASSERT_TRUE(d.Wait(kMain, "visible", kWaitMs));
  Shot(d, kMain, "home");

  // The acceleration page and its game list from the service's library.
  ASSERT_TRUE(d.Click(kMain, "game_acc_btnb"));
  ASSERT_TRUE(d.WaitControl(kMain, "game_list_tlb[@1001]", "visible", kWaitMs)) << "no tile of game 1001";
  Shot(d, kMain, "game_list");

  // A game tile: the pane shows the game; the server and the engine's recommended line apply
  // themselves and the start button becomes usable.
  ASSERT_TRUE(d.Click(kMain, "game_list_tlb[@1001]"));
  ASSERT_TRUE(d.WaitControl(kMain, "game_name_lb", "text=Game 1", kWaitMs));
  ASSERT_TRUE(WaitJournal("GetGroupLine|1001,"));
  ASSERT_TRUE(d.WaitControl(kMain, "start_acc_btn", "enabled", kWaitMs));
  EXPECT_EQ(Text(d, kMain, "node_lbtn"), "华东一线");
  Shot(d, kMain, "chosen_game");

  // The chooser: another server, then a line of the line tab.
  ASSERT_TRUE(d.Click(kMain, "svr_btnb"));
  ASSERT_TRUE(d.Wait(kChooser, "visible", kWaitMs));
  ASSERT_TRUE(d.WaitControl(kChooser, "svr_list_tlb[1]", "visible", kWaitMs));
  Shot(d, kChooser, "chooser_servers");
  std::string other = Text(d, kChooser, "svr_list_tlb[1]");
  ASSERT_TRUE(d.Click(kChooser, "svr_list_tlb[1]"));
  ASSERT_TRUE(d.Click(kChooser, "select_node_btn"));
  ASSERT_TRUE(d.WaitControl(kChooser, "mobile_list_tlb[1]", "visible", kWaitMs));
  Shot(d, kChooser, "chooser_lines");
  ASSERT_TRUE(d.Click(kChooser, "mobile_list_tlb[1]"));
  // Another line than the recommended one is confirmed once per game.
  ASSERT_TRUE(d.Ok({"answer", "MessageBox", "ok", std::to_string(kWaitMs)}, kWaitMs + 10000));
  ASSERT_TRUE(d.WaitControl(kMain, "node_lbtn", "text=华东二线", kWaitMs));
  ASSERT_TRUE(d.Click(kChooser, "select_node_ok"));
  ASSERT_TRUE(d.Wait(kChooser, "hidden", kWaitMs));

  // Start: the progress, then the accelerated row with the clock and the script's figures.
  ASSERT_TRUE(d.Click(kMain, "start_acc_btn"));
  ASSERT_TRUE(d.WaitControl(kMain, "accelerate_progress_btn", "visible", kWaitMs));
  Shot(d, kMain, "starting");
  ASSERT_TRUE(WaitJournal("StartAccerate|1001,"));
  ASSERT_TRUE(d.WaitControl(kMain, "start_stop_path_vb", "visible", kWaitMs));
  ASSERT_TRUE(WaitText(d, kMain, "flow_data_lb", [](const std::string& t) { return t == "500" || t == "700" || t == "640"; }));
  ASSERT_TRUE(WaitText(d, kMain, "straight_time_s", [](const std::string& t) { return !t.empty() && t != "00"; }));
  Shot(d, kMain, "accelerated");

  // The monitor: its labels and bars, then the log tab with the engine's lines.
  ASSERT_TRUE(d.Click(kMain, "monitor_btn"));
  ASSERT_TRUE(d.Wait(kMonitor, "visible", kWaitMs));
  ASSERT_TRUE(d.WaitControl(kMonitor, "chartregion[1]", "exists", kWaitMs));
  ASSERT_TRUE(WaitText(d, kMonitor, "publicnetdelay", [](const std::string& t) { return t == "30MS" || t == "34MS" || t == "29MS"; }));
  Shot(d, kMonitor, "monitor_net");
  ASSERT_TRUE(d.Click(kMonitor, "acc_log_btn"));
  ASSERT_TRUE(WaitText(d, kMonitor, "monitor_log", [](const std::string& t) {
    return t.find("engine: route ready") != std::string::npos && t.find("engine: traffic relayed") != std::string::npos;
  }));
  Shot(d, kMonitor, "monitor_log");
  ASSERT_TRUE(d.Click(kMonitor, "closebtn"));
  ASSERT_TRUE(d.Wait(kMonitor, "hidden", kWaitMs));

  // Stop: the engine is told and the pane is back to its start button.
  ASSERT_TRUE(d.Click(kMain, "stop_acc_btn"));
  ASSERT_TRUE(WaitJournal("StopAccerate|"));
  ASSERT_TRUE(d.WaitControl(kMain, "start_acc_btn", "visible", kWaitMs));
  Shot(d, kMain, "stopped");

  // Exit through the close button: the engine is released and the line record kept.
  ASSERT_TRUE(d.Click(kMain, "systemclosebtn"));
  ASSERT_TRUE(d.Wait("uiExit", "visible", kWaitMs)) << [&] {
    auto list = d.Request({"windows"});
    std::string text;
    for (const auto& w : list) text += w + "\n";
    return text;
  }();
  ASSERT_TRUE(d.Click("uiExit", "exit_close_quit"));
  ASSERT_TRUE(d.Click("uiExit", "yes"));
  EXPECT_EQ(p.Wait(kWaitMs), 0);
  EXPECT_TRUE(WaitJournal("Release|", 0));
  std::string record = kestest::ReadFile(m_.program() / "datacenter" / "bind_game_7.dat");
  EXPECT_NE(record.find(std::to_string(kGame) + "\x01"), std::string::npos) << record;
  (void)other;
  // Traffic through Pelliton during the acceleration is the proxy road's own test (the
  // hooked game process there); this road's engine script drives no Pelliton.
  std::cout << "[ SKIPPED  ] game traffic through the acceleration server: the script drives no Pelliton "
               "(the proxy road's tests cover the relay)\n";
}

}  // namespace
