// Posting from the data center and the engine bridge to the client's named threads.
#pragma once
#include <cstdint>
#include <functional>

#include "base/thread_id.h"
#include "datacenter/evndata.h"

namespace dc {
// Queues the closure on the thread (the client's one set of ids, base/thread_id.h); false
// (closure dropped) when no such thread runs.
bool Post(ThreadId threadId, std::function<void()> task);
bool PostDelayed(ThreadId threadId, std::function<void()> task, int64_t delayMs);
// Posts evn to THREAD_UI as a task that reads the sink when it runs and calls OnEvnBack; an
// event whose task cannot be queued, or that finds no sink, has its heap text freed.
void PostEvnToUi(EvnData evn, std::function<IDateCenterEvnCallBack*()> sink);
}  // namespace dc
