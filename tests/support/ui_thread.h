// ui::test::UiThread: the UI loop on the test's own thread, on a virtual clock. Tests only.
//
//   nbase::ManualTickClock clock_;
//   ui::test::UiThread ui_{&clock_};
//   ui_.OnEnd([this] { um_->ResetForTest(); });   // optional: what the fixture keeps of windows
//   ui_.Run([&](ui::test::Driver& d) { d.Click(main, L"systemclosebtn"); });
//
// Run makes the calling thread the UI thread ("MainThread") for the time of the call: registered
// in the kit's thread registry under `thread_id` (the client's THREAD_UI by default), with a UI
// loop that reads `clock` (null: real time). `body` runs with a driver on that loop; then every
// window still alive is destroyed, the end step runs (OnEnd), the loop runs what was posted
// meanwhile, and Run returns once the loop has ended. A fatal failure in `body` ends the body
// only: the clean-up still runs. Waits for other threads go through the driver (RunUntil,
// WaitFor), each bounded by its real-time ceiling; the virtual clock moves only this loop's
// timers.
//
// Thread-safety: Run on the test's thread, one run at a time; a UiThread may run many times.
#pragma once
#include <functional>
#include <utility>

#include "nbase/base.h"
#include "ui/window.h"
#include "ui_test_driver.h"

namespace ui {
namespace test {

class UiThread {
 public:
  static constexpr int kClientUiThread = 0;  // the client's THREAD_UI

  explicit UiThread(nbase::ManualTickClock* clock, int thread_id = kClientUiThread)
      : clock_(clock), thread_id_(thread_id) {}
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Runs after each run's windows are gone, on the UI thread (the fixture frees what it keeps).
  void OnEnd(std::function<void()> end) { end_ = std::move(end); }

  void Run(const std::function<void(Driver&)>& body) {
    Loop loop(this, body);
    loop.SetTickClock(clock_);
    loop.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);
  }

  Driver* driver() const { return driver_; }  // the running body's driver; null between runs

  static void DestroyAllWindows() {
    while (!Window::AllWindows().empty()) Window::AllWindows().front()->Destroy();
  }

 private:
  class Loop : public nbase::FrameworkThread {
   public:
    Loop(UiThread* owner, const std::function<void(Driver&)>& body)
        : FrameworkThread("MainThread"), owner_(owner), body_(body) {}

   protected:
    void Init() override {
      nbase::ThreadManager::RegisterThread(owner_->thread_id_);
      nbase::MessageLoop* loop = nbase::MessageLoop::current();
      Driver d(loop, owner_->clock_);  // lives through the clean-up (its modal answers with it)
      owner_->driver_ = &d;
      body_(d);
      owner_->driver_ = nullptr;
      DestroyAllWindows();
      if (owner_->end_) owner_->end_();
      loop->RunUntilIdle();
      loop->PostQuit();
    }
    void Cleanup() override { nbase::ThreadManager::UnregisterThread(); }

   private:
    UiThread* owner_;
    const std::function<void(Driver&)>& body_;
  };

  nbase::ManualTickClock* clock_;
  int thread_id_;
  std::function<void()> end_;
  Driver* driver_ = nullptr;
};

}  // namespace test
}  // namespace ui
