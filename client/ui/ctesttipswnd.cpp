#include "ui/ctesttipswnd.h"

#include <windows.h>

#include "base/thread_id.h"
#include "base/outsidelinks.h"

CTestTipsWnd::CTestTipsWnd() { m_strClassName = L"uiTestTips"; }

CTestTipsWnd::CTestTipsWnd(HWND owner, bool modal) : m_hOwner(owner), m_bModal(modal) { m_strClassName = L"uiTestTips"; }

CTestTipsWnd::~CTestTipsWnd() {
  if (GetHWND() && IsWindow(GetHWND())) {
    // Destroy without the final message's delete: this object lives on the stack.
    Destroy();
  }
}

void CTestTipsWnd::InitWindow() {
  if (ui::Control* yes = FindControl(L"yes")) {
    yes->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      // Not bound to this window: its opener destroys it as soon as the modal loop returns,
      // which would drop the page the user just asked for.
      const std::wstring url = ChatGroupUrl();
      PostTask(THREAD_PROTO, [url] { OpenWebLinkNow(url, SW_SHOWNORMAL); });
      Close(1);
      return true;
    }));
  }
  for (const wchar_t* name : {L"cancel", L"test_closebtn"}) {
    if (ui::Control* c = FindControl(name)) c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      Close(2);
      return true;
    }));
  }
}

void CTestTipsWnd::OnFinalMessage(HWND hwnd) {
  if (!m_bModal) ui::Window::OnFinalMessage(hwnd);
}
