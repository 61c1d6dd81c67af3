#include "ui/cpromptwnd.h"

#include <windows.h>

CPromptWnd::CPromptWnd(HWND parent) : m_hParent(parent) { m_strClassName = L"uiPrompt"; }

CPromptWnd::~CPromptWnd() = default;

void CPromptWnd::InitWindow() {
  if (ui::Control* ok = FindControl(L"ok_btn")) {
    ok->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      Close(1);
      return true;
    }));
  }
  for (const wchar_t* name : {L"cancel_btn", L"prompt_closebtn"}) {
    if (ui::Control* c = FindControl(name)) {
      c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
        Close(2);
        return true;
      }));
    }
  }
}

void CPromptWnd::CreatePrompt(bool modal, std::wstring text, std::wstring ok_text) {
  m_bModal = modal;
  Create(m_hParent, m_strClassName.c_str(), 0x00CE0000, 0);
  CenterWindow();
  if (auto* label = dynamic_cast<ui::Label*>(FindControl(L"error_text_lb"))) label->SetText(text);
  if (auto* ok = dynamic_cast<ui::Button*>(FindControl(L"ok_btn"))) ok->SetText(ok_text);
  if (!m_bModal) ShowWindow(true, true);
}

LRESULT CPromptWnd::FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
  if (msg == WM_KILLFOCUS && !m_bModal) ShowWindow(false, false);
  return UIWndBase::FilterMessage(msg, wp, lp, handled);
}

void CPromptWnd::OnFinalMessage(HWND hwnd) {
  if (!m_bModal) UIWndBase::OnFinalMessage(hwnd);  // the modal caller owns the object
}
