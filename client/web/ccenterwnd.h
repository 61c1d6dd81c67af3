// CCenterWnd: the personal-centre web window (placeholder page, see CWebWndBase).
// UI thread only.
#pragma once
#include "web/cwebwndbase.h"

class CCenterWnd : public CWebWndBase {
 public:
  CCenterWnd() : CWebWndBase(L"uiCenter") {}
  // Loads `url` when forced or while the page is stale, then marks the page shown, makes the
  // page area visible and shows the window.
  void ShowPage(bool force, const std::wstring& url) {
    if (force || m_bPageStale) {
      LoadURL(url);
      m_bPageStale = false;
    }
    m_bShown = true;
    SetBrowserVisible(true);
    ShowWindow(true, true);
  }
};
