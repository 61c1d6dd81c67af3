// CMainFrameHost: the main window (class "uimainframehost", title "Kestrun加速器"), first cut:
// creation from "qzf\mainframe.xml", its panes, the tray icon and menu, minimise and close,
// the close handler's exit steps, and the window's own toast strip. The other operations the UI
// manager calls are present and write a line to "log\umain.log" until their windows exist.
#pragma once
#include <memory>
#include <string>

#include "base/uiwndbase.h"

class CMainFrameHost;
class CLoginWnd;
class CNodeWnd;

// The acceleration page: its button "all_btn" shows the game count.
class CGameAccPane : public nbase::SupportWeakCallback {
 public:
  explicit CGameAccPane(CMainFrameHost* host);
  ui::Button* all_btn() const;
  void SetGameCount(int n);

 private:
  CMainFrameHost* m_host;
};

// The navigation bar: "repurchase_btn" shown or hidden by event 44.
class CLeftNavigationBarPane : public nbase::SupportWeakCallback {
 public:
  explicit CLeftNavigationBarPane(CMainFrameHost* host);
  ui::Control* repurchase_btn() const;

 private:
  CMainFrameHost* m_host;
};

// The acceleration pane and the game list pane (first cuts: their UI-manager operations log).
class CCurrentAccPane {
 public:
  void OnNetQualityTick();
  void ShowAdvertise();
  void OnEnginAccRes(int code);
  void OnAccModeChanged(int mode);
};

class CGameListPane {
 public:
  void RefreshGameList(const std::string& text, const std::vector<struct GameInfo>& games);
  int refresh_count = 0;
};

// The home page: until its banner page exists it raises event 40 `show_delay_ms` after it is
// attached (a task bound weakly to the page).
class CMainPage : public nbase::SupportWeakCallback {
 public:
  explicit CMainPage(CMainFrameHost* host, int show_delay_ms = 50);
  void ShowAdvertise();
  void RequestContent();
  void UpdateReadState();
};

class CMainFrameHost : public UIWndBase {
 public:
  explicit CMainFrameHost(const std::wstring& class_name = L"uimainframehost");
  ~CMainFrameHost() override;
  std::wstring GetSkinFile() override { return L"mainframe/mainframe.xml"; }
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

// The monitor window ("uiMonitor"): its rich edit "monitor_log" shows the texts of event 16.
class CMonitorWnd : public UIWndBase {
 public:
  CMonitorWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"monitor.xml"; }
  void InitWindow() override;
  bool CreateWnd();
  void OnNetQualityTick();
  void OnFinalMessage(HWND) override {}  // kept by the UI manager's registry for the run
  ui::RichEdit* GetLogView() const { return m_pLog; }
  HWND owner() const { return m_owner; }

 private:
  HWND m_owner;
  ui::RichEdit* m_pLog = nullptr;
};

// The test-tips window ("uiTestTips", skin "prompt/test_tips.xml"), run modally once.
class CTestTipsWnd : public UIWndBase {
 public:
  CTestTipsWnd();
  ~CTestTipsWnd() override;
  std::wstring GetSkinFile() override { return L"prompt\\test_tips.xml"; }
  void OnFinalMessage(HWND) override {}  // a stack object: its destructor ends it
};
