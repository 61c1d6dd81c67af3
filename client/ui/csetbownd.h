// CSet_BoWnd ("standalone set window", skin "setting/settingform.xml"): the settings window
// with its general page (start with Windows, what closing does, the close reminder, automatic
// login) and its acceleration page (acceleration and transmission mode). Each page's "确定"
// saves the whole settings record; a mode change is refused while a game is accelerated. The
// main window stays disabled while it is open. UI thread only.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "acc/acchosts.h"
#include "datacenter/shareddef.h"
#include "ui/window.h"

class CSet_BoWnd : public ui::WindowImplBase {
 public:
  CSet_BoWnd();
  std::wstring GetWindowClassName() const override { return L"standalone set window"; }
  std::wstring GetSkinFolder() override { return L"qzf"; }
  std::wstring GetSkinFile() override { return L"setting\\settingform.xml"; }
  void InitWindow() override;

  // Opens a new settings window over `owner` (disabled until it closes); a mode change asks
  // the hosts' acceleration page (each host may be null).
  static CSet_BoWnd* Open(HWND owner, const AccHosts& hosts);
  void LoadSettings();
  void CloseWnd();
  void SaveNormalSettings();
  void SaveAccSettings();
  bool m_bShown = false;

 private:
  void ShowTab(bool normal);
  ui::Control* InPage(ui::Control* page, const std::wstring& name);
  void Select(const std::wstring& name, bool selected);
  bool IsSelected(const std::wstring& name);

  ui::Control* m_normalArea = nullptr;
  ui::Control* m_accArea = nullptr;
  ui::Control* m_downloadArea = nullptr;
  ui::Control* m_normalTab = nullptr;
  ui::Control* m_accTab = nullptr;
  SettingInfo m_info;
  std::vector<ui::Control*> m_pages;
  std::function<void(const std::wstring&)> m_closeCallback;
  HWND m_hOwner = nullptr;
  AccHosts m_hosts;
};

// The Startup folder's link of the running program ("<exe name less 3 chars>lnk").
std::wstring StartupLinkPath();
