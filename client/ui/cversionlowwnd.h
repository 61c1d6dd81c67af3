// CVersionLowWnd: the notice that the client is too old to log in ("uiGamePath", skin
// "prompt/versionlow.xml"). UI thread only.
#pragma once
#include "base/uiwndbase.h"

class CVersionLowWnd : public UIWndBase {
 public:
  CVersionLowWnd() { m_strClassName = L"uiGamePath"; }
  std::wstring GetSkinFile() override { return L"prompt\\versionlow.xml"; }
};
