#include "support/profile_writer.h"

#include <pthread.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "base/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

const wchar_t kLog[] = L"log\\umain.log";
// The pause between tries while someone waits for the writes (the exit, a test).
constexpr int kHurriedRetryMs = 50;

std::wstring Upper(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

// Blanks around a name or a value do not count, as the profile calls trim them.
std::wstring Trimmed(const std::wstring& text) {
  const size_t b = text.find_first_not_of(L" \t\r");
  if (b == std::wstring::npos) return std::wstring();
  return text.substr(b, text.find_last_not_of(L" \t\r") - b + 1);
}

// The value as a read of the file gives it back once it is written: its line only, without the
// blanks around it, and without one pair of quotes around the whole.
std::wstring ReadBack(const std::wstring& value) {
  std::wstring v = Trimmed(value.substr(0, value.find(L'\n')));
  if (v.size() >= 2 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

CProfileWriter::CProfileWriter()
    : CProfileWriter([](const wchar_t* section, const wchar_t* key, const wchar_t* value, const wchar_t* file) {
        return WritePrivateProfileStringW(section, key, value, file);
      }) {}

CProfileWriter::CProfileWriter(WriteCall call) : m_call(std::move(call)) {}

CProfileWriter::~CProfileWriter() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

std::wstring CProfileWriter::FoldFile(const std::wstring& file) {
  std::wstring out = Upper(file);
  std::replace(out.begin(), out.end(), L'/', L'\\');
  return out;
}

std::wstring CProfileWriter::Fold(const std::wstring& file, const std::wstring& section, const std::wstring& key) {
  // NUL cannot occur in any of the three: it keeps "a" + "bc" apart from "ab" + "c".
  return FoldFile(file) + L'\0' + Upper(Trimmed(section)) + L'\0' + Upper(Trimmed(key));
}

bool CProfileWriter::WorthRetrying(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return false;
    default:
      return true;
  }
}

void CProfileWriter::Write(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                           const std::wstring& value) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_stop) return;
    Entry e{m_nextId++, file, section, key, value, Fold(file, section, key), 0};
    KeyState& k = m_keys[e.fold];
    ++k.count;
    k.value = ReadBack(value);
    m_files[FoldFile(file)].writes.push_back(std::move(e));
    ++m_count;
    if (!m_thread.joinable()) {
      m_thread = std::thread([this] { Run(); });
      pthread_setname_np(m_thread.native_handle(), "Store Thread");
    }
  }
  m_changed.notify_all();
}

bool CProfileWriter::Pending(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                             std::wstring* value) const {
  const std::wstring fold = Fold(file, section, key);
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_keys.find(fold);
  if (it == m_keys.end()) return false;
  if (value) *value = it->second.value;
  return true;
}

bool CProfileWriter::HasPending(const std::wstring& file) const {
  const std::wstring fold = FoldFile(file);
  std::lock_guard<std::mutex> lock(m_mu);
  return m_files.count(fold) != 0;
}

size_t CProfileWriter::PendingCount() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_count;
}

bool CProfileWriter::WaitForWrites(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  std::unique_lock<std::mutex> lock(m_mu);
  const uint64_t limit = m_nextId;
  // Every file's first write is its oldest: none older than the call means none left of it.
  auto done = [&] {
    for (const auto& [name, file] : m_files) {
      if (file.writes.front().id < limit) return false;
    }
    return true;
  };
  if (done()) return true;
  // No pause while someone waits: every file in its pause is tried again now.
  ++m_waiters;
  for (auto& [name, file] : m_files) file.next = Clock::now();
  m_changed.notify_all();
  const bool all = m_changed.wait_until(lock, deadline, done);
  --m_waiters;
  return all;
}

size_t CProfileWriter::LogPending() const {
  std::vector<Entry> left;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (const auto& [name, file] : m_files) left.insert(left.end(), file.writes.begin(), file.writes.end());
  }
  for (const Entry& e : left) {
    KLOG_ERROR(kLog) << L"CProfileWriter: " << e.file << L" [" << e.section << L"] " << e.key
                     << L" still not written after " << e.tries << L" tries";
  }
  return left.size();
}

std::map<std::wstring, CProfileWriter::FileQueue>::iterator CProfileWriter::NextReady(Clock::time_point now,
                                                                                     Clock::time_point* wake) {
  auto best = m_files.end();
  for (auto it = m_files.begin(); it != m_files.end(); ++it) {
    if (it->second.next > now) {
      *wake = std::min(*wake, it->second.next);
      continue;
    }
    if (best == m_files.end() || it->second.writes.front().id < best->second.writes.front().id) best = it;
  }
  return best;
}

void CProfileWriter::Landed(std::map<std::wstring, FileQueue>::iterator file) {
  Entry& e = file->second.writes.front();
  auto k = m_keys.find(e.fold);
  if (k != m_keys.end() && --k->second.count == 0) m_keys.erase(k);
  file->second.writes.pop_front();
  --m_count;
  if (file->second.writes.empty()) m_files.erase(file);
}

void CProfileWriter::Run() {
  std::unique_lock<std::mutex> lock(m_mu);
  while (!m_stop) {
    Clock::time_point wake = Clock::time_point::max();
    auto next = NextReady(Clock::now(), &wake);
    if (next == m_files.end()) {
      if (wake == Clock::time_point::max()) m_changed.wait(lock);
      else m_changed.wait_until(lock, wake);
      continue;
    }
    const std::wstring file_fold = next->first;
    const Entry job = next->second.writes.front();
    lock.unlock();
    SetLastError(ERROR_SUCCESS);
    const bool ok = m_call(job.section.c_str(), job.key.c_str(), job.value.c_str(), job.file.c_str()) != FALSE;
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    lock.lock();
    // Only this thread takes writes out of the queue: the file and its first write are still there.
    auto file = m_files.find(file_fold);
    const int tries = job.tries + 1;
    const bool retry = !ok && WorthRetrying(error);
    int pause_ms = 0;
    if (retry) {
      FileQueue& q = file->second;
      q.delay_ms = q.delay_ms == 0 ? retry_first_ms : std::min(q.delay_ms * 2, retry_max_ms);
      pause_ms = m_waiters > 0 ? kHurriedRetryMs : q.delay_ms;
      q.next = Clock::now() + std::chrono::milliseconds(pause_ms);
      q.writes.front().tries = tries;
    } else {
      file->second.delay_ms = 0;
      file->second.next = Clock::time_point();
      Landed(file);
    }
    lock.unlock();
    m_changed.notify_all();
    // Logged outside the lock: a reader on the UI thread never waits for the log file.
    if (retry) {
      KLOG_WARN(kLog) << L"CProfileWriter: " << job.file << L" [" << job.section << L"] " << job.key
                      << L" not written (error " << error << L"), trying again in " << pause_ms << L" ms";
    } else if (!ok) {
      KLOG_WARN(kLog) << L"CProfileWriter: " << job.file << L" [" << job.section << L"] " << job.key
                      << L" cannot be written (error " << error << L"), dropped";
    } else if (tries > 1) {
      KLOG_WARN(kLog) << L"CProfileWriter: " << job.file << L" [" << job.section << L"] " << job.key
                      << L" written at try " << tries;
    }
    lock.lock();
  }
}
