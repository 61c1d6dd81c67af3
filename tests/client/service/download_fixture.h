// Downloads against the stand-in service: the address from sim/service, the file from its
// download host (FileServer) over verified HTTPS on loopback, a manager of the test's own.
#pragma once
#include <openssl/evp.h>

#include <condition_variable>
#include <filesystem>
#include <random>

#include "../base/machine_root.h"
#include "datacenter/cdatacenter.h"
#include "file_server.h"
#include "service_fixture.h"
#include "support/cdowntask.h"

namespace dltest {

inline std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(&bytes[i], &v, 8);
  }
  for (size_t i = size - size % 8; i < size; ++i) bytes[i] = static_cast<char>(gen());
  return bytes;
}

inline std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The states a task reported, in order, with a wait for one of them.
class StateLog {
 public:
  CDownTask::Callback Callback() {
    return [this](unsigned int status, std::string message, uint64_t, int) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(status);
      messages_.push_back(message);
      cond_.notify_all();
    };
  }
  bool WaitFor(unsigned int state, int ms = 60000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms),
                          [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }
  bool WaitForAny(std::initializer_list<unsigned int> states, int ms = 60000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (unsigned s : states) {
        if (std::find(states_.begin(), states_.end(), s) != states_.end()) return true;
      }
      return false;
    });
  }
  std::vector<unsigned int> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<unsigned int> states_;
  std::vector<std::string> messages_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    machine_.SetProgram();
    std::filesystem::create_directories(win32::MapPath(std::wstring(testroot::kExeFolder) + L"log"));
    ASSERT_TRUE(sim_.Start(root_));
    files_ = std::make_unique<simsvc::FileServer>(sim_.Ca());
    svctest::PointTransfersAt(sim_, {{simsvc::FileServer::kHost, files_->Port()}});
    dc_ = CDataCenter::GetInstance();
    dc_->m_userMgr.m_token = "tok-SECRET-123";
    {
      ApiHostSelection& s = dc_->m_apiHostSelection;
      std::lock_guard<std::recursive_mutex> lock(s.m_lock);
      s.m_currentHost = L"https://api.kestrun.com/";
    }
    mgr_ = std::make_unique<CDownTaskMgr>();
    mgr_->SetTaskListPath(root_ + "/downtask.json");
  }
  void TearDown() override {
    if (mgr_) mgr_->StopAll();
    mgr_.reset();
    files_.reset();
    EXPECT_TRUE(sim_.ProtocolErrors().empty());
    sim_.Stop();
  }
  // The file the sim's address names for game id.
  static std::string GamePath(int gameId) { return "/files/game_" + std::to_string(gameId) + ".zip"; }
  std::shared_ptr<CDownTask> StartTask(int gameId, bool* ok, int* code = nullptr, std::wstring* path = nullptr) {
    auto task = std::make_shared<CDownTask>(gameId, L"游戏" + std::to_wstring(gameId));
    std::wstring p;
    int c = code ? *code : 0;
    *ok = task->Start(kFolder, 1, 1, gameId, 2, 0, L"游戏" + std::to_wstring(gameId), p, c);
    if (code) *code = c;
    if (path) *path = p;
    return task;
  }
  std::string Linux(const std::string& ansiPath) { return win32::MapPathA(ansiPath); }
  std::string Log() { return testroot::ReadBytes(win32::MapPath(std::wstring(testroot::kExeFolder) + L"log\\umain.log")); }

  static constexpr const char* kFolder = "D:\\Games\\Downloads";
  kestest::ScopedMachineRoot machine_{"down", kestest::ScopedMachineRoot::kPrivate, kestest::MemoryTempBase()};
  std::string root_ = machine_.path();
  simsvc::ServiceSim sim_;
  std::unique_ptr<simsvc::FileServer> files_;
  CDataCenter* dc_ = nullptr;
  std::unique_ptr<CDownTaskMgr> mgr_;
};

}  // namespace dltest
