// ProtoThread: the client's worker thread (Proto, Log and Engin threads), and the order in which
// the UI thread starts and stops the three workers.
//
// A ProtoThread is a kit framework thread with the default message loop that registers itself
// under its ThreadId from its start hook and unregisters from its end hook. MainThread's start
// hook creates the three workers with StartWorkerThreads (strictly one after another, each
// registered before the next is made) and its end hook removes them with StopWorkerThreads.
//
// Thread-safety: StartWorkerThreads/StopWorkerThreads and the ProtoThread object's start, stop
// and destruction are used on the UI thread only. See thread_id.h for posting.
#pragma once
#include <memory>
#include "base/thread_id.h"
#include "nbase/base.h"

class ProtoThread : public nbase::FrameworkThread {
 public:
  ProtoThread(ThreadId id, const char* name);  // unstarted; a negative id never registers
  ~ProtoThread() override;

  ThreadId thread_id() const { return thread_id_; }

 protected:
  void Init() override;     // on the new thread: registers it under its id (id >= 0 only)
  void Cleanup() override;  // on the worker, after its loop ended normally: unregisters it

 private:
  const ThreadId thread_id_;
};

// The workers in start order, with their kit thread names.
struct WorkerThreadInfo {
  ThreadId id;
  const char* name;
};
inline constexpr WorkerThreadInfo kWorkerThreads[3] = {
    {THREAD_PROTO, "Proto Thread"},
    {THREAD_LOG, "Log Thread"},
    {THREAD_ENGIN, "Engin Thread"},
};

// How long the UI thread waits for each worker to end at exit before giving it up.
inline constexpr int kWorkerStopTimeoutMs = 1000;

typedef std::unique_ptr<ProtoThread> WorkerSlots[3];

// For Proto, Log, Engin in this order: create the worker (replacing an earlier occupant of its
// slot), start it with the default loop and wait without limit for its start event, so that it
// is registered before the next one is created. A worker whose thread cannot be created stays in
// its slot unstarted (posts to its id return false). Returns how many workers run.
int StartWorkerThreads(WorkerSlots& slots);

// For Proto, Log, Engin in this order: stop the worker (quit behind its queued tasks, wait up to
// `timeout_ms`), clear its slot and delete it. A worker still busy at the timeout is given up:
// Windows terminates it; here it is abandoned (detached, its end hook skipped, reported on
// stderr). Returns how many workers had to be given up.
int StopWorkerThreads(WorkerSlots& slots, int timeout_ms = kWorkerStopTimeoutMs);
