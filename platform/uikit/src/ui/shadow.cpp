#include "ui/shadow.h"

namespace nim_comp {

LRESULT ShadowWnd::FilterMessage(UINT msg, WPARAM, LPARAM, bool& handled) {
  handled = false;  // the window handles every message itself; the shadow only follows
  switch (msg) {
    case WM_MOVE:
    case WM_SIZE:
    case WM_SHOWWINDOW:
    case WM_ACTIVATE:
    case WM_NCACTIVATE: {
      ui::UiRect r = target_->GetWindowRect();
      rect_ = ui::UiRect(r.left - kShadowSize, r.top - kShadowSize, r.right + kShadowSize, r.bottom + kShadowSize);
      // Without a compositor a translucent shadow would paint as an opaque frame.
      visible_ = target_->IsWindowVisible() && target_->IsShadowAttached() && ui::Screen::IsComposited();
      break;
    }
    case WM_DESTROY:
      visible_ = false;
      break;
    default:
      break;
  }
  return 0;
}

ShadowWndBase::ShadowWndBase() : shadow_(new ShadowWnd(this)) { AddMessageFilter(shadow_.get()); }

ShadowWndBase::~ShadowWndBase() { RemoveMessageFilter(shadow_.get()); }

HWND ShadowWndBase::Create(HWND parent, const wchar_t* name, DWORD style, DWORD exstyle, bool is_layered,
                           const ui::UiRect& rc) {
  return WindowImplBase::Create(parent, name, style, exstyle, is_layered, rc);
}

}  // namespace nim_comp
