// CExitWnd: the exit dialog ("uiExit", skin "exit/exit.xml") that asks whether to go to the
// tray or to quit. UI thread only.
#pragma once
#include "base/uiwndbase.h"

class CExitWnd : public UIWndBase {
 public:
  CExitWnd() { m_strClassName = L"uiExit"; }
  std::wstring GetSkinFile() override { return L"exit\\exit.xml"; }
};
