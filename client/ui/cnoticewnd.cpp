#include "ui/cnoticewnd.h"

#include <windows.h>

#include "base/thread_id.h"
#include "base/inavigationhost.h"
#include "base/outsidelinks.h"
#include "ui/rich_edit.h"

namespace {
void MoveFromOwner(ui::Window* w, HWND owner, int dx, int dy) {
  ui::UiRect base = ui::Screen::GetWorkArea();
  if (ui::Window* o = ui::Window::FromHWND(owner); o && !o->IsMinimized()) base = o->GetWindowRect();
  ui::UiRect r = w->GetWindowRect();
  w->SetPos(ui::UiRect(base.left + dx, base.top + dy, base.left + dx + r.GetWidth(), base.top + dy + r.GetHeight()), false,
            SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
}  // namespace

COtherProcessWnd::COtherProcessWnd(std::set<std::wstring> names) : m_names(std::move(names)) {}

void COtherProcessWnd::ShowOver(HWND owner) {
  Create(owner, L"other process window", 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  SetRoundCorner(5, 5);
  CenterWindow();
  ShowModalFake(owner);
}

void COtherProcessWnd::InitWindow() {
  if (auto* tips = dynamic_cast<ui::Label*>(FindControl(L"process_tips"))) {
    std::wstring text = L"系统检测到您正在使用其他加速器，请关闭后重试。";
    for (const std::wstring& name : m_names) text += L"\n" + name;
    tips->SetText(text);
  }
  for (const wchar_t* name : {L"close_btn", L"yes"}) {
    if (ui::Control* c = FindControl(name)) c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      Close(1);
      return true;
    }));
  }
}

CRechargeTipsWnd::CRechargeTipsWnd(HWND owner, INavigationHost* nav) : m_hOwner(owner), m_nav(nav) {
  m_strClassName = L"uiGamePath";
}

void CRechargeTipsWnd::ShowWnd() {
  Create(m_hOwner, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  CenterWindow();
  ShowModalFake(m_hOwner);
  if (ui::Control* ok = FindControl(L"ok_btn")) {
    ok->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      INavigationHost* nav = m_nav;
      std::function<void()> recharge = nav ? nav->BindToHost([nav] { nav->ShowRechargeWnd(std::string()); }) : nullptr;
      Close(1);
      if (recharge) recharge();
      return true;
    }));
  }
}

CSuccessToastWnd::CSuccessToastWnd(HWND owner) : m_hOwner(owner) { m_strClassName = L"uiSuccess"; }

void CSuccessToastWnd::ShowToast(std::wstring title, std::wstring text) {
  Create(m_hOwner, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  CenterWindow();
  // A notice that goes by itself takes no input: the window the user works in (the monitor,
  // which hides when it loses the activation) stays active under it.
  ShowWindow(true, false);
  if (auto* t = dynamic_cast<ui::Label*>(FindControl(L"main_title"))) t->SetText(title);
  if (auto* c = dynamic_cast<ui::Label*>(FindControl(L"content"))) c->SetText(text);
  // Closed on the UI thread by a task bound to the toast: nothing happens once it is gone.
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] {
    if (!IsClosing()) Close(1);
  }), close_after_ms);
}

CVersionLowWnd::CVersionLowWnd(HWND owner) : m_hOwner(owner) { m_strClassName = L"uiGamePath"; }

void CVersionLowWnd::ShowWnd() {
  Create(m_hOwner, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  MoveFromOwner(this, m_hOwner, 239, 122);
  ShowModalFake(m_hOwner);
  const std::wstring site = WebSiteUrl();
  if (auto* edit = dynamic_cast<ui::RichEdit*>(FindControl(L"richediturl"))) edit->SetText(site);
  if (ui::Control* ok = FindControl(L"ok_btn")) ok->AttachClick(ToWeakCallback([this, site](ui::EventArgs*) {
    OpenWebLinkNow(site, SW_HIDE);
    Close(1);
    return true;
  }));
}
