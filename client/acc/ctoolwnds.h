// The launch-platform window ("uiPlatformList"), the start-path window ("uiGamePath"), the
// network repair tool ("uiRepair") and the repair progress popup of the acceleration pane.
// UI thread only.
#pragma once
#include <string>
#include <vector>

#include "base/uiwndbase.h"

class CMainFrameHost;

class CSetStartGamePathWnd : public UIWndBase {
 public:
  explicit CSetStartGamePathWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"set_game_path\\set_startgame_path.xml"; }
  void InitWindow() override;
  void ShowWnd();
  void ShowGamePath(int gameId);
  // Writes "path_<id>" of "Start_Path" under the settings store's lock.
  static bool SaveGamePath(int gameId, const std::wstring& path);
  int m_GameId = 0;

 private:
  HWND m_owner;
};

class CPlatformListWnd : public UIWndBase {
 public:
  CPlatformListWnd(HWND owner, CMainFrameHost* main, const std::vector<std::wstring>& launches, int gameId);
  std::wstring GetSkinFile() override { return L"platform\\platform_list.xml"; }
  void InitWindow() override;
  void ShowWnd();
  std::vector<std::wstring> m_Launches;
  int m_GameId = 0;

 private:
  HWND m_owner;
  CMainFrameHost* m_main;
};

class CRepairToolWnd : public UIWndBase {
 public:
  explicit CRepairToolWnd(HWND owner, const std::wstring& id = L"uiRepair");
  std::wstring GetSkinFile() override { return L"repair_tool\\repair_tool.xml"; }
  void InitWindow() override;
  // Creates the tool over the owner, shows it and fills its DNS choices from "dnsinfo".
  void InitDnsChoices();
  int m_DnsChoice = 0;
  bool m_Busy = false;

 private:
  HWND m_owner;
  std::wstring m_id;
};
