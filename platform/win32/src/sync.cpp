// Events, mutexes and waits over futexes; named events shared through mapped files under the
// machine root; the single-instance flag as an flock that ends with its process.
#include "win32/sync.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/error.h"
#include "win32/paths.h"
#include "win32/store_lock.h"

namespace win32 {
namespace {

// ---- Futex helpers (shared flavour, so a word in a mapped file works across processes) ----

// Waits while *word == expected, at most timeout_ms (INFINITE: no limit). Returns on a wake-up,
// a change, a signal or the time-out; the caller re-checks its condition.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, DWORD timeout_ms) {
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (timeout_ms != INFINITE) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    tsp = &ts;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, tsp, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Time left until a deadline (INFINITE stays INFINITE).
class Deadline {
 public:
  explicit Deadline(DWORD timeout_ms)
      : infinite_(timeout_ms == INFINITE), end_(NowMs() + (infinite_ ? 0 : timeout_ms)) {}
  DWORD Remaining() const {
    if (infinite_) return INFINITE;
    uint64_t now = NowMs();
    return now >= end_ ? 0 : static_cast<DWORD>(end_ - now);
  }

 private:
  bool infinite_;
  uint64_t end_;
};

// Bumped by every in-process change that may signal an object; multi-object waits sleep on it.
std::atomic<uint32_t> g_wait_sequence{0};

// ---- Named objects ----

constexpr uint32_t kEventTag = 0x544E5645;  // "EVNT"
constexpr size_t kObjectFileSize = 4096;

struct SharedEventPage {
  std::atomic<uint32_t> tag;
  std::atomic<uint32_t> manual_reset;
  std::atomic<uint32_t> state;  // 1 signalled, 0 not; the futex word
};
static_assert(sizeof(SharedEventPage) <= kObjectFileSize);

// File name of a named object: the UTF-8 name with every byte outside [A-Za-z0-9._-]
// written as %XX, so "Global\x" and "a/b" stay one file. Object names are case-sensitive.
std::string ObjectFileName(const std::wstring& name) {
  std::string utf8 = WideToUtf8Path(name);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  return out;
}

// The private folder of the machine's named objects of one kind (the user's alone); empty when
// it cannot be made.
std::string KernelDir(const char* sub) { return PrivateMachineFolder(sub); }

// An object file of this account's opened for reading and writing, made 0600 when missing (one
// an older run left with wider bits loses them); -1 with errno set otherwise.
int OpenObjectFile(const std::string& path, bool create) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  if (st.st_mode & 077) fchmod(fd, 0600);
  return fd;
}

// Open-file-description locks on single bytes of an object file: byte 0 is held shared by
// every handle of the object (its life), byte 1 exclusively while a handle is being created
// or opened (so creation, re-initialisation and opening never interleave). Only processes of
// this account can open the file, and they hold byte 1 for a few system calls; one stopped in
// between (Ctrl-Z) must not stall the others for good, so a waiting take gives up after the
// stores' bound (StoreLockTimeoutMs), errno ETIMEDOUT.
bool OfdLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  Deadline deadline(wait ? StoreLockTimeoutMs() : 0);
  for (useconds_t pause_us = 100;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return false;
    const DWORD left = deadline.Remaining();
    if (left == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    usleep(static_cast<useconds_t>(std::min<uint64_t>(pause_us, uint64_t{left} * 1000)));
    pause_us = std::min<useconds_t>(pause_us * 2, 10000);
  }
}

// The error of an object call whose lock take failed.
DWORD LockError() { return errno == ETIMEDOUT ? ERROR_TIMEOUT : ERROR_ACCESS_DENIED; }

// ---- Event ----

class Event : public WaitableObject {
 public:
  // Unnamed (or named within nothing): the state lives in this object.
  Event(bool manual_reset, bool initial) : page_(&local_) {
    local_.tag = kEventTag;
    local_.manual_reset = manual_reset ? 1 : 0;
    local_.state = initial ? 1 : 0;
  }
  // Named: the state lives in the mapped object file; fd holds the shared life lock.
  Event(int fd, SharedEventPage* page) : fd_(fd), page_(page) {}
  ~Event() override {
    if (page_ != &local_) munmap(page_, kObjectFileSize);
    if (fd_ >= 0) close(fd_);
  }

