// CDownTaskMgr: the task list, its file, and the transfer workers.
#include <json/json.h>
#include <windows.h>
#include <win32/codepage.h>
#include <win32/paths.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/datafile_writer.h"
#include "base/logger.h"
#include "datacenter/cdbhelper.h"
#include "support/cdowntask.h"
#include "support/httptransfer.h"

namespace {

const wchar_t kMainLog[] = L"log\\umain.log";
constexpr int kTriesPerChunk = 3;
// A task list larger than this is not one (a row is a few hundred bytes).
constexpr size_t kMaxTaskListFile = 4 << 20;
constexpr int kTransferTimeoutSeconds = 60;  // no byte for this long ends a try

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HeaderValue(const std::string& line, const char* name, std::string* value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || Lower(line.substr(0, colon)) != name) return false;
  std::string v = line.substr(colon + 1);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t\r\n") + 1);
  *value = v;
  return true;
}

}  // namespace

// One worker's run of one task: a range request per chunk over one handle that is set up once,
// so its connection is kept; the response's head decides what its body is. Body bytes go to
// the data file at their offset with pwrite, without a lock; only the downloaded count is
// published under the task's lock.
class CDownWorker {
 public:
  enum class Mode { kUnknown, kRange, kWhole, kDiscard, kRestart };

  CDownWorker(CDownTaskMgr* mgr, std::shared_ptr<CDownTask> task) : m_mgr(mgr), m_task(std::move(task)) {}
  ~CDownWorker() {
    if (m_fd >= 0) close(m_fd);
  }
  void Run();

  // libcurl's receive buffer.
  static constexpr long kReceiveBuffer = 512L * 1024L;

 private:
  static size_t OnHeader(char* line, size_t size, size_t count, void* user);
  static size_t OnBody(char* data, size_t size, size_t count, void* user);
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  bool Stopping() const { return m_mgr->m_stop.load() || m_task->m_stop.load(); }
  bool OpenDataFile();
  void SetUpHandle(CURL* curl, const TransferSettings& settings, curl_slist** connectTo);
  void Fail(unsigned int status, const std::string& why);
  // Ends the run of a complete download: the file cut to its size, the state saved; the
  // reason when either failed, else "".
  std::string Complete();
  // Saves the state file at the bytes on disk now and notes that point; false, with the
  // reason in m_writeError, when it could not be written.
  bool SaveProgress();
  // Before `n` more bytes go to disk: saves the state when the point saved would otherwise
  // fall more than the manager's byte or time limit behind.
  bool KeepStateWithin(size_t n);

  CDownTaskMgr* m_mgr;
  std::shared_ptr<CDownTask> m_task;
  int m_fd = -1;                 // the data file, open for this run
  uint64_t m_fileSize = 0;       // the task's total size while this try's body is written
  // State of the current try.
  Mode m_mode = Mode::kUnknown;
  long m_status = 0;
  int64_t m_rangeStart = -1;
  int64_t m_wholeLength = -1;
  int64_t m_contentLength = -1;
  std::string m_etag, m_lastModified, m_sentValidator;
  int64_t m_offset = 0;      // where the next body byte goes
  int64_t m_expectedStart = 0;
  uint64_t m_progress = 0;   // bytes received for the file in this try
  bool m_writeFailed = false;
  std::string m_writeError;
  // The point the state file holds, and when it was written (steady clock).
  int64_t m_savedOffset = -1;
  int64_t m_savedAtMs = 0;
};

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool CDownWorker::SaveProgress() {
  int64_t offset;
  {
    std::lock_guard<std::mutex> lock(m_task->m_lock);
    offset = static_cast<int64_t>(m_task->m_downSize);
  }
  if (!m_task->SaveState()) {
    m_writeError = std::string("cannot write the state file: ") + std::strerror(errno);
    return false;
  }
  m_savedOffset = offset;
  m_savedAtMs = SteadyMs();
  return true;
}

bool CDownWorker::KeepStateWithin(size_t n) {
  const int64_t behind = m_offset + static_cast<int64_t>(n) - m_savedOffset;
  const bool tooFar = behind > m_mgr->StateSaveBytes();
  const bool tooLong = m_offset > m_savedOffset && SteadyMs() - m_savedAtMs >= m_mgr->StateSaveMs();
  return !(tooFar || tooLong) || SaveProgress();
}

