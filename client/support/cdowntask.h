// CDownTaskMgr: the game download manager, built in place by the data center. Only its
// bookkeeping and StopAll exist so far.
#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CDownTask;

class CDownTaskMgr {
 public:
  // At exit on THREAD_UI: sets the stop flag, wakes and joins the workers; returns when done.
  void StopAll();

  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_bStop = false;
  std::string m_taskListPath;
  std::map<std::wstring, std::shared_ptr<CDownTask>> m_tasks;
  std::vector<std::thread> m_workers;
};
