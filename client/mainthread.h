// MainThread: the UI thread object of Kestrun.exe, run on the process's first thread by the
// entry function. Its start hook brings up the workers, the skin archive and string table, the
// local data, the single-instance rule and the main window; its end hook takes them down.
//
// Thread-safety: built, run and destroyed on the process's first thread.
#pragma once
#include <windows.h>

#include "base/proto_thread.h"
#include "nbase/base.h"

class MainThread : public nbase::FrameworkThread {
 public:
  MainThread();
  ~MainThread() override;  // deletes workers still present

 protected:
  void Init() override;     // start hook: UI thread, before the loop runs
  void Cleanup() override;  // end hook: UI thread, after the loop ended

 private:
  // A visible main window of another instance is brought up and this process quits; else every
  // other process of this program is ended and the start-up tasks are posted.
  void CheckSingleInstance();

  WorkerSlots m_workers;  // Proto, Log, Engin
  ULONG_PTR m_kitGdiToken = 0;
  int m_instanceWaitMs = 100;  // the other instance's window must still be visible after this
  int m_workerStopMs = kWorkerStopTimeoutMs;
  // How long the end waits for profile writes still on their way (a store busy past the
  // platform's bound gets one more try in that time).
  int m_storeFlushMs = 10000;
};
