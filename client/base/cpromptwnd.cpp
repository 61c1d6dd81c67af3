#include "base/cpromptwnd.h"

#include <windows.h>

CPromptWnd::CPromptWnd(HWND parent) : m_hParent(parent) { m_strClassName = L"uiPrompt"; }

CPromptWnd::~CPromptWnd() {
  // A modal prompt lives on its caller's stack: make sure no window outlives the object.
  if (m_bModal && GetHWND() && IsWindow(GetHWND())) Destroy();
}

void CPromptWnd::CreatePrompt(bool modal, std::wstring text, std::wstring ok_text) {
  m_bModal = modal;
  Create(m_hParent, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  CenterWindow();
  if (auto* label = dynamic_cast<ui::Label*>(FindControl(L"error_text_lb"))) label->SetText(text);
  if (auto* ok = dynamic_cast<ui::Button*>(FindControl(L"ok_btn"))) ok->SetText(ok_text);
  if (!modal) ShowWindow(true, true);
}

void CPromptWnd::InitWindow() {
  if (ui::Control* ok = FindControl(L"ok_btn"))
    ok->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnOkClick(a); }));
  for (const wchar_t* name : {L"cancel_btn", L"prompt_closebtn"}) {
    if (ui::Control* c = FindControl(name))
      c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnCancelClick(a); }));
  }
}

bool CPromptWnd::OnOkClick(ui::EventArgs*) {
  Close(1);
  return true;
}

bool CPromptWnd::OnCancelClick(ui::EventArgs*) {
  Close(2);
  return true;
}

LRESULT CPromptWnd::FilterMessage(UINT msg, WPARAM, LPARAM, bool& handled) {
  handled = false;
  // A message the user walked away from disappears; a question stays until answered.
  if (msg == WM_KILLFOCUS && !m_bModal && IsWindowVisible()) ShowWindow(false, false);
  return 0;
}

void CPromptWnd::OnFinalMessage(HWND hwnd) {
  // The modal prompt belongs to its caller's stack; the non-modal one to nobody but itself.
  if (!m_bModal) ui::Window::OnFinalMessage(hwnd);
}

int ShowModalPromptOver(HWND parent, std::wstring text, std::wstring ok_text) {
  CPromptWnd prompt(parent);
  prompt.CreatePrompt(true, std::move(text), std::move(ok_text));
  if (!prompt.GetHWND()) return 0;
  return static_cast<int>(prompt.ShowModal());
}

CPromptWnd* ShowNonModalPrompt(HWND parent, std::wstring text) {
  auto* prompt = new CPromptWnd(parent);
  prompt->CreatePrompt(false, std::move(text), L"确定");
  return prompt;
}
