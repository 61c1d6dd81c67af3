#include "nbase/time.h"

#include <algorithm>
#include <chrono>

namespace nbase {

DefaultTickClock* DefaultTickClock::GetInstance() {
  static DefaultTickClock instance;
  return &instance;
}

TimeTicks DefaultTickClock::NowTicks() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return TimeTicks::FromMicroseconds(us.count());
}

TimeTicks ManualTickClock::NowTicks() const {
  return TimeTicks::FromMicroseconds(now_us_.load(std::memory_order_acquire));
}

void ManualTickClock::AddObserver(ClockObserver* observer) {
  std::lock_guard<std::mutex> lock(observers_lock_);
  observers_.push_back(observer);
}

void ManualTickClock::RemoveObserver(ClockObserver* observer) {
  std::lock_guard<std::mutex> lock(observers_lock_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void ManualTickClock::Advance(TimeDelta delta) {
  if (delta > TimeDelta()) now_us_.fetch_add(delta.ToMicroseconds(), std::memory_order_acq_rel);
  NotifyObservers();
}

void ManualTickClock::SetNow(TimeTicks now) {
  int64_t target = now.ToMicroseconds();
  int64_t cur = now_us_.load(std::memory_order_acquire);
  while (cur < target && !now_us_.compare_exchange_weak(cur, target, std::memory_order_acq_rel)) {
  }
  NotifyObservers();
}

void ManualTickClock::NotifyObservers() {
  // Observers unregister under the same lock, so none is called after it has gone.
  std::lock_guard<std::mutex> lock(observers_lock_);
  for (ClockObserver* o : observers_) o->OnClockAdvanced();
}

namespace {
std::atomic<TickClock*> g_default_loop_clock{nullptr};
}

TickClock* GetDefaultLoopClock() {
  TickClock* c = g_default_loop_clock.load(std::memory_order_acquire);
  return c ? c : DefaultTickClock::GetInstance();
}

void SetDefaultLoopClock(TickClock* clock) {
  g_default_loop_clock.store(clock, std::memory_order_release);
}

}  // namespace nbase
