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
  // Creates the window centred over the owner, disables the owner while it is open, shows it
  // and binds its controls (Init).
  void ShowWnd();
  void Init();
  // Puts the game's start path into the box: the stored one, else the launch address of the
  // game's library record, else the path the game path search found; cut at the first "||".
  void ShowGamePath(int gameId);
  // The file dialog; its choice (empty when cancelled) becomes the box's text and the path.
  void SelectDialog();
  bool OnOk(ui::EventArgs* args);
  // Writes "path_<id>" of "Start_Path" under the settings store's lock.
  static bool SaveGamePath(int gameId, const std::wstring& path);
  int m_GameId = 0;
  std::wstring m_Path;

 private:
  HWND m_owner;
  ui::RichEdit* m_pEdit = nullptr;
};

// Whether a launch text of the game library may be handed to the shell: a launcher address
// (a scheme of two or more letters other than "file", no backslash), never a path or command.
bool IsLauncherAddress(const std::wstring& text);
// The platform name of a launch choice: "epic" for an Epic launcher address, else the text
// before the first ':' (the whole text without one).
std::wstring PlatformNameOf(const std::wstring& choice);

class CPlatformListWnd : public UIWndBase {
 public:
  CPlatformListWnd(HWND owner, CMainFrameHost* main, const std::vector<std::wstring>& launches, int gameId);
  std::wstring GetSkinFile() override { return L"platform\\platform_list.xml"; }
  void InitWindow() override;
  void ShowWnd();
  void FillPlatforms();
  bool OnSelectPlatform(ui::EventArgs* args);
  bool OnSelectPath(ui::EventArgs* args);
  bool OnOk(ui::EventArgs* args);
  std::vector<std::wstring> m_Launches;
  int m_GameId = 0;
  std::wstring m_CurPath;
  bool m_PathIsFile = false;  // the current path was chosen in the file dialog

 private:
  void ShowPath();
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
