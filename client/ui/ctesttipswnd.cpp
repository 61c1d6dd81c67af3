#include "ui/ctesttipswnd.h"

#include <windows.h>

CTestTipsWnd::CTestTipsWnd() { m_strClassName = L"uiTestTips"; }

CTestTipsWnd::~CTestTipsWnd() {
  if (GetHWND() && IsWindow(GetHWND())) {
    // Destroy without the final message's delete: this object lives on the stack.
    Destroy();
  }
}
