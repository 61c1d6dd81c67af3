// The client's long-lived threads and how work is posted to them.
//
// Four threads, each with a message loop of the UI kit and registered in the kit's thread
// registry under a ThreadId:
//   THREAD_UI    the process's first thread (MainThread): every window, pane and control, all
//                data-center events, the UI manager's and the windows' delayed steps;
//   THREAD_PROTO "Proto Thread": the start-up task, the start of the helper program and the
//                service requests that windows must not make on the UI thread;
//   THREAD_LOG   "Log Thread": log statements posted as closures, and nothing else;
//   THREAD_ENGIN "Engin Thread": every call into the engine library.
// Besides them the settings store keeps a "Store Thread" of its own (CProfileWriter, not in the
// registry), which makes every profile write of the client, so that no other thread waits for a
// store's lock.
//
// Posting (any thread, including threads the client does not own):
//   PostTask(THREAD_ENGIN, [dc] { ... });                 // runs soon on the Engin thread
//   PostDelayedTask(THREAD_UI, wnd->ToWeakCallback(...), 2000);  // >= 2000 ms later
// A post returns false when no thread is registered under the id (before the worker started,
// after it stopped) or that thread's loop is quitting or gone; the closure is then destroyed
// unrun and nothing is logged. Callers ignore the result. Nobody waits for a posted task.
// A closure that calls into a window or pane is bound to it weakly (nbase::SupportWeakCallback),
// so it does nothing once the window is gone; it carries copies of the values it needs and raw
// pointers only to objects that live until the process ends.
#pragma once
#include <cstdint>
#include "nbase/base.h"

enum ThreadId : int32_t {  // signed 32-bit: a negative id means "not registered"
  THREAD_UI = 0,
  THREAD_PROTO = 1,
  THREAD_LOG = 2,
  THREAD_ENGIN = 3,
};

// Queues `closure` on the thread registered under `id`; true when queued.
bool PostTask(ThreadId id, const nbase::StdClosure& closure);
// The same, run no earlier than `delay_ms` milliseconds later (the kit's span: delay_ms * 1000 us).
bool PostDelayedTask(ThreadId id, const nbase::StdClosure& closure, int64_t delay_ms);
