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
#include "base/uiwndbase.h"
#include "ui/cleftnavigationbarpane.h"
#include "ui/cmainpage.h"
#include "ui/ctesttipswnd.h"

class CMainFrameHost;
class CLoginWnd;
class CNodeWnd;
class CPromptWnd;
class CSuccessToastWnd;
class CMenuPane;
class CUserInfoMenu;
class CAboutWnd;
class CExitWnd;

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
  // Services for panes and popups: prompts, the success toast, and the openers the
  // navigation bar and the menus call (the web windows log until they exist).
  int ShowModalPrompt(std::wstring text, std::wstring ok_text);  // 1 OK, 2 cancel, 0 quit
  bool ShowPrompt(std::wstring text);
  int ShowSuccessToast(std::wstring title, std::wstring text);
  void ShowCenterWnd();
  void ShowRechargeWnd(std::wstring charge_id);
  void ShowRepurchaseWnd();
  void ShowRealNameAuthorWnd();
  void ShowNoRealNameAuthorWnd();
  void ShowRepairTool();
  void ShowUserInfoMenu();
  void ShowRechargeButtons(bool show);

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
  CPromptWnd* m_pPromptWnd = nullptr;
  CSuccessToastWnd* m_pSuccessToastWnd = nullptr;
  CMenuPane* m_pMenuPane = nullptr;
  CUserInfoMenu* m_pUserInfoMenu = nullptr;
  CAboutWnd* m_pAboutWnd = nullptr;
  CExitWnd* m_pExitWnd = nullptr;
  bool m_bQrCodeRequested = false;
  bool m_bAccelerating = false;
  int toast_hide_ms = 2000;
  static constexpr UINT kTrayMessage = WM_USER + 101;

 private:
  void RemoveTrayIcon();
  bool m_trayAdded = false;
};
