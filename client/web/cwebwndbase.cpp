#include "web/cwebwndbase.h"

#include <windows.h>

#include "ui/controls.h"

std::wstring WebPageNameOf(const std::wstring& url) {
  std::wstring path = url.substr(0, url.find_first_of(L"?#"));
  size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

CWebWndBase::CWebWndBase(const std::wstring& class_name) { m_strClassName = class_name; }

CWebWndBase::~CWebWndBase() = default;

void CWebWndBase::InitWindow() {
  if (auto* title = dynamic_cast<ui::Label*>(FindControl(L"web_title_lb"))) title->SetText(m_strClassName);
  if (ui::Control* close = FindControl(L"web_closebtn")) {
    close->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      Close(1);
      return true;
    }));
  }
}

HWND CWebWndBase::CreateWebWnd(HWND owner, const std::wstring& title, DWORD ex_style) {
  m_hParent = owner;
  return Create(owner, title.c_str(), 0x00CE0000, ex_style);
}

void CWebWndBase::OnFinalMessage(HWND hwnd) {
  // The opener forgets its pointer before the object goes.
  CloseCallback callback = std::move(m_closeCallback);
  m_closeCallback = nullptr;
  if (callback) callback(L"");
  UIWndBase::OnFinalMessage(hwnd);
}

void CWebWndBase::LoadURL(const std::wstring& url) {
  m_strCurrentUrl = url;
  ++m_loadCount;
  if (auto* page = dynamic_cast<ui::Label*>(FindControl(L"web_page_lb"))) page->SetText(GetPageName());
}

std::wstring CWebWndBase::GetPageName() const { return WebPageNameOf(m_strCurrentUrl); }

void CWebWndBase::SetBrowserVisible(bool visible) {
  if (ui::Control* box = FindControl(L"web_page_box")) box->SetVisible(visible);
}

bool CWebWndBase::IsBrowserVisible() const {
  ui::Control* box = const_cast<CWebWndBase*>(this)->FindControl(L"web_page_box");
  return box && box->IsVisibleSelf();
}