size_t CDownWorker::OnHeader(char* line, size_t size, size_t count, void* user) {
  auto* w = static_cast<CDownWorker*>(user);
  std::string text(line, size * count);
  if (text.rfind("HTTP/", 0) == 0) {
    w->m_mode = CDownWorker::Mode::kUnknown;
    w->m_etag.clear();
    w->m_lastModified.clear();
    w->m_rangeStart = -1;
    w->m_wholeLength = -1;
    w->m_contentLength = -1;
    size_t sp = text.find(' ');
    w->m_status = sp == std::string::npos ? 0 : std::strtol(text.c_str() + sp + 1, nullptr, 10);
    return size * count;
  }
  std::string value;
  if (HeaderValue(text, "etag", &value)) w->m_etag = value;
  if (HeaderValue(text, "last-modified", &value)) w->m_lastModified = value;
  if (HeaderValue(text, "content-length", &value)) w->m_contentLength = std::strtoll(value.c_str(), nullptr, 10);
  if (HeaderValue(text, "content-range", &value) && value.rfind("bytes ", 0) == 0) {
    w->m_rangeStart = std::strtoll(value.c_str() + 6, nullptr, 10);
    size_t slash = value.find('/');
    if (slash != std::string::npos && value[slash + 1] != '*') w->m_wholeLength = std::strtoll(value.c_str() + slash + 1, nullptr, 10);
  }
  if (text == "\r\n" || text == "\n") {
    // End of a head: decide what the body is.
    std::string validator = !w->m_etag.empty() ? w->m_etag : w->m_lastModified;
    if (w->m_status == 206) {
      bool sameVersion = w->m_sentValidator.empty() || validator.empty() || validator == w->m_sentValidator;
      if (!sameVersion) {
        w->m_mode = Mode::kRestart;  // a 206 of another version must not be spliced in
      } else if (w->m_rangeStart == w->m_expectedStart) {
        w->m_mode = Mode::kRange;
        w->m_offset = w->m_rangeStart;
      } else {
        w->m_mode = Mode::kDiscard;
      }
    } else if (w->m_status == 200) {
      // The whole file: Range ignored, or the file changed (If-Range). Start again from 0.
      w->m_mode = Mode::kWhole;
      w->m_offset = 0;
      std::lock_guard<std::mutex> lock(w->m_task->m_lock);
      w->m_task->m_downSize = 0;
      w->m_task->m_currentIndex = 0;
      w->m_task->m_validator = validator;
      if (w->m_contentLength > 0) w->m_task->m_totalSize = static_cast<uint64_t>(w->m_contentLength);
      w->m_fileSize = w->m_task->m_totalSize;
      w->m_savedOffset = 0;  // the bytes from 0 on are the ones the next save counts
    } else if (w->m_status >= 300 && w->m_status < 400) {
      w->m_mode = Mode::kUnknown;  // a redirect: the next head decides
    } else {
      w->m_mode = Mode::kDiscard;
    }
  }
  return size * count;
}

size_t CDownWorker::OnBody(char* data, size_t size, size_t count, void* user) {
  auto* w = static_cast<CDownWorker*>(user);
  const size_t n = size * count;
  if (w->Stopping()) return 0;  // a pause or a stop ends the transfer
  if (w->m_mode == Mode::kRestart) return 0;
  if (w->m_mode != Mode::kRange && w->m_mode != Mode::kWhole) return n;
  if (static_cast<uint64_t>(w->m_offset) + n > w->m_fileSize) {
    w->m_writeFailed = true;
    w->m_writeError = "more bytes than the file's size";
    return 0;
  }
  // The resume point on disk stays close behind: a crash loses at most the save limits.
  if (!w->KeepStateWithin(n)) {
    w->m_writeFailed = true;
    return 0;
  }
  // Written straight from libcurl's buffer while it is still in the cache (gathering into a
  // larger block first costs a second copy that reaches memory), at its offset, without a lock.
  size_t done = 0;
  while (done < n) {
    ssize_t put = pwrite(w->m_fd, data + done, n - done, w->m_offset + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      w->m_writeFailed = true;
      w->m_writeError = put < 0 ? std::strerror(errno) : "nothing written";
      break;
    }
    done += static_cast<size_t>(put);
  }
  w->m_offset += static_cast<int64_t>(done);
  w->m_progress += done;
  {
    // The downloaded count is the contiguous prefix on disk; the windows read it for progress.
    std::lock_guard<std::mutex> lock(w->m_task->m_lock);
    w->m_task->m_downSize = static_cast<uint64_t>(w->m_offset);
    w->m_task->m_currentIndex = w->m_offset / std::max<int64_t>(1, w->m_mgr->ChunkSize());
  }
  return w->m_writeFailed ? 0 : n;
}

