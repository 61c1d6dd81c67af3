// The Win32 window calls (ShowWindow, SetActiveWindow, MessageBoxW ...) answered by the kit's windows; the screen.
#include <windows.h>

#include "native_window.h"
#include "remote_windows.h"
#include "window_registry.h"
#include "nbase/message_loop.h"
#include "ui/controls.h"
#include "ui/window.h"

namespace ui {

void SetHeadlessScreenForTest(UiSize size, UiRect work);

using detail::R;
using detail::Registry;

namespace {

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
        w->SetMinimized(true);
        if (R().active == h) SetActive(w->GetOwnerHWND());
        break;
      case SW_RESTORE: case SW_SHOWNORMAL:
        w->SetMinimized(false);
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
  HWND SetActive(HWND h) override { return detail::SetActive(h); }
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
    w->SetMouseTracking((tme->dwFlags & TME_LEAVE) != 0);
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

}  // namespace

void Window::InstallWindowSystem() { WindowSystemImpl::Install(); }

HWND detail::SetActive(HWND h) {
  Registry& r = R();
  HWND old = r.active;
  if (old == h) return old;
  Window* ow = Window::FromHWND(old);
  Window* nw = Window::FromHWND(h);
  r.active = nw ? h : nullptr;
  if (ow) {
    ow->CallWindowProc(WM_NCACTIVATE, FALSE, 0);
    ow->CallWindowProc(WM_ACTIVATE, WA_INACTIVE, (LPARAM)h);
    if (Window::FromHWND(old)) ow->CallWindowProc(WM_KILLFOCUS, (WPARAM)h, 0);
  }
  if (nw && Window::FromHWND(h)) {
    r.foreground = h;
    nw->CallWindowProc(WM_NCACTIVATE, TRUE, 0);
    nw->CallWindowProc(WM_ACTIVATE, WA_ACTIVE, (LPARAM)old);
    if (Window::FromHWND(h)) nw->CallWindowProc(WM_SETFOCUS, (WPARAM)old, 0);
    if (Window::FromHWND(h) && nw->native()) nw->native()->Raise();
  }
  return old;
}

// ------------------------------------------------------------------ Screen

UiRect Screen::GetWorkArea() { return Backend::Get()->WorkArea(); }
UiSize Screen::GetSize() { return Backend::Get()->ScreenSize(); }
void Screen::SetSizeForTest(UiSize size, UiRect work) { SetHeadlessScreenForTest(size, work); }
const char* Screen::BackendName() { return Backend::Get()->Name(); }
bool Screen::UseBackendForTest(const char* name) { return Backend::UseForTest(name); }
bool Screen::IsComposited() { return Backend::Get()->Composited(); }

}  // namespace ui
