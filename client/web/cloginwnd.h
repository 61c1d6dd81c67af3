// CLoginWnd: the login web window ("standalone login window", skin "login/login.xml"). It shows
// the service's login page; the page signs the user in (account and password, or QR code) and
// hands the account to the client through "CallCplusLogin": the account record is filled and
// saved, the membership times fetched and the main frame's after-login steps run. An account
// without a mobile number stays in the window for the phone-binding page.
//
// Marks driven by the main frame: the show-on-load mark (m_bFirstLoad), the bind-phone pending
// and bind-phone check marks; the waiting-to-be-shown mark is read by the UI manager's
// bring-to-front.
//
// Secrets: "call_login.log" keeps the last call with tokens, password, phone, mobile number, QR
// record and coded data as "***"; addresses are logged with tokens as "***".
//
// Thread-safety: UI thread only; the service calls of "afterlogin" and "bindok" run on
// THREAD_PROTO with copies of the values they need.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "web/cwebwndbase.h"

struct LoginWndDelays {
  int show_ms = 80;          // the show step after the first load end
  int reload_first_ms = 1000;  // first reload after a failed load; each next one waits twice as long
  int max_reloads = 3;       // reloads per opening; then the failure is told
};

class CLoginWnd : public CWebWndBase {
 public:
  CLoginWnd();
  // Creates the window hidden, owned by `owner` (the parent window).
  bool CreateLoginWnd(HWND owner);
  void InitWindow() override;
  // Builds the login page address: stores its form on the service's web host in the window and
  // returns its form on the local page server's reported address (UTF-8; the web-host form
  // while no page server reported one). Starts a new opening (reload count).
  std::string GetLoginUrl();
  // Loads an address, arms the QR-code hand-over and logs the address (tokens masked).
  void LoadURL(const std::wstring& url) override;
  // The phone-binding page with the web token, while the bind-phone pending mark is set.
  void LoadBindPhonePage(const std::string& web_token);
  // Hands the QR-code record to the page once per loaded page.
  void QrCodeReady();
  // The show step, then the QR-code record.
  void ShowStep() override;
  void quit();
  // The page function's handler.
  void NativeExecuteLogin(const std::string& text);
  // The reload after a failed load (a load error, or a page answered with an HTTP error
  // status): the stored address with a fresh timestamp value.
  void ReloadWithTimestamp(int error_code);
  // The call as "call_login.log" keeps it: secrets as "***".
  static std::string MaskLoginCall(const std::string& text);

  const std::wstring& GetRemoteUrl() const { return m_strRemoteUrl; }
  int QrHandOverCount() const { return m_qrHandOvers; }
  int ReloadCount() const { return m_reloads; }

  bool m_bBindPhonePending = false;
  bool m_bBindPhoneCheck = false;
  bool m_bFirstLoad = false;    // show-on-load: the next load end shows the window
  bool m_bWaitingShow = false;  // loaded while the main window was hidden
  bool m_bQrPending = false;
  LoginWndDelays delays;
  std::function<int64_t()> now;  // seconds since 1970

 protected:
  void OnLoadEnd(int http_status) override;
  bool WantsLoadError() const override { return true; }
  void OnLoadError(int error_code) override { ReloadWithTimestamp(error_code); }
  void NativeExecuteCenter(const std::string& text) override { NativeExecuteLogin(text); }

 private:
  void AfterLoginVerb(const Json::Value& message);
  // On THREAD_PROTO; `shown` (may be empty) then runs on the UI thread.
  static void OnBindOk(Json::Value message, std::function<void()> shown);
  std::wstring m_strRemoteUrl;
  // The automatic-login setting as it was before this window's "afterlogin" switched it on, while
  // that login waits for the phone binding; -1 when no login of this window waits.
  int32_t m_autoLoginBeforeBinding = -1;
  int m_qrHandOvers = 0;
  int m_reloads = 0;
};
