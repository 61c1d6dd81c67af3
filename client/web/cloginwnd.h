// CLoginWnd: the login web window ("uiLogin"). Until the login page is embedded it is a
// placeholder window (CWebWndBase) that keeps what the main window drives: the login address in
// its two forms, the bind-phone marks, the first-load (show once loaded) mark and the QR-code
// hand-over.
//
// Thread-safety: UI thread only; deletes itself after its close callback ran.
#pragma once
#include <string>

#include "web/cwebwndbase.h"

class CLoginWnd : public CWebWndBase {
 public:
  CLoginWnd();
  // Creates the window hidden, owned by `owner`.
  bool CreateLoginWnd(HWND owner);
  // Builds the login page address: stores its form on the service's web host in the window and
  // returns its form on the local page server (8-bit, UTF-8 text).
  std::string GetLoginUrl();
  // The phone-binding page with the web token (the token never reaches a log line).
  void LoadBindPhonePage(const std::string& web_token);
  // Hands the QR-code login address to the page; counted for tests.
  void QrCodeReady();

  const std::wstring& GetRemoteUrl() const { return m_strRemoteUrl; }
  int QrHandOverCount() const { return m_qrHandOvers; }

  bool m_bBindPhonePending = false;
  bool m_bBindPhoneCheck = false;
  bool m_bFirstLoad = false;  // show the window once its page has loaded

 private:
  std::wstring m_strRemoteUrl;
  int m_qrHandOvers = 0;
};
