// CRechargeWnd: the recharge web window (placeholder page, see CWebWndBase). It keeps the
// service-host form of its address as its current address (set by the opener).
// UI thread only.
#pragma once
#include "web/cwebwndbase.h"

class CRechargeWnd : public CWebWndBase {
 public:
  CRechargeWnd() : CWebWndBase(L"uiRecharge") {}
  // Loads `url`, clears the stale mark, marks the page shown, makes the page area visible and
  // shows the window.
  void ShowPage(const std::wstring& url) {
    LoadURL(url);
    m_bPageStale = false;
    m_bShown = true;
    SetBrowserVisible(true);
    ShowWindow(true, true);
  }
  void SetRemoteUrl(const std::wstring& url) { m_strRemoteUrl = url; }
  const std::wstring& GetRemoteUrl() const { return m_strRemoteUrl; }

 private:
  std::wstring m_strRemoteUrl;
};
