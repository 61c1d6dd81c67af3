// The launch-platform window ("uiPlatformList"), the start-path window ("uiGamePath"), the
// network repair tool ("uiRepair") and the repair progress popup of the acceleration pane.
// UI thread only.
#pragma once
#include <string>
#include <vector>

#include "acc/iaccpagehost.h"
#include "base/iprompthost.h"
#include "base/proto_call.h"
#include "base/uiwndbase.h"

class CSetStartGamePathWnd : public UIWndBase {
 public:
  // `page`: the acceleration page's host, whose current game the path is saved for (it outlives
  // the window; null: the game the window was filled with).
  explicit CSetStartGamePathWnd(HWND owner, IAccPageHost* page = nullptr);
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
  IAccPageHost* m_page;
  ui::RichEdit* m_pEdit = nullptr;
};

// The launch address of a game's library record: client_launch_config after "lauchurl=", up to
// the first "&#10;" ("" when the game or the entry is missing).
std::wstring LaunchAddressOf(int gameId);

// Whether a launch text of the game library may be handed to the shell: a launcher address
// (a scheme of two or more letters other than "file", no backslash), never a path or command.
bool IsLauncherAddress(const std::wstring& text);
// The platform name of a launch choice: "epic" for an Epic launcher address, else the text
// before the first ':' (the whole text without one).
std::wstring PlatformNameOf(const std::wstring& choice);

class CPlatformListWnd : public UIWndBase {
 public:
  // `prompt`: the host whose window is the parent of the launch (it outlives the window).
  CPlatformListWnd(HWND owner, IPromptHost* prompt, const std::vector<std::wstring>& launches, int gameId);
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
  IPromptHost* m_prompt;
};

// The network repair tool: network repair (the outside repair program, a Winsock catalog reset
// and the engine's repair), a resolver cache flush, the DNS server of every adapter, and the
// virtual-adapter row. One action at a time, each with its cartoon and its sweep.
class CRepairToolWnd : public UIWndBase {
 public:
  // `page`: the acceleration page's host, asked whether a game is accelerated (it outlives the
  // tool; null: never).
  explicit CRepairToolWnd(HWND owner, const std::wstring& id = L"uiRepair", IAccPageHost* page = nullptr);
  std::wstring GetSkinFile() override { return L"repair_tool\\repair_tool.xml"; }
  void InitWindow() override;
  LRESULT OnClose(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;
  // Creates the tool over the owner, fills its DNS choices from "dnsinfo", shows it modally and
  // binds its buttons.
  void InitDnsChoices();
  bool OnDnsSelect(ui::EventArgs* args);
  // Every click of the window: the four row actions; any other control as the window base does.
  bool OnButtonClick(ui::EventArgs* args) override;
  // "启用": writes the chosen server into the wired adapters' settings on the Proto thread (busy
  // meanwhile); the answer stores the choice and shows the success or failure toast.
  void ApplyDns();
  void PlayFrames(ui::Control* c, const std::wstring& dest, const std::wstring& image);
  void PlayFrames1(ui::Control* c, const std::wstring& dest, const std::wstring& image);
  void OnImage(ui::Control* c, int width, int height, const std::wstring& dest, const std::wstring& image);
  void OnImage1(ui::Control* c, int step, int height, const std::wstring& dest, const std::wstring& image);
  void StopFrames();
  void StopFrames1(ui::Control* c);

  static const char kResolvers[];
  int m_DnsChoice = -1;
  bool m_Busy = false;
  int m_CartoonLeft = 0, m_CartoonRight = 14, m_CartoonHeight = 0;
  int m_SweepLeft = 0, m_SweepRight = 23, m_SweepHeight = 0;
  int frame_period_ms = 180;

 private:
  bool Accelerating() const;
  void Animate(const wchar_t* cartoon, const wchar_t* row);
  HWND m_owner;
  std::wstring m_id;
  IAccPageHost* m_page;
  nbase::WeakCallbackFlag m_cartoonFlag;
  nbase::WeakCallbackFlag m_sweepFlag;
  ProtoCall<bool> m_dnsCall;  // the adapters' DNS settings being written
};
