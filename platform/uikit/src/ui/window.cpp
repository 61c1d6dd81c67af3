#include "ui/window.h"

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "native_window.h"
#include "remote_windows.h"
#include "nbase/message_loop.h"
#include "ui/builder.h"
#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/parse_util.h"
#include "ui/render.h"

namespace ui {

void SetHeadlessScreenForTest(UiSize size, UiRect work);

namespace {

struct Registry {
  std::map<HWND, Window*> windows;
  std::vector<HWND> order;
  uintptr_t next = 0x10000;
  HWND active = nullptr;
  HWND foreground = nullptr;
  UiPoint cursor;
  std::map<HWND, std::shared_ptr<nbase::MessageLoopProxy>> loops;
  // Fake-modal windows: the window each one disabled, and how many of them hold a window
  // disabled (a window under two of them takes input again only when both have ended).
  std::map<HWND, HWND> fake_parent;
  std::map<HWND, int> fake_holds;
};

Registry& R() {
  static Registry* r = new Registry();
  return *r;
}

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

int g_snapshot_seq = 0;

// The file KESTRUN_UI_SNAPSHOT_DIR asks for (numbered in the order asked), or "" when unset.
std::string SnapshotPathIfAsked(Window* w, const char* when) {
  const char* dir = getenv("KESTRUN_UI_SNAPSHOT_DIR");
  if (!dir || !*dir || !w->GetRoot()) return std::string();
  std::wstring name = w->GetWindowClassName();
  if (name.empty()) name = w->GetWindowName();
  if (name.empty()) name = L"window";
  for (auto& c : name)
    if (c == L' ' || c == L'/' || c == L'\\') c = L'_';
  char seq[16];
  snprintf(seq, sizeof(seq), "%03d", ++g_snapshot_seq);
  return std::string(dir) + "/" + seq + "-" + ToUtf8(name) + "-" + when + ".png";
}

// A paint that has not come by then is not waited for (a window the screen never draws).
constexpr int kPaintWaitMs = 1000;

}  // namespace

// ------------------------------------------------------------------ the Win32 window calls

class WindowSystemImpl : public win32::WindowSystem {
 public:
  static void Install() {
    static WindowSystemImpl* impl = new WindowSystemImpl();
    if (win32::GetWindowSystem() != impl) win32::SetWindowSystem(impl);
  }
  Window* W(HWND h) { return Window::FromHWND(h); }
  bool IsWindow(HWND h) override { return W(h) != nullptr || (remote::IsForeign(h) && remote::ForeignAlive(h)); }
  bool ShowWindow(HWND h, int cmd) override {
    if (remote::IsForeign(h)) return remote::ForeignShow(h, cmd);  // on its owner's UI thread
    Window* w = W(h);
    if (!w) return false;
    bool was = w->IsWindowVisible();
    switch (cmd) {
      case SW_HIDE: w->ShowWindow(false, false); break;
      case SW_MINIMIZE: case SW_SHOWMINIMIZED: case SW_SHOWMINNOACTIVE:
        w->minimized_ = true;
        if (w->native_) w->native_->Minimize(true);
        if (R().active == h) SetActive(w->owner_);
        break;
      case SW_RESTORE: case SW_SHOWNORMAL:
        w->minimized_ = false;
        if (w->native_) w->native_->Minimize(false);
        w->ShowWindow(true, true);
        break;
      case SW_SHOWNA: case SW_SHOWNOACTIVATE: w->ShowWindow(true, false); break;
      default: w->ShowWindow(true, true); break;
    }
    return was;
  }
  bool IsVisible(HWND h) override {
    if (remote::IsForeign(h)) return remote::ForeignIsVisible(h);
    Window* w = W(h);
    return w && w->IsWindowVisible();
  }
  bool IsIconic(HWND h) override {
    if (remote::IsForeign(h)) return remote::ForeignIsIconic(h);
    Window* w = W(h);
    return w && w->IsMinimized();
  }
  bool IsEnabled(HWND h) override { Window* w = W(h); return w && w->IsWindowEnabled(); }
  bool Enable(HWND h, bool e) override {
    Window* w = W(h);
    if (!w) return false;
    bool was_disabled = !w->IsWindowEnabled();
    w->EnableWindow(e);
    return was_disabled;
  }
  HWND SetFocus(HWND h) override { return SetActive(h); }
  HWND GetFocus() override { return R().active; }
  HWND GetActive() override { return R().active; }
  HWND SetActive(HWND h) override {
    Registry& r = R();
    HWND old = r.active;
    if (old == h) return old;
    Window* ow = W(old);
    Window* nw = W(h);
    r.active = nw ? h : nullptr;
    if (ow) {
      ow->CallWindowProc(WM_NCACTIVATE, FALSE, 0);
      ow->CallWindowProc(WM_ACTIVATE, WA_INACTIVE, (LPARAM)h);
      if (W(old)) ow->CallWindowProc(WM_KILLFOCUS, (WPARAM)h, 0);
    }
    if (nw && W(h)) {
      r.foreground = h;
      nw->CallWindowProc(WM_NCACTIVATE, TRUE, 0);
      nw->CallWindowProc(WM_ACTIVATE, WA_ACTIVE, (LPARAM)old);
      if (W(h)) nw->CallWindowProc(WM_SETFOCUS, (WPARAM)old, 0);
      if (W(h) && nw->native_) nw->native_->Raise();
    }
    return old;
  }
  HWND GetForeground() override { return R().foreground; }
  bool SetForeground(HWND h) override {
    if (remote::IsForeign(h)) return remote::ForeignSetForeground(h);
    Window* w = W(h);
    if (!w) return false;
    SetActive(h);
    return true;
  }
  bool GetWindowRect(HWND h, RECT* rc) override {
    Window* w = W(h);
    if (!w) return false;
    *rc = w->GetWindowRect().ToRECT();
    return true;
  }
  bool GetClientRect(HWND h, RECT* rc) override {
    Window* w = W(h);
    if (!w) return false;
    *rc = w->GetClientRect().ToRECT();
    return true;
  }
  bool SetWindowPos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) override {
    Window* w = W(h);
    if (!w) return false;
    w->SetPos(UiRect(x, y, x + cx, y + cy), false, flags, after);
    return true;
  }
  bool ScreenToClient(HWND h, POINT* pt) override {
    Window* w = W(h);
    if (!w) return false;
    pt->x -= w->GetWindowRect().left;
    pt->y -= w->GetWindowRect().top;
    return true;
  }
  bool ClientToScreen(HWND h, POINT* pt) override {
    Window* w = W(h);
    if (!w) return false;
    pt->x += w->GetWindowRect().left;
    pt->y += w->GetWindowRect().top;
    return true;
  }
  bool GetCursorPos(POINT* pt) override {
    pt->x = R().cursor.x;
    pt->y = R().cursor.y;
    return true;
  }
  bool GetWorkArea(RECT* rc) override { *rc = Screen::GetWorkArea().ToRECT(); return true; }
  int GetSystemMetrics(int index) override {
    UiSize s = Screen::GetSize();
    return index == SM_CXSCREEN ? s.cx : index == SM_CYSCREEN ? s.cy : 0;
  }
  LRESULT SendMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) override {
    Window* w = W(h);
    return w ? w->CallWindowProc(msg, wp, lp) : 0;
  }
  bool PostMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) override {
    auto it = R().loops.find(h);
    if (it == R().loops.end()) return false;
    return it->second->PostTask([h, msg, wp, lp] {
      if (Window* w = Window::FromHWND(h)) w->CallWindowProc(msg, wp, lp);
    });
  }
  void PostQuitMessage(int) override {
    if (nbase::MessageLoop* loop = nbase::MessageLoop::current()) loop->PostQuit();
  }
  bool DestroyWindow(HWND h) override {
    Window* w = W(h);
    if (!w) return false;
    w->Destroy();
    return true;
  }
  HWND GetParent(HWND h) override { Window* w = W(h); return w ? w->GetOwnerHWND() : nullptr; }
  LONG_PTR GetWindowLong(HWND h, int index) override {
    Window* w = W(h);
    if (!w) return 0;
    if (index == GWL_STYLE) {
      DWORD s = w->GetStyleValue();
      if (w->IsWindowVisible()) s |= WS_VISIBLE;
      if (w->IsMinimized()) s |= WS_MINIMIZE;
      if (!w->IsWindowEnabled()) s |= WS_DISABLED;
      return s;
    }
    if (index == GWL_EXSTYLE) return w->GetExStyleValue();
    return 0;
  }
  LONG_PTR SetWindowLong(HWND h, int index, LONG_PTR v) override {
    Window* w = W(h);
    if (!w || index != GWL_STYLE) return 0;
    LONG_PTR old = w->GetStyleValue();
    w->SetStyleValue((DWORD)v & ~(WS_VISIBLE | WS_MINIMIZE | WS_DISABLED));
    return old;
  }
  bool SetWindowText(HWND h, const std::wstring& t) override {
    Window* w = W(h);
    if (!w) return false;
    w->SetText(t);
    return true;
  }
  std::wstring GetWindowText(HWND h) override {
    if (remote::IsForeign(h)) return remote::ForeignText(h);
    Window* w = W(h);
    return w ? w->GetText() : L"";
  }
  std::wstring GetClassName(HWND h) override {
    if (remote::IsForeign(h)) return remote::ForeignClass(h);
    Window* w = W(h);
    return w ? w->GetWindowClassName() : L"";
  }
  HWND FindWindow(const wchar_t* cls, const wchar_t* title) override {
    for (HWND h : R().order) {
      Window* w = W(h);
      if (!w || w->GetOwnerHWND()) continue;  // top-level windows only
      if (cls && w->GetWindowClassName() != cls) continue;
      if (title && w->GetText() != title) continue;
      return h;
    }
    return remote::FindForeign(cls, title);  // the machine's other processes
  }
  bool TrackMouseEvent(TRACKMOUSEEVENT* tme) override {
    Window* w = W(tme->hwndTrack);
    if (!w) return false;
    w->mouse_tracking_ = (tme->dwFlags & TME_LEAVE) != 0;
    return true;
  }
  int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) override;
};

