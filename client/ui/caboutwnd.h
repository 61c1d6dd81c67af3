// CAboutWnd ("uiAbout", skin "about/about.xml"): the client's file version and two links,
// shown over the disabled main window. When it loses the focus it hides and enables its owner
// again (a hidden dialog must not leave the main window disabled).
//
// CExitWnd ("uiExit", skin "exit/exit.xml"): what closing the main window should do, and
// whether to ask again; remembered in the settings record.
//
// CGameReportWnd ("uiGameReport", skin "game_report/game_report.xml"): a missing game or a
// suggestion, sent to the engine; a success toast follows. UI thread only.
#pragma once
#include <string>
#include <vector>

#include "base/iprompthost.h"
#include "base/uiwndbase.h"

class CAboutWnd : public UIWndBase {
 public:
  explicit CAboutWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"about\\about.xml"; }
  void InitWindow() override;
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;
  void ShowAboutWnd();

 private:
  HWND m_hOwner;
};

class CExitWnd : public UIWndBase {
 public:
  explicit CExitWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"exit\\exit.xml"; }
  void ShowExitWnd();
  void LoadOptions();
  bool GetWarn();

 private:
  bool GetExit(ui::EventArgs*);
  HWND m_hOwner;
};

class CGameReportWnd : public UIWndBase {
 public:
  // `prompt` (may be null; it outlives the window) shows the success toast of a report.
  CGameReportWnd(HWND owner, IPromptHost* prompt);
  std::wstring GetSkinFile() override { return L"game_report\\game_report.xml"; }
  void ShowReportWnd();
  int kind() const { return m_kind; }

 private:
  bool OnOpitonSelect(ui::EventArgs* args);
  bool OnReportButton(ui::EventArgs* args);
  void ShowOption(ui::Control* pane);
  void SetReportDefaultPane();
  void ShowWarning(const wchar_t* shown);

  std::vector<ui::Control*> m_panes;
  int m_kind = 0;
  HWND m_hOwner;
  IPromptHost* m_prompt;
};

// "%d.%d.%d.%d" of the running program's file version; "0.0.0.0" without one.
std::wstring RunningFileVersion();
