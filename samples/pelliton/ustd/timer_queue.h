// Timer list of the task threads: timers keyed by a 64-bit id, each with a period in
// milliseconds of the system tick (GetTickCount). A periodic timer keeps its rhythm: after each
// expiry its next due tick is the previous due tick + period (not now + period), so a late timer
// catches up one period per `pop_expired` call. The tick's wrap after 49.7 days is harmless: all
// comparisons are 32-bit differences read as signed values.
//
//   queue.add({id, 50, GetTickCount(), [](unsigned long long id) { refresh(); }});
//   Timer t; int wait_ms;
//   while (queue.pop_expired(t, wait_ms)) t.callback(t.id);   // callback runs without the lock
//
// Thread-safety: every member may be called from any thread, also from inside a callback (the
// lock is recursive and never held while a callback runs). A due timer is handed to exactly one
// caller of `pop_expired`, and not again until that caller reports `done` (so a late timer that
// owes several expiries never runs on two threads at once, and a callback that removes its own
// id runs once).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <windows.h>

namespace ustd {
namespace detail {

struct Timer {
  uint64_t id = 0;
  uint32_t period = 0;    // milliseconds between expiries
  uint32_t due_base = 0;  // tick from which the next expiry is counted
  std::function<void(unsigned long long id)> callback;
  mutable bool running = false;  // handed out by pop_expired, `done` not yet called

  uint32_t due() const { return due_base + period; }
  // Milliseconds until due (<= 0: due now), wrap-safe.
  int32_t remaining(uint32_t now) const { return static_cast<int32_t>(due() - now); }
};

// The tick from which a timer added now counts its first expiry: the next whole millisecond.
// The call may come late in the current tick, so counting from it would let the first expiry
// come up to a millisecond before a full period has passed. A period of 0 is due at once.
inline uint32_t first_due_base(uint32_t period_ms) { return GetTickCount() + (period_ms ? 1 : 0); }

class TimerQueue {
 public:
  // Replaces any timer with the same id, then inserts.
  void add(const Timer& timer) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    remove_locked(timer.id);
    m_by_id[timer.id] = m_timers.insert(timer).first;
  }

  // Removes the timer with that id, if any. A callback that removes its own id makes a one-shot.
  void remove(uint64_t id) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    remove_locked(id);
  }

  // True with the first due timer copied to `out` (re-inserted one period later; wait_ms = -1).
  // False when none is due: wait_ms = milliseconds until the earliest timer, or -1 without timers.
  // The caller runs out.callback and then calls done(out.id).
  bool pop_expired(Timer& out, int& wait_ms) {
    wait_ms = -1;
    const uint32_t now = GetTickCount();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto first = first_idle();
    if (first == m_timers.end()) return false;
    int32_t remaining = first->remaining(now);
    if (remaining >= 1) {
      wait_ms = remaining;
      return false;
    }
    out = *first;
    auto next = m_timers.extract(first);
    next.value().due_base += next.value().period;
    next.value().running = true;
    m_by_id[out.id] = m_timers.insert(std::move(next)).position;
    return true;
  }

  // The callback of a timer handed out by pop_expired has returned.
  void done(uint64_t id) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_by_id.find(id);
    if (found != m_by_id.end()) found->second->running = false;
  }

  // Milliseconds until the earliest timer is due (0 when one is due), -1 without timers.
  int next_wait_ms() {
    const uint32_t now = GetTickCount();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto first = first_idle();
    if (first == m_timers.end()) return -1;
    int32_t remaining = first->remaining(now);
    return remaining < 0 ? 0 : remaining;
  }

  size_t size() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_timers.size();
  }

  void clear() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_timers.clear();
    m_by_id.clear();
  }

 private:
  // Order of the due ticks (equal to the order of remaining times at any moment), then the id.
  struct ByDue {
    bool operator()(const Timer& a, const Timer& b) const {
      int32_t d = static_cast<int32_t>(a.due() - b.due());
      if (d != 0) return d < 0;
      return a.id < b.id;
    }
  };

  // Earliest timer whose callback is not running (running ones are at most one per worker).
  std::set<Timer, struct ByDue>::iterator first_idle() {
    auto it = m_timers.begin();
    while (it != m_timers.end() && it->running) ++it;
    return it;
  }

  void remove_locked(uint64_t id) {
    auto found = m_by_id.find(id);
    if (found == m_by_id.end()) return;
    m_timers.erase(found->second);
    m_by_id.erase(found);
  }

  std::recursive_mutex m_lock;
  std::set<Timer, ByDue> m_timers;
  // Each timer by its id: adding, removing and finishing one costs a lookup, not a walk over
  // every timer (a thousand closing links each have one, and links add theirs under locks
  // that other links wait for).
  std::map<uint64_t, std::set<Timer, ByDue>::iterator> m_by_id;
};

}  // namespace detail
}  // namespace ustd
