// ui::test::Driver: drives kit windows by class or name and their controls by name, the way a
// person would: input goes in as Win32 messages through the UI loop's FIFO (PostMessage), then
// the loop runs until it is idle. Tests only.
//
// The driver runs on the UI thread that owns the windows (the test's thread). It advances the
// loop's virtual clock when the loop's own timers need time to pass, and waits in real time
// (bounded by kestest::kWaitCeiling) for work that other threads or processes post back.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "nbase/base.h"
#include "ui/controls.h"
#include "ui/window.h"
#include "wait_until.h"

namespace ui {
namespace test {

class Driver {
 public:
  // `clock` may be null (then RunUntil only runs what is ready).
  Driver(nbase::MessageLoop* loop, nbase::ManualTickClock* clock) : loop_(loop), clock_(clock) {}

  // The first live window whose class name or window name is `key`; null when none.
  static Window* FindWindow(const std::wstring& key) {
    for (Window* w : Window::AllWindows())
      if (w->GetWindowClassName() == key || w->GetWindowName() == key) return w;
    return nullptr;
  }
  static Control* Find(Window* w, const std::wstring& name) { return w ? w->FindControl(name) : nullptr; }

  void Idle() { loop_->RunUntilIdle(); }

  // Mouse at the centre of the control, in the window's client coordinates.
  static LPARAM Center(Window* w, Control* c) {
    w->EnsureLayout();
    UiRect r = c->GetPos();
    return MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  bool Post(Window* w, UINT msg, WPARAM wp, LPARAM lp) { return PostMessageW(w->GetHWND(), msg, wp, lp); }

  bool Enter(Window* w, const std::wstring& name) {
    Control* c = Find(w, name);
    if (!c) return false;
    Post(w, WM_MOUSEMOVE, 0, Center(w, c));
    Idle();
    return true;
  }
  bool Leave(Window* w) {
    Post(w, WM_MOUSELEAVE, 0, 0);
    Idle();
    return true;
  }
  bool Down(Window* w, const std::wstring& name) {
    Control* c = Find(w, name);
    if (!c) return false;
    LPARAM lp = Center(w, c);
    Post(w, WM_MOUSEMOVE, 0, lp);
    Post(w, WM_LBUTTONDOWN, MK_LBUTTON, lp);
    Idle();
    return true;
  }
  bool Up(Window* w, const std::wstring& name) {
    Control* c = Find(w, name);
    if (!c) return false;
    Post(w, WM_LBUTTONUP, 0, Center(w, c));
    Idle();
    return true;
  }
  // A click: move, down, up at the control's centre (all queued first, then run).
  bool Click(Window* w, const std::wstring& name) {
    Control* c = Find(w, name);
    if (!c || !w) return false;
    LPARAM lp = Center(w, c);
    Post(w, WM_MOUSEMOVE, 0, lp);
    Post(w, WM_LBUTTONDOWN, MK_LBUTTON, lp);
    Post(w, WM_LBUTTONUP, 0, lp);
    Idle();
    return true;
  }
  bool ClickAt(Window* w, int x, int y) {
    LPARAM lp = MAKELPARAM(x, y);
    Post(w, WM_MOUSEMOVE, 0, lp);
    Post(w, WM_LBUTTONDOWN, MK_LBUTTON, lp);
    Post(w, WM_LBUTTONUP, 0, lp);
    Idle();
    return true;
  }
  bool DoubleClick(Window* w, const std::wstring& name) {
    Control* c = Find(w, name);
    if (!c) return false;
    Post(w, WM_LBUTTONDBLCLK, MK_LBUTTON, Center(w, c));
    Idle();
    return true;
  }
  bool Wheel(Window* w, const std::wstring& name, int delta) {
    Control* c = Find(w, name);
    if (!c) return false;
    w->EnsureLayout();
    UiRect r = c->GetPos();
    UiRect wr = w->GetWindowRect();
    Post(w, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(short)delta),
         MAKELPARAM(wr.left + (r.left + r.right) / 2, wr.top + (r.top + r.bottom) / 2));
    Idle();
    return true;
  }
  bool Key(Window* w, WPARAM vk) {
    Post(w, WM_KEYDOWN, vk, 0);
    Idle();
    return true;
  }
  bool Type(Window* w, const std::wstring& text) {
    for (wchar_t ch : text) Post(w, WM_CHAR, (WPARAM)ch, 0);
    Idle();
    return true;
  }
  bool Focus(Window* w, const std::wstring& name) {
    Control* c = Find(w, name);
    if (!c) return false;
    c->SetFocus();
    Idle();
    return true;
  }
  // A click on this process's tray icon (the first one, or the one with `id`): its callback
  // message reaches its window with the mouse message in lParam (WM_LBUTTONUP, WM_RBUTTONUP,
  // WM_LBUTTONDBLCLK), as the notification area sends it. False when no such icon is shown.
  bool TrayClick(UINT mouse_msg, int id = -1) {
    for (const win32::TrayIconRecord& r : win32::TrayIcons()) {
      if (id >= 0 && r.id != (UINT)id) continue;
      if (!PostMessageW(r.hwnd, r.callback_message, r.id, mouse_msg)) return false;
      Idle();
      return true;
    }
    return false;
  }

