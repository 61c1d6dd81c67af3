#include "support/cdowntask.h"

void CDownTaskMgr::StopAll() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
  }
  m_cond.notify_all();
  for (std::thread& worker : m_workers) {
    if (worker.joinable()) worker.join();
  }
  m_workers.clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tasks.clear();
}
