// Game downloads: CDownTask is one download (address from the service, size probe,
// preallocated data file, ".td" state file beside it); CDownTaskMgr lists the tasks and runs
// the transfer workers that fetch them over HTTPS.
//
// Usage (the download windows): on THREAD_PROTO make a task and Start it; on THREAD_UI
// SetCallback and CDownTaskMgr::AddTask, which wakes the workers; read GetProgress; Pause and
// Resume; RemoveTask(task, true) after a pause. The shutdown calls StopAll once.
//
// Transfer: workers (2 unless set) wait on the manager's condition variable and take a listed
// task whose stop flag is clear and that no other worker holds. A task is fetched in chunks
// (4 MiB unless set), one after another, with Range; the current index is the chunk's number.
// Bytes go into the preallocated data file at their offset. A resume (after a pause, a drop or
// a 5xx) continues from the downloaded count with Range and If-Range on the server's
// validator (ETag, else Last-Modified); a changed file or a server that ignores Range starts
// again from 0, never splicing two versions. States reported through the callback: 1 ready,
// 2 transferring, 4 complete (every byte received, the file of the total size, the state file
// saved), 5 address refused (401, 403, 404, 410; a fresh address is asked before each next
// try), 6 failed (three tries of one chunk without progress, or a failed write of the data or
// the state file). A pause reports nothing. A failed task keeps its stop flag set until the
// windows resume it.
//
// Records that survive a crash: the task list ("downtask.json") and each state file (".td")
// are written through the data-file writer (temporary file and rename, base/datafile_writer.h),
// so a crash or a full disk keeps the last good one. A listed task has both from the moment it
// is listed; a running transfer saves its state file before its resume point falls more than
// 4 MiB or 5 s behind the bytes on disk (parameters), and when it is paused. The state file
// never claims more than the data file holds. The readers check every member's type: a record
// that does not read is skipped, logged with its file name and moved aside as "<name>.bad",
// and the rest load.
//
// Threads: Start and Init block their caller (Proto thread) for the address requests and the
// probe; the other task calls may come from any thread. The task's lock guards its ids, name,
// path, address, sizes, speed sample, callback installation and streams; the flags and the
// status are atomics. Lock order: the manager's mutex, then one task's lock. Callbacks run on
// the thread that changes the state (a worker), without any lock held.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CDownTaskMgr;

class CDownTask {
 public:
  using Callback = std::function<void(unsigned int status, std::string message, uint64_t totalSize, int gameId)>;

  // Error codes of Start's out code besides the service's own: no room on the disk, folder or
  // file not made, unusable file name.
  static constexpr int kNoRoom = -2;
  static constexpr int kNoFile = -3;

  CDownTask(int gameId, std::wstring gameName);
  ~CDownTask();
  CDownTask(const CDownTask&) = delete;
  CDownTask& operator=(const CDownTask&) = delete;

  // Asks the service for the address, names the data file below folder (8-bit, GBK) after the
  // address's last path segment, probes the size and prepares the file. False with code set
  // (the service's code, -1 without a reply, kNoRoom, kNoFile) when any step fails.
  bool Start(const std::string& folder, int explainId, int regionCode, int gameId, int areaId, int gameVersionId,
             const std::wstring& gameName, std::wstring& path, int& code);
  // Deletes older files at path, takes the address (a fresh one when url is empty), probes the
  // size and extends the data file to it when the disk has room; status 1 on success.
  bool Init(const std::string& path, const std::string& url);
  // The service's code of a fresh address request (-1: none, or not asked outside status 0, 5, 6).
  int Fresh_Url(std::string& url);
  void Pause();                 // sets the stop flag and wakes the manager's workers
  void Resume();                // clears the stop flag and wakes the manager's workers
  void SetCallback(Callback callback);
  void GetProgress(uint64_t& total, uint64_t& downloaded);
  std::string GetPath();
  std::string GetUrl();
  int GetGameId();
  std::wstring GetName();
  unsigned int GetStatus() const { return m_status.load(); }
  // The speed sample of the download windows, under the task's lock.
  void GetSpeedSample(uint64_t& size, int64_t& timeNs);
  void SetSpeedSample(uint64_t size, int64_t timeNs);
  // Exchanges the status, formats the message (511 characters at most) and calls the callback.
  unsigned int SetStatus(unsigned int status, const char* format, ...);
  // Writes the ".td" state file (replacing it whole); false when it could not be written,
  // with errno telling why, and the previous state file then stays as it was.
  bool SaveState();
  // After a restart: the ids, name, sizes, validator and status from the state file beside
  // path (8-bit, as saved) and the address; false when the state file or the data file of
  // its size is missing, or when the state file does not read (it is then moved aside as
  // "<name>.td.bad" and logged). The task stays stopped (paused) until resumed.
  bool RestoreState(const std::string& path, const std::string& url);
  bool IsStopped() const { return m_stop.load(); }

  // Time-outs of the probe and the transfers, in seconds of the transfer settings' scale.
  static void SetProbeTimeout(int seconds);

 private:
  friend class CDownTaskMgr;
  friend class CDownWorker;

