// Posting from the data center and the engine bridge to the client's named threads.
#pragma once
#include <cstdint>
#include <functional>

#include "datacenter/evndata.h"

namespace dc {
// Thread ids of the client (the kit's thread registry).
enum : int32_t { kThreadUi = 0, kThreadProto = 1, kThreadLog = 2, kThreadEngin = 3 };
// Queues the closure on the thread; false (closure dropped) when no such thread runs.
bool Post(int32_t threadId, std::function<void()> task);
bool PostDelayed(int32_t threadId, std::function<void()> task, int64_t delayMs);
// Posts evn to THREAD_UI as a task that reads the sink when it runs and calls OnEvnBack; an
// event whose task cannot be queued, or that finds no sink, has its heap text freed.
void PostEvnToUi(EvnData evn, std::function<IDateCenterEvnCallBack*()> sink);
}  // namespace dc
