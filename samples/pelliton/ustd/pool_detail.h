// Internals shared by the completion port and its two pools: the common head of every
// per-operation record, the bounded free lists, the id counters, the table of links, a link's
// socket and the socket set-up of a new link. Not for users of the pools.
// Lock order: a pool's own locks (TCP: send queue shard -> link shard) -> OverlappedCache lock;
// a LinkSocket's lock is taken with none of those held; PageBacked's lists of deleted records
// are leaves.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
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
// back. The free lists (OverlappedCache) keep a bounded number of records besides. A new
// record's pages are not touched here: each becomes resident when bytes first reach it, so an
// idle link holds a page or two of its receive record, not 64 KiB.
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
  // Of those, the bytes of deleted records kept for the next ones (observation for tests).
  static size_t kept_bytes();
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

// Test hook: runs on a thread that grows a shard of a LinkTable while it makes the shard's
// bigger bucket array (no lock of the table held); null: none (the default).
void set_table_growth_hook(std::function<void()> hook);
void run_table_growth_hook();

// The records of a pool's links (or of state kept per link) by link id, spread over kShards
// hash maps with a lock each, so that work on different links seldom waits for one lock. (Every
// send and completion looks its link up: with a thousand links an ordered map's walk of cold
// tree nodes cost more than the rest of the send.) A record is read as a copy (find), changed
// in place under its shard's lock (with), or, by a caller that needs the lock across several
// steps, through shard() and Shard::find. A pool's user is never called back under a shard's
// lock, and the lock is not recursive: fn must not use the same table.
// A shard's lock is held for a few lookups and changes of records, never for work that grows
// with the table: every busy link takes it for each block. An insert makes its record outside
// the lock; a shard that is full gets a bucket array twice as large, made outside the lock,
// and its records move over to it a few per insert (rehashing them all at once, under the
// lock, held every link of the shard up for as long as that took).
template <typename Record>
class LinkTable {
  using Map = std::unordered_map<uint32_t, Record>;
  static constexpr size_t kFirstRoom = 64;
  static constexpr int kMovedPerInsert = 2;

 public:
  static constexpr int kShards = 7;
  class Shard {
   public:
    Shard() { m_by_id.reserve(kFirstRoom); }
    std::mutex lock;
    // The record of `id` (caller holds `lock`); null for an unknown id.
    Record* find(uint32_t id) {
      auto it = m_by_id.find(id);
      if (it != m_by_id.end()) return &it->second;
      if (m_older.empty()) return nullptr;
      it = m_older.find(id);
      return it == m_older.end() ? nullptr : &it->second;
    }

   private:
    friend class LinkTable;
    typename Map::node_type extract(uint32_t id) {
      auto node = m_by_id.extract(id);
      if (node.empty() && !m_older.empty()) node = m_older.extract(id);
      return node;
    }
    // Moves a few records of the older map to the newer one. At two per insert the older map
    // is empty before the newer is full (it came with half the records the newer has room
    // for), so no map ever holds more than its buckets were made for: no insert rehashes.
    void move_some() {
      for (int i = 0; i < kMovedPerInsert && !m_older.empty(); ++i)
        m_by_id.insert(m_older.extract(m_older.begin()));
    }
    size_t size() const { return m_by_id.size() + m_older.size(); }

    Map m_by_id;  // takes the new records
    Map m_older;  // records of the shard before its last growth, moving over to m_by_id
    size_t m_room = kFirstRoom;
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
    Record* record = s.find(id);
    if (!record) return false;
    fn(*record);
    return true;
  }

  bool contains(uint32_t id) {
    return with(id, [](Record&) {});
  }

