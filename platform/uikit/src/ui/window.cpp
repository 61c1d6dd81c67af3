// The window: its registry entry, creation and end, showing, modal runs, position, attributes and control tree.
#include "ui/window.h"

#include <algorithm>
#include <map>

#include "native_window.h"
#include "remote_windows.h"
#include "window_registry.h"
#include "nbase/message_loop.h"
#include "ui/global_manager.h"
#include "ui/parse_util.h"

namespace ui {

using detail::R;
using detail::Registry;
using detail::SnapshotPathIfAsked;

Registry& detail::R() {
  static Registry* r = new Registry();
  return *r;
}

namespace {

// `me` lets go of the window it disabled as a fake-modal window. That window is enabled again
// and returned when no other fake-modal window still holds it; otherwise null.
Window* ReleaseFakeHold(HWND me) {
  Registry& r = R();
  auto it = r.fake_parent.find(me);
  if (it == r.fake_parent.end()) return nullptr;
  HWND parent = it->second;
  r.fake_parent.erase(it);
  auto held = r.fake_holds.find(parent);
  if (held != r.fake_holds.end() && --held->second > 0) return nullptr;
  if (held != r.fake_holds.end()) r.fake_holds.erase(held);
  Window* p = Window::FromHWND(parent);
  if (p) p->EnableWindow(true);
  return p;
}

}  // namespace

struct ModalResult {
  bool done = false;
  UINT code = 0;
};

Window::Window() { InstallWindowSystem(); }

Window::~Window() {
  if (hwnd_ && !destroyed_) {
    // Deleted without a destroy (a stack object going out of scope): detach from the registry.
    destroyed_ = true;
    remote::Unpublish(hwnd_);
    R().windows.erase(hwnd_);
    R().loops.erase(hwnd_);
    auto& o = R().order;
    o.erase(std::remove(o.begin(), o.end(), hwnd_), o.end());
    if (R().active == hwnd_) R().active = nullptr;
  }
  if (root_) root_->OnWindowDestroying();
  // Controls die before the window's members they point at.
  root_.reset();
}

Window* Window::FromHWND(HWND hwnd) {
  auto it = R().windows.find(hwnd);
  return it == R().windows.end() ? nullptr : it->second;
}

std::vector<Window*> Window::AllWindows() {
  std::vector<Window*> out;
  for (HWND h : R().order)
    if (Window* w = FromHWND(h)) out.push_back(w);
  return out;
}

HWND Window::Create(HWND parent, const wchar_t* name, DWORD style, DWORD exstyle, bool layered, const UiRect& rc) {
  if (hwnd_) return hwnd_;
  Registry& r = R();
  hwnd_ = reinterpret_cast<HWND>(r.next);
  r.next += 0x10;
  r.windows[hwnd_] = this;
  r.order.push_back(hwnd_);
  if (nbase::MessageLoop* loop = nbase::MessageLoop::current()) r.loops[hwnd_] = loop->message_loop_proxy();
  owner_ = FromHWND(parent) ? parent : nullptr;
  name_ = name ? name : L"";
  title_ = name_;
  style_ = style;
  exstyle_ = exstyle;
  layered_ = layered;
  rect_ = rc;
  native_ = Backend::Get()->CreateNative(this);
  auto weak = GetWeakFlag();
  CallWindowProc(WM_CREATE, 0, 0);
  if (weak.expired()) return nullptr;
  OnCreated();
  if (weak.expired()) return nullptr;  // creation failed and the window was destroyed
  if (destroyed_) return nullptr;
  if (native_) native_->SetRect(rect_);
  remote::Publish(this);  // top-level windows only
  return hwnd_;
}

void Window::Close(UINT code) {
  if (!hwnd_ || destroyed_) return;
  WriteShowPicture();
  std::string png = SnapshotPathIfAsked(this, "close");
  if (!png.empty()) Snapshot(png);
  PostMessageW(hwnd_, WM_CLOSE, code, 0);
}

void Window::ShowWindow(bool show, bool take_focus) {
  if (!hwnd_ || destroyed_) return;
  if (show) {
    bool was = visible_;
    visible_ = true;
    minimized_ = false;
    RelayoutNow();
    if (!was) painted_since_shown_ = false;
    if (native_) native_->Show(true, take_focus);
    if (!was) {
      // The picture of the showing is taken once the window shows what the screen shows: after
      // its first paint, so that what its code sets up right after showing it is in it.
      std::string png = SnapshotPathIfAsked(this, "show");
      if (!png.empty()) {
        show_png_ = png;
        WhenReadyToPicture([this, png] {
          if (show_png_ == png) WriteShowPicture();
        });
      }
    }
    if (take_focus && enabled_) detail::SetActive(hwnd_);
  } else {
    if (!visible_) return;
    visible_ = false;
    if (native_) native_->Show(false, false);
    RunAfterPaint();  // a hidden window gets no paint to wait for
    // Hidden, a fake-modal window can no longer give back the window it disabled: it lets go
    // of it now (shown again with ShowModalFake, it takes it again).
    Window* parent = fake_modal_ ? ReleaseFakeHold(hwnd_) : nullptr;
    if (R().active == hwnd_) {
      HWND next = owner_ && FromHWND(owner_) && FromHWND(owner_)->IsWindowVisible() ? owner_ : nullptr;
      if (parent && parent->IsWindowVisible()) next = parent->GetHWND();
      detail::SetActive(next);
    }
  }
}

void Window::OnFinalMessage(HWND) { delete this; }

LRESULT Window::CallWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  auto weak = GetWeakFlag();
  for (size_t i = 0; i < filters_.size(); ++i) {
    bool handled = false;
    LRESULT r = filters_[i]->FilterMessage(msg, wp, lp, handled);
    if (weak.expired()) return 0;
    if (handled) return r;
  }
  return HandleMessage(msg, wp, lp);
}

