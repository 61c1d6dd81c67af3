// The process-wide object of a socket pool, as a base class the pool names itself in:
//
//   class TcpPool : public detail::PoolSingleton<TcpPool> {
//     friend class detail::PoolSingleton<TcpPool>;  // the constructor stays private
//     ...
//   };
//   TcpPool::instance().close(id);
//
// Thread-safety: instance, exists and current may be called from any thread. destroy belongs
// to iocp_uninit, after the port's workers have stopped: a caller still holding the reference
// from instance() would use a deleted object.
#pragma once
#include <atomic>
#include <mutex>

namespace ustd {
namespace net {
namespace iocp {
namespace detail {

template <typename Pool>
class PoolSingleton {
 public:
  // The object, created on first use (once, also when first used from two threads at once).
  static Pool& instance() {
    Pool* p = s_pool.load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard<std::mutex> guard(s_create_lock);
    p = s_pool.load(std::memory_order_relaxed);
    if (!p) {
      p = new Pool;
      s_pool.store(p, std::memory_order_release);
    }
    return *p;
  }
  // The object, or null when there is none (never creates it).
  static Pool* current() { return s_pool.load(std::memory_order_acquire); }
  static bool exists() { return current() != nullptr; }
  // Destroys the object under its creation lock; a later instance() makes a new one.
  static void destroy() {
    std::lock_guard<std::mutex> guard(s_create_lock);
    delete s_pool.exchange(nullptr);
  }

 private:
  static inline std::atomic<Pool*> s_pool{nullptr};
  static inline std::mutex s_create_lock;
};

}  // namespace detail
}  // namespace iocp
}  // namespace net
}  // namespace ustd
