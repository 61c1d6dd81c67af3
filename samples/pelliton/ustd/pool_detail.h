// Internals shared by the completion port and its two pools: the common head of every
// per-operation record, the bounded free lists, the id counters, the table of links and the
// socket set-up of a new link. Not for users of the pools.
// Lock order: a pool's own locks (TCP: send queue shard -> link shard) -> OverlappedCache lock;
// PageBacked's lists of deleted records are leaves.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include <winsock2.h>
#include <ws2tcpip.h>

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

// Memory of records that carry a 64 KiB block: pages of their own, mapped from the system. From
// the C library's heap, the blocks of a storm of links stayed with the process after the links
// had gone (freed chunks among live ones go back to no one) and the next storm spread over new
// pages: an idle engine kept growing. A deleted record is kept for the next record of its size,
// and the records nobody took go back to the system together, on a thread of their own, once a
// period (1000 ms) passes without a record made or deleted (after ten periods of steady churn
// even so). So ending a thousand links unmaps nothing on the way (one unmapping per record,
// each under the system's own lock, made closing as slow as its slowest queue), a storm after
// a storm takes the records of the one before, and an idle engine gives its storms' memory
// back. The free lists (OverlappedCache) keep a bounded number of records besides.
//   struct RecvOverlapped : RecordHead, PageBacked { char data[kBlock]; };
// Thread-safety: new and delete from any thread; deleted records are spread over locked lists
// by thread, each held for a list operation only.
struct PageBacked {
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p, size_t size) noexcept;
  // Bytes mapped for records at the moment, kept ones included (observation for tests and
  // benchmarks).
  static size_t mapped_bytes();
  // Mappings made for records so far (observation for tests and benchmarks).
  static uint64_t mappings_made();
  // Test hooks: while held, no kept record goes back to the system; the period without a
  // record made or deleted after which they do (1000 ms).
  static void hold_release(bool held);
  static void set_release_delay_ms(uint32_t ms);
};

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
      std::lock_guard<std::mutex> guard(m_lock);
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
      std::lock_guard<std::mutex> guard(m_lock);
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
  std::mutex m_lock;
};

// Next link id of a counter: never 0, never 0xFFFFFFFF, never reused within the process.
inline uint32_t next_link_id(std::atomic<uint32_t>& counter) {
  uint32_t id = counter.fetch_add(1) + 1;
  if (id == 0xFFFFFFFFu) id = counter.fetch_add(1) + 1;
  if (id == 0) id = counter.fetch_add(1) + 1;
  return id;
}

// The records of a pool's links (or of state kept per link) by link id, spread over kShards
// hash maps with a lock each, so that work on different links seldom waits for one lock. (Every
// send and completion looks its link up: with a thousand links an ordered map's walk of cold
// tree nodes cost more than the rest of the send.) A record is read as a copy (find), changed
// in place under its shard's lock (with), or, by a caller that needs the lock across several
// steps, through shard(). A pool's user is never called back under a shard's lock (but for the
// TCP pool's send observer, a test hook), and the lock is not recursive: fn must not use the
// same table.
template <typename Record>
class LinkTable {
 public:
  static constexpr int kShards = 7;
  struct Shard {
    std::mutex lock;
    std::unordered_map<uint32_t, Record> by_id;
  };

  Shard& shard(uint32_t id) { return m_shards[id % kShards]; }

  // Copies the record into `out`; `out` may be a base of Record (a record that keeps state
  // only the table needs, such as the order of a link's receives, is then copied without it).
  // False for an unknown id.
  template <typename Out>
  bool find(uint32_t id, Out& out) {
    return with(id, [&](Record& record) { out = record; });
  }

  // Runs fn(record) under the shard's lock. False (fn not run) for an unknown id.
  template <typename Fn>
  bool with(uint32_t id, Fn&& fn) {
    Shard& s = shard(id);
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.by_id.find(id);
    if (it == s.by_id.end()) return false;
    fn(it->second);
    return true;
  }

  bool contains(uint32_t id) {
    return with(id, [](Record&) {});
  }

  // Adds a record made of `args` under `id`, unless one is there already.
  template <typename... Args>
  void insert(uint32_t id, Args&&... args) {
    Shard& s = shard(id);
    std::lock_guard<std::mutex> guard(s.lock);
    s.by_id.try_emplace(id, std::forward<Args>(args)...);
  }

  // Removes the record and runs fn(record) on it outside the lock. False when it was gone
  // already: of two callers removing one link, exactly one gets it.
  template <typename Fn>
  bool take(uint32_t id, Fn&& fn) {
    typename std::unordered_map<uint32_t, Record>::node_type node;
    {
      Shard& s = shard(id);
      std::lock_guard<std::mutex> guard(s.lock);
      node = s.by_id.extract(id);
    }
    if (node.empty()) return false;
    fn(node.mapped());
    return true;
  }

  // Removes every record, one shard at a time, and runs fn(id, record) for each of them
  // outside the locks (pool teardown).
  template <typename Fn>
  void take_all(Fn&& fn) {
    for (Shard& s : m_shards) {
      std::unordered_map<uint32_t, Record> taken;
      {
        std::lock_guard<std::mutex> guard(s.lock);
        taken.swap(s.by_id);
      }
      for (auto& [id, record] : taken) fn(id, record);
    }
  }

  size_t size() {
    size_t n = 0;
    for (Shard& s : m_shards) {
      std::lock_guard<std::mutex> guard(s.lock);
      n += s.by_id.size();
    }
    return n;
  }

 private:
  Shard m_shards[kShards];
};

inline std::string dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return text;
}

// One of a link's addresses (`which`: its local or remote sockaddr_in) as dotted text and
// port. False for an unknown id.
template <typename Record, typename Linker>
bool link_address(LinkTable<Record>& table, uint32_t id, sockaddr_in Linker::*which,
                  std::string& ip, uint16_t& port) {
  sockaddr_in a{};
  if (!table.with(id, [&](Record& record) { a = record.*which; })) return false;
  ip = dotted(a);
  port = ntohs(a.sin_port);
  return true;
}

// The socket of a new link: overlapped, of `type`, bound to ip:port (host order; port 0: the
// system chooses), with the address it got in `local`. `before_bind(socket)` sets the options
// that must precede the bind. On failure the socket is closed again and `error` holds the
// socket layer's error of the step that failed.
enum class BindResult { kBound, kNoSocket, kNoAddress };
template <typename BeforeBind>
BindResult open_bound_socket(int type, int protocol, uint32_t ip, uint16_t port,
                             BeforeBind&& before_bind, SOCKET& out, sockaddr_in& local,
                             int& error) {
  out = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (out == INVALID_SOCKET) {
    error = WSAGetLastError();
    return BindResult::kNoSocket;
  }
  before_bind(out);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  addr.sin_port = htons(port);
  if (bind(out, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    error = WSAGetLastError();
    closesocket(out);
    out = INVALID_SOCKET;
    return BindResult::kNoSocket;
  }
  int len = sizeof(local);
  if (getsockname(out, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    error = WSAGetLastError();
    closesocket(out);
    out = INVALID_SOCKET;
    return BindResult::kNoAddress;
  }
  return BindResult::kBound;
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