  bool TryAcquire() override {
    if (page_->manual_reset.load()) return page_->state.load() == 1;
    uint32_t expected = 1;
    return page_->state.compare_exchange_strong(expected, 0);
  }
  bool ChangesFromOutside() const override { return fd_ >= 0; }
  DWORD Wait(DWORD timeout_ms) override {
    Deadline deadline(timeout_ms);
    for (;;) {
      if (TryAcquire()) return WAIT_OBJECT_0;
      DWORD left = deadline.Remaining();
      if (left == 0) return WAIT_TIMEOUT;
      FutexWait(&page_->state, 0, left);
    }
  }
  void Set() {
    page_->state.store(1);
    FutexWakeAll(&page_->state);
    NotifyWaiters();
  }
  void Reset() { page_->state.store(0); }

 private:
  int fd_ = -1;
  SharedEventPage local_;
  SharedEventPage* page_;
};

enum class OpenMode { kCreate, kOpenExisting };

// Creates or opens the named event's file. On success *existed says whether the object was
// alive already. Null with the last error set on failure.
std::shared_ptr<Event> OpenNamedEvent(const std::wstring& name, OpenMode mode, bool manual_reset,
                                      bool initial, bool* existed) {
  std::string dir = KernelDir("objects");
  std::string path = dir + "/" + ObjectFileName(name);
  if (dir.empty()) {
    SetLastError(mode == OpenMode::kCreate ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  int fd = OpenObjectFile(path, mode == OpenMode::kCreate);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto fail = [&](DWORD error) -> std::shared_ptr<Event> {
    close(fd);  // drops every lock of this open file description
    SetLastError(error);
    return nullptr;
  };
  if (!OfdLock(fd, F_WRLCK, 1, true)) return fail(LockError());
  // Nobody holds the life lock: the object is not alive (never made, or every holder gone).
  bool alive = !OfdLock(fd, F_WRLCK, 0, false);
  if (!alive) {
    if (mode == OpenMode::kOpenExisting) return fail(ERROR_FILE_NOT_FOUND);
    if (ftruncate(fd, kObjectFileSize) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  void* map = mmap(nullptr, kObjectFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY);
  auto* page = static_cast<SharedEventPage*>(map);
  if (!alive) {
    page->tag.store(0);
    page->manual_reset.store(manual_reset ? 1 : 0);
    page->state.store(initial ? 1 : 0);
    page->tag.store(kEventTag);
  } else if (page->tag.load() != kEventTag) {
    munmap(map, kObjectFileSize);
    return fail(ERROR_INVALID_HANDLE);  // the name belongs to another kind of object
  }
  // Turn (or take) the life lock into a shared one, then let the next creator or opener in.
  if (!OfdLock(fd, F_RDLCK, 0, true)) {
    const DWORD error = LockError();
    munmap(map, kObjectFileSize);
    return fail(error);
  }
  struct flock unlock = {};
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  unlock.l_start = 1;
  unlock.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &unlock);
  *existed = alive;
  return std::make_shared<Event>(fd, page);
}

// ---- Mutex (within this process) ----

class Mutex : public WaitableObject {
 public:
  bool TryAcquire() override {
    std::lock_guard<std::mutex> guard(lock_);
    std::thread::id me = std::this_thread::get_id();
    if (count_ == 0) {
      owner_ = me;
      count_ = 1;
      return true;
    }
    if (owner_ == me) {
      ++count_;
      return true;
    }
    return false;
  }
  bool Release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
      if (--count_ == 0) owner_ = std::thread::id();
    }
    NotifyWaiters();
    return true;
  }

 private:
  std::mutex lock_;
  std::thread::id owner_;
  uint32_t count_ = 0;
};

std::mutex g_names_lock;
std::map<std::wstring, std::weak_ptr<Mutex>>& MutexNames() {
  static auto* names = new std::map<std::wstring, std::weak_ptr<Mutex>>;
  return *names;
}

std::wstring Widen(LPCSTR text) { return text ? Utf8ToWidePath(text) : std::wstring(); }

}  // namespace

DWORD WaitableObject::Wait(DWORD timeout_ms) {
  Deadline deadline(timeout_ms);
  for (;;) {
    uint32_t seen = g_wait_sequence.load();
    if (TryAcquire()) return WAIT_OBJECT_0;
    DWORD left = deadline.Remaining();
    if (left == 0) return WAIT_TIMEOUT;
    if (ChangesFromOutside() && (left == INFINITE || left > 2)) left = 2;
    FutexWait(&g_wait_sequence, seen, left);
  }
}

void NotifyWaiters() {
  g_wait_sequence.fetch_add(1);
  FutexWakeAll(&g_wait_sequence);
}

bool TestAndSetSharedSectionFlag(const char* section) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string image = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("unknown");
  std::string dir = KernelDir("sections");
  // The flag belongs to one program file, as a shared section does.
  std::string path = dir + "/" + ObjectFileName(Utf8ToWidePath(image)) + "." +
                     ObjectFileName(Utf8ToWidePath(section ? section : "")) + ".lock";
  if (dir.empty()) return true;  // no flag can be kept: run rather than never run
  int fd = OpenObjectFile(path, true);
  if (fd < 0) return true;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return errno == EWOULDBLOCK ? false : true;
  }
  return true;  // fd stays open (and locked) until the process ends
}

