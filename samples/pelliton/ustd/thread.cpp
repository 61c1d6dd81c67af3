#include "ustd/thread.h"

#include <atomic>
#include <memory>

namespace ustd {
namespace detail {
namespace {

std::atomic<int> g_processor_override{0};
std::atomic<int> g_fail_after{-1};

DWORD WINAPI run_function(LPVOID param) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(param));
  if (*body) (*body)();
  return 0;
}

// CreateThread of a heap copy of the body, which the thread frees; null on failure.
HANDLE start_copy(const std::function<void()>& body, DWORD* id) {
  int left = g_fail_after.load();
  while (left >= 0) {
    if (g_fail_after.compare_exchange_weak(left, left - 1)) {
      if (left == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      break;
    }
  }
  auto* copy = new std::function<void()>(body);
  HANDLE h = CreateThread(nullptr, 0, run_function, copy, 0, id);
  if (!h) delete copy;
  return h;
}

}  // namespace

void set_processor_count_override(int count) { g_processor_override = count; }
void fail_thread_creation_after(int succeed) { g_fail_after = succeed; }

int default_worker_count() {
  int n = g_processor_override.load();
  if (n <= 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    n = static_cast<int>(info.dwNumberOfProcessors);
  }
  return n < 2 ? 2 : n;
}

MultiThread::~MultiThread() { stop(); }

bool MultiThread::begin(const std::function<void()>& body, int count) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_body = body;
  if (count == 0) count = default_worker_count();
  if (count < 1) return true;
  for (int i = 0; i < count; ++i) {
    DWORD id = 0;
    HANDLE h = start_copy(m_body, &id);
    if (!h) {
      // Leave nothing half-started: the owner makes the started bodies return, then we join.
      if (on_partial_failure) on_partial_failure(i);
      stop();
      return false;
    }
    m_threads.emplace_back(h, id);
  }
  return true;
}

void MultiThread::stop() {
  std::vector<std::pair<HANDLE, DWORD>> threads;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    threads.swap(m_threads);
  }
  for (auto& t : threads) {
    WaitForSingleObject(t.first, INFINITE);
    CloseHandle(t.first);
  }
}

int MultiThread::size() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return static_cast<int>(m_threads.size());
}

std::vector<uint32_t> MultiThread::ids() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::vector<uint32_t> out;
  for (auto& t : m_threads) out.push_back(t.second);
  return out;
}

}  // namespace detail

bool thread_start(Thread& thread, const std::function<void()>& body) {
  thread.body = body;
  thread.handle = detail::start_copy(thread.body, &thread.id);
  if (!thread.handle) thread.id = 0;
  return thread.handle != nullptr;
}

}  // namespace ustd
