// Kestrun.exe as a person meets it, timed (headless kit, stand-in service on loopback, the
// engine stand-in, a fresh machine per run; figures only, never a pass/fail test):
//   1. start to visible main window (process start until the driver sees it visible);
//   2. tray exit to process end ("退出" of the tray menu until the process has ended);
//   3. the UI thread's stall while a web-window opener waits for the service: the click on the
//      head picture opens the account centre, whose address needs a fresh web token; the
//      service answers that request after 200 ms. The driver's reply comes once the UI loop
//      handled the click, so its time is how long the window stopped answering.
// Each figure is the median of 5 runs.
//   scripts/build build/release "" kestrun_bench Kestrun Dravik Orrikel && build/release/bin/kestrun_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../support/kestrun_process.h"
#include "service_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::map<std::string, std::string> Environment(const simsvc::ServiceSim& sim, const kestest::Machine& m) {
  std::string list;
  for (const std::string& e : sim.ConnectTo()) list += (list.empty() ? "" : ",") + e;
  return {{"KESTRUN_CA_FILE", sim.CaFile()},
          {"KESTRUN_CONNECT_TO", list},
          {"KESTRUN_DRAVIK_JOURNAL", (m.dir() / "dravik.journal").string()},
          {"KESTRUN_PAGE_SERVER_ADDRESS", "127.0.0.1:0"}};
}

// A fresh machine with the client and a saved account that logs in by itself.
void Prepare(kestest::Machine& m) {
  m.InstallClient();
  fs::create_directories(m.program() / "datacenter");
  std::ofstream(m.program() / "datacenter" / "user.info")
      << "{\"account_token\":\"bench-token\",\"kestrun_number\":7,\"nickname\":\"bench\"}";
  std::ofstream(m.program() / "datacenter" / "local_setting.ini")
      << "[Setting_Info]\nautostart=0\nclose_min=1\nclose_quit=0\nclose_warn=0\nauto_login=1\n";
}

}  // namespace

int main() {
  const int kRuns = 5;
  std::vector<double> start_ms, exit_ms, stall_ms, baseline_ms;
  for (int run = 0; run < kRuns; ++run) {
    simsvc::ServiceSim sim;
    if (!sim.Start("")) {
      std::fprintf(stderr, "the stand-in service did not start\n");
      return 1;
    }
    kestest::Machine m;
    Prepare(m);
    auto t0 = Clock::now();
    kestest::Process p(m, {"-noupdate"}, Environment(sim, m));
    kestest::Driver d(p.driver_path());
    if (!d.Connect(60000, &p) || !d.Wait("uimainframehost", "visible", 60000)) {
      std::fprintf(stderr, "run %d: the main window did not show\n", run);
      return 1;
    }
    start_ms.push_back(Ms(Clock::now() - t0));

    // Logged in (the user block shows), then the web token answered only after 200 ms.
    if (!d.WaitControl("uimainframehost", "user_info", "visible", 60000)) {
      std::fprintf(stderr, "run %d: the saved account did not log in\n", run);
      return 1;
    }
    // The login's own token requests settle first; every scripted answer serves one request.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int i = 0; i < 10; ++i)
      sim.Script("POST", "/client/sso",
                 simsvc::Answer::Coded("{\"code\":0,\"msg\":\"ok\",\"data\":{\"account_token\":\"web-bench\"}}").Delay(200));
    const int sso_before = sim.Count("/client/sso");
    // A click that opens nothing: the driver's own round trip.
    auto b0 = Clock::now();
    d.Click("uimainframehost", "nav_logo");
    baseline_ms.push_back(Ms(Clock::now() - b0));
    auto s0 = Clock::now();
    d.Click("uimainframehost", "headavatar_btn");
    stall_ms.push_back(Ms(Clock::now() - s0));
    if (sim.Count("/client/sso") == sso_before) std::fprintf(stderr, "run %d: the opener asked for no token\n", run);
    sim.ClearScripts();

    // Exit through the tray menu's "退出".
    d.Tray("right");
    d.Wait("NIM_DUILIB_MENU_WINDOW", "visible", 20000);
    auto e0 = Clock::now();
    d.Click("NIM_DUILIB_MENU_WINDOW", "mu_exit");
    int code = p.Wait(60000);
    exit_ms.push_back(Ms(Clock::now() - e0));
    if (code != 0) std::fprintf(stderr, "run %d: exit code %d\n", run, code);
    sim.Stop();
  }
  std::printf("Kestrun.exe (headless kit, stand-in service, median of %d runs)\n", kRuns);
  std::printf("  start to visible main window        %8.1f ms\n", Median(start_ms));
  std::printf("  tray exit to process end            %8.1f ms\n", Median(exit_ms));
  std::printf("  UI stall, account centre opener     %8.1f ms  (service answers after 200 ms)\n", Median(stall_ms));
  std::printf("  driver round trip, plain click      %8.1f ms\n", Median(baseline_ms));
  return 0;
}
