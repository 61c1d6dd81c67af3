// The kit's cancellable timers for UI code.
//
// AddCancelableTimer runs `callback` on the CALLING thread's message loop every `elapse_ms`
// milliseconds, `repeat_times` times (kRepeatForever: until cancelled). The timer is bound to
// `weak_flag`: it stops for good once that flag dies, i.e. when the owning control is destroyed
// or its nbase::WeakCallbackFlag is cancelled (checked before every tick, so a cancelled timer
// never fires again). Timing rules: nbase::MessageLoopProxy::PostRepeatedTask.
//
// Thread-safety: call on a thread with a message loop (the UI thread); callbacks run there.
#pragma once
#include <functional>
#include <memory>
#include "nbase/callback.h"
#include "win32/types.h"

namespace ui {

class TimerManager {
 public:
  static constexpr int kRepeatForever = -1;
  typedef std::function<void()> TimerCallback;

  static TimerManager* GetInstance();
  // False when the calling thread has no message loop, the flag is already dead, elapse is 0 or
  // repeat_times is 0.
  bool AddCancelableTimer(const std::weak_ptr<nbase::WeakFlag>& weak_flag,
                          const TimerCallback& callback, UINT elapse_ms, int repeat_times);
};

}  // namespace ui
