// CUserInfoMenu ("uiMenu", skin "menu/userinfo_menu.xml"): the account card under the head
// image: avatar, name and number, membership state with a live expiry tip (the seconds left
// as the navigation bar computes them, never a count of its own), recharge, account security,
// the survey (when a skin has it) and log-out. At most one exists (the main window keeps it);
// every close runs the close callback first. UI thread only.
#pragma once
#include <functional>
#include <string>

#include "base/uiwndbase.h"
#include "ui/imainmenuhost.h"

class CUserInfoMenu : public UIWndBase {
 public:
  CUserInfoMenu(HWND owner, const FrameHosts& hosts);  // the hosts outlive the menu
  std::wstring GetSkinFile() override { return L"menu\\userinfo_menu.xml"; }
  LRESULT OnClose(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;

  void ShowMenu();
  void InitMenuItems();
  void RefreshExpireTip();
  void SetCloseCallback(std::function<void(const std::wstring&)> cb) { m_closeCallback = std::move(cb); }

  int tick_ms = 1000;

 private:
  bool OnItem(ui::EventArgs* args);

  HWND m_hOwner;
  FrameHosts m_hosts;
  nbase::WeakCallbackFlag m_timerFlag;
  std::function<void(const std::wstring&)> m_closeCallback;
};