// A message box: text and OK (and Cancel, or Yes/No) buttons, run modally.
class MessageBoxWnd : public Window {
 public:
  std::wstring GetWindowClassName() const override { return L"MessageBox"; }
  int Run(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) {
    Create(owner, caption.c_str(), WS_POPUP, 0, true, UiRect(0, 0, 360, 170));
    SetText(caption);
    auto* root = new VBox();
    root->SetBkColor(L"#FF20202F");
    root->SetBorderSize(1);
    root->SetBorderColor(L"#FF343540");
    auto* title = new Label();
    title->SetText(caption);
    title->SetFixedHeight(32);
    title->SetTextPadding(UiRect(12, 0, 12, 0));
    title->SetStateTextColor(kControlStateNormal, L"#FFFFFFFF");
    root->Add(title);
    auto* body = new Label();
    body->SetName(L"text");
    body->SetText(text);
    body->SetTextStyle(DT_CENTER_ | DT_VCENTER_ | DT_WORDBREAK_);
    body->SetStateTextColor(kControlStateNormal, L"#FFDDDDDD");
    root->Add(body);
    auto* bar = new HBox();
    bar->SetFixedHeight(48);
    bar->GetLayout()->SetChildMargin(12);
    bar->GetLayout()->SetPadding(UiRect(12, 8, 12, 10));
    auto add = [&](const wchar_t* name, const wchar_t* label, int code) {
      auto* b = new Button();
      b->SetName(name);
      b->SetText(label);
      b->SetBkColor(code == IDOK || code == IDYES ? L"#FF00B8AA" : L"#FF343540");
      b->SetStateTextColor(kControlStateNormal, L"#FFFFFFFF");
      b->AttachClick([this, code](EventArgs*) { Close(code); return true; });
      bar->Add(b);
    };
    bar->Add(new Control());
    UINT kind = type & 0xF;
    if (kind == MB_YESNO) {
      add(L"yes", L"是", IDYES);
      add(L"no", L"否", IDNO);
    } else {
      add(L"ok", L"确定", IDOK);
      if (kind == MB_OKCANCEL) add(L"cancel", L"取消", IDCANCEL);
    }
    for (Control* c : bar->items())
      if (dynamic_cast<Button*>(c)) c->SetFixedWidth(80);
    root->Add(bar);
    AttachDialog(root);
    CenterWindow();
    UINT code = ShowModal();
    return code == 0 ? IDCANCEL : (int)code;
  }
};

