// The acceleration road end to end on an X display: the real Kestrun.exe (GTK windows, the
// WebKitGTK home page reaching the stand-in service through the loopback proxy) with a stored
// account signs in, the user opens the acceleration page, picks a game tile, lets the server and
// line apply themselves, picks another server and a line in the chooser, starts, watches the
// accelerated pane and the monitor (figures and log of the engine's script), stops, opens the
// network repair tool from the settings menu, reports a game its search did not find, and exits.
// The engine (Dravik.dll in engine mode) drives Pelliton.dll for the game: while accelerated, the
// game stand-in (game.exe with nfhook.so preloaded) reaches its virtual server through the
// acceleration server stand-in; after the stop it goes direct. Every step waits for a named
// state with a time-out; each state is saved as a PNG in build/screenshots/road_*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "../../samples/pelliton/api/hooked_process.h"
#include "../../support/kestrun_process.h"
#include "accel_server.h"
#include "connect_proxy.h"
#include "service_sim.h"

namespace {

namespace fs = std::filesystem;
using kestest::Driver;
using kestest::Machine;
using kestest::Process;

constexpr int kWaitMs = 90000;  // upper bounds only: a sanitizer build on a busy machine
const char kMain[] = "uimainframehost";
const char kChooser[] = "uiCommon";
const char kMonitor[] = "uiMonitor";
constexpr int kGame = 1001;
// The game's server on the virtual network (routed to a loopback echo server) and the
// acceleration server's account.
const char kGameServer[] = "198.51.100.7:7000";
const char kUser[] = "player";
const char kPassword[] = "1234567890123456";

// Pelliton's document for the game: game.exe's traffic goes to the acceleration server on
// `server_port`; the start checks that server reaches the game's server.
std::string PellitonConfig(int server_port) {
  return std::string(R"({"servers":[{"tag":"default","server_ip":"127.0.0.1","server_port":)") +
         std::to_string(server_port) +
         R"(,"name":"","password":"","encry":"","band_limited":{"up_limited":0,"down_limited":0}}],)"
         R"("dns":{"dns_server_ip":"198.51.100.53","dns_server_port":53,"hosts":{},)"
         R"("redirections":{},"port_redirections":{},"nginx":{"http_port":0,"https_port":0,"nginx_domain":[]}},)"
         R"("ping":{"ping_delay":0,"pings":{}},"pass_ip":[],"proxy_ip":[],"proxy_demian":[],)"
         R"("check_domain":[{"ip":"198.51.100.7","port":7000}],)"
         R"("process_rules":[{"name":"game","process":["game.exe"],"service":[],"proxy_protocol":[],)"
         R"("pass_ip":[],"pass_demain":[],"proxy_demain":[],"default_tag":"default"}],"routers":[]})";
}

// The engine's script: the line group of game 1001 for every server (five lines of the
// recommended group 0 and two general lines), its start (starting, then accelerated once
// Pelliton intercepts), figures every 200 ms and three log lines; Pelliton's document and the
// virtual network's route; the home and acceleration pages' adverts with the service's pictures.
std::string Script(int server_port, const std::string& route) {
  return std::string(R"({
  "games": {
    "1001": {
      "group": {"recommend": 0,
                "fixed": [{"slot": 0, "entry": 1, "line": 101, "name": "华东一线（电信）", "isp": 3, "delay": 28},
                          {"slot": 1, "entry": 2, "line": 102, "name": "华东二线（电信）", "isp": 3, "delay": 35},
                          {"slot": 2, "entry": 3, "line": 201, "name": "华南专线（联通）", "isp": 3, "delay": 44, "mode": 4},
                          {"slot": 3, "entry": 4, "line": 103, "name": "华北一线（电信）", "isp": 3, "delay": 52, "mode": 1},
                          {"slot": 4, "entry": 5, "line": 104, "name": "西南一线（移动）", "isp": 3, "delay": 86, "mode": 2}],
                "lines": [{"entry": 6, "line": 301, "name": "华中一线（电信）", "delay": 52},
                          {"entry": 7, "line": 302, "name": "西北一线（移动）", "delay": 61}]},
      "group_delay_ms": 100,
      "status": ["5;1001", "2;1001;127.0.0.1"],
      "status_delay_ms": 200,
      "figures": ["30;1;500;5;0;12;2", "34;0;700;6;0;14;1", "29;2;640;5;1;11;3"],
      "log": ["engine: line 华东 connected", "engine: route ready", "engine: traffic relayed"],
      "period_ms": 200
    }
  },
  "pelliton": {
    "1001": {"config": )") +
         PellitonConfig(server_port) + R"(, "user": ")" + kUser + R"(", "password": ")" + kPassword + R"("},
    "check_wait": 5,
    "routes": [")" + route + R"("]
  },
  "mendrick": {"delay_ms": 100, "result": 0},
  "adverts": {"slots": {"0": [
    {"id": 31, "slot": "client_index_ad1", "link": "https://www.kestrun.com/web/activity.html?id=31", "picture": "https://res.kestrun.com/pic/ad_index1.png"},
    {"id": 32, "slot": "client_index_ad2", "link": "https://www.kestrun.com/web/activity.html?id=32", "picture": "https://res.kestrun.com/pic/ad_index2.png"},
    {"id": 33, "slot": "client_acc_ad1", "link": "https://www.kestrun.com/web/activity.html?id=33", "picture": "https://res.kestrun.com/pic/ad_acc1.png"},
    {"id": 34, "slot": "client_acc_ad2", "link": "https://www.kestrun.com/web/activity.html?id=34", "picture": "https://res.kestrun.com/pic/ad_acc2.png"}]}}
})";
}

class AccRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs it under Xvfb)";
    sim_.Edit([](simsvc::State& s) { simsvc::UseAccelerationLibrary(s); });
    ASSERT_TRUE(sim_.Start(""));
    // The web views reach every service host through the proxy; the transfers by the host map.
    std::string list;
    for (const std::string& e : sim_.ConnectTo()) list += (list.empty() ? "" : ",") + e;
    ASSERT_TRUE(proxy_.Start(simsvc::ConnectProxy::RoutesOf(sim_.ConnectTo())));

    // The game's server behind its virtual address and the acceleration server following the
    // same route.
    ASSERT_TRUE(echo_.start());
    std::string route = std::string(kGameServer) + " 127.0.0.1:" + std::to_string(echo_.port());
    accel_sim::options o;
    o.user = kUser;
    o.password = kPassword;
    o.routes = nfapi::routes::parse(route);
    server_ = std::make_unique<accel_sim::accel_server>(o);
    ASSERT_TRUE(server_->start());

    env_ = {{"KESTRUN_CA_FILE", sim_.CaFile()},
            {"KESTRUN_CONNECT_TO", list},
            {"KESTRUN_WEB_PROXY", proxy_.Url()},
            {"KESTRUN_PAGE_SERVER_ADDRESS", "127.0.0.1:0"},
            {"KESTRUN_DRAVIK_JOURNAL", (m_.dir() / "dravik.journal").string()},
            {"KESTRUN_DRAVIK_SCRIPT", (m_.dir() / "dravik.json").string()},
            {"KESTRUN_UI_BACKEND", "gtk"},
            {"DISPLAY", getenv("DISPLAY")}};
    std::ofstream(m_.dir() / "dravik.json") << Script(server_->port(), route);
    m_.InstallClient();
    fs::path bin = KESTRUN_TEST_BIN_DIR;
    kestest::Place(bin / "Haldrum.exe", m_.program() / "Haldrum.exe");
    kestest::Place(bin / "Mendrick.exe", m_.program() / "Mendrick.exe");
    kestest::Place(bin / "Pelliton.dll", m_.program() / "Pelliton.dll");  // the engine loads it from its folder
    // The machine's hosts file (Pelliton reads it) and the local pages' folder (the website
    // archives unpack there; the page server serves it).
    fs::path hosts = m_.root() / "C" / "Windows" / "System32" / "drivers" / "etc" / "hosts";
    fs::create_directories(hosts.parent_path());
    if (!fs::exists(hosts)) std::ofstream(hosts) << "127.0.0.1 localhost\n";
    fs::create_directories(m_.root() / "C" / "ProgramData" / "Kestrun_Person" / "cef_temp");
    std::ofstream(m_.root() / "C" / "ProgramData" / "Kestrun_Person" / "cef_temp" / "index.html") << "<html></html>";
    // A stored account: the start signs it in against the service.
    fs::create_directories(m_.program() / "datacenter");
    std::ofstream(m_.program() / "datacenter" / "user.info")
        << "{\"account_token\":\"road-token\",\"kestrun_number\":7,\"nickname\":\"road\"}";
    std::ofstream(m_.program() / "datacenter" / "local_setting.ini") << "[Setting_Info]\r\nauto_login=1\r\nclose_quit=0\r\nclose_warn=0\r\n";
    // The pictures go beside the build's programs, or where the run command asks.
    const char* dir = getenv("KESTRUN_ROAD_SHOTS");
    shots_ = dir != nullptr && *dir != '\0' ? fs::path(dir) : bin.parent_path() / "screenshots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    if (server_) server_->stop();
    proxy_.Stop();
    sim_.Stop();
  }
  // game.exe with nfhook.so preloaded on this machine: one TCP transfer to the game's server.
  road::run_result Play(int bytes) {
    return road::run_program({road::bin_path("game.exe"), "--tcp", kGameServer, "--bytes", std::to_string(bytes)},
                             m_.root().string());
  }
  // The acceleration server's connections to the game's server that carried `bytes` each way
  // (the start's server check also connects there, with other bytes).
  int Relayed(uint64_t bytes) {
    int n = 0;
    for (const auto& t : server_->transcripts())
      n += t.dest == kGameServer && t.command == 1 && t.bytes_up == bytes && t.bytes_down == bytes;
    return n;
  }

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
  // Notes a control's text for the closing report.
  void Figure(Driver& d, const char* window, const char* control) {
    figures_.push_back(std::string(window) + " " + control + " = " + Text(d, window, control));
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
  simsvc::ConnectProxy proxy_;
  accel_sim::echo_server echo_;
  std::unique_ptr<accel_sim::accel_server> server_;
  Machine m_;
  std::map<std::string, std::string> env_;
  fs::path shots_;
  std::vector<std::string> figures_;
  std::string r_during_;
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
  for (const char* c : {"game_name_lb", "svr_lb", "node_lbtn", "straight_time_s", "delay_data_lb", "promote_data_lb",
                        "loss_data_lb", "flow_data_lb"})
    Figure(d, kMain, c);

  // The game's traffic while accelerated: Pelliton intercepts game.exe and the acceleration
  // server relays it to the game's server, every byte echoed back exactly.
  ASSERT_TRUE(WaitJournal("Pelliton.get_proxy_ip_by_tag|1,"));
  road::run_result r = Play(262144);
  r_during_ = r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(road::line_of(r.out, "tcp "), "tcp bytes=262144 echoed=262144 exact=1") << r.out;
  // The server's record of a connection is complete once the connection ended there.
  for (int t = 0; t < kWaitMs && Relayed(262144) == 0; t += 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Relayed(262144), 1) << "the game's connection went through the acceleration server";

  // The monitor: its labels and bars, then the log tab with the engine's lines.
  ASSERT_TRUE(d.Click(kMain, "monitor_btn"));
  ASSERT_TRUE(d.Wait(kMonitor, "visible", kWaitMs));
  ASSERT_TRUE(d.WaitControl(kMonitor, "chartregion[1]", "exists", kWaitMs));
  ASSERT_TRUE(WaitText(d, kMonitor, "publicnetdelay", [](const std::string& t) { return t == "30MS" || t == "34MS" || t == "29MS"; }));
  Shot(d, kMonitor, "monitor_net");
  for (const char* c : {"accgamename", "currentnode", "totaldelay", "totalmissedrate", "usernetdelay", "usermissedrate",
                        "publicnetdelay", "publicmissedrate", "speciallinedelay", "specialmissedrate"})
    Figure(d, kMonitor, c);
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

  // Stopped: the interception ended, the game reaches its server directly.
  ASSERT_TRUE(WaitJournal("Pelliton.stop_proxy|"));
  r = Play(4096);
  EXPECT_EQ(road::line_of(r.out, "tcp "), "tcp bytes=4096 echoed=4096 exact=1") << r.out;
  EXPECT_EQ(Relayed(4096), 0) << "no connection through the acceleration server after the stop";

  // The settings menu's "加速工具": the network repair tool over the main window; its cache
  // flush plays the row's cartoon and sweep.
  ASSERT_TRUE(d.Click(kMain, "menu_btn"));
  ASSERT_TRUE(d.Wait("uiMenu", "visible", kWaitMs));
  ASSERT_TRUE(d.Ok({"down", "uiMenu", "acc_tool_btn"}));
  ASSERT_TRUE(d.Wait("uiRepair", "visible", kWaitMs));
  ASSERT_TRUE(d.WaitControl("uiRepair", "dns_combo", "visible", kWaitMs));
  Shot(d, "uiRepair", "repair_tool");
  ASSERT_TRUE(d.Click("uiRepair", "clear_buf"));
  ASSERT_TRUE(d.WaitControl("uiRepair", "clear_cartoon", "visible", kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few frames of the animations
  Shot(d, "uiRepair", "repair_tool_clearing");
  ASSERT_TRUE(d.Click("uiRepair", "closebtn"));
  ASSERT_TRUE(d.Wait("uiRepair", "gone", kWaitMs));

  // A search that finds nothing offers "游戏上报": the game report window, a name sent to the
  // engine, the success toast.
  ASSERT_TRUE(d.Ok({"focus", kMain, "search_edit"}));
  ASSERT_TRUE(d.Wait("uiSearchRet", "visible", kWaitMs));
  ASSERT_TRUE(d.Ok({"type", kMain, "zzz"}));
  ASSERT_TRUE(d.WaitControl("uiSearchRet", "report_vb", "visible", kWaitMs));
  Shot(d, "uiSearchRet", "search_no_result");
  ASSERT_TRUE(d.Click("uiSearchRet", "game_report_btn"));
  ASSERT_TRUE(d.Wait("uiGameReport", "visible", kWaitMs));
  ASSERT_TRUE(d.Ok({"focus", "uiGameReport", "game_name_edit"}));
  ASSERT_TRUE(d.Ok({"type", "uiGameReport", "Road Game"}));
  Shot(d, "uiGameReport", "game_report");
  ASSERT_TRUE(d.Click("uiGameReport", "report_ok_btn"));
  ASSERT_TRUE(WaitJournal("ReportGame|0,Road Game"));
  ASSERT_TRUE(d.Wait("uiSuccess", "visible", kWaitMs));
  Shot(d, "uiSuccess", "game_report_sent");
  ASSERT_TRUE(d.Wait("uiGameReport", "gone", kWaitMs));
  ASSERT_TRUE(d.Wait("uiSuccess", "gone", kWaitMs));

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
  EXPECT_TRUE(WaitJournal("Pelliton.proxy_uninit|", 0));

  // What the road showed and what the engine was asked, for the run command's reader.
  std::cout << "-- the figures shown while accelerated\n";
  for (const auto& f : figures_) std::cout << f << "\n";
  std::cout << "-- game.exe through the acceleration server\n" << road::line_of(r_during_, "tcp ") << "\n";
  std::cout << "-- the engine's journal\n";
  for (const auto& l : Journal()) std::cout << l << "\n";
  std::cout << "-- screenshots in " << shots_.string() << "\n";
}

}  // namespace
