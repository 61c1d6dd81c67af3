// Memory of the pools' block records: whole pages from the system, kept for the next record
// when deleted, and given back together once the records stop coming and going. The link
// tables' growth hook.
#include "ustd/pool_detail.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace ustd {
namespace net {
namespace iocp {
namespace detail {
namespace {

constexpr size_t kPage = 4096;
constexpr int kFreeShards = 8;
// Periods of steady churn after which the unused records go back even so.
constexpr int kReleaseAfterPeriods = 10;

std::atomic<size_t> g_mapped{0};
std::atomic<size_t> g_kept{0};  // of those, deleted records kept for the next ones
std::atomic<uint64_t> g_made{0};
std::atomic<uint64_t> g_activity{0};  // records made or deleted
std::atomic<uint32_t> g_delay_ms{1000};
std::atomic<bool> g_held{false};

size_t pages_for(size_t size) { return (size + kPage - 1) & ~(kPage - 1); }

// Deleted records by their mapped size, spread over shards: a thread puts into and takes from
// its own first, so that threads closing links at once seldom meet on a lock, and no lock is
// held for more than a list operation.
struct FreeShard {
  std::mutex lock;
  std::map<size_t, std::vector<void*>> by_size;
};
FreeShard* free_shards() {
  static auto* shards = new FreeShard[kFreeShards];  // outlives every static user
  return shards;
}
FreeShard& own_shard() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned mine = next.fetch_add(1) % kFreeShards;
  return free_shards()[mine];
}

void* take_free(size_t mapped) {
  FreeShard& own = own_shard();
  for (int i = 0; i < kFreeShards; ++i) {
    FreeShard& s = i == 0 ? own : free_shards()[(&own - free_shards() + i) % kFreeShards];
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.by_size.find(mapped);
    if (it == s.by_size.end() || it->second.empty()) continue;
    void* p = it->second.back();
    it->second.pop_back();
    g_kept.fetch_sub(mapped);
    return p;
  }
  return nullptr;
}

// Gives every kept record back to the system (on the releasing thread alone).
void release_free() {
  for (int i = 0; i < kFreeShards; ++i) {
    std::map<size_t, std::vector<void*>> taken;
    {
      std::lock_guard<std::mutex> guard(free_shards()[i].lock);
      taken.swap(free_shards()[i].by_size);
    }
    for (auto& [mapped, records] : taken) {
      for (void* p : records) {
        VirtualFree(p, 0, MEM_RELEASE);
        g_kept.fetch_sub(mapped);
        g_mapped.fetch_sub(mapped);
      }
    }
  }
}

// The thread that gives deleted records back: woken by the first delete after a release, it
// waits until a period passes without a record made or deleted, then releases them all.
class Releaser {
 public:
  static Releaser& instance() {
    static auto* r = new Releaser;  // its thread lives as long as the process
    return *r;
  }
  // A record was deleted: a release is due once the records stop coming and going.
  void arm() {
    if (m_armed.exchange(true)) return;
    try {
      std::call_once(m_started, [this] { std::thread([this] { run(); }).detach(); });
    } catch (...) {
      // No thread to be had: what is kept goes back now, and the next delete tries again.
      m_armed = false;
      release_free();
      return;
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_wake = true;
    }
    m_cond.notify_one();
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(m_lock);
        m_cond.wait(guard, [this] { return m_wake; });
        m_wake = false;
      }
      for (int periods = 0;;) {
        uint64_t seen = g_activity.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms.load()));
        if (g_held.load()) continue;
        if (g_activity.load() == seen || ++periods >= kReleaseAfterPeriods) break;
      }
      m_armed = false;  // a delete from here on asks for the next release
      release_free();
    }
  }

  std::atomic<bool> m_armed{false};
  std::once_flag m_started;
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_wake = false;
};

}  // namespace

void* PageBacked::operator new(size_t size, const std::nothrow_t&) noexcept {
  const size_t mapped = pages_for(size);
  g_activity.fetch_add(1);
  if (void* p = take_free(mapped)) return p;
  void* p = VirtualAlloc(nullptr, mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return nullptr;
  g_mapped.fetch_add(mapped);
  g_made.fetch_add(1);
  return p;
}

void* PageBacked::operator new(size_t size) {
  void* p = operator new(size, std::nothrow);
  if (!p) throw std::bad_alloc();
  return p;
}

void PageBacked::operator delete(void* p, size_t size) noexcept {
  if (!p) return;
  g_activity.fetch_add(1);
  FreeShard& s = own_shard();
  try {
    std::lock_guard<std::mutex> guard(s.lock);
    s.by_size[pages_for(size)].push_back(p);
    g_kept.fetch_add(pages_for(size));
  } catch (...) {
    // No room to keep it: back to the system at once.
    VirtualFree(p, 0, MEM_RELEASE);
    g_mapped.fetch_sub(pages_for(size));
    return;
  }
  Releaser::instance().arm();
}

namespace {
std::atomic<bool> g_growth_hooked{false};
std::mutex g_growth_lock;
std::function<void()>& growth_hook() {
  static auto* hook = new std::function<void()>;  // outlives every static table
  return *hook;
}
}  // namespace

void set_table_growth_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(g_growth_lock);
  g_growth_hooked = static_cast<bool>(hook);
  growth_hook() = std::move(hook);
}

void run_table_growth_hook() {
  if (!g_growth_hooked.load(std::memory_order_relaxed)) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(g_growth_lock);
    hook = growth_hook();
  }
  if (hook) hook();
}

size_t PageBacked::mapped_bytes() { return g_mapped.load(); }
size_t PageBacked::kept_bytes() { return g_kept.load(); }
uint64_t PageBacked::mappings_made() { return g_made.load(); }
void PageBacked::hold_release(bool held) { g_held = held; }
void PageBacked::set_release_delay_ms(uint32_t ms) { g_delay_ms = ms; }

}  // namespace detail
}  // namespace iocp
}  // namespace net
}  // namespace ustd
