// CNoRealNameAuthorWnd: the real-name verification window of an unverified account ("standalone
// norealnameauthor window", skin "realnameauthor/norealnameauthor.xml"): "authentication.html",
// shown at once by its opener; the page speaks "CallCplusCenter", reports "authorsuccess" and
// closes the window 300 ms after its "close".
// UI thread only (see CWebWndBase).
#pragma once
#include "web/cwebwndbase.h"

class CNoRealNameAuthorWnd : public CWebWndBase {
 public:
  CNoRealNameAuthorWnd()
      : CWebWndBase(L"standalone norealnameauthor window", L"realnameauthor\\norealnameauthor.xml",
                    L"center_cef_control", L"CallCplusCenter") {}
  void NativeExecuteCenter(const std::string& text) override;
  int close_delay_ms = 300;

 protected:
  void OnLoadEnd(int http_status) override { RegisterBridge(); }
};