  // Adds a record made of `args` under `id`, unless one is there already.
  template <typename... Args>
  void insert(uint32_t id, Args&&... args) {
    typename Map::node_type node;
    {
      Map maker;  // its node is what goes into the shard
      maker.try_emplace(id, std::forward<Args>(args)...);
      node = maker.extract(maker.begin());
    }
    Shard& s = shard(id);
    Map bigger;
    size_t bigger_room = 0;
    for (;;) {
      size_t wanted;
      {
        std::lock_guard<std::mutex> guard(s.lock);
        s.move_some();
        if (s.find(id)) return;
        if (s.m_by_id.size() < s.m_room) {
          s.m_by_id.insert(std::move(node));
          return;
        }
        wanted = std::max(2 * s.m_room, kFirstRoom);
        if (bigger_room >= wanted) {
          // Full: the bigger buckets take over. (Moving two per insert, the older map is empty
          // by the time the newer one is full: this loop has nothing to move.)
          while (!s.m_older.empty()) bigger.insert(s.m_older.extract(s.m_older.begin()));
          s.m_older.swap(s.m_by_id);
          s.m_by_id.swap(bigger);
          s.m_room = bigger_room;
          s.m_by_id.insert(std::move(node));
          s.move_some();
          return;  // `bigger` took the empty map's buckets: freed outside the lock
        }
      }
      // Made outside the lock; another insert may have grown the shard meanwhile (then the
      // next look finds room, or asks for more).
      run_table_growth_hook();
      Map fresh;
      fresh.reserve(wanted);
      bigger.swap(fresh);
      bigger_room = wanted;
    }
  }

  // Removes the record and runs fn(record) on it outside the lock. False when it was gone
  // already: of two callers removing one link, exactly one gets it.
  template <typename Fn>
  bool take(uint32_t id, Fn&& fn) {
    typename Map::node_type node;
    {
      Shard& s = shard(id);
      std::lock_guard<std::mutex> guard(s.lock);
      node = s.extract(id);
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
      Map taken, older;
      {
        std::lock_guard<std::mutex> guard(s.lock);
        taken.swap(s.m_by_id);
        older.swap(s.m_older);
        s.m_room = 0;  // the next insert makes buckets anew, outside the lock
      }
      for (auto& [id, record] : taken) fn(id, record);
      for (auto& [id, record] : older) fn(id, record);
    }
  }

  size_t size() {
    size_t n = 0;
    for (Shard& s : m_shards) {
      std::lock_guard<std::mutex> guard(s.lock);
      n += s.size();
    }
    return n;
  }

 private:
  Shard m_shards[kShards];
};

// The socket of one link, used only under its own lock and only until it is closed: no call
// reaches the number after the close, which may have handed it to a new socket. A system call
// on a link therefore holds no lock that other links need (a table's shard, a send queue): on
// a busy engine such a call often waits for the completion layer's socket lock, and new links
// and every other link of the shard waited behind it. The link's record and the copies that
// are using the socket hold it; close() waits for a call under way on this link alone.
// Lock order: taken with no lock of a pool held; only the system's calls and leaf locks under it.
class LinkSocket {
 public:
  explicit LinkSocket(SOCKET s) : m_socket(s) {}
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  // Runs fn(socket) under the lock unless the socket was closed; false when it was.
  template <typename Fn>
  bool use(Fn&& fn) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) return false;
    fn(m_socket);
    return true;
  }
  // Closes the socket; its pending operations complete with 995. Later calls do nothing.
  void close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) return;
    m_closed = true;
    closesocket(m_socket);
  }
  // The number, for the records of its operations; never for a call.
  SOCKET number() const { return m_socket; }

 private:
  std::mutex m_lock;
  const SOCKET m_socket;
  bool m_closed = false;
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
// A notification the TCP pool asked for (IoCompletionPort::watch_hang_up): `link` and the
// SOCK_NOTIFY_EVENT_* bits.
void tcp_on_notification(uint32_t link, uint32_t events);

// Frees a record of the pools that can no longer complete through a port (the completion
// layer's drain hook): the record kind follows from the completion key.
void release_tcp_orphan(void* record);
void release_udp_orphan(void* record);

}  // namespace detail
}  // namespace iocp
}  // namespace net
}  // namespace ustd
