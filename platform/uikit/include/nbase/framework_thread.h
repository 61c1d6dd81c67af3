// Framework threads: a named thread that runs a message loop between a start hook and an end
// hook.
//
// The thread body (Run) builds the message loop, calls Init (the start hook) on the new
// thread, signals the start event, runs the loop until its quit is reached, then calls Cleanup
// (the end hook) and drops the loop. A subclass registers itself with ThreadManager from Init
// and unregisters from Cleanup, so nobody can post to it before its loop exists.
//
//   class Worker : public nbase::FrameworkThread {
//    public:
//     Worker() : FrameworkThread("Worker") {}
//    private:
//     void Init() override { nbase::ThreadManager::RegisterThread(7); }
//     void Cleanup() override { nbase::ThreadManager::UnregisterThread(); }
//   };
//   Worker w; w.Start(); w.WaitForStarted();  // now ThreadManager::PostTask(7, ...) works
//   ...
//   w.Stop();  // runs what is queued, then joins (at most the timeout)
//
// RunOnCurrentThreadWithLoop runs the same body on the calling thread (the UI thread: the
// process's first thread runs it and returns when the UI loop has quit).
//
// Stop and its time limit: Stop posts the quit behind the queued tasks and waits up to the
// timeout for the thread to end. Windows would then terminate the thread. Linux cannot kill one
// thread, so a thread still busy at the timeout is ABANDONED instead: its loop is shut down
// (posts return false, queued closures are destroyed), the thread is detached, Stop returns
// false and writes one line to stderr. The abandoned thread finishes its current task some time
// later and then exits without running Cleanup and without touching this object again (so it
// may be deleted right away). Its registration stays until this object is destroyed. A process
// that exits while a given-up thread is still in its task ends at once with the exit's status,
// before the exit destroys the objects that thread may still use, as if Windows had ended it.
//
// Thread-safety: Start, StartWithLoop, WaitForStarted, Stop and the destructor are called by the
// owning thread (not by the framework thread itself; Stop from the thread itself only posts the
// quit). Init and Cleanup run on the framework thread. IsRunning and thread_name may be called
// from any thread.
#pragma once
#include <memory>
#include <string>
#include "nbase/callback.h"
#include "nbase/message_loop.h"
#include "nbase/time.h"

namespace nbase {

class FrameworkThread : public SupportWeakCallback {
 public:
  static constexpr TimeDelta kDefaultStopTimeout = TimeDelta::FromMilliseconds(1000);

  explicit FrameworkThread(const char* name);
  ~FrameworkThread() override;  // Stop() with the default timeout if still running

  bool Start() { return StartWithLoop(MessageLoop::kDefaultMessageLoop); }
  bool StartWithLoop(MessageLoop::Type type);  // false: already started or no thread could be made
  bool WaitForStarted();                       // waits for the start event; false if never started
  void RunOnCurrentThreadWithLoop(MessageLoop::Type type);  // returns when the loop has ended
  // Quit behind the queued tasks and wait up to `timeout`. True: the thread ended (end hook ran).
  // False: still busy at the timeout and abandoned (see above). A thread not running: true.
  bool Stop(TimeDelta timeout = kDefaultStopTimeout);
  void StopSoon();  // posts the quit only

  bool IsRunning() const;  // between the start and the end of the thread body
  const std::string& thread_name() const { return name_; }
  MessageLoop::Type loop_type() const { return loop_type_; }
  // The loop's proxy while the loop exists (null before and after).
  std::shared_ptr<MessageLoopProxy> message_loop_proxy() const;
  // The loop itself; only for code running on this thread.
  MessageLoop* message_loop() const { return message_loop_; }
  // The clock the loop is built with (call before starting); null: the default loop clock.
  void SetTickClock(TickClock* clock) { clock_ = clock; }

  // The kit's per-thread record, kept by ThreadManager under its lock.
  int registered_id() const;
  bool quit_properly() const { return quit_properly_; }
  void set_quit_properly(bool value) { quit_properly_ = value; }  // end hook, this thread

  // Abandoned threads that have not yet returned from their stuck task (process-wide).
  static int AbandonedThreadsAlive();
  // Waits until none is left alive or the timeout passes; true when none is left (tests).
  static bool WaitForAbandonedThreads(TimeDelta timeout);

  struct Core;  // state shared with the running thread (defined in the implementation)

 protected:
  virtual void Run();      // the thread body described above
  virtual void Init() {}     // start hook, on this thread, before the loop runs
  virtual void Cleanup() {}  // end hook, on this thread, after the loop ended normally
  virtual void PreProcessMessage() {}  // not used by this kit's loops; kept for subclasses

 private:
  friend class ThreadManager;
  static void ThreadMain(std::shared_ptr<Core> core, FrameworkThread* self);

  std::string name_;
  MessageLoop::Type loop_type_ = MessageLoop::kDefaultMessageLoop;
  TickClock* clock_ = nullptr;
  MessageLoop* message_loop_ = nullptr;
  bool quit_properly_ = false;
  // Registration record, guarded by ThreadManager's lock.
  int registered_id_ = -1;
  int register_count_ = 0;
  std::shared_ptr<Core> core_;
};

}  // namespace nbase
