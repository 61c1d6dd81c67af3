#include "base/thread_id.h"

bool PostTask(ThreadId id, const nbase::StdClosure& closure) {
  return nbase::ThreadManager::PostTask(static_cast<int>(id), closure);
}

bool PostDelayedTask(ThreadId id, const nbase::StdClosure& closure, int64_t delay_ms) {
  return nbase::ThreadManager::PostDelayedTask(static_cast<int>(id), closure,
                                               nbase::TimeDelta::FromMilliseconds(delay_ms));
}
