// Helpers shared by the kit's thread tests.
#pragma once
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "nbase/base.h"

namespace kit_test {

// Counts its live copies, so a test can see that a closure holding it was destroyed.
class Counted {
 public:
  explicit Counted(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  Counted(const Counted& o) : alive_(o.alive_) { ++*alive_; }
  Counted(Counted&& o) noexcept : alive_(o.alive_) { ++*alive_; }
  ~Counted() { --*alive_; }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
};

// A one-shot signal between threads. Wait gives up after a long guard time so a broken build
// fails instead of hanging; passing never depends on it.
class Signal {
 public:
  void Notify() { promise_.set_value(); }
  bool Wait() { return future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  bool IsSet() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// A framework thread that registers under `id` from its start hook and counts its hooks.
class TestThread : public nbase::FrameworkThread {
 public:
  explicit TestThread(int id, nbase::TickClock* clock = nullptr, const char* name = "test thread")
      : FrameworkThread(name), id_(id) {
    SetTickClock(clock);
  }
  ~TestThread() override { Stop(); }

  bool StartAndWait() { return Start() && WaitForStarted(); }

  std::atomic<int> init_calls{0};
  std::atomic<int> cleanup_calls{0};
  std::atomic<bool> registered{false};

 protected:
  void Init() override {
    ++init_calls;
    registered = nbase::ThreadManager::RegisterThread(id_);
  }
  void Cleanup() override {
    ++cleanup_calls;
    nbase::ThreadManager::UnregisterThread();
  }

 private:
  int id_;
};

}  // namespace kit_test