LRESULT Window::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      close_code_ = (UINT)wp;
      closing_ = true;
      Destroy();
      return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_MOUSEWHEEL:
    case WM_MOUSELEAVE:
    case WM_NCMOUSELEAVE:
      DispatchMouse(msg, wp, lp);
      return 0;
    case WM_KEYDOWN:
    case WM_CHAR:
      DispatchKey(msg, wp, lp);
      return 0;
    case WM_SIZE:
      need_layout_ = true;
      return 0;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_MINIMIZE) ::ShowWindow(hwnd_, SW_MINIMIZE);
      else if ((wp & 0xFFF0) == SC_RESTORE) ::ShowWindow(hwnd_, SW_RESTORE);
      // As Windows' default handling does: the close command asks the window through WM_CLOSE,
      // which its handler may refuse; a Close override is the program's own path, not this one.
      else if ((wp & 0xFFF0) == SC_CLOSE) SendMessageW(hwnd_, WM_CLOSE, IDCANCEL, 0);
      return 0;
    case WM_KILLFOCUS:
      if (pushed_) {
        pushed_->SetInputState(kControlStateNormal);
        pushed_ = nullptr;
      }
      return 0;
    case WM_PAINT:
      if (native_) native_->Invalidate();
      return 0;
    default:
      return 0;
  }
}

UINT Window::ShowModal() {
  if (!hwnd_) return 0;
  nbase::MessageLoop* loop = nbase::MessageLoop::current();
  HWND owner = owner_;
  Window* ow = FromHWND(owner);
  if (ow) ow->EnableWindow(false);
  auto result = std::make_shared<ModalResult>();
  SetValueForModal(result);
  ShowWindow(true, true);
  bool quit = false;
  if (loop) quit = !loop->RunUntil([result] { return result->done; });
  // Destroy() re-enables the owner; a quit leaves the window to its owner's end.
  if (Window* o = FromHWND(owner)) {
    if (!o->IsWindowEnabled()) o->EnableWindow(true);
  }
  if (quit && !result->done) return 0;
  return result->code;
}

void Window::SetValueForModal(std::shared_ptr<ModalResult> r) { modal_ = std::move(r); }

void Window::ShowModalFake(HWND parent) {
  if (Window* p = FromHWND(parent)) {
    if (!owner_) owner_ = parent;
    Registry& r = R();
    auto it = r.fake_parent.find(hwnd_);
    // Shown again over the same window: still one hold on it.
    if (it == r.fake_parent.end() || it->second != parent) {
      ReleaseFakeHold(hwnd_);
      r.fake_parent[hwnd_] = parent;
      ++r.fake_holds[parent];
    }
    p->EnableWindow(false);
  }
  fake_modal_ = true;
  ShowWindow(true, true);
}

