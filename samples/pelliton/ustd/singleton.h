// The process-wide object of a piece of the socket engine (the completion port, each pool), as
// a base class the piece names itself in:
//
//   class TcpPool : public detail::Singleton<TcpPool> {
//     friend class detail::Singleton<TcpPool>;  // the constructor stays private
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

template <typename T>
class Singleton {
 public:
  // The object, created on first use (once, also when first used from two threads at once).
  static T& instance() {
    T* p = s_object.load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard<std::mutex> guard(s_create_lock);
    p = s_object.load(std::memory_order_relaxed);
    if (!p) {
      p = new T;
      s_object.store(p, std::memory_order_release);
    }
    return *p;
  }
  // The object, or null when there is none (never creates it).
  static T* current() { return s_object.load(std::memory_order_acquire); }
  static bool exists() { return current() != nullptr; }
  // Destroys the object under its creation lock; a later instance() makes a new one.
  static void destroy() {
    std::lock_guard<std::mutex> guard(s_create_lock);
    delete s_object.exchange(nullptr);
  }

 private:
  static inline std::atomic<T*> s_object{nullptr};
  static inline std::mutex s_create_lock;
};

}  // namespace detail
}  // namespace iocp
}  // namespace net
}  // namespace ustd
