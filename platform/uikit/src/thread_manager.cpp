#include "nbase/thread_manager.h"

#include <map>
#include <mutex>

#include "thread_internal.h"

namespace nbase {

namespace {

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

std::map<int, FrameworkThread*>& Registry() {
  static std::map<int, FrameworkThread*> threads;
  return threads;
}

// The loop handle of the thread registered under `identifier`, taken under the registry lock.
std::shared_ptr<MessageLoopProxy> ProxyOf(int identifier) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto it = Registry().find(identifier);
  if (it == Registry().end()) return nullptr;
  return it->second->message_loop_proxy();
}

std::shared_ptr<MessageLoopProxy> CurrentProxy() {
  MessageLoop* loop = MessageLoop::current();
  return loop ? loop->message_loop_proxy() : nullptr;
}

}  // namespace

void internal::ForgetThread(FrameworkThread* thread) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  for (auto it = Registry().begin(); it != Registry().end();) {
    if (it->second == thread) {
      it = Registry().erase(it);
    } else {
      ++it;
    }
  }
}

int FrameworkThread::registered_id() const { return ThreadManager::QueryThreadId(this); }

bool ThreadManager::RegisterThread(int self_identifier) {
  if (self_identifier < 0) return false;
  FrameworkThread* self = internal::CurrentFrameworkThread();
  if (!self) return false;
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto it = Registry().find(self_identifier);
  if (it != Registry().end() && it->second != self) return false;
  if (self->register_count_ > 0 && self->registered_id_ != self_identifier) return false;
  Registry()[self_identifier] = self;
  self->registered_id_ = self_identifier;
  ++self->register_count_;
  return true;
}

bool ThreadManager::UnregisterThread() {
  FrameworkThread* self = internal::CurrentFrameworkThread();
  if (!self) return false;
  std::lock_guard<std::mutex> lock(RegistryLock());
  if (self->register_count_ <= 0) return false;
  if (--self->register_count_ == 0) {
    auto it = Registry().find(self->registered_id_);
    if (it != Registry().end() && it->second == self) Registry().erase(it);
    self->registered_id_ = -1;
  }
  return true;
}

int ThreadManager::QueryThreadId(const FrameworkThread* thread) {
  if (!thread) return -1;
  std::lock_guard<std::mutex> lock(RegistryLock());
  return thread->registered_id_;
}

FrameworkThread* ThreadManager::CurrentThread() { return internal::CurrentFrameworkThread(); }

int ThreadManager::GetCurrentThreadIdentifier() { return QueryThreadId(CurrentThread()); }

bool ThreadManager::IsRegistered(int identifier) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  return Registry().count(identifier) != 0;
}

bool ThreadManager::PostTask(int identifier, StdClosure task) {
  std::shared_ptr<MessageLoopProxy> proxy = ProxyOf(identifier);
  return proxy && proxy->PostTask(std::move(task));
}

bool ThreadManager::PostDelayedTask(int identifier, StdClosure task, TimeDelta delay) {
  std::shared_ptr<MessageLoopProxy> proxy = ProxyOf(identifier);
  return proxy && proxy->PostDelayedTask(std::move(task), delay);
}

bool ThreadManager::PostRepeatedTask(int identifier, const WeakCallback<StdClosure>& task,
                                     TimeDelta period, int times) {
  std::shared_ptr<MessageLoopProxy> proxy = ProxyOf(identifier);
  return proxy && proxy->PostRepeatedTask(task, period, times);
}

bool ThreadManager::PostTask(StdClosure task) {
  std::shared_ptr<MessageLoopProxy> proxy = CurrentProxy();
  return proxy && proxy->PostTask(std::move(task));
}

bool ThreadManager::PostDelayedTask(StdClosure task, TimeDelta delay) {
  std::shared_ptr<MessageLoopProxy> proxy = CurrentProxy();
  return proxy && proxy->PostDelayedTask(std::move(task), delay);
}

bool ThreadManager::PostQuit(int identifier) {
  std::shared_ptr<MessageLoopProxy> proxy = ProxyOf(identifier);
  return proxy && proxy->PostQuit();
}

}  // namespace nbase
