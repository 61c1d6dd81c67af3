// Closures and weak callbacks.
//
// Work crosses threads as a StdClosure posted to a thread (see thread_manager.h). A closure
// that calls back into an object which may be destroyed before the closure runs (a window, a
// pane, a control) is bound to that object's weak flag: the object derives from
// SupportWeakCallback, and the closure is made with ToWeakCallback (or nbase::Bind). When the
// weak callback runs it first checks the flag; once the owner is destroyed, or its flag has been
// cancelled, it returns without calling anything.
//
//   class CMyWnd : public nbase::SupportWeakCallback {
//     void Refresh();
//     void Later() {
//       nbase::ThreadManager::PostDelayedTask(0, ToWeakCallback([this] { Refresh(); }),
//                                             nbase::TimeDelta::FromMilliseconds(50));
//       // or: nbase::Bind(&CMyWnd::Refresh, this)
//     }
//   };
//
// Thread-safety: the flag check itself is safe from any thread. The check does not keep the
// owner alive, so an owner must be destroyed on the thread where its weak callbacks run (the UI
// thread for windows); a weak callback run on another thread must not touch the owner.
// SupportWeakCallback's own members (GetWeakFlag, WeakCallbackFlag::Cancel) are used on the
// owner's thread.
#pragma once
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace nbase {

typedef std::function<void()> StdClosure;

// The identity behind a weak flag; only its lifetime matters.
class WeakFlag {};

// A callable that runs `callback` only while `flag` is alive. Returns R{} (or nothing)
// when the flag is gone.
template <typename T>
class WeakCallback {
 public:
  WeakCallback(const std::weak_ptr<WeakFlag>& flag, const T& callback)
      : weak_flag_(flag), t_(callback) {}
  WeakCallback(const std::weak_ptr<WeakFlag>& flag, T&& callback)
      : weak_flag_(flag), t_(std::move(callback)) {}

  template <typename... Args>
  auto operator()(Args&&... args) const -> decltype(std::declval<const T&>()(std::forward<Args>(args)...)) {
    using R = decltype(t_(std::forward<Args>(args)...));
    if (weak_flag_.expired()) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    return t_(std::forward<Args>(args)...);
  }

  template <typename... Args>
  auto operator()(Args&&... args) -> decltype(std::declval<T&>()(std::forward<Args>(args)...)) {
    using R = decltype(t_(std::forward<Args>(args)...));
    if (weak_flag_.expired()) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    return t_(std::forward<Args>(args)...);
  }

  bool Expired() const { return weak_flag_.expired(); }
  const std::weak_ptr<WeakFlag>& GetWeakFlag() const { return weak_flag_; }

 private:
  std::weak_ptr<WeakFlag> weak_flag_;
  T t_;
};

// Base of every object that hands out weak callbacks. Its flag dies with the object.
class SupportWeakCallback {
 public:
  SupportWeakCallback() : weak_flag_(std::make_shared<WeakFlag>()) {}
  SupportWeakCallback(const SupportWeakCallback&) : weak_flag_(std::make_shared<WeakFlag>()) {}
  SupportWeakCallback& operator=(const SupportWeakCallback&) { return *this; }  // keeps own flag
  virtual ~SupportWeakCallback() = default;

  template <typename CallbackType>
  WeakCallback<std::decay_t<CallbackType>> ToWeakCallback(CallbackType&& closure) {
    return WeakCallback<std::decay_t<CallbackType>>(GetWeakFlag(),
                                                    std::forward<CallbackType>(closure));
  }

  std::weak_ptr<WeakFlag> GetWeakFlag() { return weak_flag_; }

 protected:
  std::shared_ptr<WeakFlag> weak_flag_;
};

// A flag of its own, for a group of callbacks that can be cancelled without destroying the
// owner (a control's running animation timer, a pending load). Cancel kills every callback made
// so far; later ToWeakCallback calls get a fresh, live flag.
class WeakCallbackFlag : public SupportWeakCallback {
 public:
  void Cancel() { weak_flag_ = std::make_shared<WeakFlag>(); }
};

// Bind(&Class::Method, object, args...): std::bind, made weak when `object` derives from
// SupportWeakCallback (the result then does nothing after the object is gone).
template <typename F, typename C, typename... Args>
auto Bind(F&& f, C* object, Args&&... args) {
  auto bound = std::bind(std::forward<F>(f), object, std::forward<Args>(args)...);
  if constexpr (std::is_base_of_v<SupportWeakCallback, C>) {
    return WeakCallback<decltype(bound)>(
        static_cast<SupportWeakCallback*>(object)->GetWeakFlag(), std::move(bound));
  } else {
    return bound;
  }
}

}  // namespace nbase
