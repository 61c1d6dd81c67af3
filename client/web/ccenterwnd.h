// CCenterWnd: the personal-centre web window ("standalone center window", skin
// "mycenter/mycenter.xml"): the account's page "personal.html", shown fake-modally over the main
// window at its load end; the page speaks "CallCplusCenter".
// UI thread only (see CWebWndBase).
#pragma once
#include "web/cwebwndbase.h"

class CCenterWnd : public CWebWndBase {
 public:
  CCenterWnd()
      : CWebWndBase(L"standalone center window", L"mycenter\\mycenter.xml", L"center_cef_control", L"CallCplusCenter") {}
  // Loads `url` when forced or while the page is stale (one load per opening), then arms the
  // show-on-load mark and makes the browser control visible.
  void ShowPage(bool force, const std::wstring& url);
  // The account-pages reload: loads the address in place, showing nothing and hiding nothing.
  void ReloadPage(const std::wstring& url);
  void NativeExecuteCenter(const std::string& text) override;
};
