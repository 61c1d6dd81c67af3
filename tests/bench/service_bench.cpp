// Benchmark of the service API client against the stand-in service on loopback HTTPS. Prints
// figures; never fails on them.
//
//   service_bench [games, default 2000] [calls, default 200]
//
// Cases:
//   codec          EncodeBody and DecodeBody of 1 KiB and 50 KiB JSON bodies: microseconds per call
//   coded call     GetWebToken (a new transfer handle and TLS session per call, as the client
//                  makes them): p50 and p99 milliseconds
//   start-up       LoadLocalData on the UI thread, then the start-up batch on its own thread,
//                  with `games` games and their pictures: wall time to EVN_INIT and to the
//                  last picture task
#include <windows.h>
#include <win32/module.h>
#include <win32/paths.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/proto_thread.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "service_sim.h"
#include "support/httptransfer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class CountingSink : public IDateCenterEvnCallBack {
 public:
  void OnEvnBack(EvnData evn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (evn.id == EVN_INIT) initAt_ = Clock::now();
    ++count_;
    cond_.notify_all();
  }
  Clock::time_point WaitInit() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return initAt_ != Clock::time_point(); });
    return initAt_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  Clock::time_point initAt_{};
  int count_ = 0;
};

void RunOn(ThreadId id, const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  PostTask(id, [&] {
    fn();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    c.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  c.wait(lock, [&] { return done; });
}

std::string JsonOfSize(size_t n) {
  std::string text = "{\"items\":[";
  int i = 0;
  while (text.size() + 40 < n) text += "{\"id\":" + std::to_string(i++) + ",\"name\":\"item name\"},";
  text += "0]}";
  text += std::string(n > text.size() ? n - text.size() : 0, ' ');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int games = argc > 1 ? atoi(argv[1]) : 2000;
  int calls = argc > 2 ? atoi(argv[2]) : 200;

  for (size_t size : {size_t(1024), size_t(50 * 1024)}) {
    std::string json = JsonOfSize(size), coded, back;
    int rounds = size < 4096 ? 20000 : 2000;
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) CProtoHelper::EncodeBody(json, coded);
    double encode = Ms(Clock::now() - start) * 1000 / rounds;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) CProtoHelper::DecodeBody(coded, back);
    double decode = Ms(Clock::now() - start) * 1000 / rounds;
    std::printf("codec %5zu B  encode %8.1f us  decode %8.1f us  (coded %zu B)\n", size, encode, decode, coded.size());
  }

  char pattern[] = "/tmp/kestrun_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string root = pattern;
  win32::SetMachineRoot(root);
  win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
  std::filesystem::create_directories(win32::MapPath(L"C:\\Program Files (x86)\\Kestrun\\log"));
  InitLogConfig();

  simsvc::ServiceSim sim;
  sim.Edit([&](simsvc::State& s) { s.games = simsvc::MakeGames(games); });
  if (!sim.Start(root)) return 1;
  TransferSettings settings;
  settings.caFile = sim.CaFile();
  settings.connectTo = sim.ConnectTo();
  SetTransferSettings(settings);

  CDataCenter* dc = CDataCenter::GetInstance();
  CountingSink sink;
  ProtoThread ui(THREAD_UI, "MainThread");
  ui.Start();
  ui.WaitForStarted();
  WorkerSlots workers;
  StartWorkerThreads(workers);
  RunOn(THREAD_UI, [&] { dc->m_pEvnCallBack = &sink; });
  std::ofstream(win32::MapPath(L"C:\\Program Files (x86)\\Kestrun\\datacenter\\user.info"))
      << "{\"account_token\":\"bench-token\",\"kestrun_number\":1}";

  auto start = Clock::now();
  RunOn(THREAD_UI, [&] { dc->LoadLocalData(); });
  auto loaded = Clock::now();
  std::thread batch(FunctionThreadProc, new std::function<void()>([dc] { CLogicHelper::RunStartupBatch(dc); }));
  batch.join();
  auto init = sink.WaitInit();
  RunOn(THREAD_LOG, [] {});
  auto pictures = Clock::now();
  size_t kept;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    kept = dc->m_userSession.m_gameList1.size();
  }
  std::printf("start-up  %d games (%zu for the region)  load %.0f ms  to EVN_INIT %.0f ms  to last picture %.0f ms\n",
              games, kept, Ms(loaded - start), Ms(init - start), Ms(pictures - start));

  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    CLogicHelper::GetWebToken("bench-token");
    times.push_back(Ms(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  std::printf("coded call  %d calls  p50 %.2f ms  p99 %.2f ms\n", calls, times[times.size() / 2],
              times[std::min(times.size() - 1, times.size() * 99 / 100)]);
  for (const std::string& error : sim.ProtocolErrors()) std::printf("protocol error: %s\n", error.c_str());

  RunOn(THREAD_UI, [&] { dc->m_pEvnCallBack = nullptr; });
  StopWorkerThreads(workers, 5000);
  ui.Stop(nbase::TimeDelta::FromSeconds(5));
  sim.Stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
