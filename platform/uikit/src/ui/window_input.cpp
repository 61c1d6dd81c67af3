// A window's input: mouse hit-tested down its control tree, keys to the focused control, control focus and tooltips.
#include <algorithm>

#include "window_registry.h"
#include "nbase/message_loop.h"
#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/render.h"
#include "ui/window.h"

namespace ui {

using detail::R;

namespace {

// A mouse event of `type` at `pt` (client coordinates) to `c`.
void SendMouse(Control* c, EventType type, UiPoint pt) {
  EventArgs a;
  a.Type = type;
  a.pSender = c;
  a.ptMouse = pt;
  c->HandleMessageTemplate(a);
}

}  // namespace

void Window::SetFocus(Control* c) {
  if (focus_ == c) return;
  Control* old = focus_;
  focus_ = c;
  if (old) {
    EventArgs a;
    a.Type = kEventKillFocus;
    a.pSender = old;
    old->HandleMessageTemplate(a);
  }
  if (c && focus_ == c) {
    EventArgs a;
    a.Type = kEventSetFocus;
    a.pSender = c;
    c->HandleMessageTemplate(a);
  }
}

namespace {

int g_tooltip_delay_ms = 500;

// The tooltip: one line (or a few) of text on the dark ground, sized to the text.
class ToolTipWnd : public Window {
 public:
  std::wstring GetWindowClassName() const override { return kToolTipClass; }
};

}  // namespace

void Window::SetToolTipDelay(int ms) { g_tooltip_delay_ms = std::max(0, ms); }
int Window::GetToolTipDelay() { return g_tooltip_delay_ms; }

void Window::HideToolTip() {
  if (tooltip_flag_) tooltip_flag_->Cancel();
  if (Window* t = FromHWND(tooltip_)) t->Destroy();
  tooltip_ = nullptr;
}

void Window::ShowToolTip(Control* c) {
  HideToolTip();
  if (!c || c != hover_ || destroyed_ || !visible_) return;
  std::wstring text = c->GetToolTipText();
  if (text.empty()) return;
  UiSize need = MeasureText(text, GlobalManager::GetPangoFont(L""), 360, DT_WORDBREAK_);
  int w = need.cx + 16, h = need.cy + 8;
  UiPoint at = R().cursor;
  UiRect work = Screen::GetWorkArea();
  int x = std::max(work.left, std::min(at.x, work.right - w));
  int y = at.y + 20;
  if (y + h > work.bottom) y = at.y - h - 4;  // above the pointer near the bottom edge
  auto* tip = new ToolTipWnd();
  if (!tip->Create(hwnd_, kToolTipClass, WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, true,
                   UiRect(x, y, x + w, y + h)))
    return;
  auto* root = new VBox();
  root->SetBkColor(L"#FF343540");
  root->SetBorderSize(1);
  root->SetBorderColor(L"#FF4A4B57");
  auto* label = new Label();
  label->SetName(L"tooltip_text");
  label->SetText(text);
  label->SetTextPadding(UiRect(8, 4, 8, 4));
  label->SetTextStyle(DT_WORDBREAK_ | DT_VCENTER_);
  label->SetStateTextColor(kControlStateNormal, L"#FFFFFFFF");
  label->SetMouseEnabled(false);
  root->Add(label);
  tip->AttachDialog(root);
  tip->ShowWindow(true, false);
  tooltip_ = tip->GetHWND();
}

void Window::SetHover(Control* c, UiPoint pt) {
  if (hover_ == c) return;
  Control* old = hover_;
  hover_ = c;
  HideToolTip();
  if (c && !c->GetToolTipText().empty()) {
    if (nbase::MessageLoop* loop = nbase::MessageLoop::current()) {
      if (!tooltip_flag_) tooltip_flag_ = std::make_shared<nbase::WeakCallbackFlag>();
      std::weak_ptr<nbase::WeakFlag> alive = tooltip_flag_->GetWeakFlag();
      HWND me = hwnd_;
      loop->PostDelayedTask(
          [alive, me, c] {
            if (alive.expired()) return;
            if (Window* w = FromHWND(me)) w->ShowToolTip(c);
          },
          nbase::TimeDelta::FromMilliseconds(g_tooltip_delay_ms));
    }
  }
  if (old) SendMouse(old, kEventMouseLeave, pt);
  if (c && hover_ == c) SendMouse(c, kEventMouseEnter, pt);
}

void Window::DispatchMouse(UINT msg, WPARAM wp, LPARAM lp) {
  if (!root_ || !enabled_) return;
  EnsureLayout();
  UiPoint pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  if (msg != WM_MOUSELEAVE && msg != WM_NCMOUSELEAVE && msg != WM_MOUSEWHEEL)
    R().cursor = UiPoint{pt.x + rect_.left, pt.y + rect_.top};
  auto weak = GetWeakFlag();
  auto hit = [&](UiPoint p) -> Control* {
    Control* c = root_->FindControlAt(p);
    while (c && (!c->IsMouseEnabled() || !c->IsEnabled()) && c->GetParent()) c = c->GetParent();
    return c;
  };
  switch (msg) {
    case WM_MOUSELEAVE:
    case WM_NCMOUSELEAVE:
      SetHover(nullptr, pt);
      return;
    case WM_MOUSEMOVE: {
      Control* c = pushed_ ? pushed_ : hit(pt);
      if (!pushed_) SetHover(c, pt);
      if (weak.expired() || !c) return;
      SendMouse(c, kEventMouseMove, pt);
      return;
    }
    case WM_LBUTTONDOWN: {
      HideToolTip();
      Control* c = hit(pt);
      if (!c) return;
      SetHover(c, pt);
      if (weak.expired()) return;
      pushed_ = c;
      if (c->IsKeyboardEnabled()) c->SetFocus();
      if (weak.expired() || pushed_ != c) return;
      SendMouse(c, kEventMouseButtonDown, pt);
      return;
    }
    case WM_LBUTTONUP: {
      Control* c = pushed_;
      pushed_ = nullptr;
      if (!c) return;
      SendMouse(c, kEventMouseButtonUp, pt);
      return;
    }
    case WM_LBUTTONDBLCLK: {
      Control* c = hit(pt);
      if (!c) return;
      SendMouse(c, kEventMouseDoubleClick, pt);
      return;
    }
    case WM_RBUTTONDOWN: {
      Control* c = hit(pt);
      if (!c) return;
      SendMouse(c, kEventMouseRightButtonDown, pt);
      return;
    }
    case WM_MOUSEWHEEL: {
      // The wheel's point is in screen coordinates, as on Windows.
      UiPoint cp{pt.x - rect_.left, pt.y - rect_.top};
      Control* c = hit(cp);
      if (!c) return;
      EventArgs a;
      a.Type = kEventMouseWheel;
      a.pSender = c;
      a.ptMouse = cp;
      a.wParam = wp;
      a.wheelDelta = GET_WHEEL_DELTA_WPARAM(wp);
      c->HandleMessageTemplate(a);
      return;
    }
  }
}

void Window::DispatchKey(UINT msg, WPARAM wp, LPARAM lp) {
  if (!enabled_) return;
  Control* c = focus_;
  if (!c) return;
  EventArgs a;
  a.Type = msg == WM_CHAR ? kEventChar : kEventKeyDown;
  a.pSender = c;
  a.wParam = wp;
  a.lParam = lp;
  a.chKey = (wchar_t)wp;
  c->HandleMessageTemplate(a);
}

void Window::SetMouseTracking(bool on) { mouse_tracking_ = on; }

}  // namespace ui
