// CProfileWriter: the client's profile writes (settings, game start paths, the flags and versions
// of its config files) made on a thread of their own, so that no caller, the UI thread above all,
// ever waits for a store's lock, the file system or another process. A write is queued and the
// call returns at once; the writer thread puts it in place with the platform's profile call.
//
//   CProfileWriter& w = CDataCenter::GetInstance()->m_clientConfig.Writer();
//   w.Write(file, L"Setting_Info", L"close_min", L"1");        // returns at once
//   std::wstring v;
//   if (!w.Pending(file, L"Setting_Info", L"close_min", &v)) ... // not pending: read the file
//
// Order: the writes of one file land in the order they were made; a file whose store is busy
// holds back only its own later writes (the platform bounds each try, so the writer moves on).
// Reads: until a write has landed, Pending() hands out its value, so a read made after a write
// sees it whether or not it is in the file yet (look at Pending() first, then read the file: a
// write leaves the queue only after it landed).
//
// Failures: a write whose file cannot be written at all (its folder missing, the file read-only,
// a bad name) is dropped with a warning in "log\umain.log", as the profile call itself would have
// dropped it. Any other failure (the store's lock busy past the platform's bound, a full disk) is
// tried again later, first after `retry_first_ms`, then after twice as long each time up to
// `retry_max_ms`; each try again is logged with its reason, and the writes of that file wait
// behind it, so that nothing is lost and nothing overtakes. WaitForWrites lets a caller that must
// see everything in place (the program's exit, tests) wait for it, with a bound; meanwhile the
// writer tries again without its pauses.
//
// Thread-safety: every operation may be called from any thread; the two pauses are set before the
// first write. The writer thread starts with the first write and lives as long as the object
// (the data center's lives until the process ends); the destructor lets it finish the write it
// is making and drops what is still queued.
#pragma once
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class CProfileWriter {
 public:
  // The call that puts one key in place (WritePrivateProfileStringW's arguments and result, the
  // reason of a failure in the thread's last error).
  using WriteCall = std::function<BOOL(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                       const wchar_t* file)>;

  CProfileWriter();  // writes through WritePrivateProfileStringW
  explicit CProfileWriter(WriteCall call);
  ~CProfileWriter();
  CProfileWriter(const CProfileWriter&) = delete;
  CProfileWriter& operator=(const CProfileWriter&) = delete;

  // Queues `key` = `value` in `section` of `file` (a Windows path); never waits on the store.
  void Write(const std::wstring& file, const std::wstring& section, const std::wstring& key,
             const std::wstring& value);
  // True, with the value of the last write of that key that has not landed yet (as a read of the
  // file will give it back: trimmed, one pair of quotes taken off), while there is one; false when
  // the file is to be read. Names compare without regard to case, as the profile calls compare
  // them.
  bool Pending(const std::wstring& file, const std::wstring& section, const std::wstring& key,
               std::wstring* value) const;
  // True while a write of `file` has not landed (nor been dropped).
  bool HasPending(const std::wstring& file) const;
  // How many writes have not landed (nor been dropped) yet.
  size_t PendingCount() const;
  // Waits up to timeout_ms until every write made before the call has landed or been dropped;
  // true when none is left. The writer tries again at once while someone waits.
  bool WaitForWrites(int timeout_ms);
  // Logs each write that has not landed (the program's end, after WaitForWrites gave up: the
  // writer keeps trying while the process lives). Returns how many there are.
  size_t LogPending() const;

  int retry_first_ms = 1000;   // first pause after a failed write of a file
  int retry_max_ms = 30000;    // the longest pause between two tries

 private:
  struct Entry {
    uint64_t id;
    std::wstring file, section, key, value;
    std::wstring fold;  // file, section and key folded: the key's name in m_keys
    int tries;          // failed tries so far
  };
  // The queued writes of one file, in the order made, and its pause after a failed try.
  struct FileQueue {
    std::deque<Entry> writes;
    std::chrono::steady_clock::time_point next;  // no try before then
    int delay_ms = 0;                            // the last pause (0: the last try did not fail)
  };
  // The writes of one key not landed yet: how many, and the value of the last one.
  struct KeyState {
    size_t count = 0;
    std::wstring value;
  };

  static std::wstring Fold(const std::wstring& file, const std::wstring& section, const std::wstring& key);
  static std::wstring FoldFile(const std::wstring& file);
  // True when a failure with this error is worth a later try (a busy store), false when the write
  // can never succeed as it stands.
  static bool WorthRetrying(DWORD error);
  void Run();  // the writer thread
  // The file whose first queued write is the oldest of those that may be tried now (m_mu held);
  // m_files.end() when none may, *wake then saying when to look again.
  std::map<std::wstring, FileQueue>::iterator NextReady(std::chrono::steady_clock::time_point now,
                                                        std::chrono::steady_clock::time_point* wake);
  void Landed(std::map<std::wstring, FileQueue>::iterator file);  // its first write leaves (m_mu held)

  WriteCall m_call;
  mutable std::mutex m_mu;
  std::condition_variable m_changed;        // a write queued, landed or dropped; a waiter came; the end
  std::map<std::wstring, FileQueue> m_files;  // by folded file name; only files with queued writes
  std::map<std::wstring, KeyState> m_keys;    // by Fold(); only keys with queued writes
  size_t m_count = 0;                         // queued writes
  uint64_t m_nextId = 1;
  int m_waiters = 0;  // callers in WaitForWrites
  bool m_stop = false;
  std::thread m_thread;  // started by the first Write
};
