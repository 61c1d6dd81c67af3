// Test fixture of the data center and engine bridge tests: a fresh machine root per test, the
// program folder "C:\Program Files (x86)\Kestrun\" (writable, so it is the data root), a UI
// loop thread playing MainThread with a recording event sink, the Proto, Log and Engin
// workers, and the simulated engine library copied in as "Dravik.dll".
//
// The data center is a process-wide object that is never destroyed, so each test runs in a
// process of its own (kestest::RunInOwnProcess).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <windows.h>
#include <win32/module.h>
#include <win32/paths.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/proto_thread.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "support/httptransfer.h"
#include "dravik_test.h"
#include "service_sim.h"
#include "../../support/child_process.h"
#include "../../support/scoped_machine_root.h"

namespace dctest {

namespace fs = std::filesystem;

using kestest::kProgramFolder;

// One received event; a heap text it carried is copied and freed.
struct Received {
  int32_t id;
  int32_t lParam;
  int64_t rParam;
  std::string text;
};

class RecordingSink : public IDateCenterEvnCallBack {
 public:
  void OnEvnBack(EvnData evn) override {
    Received r{evn.id, evn.LParam, evn.RParam, std::string()};
    if (EvnCarriesText(evn.id) && evn.RParam != 0) {
      r.text = *reinterpret_cast<std::string*>(static_cast<intptr_t>(evn.RParam));
      FreeEvnText(evn);
      r.rParam = 0;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      onUiThread_ = onUiThread_ && nbase::ThreadManager::GetCurrentThreadIdentifier() == THREAD_UI;
      events_.push_back(r);
    }
    cond_.notify_all();
  }
  std::vector<Received> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until `count` events with this id arrived.
  bool WaitFor(int32_t id, size_t count = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(id) >= count; });
  }
  size_t Count(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(id);
  }
  bool AllOnUiThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onUiThread_;
  }

 private:
  size_t CountLocked(int32_t id) {
    size_t n = 0;
    for (const Received& r : events_) n += r.id == id ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Received> events_;
  bool onUiThread_ = true;
};

// Runs a closure on a thread and waits for it.
inline void RunOn(ThreadId id, std::function<void()> fn) {
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  ASSERT_TRUE(PostTask(id, [&] {
    fn();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    c.notify_all();
  }));
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(c.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
}

// Waits until every task queued on the thread before this call has run.
inline void Drain(ThreadId id) { RunOn(id, [] {}); }

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class DataCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    childRan_ = kestest::RunInOwnProcess();
    if (childRan_) return;
    programDir_ = machine_.SetProgram();
    fs::create_directories(programDir_ + "/log");  // the entry function makes it
    InitLogConfig();
    LogConfig config = GetLogConfig();
    config.Level = 0;  // the engine bridge's call lines are level 0
    SetLogConfig(config);

    // No request leaves the machine: every host name goes to a closed loopback port unless a
    // test maps it to the stand-in service.
    TransferSettings transfers;
    transfers.connectTo = {"::127.0.0.1:" + std::to_string(simsvc::FindClosedPort())};
    transfers.msPerSecond = 100;
    SetTransferSettings(transfers);

    dc_ = CDataCenter::GetInstance();
    bridge_ = &dc_->m_engineLogicHelper;
    ui_ = std::make_unique<ProtoThread>(THREAD_UI, "MainThread");
    ASSERT_TRUE(ui_->Start());
    ASSERT_TRUE(ui_->WaitForStarted());
    ASSERT_EQ(StartWorkerThreads(workers_), 3);
    RunOn(THREAD_UI, [this] {
      dc_->m_pEvnCallBack = &sink_;
      bridge_->m_pEvnCallBack = &sink_;
    });
  }

  void TearDown() override {
    if (childRan_) return;
    if (engineLoaded_) Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000);
    bridge_->m_bAccelerating = false;
    StopWorkerThreads(workers_, 5000);
    // The client's profile writes land before the machine goes.
    EXPECT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));
    if (ui_) ui_->Stop(nbase::TimeDelta::FromSeconds(5));
  }

  // Copies a variant of the simulated engine ("Dravik", "Dravik_noinit" ...) into the program
  // folder as "Dravik.dll".
  void InstallEngine(const std::string& variant = "Dravik") {
    fs::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/" + variant + ".dll", programDir_ + "/Dravik.dll",
                  fs::copy_options::overwrite_existing);
  }

  // Installs and loads the engine on the Engin thread (as the start-up task does).
  int32_t LoadEngine(const std::string& variant = "Dravik") {
    InstallEngine(variant);
    int32_t result = 0;
    RunOn(THREAD_ENGIN, [&] { result = bridge_->Init(); });
    engineLoaded_ = bridge_->IsLoaded();
    return result;
  }

  template <typename F>
  F Api(const char* name) {
    HMODULE module = bridge_->m_hModule.load();
    F fn = module ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name))) : nullptr;
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }

  std::string Calls() {
    auto calls = Api<PFN_DravikTest_Calls>("DravikTest_Calls");
    std::string text(calls(nullptr, 0) + 1, '\0');
    calls(&text[0], static_cast<int32_t>(text.size()));
    text.resize(text.size() - 1);
    return text;
  }

  // Raises an engine event on the engine's thread and waits until it was delivered.
  void Raise(int32_t id, const std::string& text) {
    Api<PFN_DravikTest_RaiseEvent>("DravikTest_RaiseEvent")(id, text.c_str(), 0);
    ASSERT_EQ(Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000), 1);
  }

  // Lines of a log file below the program folder ("log\Engine.log" ...), once the Log thread
  // has written what was posted to it.
  std::string LogText(const std::string& relative) {
    Drain(THREAD_LOG);
    return ReadBytes(programDir_ + "/" + relative);
  }

  std::string DataFile(const std::string& name) { return programDir_ + "/datacenter/" + name; }

  void AddGame(int32_t id, const std::wstring& title, int32_t isFree = 0, int32_t type = 0, bool listTwo = false) {
    GameInfo game;
    game.id = id;
    game.title = title;
    game.is_free = isFree;
    game.game_type = type;
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    (listTwo ? dc_->m_userSession.m_gameList2 : dc_->m_userSession.m_gameList1).push_back(game);
  }

  kestest::ScopedMachineRoot machine_{"dc", kestest::ScopedMachineRoot::kShared};
  std::string root_ = machine_.path();
  std::string programDir_;
  CDataCenter* dc_ = nullptr;
  CEngineLogicHelper* bridge_ = nullptr;
  RecordingSink sink_;
  std::unique_ptr<ProtoThread> ui_;
  WorkerSlots workers_;
  bool engineLoaded_ = false;
  bool childRan_ = false;
};

}  // namespace dctest
