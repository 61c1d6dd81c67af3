// The account web windows' costs with real WebKitGTK views (needs an X display, e.g. a private
// Xvfb): ShowLoginWnd until the login window shows its loaded page (the product's fixed show
// delay is skipped on the loop's virtual clock); a page call "encrypt" of 1 KiB and of 50 KiB
// until the page has the client's answer (p50, p99); the proportional set size (PSS, from
// /proc/PID/smaps_rollup) of each web process with one and with three web windows open, and this
// process's resident size (run it in the ASan build for the UI process's figure under ASan).
//
//   KESTRUN_JOBS=3 scripts/build build/release "" web_bench && xvfb-run -a build/release/tests/bin/web_bench
// Figures only, never a pass/fail test (label "bench").
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../client/ui/mainframe_fixture.h"
#include "../support/web_test_driver.h"
#include "connect_proxy.h"
#include "web/ccenterwnd.h"
#include "web/cloginwnd.h"
#include "web/crechargewnd.h"
#include "web/crepurchasewnd.h"
#include "web/cwebwndbase.h"
#include "../client/ui/mainframe_access.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value in kB of a "Key:   N kB" line of a /proc file (-1 when absent).
long KbField(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos && text.rfind(key + ":", 0) == 0) at = 0;
  else if (at != std::string::npos) ++at;
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + key.size() + 1);
}

