// IMainMenuHost: what the navigation bar and the menus of the main window ask of it beyond
// prompts, navigation and the acceleration page: the user menu, the recharge buttons of the
// title bar, the repair tool, the about and settings windows, and the exit of the client.
// FrameHosts: every host interface a pane of the main window is built with (each may be null).
//
// Implemented by the main window; the host outlives what it hosts. UI thread only.
#pragma once
#include "acc/acchosts.h"

class IMainMenuHost {
 public:
  virtual bool ShowUserInfoMenu() = 0;
  virtual void ShowRechargeButtons(bool logged_in) = 0;
  virtual void ShowRepairTool() = 0;
  virtual void ShowAboutWnd() = 0;
  virtual void ShowSettingsWnd() = 0;
  // The download page, when there is one, shows its current content again.
  virtual void RefreshDownloadPage() = 0;
  // Closes the main window: the client's exit.
  virtual void ExitClient() = 0;

 protected:
  ~IMainMenuHost() = default;
};

struct FrameHosts : AccHosts {
  IMainMenuHost* menu = nullptr;
};