  // Another application takes the focus: the active window is deactivated.
  void Deactivate() {
    SetActiveWindow(nullptr);
    Idle();
  }

  // Runs the loop until `done` holds; returns whether it holds. Between rounds the virtual clock
  // moves `step_ms` while less than `max_ms` of virtual time has passed (the loop's own timers);
  // after that, work that other threads or processes post back is waited for in real time, up
  // to `ceiling` from the start.
  bool RunUntil(const std::function<bool()>& done, int max_ms = 10000, int step_ms = 10,
                std::chrono::milliseconds ceiling = kestest::kWaitCeiling) {
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    int moved = 0;
    Idle();
    while (!done()) {
      if (clock_ && moved < max_ms) {
        clock_->Advance(nbase::TimeDelta::FromMilliseconds(step_ms));
        moved += step_ms;
      } else if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        break;
      }
      Idle();
    }
    return done();
  }
  // Runs the loop, without moving its clock, until `done` holds or `ceiling` of real time has
  // passed: for work of other threads or processes that posts back to this loop. Returns whether
  // it holds.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds ceiling = kestest::kWaitCeiling) {
    return kestest::WaitUntil(
        [&] {
          Idle();
          return done();
        },
        ceiling);
  }
  void Advance(int ms) {
    if (clock_) clock_->Advance(nbase::TimeDelta::FromMilliseconds(ms));
    Idle();
  }

  // Answers the next modal window of `key` (class or name) by clicking `button` once it shows;
  // used before a call that blocks in ShowModal. The check runs on the loop every 10 ms of
  // virtual time (the nested loop runs it).
  // `seen`, when given, looks at the window just before the click.
  void AnswerModal(const std::wstring& key, const std::wstring& button,
                   std::function<void(Window*)> seen = nullptr) {
    auto flag = std::make_shared<nbase::WeakCallbackFlag>();
    keep_.push_back(flag);
    auto run = [this, key, button, flag, seen]() {
      Window* w = FindWindow(key);
      if (!w || !w->IsWindowVisible()) return;
      flag->Cancel();
      if (seen) seen(w);
      Click(w, button);
    };
    nbase::MessageLoop::current()->message_loop_proxy()->PostRepeatedTask(
        flag->ToWeakCallback(nbase::StdClosure(run)), nbase::TimeDelta::FromMilliseconds(10));
    if (clock_) {
      // The nested loop waits on the virtual clock: a task of the loop itself moves it along
      // until the answer is given (each run posts the next; a weak self-reference, no cycle).
      nbase::ManualTickClock* clock = clock_;
      auto proxy = nbase::MessageLoop::current()->message_loop_proxy();
      std::weak_ptr<nbase::WeakFlag> answered = flag->GetWeakFlag();
      auto step = std::make_shared<std::function<void()>>();
      std::weak_ptr<std::function<void()>> weak_step = step;
      *step = [clock, proxy, answered, weak_step]() {
        if (answered.expired()) return;
        clock->Advance(nbase::TimeDelta::FromMilliseconds(10));
        if (auto s = weak_step.lock()) proxy->PostTask([s] { (*s)(); });
      };
      proxy->PostTask([step] { (*step)(); });
    }
  }

  // Withdraws every answer of AnswerModal not given yet (its window never came): the checks
  // stop, and so does the clock's stepping.
  void CancelAnswers() {
    for (auto& flag : keep_) flag->Cancel();
    keep_.clear();
  }

  bool Snapshot(Window* w, const std::string& path) { return w && w->Snapshot(path); }

 private:
  nbase::MessageLoop* loop_;
  nbase::ManualTickClock* clock_;
  std::vector<std::shared_ptr<nbase::WeakCallbackFlag>> keep_;
};

}  // namespace test
}  // namespace ui
