// ProtoCall: one kind of service request that the UI starts, THREAD_PROTO makes and the UI
// finishes, so that the UI thread never waits on the network once its loop runs.
//
//   class CMyPane : public UIPaneBase {        // any nbase::SupportWeakCallback
//     ProtoCall<bool> m_feedCall;
//     void OnFeedClick(ui::Control* button) {
//       m_feedCall.Start(this, button,
//                        [] { return CLogicHelper::GetSomething(); },      // THREAD_PROTO
//                        [this](bool got) { ShowIt(got); });              // THREAD_UI
//     }
//   };
//
// One at a time: while a call of the object is pending, Start does nothing and returns false.
// The control that started it (optional) shows it is pending: it is disabled and drawn at half
// strength until the answer is back, then it gets its old state again (when it still exists).
// The answer reaches `done` through a weak callback of the owner: once the owner is destroyed
// nothing runs on it, and the result is dropped.
//
// Thread-safety: Start and pending() on the UI thread; the ProtoCall is a member of its owner
// (it dies with it). `work` runs on THREAD_PROTO with copies of what it needs and never touches
// the owner; `done` runs on THREAD_UI. A Start whose task cannot be posted (no Proto thread)
// returns false, leaves nothing pending and calls nothing. A task that is dropped unrun (the
// Proto thread stopped first) leaves the call pending for good: only at exit.
#pragma once
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/thread_id.h"
#include "nbase/callback.h"
#include "ui/control.h"

// Marks a control as busy while a request it started is out (disabled, it and what it holds
// drawn at half strength), and gives it back afterwards.
class PendingMark {
 public:
  PendingMark() = default;
  explicit PendingMark(ui::Control* control);  // null: marks nothing
  PendingMark(PendingMark&& other) noexcept { *this = std::move(other); }
  PendingMark& operator=(PendingMark&& other) noexcept;
  ~PendingMark() { Clear(); }
  void Clear();  // the controls' state before the mark, for those that still exist

 private:
  struct Faded {
    ui::Control* control;
    std::weak_ptr<nbase::WeakFlag> alive;
    int alpha;
  };
  ui::Control* control_ = nullptr;
  std::weak_ptr<nbase::WeakFlag> alive_;
  bool was_enabled_ = true;
  std::vector<Faded> faded_;  // the control and the controls it holds
};

template <typename R>
class ProtoCall {
 public:
  bool pending() const { return pending_; }

  template <typename Work, typename Done>
  bool Start(nbase::SupportWeakCallback* owner, ui::Control* origin, Work work, Done done) {
    if (pending_) return false;
    pending_ = true;
    mark_ = PendingMark(origin);
    auto finish = owner->ToWeakCallback([this, done = std::move(done)](R& result) mutable {
      pending_ = false;
      mark_.Clear();
      done(std::move(result));
    });
    bool posted = PostTask(THREAD_PROTO, [work = std::move(work), finish]() mutable {
      auto result = std::make_shared<R>(work());
      PostTask(THREAD_UI, [finish, result]() mutable { finish(*result); });
    });
    if (!posted) {
      pending_ = false;
      mark_.Clear();
    }
    return posted;
  }

 private:
  bool pending_ = false;
  PendingMark mark_;
};
