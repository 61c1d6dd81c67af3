// The thread registry: framework threads by integer id, and posting closures to them.
//
// A framework thread registers ITSELF, from its start hook (Init), under an id that the
// application chooses, and unregisters itself from its end hook (Cleanup). Any thread (including
// threads that are not framework threads) may post to a registered id at any time:
//
//   nbase::ThreadManager::PostTask(kUiThread, [] { ... });
//   nbase::ThreadManager::PostDelayedTask(kWorker, wnd->ToWeakCallback([wnd] { ... }),
//                                         nbase::TimeDelta::FromMilliseconds(2000));
//
// What happens to a posted closure:
//  - id not registered (never, not yet, or unregistered), or its loop has ended or is quitting:
//    the post returns false and the closure is destroyed unrun, on the posting thread, before
//    the call returns. Nothing is logged.
//  - otherwise it is queued and the post returns true. It runs on the target thread in its loop
//    (order rules: message_loop.h). If the target stops before a queued closure runs: immediate
//    closures queued before the stop still run; delayed ones not yet due are destroyed unrun on
//    the target thread; a thread abandoned by a timed-out Stop destroys nothing itself, its
//    queue is destroyed by the stopping thread.
//  Nobody waits for a posted task; a closure runs on exactly one thread, after the post returned.
//
// Thread-safety: one process-wide lock guards the map. RegisterThread/UnregisterThread are
// called on the framework thread being (un)registered; everything else from any thread. No
// closure runs or is destroyed under the lock.
#pragma once
#include "nbase/callback.h"
#include "nbase/framework_thread.h"
#include "nbase/message_loop.h"
#include "nbase/time.h"

namespace nbase {

class ThreadManager {
 public:
  // Registers the calling framework thread under `self_identifier`. False for a negative id,
  // for a thread that is not a framework thread, when another thread holds the id, or when this
  // thread is registered under another id. Registering again under the same id counts once more.
  static bool RegisterThread(int self_identifier);
  // Counts one registration of the calling thread down; at zero the id is free again and the
  // thread's recorded id becomes -1. False when the calling thread is not registered.
  static bool UnregisterThread();
  // The id `thread` is registered under, or -1.
  static int QueryThreadId(const FrameworkThread* thread);
  // The framework thread running the caller, or null (the kit never treats plain threads as its own).
  static FrameworkThread* CurrentThread();
  // The id of the calling thread, or -1.
  static int GetCurrentThreadIdentifier();
  static bool IsRegistered(int identifier);

  static bool PostTask(int identifier, StdClosure task);
  static bool PostDelayedTask(int identifier, StdClosure task, TimeDelta delay);
  // A cancellable timer on the thread `identifier` (rules: MessageLoopProxy::PostRepeatedTask).
  static bool PostRepeatedTask(int identifier, const WeakCallback<StdClosure>& task,
                               TimeDelta period, int times = MessageLoopProxy::kForever);
  // Posts to the calling thread's own loop (false when it has none).
  static bool PostTask(StdClosure task);
  static bool PostDelayedTask(StdClosure task, TimeDelta delay);
  // Queues the quit of the thread `identifier`'s loop behind its queued tasks.
  static bool PostQuit(int identifier);
};

}  // namespace nbase
