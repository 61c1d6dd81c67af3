// startup_demo: the client's start-up load and start-up batch against the service named by the
// transfer settings of the environment (KESTRUN_CA_FILE, KESTRUN_CONNECT_TO,
// KESTRUN_TIME_SCALE), in the machine root of KESTRUN_PLATFORM_ROOT. Prints the location, the
// API host, the games, the provinces and the events in the order the UI thread received them.
#include <windows.h>
#include <win32/module.h>
#include <win32/paths.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/proto_thread.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"

namespace {

class PrintingSink : public IDateCenterEvnCallBack {
 public:
  void OnEvnBack(EvnData evn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(evn);
  }
  std::vector<EvnData> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<EvnData> events_;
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

}  // namespace

int main() {
  LoadTransferSettingsFromEnvironment();
  if (GetTransferSettings().connectTo.empty()) {
    std::fprintf(stderr, "startup_demo: KESTRUN_CONNECT_TO is empty; refusing to reach outside hosts\n");
    return 2;
  }
  win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
  std::filesystem::create_directories(win32::MapPath(L"C:\\Program Files (x86)\\Kestrun\\log"));
  std::filesystem::create_directories(win32::MapPath(L"C:\\Program Files (x86)\\Kestrun\\datacenter"));
  InitLogConfig();
  std::ofstream(win32::MapPath(L"C:\\Program Files (x86)\\Kestrun\\datacenter\\user.info"))
      << "{\"account_token\":\"demo-token\",\"kestrun_number\":7,\"nickname\":\"demo\"}";

  CDataCenter* dc = CDataCenter::GetInstance();
  PrintingSink sink;
  ProtoThread ui(THREAD_UI, "MainThread");
  ui.Start();
  ui.WaitForStarted();
  WorkerSlots workers;
  StartWorkerThreads(workers);
  RunOn(THREAD_UI, [&] { dc->m_pEvnCallBack = &sink; });

  RunOn(THREAD_UI, [&] { dc->LoadLocalData(); });
  std::thread batch(FunctionThreadProc, new std::function<void()>([dc] { CLogicHelper::RunStartupBatch(dc); }));
  batch.join();
  RunOn(THREAD_LOG, [] {});
  RunOn(THREAD_UI, [] {});

  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    const STGeoIP& geo = dc->m_userSession.m_geoIP;
    std::printf("location: region %d, province %s (%s), isp %s (line type %d)\n", geo.region_code,
                geo.province_code.c_str(), WideToUtf8(geo.province_name).c_str(), geo.isp.c_str(), geo.isp_class);
    std::printf("API host: %s\n", WideToUtf8(dc->m_apiHostSelection.GetCurrentHost()).c_str());
    std::printf("games: %zu\n", dc->m_userSession.m_gameList1.size());
    for (const GameInfo& game : dc->m_userSession.m_gameList1) {
      std::printf("  %d %s  areas %zu  picture %s\n", game.id, WideToUtf8(game.title).c_str(), game.areas.size(),
                  WideToUtf8(game.small_image_path).c_str());
    }
    std::printf("provinces:");
    for (const ProvinceInfo& p : dc->m_userSession.m_provinces) std::printf(" %s", WideToUtf8(p.name).c_str());
    std::printf("\n");
  }
  CUserMgr user = dc->GetUserCopy();
  std::printf("account %d signed in: %s, membership seconds %d\n", user.m_number, user.m_bLogin ? "yes" : "no",
              user.m_remainTime);
  std::printf("events:");
  for (const EvnData& e : sink.Events()) {
    std::printf(" %d", e.id);
    if (e.id == EVN_GAMEINFO_UPDATED) std::printf("(%d)", e.LParam);
  }
  std::printf("\n");
  RunOn(THREAD_UI, [&] { dc->m_pEvnCallBack = nullptr; });
  StopWorkerThreads(workers, 5000);
  ui.Stop(nbase::TimeDelta::FromSeconds(5));
  return 0;
}