int WindowSystemImpl::MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) {
  if (!nbase::MessageLoop::current()) return IDOK;  // no UI loop on this thread: nothing to show
  auto* box = new MessageBoxWnd();
  return box->Run(owner, text, caption, type);
}

// ------------------------------------------------------------------ Screen

UiRect Screen::GetWorkArea() { return Backend::Get()->WorkArea(); }
UiSize Screen::GetSize() { return Backend::Get()->ScreenSize(); }
void Screen::SetSizeForTest(UiSize size, UiRect work) { SetHeadlessScreenForTest(size, work); }
const char* Screen::BackendName() { return Backend::Get()->Name(); }
bool Screen::UseBackendForTest(const char* name) { return Backend::UseForTest(name); }
bool Screen::IsComposited() { return Backend::Get()->Composited(); }

unsigned long Window::GetNativeId() const { return native_ ? native_->NativeId() : 0; }
bool Window::IsNativeMapped() const { return native_ && native_->IsMapped(); }

// ------------------------------------------------------------------ Window

struct ModalResult {
  bool done = false;
  UINT code = 0;
};

Window::Window() { WindowSystemImpl::Install(); }

void Window::InstallWindowSystem() { WindowSystemImpl::Install(); }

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
    if (take_focus && enabled_) WindowSystemImpl().SetActive(hwnd_);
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
      WindowSystemImpl().SetActive(next);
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
      if (R().active == me) WindowSystemImpl().SetActive(owner_);
    }
  }
  if (fake_modal_) {
    // The window it disabled (its owner, or another window it was shown over) takes input and
    // the activation again, unless another fake-modal window still holds it disabled.
    if (Window* p = ReleaseFakeHold(me)) {
      if (R().active == me && p->IsWindowVisible()) WindowSystemImpl().SetActive(p->GetHWND());
    }
  }
  R().fake_holds.erase(me);
  bool was_active = R().active == me;
  visible_ = false;
  if (native_) native_->Show(false, false);
  if (was_active) {
    Window* o = FromHWND(owner_);
    WindowSystemImpl().SetActive(o && o->IsWindowVisible() ? owner_ : nullptr);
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

void Window::Invalidate(const UiRect&) {
  if (!native_) return;
  changed_since_paint_ = true;
  native_->Invalidate();
}

Control* Window::FindControl(const std::wstring& name) const {
  return root_ ? root_->FindSubControl(name) : nullptr;
}

Control* Window::FindControl(UiPoint pt) const {
  const_cast<Window*>(this)->EnsureLayout();
  return root_ ? root_->FindControlAt(pt) : nullptr;
}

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
  if (old) {
    EventArgs a;
    a.Type = kEventMouseLeave;
    a.pSender = old;
    a.ptMouse = pt;
    old->HandleMessageTemplate(a);
  }
  if (c && hover_ == c) {
    EventArgs a;
    a.Type = kEventMouseEnter;
    a.pSender = c;
    a.ptMouse = pt;
    c->HandleMessageTemplate(a);
  }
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
      EventArgs a;
      a.Type = kEventMouseMove;
      a.pSender = c;
      a.ptMouse = pt;
      c->HandleMessageTemplate(a);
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
      EventArgs a;
      a.Type = kEventMouseButtonDown;
      a.pSender = c;
      a.ptMouse = pt;
      c->HandleMessageTemplate(a);
      return;
    }
    case WM_LBUTTONUP: {
      Control* c = pushed_;
      pushed_ = nullptr;
      if (!c) return;
      EventArgs a;
      a.Type = kEventMouseButtonUp;
      a.pSender = c;
      a.ptMouse = pt;
      c->HandleMessageTemplate(a);
      return;
    }
    case WM_LBUTTONDBLCLK: {
      Control* c = hit(pt);
      if (!c) return;
      EventArgs a;
      a.Type = kEventMouseDoubleClick;
      a.pSender = c;
      a.ptMouse = pt;
      c->HandleMessageTemplate(a);
      return;
    }
    case WM_RBUTTONDOWN: {
      Control* c = hit(pt);
      if (!c) return;
      EventArgs a;
      a.Type = kEventMouseRightButtonDown;
      a.pSender = c;
      a.ptMouse = pt;
      c->HandleMessageTemplate(a);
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

cairo_surface_t* Window::RenderToSurface() {
  EnsureLayout();
  int w = std::max(1, rect_.GetWidth()), h = std::max(1, rect_.GetHeight());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  Canvas canvas(cr);
  bool round = round_.cx > 0 || round_.cy > 0;
  if (round) canvas.PushClipRound(GetClientRect(), UiSize{round_.cx * 2, round_.cy * 2});
  if (root_) root_->Paint(canvas, GetClientRect());
  if (round) canvas.PopClip();
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  ++paint_count_;
  return surface;
}

bool Window::Snapshot(const std::string& png_path) {
  cairo_surface_t* s = RenderToSurface();
  bool ok = cairo_surface_write_to_png(s, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

void Window::SnapshotWhenReady(const std::string& png_path, std::function<void(bool)> done) {
  // `done` runs once: with the result, or with false when the window goes first (the last copy
  // of the waiting step is dropped unrun).
  struct Once {
    std::function<void(bool)> done;
    void Run(bool ok) {
      auto d = std::move(done);
      done = nullptr;
      if (d) d(ok);
    }
    ~Once() { Run(false); }
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  WhenReadyToPicture([this, png_path, once] { once->Run(Snapshot(png_path)); });
}

void Window::WhenReadyToPicture(std::function<void()> fn) {
  nbase::MessageLoop* loop = nbase::MessageLoop::current();
  if (!loop || !hwnd_ || destroyed_) return;
  auto alive = GetWeakFlag();
  // Then every visible control brings its outside picture up to date; the last one to answer
  // runs `fn`.
  auto update = [this, alive, fn] {
    if (alive.expired() || destroyed_) return;
    std::vector<Control*> controls;
    if (root_) root_->ForEach([&](Control* c) {
      if (c->IsVisible()) controls.push_back(c);
    });
    auto left = std::make_shared<size_t>(controls.size() + 1);
    auto one_done = [this, alive, left, fn] {
      if (--*left == 0 && !alive.expired() && !destroyed_) fn();
    };
    for (Control* c : controls) c->UpdatePicture(one_done);
    one_done();
  };
  // The screen shows the window as it is once the backend has painted it since its last change.
  bool wait_paint = visible_ && !minimized_ && (!painted_since_shown_ || changed_since_paint_) && native_ &&
                    native_->NativeId() != 0;
  if (!wait_paint) {
    loop->PostTask([update] { update(); });
    return;
  }
  after_paint_.push_back(update);
  loop->PostDelayedTask(
      [this, alive] {
        if (!alive.expired()) RunAfterPaint();
      },
      nbase::TimeDelta::FromMilliseconds(kPaintWaitMs));
}

void Window::OnNativePainted() {
  painted_since_shown_ = true;
  changed_since_paint_ = false;
  RunAfterPaint();
}

void Window::RunAfterPaint() {
  if (after_paint_.empty()) return;
  std::vector<std::function<void()>> waiting;
  waiting.swap(after_paint_);
  // Not inside the backend's paint: the callbacks may draw and close windows.
  if (nbase::MessageLoop* loop = nbase::MessageLoop::current())
    for (auto& fn : waiting) loop->PostTask(std::move(fn));
}

void Window::WriteShowPicture() {
  if (show_png_.empty()) return;
  std::string png;
  png.swap(show_png_);
  Snapshot(png);
}

// ------------------------------------------------------------------ WindowImplBase

WindowImplBase::WindowImplBase() { AddMessageFilter(this); }

WindowImplBase::~WindowImplBase() { RemoveMessageFilter(this); }

LONG WindowImplBase::GetStyle() { return (LONG)(GetStyleValue() & ~WS_CAPTION); }

void WindowImplBase::OnCreated() {
  std::wstring folder = GetSkinFolder();
  std::wstring file = GetSkinFile();
  std::wstring path = folder.empty() ? file : folder + L"\\" + file;
  WindowBuilder builder;
  auto weak = GetWeakFlag();
  Box* root = builder.Create(
      path,
      [this, weak](const std::wstring& cls) -> Control* {
        if (weak.expired()) return nullptr;
        return CreateControl(cls);
      },
      this);
  if (!root) {
    build_failed_ = true;
    Destroy();
    return;
  }
  if (rect_.IsEmpty() && (init_size_.cx > 0 || init_size_.cy > 0))
    rect_ = UiRect(rect_.left, rect_.top, rect_.left + init_size_.cx, rect_.top + init_size_.cy);
  AttachDialog(root);
  root->AttachBubbledEvent(kEventClick, [this](EventArgs* a) { return OnButtonClick(a); });
  root->AttachEvent(kEventClick, [this](EventArgs* a) { return OnButtonClick(a); });
  InitWindow();
}

bool WindowImplBase::OnButtonClick(EventArgs* args) {
  if (!args->pSender) return true;
  const std::wstring& name = args->pSender->GetName();
  if (name == L"closebtn") Close(IDCANCEL);
  else if (name == L"minbtn") SendMessageW(GetHWND(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  return true;
}

LRESULT WindowImplBase::OnNcHitTest(UINT, WPARAM, LPARAM lp, BOOL& handled) {
  handled = TRUE;
  UiPoint pt{GET_X_LPARAM(lp) - rect_.left, GET_Y_LPARAM(lp) - rect_.top};
  UiRect client = GetClientRect();
  if (!IsMinimized()) {
    if (pt.y < client.top + sizebox_.top) {
      if (pt.x < client.left + sizebox_.left) return HTTOPLEFT;
      if (pt.x > client.right - sizebox_.right) return HTTOPRIGHT;
      return HTTOP;
    }
    if (pt.y > client.bottom - sizebox_.bottom) {
      if (pt.x < client.left + sizebox_.left) return HTBOTTOMLEFT;
      if (pt.x > client.right - sizebox_.right) return HTBOTTOMRIGHT;
      return HTBOTTOM;
    }
    if (pt.x < client.left + sizebox_.left) return HTLEFT;
    if (pt.x > client.right - sizebox_.right) return HTRIGHT;
  }
  UiRect cap = caption_;
  // "bottom" of the caption rectangle counts from the top; negative right/bottom from the far edge.
  if (pt.x >= client.left + cap.left && pt.x < client.right - cap.right && pt.y >= cap.top &&
      pt.y < cap.bottom) {
    Control* c = FindControl(pt);
    if (c && c->GetType() != L"Button" && c->GetType() != L"ButtonBox" && c->GetType() != L"RichEdit" &&
        c->GetType() != L"Option" && c->GetType() != L"CheckBox" && c->GetType() != L"AnimaButton")
      return HTCAPTION;
  }
  return HTCLIENT;
}

LRESULT WindowImplBase::OnSysCommand(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) {
  handled = FALSE;
  return 0;
}

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  return 0;
}

void WindowImplBase::ActiveWindow() {
  if (IsMinimized()) ::ShowWindow(GetHWND(), SW_RESTORE);
  else if (!IsWindowVisible()) ::ShowWindow(GetHWND(), SW_SHOW);
  ::SetForegroundWindow(GetHWND());
}

LRESULT WindowImplBase::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  BOOL handled = TRUE;
  LRESULT r = 0;
  switch (msg) {
    case WM_CREATE: r = OnCreate(msg, wp, lp, handled); break;
    case WM_CLOSE: r = OnClose(msg, wp, lp, handled); break;
    case WM_DESTROY: r = OnDestroy(msg, wp, lp, handled); break;
    case WM_NCACTIVATE: r = OnNcActivate(msg, wp, lp, handled); break;
    case WM_NCHITTEST: r = OnNcHitTest(msg, wp, lp, handled); break;
    case WM_NCLBUTTONDBLCLK: r = OnNcLButtonDbClick(msg, wp, lp, handled); break;
    case WM_GETMINMAXINFO: r = OnGetMinMaxInfo(msg, wp, lp, handled); break;
    case WM_MOUSEWHEEL: r = OnMouseWheel(msg, wp, lp, handled); break;
    case WM_MOUSEHOVER: r = OnMouseHover(msg, wp, lp, handled); break;
    case WM_SIZE: r = OnSize(msg, wp, lp, handled); break;
    case WM_CHAR: r = OnChar(msg, wp, lp, handled); break;
    case WM_SYSCOMMAND: r = OnSysCommand(msg, wp, lp, handled); break;
    case WM_KEYDOWN: r = OnKeyDown(msg, wp, lp, handled); break;
    case WM_KILLFOCUS: r = OnKillFocus(msg, wp, lp, handled); break;
    case WM_SETFOCUS: r = OnSetFocus(msg, wp, lp, handled); break;
    case WM_LBUTTONDOWN: r = OnLButtonDown(msg, wp, lp, handled); break;
    case WM_LBUTTONUP: r = OnLButtonUp(msg, wp, lp, handled); break;
    case WM_MOUSEMOVE: r = OnMouseMove(msg, wp, lp, handled); break;
    default: handled = FALSE; break;
  }
  if (handled) return r;
  r = OnMessage(msg, wp, lp, handled);
  if (handled) return r;
  return Window::HandleMessage(msg, wp, lp);
}

}  // namespace ui
