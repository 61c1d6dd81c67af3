// Internals shared by the completion port and its two pools: the common head of every
// per-operation record, the bounded free lists and the id counters. Not for users of the pools.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>

#include <winsock2.h>

namespace ustd {
namespace net {
namespace iocp {
namespace detail {

// Every record posted with an operation starts with these four fields; the completion handler
// finds the link by `id` and the operation by `action`.
struct RecordHead {
  OVERLAPPED ov;
  uint32_t action;
  SOCKET socket;
  uint32_t id;
};

inline RecordHead* head_of(void* overlapped) { return reinterpret_cast<RecordHead*>(overlapped); }

// Free list of one record kind: at most `limit` records kept for reuse (0: always freed).
template <typename T>
class OverlappedCache {
 public:
  explicit OverlappedCache(int limit) : m_limit(limit) {}
  ~OverlappedCache() {
    for (T* r : m_free) delete r;
  }
  // A record (reused or new; null when memory is short). Its OVERLAPPED is not zeroed here.
  T* take() {
    {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      if (!m_free.empty()) {
        T* r = m_free.front();
        m_free.pop_front();
        return r;
      }
    }
    return new (std::nothrow) T;
  }
  void release(T* r) {
    if (!r) return;
    {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      if (static_cast<int>(m_free.size()) < m_limit) {
        m_free.push_back(r);
        return;
      }
    }
    delete r;
  }

 private:
  int m_limit;
  std::deque<T*> m_free;
  std::recursive_mutex m_lock;
};

// Next link id of a counter: never 0, never 0xFFFFFFFF, never reused within the process.
inline uint32_t next_link_id(std::atomic<uint32_t>& counter) {
  uint32_t id = counter.fetch_add(1) + 1;
  if (id == 0xFFFFFFFFu) id = counter.fetch_add(1) + 1;
  if (id == 0) id = counter.fetch_add(1) + 1;
  return id;
}

// The completion handlers of the pools (completion keys of their sockets).
void tcp_on_completion(uint32_t error, uint32_t bytes, void* record);
void udp_on_completion(uint32_t error, uint32_t bytes, void* record);

// Frees a record of the pools that can no longer complete through a port (the completion
// layer's drain hook): the record kind follows from the completion key.
void release_tcp_orphan(void* record);
void release_udp_orphan(void* record);

}  // namespace detail
}  // namespace iocp
}  // namespace net
}  // namespace ustd
