#include "base/proto_thread.h"

ProtoThread::ProtoThread(ThreadId id, const char* name)
    : nbase::FrameworkThread(name), thread_id_(id) {}

ProtoThread::~ProtoThread() {
  // Stop here, while the hooks of this class still exist for the running thread.
  Stop(nbase::TimeDelta::FromMilliseconds(kWorkerStopTimeoutMs));
}

void ProtoThread::Init() {
  if (static_cast<int>(thread_id_) >= 0) nbase::ThreadManager::RegisterThread(thread_id_);
}

void ProtoThread::Cleanup() { nbase::ThreadManager::UnregisterThread(); }

int StartWorkerThreads(WorkerSlots& slots) {
  int running = 0;
  for (int i = 0; i < 3; ++i) {
    slots[i].reset(new ProtoThread(kWorkerThreads[i].id, kWorkerThreads[i].name));
    if (slots[i]->StartWithLoop(nbase::MessageLoop::kDefaultMessageLoop) &&
        slots[i]->WaitForStarted()) {
      ++running;
    }
  }
  return running;
}

int StopWorkerThreads(WorkerSlots& slots, int timeout_ms) {
  int abandoned = 0;
  for (int i = 0; i < 3; ++i) {
    if (!slots[i]) continue;
    if (!slots[i]->Stop(nbase::TimeDelta::FromMilliseconds(timeout_ms))) ++abandoned;
    slots[i].reset();
  }
  return abandoned;
}
