// How long the UI loop is kept from input while a window's service call is out or its store
// write meets a held store. Every moved call of the table (tests/client/ui/moved_calls.h)
// started the way a person starts it, with the stand-in service answering after 200 ms, then
// with it silent for 5 s, then answering after 200 ms while stopped writers hold every store's
// lock for 10 s; every store write of the windows (tests/client/ui/store_writes.h) with no other
// writer, then while stopped writers hold every store's lock for 10 s (a writer of the same
// account stopped with SIGSTOP inside its write of each store: the client's profile files, the
// registry, the proxy flags, the service records). For the turns of the UI loop from the start
// of the call until its result shows (and, with the stores held, until the hold is over and
// every write of the client is on the disk), one row: the call, "longest <N> ms" and
// "p99 <N> ms" (and how many turns); store rows also say when the write was on the disk.
// Target: the longest turn under 50 ms in every row. Figures only, never a pass/fail test.
//
// The real main window from the built skins (the GTK backend when a display answers, else the
// headless one), the client's worker threads, real time (no virtual clock), a fresh machine root.
//   scripts/build build/release "" ui_latency_bench && build/release/bin/ui_latency_bench [row]
//   (under Xvfb: xvfb-run -a build/release/bin/ui_latency_bench; [row]: only rows whose name holds it)
#include <windows.h>
#include <win32/module.h>
#include <win32/paths.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/logger.h"
#include "base/proto_thread.h"
#include "base/thread_id.h"
#include "browser/cef_control.h"
#include "connect_proxy.h"
#include "datacenter/cdatacenter.h"
#include "../support/stopped_writer.h"
#include "moved_calls.h"
#include "store_writes.h"
#include "support/httptransfer.h"
#include "ui/global_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const wchar_t kProgramFolder[] = L"C:\\Program Files (x86)\\Kestrun\\";

// Waits until the Proto thread ran what was posted to it before now.
void DrainProto() {
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  if (!PostTask(THREAD_PROTO, [&] {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        c.notify_all();
      }))
    return;
  std::unique_lock<std::mutex> lock(m);
  c.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
}

class UiThread : public nbase::FrameworkThread {
 public:
  UiThread() : FrameworkThread("MainThread") {}
  std::function<void()> body;

 protected:
  void Init() override {
    nbase::ThreadManager::RegisterThread(THREAD_UI);
    body();
    nbase::MessageLoop::current()->PostQuit();
  }
  void Cleanup() override { nbase::ThreadManager::UnregisterThread(); }
};

// The data center, its files and the UI manager as a fresh start finds them (all are
// process-wide; a login of an earlier row would have saved an account and automatic login).
void ResetClientState(const std::string& programDir, const std::wstring& apiBase) {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::error_code ec;
  fs::remove_all(programDir + "/datacenter", ec);
  fs::create_directories(programDir + "/datacenter", ec);
  dc->m_clientConfig.Load();
  dc->ResetServiceStateForTest();
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr = CUserMgr();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    dc->m_userSession.m_expiredTime = STExpiredTime();
  }
  dc->m_userSession.m_toolSetting = STToolSetting();
  dc->m_nVersionResult = 1;
  dc->m_bToolSettingFetched = true;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_apiHostSelection.m_lock);
    dc->m_apiHostSelection.m_currentHost = apiBase;
    dc->m_apiHostSelection.m_secondHost = apiBase;
  }
  CUIManager::GetInstance()->ResetForTest();
}

struct Figures {
  double longest = 0, p99 = 0;
  size_t turns = 0;
  bool done = false;
};

Figures Summarise(std::vector<double> turns, bool done) {
  Figures f;
  f.done = done;
  f.turns = turns.size();
  if (turns.empty()) return f;
  std::sort(turns.begin(), turns.end());
  f.longest = turns.back();
  f.p99 = turns[std::min(turns.size() - 1, (turns.size() * 99) / 100)];
  return f;
}

