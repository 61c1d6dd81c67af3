#include "base/proto_call.h"

PendingMark::PendingMark(ui::Control* control) : control_(control) {
  if (!control_) return;
  alive_ = control_->GetWeakFlag();
  was_enabled_ = control_->IsEnabled();
  control_->SetEnabled(false);
  // The kit fades a box's own picture only: every control it holds is faded too.
  control_->ForEach([this](ui::Control* c) {
    faded_.push_back(Faded{c, c->GetWeakFlag(), c->GetAlpha()});
    c->SetAlpha(c->GetAlpha() / 2);
  });
}

PendingMark& PendingMark::operator=(PendingMark&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  control_ = other.control_;
  alive_ = std::move(other.alive_);
  was_enabled_ = other.was_enabled_;
  faded_ = std::move(other.faded_);
  other.control_ = nullptr;
  other.faded_.clear();
  return *this;
}

void PendingMark::Clear() {
  if (control_ && !alive_.expired()) control_->SetEnabled(was_enabled_);
  for (const Faded& f : faded_) {
    if (!f.alive.expired()) f.control->SetAlpha(f.alpha);
  }
  faded_.clear();
  control_ = nullptr;
  alive_.reset();
}
