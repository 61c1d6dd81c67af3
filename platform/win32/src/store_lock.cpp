// The stores' locks (win32/store_lock.h): a process-shared robust mutex in a lock file of the
// machine's private folder, taken with a time limit.
#include "win32/store_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "internal.h"
#include "win32/error.h"
#include "win32/paths.h"

namespace win32 {

// The lock file's content: a tag that says it was made whole, the mutex, and what keeps a waiter
// from being passed over until its bound runs out. The mutex hands the lock to whoever asks first
// once it is free, and a writer that lets it go and asks again at once (a loop of changes) can
// win that race time after time against a waiter the scheduler wakes late (a busy machine): a
// waiter that has waited a while names itself `starving`, and any other taker first steps aside
// (waits on `handoff`, which each taker bumps) for a moment before it asks.
struct StoreLock::Page {
  std::atomic<uint32_t> tag;
  std::atomic<int32_t> starving;  // the thread id of such a waiter (0: none)
  std::atomic<uint32_t> handoff;  // bumped by each taker while some step aside: a futex word
  std::atomic<uint32_t> aside;    // takers stepping aside now
  pthread_mutex_t mutex;
};

namespace {

constexpr uint32_t kLockTag = 0x324B4C53;  // "SLK2"
// A waiter that has waited this long (one slice of its wait) names itself starving, and a taker
// steps aside for it at most this long (once per take).
constexpr long kSliceMs = 50;
constexpr size_t kLockFileSize = 4096;
static_assert(sizeof(StoreLock::Page) <= kLockFileSize);
constexpr DWORD kDefaultTimeoutMs = 3000;
constexpr size_t kLongestName = 200;  // of a lock file's name, well within a file name's 255 bytes

std::mutex g_hook_lock;
std::function<void(const std::string&)> g_hook;

// Makes the lock file at `path` whole before anyone can open it: a file of this writer's own
// with its mutex set up, linked into place. Another process that made it first wins (EEXIST), and
// its file is the lock. With `replace` it takes the place of the file there (one that is no lock
// file of this kind).
bool MakeLockFile(const std::string& path, bool replace) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      path + ".new" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, kLockFileSize) == 0;
  void* map = ok ? mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  ok = map != MAP_FAILED;
  if (ok) {
    auto* page = static_cast<StoreLock::Page*>(map);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    // A thread that asks again for a lock it holds is told so (EDEADLK), never stalls for good.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    ok = pthread_mutex_init(&page->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    page->starving.store(0);
    page->handoff.store(0);
    page->aside.store(0);
    if (ok) page->tag.store(kLockTag);
    munmap(map, kLockFileSize);
  }
  int e = errno;
  close(fd);
  if (ok && !replace && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    e = errno;
  }
  if (ok && replace && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  unlink(tmp.c_str());
  errno = e;
  return ok;
}

// Opens and maps the lock file at `path`, made when missing: the page, with its descriptor in
// *fd; null with the errno in *error (EINVAL: the file there is no lock file of this kind).
StoreLock::Page* OpenLockFile(const std::string& path, int* fd, int* error) {
  *fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (*fd < 0 && errno == ENOENT) {
    if (!MakeLockFile(path, false)) {
      *error = errno;
      return nullptr;
    }
    *fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (*fd < 0) {
    *error = errno;
    return nullptr;
  }
  struct stat st;
  void* map = MAP_FAILED;
  if (fstat(*fd, &st) != 0) {
    *error = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    *error = EACCES;  // not a lock of this account's
  } else if (st.st_size < static_cast<off_t>(kLockFileSize)) {
    *error = EINVAL;
  } else if ((map = mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0)) == MAP_FAILED) {
    *error = errno;
  } else if (static_cast<StoreLock::Page*>(map)->tag.load() != kLockTag) {
    *error = EINVAL;
  }
  if (*error) {
    if (map != MAP_FAILED) munmap(map, kLockFileSize);
    close(*fd);
    *fd = -1;
    return nullptr;
  }
  if (st.st_mode & 077) fchmod(*fd, 0600);
  return static_cast<StoreLock::Page*>(map);
}

timespec DeadlineAfter(DWORD ms) {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Milliseconds from now to `deadline` (CLOCK_REALTIME), 0 once it passed.
long MsUntil(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (!Before(now, deadline)) return 0;
  return (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
}

// Waits while *word == expected, at most ms (a shared futex: the word lies in a file mapping).
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, long ms) {
  timespec relative{ms / 1000, (ms % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &relative, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Takes the page's mutex by `deadline`: 0, ETIMEDOUT, or the error that kept it from being taken.
int Take(StoreLock::Page* page, const timespec& deadline) {
  const int32_t self = static_cast<int32_t>(gettid());
  // Someone else has waited a while: step aside until it took the lock, or a moment passed. One
  // that never comes (stopped, or gone while it waited) costs this moment only, and is forgotten.
  const int32_t starving = page->starving.load();
  if (starving != 0 && starving != self) {
    const uint32_t seen = page->handoff.load();
    page->aside.fetch_add(1);
    FutexWait(&page->handoff, seen, std::min(kSliceMs, MsUntil(deadline)));
    page->aside.fetch_sub(1);
    int32_t expected = starving;
    if (page->handoff.load() == seen) page->starving.compare_exchange_strong(expected, 0);
  }
  int r;
  for (;;) {
    timespec slice = DeadlineAfter(static_cast<DWORD>(kSliceMs));
    if (Before(deadline, slice)) slice = deadline;
    r = pthread_mutex_timedlock(&page->mutex, &slice);
    if (r == EOWNERDEAD) {
      // Its holder ended inside its write: the store's files are replaced whole, so the store is
      // as that writer left it before or after its change, and the lock is sound again.
      pthread_mutex_consistent(&page->mutex);
      r = 0;
    }
    if (r != ETIMEDOUT && r != EINTR) break;
    if (MsUntil(deadline) == 0) break;
    // A slice went by: the others let this waiter in first from now on.
    int32_t none = 0;
    page->starving.compare_exchange_strong(none, self);
  }
  int32_t mine = self;
  page->starving.compare_exchange_strong(mine, 0);  // taken, or given up: no longer waiting
  if (r == 0) {
    page->handoff.fetch_add(1);
    if (page->aside.load() != 0) FutexWakeAll(&page->handoff);
  }
  return r;
}

}  // namespace

DWORD StoreLockTimeoutMs() {
  const char* v = getenv("KESTRUN_STORE_LOCK_TIMEOUT_MS");
  if (!v || !*v) return kDefaultTimeoutMs;
  char* end = nullptr;
  const unsigned long ms = strtoul(v, &end, 10);
  if (*end || *v == '-' || ms > 0x7FFFFFFFul) return kDefaultTimeoutMs;
  return static_cast<DWORD>(ms);
}

void SetStoreLockHookForTest(std::function<void(const std::string& store)> hook) {
  std::lock_guard<std::mutex> guard(g_hook_lock);
  g_hook = std::move(hook);
}

std::string PrivateMachineFolder(const std::string& sub) {
  std::string path = MachineRoot() + "/.kernel";
  if (!MakePrivateDirs(path)) return {};
  if (!sub.empty()) {
    path += "/" + sub;
    if (!MakePrivateDirs(path)) return {};
  }
  return path;
}

std::string StoreLockName(const std::string& kind, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = kind + "-";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  if (name.size() <= kLongestName) return name + ".lock";
  uint64_t digest = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    digest ^= c;
    digest *= 0x100000001b3ull;
  }
  name = kind + "-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(digest >> shift) & 15];
  return name + ".lock";
}

StoreLock::StoreLock(const std::string& name) {
  const std::string folder = PrivateMachineFolder("locks");
  if (folder.empty()) {
    error_ = errno;
    return;
  }
  const std::string path = folder + "/" + name;
  const timespec deadline = DeadlineAfter(StoreLockTimeoutMs());
  int fd = -1;
  Page* page = nullptr;
  for (int attempt = 0;; ++attempt) {
    error_ = 0;
    page = OpenLockFile(path, &fd, &error_);
    if (!page && error_ == EINVAL) {
      // Not a lock file of this kind (an older layout): a fresh one takes its place.
      error_ = 0;
      page = MakeLockFile(path, true) ? OpenLockFile(path, &fd, &error_) : nullptr;
      if (!page && !error_) error_ = errno;
    }
    if (!page) return;
    const int r = Take(page, deadline);
    if (r != 0) {
      busy_ = r == ETIMEDOUT;
      error_ = r;
      munmap(page, kLockFileSize);
      close(fd);
      return;
    }
    // The lock is the file the name gives now: one replaced meanwhile is nobody's lock any more.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      break;
    }
    pthread_mutex_unlock(&page->mutex);
    munmap(page, kLockFileSize);
    close(fd);
    if (attempt == 2) {
      busy_ = true;
      error_ = EAGAIN;
      return;
    }
  }
  fd_ = fd;
  page_ = page;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_hook_lock);
    hook = g_hook;
  }
  if (hook) hook(name);
}

StoreLock::~StoreLock() {
  if (!page_) return;
  pthread_mutex_unlock(&page_->mutex);
  munmap(page_, kLockFileSize);
  close(fd_);
}

DWORD StoreLock::failure(DWORD busy_error) const { return busy_ ? busy_error : ErrnoToWin32(error_); }

}  // namespace win32
