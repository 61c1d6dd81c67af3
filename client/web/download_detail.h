// vyu::CDownloadDetail: the task list of the download page. Two groups ("downloading",
// "downloaded"), one entry per game, the buttons of each entry, and the road by which a download
// request becomes a task of the download manager: a guard against repeated requests, the task
// made and started on the Proto thread, the outcome handled on the UI thread. The tasks report
// through OnTaskProgress on their worker thread; the figures are made there under the list's
// mutex and posted to the UI thread as a copy of the entry.
//
// Threads: every control, the counters, the guard and the pending ids on the UI thread;
// StartTask on the Proto thread; OnTaskProgress on a task's worker. The entries live in a core
// shared with the tasks' callbacks, which hold it weakly: a task reporting after the list is
// gone finds nothing. Posted closures are bound to the list's weak flag. No callback runs under
// a lock of the manager or a task; the list's mutex comes before the manager's and a task's.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acc/acchosts.h"
#include "ui/box.h"
#include "ui/controls.h"

class CDownTask;
class CDownTaskMgr;

namespace vyu {

// One entry of the task list (copied by value into every closure that carries it).
struct DownloadItem {
  std::wstring name;
  std::wstring gameIdText;
  std::wstring groupFlag = L"0";         // "0" downloading, "1" downloaded
  std::wstring sizeText = L"-/-";
  std::wstring speedText = L"-Mb/s";
  std::wstring timeLeftText = L" 剩余:--:--:--";
  std::wstring filePath;
  int64_t lastSampleMs = 0;              // the sample clock's milliseconds at the last sample
  double progress = 0.0;
  uint64_t totalBytes = 0;
  int32_t state = 2;                     // 2 downloading, 3 paused, 4 finished
  int64_t progressPosts = 0;             // progress updates posted to the UI thread (one a second at most)
};

// Display texts of the progress figures.
std::wstring FormatDownloaded(uint64_t bytes);   // "%dK", "%.1fM", "%.1fG"
std::wstring FormatTotal(uint64_t bytes);        // "%.1fM", "%.2fG"
std::wstring FormatFileSize(uint64_t bytes);     // "%.2fM", "%.2fG" (the completion)
std::wstring FormatSpeed(double bytesPerSecond); // "%dKb/s", "%.1fMb/s"
std::wstring FormatTimeLeft(int64_t seconds);    // "剩余:%02d:%02d:%02d"
// Percent of downloaded in total, truncated; 0 for a total of 0.
int ProgressPercent(uint64_t total, uint64_t downloaded);
// The toast for a task that stopped with a failure, by the worker's message.
std::wstring FailureText(const std::string& message);
// The toast for a failed start, by its code (service codes and CDownTask's own).
std::wstring StartFailureText(int code);
// The task folder for a game: folder, else the configured one (empty: "<data root>download\"),
// with the game id appended after one backslash.
std::wstring TaskFolder(const std::wstring& folder, const std::wstring& configured, int gameId);

struct DownloadListCore;

class CDownloadDetail : public ui::VBox {
 public:
  // The manager is the data center's unless given; host may be null (no toasts, prompts).
  explicit CDownloadDetail(const AccHosts& hosts, CDownTaskMgr* mgr = nullptr);
  ~CDownloadDetail() override;

  // Builds the part from "qzf/download/downloaddetail.xml" into itself and binds its buttons;
  // the downloads of the last run come back (RestoreEntries).
  bool Build();
  // After a restart: the manager reads its task list back (when it lists nothing yet) and
  // every listed task gets its entry, unfinished ones paused, finished ones downloaded.
  void RestoreEntries();

  void InitAsGroup(int group);
  void ShowGroup(const std::wstring& name);
  void SwitchGroup(const std::wstring& name);
  void UpdateGroupCounts();
  void SetItemState(const std::wstring& idText, int32_t state, bool all);
  void AddItem(const std::wstring& name, const std::wstring& idText, const std::wstring& path);
  void UpdateItemControls(DownloadItem entry);
  bool OnItemClick(ui::EventArgs* args);
  void AddTaskGuarded(int explainId, int regionCode, int gameId, int areaId, const std::wstring& name,
                      const std::wstring& folder);
  // On the Proto thread: makes and starts the task, posts the outcome to the list (if it lives).
  static void StartTask(std::weak_ptr<nbase::WeakFlag> flag, CDownloadDetail* detail, int gameId, std::wstring name,
                        std::wstring folder, int explainId, int regionCode, int areaId, int versionId);
  void AddDownloadTask(bool ok, std::wstring idText, std::wstring path, int code, std::shared_ptr<CDownTask> task,
                       std::wstring name);
  // The task's report (its worker thread): progress samples, the completion, failures.
  void OnTaskProgress(unsigned int state, const std::string& message, uint64_t fileSize, int gameId,
                      const std::wstring& name);

  // Posted by a task's report: the completion (the entry moves to "downloaded") and a failure.
  void OnCompleted(const DownloadItem& entry, bool wasFinished);
  void OnFailed(const DownloadItem& entry, const std::wstring& text);

  // A copy of the entries (tests and the page).
  std::vector<DownloadItem> Items() const;
  const std::wstring& CurrentGroup() const { return m_currentGroup; }
  int DownloadingCount() const { return m_downloadingCount; }
  int DownloadedCount() const { return m_downloadedCount; }
  CDownTaskMgr* Manager() const { return m_mgr; }

  // Clocks (parameters for tests): whole seconds of the request guard; milliseconds of the
  // progress throttle and nanoseconds of the speed sample (both steady).
  void SetClocks(std::function<int64_t()> seconds, std::function<int64_t()> steadyMs,
                 std::function<int64_t()> steadyNs);
  // Delays: the guard's window (2 s), the throttle (1000 ms), hiding the ".td" (1000 ms).
  int64_t guard_seconds = 2;
  int64_t hide_state_delay_ms = 1000;
  // The workers report state 2 when a transfer starts; while it runs the list asks every task
  // for a sample this often (the throttle keeps one sample a second).
  int sample_interval_ms = 500;
  // Called with "todownload" clicks (the page shows its games).
  std::function<void()> on_to_download;

 private:
  ui::ListBox* List() const { return m_list; }
  void Toast(const std::wstring& text);
  void PostUi(std::function<void()> step, int64_t delay_ms = 0);
  void RemoveEntry(const std::wstring& idText, int group);
  void Resume(const std::shared_ptr<CDownTask>& task);
  void SampleAll();

  AccHosts m_hosts;
  CDownTaskMgr* m_mgr = nullptr;
  std::shared_ptr<DownloadListCore> m_core;
  ui::Box* m_none = nullptr;
  ui::ListBox* m_list = nullptr;
  ui::Button* m_downloadingBtn = nullptr;
  ui::Button* m_downloadedBtn = nullptr;
  int32_t m_downloadingCount = 0;
  int32_t m_downloadedCount = 0;
  std::wstring m_currentGroup = L"downloading";
  int64_t m_lastRequest = 0;
  std::vector<int32_t> m_pending;
  std::function<int64_t()> m_seconds;
};

}  // namespace vyu