int CDownWorker::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<CDownWorker*>(user);
  if (w->Stopping()) return 1;
  // A transfer that stalls after some bytes still saves them within the time limit.
  if ((w->m_mode == Mode::kRange || w->m_mode == Mode::kWhole) && !w->KeepStateWithin(0)) {
    w->m_writeFailed = true;
    return 1;
  }
  return 0;
}

bool CDownWorker::OpenDataFile() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m_task->m_lock);
    path = win32::MapPathA(m_task->m_path);
  }
  m_fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  return m_fd >= 0;
}

// The options every request of the run shares: verified TLS, the CA file, the connect-to list,
// https only, the callbacks and time-outs. The handle is kept across requests, so its
// connection is too.
void CDownWorker::SetUpHandle(CURL* curl, const TransferSettings& settings, curl_slist** connectTo) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
  for (const std::string& entry : settings.connectTo) *connectTo = curl_slist_append(*connectTo, entry.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, *connectTo);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kTransferTimeoutSeconds) * settings.msPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, kTransferTimeoutSeconds * settings.msPerSecond / 1000));
}

void CDownWorker::Fail(unsigned int status, const std::string& why) {
  m_task->m_stop.exchange(true);
  KLOG_ERROR(kMainLog) << "CDownTask transfer of game " << m_task->GetGameId() << " failed (" << status << "): " << why;
  m_task->m_status.exchange(status);
  // The last good state file stays when this one cannot be written (a full disk).
  if (!m_task->SaveState()) KLOG_ERROR(kMainLog) << "CDownTask state file kept as it was: " << std::strerror(errno);
  m_task->SetStatus(status, "%s", why.c_str());
}

std::string CDownWorker::Complete() {
  {
    std::lock_guard<std::mutex> lock(m_task->m_lock);
    // The file is exactly the total size (a replaced, shorter version leaves no tail).
    if (ftruncate(m_fd, static_cast<off_t>(m_task->m_totalSize)) != 0) {
      return std::string("the data file cannot be set to its size: ") + std::strerror(errno);
    }
  }
  close(m_fd);
  m_fd = -1;
  const unsigned int before = m_task->m_status.exchange(4);  // the state file records the completion
  if (!m_task->SaveState()) {
    const std::string why = std::string("write failed: cannot write the state file: ") + std::strerror(errno);
    m_task->m_status.exchange(before);
    return why;
  }
  m_task->SetStatus(4, "");
  return std::string();
}

