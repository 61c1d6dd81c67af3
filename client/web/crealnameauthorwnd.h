// CRealNameAuthorWnd: the real-name window of a verified account ("standalone realnameauthor
// window", skin "realnameauthor/realnameauthor.xml"): "authentication.html", shown at once by its
// opener; the page speaks "CallCplusCenter".
// UI thread only (see CWebWndBase).
#pragma once
#include "web/cwebwndbase.h"

class CRealNameAuthorWnd : public CWebWndBase {
 public:
  CRealNameAuthorWnd()
      : CWebWndBase(L"standalone realnameauthor window", L"realnameauthor\\realnameauthor.xml", L"center_cef_control",
                    L"CallCplusCenter") {
    m_strCloseName = L"rnclose_btn";
  }
  void NativeExecuteCenter(const std::string& text) override;

 protected:
  void OnLoadEnd(int http_status) override { RegisterBridge(); }
};
