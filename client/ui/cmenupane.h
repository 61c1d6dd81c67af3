// CMenuPane ("uiMenu", skin "menu/set_menu.xml"): the drop-down settings menu under the main
// window's menu button: real-name state, personal centre, network repair, system settings,
// about, switch account and exit (and feedback and customer service when a skin has them).
// Entries act on mouse-button-down. The menu closes itself when it loses the focus; its final
// message deletes it, and posted tasks bound to it then do nothing. UI thread only.
#pragma once
#include "base/uiwndbase.h"

class CMainFrameHost;

class CMenuPane : public UIWndBase {
 public:
  explicit CMenuPane(HWND owner);
  std::wstring GetSkinFile() override { return L"menu\\set_menu.xml"; }
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;

  void ShowMenu();
  void InitMenuItems();

 private:
  bool OnItem(ui::EventArgs* args);
  void SwitchAccount();
  void Exit();

  HWND m_hOwner;
};

// The main window through the UI manager (null when there is none).
CMainFrameHost* MainFrame();
// True when the main window's acceleration pane exists and is not idle.
bool IsAccelerating();
