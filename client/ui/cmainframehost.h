// CMainFrameHost: the main window (class "uimainframehost", title "Kestrun加速器"), first cut:
// creation from "qzf\mainframe.xml", its panes, the tray icon and menu, minimise and close,
// the close handler's exit steps, and the window's own toast strip. The other operations the UI
// manager calls are present and write a line to "log\umain.log" until their windows exist.
#pragma once
#include <memory>
#include <string>

#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "acc/cmonitorwnd.h"
#include "acc/csearchpane.h"
#include "base/uiwndbase.h"
#include "ui/cleftnavigationbarpane.h"
#include "ui/cmainpage.h"
#include "ui/ctesttipswnd.h"

class CMainFrameHost;
class CLoginWnd;
class CNodeWnd;
class CSvrWnd;
class CCommonWnd;

class CMainFrameHost : public UIWndBase {
 public:
  explicit CMainFrameHost(const std::wstring& class_name = L"uimainframehost");
  ~CMainFrameHost() override;
  std::wstring GetSkinFile() override { return L"mainframe.xml"; }
  void InitWindow() override;
  LRESULT OnClose(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;
  LRESULT OnDestroy(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;  // the tray icon goes
  LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;
  bool OnButtonClick(ui::EventArgs* args) override;
  void OnFinalMessage(HWND) override {}  // kept by the UI manager's registry for the run

  // Part of the close handler: the exit steps (Stop, exit task, hide, tray icon removed, log).
  void ReleaseOnExit();
  void ShowToast(const std::wstring& icon, const std::wstring& text);
  void ShowTrayMenu();

  // Operations of the UI manager's event table (first cuts).
  void ShowLoginWnd(int mode);
  void Logout();
  void OnLoginExpired();
  void ReloadCenterPage();
  void UpdateExpireTime();
  void LoadUserAvatar();
  void RefreshGameList();
  void ShowOftenGames();
  void ShowClientAdvert();
  void ShowRecommendPopup();
  // Services of the acceleration page (bodies in client/acc/mainframe_accops.cpp until the
  // main window's own forms exist).
  void CreateAccPanes();  // the page, game list, search and acceleration panes, choosers
  void CreateSvrNodePanes(ui::Box* box);
  bool CheckVersion();
  bool ConfirmStopAcc();
  int ShowModalPrompt(const std::wstring& text, const std::wstring& ok_text);
  void ShowRechargeTipsWnd();
  void ShowNoRealNameAuthorWnd();
  void ShowOtherProcessWnd(const std::vector<std::wstring>& names);
  void RetBeforeGamePane();
  void ClearNodeLists(bool all);
  void SetCurrentGame(int gameId);
  void ShowCommonWnd(const std::wstring& tab);
  void FilterGameList(const TabModeItem& tab);
  CCommonWnd* m_pCommonWnd = nullptr;
  CSvrWnd* m_pSvrWnd = nullptr;
  std::unique_ptr<CSearchPane> m_pSearchPane;
  // Starts `program` with ShellExecuteW "open" now (the update-time wait comes with the
  // settings window).
  void RunUpdater(const std::wstring& program, const std::wstring& parameters);

  std::unique_ptr<CGameAccPane> m_pGameAccPane;
  std::unique_ptr<CLeftNavigationBarPane> m_pLeftNavPane;
  std::unique_ptr<CCurrentAccPane> m_pCurrentAccPane;
  std::unique_ptr<CGameListPane> m_pGameListPane;
  std::unique_ptr<CMainPage> m_pMainPage;
  CLoginWnd* m_pLoginWnd = nullptr;
  CNodeWnd* m_pNodeWnd = nullptr;
  ui::Window* m_pRechargeWnd = nullptr;
  ui::Window* m_pRecommendRechargeWnd = nullptr;
  bool m_bQrCodeRequested = false;
  bool m_bAccelerating = false;
  int toast_hide_ms = 2000;
  static constexpr UINT kTrayMessage = WM_USER + 101;

 private:
  void RemoveTrayIcon();
  bool m_trayAdded = false;
};
