// The data center fixture (a fresh machine root per test, a UI loop thread with a recording
// sink, the workers) with the stand-in service started and every host name mapped to it.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/string_util.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "dc_fixture.h"
#include "service_fixture.h"

namespace svctest {

class ServiceDcTest : public dctest::DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    ASSERT_TRUE(sim_.Start(root_));
    PointTransfersAt(sim_);
    dc_->m_userSession.GetDataRoot();  // makes the data folders
    CLogicHelper::SeedRandom(7);
  }
  void TearDown() override {
    if (!childRan_) {
      EXPECT_TRUE(sim_.ProtocolErrors().empty());
      sim_.Release();
    }
    DataCenterTest::TearDown();
    sim_.Stop();
  }

  // Records the DNS-list flag of every transfer, by wrapper and URL.
  void ObserveTransfers() {
    TransferSettings settings = GetTransferSettings();
    settings.observer = [this](const char* wrapper, const std::string& url, bool dns) {
      std::lock_guard<std::mutex> lock(observedLock_);
      observed_.push_back(std::string(wrapper) + " " + url + (dns ? " dns" : ""));
    };
    SetTransferSettings(settings);
  }
  std::vector<std::string> Observed() {
    std::lock_guard<std::mutex> lock(observedLock_);
    return observed_;
  }
  // Lines of "log\Logic.log" that contain text.
  int LogLines(const std::string& text) {
    std::string log = LogText("log/Logic.log");
    int n = 0;
    for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
    return n;
  }
  // Sets the session's current API base (no probe).
  void UseApiHost(const std::string& host) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_apiHostSelection.m_lock);
    dc_->m_apiHostSelection.m_currentHost = Utf8ToWide(simsvc::ServiceSim::Base(host));
  }
  // Events of the sink with this id, once the UI thread has run what was posted.
  std::vector<dctest::Received> EventsOf(int32_t id) {
    dctest::Drain(THREAD_UI);
    std::vector<dctest::Received> out;
    for (const auto& e : sink_.Events()) {
      if (e.id == id) out.push_back(e);
    }
    return out;
  }
  std::vector<int32_t> EventIds() {
    dctest::Drain(THREAD_UI);
    std::vector<int32_t> out;
    for (const auto& e : sink_.Events()) out.push_back(e.id);
    return out;
  }

  simsvc::ServiceSim sim_;
  std::mutex observedLock_;
  std::vector<std::string> observed_;
};

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Stop(); }
  void Stop() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace svctest
