#include "ui/timer_manager.h"

#include "nbase/message_loop.h"

namespace ui {

TimerManager* TimerManager::GetInstance() {
  static TimerManager instance;
  return &instance;
}

bool TimerManager::AddCancelableTimer(const std::weak_ptr<nbase::WeakFlag>& weak_flag,
                                      const TimerCallback& callback, UINT elapse_ms,
                                      int repeat_times) {
  nbase::MessageLoop* loop = nbase::MessageLoop::current();
  if (!loop || !callback || elapse_ms == 0 || repeat_times == 0 || weak_flag.expired()) return false;
  nbase::WeakCallback<nbase::StdClosure> tick(weak_flag, nbase::StdClosure(callback));
  return loop->message_loop_proxy()->PostRepeatedTask(
      tick, nbase::TimeDelta::FromMilliseconds(elapse_ms),
      repeat_times < 0 ? nbase::MessageLoopProxy::kForever : repeat_times);
}

}  // namespace ui
