// CMainFrameHost: the client's main window (class "uimainframehost", title "Kestrun加速器"),
// 1000 x 630 from the skin "mainframe/mainframe.xml". It holds the navigation bar, the title-bar
// buttons, the home page and the acceleration page as panes, its toast strip and the tray icon
// with its menu; it opens every popup and web window of the client and keeps a pointer to the
// last one of each kind; it runs the login cycle, the after-login popups, the crash-marker check,
// the updater hold and the close and exit sequence.
//
// One instance: the UI manager creates it on first use (window key 2) and keeps the object for
// the run; the kit destroys its native window at exit, the object stays. Panes and popups know
// it only through the host interfaces it implements (Hosts()), which it passes to each one it
// creates; its pane and popup pointers are its own. The class spreads over cmainframehost.cpp
// (window host, programs, prompts), _login.cpp, _web.cpp and _acc.cpp (the acceleration page).
//
// Thread-safety: UI thread only. Closures that call back into the window are bound to its weak
// flag; the engine tasks (engine stop, exit, crash uploads, statistics, advert reports) hold no
// pointer to a window. Every delay is a member of `delays`, defaulting to the system's value.
// The service requests of the openers and of the version check run on THREAD_PROTO (ProtoCall):
// the window opens, or the checked step runs, when the answer is back.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acc/acchosts.h"
#include "base/proto_call.h"
#include "base/uiwndbase.h"
#include "datacenter/cusermgr.h"
#include "ui/cleftnavigationbarpane.h"
#include "ui/cmainpage.h"
#include "ui/ctesttipswnd.h"
#include "ui/imainmenuhost.h"

class CCurrentAccPane;
class CGameAccPane;
class CGameListPane;
class CSearchPane;
class CLoginWnd;
class CPlatformListWnd;
class CSetStartGamePathWnd;
class CCenterWnd;
class CRechargeWnd;
class CRecommendRechargeWnd;
class CRepurchaseWnd;
class CRealNameAuthorWnd;
class CNoRealNameAuthorWnd;
class CPromptWnd;
class CExitWnd;
class CVersionLowWnd;
class CSuccessToastWnd;
class CRechargeTipsWnd;
class CMenuPane;
class CUserInfoMenu;
class CAboutWnd;
class CNodeWnd;
class CSvrWnd;
class CCommonWnd;
class CDownloadPage;
class CRepairToolWnd;
class CGameReportWnd;

// The main window's delays and periods, in milliseconds.
struct MainFrameDelays {
  int auto_login_ms = 500;          // automatic login after InitWindow
  int after_login_ms = 1500;        // crash markers and bound games after a login
  int toast_ms = 2000;              // the toast strip's hide check
  int forced_logout_ms = 2000;      // log-out after the expired / elsewhere toast
  int expired_toast_ms = 2000;      // how long the expired toast stays
  int updater_period_ms = 1800000;  // the updater hold's re-check
};

