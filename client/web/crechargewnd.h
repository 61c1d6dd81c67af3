// CRechargeWnd: the recharge web window ("standalone recharge window", skin
// "recharge/recharge.xml"): "recharge.html", shown 80 ms after its load end while the main window
// is visible; reloads a failed page (fresh timestamp, at most three times per opening, after 1,
// 2 and 4 s), a page answered with an HTTP error status included; the page speaks
// "CallCplusRecharge".
// UI thread only (see CWebWndBase).
#pragma once
#include <cstdint>
#include <functional>

#include "web/cwebwndbase.h"

struct RechargeWndDelays {
  int show_ms = 80;
  int reload_first_ms = 1000;
  int max_reloads = 3;
};

class CRechargeWnd : public CWebWndBase {
 public:
  CRechargeWnd();
  // Loads `url` (every address given), arms the show-on-load mark, makes the browser visible.
  void ShowPage(const std::wstring& url);
  // The web-host form of the page address (the reload's address); a new opening.
  void SetRemoteUrl(const std::wstring& url) {
    m_strRemoteUrl = url;
    m_reloads = 0;
  }
  const std::wstring& GetRemoteUrl() const { return m_strRemoteUrl; }
  int ReloadCount() const { return m_reloads; }
  void NativeExecuteCenter(const std::string& text) override;
  void ReloadWithTimestamp(int error_code);

  RechargeWndDelays delays;
  std::function<int64_t()> now;

 protected:
  void OnLoadEnd(int http_status) override;
  bool WantsLoadError() const override { return true; }
  void OnLoadError(int error_code) override { ReloadWithTimestamp(error_code); }

 private:
  std::wstring m_strRemoteUrl;
  int m_reloads = 0;
};
