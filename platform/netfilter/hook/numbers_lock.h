// The numbers lock: who may free or make descriptor numbers at a time, so that a number the
// program's close frees is never one the hook has just made its own (hook_filter.cpp's freeing
// and open_connection take it). Contract:
// - Three sides: the program's calls that free numbers (close, close_range, closefrom), any number
//   at once; the hook's threads making a descriptor of their own, any number at once; one caller
//   alone (the program's dup2 and dup3, which may move one of the hook's; a fork). Never two
//   sides at once.
// - No side starves another: a waiting side is let in after the holders that were in when it
//   came, and newcomers of the holding side wait behind it.
// - Taken only in a quiet stretch (hook_internal.h): no handler or cancel on the holding thread.
// - Async-signal-safe: a mutex held for a few instructions, and a futex; nothing from the heap.
// - Its holder makes no call that may block for long. A kernel call that may (a close; a dup2,
//   dup3, close_range or closefrom that drops a socket that lingers, as far as the hook saw its
//   SO_LINGER set) runs after unlock, with the program's signal mask; the holder announces the
//   number it will free (free_after), and the hook makes no descriptor there until it is freed.
#pragma once
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "hook_internal.h"

namespace nfhook {

// Turns go by phases, so that no kind waits for those that came after it: while one kind holds
// the lock and another waits, newcomers of the holding kind wait too; when the holders are done,
// the next kind in turn (program, hook, alone, program ...) that has waiters gets the lock, all its
// waiters at once (one, for alone). So a dup2 or fork waits for the closes already under way when
// it asked, never for the stream of closes after, and closes are never held up by more than one
// turn of each other kind.
class numbers_lock {
 public:
  enum class side { program = 0, hook = 1, alone = 2 };

  void lock(side s) {
    const int k = static_cast<int>(s);
    lock_mutex(&m_mu);
    if (m_kind == kNone || (m_kind == k && s != side::alone && !others_wait_locked(k))) {
      m_kind = k;
      ++m_holders;
      unlock_mutex(&m_mu);
      return;
    }
    ++m_waiting[k];
    for (;;) {
      uint32_t seen = m_turns.load();
      ++m_sleepers;
      unlock_mutex(&m_mu);
      syscall(SYS_futex, &m_turns, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
      lock_mutex(&m_mu);
      --m_sleepers;
      if (m_kind == k && m_granted > 0) {
        --m_granted;
        ++m_holders;
        unlock_mutex(&m_mu);
        return;
      }
    }
  }

  void unlock(side) {
    lock_mutex(&m_mu);
    if (--m_holders == 0 && m_granted == 0) next_turn_locked();
    unlock_mutex(&m_mu);
  }

  // A forked child's: its only thread holds it alone (the fork's), and nobody else waits.
  void reset() {
    m_mu = PTHREAD_MUTEX_INITIALIZER;  // a parent's thread may have held it at the fork
    m_kind = kNone;
    m_holders = m_granted = m_sleepers = 0;
    for (int& w : m_waiting) w = 0;
  }

 private:
  static constexpr int kNone = -1;
  static constexpr int kKinds = 3;

  bool others_wait_locked(int k) const {
    for (int j = 0; j < kKinds; ++j)
      if (j != k && m_waiting[j] > 0) return true;
    return false;
  }

  // The holders are done: the next kind in turn that waits gets the lock.
  void next_turn_locked() {
    for (int i = 1; i <= kKinds; ++i) {
      int j = ((m_kind == kNone ? 0 : m_kind) + i) % kKinds;
      if (m_waiting[j] == 0) continue;
      m_kind = j;
      m_granted = j == static_cast<int>(side::alone) ? 1 : m_waiting[j];
      m_waiting[j] -= m_granted;
      m_turns.fetch_add(1);
      if (m_sleepers > 0) syscall(SYS_futex, &m_turns, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
      return;
    }
    m_kind = kNone;
  }

  pthread_mutex_t m_mu = PTHREAD_MUTEX_INITIALIZER;  // the fields below
  int m_kind = kNone;  // the side that holds the lock, or has been given it
  int m_holders = 0;
  int m_granted = 0;   // waiters of m_kind let in that have not come in yet
  int m_waiting[kKinds] = {};
  int m_sleepers = 0;  // threads on the futex
  std::atomic<uint32_t> m_turns{0};  // the futex: moves each time a kind gets the lock
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
};

}  // namespace nfhook