// Every process below this one (bubblewrap's sandbox included) whose name starts with `prefix`.
std::vector<int> Descendants(const std::string& prefix) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Read("/proc/" + pid + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
    parent[std::stoi(pid)] = ppid;
    name[std::stoi(pid)] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<int> out;
  for (const auto& [pid, n] : name) {
    if (n.rfind(prefix, 0) != 0) continue;
    for (int p = parent[pid], hops = 0; p > 1 && hops < 16; p = parent[p], ++hops) {
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

long PssKb(int pid) { return KbField(Read("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss"); }

class WebBench : public mftest::MainFrameTest {
 protected:
  void SetUp() override {
    const char* d = getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "needs an X display (xvfb-run -a ...)";
    ASSERT_TRUE(ui::Screen::UseBackendForTest("gtk"));
    MainFrameTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(proxy_.Start({{"www.kestrun.com:443", sim_.Port("www.kestrun.com")}}));
    nim_comp::CefNetworkSettings net = nim_comp::CefManager::GetNetworkSettings();
    net.web_proxy = proxy_.Url();
    nim_comp::CefManager::SetNetworkSettings(net);
    nim_comp::CefManager::SetAllowedOrigins([] { return std::vector<std::string>{"https://www.kestrun.com:443"}; });
  }
  void TearDown() override {
    nim_comp::CefManager::SetAllowedOrigins(nullptr);
    if (proxy_.Port()) proxy_.Stop();
    MainFrameTest::TearDown();
  }
  static WebKitWebView* View(CWebWndBase* w) { return static_cast<WebKitWebView*>(w->GetBrowser()->native_view()); }
  bool WaitForPage(ui::test::WebDriver& wd, ui::test::Driver& d, CWebWndBase* w) {
    if (!wd.Until([&] { return w->GetBrowser()->IsPageLoaded() && View(w) && !webkit_web_view_is_loading(View(w)); }))
      return false;
    d.Advance(200);
    return true;
  }
  // Times `rounds` page calls "encrypt" of `bytes` characters, each from the page's call to the
  // client's answer reaching the page (performance.now() in the page).
  std::vector<double> EncryptTimes(ui::test::WebDriver& wd, CWebWndBase* w, int bytes, int rounds) {
    wd.Evaluate(View(w), "(window.__bench = null, (async function () { var s = 'k'.repeat(" + std::to_string(bytes) +
                             "); var t = []; for (var i = 0; i < " + std::to_string(rounds) +
                             "; i++) { var a = performance.now(); await K.codec('encrypt', s); t.push(performance.now() - a); }"
                             " window.__bench = t; })(), 1)");
    // The UI loop runs without pause meanwhile (the driver's waits sleep between rounds, which
    // would add to each answer's time); the result is read once the page says it is done.
    std::string done_flag;
    Clock::time_point limit = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < limit) {
      for (int i = 0; i < 2000; ++i) busy_pump_();
      done_flag = wd.Evaluate(View(w), "window.__bench !== null");
      if (done_flag == "true") break;
    }
    std::string json = wd.Evaluate(View(w), "window.__bench");
    std::vector<double> out;
    for (size_t at = json.find_first_of("0123456789"); at != std::string::npos;) {
      char* end = nullptr;
      out.push_back(std::strtod(json.c_str() + at, &end));
      at = json.find_first_of("0123456789", end - json.c_str());
    }
    return out;
  }
  void PrintMemory(const char* when) {
    std::vector<int> web = Descendants("WebKitWebProces");
    std::printf("%s: %zu web process(es), PSS", when, web.size());
    for (int pid : web) std::printf(" %.1f MB", PssKb(pid) / 1024.0);
    std::printf("; this (UI) process resident %.1f MB, PSS %.1f MB; network process PSS",
                KbField(Read("/proc/self/status"), "VmRSS") / 1024.0, PssKb(getpid()) / 1024.0);
    for (int pid : Descendants("WebKitNetworkPr")) std::printf(" %.1f MB", PssKb(pid) / 1024.0);
    std::printf("\n");
  }

  simsvc::ConnectProxy proxy_;
  std::function<void()> busy_pump_;
};

TEST_F(WebBench, Figures) {
  OnUi([&](ui::test::Driver& d) {
    ui::test::WebDriver wd([&] { d.Idle(); });
    busy_pump_ = [&] { d.Idle(); };
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);

    // ShowLoginWnd to shown: the first opening starts the web process, later ones reuse none
    // (each opening is a new window with its own view).
    std::vector<double> shown;
    for (int r = 0; r < 4; ++r) {
      Clock::time_point a = Clock::now();
      main->ShowLoginWnd(false);
      CLoginWnd* login = Panes(main).m_pLoginWnd;
      if (!login || !WaitForPage(wd, d, login) || !wd.Until([&] { return login->IsWindowVisible(); })) {
        ADD_FAILURE() << "the login window did not show";
        return;
      }
      shown.push_back(Ms(a, Clock::now()));
      if (r == 0) PrintMemory("login window open");
      if (r < 3) {
        login->Close(1);
        wd.Until([&] { return Panes(main).m_pLoginWnd == nullptr; }, 300);
      }
    }
    std::printf("ShowLoginWnd to shown: first %.0f ms, then", shown[0]);
    for (size_t i = 1; i < shown.size(); ++i) std::printf(" %.0f", shown[i]);
    std::printf(" ms\n");

    // Page call to answer, in the login window's page.
    CLoginWnd* login = Panes(main).m_pLoginWnd;
    for (int kib : {1, 50}) {
      std::vector<double> t = EncryptTimes(wd, login, kib * 1024, 200);
      std::printf("page call \"encrypt\" of %d KiB to answer: p50 %.2f ms, p99 %.2f ms (%zu calls)\n", kib, Pct(t, 0.5),
                  Pct(t, 0.99), t.size());
    }
    login->Close(1);
    wd.Until([&] { return Panes(main).m_pLoginWnd == nullptr; }, 300);
    wd.Until([] { return false; }, 100);  // the closed views' processes end
    PrintMemory("no web window");

    // One, then three web windows over the signed-in main window.
    SignIn("tok-bench");
    main->AfterLogin();
    mftest::Drain(THREAD_PROTO);
    main->ShowCenterWnd();
    if (!Panes(main).m_pCenterWnd || !WaitForPage(wd, d, Panes(main).m_pCenterWnd)) {
      ADD_FAILURE() << "no centre page";
      return;
    }
    wd.Until([] { return false; }, 50);
    PrintMemory("one web window (centre)");
    main->ShowRechargeWnd(std::string());
    main->ShowRepurchaseWnd();
    for (CWebWndBase* w : {static_cast<CWebWndBase*>(Panes(main).m_pRechargeWnd), static_cast<CWebWndBase*>(Panes(main).m_pRepurchaseWnd)}) {
      if (!w || !WaitForPage(wd, d, w)) {
        ADD_FAILURE() << "a web window did not load";
        return;
      }
    }
    wd.Until([] { return false; }, 50);
    PrintMemory("three web windows (centre, recharge, repurchase)");
  });
}

}  // namespace
