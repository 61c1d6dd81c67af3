// Time spans, tick readings and the clocks that drive message loops.
//
// A message loop reads "now" from a TickClock. Production loops use the process's monotonic
// clock (DefaultTickClock). Tests give a loop a ManualTickClock: time then stands still until
// the test calls Advance, which wakes every loop waiting on that clock, so delayed tasks and
// timers are driven by virtual time and no test has to sleep.
//
// Thread-safety: TimeDelta and TimeTicks are plain values. Both clocks may be read from any
// thread; ManualTickClock::Advance/SetNow may be called from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace nbase {

// A signed span of time in microseconds (the kit's unit; callers usually build it from ms).
class TimeDelta {
 public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(s * 1000000); }
  static constexpr TimeDelta FromMinutes(int64_t m) { return TimeDelta(m * 60000000); }
  constexpr int64_t ToMicroseconds() const { return us_; }
  constexpr int64_t ToMilliseconds() const { return us_ / 1000; }
  constexpr int64_t ToSeconds() const { return us_ / 1000000; }

  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(us_ + o.us_); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(us_ - o.us_); }
  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  constexpr explicit TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// A reading of a TickClock (microseconds since the clock's own origin).
class TimeTicks {
 public:
  constexpr TimeTicks() = default;
  static constexpr TimeTicks FromMicroseconds(int64_t us) { return TimeTicks(us); }
  constexpr int64_t ToMicroseconds() const { return us_; }
  constexpr TimeTicks operator+(TimeDelta d) const { return TimeTicks(us_ + d.ToMicroseconds()); }
  constexpr TimeDelta operator-(TimeTicks o) const { return TimeDelta::FromMicroseconds(us_ - o.us_); }
  constexpr auto operator<=>(const TimeTicks&) const = default;

 private:
  constexpr explicit TimeTicks(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// Told by a virtual clock that time moved (a waiting message loop re-checks its delayed tasks).
class ClockObserver {
 public:
  virtual ~ClockObserver() = default;
  virtual void OnClockAdvanced() = 0;  // called on the thread that advanced the clock
};

class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual TimeTicks NowTicks() const = 0;
  // False: the clock follows real time and a loop may sleep for the remaining span.
  // True: time moves only when told to; a loop waits for OnClockAdvanced instead.
  virtual bool IsVirtual() const { return false; }
  virtual void AddObserver(ClockObserver*) {}     // virtual clocks only
  virtual void RemoveObserver(ClockObserver*) {}  // virtual clocks only
};

// The monotonic clock of the process (std::chrono::steady_clock). One shared instance.
class DefaultTickClock : public TickClock {
 public:
  static DefaultTickClock* GetInstance();
  TimeTicks NowTicks() const override;
};

// A clock that moves only when Advance or SetNow is called (tests). Starts at 0.
class ManualTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override;
  bool IsVirtual() const override { return true; }
  void AddObserver(ClockObserver* observer) override;
  void RemoveObserver(ClockObserver* observer) override;

  void Advance(TimeDelta delta);  // moves time forward and wakes every observing loop
  void SetNow(TimeTicks now);     // the same, to an absolute reading (never backwards)

 private:
  void NotifyObservers();
  std::atomic<int64_t> now_us_{0};
  std::mutex observers_lock_;
  std::vector<ClockObserver*> observers_;
};

// The clock new message loops use when none is given (DefaultTickClock unless replaced).
TickClock* GetDefaultLoopClock();
// Replaces it (tests that cannot reach the loops they drive); null restores the real clock.
// Set it before the loops are built; loops keep the clock they were built with.
void SetDefaultLoopClock(TickClock* clock);

}  // namespace nbase
