// WindowImplBase: a window built from its skin file whose usual messages reach overridable handlers first.
#include "ui/builder.h"
#include "ui/window.h"

namespace ui {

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