  std::atomic<CDownTaskMgr*> m_owner{nullptr};  // set by AddTask, read by Pause and Resume
  std::mutex m_lock;
  Callback m_callback;
  std::atomic<bool> m_stop{true};
  std::atomic<unsigned int> m_status{0};
  std::atomic<bool> m_deleteFiles{false};
  int m_explainId = 0;
  int m_regionCode = 0;
  int m_gameId = 0;
  int m_areaId = 0;
  int m_gameVersionId = 0;
  std::wstring m_gameName;
  std::string m_url;
  std::string m_path;
  uint64_t m_totalSize = 0;
  uint64_t m_downSize = 0;
  uint64_t m_sampleSize = 0;
  int64_t m_sampleTime = 0;
  std::atomic<int64_t> m_currentIndex{0};
  std::set<CURL*> m_handles;
  std::string m_validator;      // ETag or Last-Modified of the version being fetched
  bool m_busy = false;          // held by a worker (manager's mutex)
  int m_startError = 0;         // why Init failed (kNoRoom, kNoFile), 0 otherwise
};

class CDownTaskMgr {
 public:
  CDownTaskMgr() = default;
  ~CDownTaskMgr();

  // Lists the task (false for a listed path or game id); an empty pointer only wakes the
  // workers. Starts the workers on first use.
  bool AddTask(std::shared_ptr<CDownTask> task);
  // Unlists the task (optionally marking its files for deletion) and saves the task list.
  bool RemoveTask(std::shared_ptr<CDownTask> task, bool deleteFiles);
  std::shared_ptr<CDownTask> FindTask(int gameId);
  // Stops the workers (joined, list emptied), stops every task, saves every state file and
  // the task list. Called once at exit; a second call does no harm.
  void StopAll();
  // Writes the task list file (data folder "downtask.json", replacing it whole: an array of
  // rows, "[]" when no task is listed); the mutex is held by the caller. False when it could
  // not be written (the old list then stays).
  bool SaveTaskList();
  // After a restart: lists (stopped) the tasks of the task list file whose state read back;
  // returns how many. A list or a row that does not read is logged and the file moved aside
  // as "downtask.json.bad" before the rows that do read are listed again. A row whose task
  // does not restore (RestoreState false) is logged and left out of the list file too.
  int LoadTaskList();
  // Copies of the listed tasks.
  std::vector<std::shared_ptr<CDownTask>> Tasks();

  // Parameters: workers started (default 2), chunk size (default 4 MiB), task list file, and
  // how far a running transfer's saved state may fall behind (default 4 MiB and 5000 ms).
  void SetWorkerCount(int count);
  void SetChunkSize(int64_t bytes);
  void SetTaskListPath(const std::string& linuxPath);
  void SetStateSaveLimits(int64_t bytes, int64_t ms);
  int64_t ChunkSize() const { return m_chunkSize.load(); }
  int64_t StateSaveBytes() const { return m_stateSaveBytes.load(); }
  int64_t StateSaveMs() const { return m_stateSaveMs.load(); }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::atomic<bool> m_stop{false};
  std::string m_taskListPath;
  std::map<std::string, std::shared_ptr<CDownTask>> m_tasks;
  std::vector<std::thread*> m_threads;

 private:
  void WorkerLoop();
  std::wstring TaskListFile() const;  // the mutex is held by the caller
  int m_workerCount = 2;
  std::atomic<int64_t> m_chunkSize{4 << 20};
  std::atomic<int64_t> m_stateSaveBytes{4 << 20};
  std::atomic<int64_t> m_stateSaveMs{5000};
};

// A state file's members as read back. The state file and the task list keep their texts in
// UTF-8: the game name, and the data file path (the client's 8-bit paths are in the system
// ANSI code page, converted at that boundary).
struct StateRecord {
  std::string gameName;  // UTF-8 (an older client's: the ANSI code page)
  int gameId = 0, areaId = 0, explainId = 0, regionCode = 0, gameVersionId = 0;
  uint64_t total = 0, down = 0, index = 0;
  unsigned int status = 0;
  std::string validator;
};
// Reads a state file's text; false when it is not one (not a JSON object, a member of the
// wrong type or missing, a count that is not a decimal number, a total of 0).
bool ReadStateRecord(const std::string& text, StateRecord* out);
// An 8-bit path as the records keep it (UTF-8), and back (an older record's ANSI text as it is).
std::string StoredPathText(const std::string& ansiPath);
std::string PathOfStoredText(const std::string& text);
// Moves a record file that does not read aside as path + ".bad" and logs it (ERROR line with
// the reader's name and the file's path).
void SetAsideBadRecord(const std::wstring& path, const char* reader);

// libcurl header callback of the size probe: "Content-Length" in any letter case, blanks
// skipped, into the int64_t at user.
size_t OnContentLengthHeader(char* line, size_t size, size_t count, void* user);
// The data file name an address gives (last path segment before "?"), or "" when it is not a
// safe file name (empty, "." or "..", "\", ":" or control characters, a device name).
std::string DownloadFileName(const std::string& url);
