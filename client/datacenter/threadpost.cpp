#include "datacenter/threadpost.h"

#include <memory>
#include <string>

#include "base/thread_id.h"

namespace dc {

bool Post(ThreadId threadId, std::function<void()> task) { return PostTask(threadId, task); }

bool PostDelayed(ThreadId threadId, std::function<void()> task, int64_t delayMs) {
  return PostDelayedTask(threadId, task, delayMs);
}

namespace {
// Owns an event until it has been handed to the sink: an event whose task is destroyed unrun
// (thread gone, loop quitting) frees its heap text here.
struct PendingEvent {
  EvnData evn;
  ~PendingEvent() { FreeEvnText(evn); }
};
}  // namespace

void PostEvnToUi(EvnData evn, std::function<IDateCenterEvnCallBack*()> sink) {
  auto pending = std::make_shared<PendingEvent>();
  pending->evn = evn;
  Post(THREAD_UI, [pending, sink] {
    IDateCenterEvnCallBack* target = sink();
    if (target == nullptr) return;
    EvnData evn = pending->evn;
    pending->evn.RParam = 0;  // ownership of a heap text passes to the receiver
    target->OnEvnBack(evn);
  });
}

}  // namespace dc
