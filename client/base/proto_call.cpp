#include "base/proto_call.h"

PendingMark::PendingMark(ui::Control* control) : control_(control) {
  if (!control_) return;
  alive_ = control_->GetWeakFlag();
  was_enabled_ = control_->IsEnabled();
  alpha_ = control_->GetAlpha();
  control_->SetEnabled(false);
  control_->SetAlpha(alpha_ / 2);
}

PendingMark& PendingMark::operator=(PendingMark&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  control_ = other.control_;
  alive_ = std::move(other.alive_);
  was_enabled_ = other.was_enabled_;
  alpha_ = other.alpha_;
  other.control_ = nullptr;
  return *this;
}

void PendingMark::Clear() {
  if (control_ && !alive_.expired()) {
    control_->SetEnabled(was_enabled_);
    control_->SetAlpha(alpha_);
  }
  control_ = nullptr;
  alive_.reset();
}