void Window::Destroy() {
  if (!hwnd_ || destroyed_) return;
  WriteShowPicture();
  after_paint_.clear();
  if (tooltip_flag_) tooltip_flag_->Cancel();
  destroyed_ = true;
  HWND me = hwnd_;
  // Owned windows die first.
  std::vector<HWND> owned;
  for (HWND h : R().order) {
    Window* w = FromHWND(h);
    if (w && w->owner_ == me) owned.push_back(h);
  }
  for (HWND h : owned)
    if (Window* w = FromHWND(h)) w->Destroy();
  OnDestroying();
  CallWindowProc(WM_DESTROY, 0, 0);
  if (modal_) {
    if (Window* o = FromHWND(owner_)) {
      o->EnableWindow(true);
      if (R().active == me) detail::SetActive(owner_);
    }
  }
  if (fake_modal_) {
    // The window it disabled (its owner, or another window it was shown over) takes input and
    // the activation again, unless another fake-modal window still holds it disabled.
    if (Window* p = ReleaseFakeHold(me)) {
      if (R().active == me && p->IsWindowVisible()) detail::SetActive(p->GetHWND());
    }
  }
  R().fake_holds.erase(me);
  bool was_active = R().active == me;
  visible_ = false;
  if (native_) native_->Show(false, false);
  if (was_active) {
    Window* o = FromHWND(owner_);
    detail::SetActive(o && o->IsWindowVisible() ? owner_ : nullptr);
  }
  EventArgs ev;
  ev.Type = kEventWindowClose;
  ev.wParam = close_code_;
  for (auto& cb : close_listeners_) cb(&ev);
  if (modal_) {
    modal_->done = true;
    modal_->code = close_code_;
  }
  remote::Unpublish(me);
  Registry& r = R();
  r.windows.erase(me);
  r.loops.erase(me);
  r.order.erase(std::remove(r.order.begin(), r.order.end(), me), r.order.end());
  if (r.foreground == me) r.foreground = nullptr;
  if (r.active == me) r.active = nullptr;
  CallWindowProc(WM_NCDESTROY, 0, 0);
  native_.reset();
  OnFinalMessage(me);
}

void Window::CenterWindow() {
  UiRect work = Screen::GetWorkArea();
  UiRect area = work;
  Window* o = FromHWND(owner_);
  if (o && !o->IsMinimized() && o->IsWindowVisible()) area = o->GetWindowRect();
  int w = rect_.GetWidth(), h = rect_.GetHeight();
  int x = area.left + (area.GetWidth() - w) / 2;
  int y = area.top + (area.GetHeight() - h) / 2;
  // Kept on the work area.
  x = std::max(work.left, std::min(x, work.right - w));
  y = std::max(work.top, std::min(y, work.bottom - h));
  SetPos(UiRect(x, y, x + w, y + h), false, SWP_NOZORDER | SWP_NOACTIVATE);
}

void Window::SetPos(const UiRect& rc_in, bool need_dpi_scale, UINT flags, HWND, bool) {
  UiRect rc = rc_in;
  UiRect old = rect_;
  if (need_dpi_scale) GlobalManager::ScaleRect(rc);
  if (flags & SWP_NOMOVE) rc.Offset(old.left - rc.left, old.top - rc.top);
  if (flags & SWP_NOSIZE) {
    rc.right = rc.left + old.GetWidth();
    rc.bottom = rc.top + old.GetHeight();
  }
  rect_ = rc;
  if (native_) native_->SetRect(rect_);
  if (flags & SWP_SHOWWINDOW) ShowWindow(true, !(flags & SWP_NOACTIVATE));
  if (flags & SWP_HIDEWINDOW) ShowWindow(false, false);
  if (old.left != rect_.left || old.top != rect_.top)
    CallWindowProc(WM_MOVE, 0, MAKELPARAM(rect_.left, rect_.top));
  if (old.GetWidth() != rect_.GetWidth() || old.GetHeight() != rect_.GetHeight()) {
    need_layout_ = true;
    CallWindowProc(WM_SIZE, 0, MAKELPARAM(rect_.GetWidth(), rect_.GetHeight()));
  }
}

void Window::Resize(int cx, int cy, bool, bool need_dpi_scale) {
  if (need_dpi_scale) {
    cx = GlobalManager::ScaleValue(cx);
    cy = GlobalManager::ScaleValue(cy);
  }
  SetPos(UiRect(rect_.left, rect_.top, rect_.left + cx, rect_.top + cy), false, SWP_NOMOVE | SWP_NOZORDER);
}

void Window::SetInitSize(int cx, int cy, bool contain_shadow, bool need_dpi_scale) {
  if (need_dpi_scale) {
    cx = GlobalManager::ScaleValue(cx);
    cy = GlobalManager::ScaleValue(cy);
  }
  init_size_ = UiSize{cx, cy};
  if (hwnd_) Resize(cx, cy, contain_shadow, false);
}