void CDownWorker::Run() {
  CDownTask& t = *m_task;
  if (!OpenDataFile()) {
    Fail(6, std::string("cannot open the data file: ") + std::strerror(errno));
    return;
  }
  t.m_status.exchange(2);
  // The state file exists while the transfer runs, from its first byte on.
  if (!SaveProgress()) {
    Fail(6, "write failed: " + m_writeError);
    return;
  }
  t.SetStatus(2, "");
  CURL* curl = curl_easy_init();
  {
    std::lock_guard<std::mutex> lock(t.m_lock);
    t.m_handles.insert(curl);
  }
  curl_slist* connectTo = nullptr;
  SetUpHandle(curl, GetTransferSettings(), &connectTo);
  int tries = 0;
  bool done = false;
  while (!Stopping()) {
    uint64_t total, down;
    std::string url;
    {
      std::lock_guard<std::mutex> lock(t.m_lock);
      total = t.m_totalSize;
      down = t.m_downSize;
      url = t.m_url;
      m_sentValidator = t.m_validator;
    }
    if (total > 0 && down >= total) {
      done = true;
      break;
    }
    const int64_t chunk = m_mgr->ChunkSize();
    const int64_t index = static_cast<int64_t>(down) / chunk;
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(total), (index + 1) * chunk) - 1;
    t.m_currentIndex = index;
    m_expectedStart = static_cast<int64_t>(down);
    m_offset = static_cast<int64_t>(down);
    m_fileSize = total;
    m_mode = Mode::kUnknown;
    m_status = 0;
    m_progress = 0;
    m_writeFailed = false;

    curl_slist* headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    std::string range = std::to_string(down) + "-" + std::to_string(last);
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (!m_sentValidator.empty()) {
      std::string ifRange = "If-Range: " + m_sentValidator;
      headers = curl_slist_append(headers, ifRange.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (m_writeFailed) {
      Fail(6, "write failed: " + m_writeError);
      break;
    }
    if (Stopping()) break;  // paused or stopped: nothing reported
    if (m_mode == Mode::kRestart) {
      // The file changed between ranges: start again from 0 on the new version.
      std::lock_guard<std::mutex> lock(t.m_lock);
      t.m_downSize = 0;
      t.m_currentIndex = 0;
      t.m_validator.clear();
      m_savedOffset = 0;
      continue;
    }
    const long status = m_status;
    if (status == 401 || status == 403 || status == 404 || status == 410) {
      if (++tries >= kTriesPerChunk) {
        Fail(5, "address refused with status " + std::to_string(status));
        break;
      }
      // A fresh address before the next try.
      t.m_status.exchange(5);
      std::string fresh;
      if (t.Fresh_Url(fresh) == 0 && !fresh.empty()) {
        std::lock_guard<std::mutex> lock(t.m_lock);
        t.m_url = fresh;
      }
      t.m_status.exchange(2);
      continue;
    }
    const bool good = rc == CURLE_OK && (status == 200 || status == 206) && m_mode != Mode::kDiscard;
    if (good) {
      tries = 0;
      continue;
    }
    if (m_progress > 0) {
      tries = 0;  // a drop after progress: resume where it stopped
      continue;
    }
    const std::string why = rc != CURLE_OK ? curl_easy_strerror(rc) : "status " + std::to_string(status);
    if (++tries >= kTriesPerChunk) {
      Fail(6, "chunk " + std::to_string(index) + " failed: " + why);
      break;
    }
    KLOG_WARN(kMainLog) << "CDownTask transfer of game " << t.GetGameId() << ": chunk " << index << " try " << tries
                        << " failed: " << why;
  }
  {
    std::lock_guard<std::mutex> lock(t.m_lock);
    t.m_handles.erase(curl);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(connectTo);
  if (done) {
    const std::string why = Complete();
    if (!why.empty()) Fail(6, why);
  } else if (t.m_stop.load() && t.m_status.load() == 2 && !m_mgr->m_stop.load()) {
    // Paused: the state file holds the point the resume starts from. (A stop of the manager
    // saves every task itself.)
    if (!SaveProgress()) Fail(6, "write failed: " + m_writeError);
  }
}

// ---------------------------------------------------------------------------------------------
// CDownTaskMgr

CDownTaskMgr::~CDownTaskMgr() {
  m_stop.exchange(true);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_all();
  }
  for (std::thread* t : m_threads) {
    if (t->joinable()) t->join();
    delete t;
  }
}

void CDownTaskMgr::SetWorkerCount(int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_workerCount = std::max(1, count);
}

void CDownTaskMgr::SetChunkSize(int64_t bytes) { m_chunkSize = std::max<int64_t>(1, bytes); }

void CDownTaskMgr::SetTaskListPath(const std::string& linuxPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_taskListPath = linuxPath;
}

void CDownTaskMgr::SetStateSaveLimits(int64_t bytes, int64_t ms) {
  m_stateSaveBytes = std::max<int64_t>(1, bytes);
  m_stateSaveMs = std::max<int64_t>(0, ms);
}

bool CDownTaskMgr::AddTask(std::shared_ptr<CDownTask> task) {
  if (!task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_all();
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = task->GetPath();
    if (m_tasks.count(key)) return false;
    const int gameId = task->GetGameId();
    for (auto& [path, listed] : m_tasks) {
      if (listed->GetGameId() == gameId) return false;
    }
    task->m_owner.store(this);
    m_tasks.emplace(key, task);
    // Listed means kept across a crash: its state file and the list are on disk now.
    if (!task->SaveState()) KLOG_ERROR(kMainLog) << "CDownTaskMgr::AddTask  state file not written: " << std::strerror(errno);
    SaveTaskList();
    if (m_threads.empty() && !m_stop.load()) {
      for (int i = 0; i < m_workerCount; ++i) m_threads.push_back(new std::thread([this] { WorkerLoop(); }));
    }
    m_cond.notify_all();
  }
  return true;
}

bool CDownTaskMgr::RemoveTask(std::shared_ptr<CDownTask> task, bool deleteFiles) {
  if (!task) return true;
  if (deleteFiles) task->m_deleteFiles.store(true);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tasks.erase(task->GetPath());
  SaveTaskList();
  return true;
}

std::shared_ptr<CDownTask> CDownTaskMgr::FindTask(int gameId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& [path, task] : m_tasks) {
    if (task->GetGameId() == gameId) return task;
  }
  return nullptr;
}