// Stopped writers of every store of the machine that the client writes: its profile files, the
// registry, the proxy flags and the service records. A writer whose lock another of them holds
// (two files of one folder where a folder has one lock) waits behind it instead of stopping:
// the lock is held all the same.
class HeldStores {
 public:
  HeldStores(const std::string& root, std::chrono::milliseconds hold) {
    std::vector<storewrites::WriterArgs> all = {
        storewrites::ProfileWriter(storewrites::SettingFile(), "Setting_Info"),
        storewrites::ProfileWriter(storewrites::StartPathFile(), "Start_Path"),
        storewrites::ProfileWriter(storewrites::ProgramConfig(), "test"),
        storewrites::ProfileWriter(CDataCenter::GetInstance()->m_clientConfig.m_strConfigFile, "version"),
        storewrites::ProfileWriter(std::wstring(kProgramFolder) + L"user.ini", "base"),
        {"registry", "HKCU", "Software\\Kestrun\\StoppedWriter", "stopped_writer", "1"},
        {"proxy", "StoppedWriter"},
        {"service", "StoppedWriter"}};
    std::set<std::string> files;
    for (const auto& args : all) {
      if (args[0] == "profile" && !files.insert(args[1]).second) continue;  // one writer per file
      writers_.push_back(std::make_unique<kestest::StoppedWriter>(root, args, STOPPED_WRITER));
      if (writers_.back()->WaitStopped(2000)) ++stopped_;
    }
    release_ = std::thread([this, hold] {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, hold, [this] { return now_; });
      lock.unlock();
      for (auto& w : writers_) w->Finish(60000);  // each writer's write made, in turn
      lock.lock();
      released_ = true;
    });
  }
  ~HeldStores() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ = true;
    }
    cv_.notify_all();
    release_.join();
  }
  bool released() {
    std::lock_guard<std::mutex> lock(mu_);
    return released_;
  }
  size_t stopped() const { return stopped_; }
  size_t count() const { return writers_.size(); }

 private:
  std::vector<std::unique_ptr<kestest::StoppedWriter>> writers_;
  size_t stopped_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool now_ = false, released_ = false;
  std::thread release_;
};

