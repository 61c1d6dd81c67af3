#include "datacenter/threadpost.h"

#include <memory>
#include <string>

#include "base/thread_id.h"

namespace dc {

bool Post(int32_t threadId, std::function<void()> task) {
  return PostTask(static_cast<ThreadId>(threadId), task);
}

bool PostDelayed(int32_t threadId, std::function<void()> task, int64_t delayMs) {
  return PostDelayedTask(static_cast<ThreadId>(threadId), task, delayMs);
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
  Post(kThreadUi, [pending, sink] {
    IDateCenterEvnCallBack* target = sink();
    if (target == nullptr) return;
    EvnData evn = pending->evn;
    pending->evn.RParam = 0;  // ownership of a heap text passes to the receiver
    target->OnEvnBack(evn);
  });
}

}  // namespace dc
