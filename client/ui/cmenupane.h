// CMenuPane ("uiMenu", skin "menu/set_menu.xml"): the drop-down settings menu under the main
// window's menu button: real-name state, personal centre, network repair, system settings,
// about, switch account and exit (and feedback and customer service when a skin has them).
// Entries act on mouse-button-down. The menu closes itself when it loses the focus; its final
// message deletes it, and posted tasks bound to it then do nothing. UI thread only.
//
// It acts through the hosts it is built with (the main window passes its own; each may be null).
#pragma once
#include "base/uiwndbase.h"
#include "ui/imainmenuhost.h"

class CMenuPane : public UIWndBase {
 public:
  CMenuPane(HWND owner, const FrameHosts& hosts);
  std::wstring GetSkinFile() override { return L"menu\\set_menu.xml"; }
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;

  void ShowMenu();
  void InitMenuItems();

 private:
  bool OnItem(ui::EventArgs* args);
  void SwitchAccount();
  void Exit();

  HWND m_hOwner;
  FrameHosts m_hosts;
};