bool SignalNamedEvent(LPCWSTR name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (!event) return false;
  BOOL ok = SetEvent(event);
  CloseHandle(event);
  return ok != FALSE;
}

}  // namespace win32

using win32::Event;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_SUCCESS);
    return win32::RegisterHandle(std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE));
  }
  bool existed = false;
  auto event = win32::OpenNamedEvent(name, win32::OpenMode::kCreate, manual_reset != FALSE,
                                     initial_state != FALSE, &existed);
  if (!event) return nullptr;
  HANDLE handle = win32::RegisterHandle(event);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name) {
  std::wstring wide = win32::Widen(name);
  return CreateEventW(attributes, manual_reset, initial_state, name ? wide.c_str() : nullptr);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  return CreateEventW(attributes, (flags & CREATE_EVENT_MANUAL_RESET) ? TRUE : FALSE,
                      (flags & CREATE_EVENT_INITIAL_SET) ? TRUE : FALSE, name);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  auto event = win32::OpenNamedEvent(name, win32::OpenMode::kOpenExisting, false, false, &existed);
  if (!event) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return win32::RegisterHandle(event);
}

HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
  std::wstring wide = win32::Widen(name);
  return OpenEventW(access, inherit, name ? wide.c_str() : nullptr);
}

BOOL SetEvent(HANDLE handle) {
  auto event = win32::LookupHandleAs<Event>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = win32::LookupHandleAs<Event>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
  std::shared_ptr<win32::Mutex> mutex;
  bool existed = false;
  if (name && *name) {
    std::lock_guard<std::mutex> guard(win32::g_names_lock);
    auto& slot = win32::MutexNames()[name];
    mutex = slot.lock();
    existed = mutex != nullptr;
    if (!mutex) {
      mutex = std::make_shared<win32::Mutex>();
      slot = mutex;
    }
  } else {
    mutex = std::make_shared<win32::Mutex>();
  }
  if (initial_owner && !existed) mutex->TryAcquire();
  HANDLE handle = win32::RegisterHandle(mutex);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
  std::wstring wide = win32::Widen(name);
  return CreateMutexW(attributes, initial_owner, name ? wide.c_str() : nullptr);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  std::shared_ptr<win32::Mutex> mutex;
  if (name && *name) {
    std::lock_guard<std::mutex> guard(win32::g_names_lock);
    auto it = win32::MutexNames().find(name);
    if (it != win32::MutexNames().end()) mutex = it->second.lock();
  }
  if (!mutex) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return win32::RegisterHandle(mutex);
}

BOOL ReleaseMutex(HANDLE handle) {
  auto mutex = win32::LookupHandleAs<win32::Mutex>(handle);
  if (!mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!mutex->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  auto object = win32::LookupHandleAs<win32::WaitableObject>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(timeout_ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<win32::WaitableObject>> objects;
  bool outside = false;
  for (DWORD i = 0; i < count; ++i) {
    auto object = win32::LookupHandleAs<win32::WaitableObject>(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    outside = outside || object->ChangesFromOutside();
    objects.push_back(std::move(object));
  }
  std::vector<bool> taken(count, false);
  win32::Deadline deadline(timeout_ms);
  for (;;) {
    uint32_t seen = win32::g_wait_sequence.load();
    if (wait_all) {
      // Signals are taken one by one as they come (Windows takes them all at one moment).
      bool all = true;
      for (DWORD i = 0; i < count; ++i) {
        if (!taken[i]) taken[i] = objects[i]->TryAcquire();
        all = all && taken[i];
      }
      if (all) return WAIT_OBJECT_0;
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->TryAcquire()) return WAIT_OBJECT_0 + i;
      }
    }
    DWORD left = deadline.Remaining();
    if (left == 0) return WAIT_TIMEOUT;
    if (outside && (left == INFINITE || left > 2)) left = 2;
    win32::FutexWait(&win32::g_wait_sequence, seen, left);
  }
}