constexpr std::chrono::seconds kHold(10);

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";  // rows whose name holds this text
  // A fresh machine root with the program folder, its log folder and the built skins.
  char pattern[] = "/tmp/kestrun_latency_XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);
  win32::SetMachineRoot(root);
  win32::SetModulePathForTest(std::wstring(kProgramFolder) + L"Kestrun.exe");
  const std::string programDir = win32::MapPath(kProgramFolder);
  fs::create_directories(programDir + "/log");
  InitLogConfig();
  std::ifstream zip(std::string(KESTRUN_BIN_DIR) + "/resources.zip", std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(zip)), std::istreambuf_iterator<char>());
  if (archive.empty()) {
    std::fprintf(stderr, "resources.zip is missing beside the program\n");
    return 1;
  }
  const std::string picture = root + "/shot.png";
  std::ofstream(picture, std::ios::binary) << simsvc::PngBytes();

  // The stand-in service behind every transfer, in real time; web views through its proxy.
  simsvc::ServiceSim sim;
  fs::create_directories(root + "/sim");
  if (!sim.Start(root + "/sim")) return 1;
  TransferSettings transfers;
  transfers.caFile = sim.CaFile();
  transfers.connectTo = sim.ConnectTo();
  SetTransferSettings(transfers);
  simsvc::ConnectProxy proxy;
  proxy.Start(simsvc::ConnectProxy::RoutesOf(sim.ConnectTo()));
  nim_comp::CefNetworkSettings net;
  net.ca_file = sim.CaFile();
  net.connect_to = sim.ConnectTo();
  net.web_proxy = proxy.Url();
  nim_comp::CefManager::SetNetworkSettings(net);

  ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
  ui::GlobalManager::OpenResZip(archive.data(), archive.size(), "");
  ui::GlobalManager::LoadGlobalResource();
  WorkerSlots workers;
  StartWorkerThreads(workers);
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_userSession.m_dataRoot.clear();
  dc->m_userSession.GetDataRoot();
  dc->m_clientConfig.Load();
  const std::wstring apiBase = win32::Utf8ToWide(simsvc::ServiceSim::Base("api.kestrun.com"));

  struct Mode {
    const char* name;
    int answerAfterMs;
    bool held;  // stopped writers hold every store's lock for 10 s from the call's start
  };
  const Mode modes[] = {{"answer after 200 ms", 200, false},
                        {"silent for 5 s", 5000, false},
                        {"200 ms, stores held 10 s", 200, true}};
  std::printf("UI loop turns while each moved call is out (%s backend)\n",
              getenv("DISPLAY") && *getenv("DISPLAY") ? "GTK" : "headless");
  std::printf("%-30s %-26s %14s %12s %8s\n", "call", "service", "longest", "p99", "turns");

  UiThread ui;
  ui.body = [&] {
    nbase::MessageLoop* loop = nbase::MessageLoop::current();
    ui::test::Driver d(loop, nullptr);
    for (const movedcalls::Row& row : movedcalls::Rows()) {
      if (std::string(row.name).find(only) == std::string::npos) continue;
      for (const Mode& mode : modes) {
        ResetClientState(programDir, apiBase);
        movedcalls::Ctx c;
        c.sim = &sim;
        c.d = &d;
        c.pictureFile = picture;
        c.answered = [&d] {
          for (int i = 0; i < 3; ++i) {
            DrainProto();
            d.Idle();
          }
        };
        c.until = [&d](const std::function<bool()>& done) {
          auto end = Clock::now() + std::chrono::seconds(60);
          while (!done() && Clock::now() < end) {
            DrainProto();
            nim_comp::CefManager::WaitForFetches(10000);
            d.Idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          return done();
        };
        CUIManager::GetInstance()->ShowMainWindow();
        c.main = CUIManager::GetInstance()->GetMainFrameHost();
        c.main->ShowWindow(true, true);
        c.answered();
        row.prepare(c);
        c.answered();

        // A 10 ms heartbeat keeps the loop looking at the clock and the result. The windows just
        // shown get their first paint before the call starts.
        nbase::WeakCallbackFlag heartbeat;
        loop->message_loop_proxy()->PostRepeatedTask(heartbeat.ToWeakCallback(nbase::StdClosure([] {})),
                                                     nbase::TimeDelta::FromMilliseconds(10));
        const auto settled = Clock::now() + std::chrono::milliseconds(300);
        loop->RunUntil([&] { return Clock::now() > settled; });

        // The call, with the service answering after the mode's time; every turn of the loop
        // until its result shows.
        std::vector<double> turns;
        sim.Hold(row.method, row.path, mode.answerAfterMs);
        std::unique_ptr<HeldStores> held;
        if (mode.held) held = std::make_unique<HeldStores>(root, kHold);
        loop->set_turn_observer([&turns](nbase::TimeDelta d) { turns.push_back(d.ToMicroseconds() / 1000.0); });
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        loop->PostTask([&] { row.start(c); });  // in a turn of its own, as a click comes
        // With the stores held: until the hold is over too (a result that shows for a while, a
        // toast, counts once seen).
        bool done = false;
        auto finished = [&] {
          done = done || row.done(c);
          return done && (!held || held->released());
        };
        loop->RunUntil([&] { return finished() || Clock::now() > deadline; });
        heartbeat.Cancel();
        loop->set_turn_observer(nullptr);
        Figures f = Summarise(turns, done);
        std::printf("%-30s %-26s %11.1f ms %9.1f ms %8zu%s\n", row.name, mode.name, f.longest, f.p99, f.turns,
                    f.done ? "" : "  (no result within 30 s)");
        held.reset();
        std::fflush(stdout);

        sim.ReleaseHeld(row.method, row.path);
        c.answered();
        while (!ui::Window::AllWindows().empty()) ui::Window::AllWindows().front()->Destroy();
        CUIManager::GetInstance()->ResetForTest();
        loop->RunUntilIdle();
        DrainProto();
      }
    }

    // The windows' store writes, with no other writer, then with every store held for 10 s.
    std::printf("\nUI loop turns while each store write of a window is made (until it is on the disk)\n");
    std::printf("%-30s %-26s %14s %12s %8s %s\n", "write", "stores", "longest", "p99", "turns", "on the disk after");
    for (const storewrites::Row& row : storewrites::Rows()) {
      if (std::string(row.name).find(only) == std::string::npos) continue;
      for (bool hold : {false, true}) {
        ResetClientState(programDir, apiBase);
        storewrites::Ctx c;
        c.d = &d;
        CUIManager::GetInstance()->ShowMainWindow();
        c.main = CUIManager::GetInstance()->GetMainFrameHost();
        c.main->ShowWindow(true, true);
        for (int i = 0; i < 3; ++i) {
          DrainProto();
          d.Idle();
        }
        row.prepare(c);
        d.Idle();
        // The state before the action on the disk, the first paint done.
        const auto settled = Clock::now() + std::chrono::milliseconds(300);
        nbase::WeakCallbackFlag heartbeat;
        loop->message_loop_proxy()->PostRepeatedTask(heartbeat.ToWeakCallback(nbase::StdClosure([] {})),
                                                     nbase::TimeDelta::FromMilliseconds(10));
        loop->RunUntil([&] { return Clock::now() > settled; });

        std::vector<double> turns;
        std::unique_ptr<HeldStores> held;
        if (hold) held = std::make_unique<HeldStores>(root, kHold);
        const size_t stopped = held ? held->stopped() : 0, writers = held ? held->count() : 0;
        loop->set_turn_observer([&turns](nbase::TimeDelta d) { turns.push_back(d.ToMicroseconds() / 1000.0); });
        const auto started = Clock::now(), deadline = started + std::chrono::seconds(30);
        loop->PostTask([&] { row.start(c); });
        double landed_ms = -1;
        bool shown = false;  // a result that shows for a while (a toast) counts once seen
        loop->RunUntil([&] {
          shown = shown || row.shown(c);
          if (landed_ms < 0 && shown && row.landed())
            landed_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
          return (landed_ms >= 0 && (!held || held->released())) || Clock::now() > deadline;
        });
        heartbeat.Cancel();
        loop->set_turn_observer(nullptr);
        Figures f = Summarise(turns, landed_ms >= 0);
        char stores[64];
        std::snprintf(stores, sizeof stores, hold ? "held 10 s (%zu of %zu stopped)" : "no other writer", stopped, writers);
        char when[32] = "not within 30 s";
        if (landed_ms >= 0) std::snprintf(when, sizeof when, "%.0f ms", landed_ms);
        std::printf("%-30s %-26s %11.1f ms %9.1f ms %8zu %s\n", row.name, stores, f.longest, f.p99, f.turns, when);
        std::fflush(stdout);
        held.reset();
        for (int i = 0; i < 3; ++i) {
          DrainProto();
          d.Idle();
        }
        if (row.finish) row.finish(c);
        d.CancelAnswers();
        while (!ui::Window::AllWindows().empty()) ui::Window::AllWindows().front()->Destroy();
        CUIManager::GetInstance()->ResetForTest();
        loop->RunUntilIdle();
        DrainProto();
      }
    }
  };
  ui.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);

  nim_comp::CefManager::WaitForFetches(10000);
  StopWorkerThreads(workers, 5000);
  ui::GlobalManager::Shutdown();
  proxy.Stop();
  sim.Stop();
  win32::SetModulePathForTest(L"");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