void Window::SetText(const std::wstring& title) {
  title_ = title;
  if (native_) native_->SetTitle(title);
  if (hwnd_ && !destroyed_) remote::Publish(this);
}

void Window::EnableWindow(bool enable) {
  if (enabled_ == enable) return;
  enabled_ = enable;
  CallWindowProc(WM_ENABLE, enable ? TRUE : FALSE, 0);
}

void Window::SetAttribute(const std::wstring& name, const std::wstring& value) {
  attributes_[name] = value;
  UiSize s;
  UiRect r;
  if (name == L"size") {
    if (ParseSize(value, &s)) SetInitSize(s.cx, s.cy);
    else GlobalManager::LogOnce(L"ui: bad window size '" + value + L"'");
  } else if (name == L"caption") {
    if (ParseRect(value, &r)) { GlobalManager::ScaleRect(r); caption_ = r; }
  } else if (name == L"sizebox") {
    if (ParseRect(value, &r)) { GlobalManager::ScaleRect(r); sizebox_ = r; }
  } else if (name == L"roundcorner") {
    if (ParseSize(value, &s)) round_ = UiSize{GlobalManager::ScaleValue(s.cx), GlobalManager::ScaleValue(s.cy)};
  } else if (name == L"mininfo") {
    if (ParseSize(value, &s)) min_info_ = UiSize{GlobalManager::ScaleValue(s.cx), GlobalManager::ScaleValue(s.cy)};
  } else if (name == L"maxinfo") {
    if (ParseSize(value, &s)) max_info_ = UiSize{GlobalManager::ScaleValue(s.cx), GlobalManager::ScaleValue(s.cy)};
  } else if (name == L"shadowattached") {
    shadow_attached_ = value == L"true";
  } else if (name == L"text") {
    SetText(value);
  }
}

std::wstring Window::GetAttribute(const std::wstring& name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? std::wstring() : it->second;
}

bool Window::AttachDialog(Box* root) {
  root_.reset(root);
  if (!root) return false;
  root->SetWindow(this, nullptr, true);
  need_layout_ = true;
  RelayoutNow();
  return true;
}

void Window::EnsureLayout() {
  if (need_layout_) RelayoutNow();
}

void Window::RelayoutNow() {
  need_layout_ = false;
  if (root_) root_->SetPos(GetClientRect());
}

void Window::Arrange() {
  need_layout_ = true;
  Invalidate(UiRect());
}

Control* Window::FindControl(const std::wstring& name) const {
  return root_ ? root_->FindSubControl(name) : nullptr;
}

Control* Window::FindControl(UiPoint pt) const {
  const_cast<Window*>(this)->EnsureLayout();
  return root_ ? root_->FindControlAt(pt) : nullptr;
}

void Window::ReapObjects(Control* c) {
  if (focus_ == c) focus_ = nullptr;
  if (hover_ == c) hover_ = nullptr;
  if (pushed_ == c) pushed_ = nullptr;
  for (auto& g : option_groups_) g.second.erase(std::remove(g.second.begin(), g.second.end(), c), g.second.end());
  // Children of a removed box go as well.
  if (Box* b = dynamic_cast<Box*>(c)) {
    for (Control* k : b->items()) ReapObjects(k);
  }
}

void Window::AddOptionGroup(const std::wstring& group, Control* c) {
  auto& v = option_groups_[group];
  if (std::find(v.begin(), v.end(), c) == v.end()) v.push_back(c);
}

void Window::RemoveOptionGroup(const std::wstring& group, Control* c) {
  auto it = option_groups_.find(group);
  if (it == option_groups_.end()) return;
  it->second.erase(std::remove(it->second.begin(), it->second.end(), c), it->second.end());
}

std::vector<Control*> Window::GetOptionGroup(const std::wstring& group) const {
  auto it = option_groups_.find(group);
  return it == option_groups_.end() ? std::vector<Control*>() : it->second;
}

void Window::RemoveMessageFilter(IUIMessageFilter* f) {
  filters_.erase(std::remove(filters_.begin(), filters_.end(), f), filters_.end());
}

void Window::SetMinimized(bool minimized) {
  minimized_ = minimized;
  if (native_) native_->Minimize(minimized);
}

unsigned long Window::GetNativeId() const { return native_ ? native_->NativeId() : 0; }
bool Window::IsNativeMapped() const { return native_ && native_->IsMapped(); }

}  // namespace ui