class CMainFrameHost : public UIWndBase,
                       public IPromptHost,
                       public INavigationHost,
                       public IAccPageHost,
                       public IAccPopupHost,
                       public IMainMenuHost {
 public:
  explicit CMainFrameHost(const std::wstring& class_name = L"uimainframehost");
  ~CMainFrameHost() override;
  std::wstring GetSkinFile() override { return L"mainframe\\mainframe.xml"; }
  void InitWindow() override;
  // The close override: logs the account out, then the kit's close (posts WM_CLOSE).
  void Close(UINT code = IDOK) override;
  LRESULT OnClose(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;
  LRESULT OnMouseMove(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;
  void OnFinalMessage(HWND) override {}  // kept by the UI manager's registry for the run
  // This window as the host of the panes and popups it creates.
  FrameHosts Hosts();

  // --- window host
  void CreateTrayIcon();
  void RemoveTrayIcon();
  bool OnCloseButton();               // the close policy of "systemclosebtn"
  void LogoutOnClose();
  void HidePopups();
  void PositionPopups();
  void ShowTrayMenu(POINT pt);

  // --- login cycle
  // After the version check (CheckVersion; `origin` pending while it is out).
  void ShowLoginWnd(bool request_qr, ui::Control* origin = nullptr) override;
  void AfterLogin() override;
  void Logout() override;
  void OnLoginExpired() override;
  void OnLoginElsewhere();
  void UpdateExpireTime();
  void LoadUserAvatar();
  // The login window's waiting show (UI manager's show step): centred, main window disabled,
  // shown, QR-code record handed over. Nothing when there is none or it is not waiting.
  void ShowPendingLoginWnd();

  // --- web windows
  // Each opener asks for a fresh web token on THREAD_PROTO and opens its window when the token
  // is back (nothing when the main window is gone or the account logged out meanwhile). One
  // request per window kind at a time: a call while one is out does nothing. `origin`, the
  // control that asked (null: none), shows it is pending until the answer is back.
  void ShowCenterWnd(ui::Control* origin = nullptr) override;
  void ReloadCenterPage();
  void ShowRealNameAuthorWnd(ui::Control* origin = nullptr) override;
  void ShowNoRealNameAuthorWnd(ui::Control* origin = nullptr) override;
  void ShowRechargeWnd(std::string charge_id, ui::Control* origin = nullptr) override;  // charge id as UTF-8
  void ShowRechargeWnd(const std::wstring& charge_id, ui::Control* origin = nullptr);
  bool ShowUserInfoMenu() override;
  bool ShowRechargeTipsWnd() override;
  // The network repair tool ("uiRepair"), a new one over the disabled main window at each call.
  void ShowRepairTool() override;
  // The game report window ("uiGameReport") over the disabled main window.
  void ShowGameReportWnd() override;
  void ShowRecommendRechargeWnd(ui::Control* origin = nullptr);
  void ShowRepurchaseWnd(ui::Control* origin = nullptr) override;
  void ShowRechargeButtons(bool logged_in) override;

  // --- after-login popups and adverts
  // The version check before `passed` (UI thread): at once when the client is known to be new
  // enough; the version-low window instead when it is known to be too old. Not yet known: the
  // update document is fetched on THREAD_PROTO first (one fetch at a time, `origin` pending
  // meanwhile) and `passed` runs when the result is back. `caller` names the step: a second call
  // of the same caller while the fetch is out replaces the first one's step.
  void CheckVersion(const std::wstring& caller, std::function<void()> passed, ui::Control* origin = nullptr) override;
  void ShowAdvertWnd() override;
  void ShowClientAdvert();
  void ShowRecommendPopup();
  static void OnAdvertResult(int32_t advert_id, int32_t kind);
  // Services of the acceleration page (cmainframehost_acc.cpp).
  void CreateAccPanes();  // the page, game list, search and acceleration panes, choosers
  void CreateSvrNodePanes(ui::Box* box) override;
  void ShowOtherProcessWnd(const std::vector<std::wstring>& names) override;
  void ClearNodeLists(bool all) override;
  void SetCurrentGame(int gameId) override;
  void ShowCommonWnd(const std::wstring& tab) override;
  void FilterGameList(const TabModeItem& tab) override;
  // The launch-platform window over the main window for these launch texts, and the start-path
  // window (the caller fills it with ShowGamePath).
  CPlatformListWnd* ShowPlatformListWnd(const std::vector<std::wstring>& launches, int gameId) override;
  CSetStartGamePathWnd* ShowSetStartGamePathWnd() override;

  // --- crash markers, statistics, outside programs
  void CheckCrashMarkers();
  static void UploadClientCrash();
  static void UploadEngineCrash();
  static void PostStatistics();
  void StartGamePathSearch();
  void RunUpdater(std::wstring program, std::wstring parameters);
  void OnUpdaterTimer(int64_t hold_time, const std::wstring& program, const std::wstring& parameters);

  // --- services for panes and popups
  int ShowModalPrompt(std::wstring text, std::wstring ok_text) override;
  bool ShowPrompt(std::wstring text) override;
  int ShowSuccessToast(std::wstring title, std::wstring text) override;
  void ShowToast(std::wstring icon, std::wstring text) override;
  HWND OwnerWindow() const override { return GetHWND(); }
  bool ConfirmStopAcc() override;
  void RetBeforeGamePane() override;
  void RefreshGameList() override;

  // --- the rest of the panes' services (cmainframehost_acc.cpp)
  void SwitchToPage(const std::wstring& button_name) override;
  bool ShowDownloadGame(int game_id) override;
  void SetUserName(const std::wstring& name) override;
  void ShowUserInfo() override;
  bool IsMainWindowShown() const override;
  std::function<void()> BindToHost(std::function<void()> step) override;
  bool IsAccelerating() const override;
  int CurrentGameId() const override;
  int CurrentServerId() const override;
  void StopAcc() override;
  void SelectAccTab(int kind) override;
  void OpenGame(int game_id) override;
  void ShowGame(const GameInfo& game) override;
  void SetGameLogo(const GameInfo& game) override;
  bool SetSelectAttribute(const SelectAttribute& choice) override;
  void ApplyGameSvrMode(int server_id) override;
  void NoteUserChoice() override;
  void ApplyAccModel(int mode, const std::wstring& name, bool changed) override;
  CCommonWnd* Chooser() const override { return m_pCommonWnd; }
  CSvrWnd* ServerList() const override { return m_pSvrWnd; }
  CNodeWnd* NodeList() const override { return m_pNodeWnd; }
  CMonitorWnd* Monitor() override;
  void ShowAboutWnd() override;
  void ShowSettingsWnd() override;
  void RefreshDownloadPage() override;
  void ExitClient() override;
  void ShowOftenGames();

  // Keeps `wnd` in `slot` until its window closes: the kit deletes a closed window, and the
  // exit's HidePopups must never reach one that is gone. UI thread.
  template <class W>
  void KeepUntilClosed(W*& slot, W* wnd) {
    slot = wnd;
    W** target = &slot;
    wnd->AttachWindowClose(ToWeakCallback([target, wnd](ui::EventArgs*) {
      if (*target == wnd) *target = nullptr;
      return true;
    }));
  }

  NOTIFYICONDATAW m_trayIcon{};
  HICON m_hBigIcon = nullptr, m_hSmallIcon = nullptr;
  bool m_bTrayAdded = false;
  nbase::WeakCallbackFlag m_timerFlag;  // cancels the updater timer
  bool m_bReleased = false;
  bool m_bToastIdle = true;
  bool m_bUseAccLayout = true;
  bool m_bLoggedIn = false;
  bool m_bCenterReload = false;
  bool m_bQrCodeRequested = false;
  MainFrameDelays delays;
  static constexpr UINT kTrayMessage = WM_USER + 10;  // 0x040A

 private:
  // The UI manager hands the engine's and the service's events to the panes; the tests reach
  // the panes and popups through their access class. Nothing else sees these fields.
  friend class CUIManager;
  friend class CMainFrameHostTestAccess;

  // Panes (key order of InitWindow: 0 bar, 1 game pane, 2 acceleration pane, 6 list, 9 home).
  std::unique_ptr<CGameAccPane> m_pGameAccPane;
  std::unique_ptr<CSearchPane> m_pSearchPane;
  std::unique_ptr<CLeftNavigationBarPane> m_pLeftNavPane;
  std::unique_ptr<CCurrentAccPane> m_pCurrentAccPane;
  std::unique_ptr<CGameListPane> m_pGameListPane;
  std::unique_ptr<CMainPage> m_pMainPage;
  CDownloadPage* m_pDownloadPage = nullptr;  // in "function_operation_vb", owned by the control tree

  // Popups: each the last one its opener made, or null. Web windows and the login window null
  // their pointer through their close callback.
  CLoginWnd* m_pLoginWnd = nullptr;
  CCenterWnd* m_pCenterWnd = nullptr;
  CRealNameAuthorWnd* m_pRealNameWnd = nullptr;
  CNoRealNameAuthorWnd* m_pNoRealNameWnd = nullptr;
  CRechargeWnd* m_pRechargeWnd = nullptr;
  CRecommendRechargeWnd* m_pRecommendRechargeWnd = nullptr;
  CRepurchaseWnd* m_pRepurchaseWnd = nullptr;
  CPromptWnd* m_pPromptWnd = nullptr;
  CExitWnd* m_pExitWnd = nullptr;
  CVersionLowWnd* m_pVersionLowWnd = nullptr;
  CSvrWnd* m_pSvrWnd = nullptr;
  CNodeWnd* m_pNodeWnd = nullptr;
  CCommonWnd* m_pCommonWnd = nullptr;  // the chooser popup, when made
  CSuccessToastWnd* m_pSuccessToastWnd = nullptr;
  CRechargeTipsWnd* m_pRechargeTipsWnd = nullptr;
  CMenuPane* m_pMenuPane = nullptr;
  CUserInfoMenu* m_pUserInfoMenu = nullptr;
  CAboutWnd* m_pAboutWnd = nullptr;
  CRepairToolWnd* m_pRepairToolWnd = nullptr;
  CGameReportWnd* m_pGameReportWnd = nullptr;

  void BindTitleButtons();
  void AttachPane(UIPaneBase* pane, const std::wstring& container);
  void AutoLoginTask(CUserMgr account);
  // Runs on THREAD_PROTO without the window: a weak callback there could still find the window
  // alive while the UI thread destroys it.
  static void RequestQrCodeTask();
  void AfterLoginFollowUp(bool was_logged_in);
  // After the line records are read: the shown game takes its recorded server and line (see the
  // definition for when it keeps what it has).
  void ApplyLineRecordToShownGame();
  void CreateLoginWndHidden();
  enum class WebWndKind { kCenter, kRealName, kNoRealName, kRecharge, kRecommend, kRepurchase, kCount };
  // What a web-token request left: the token the data center holds, and whether the service
  // refused the signed-in account's token (its sign-in ends).
  struct WebTokenAnswer {
    std::string token;
    bool refused = false;
  };
  // Runs `open` with a fresh web token (see the openers), unless the service refused the
  // signed-in account's token; false when that kind is pending.
  bool WithFreshWebToken(WebWndKind kind, ui::Control* origin, std::function<void(const std::string&)> open);
  void ShowLoginWndChecked(bool request_qr);
  void ShowVersionLowWnd();
  ProtoCall<WebTokenAnswer> m_webTokenCalls[static_cast<int>(WebWndKind::kCount)];
  ProtoCall<int> m_versionCall;  // the minimum version's verdict: 0 too old, 1 good
  std::map<std::wstring, std::function<void()>> m_versionWaiters;
  template <class W>
  W* MakeWebWnd(W*& slot, HWND owner, const std::wstring& title, DWORD ex_style);
  template <class W>
  void HandOverPage(W* wnd, const std::wstring& url);
};