void CDownTaskMgr::StopAll() {
  m_stop.exchange(true);
  std::vector<std::thread*> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_all();
    threads.swap(m_threads);  // a second call finds none to join or delete
  }
  for (std::thread* t : threads) {
    if (t->joinable()) t->join();
    delete t;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& [path, listed] : m_tasks) {
    std::shared_ptr<CDownTask> task = listed;
    task->m_stop.exchange(true);
    if (!task->SaveState()) KLOG_ERROR(kMainLog) << "CDownTaskMgr::StopAll  state file kept as it was: " << std::strerror(errno);
    std::lock_guard<std::mutex> taskLock(task->m_lock);
    for (CURL* handle : task->m_handles) curl_easy_cleanup(handle);
    task->m_handles.clear();
  }
  SaveTaskList();
}

std::wstring CDownTaskMgr::TaskListFile() const {
  return m_taskListPath.empty() ? CDBHelper::GetDataFolder() + L"downtask.json" : win32::ToWindowsPath(m_taskListPath);
}

bool CDownTaskMgr::SaveTaskList() {
  Json::Value list(Json::arrayValue);  // "[]" while no task is listed, never null
  for (auto& [path, task] : m_tasks) {
    Json::Value entry;
    entry["path"] = StoredPathText(path);
    entry["url"] = task->GetUrl();
    list.append(entry);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  if (WriteFileReplacing(TaskListFile(), Json::writeString(writer, list) + "\n\n")) return true;
  KLOG_ERROR(kMainLog) << "CDownTaskMgr::SaveTaskList  list kept as it was: " << std::strerror(errno);
  return false;
}

int CDownTaskMgr::LoadTaskList() {
  std::wstring source;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    source = TaskListFile();
  }
  std::ifstream in(win32::MapPath(source), std::ios::binary);
  if (!in.is_open()) return 0;
  std::string text(kMaxTaskListFile + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  in.close();
  Json::Value list;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool bad = text.size() > kMaxTaskListFile ||
             !reader->parse(text.data(), text.data() + text.size(), &list, &errors) ||
             !(list.isArray() || list.isNull());
  // The rows that read: an object with a non-empty path and an address, both texts.
  std::vector<std::pair<std::string, std::string>> rows;
  if (!bad) {
    for (const Json::Value& entry : list) {
      const bool good = entry.isObject() && entry["path"].isString() && !entry["path"].asString().empty() &&
                        entry["url"].isString();
      if (good) rows.emplace_back(PathOfStoredText(entry["path"].asString()), entry["url"].asString());
      bad = bad || !good;
    }
  }
  // Aside before the rows are listed again: listing rewrites the list with the good rows only.
  if (bad) SetAsideBadRecord(source, "CDownTaskMgr::LoadTaskList");
  int restored = 0;
  bool dropped = false;
  for (const auto& [path, url] : rows) {
    auto task = std::make_shared<CDownTask>(0, L"");
    if (task->RestoreState(path, url) && AddTask(task)) {
      ++restored;
      continue;
    }
    // Not resumable (its state file missing or refused, its data file gone or of another
    // size) or listed twice: it leaves the list, so the list names what the windows show.
    KLOG_ERROR(kMainLog) << "CDownTaskMgr::LoadTaskList  dropped " << win32::AnsiToWide(path)
                         << ": no state and data file to resume from";
    dropped = true;
  }
  if (dropped) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SaveTaskList();
  }
  return restored;
}

std::vector<std::shared_ptr<CDownTask>> CDownTaskMgr::Tasks() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::shared_ptr<CDownTask>> out;
  for (auto& [path, task] : m_tasks) out.push_back(task);
  return out;
}

void CDownTaskMgr::WorkerLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop.load()) {
    std::shared_ptr<CDownTask> next;
    for (auto& [path, task] : m_tasks) {
      if (!task->m_busy && !task->m_stop.load() && task->m_status.load() != 4) {
        next = task;
        break;
      }
    }
    if (!next) {
      m_cond.wait(lock);
      continue;
    }
    next->m_busy = true;
    lock.unlock();
    CDownWorker(this, next).Run();
    lock.lock();
    next->m_busy = false;
  }
}
