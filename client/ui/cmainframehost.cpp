#include "ui/cmainframehost.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>

#include "acc/ccommonwnd.h"
#include "acc/ctoolwnds.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "base/toast.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "datacenter/servicehosts.h"
#include "datacenter/systemhelper.h"
#include "support/httptransfer.h"
#include "ui/caboutwnd.h"
#include "ui/cmenupane.h"
#include "ui/cnoticewnd.h"
#include "base/cpromptwnd.h"
#include "ui/cuimanager.h"
#include "ui/cuserinfomenu.h"
#include "ui/menu.h"
#include "ui/timer_manager.h"
#include "web/ccenterwnd.h"
#include "web/cloginwnd.h"
#include "web/cnorealnameauthorwnd.h"
#include "web/crealnameauthorwnd.h"
#include "web/crechargewnd.h"
#include "web/download_page.h"
#include "web/page_addresses.h"
#include "web/crecommendrechargewnd.h"
#include "web/crepurchasewnd.h"

namespace {

const wchar_t kUmain[] = L"log\\umain.log";
const wchar_t kExitQuestion[] = L"您正在加速游戏，退出客户端会\n停止加速，确认退出吗？";

// A popup kept by pointer may have deleted itself on its final message (menus, dialogs): only a
// window the kit still lists is looked at.
bool LiveWindow(ui::Window* w) {
  if (!w) return false;
  const auto& all = ui::Window::AllWindows();
  if (std::find(all.begin(), all.end(), w) == all.end()) return false;
  return w->GetHWND() && IsWindow(w->GetHWND());
}

void HideIfLive(ui::Window* w) {
  if (LiveWindow(w)) w->ShowWindow(false, false);
}

void EndOwnPageServers() {
  for (DWORD pid : pages::OwnPageServers()) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (!process) continue;
    TerminateProcess(process, 0);
    CloseHandle(process);
  }
}

bool IsHttpAddress(const std::wstring& url) {
  std::wstring lower = ToLowerWString(url);
  return lower.rfind(L"http://", 0) == 0 || lower.rfind(L"https://", 0) == 0;
}

std::wstring Today() { return Utf8ToWide(FormatDate(_time64(nullptr))); }

// A stored schedule date; empty or unreadable counts as long past (0).
int64_t StoredDate(const std::wstring& text) {
  if (text.empty()) return 0;
  int64_t t = ParseDateTime(WideToUtf8(text));
  return t < 0 ? 0 : t;
}

// One step of an advert schedule: true when the popup may show (count and date updated).
bool ScheduleStep(int32_t& count, std::wstring& date, int32_t interval_days, int32_t max_count) {
  std::wstring today = Today();
  int64_t now_day = ParseDateTime(WideToUtf8(today));
  if (now_day - StoredDate(date) >= (int64_t)interval_days * 86400) {
    count = 1;
    date = today;
    return true;
  }
  if (count >= max_count) return false;
  ++count;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ window host

CMainFrameHost::CMainFrameHost(const std::wstring& class_name) {
  m_strClassName = class_name;
  m_trayIcon.cbSize = 956;
  m_trayIcon.uFlags = NIF_ICON;
  m_trayIcon.uID = 0;
}

CMainFrameHost::~CMainFrameHost() {
  // A window that goes without the exit steps (tests, a failed start) leaves no icon behind.
  if (m_bTrayAdded) RemoveTrayIcon();
  for (HICON icon : {m_hBigIcon, m_hSmallIcon, m_trayIcon.hIcon}) {
    if (icon) DestroyIcon(icon);
  }
  // The chooser and its two panes live as long as the main window (the chooser's own final
  // message keeps it).
  delete m_pSvrWnd;
  delete m_pNodeWnd;
  if (m_pCommonWnd && m_pCommonWnd->GetHWND()) m_pCommonWnd->Destroy();
  delete m_pCommonWnd;
}

void CMainFrameHost::InitWindow() {
  CenterWindow();
  CreateTrayIcon();
  // Panes, each into its container; a missing container leaves the pane unattached.
  if (!m_pLeftNavPane) {
    m_pLeftNavPane = std::make_unique<CLeftNavigationBarPane>(L"qzf\\left_navigation_bar\\navigation_bar.xml", this, Hosts());
    AttachPane(m_pLeftNavPane.get(), L"switch_vb");
  }
  // The game pane, the acceleration pane, the game list, the search box and the chooser
  // (created hidden); the game pane first, since the next two find their container in it.
  if (!m_pGameAccPane) CreateAccPanes();
  if (!m_pMainPage) {
    m_pMainPage = std::make_unique<CMainPage>(L"qzf\\main\\main.xml", this);
    AttachPane(m_pMainPage.get(), L"function_operation_vb");
  }
  if (!m_pDownloadPage) {
    if (auto* box = dynamic_cast<ui::Box*>(FindControl(L"function_operation_vb"))) {
      auto* page = new CDownloadPage(Hosts());
      page->Build();
      box->Add(page);
      m_pDownloadPage = page;
    }
  }
  BindTitleButtons();

  // Automatic login: a saved account 500 ms from now, else the QR-code address.
  CDataCenter* dc = CDataCenter::GetInstance();
  if (dc->m_clientConfig.GetAutoLogin() != 0) {
    CUserMgr account = dc->GetUserCopy();
    if (account.m_bLogin) {
      PostDelayedTask(THREAD_UI, ToWeakCallback([this, account] { AutoLoginTask(account); }), delays.auto_login_ms);
    } else {
      PostTask(THREAD_PROTO, [] { RequestQrCodeTask(); });
    }
  } else {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr.m_bLogin = false;
  }
  EndOwnPageServers();
  CLogicHelper::StartLocalWebServer();
}

void CMainFrameHost::AttachPane(UIPaneBase* pane, const std::wstring& container) {
  if (auto* box = dynamic_cast<ui::Box*>(FindControl(container))) pane->AddToShow(box);
}

void CMainFrameHost::BindTitleButtons() {
  if (ui::Control* c = FindControl(L"systemclosebtn")) {
    c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      OnCloseButton();
      return true;
    }));
  }
  // "minbtn": the kit's own minimise (WindowImplBase::OnButtonClick).
  if (ui::Control* c = FindControl(L"rechargebtn")) {
    c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) {
      ShowRecommendRechargeWnd(a->pSender);
      return true;
    }));
  }
  if (ui::Control* c = FindControl(L"msgbtn")) {
    c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      if (m_pMainPage) m_pMainPage->ShowNewsWnd();
      return true;
    }));
  }
  if (ui::Control* c = FindControl(L"menu_btn")) {
    c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      auto* menu = new CMenuPane(GetHWND(), Hosts());
      KeepUntilClosed(m_pMenuPane, menu);  // it closes itself when it loses the focus
      menu->ShowMenu();
      return true;
    }));
  }
}

void CMainFrameHost::CreateTrayIcon() {
  SetText(L"Kestrun加速器");
  if (!m_hBigIcon) {
    m_hBigIcon = LoadImageW(nullptr, MAKEINTRESOURCEW(108), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                            GetSystemMetrics(SM_CYICON), 0);
  }
  if (m_hBigIcon) SendMessageW(GetHWND(), WM_SETICON, ICON_BIG, (LPARAM)m_hBigIcon);
  if (!m_hSmallIcon) {
    m_hSmallIcon = LoadImageW(nullptr, MAKEINTRESOURCEW(108), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                              GetSystemMetrics(SM_CYSMICON), 0);
  }
  if (m_hSmallIcon) SendMessageW(GetHWND(), WM_SETICON, ICON_SMALL, (LPARAM)m_hSmallIcon);
  m_trayIcon.uFlags |= NIF_TIP;
  wcsncpy(m_trayIcon.szTip, L"Kestrun加速器", 127);
  m_trayIcon.szTip[127] = 0;
  if (!m_trayIcon.hIcon) m_trayIcon.hIcon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(107), IMAGE_ICON, 0, 0, 0);
  if (GetHWND() && IsWindow(GetHWND())) {
    m_trayIcon.uFlags |= NIF_MESSAGE;
    m_trayIcon.hWnd = GetHWND();
    m_trayIcon.uCallbackMessage = kTrayMessage;
  }
  Shell_NotifyIconW(NIM_ADD, &m_trayIcon);
  m_bTrayAdded = true;
  KLOG_INFO(kUmain) << L"===========CreateTrayIcon()============= ";
}

void CMainFrameHost::RemoveTrayIcon() {
  BOOL removed = Shell_NotifyIconW(NIM_DELETE, &m_trayIcon);
  m_bTrayAdded = false;
  // Outside observers (the end-to-end run) see the icon leave exactly once.
  KLOG_INFO(kUmain) << L"RemoveTrayIcon " << (removed ? 1 : 0);
}

LRESULT CMainFrameHost::FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
  handled = false;
  switch (msg) {
    case WM_MOVE:
      PositionPopups();
      return 0;
    case WM_NCLBUTTONDOWN:
      if (ui::Control* login = FindControl(L"login_btn")) login->SetFocus();
      return 0;
    case kTrayMessage:
      if (lp == WM_LBUTTONUP) {
        ActiveWindow();
      } else if (lp == WM_RBUTTONUP) {
        POINT pt{0, 0};
        GetCursorPos(&pt);
        ShowTrayMenu(pt);
      }
      return 1;
    default:
      return 0;
  }
}

void CMainFrameHost::ShowTrayMenu(POINT pt) {
  auto* menu = new nim_comp::CMenuWnd(GetHWND());
  if (!menu->Init(L"menu\\tray_menu.xml", ui::UiPoint{pt.x, pt.y})) return;  // logged by the kit
  SendMessageW(GetHWND(), WM_NCACTIVATE, TRUE, 0);
  if (ui::Control* show = menu->FindControl(L"mu_showframe")) {
    show->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      ActiveWindow();
      return true;
    }));
  }
  if (ui::Control* exit_item = menu->FindControl(L"mu_exit")) {
    exit_item->AttachClick(ToWeakCallback([this, menu](ui::EventArgs*) {
      menu->ShowWindow(false, false);
      Close(0);
      return true;
    }));
  }
}

bool CMainFrameHost::OnCloseButton() {
  SettingInfo info;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(info);
  if (info.close_warn != 0 && info.close_quit == 0) {
    ShowWindow(false, false);
    return true;
  }
  if (info.close_quit != 0 && IsAccelerating()) {
    if (ShowModalPrompt(kExitQuestion, L"确定") != 1) return false;
  }
  if (info.close_warn != 0) {
    Close(0);
    return true;
  }
  auto* exit_wnd = new CExitWnd(GetHWND());
  KeepUntilClosed(m_pExitWnd, exit_wnd);
  exit_wnd->ShowExitWnd();
  return true;
}

void CMainFrameHost::Close(UINT code) {
  LogoutOnClose();
  UIWndBase::Close(code);
}

void CMainFrameHost::LogoutOnClose() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::Logout --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr.Clear();
  }
  if (m_pLeftNavPane) m_pLeftNavPane->ShowLoggedOut();
  KLOG_INFO(kUmain) << L"login out";
}

LRESULT CMainFrameHost::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (IsAccelerating()) {
    // Only a close that did not come through the close override (Alt+F4) finds it so.
    if (ShowModalPrompt(kExitQuestion, L"确定") != 1) {
      handled = TRUE;
      return 0;
    }
    m_pCurrentAccPane->StopAcc();
  }
  if (m_pLeftNavPane) m_pLeftNavPane->ShowLoggedOut();
  HidePopups();
  CUIManager::GetInstance()->Stop();
  // Without the Engin thread the exit task runs here, else the process would never quit.
  if (!PostTask(THREAD_ENGIN, [] { CUIManager::ExitTask(); })) CUIManager::ExitTask();
  if (!m_bReleased) {
    ShowWindow(false, false);
    RemoveTrayIcon();
    KLOG_INFO(kUmain) << L"===========ReleaseOnExit()============= ";
    m_bReleased = true;
  }
  handled = FALSE;
  return 0;
}

void CMainFrameHost::HidePopups() {
  HideIfLive(m_pExitWnd);
  HideIfLive(m_pRepairToolWnd);
  HideIfLive(m_pGameReportWnd);
  HideIfLive(m_pVersionLowWnd);
  HideIfLive(m_pCommonWnd);
  if (CMonitorWnd* mon = CUIManager::GetInstance()->ExistingMonitorWnd()) HideIfLive(mon);
  HideIfLive(m_pLoginWnd);
  HideIfLive(m_pCenterWnd);
  HideIfLive(m_pRechargeWnd);
  HideIfLive(m_pRecommendRechargeWnd);
  HideIfLive(m_pMenuPane);
  HideIfLive(m_pAboutWnd);
  HideIfLive(m_pUserInfoMenu);
}

void CMainFrameHost::PositionPopups() {
  RECT r;
  if (!::GetWindowRect(GetHWND(), &r)) return;
  if (LiveWindow(m_pCommonWnd))
    SetWindowPos(m_pCommonWnd->GetHWND(), nullptr, r.left + 200, r.top + 80, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  if (CMonitorWnd* mon = CUIManager::GetInstance()->ExistingMonitorWnd()) {
    if (LiveWindow(mon)) mon->CenterWindow();
  }
}

LRESULT CMainFrameHost::OnMouseMove(UINT, WPARAM, LPARAM lp, BOOL& handled) {
  handled = FALSE;
  if (!LiveWindow(m_pUserInfoMenu)) return 0;
  POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  bool in_avatar = pt.x >= 40 && pt.x < 125 && pt.y >= 90 && pt.y < 155;
  POINT screen = pt;
  ClientToScreen(GetHWND(), &screen);
  RECT menu;
  bool in_menu = ::GetWindowRect(m_pUserInfoMenu->GetHWND(), &menu) && screen.x >= menu.left && screen.x < menu.right &&
                 screen.y >= menu.top && screen.y < menu.bottom;
  if (!in_avatar && !in_menu) m_pUserInfoMenu->Close(1);
  return 0;
}

// ------------------------------------------------------------------ login cycle

void CMainFrameHost::AutoLoginTask(CUserMgr account) {
  AfterLogin();
  std::string token = account.m_token;
  PostTask(THREAD_PROTO, ToWeakCallback([token] { CLogicHelper::GetWebToken(token); }));
  if (!m_pLoginWnd) {
    CreateLoginWndHidden();
    if (m_pLoginWnd) {
      m_pLoginWnd->m_bBindPhonePending = true;
      m_pLoginWnd->m_bBindPhoneCheck = true;
    }
  }
}

void CMainFrameHost::RequestQrCodeTask() { CLogicHelper::GetQrCodeUrl(); }

void CMainFrameHost::CreateLoginWndHidden() {
  auto* wnd = new CLoginWnd();
  if (!wnd->CreateLoginWnd(GetHWND())) {
    delete wnd;
    return;
  }
  wnd->SetNavigationHost(this);
  m_pLoginWnd = wnd;
  wnd->SetCloseCallback(ToWeakCallback([this](const std::wstring&) { m_pLoginWnd = nullptr; }));
}

void CMainFrameHost::ShowLoginWnd(bool request_qr, ui::Control* origin) {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowLoginWnd " << (request_qr ? 1 : 0);
  CheckVersion(L"login", [this, request_qr] { ShowLoginWndChecked(request_qr); }, origin);
}

void CMainFrameHost::ShowLoginWndChecked(bool request_qr) {
  if (request_qr && !m_bQrCodeRequested) {
    PostTask(THREAD_PROTO, [] { RequestQrCodeTask(); });
    m_bQrCodeRequested = true;
  }
  if (!m_pLoginWnd) CreateLoginWndHidden();
  if (m_pLoginWnd) {
    std::wstring local = Utf8ToWide(m_pLoginWnd->GetLoginUrl());
    m_pLoginWnd->LoadURL(pages::IsLocalPageServerUp() ? local : m_pLoginWnd->GetRemoteUrl());
    m_pLoginWnd->m_bFirstLoad = true;
  }
  m_bLoggedIn = false;
}

void CMainFrameHost::ShowPendingLoginWnd() {
  if (!LiveWindow(m_pLoginWnd) || !(m_pLoginWnd->m_bFirstLoad || m_pLoginWnd->m_bWaitingShow)) return;
  if (CDataCenter::GetInstance()->GetUserCopy().m_bLogin) return;
  m_pLoginWnd->m_bFirstLoad = false;
  m_pLoginWnd->ShowStep();
}

void CMainFrameHost::AfterLogin() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::AfterLogin--> ";
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_engineLogicHelper.OnLogin();
  KLOG_INFO(kUmain) << L"CMainFrameHost ParseAfterLoginTime" << L"---" << dc->GetUserCopy().expired_time_second;
  UpdateExpireTime();
  LoadUserAvatar();
  bool was_logged_in = m_bLoggedIn;
  m_bLoggedIn = true;
  KLOG_INFO(kUmain) << L"CMainFrameHost::AfterLogin <-----";
  PostDelayedTask(THREAD_UI, ToWeakCallback([this, was_logged_in] { AfterLoginFollowUp(was_logged_in); }),
                  delays.after_login_ms);
  if (m_pCurrentAccPane) m_pCurrentAccPane->SetSelectButtonsMouseEnabled(true);
}

void CMainFrameHost::AfterLoginFollowUp(bool was_logged_in) {
  if (!was_logged_in) CheckCrashMarkers();
  CDataCenter::GetInstance()->m_userSession.LoadBindGames();
}

void CMainFrameHost::UpdateExpireTime() {
  if (m_pLeftNavPane) m_pLeftNavPane->SetLoginState(true);
}

void CMainFrameHost::LoadUserAvatar() {
  std::wstring path = CDataCenter::GetInstance()->GetUserCopy().m_avatarPath;
  if (m_pLeftNavPane) m_pLeftNavPane->SetHeadImage(IsLoadableImageFile(path) ? path : L"");
}

void CMainFrameHost::Logout() {
  if (m_pRechargeWnd) m_pRechargeWnd->Close(1);
  if (m_pRecommendRechargeWnd) m_pRecommendRechargeWnd->Close(1);
  KLOG_INFO(kUmain) << L"CMainFrameHost::Logout --->";
  ReloadCenterPage();
  if (LiveWindow(m_pCenterWnd)) m_pCenterWnd->Close(1);
  // No account page outlives its account.
  if (LiveWindow(m_pRealNameWnd)) m_pRealNameWnd->Close(1);
  if (LiveWindow(m_pNoRealNameWnd)) m_pNoRealNameWnd->Close(1);
  if (LiveWindow(m_pRepurchaseWnd)) m_pRepurchaseWnd->Close(1);
  CDataCenter* dc = CDataCenter::GetInstance();
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr.Clear();
  }
  if (m_pLeftNavPane) m_pLeftNavPane->ShowLoggedOut();
  if (m_pGameListPane && m_pGameListPane->m_ListKind == 1) m_pGameListPane->ShowNoGame(true);
  ShowLoginWnd(true);
  KLOG_INFO(kUmain) << L"login out";
  if (m_pCurrentAccPane) m_pCurrentAccPane->SetSelectButtonsMouseEnabled(false);
}

void CMainFrameHost::OnLoginExpired() {
  nim_comp::Toast::ShowMessage(L"登录信息已过期，请重新登录", delays.expired_toast_ms, GetHWND());
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] { Logout(); }), delays.forced_logout_ms);
}

void CMainFrameHost::OnLoginElsewhere() {
  if (m_pRechargeWnd) m_pRechargeWnd->Close(1);
  if (m_pRecommendRechargeWnd) m_pRecommendRechargeWnd->Close(1);
  nim_comp::Toast::ShowMessage(L"账号已在另一台设备登录，即将重新登录", CUIManager::GetInstance()->delays.elsewhere_toast_ms,
                               GetHWND());
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] { Logout(); }), delays.forced_logout_ms);
}

// ------------------------------------------------------------------ web windows

bool CMainFrameHost::WithFreshWebToken(WebWndKind kind, ui::Control* origin,
                                       std::function<void(const std::string&)> open) {
  std::string account = CDataCenter::GetInstance()->GetUserCopy().m_token;
  return m_webTokenCalls[static_cast<int>(kind)].Start(
      this, origin,
      [account] {
        CLogicHelper::GetWebToken(account);
        return CDataCenter::GetInstance()->GetUserCopy().m_webToken;
      },
      [account, open = std::move(open)](std::string webToken) {
        // The events of the answer ran first; an account that was logged out meanwhile gets
        // no window.
        if (CDataCenter::GetInstance()->GetUserCopy().m_token != account) return;
        open(webToken);
      });
}

template <class W>
W* CMainFrameHost::MakeWebWnd(W*& slot, HWND owner, const std::wstring& title, DWORD ex_style) {
  auto* wnd = new W();
  if (!wnd->CreateWebWnd(owner, title, ex_style)) {
    delete wnd;
    return nullptr;
  }
  wnd->SetNavigationHost(this);
  slot = wnd;
  W** target = &slot;
  wnd->SetCloseCallback(ToWeakCallback([target, wnd](const std::wstring&) {
    if (*target == wnd) *target = nullptr;
  }));
  return wnd;
}

template <class W>
void CMainFrameHost::HandOverPage(W* wnd, const std::wstring& url) {
  if (!wnd) return;
  if (wnd->m_bPageStale) {
    wnd->LoadURL(url);
    wnd->m_bPageStale = false;
  }
  wnd->m_bShowOnLoad = true;
  wnd->SetBrowserVisible(true);
  KLOG_INFO(kUmain) << L"CMainFrameHost page " << pages::MaskToken(url);
}

void CMainFrameHost::ShowCenterWnd(ui::Control* origin) {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowCenterWnd";
  if (!m_bLoggedIn) {
    ShowLoginWnd(true);
    return;
  }
  if (m_webTokenCalls[static_cast<int>(WebWndKind::kCenter)].pending()) return;
  // Set before the request: the token's page reload (event 6) comes before the answer.
  m_bCenterReload = true;
  WithFreshWebToken(WebWndKind::kCenter, origin, [this](const std::string& token) {
    CCenterWnd* wnd = MakeWebWnd(m_pCenterWnd, GetHWND(), L"standalone center window", 0);
    if (!wnd) return;
    CDataCenter* dc = CDataCenter::GetInstance();
    std::wstring url = pages::CenterPageUrl(GetWebBaseUrl(), token, dc->m_clientConfig.m_strChannel);
    KLOG_INFO(kUmain) << L"CMainFrameHost center page " << pages::MaskToken(url);
    wnd->ShowPage(false, url);
  });
}

void CMainFrameHost::ReloadCenterPage() {
  if (m_bCenterReload) {
    // The opener's own token refresh: its page was just loaded with that token.
    m_bCenterReload = false;
    return;
  }
  if (!LiveWindow(m_pCenterWnd)) return;
  // In place: hiding a shown centre here would leave the main window disabled under nothing.
  CDataCenter* dc = CDataCenter::GetInstance();
  std::string token = dc->GetUserCopy().m_webToken;
  m_pCenterWnd->ReloadPage(pages::CenterPageUrl(GetWebBaseUrl(), token, dc->m_clientConfig.m_strChannel));
}

void CMainFrameHost::ShowRealNameAuthorWnd(ui::Control* origin) {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowRealNameAuthorWnd";
  if (!m_bLoggedIn) {
    ShowLoginWnd(true);
    return;
  }
  WithFreshWebToken(WebWndKind::kRealName, origin, [this](const std::string& token) {
    CRealNameAuthorWnd* wnd =
        MakeWebWnd(m_pRealNameWnd, GetHWND(), L"standalone realnameauthor window", WS_EX_TOOLWINDOW);
    if (!wnd) return;
    wnd->CenterWindow();
    wnd->ShowModalFake(GetHWND());
    wnd->ShowWindow(true, true);
    CDataCenter* dc = CDataCenter::GetInstance();
    HandOverPage(wnd, GetWebBaseUrl() + L"authentication.html?account_token=" + Utf8ToWide(UrlEncode(token)) + L"&" +
                          L"src_channel=" + Utf8ToWide(UrlEncode(WideToUtf8(dc->m_clientConfig.m_strChannel))));
  });
}

void CMainFrameHost::ShowNoRealNameAuthorWnd(ui::Control* origin) {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowNoRealNameAuthorWnd";
  if (!m_bLoggedIn) {
    ShowLoginWnd(true);
    return;
  }
  WithFreshWebToken(WebWndKind::kNoRealName, origin, [this](const std::string& token) {
    CNoRealNameAuthorWnd* wnd =
        MakeWebWnd(m_pNoRealNameWnd, GetHWND(), L"standalone norealnameauthor window", WS_EX_TOOLWINDOW);
    if (!wnd) return;
    wnd->CenterWindow();
    wnd->ShowModalFake(GetHWND());
    wnd->ShowWindow(true, true);
    CDataCenter* dc = CDataCenter::GetInstance();
    HandOverPage(wnd, GetWebBaseUrl() + L"authentication.html?account_token=" + Utf8ToWide(UrlEncode(token)) + L"&" +
                          L"src_channel=" + Utf8ToWide(UrlEncode(WideToUtf8(dc->m_clientConfig.m_strChannel))));
  });
}

void CMainFrameHost::ShowRechargeWnd(std::string charge_id, ui::Control* origin) {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowRechargeWnd " << Utf8ToWide(charge_id);
  if (m_webTokenCalls[static_cast<int>(WebWndKind::kRecharge)].pending()) return;
  if (m_pRecommendRechargeWnd && !charge_id.empty()) {
    m_pRecommendRechargeWnd->Close(1);
    m_pRecommendRechargeWnd = nullptr;
  }
  WithFreshWebToken(WebWndKind::kRecharge, origin, [this, charge_id](const std::string& token) {
    // Always owned by the main window; opened from the package window it is shown over that
    // one, which it disables until it closes. An existing window keeps the window it was shown
    // over.
    HWND parent =
        (LiveWindow(m_pRecommendRechargeWnd) && charge_id.empty()) ? m_pRecommendRechargeWnd->GetHWND() : GetHWND();
    if (!m_pRechargeWnd && MakeWebWnd(m_pRechargeWnd, GetHWND(), L"standalone recharge window", 0))
      m_pRechargeWnd->m_hParent = parent;
    if (!m_pRechargeWnd) return;
    CDataCenter* dc = CDataCenter::GetInstance();
    const std::wstring& channel = dc->m_clientConfig.m_strChannel;
    int64_t now = _time64(nullptr);
    std::wstring remote = pages::RechargePageUrl(GetWebBaseUrl(), false, charge_id, token, channel, now);
    m_pRechargeWnd->SetRemoteUrl(remote);
    // The token goes to the local page server only when it is the one this client started.
    std::wstring chosen =
        pages::IsLocalPageServerUp()
            ? pages::RechargePageUrl(Utf8ToWide(CLogicHelper::LocalPageBase()), true, charge_id, token, channel, now)
            : remote;
    KLOG_INFO(kUmain) << L"CMainFrameHost recharge page " << pages::MaskToken(chosen);
    m_pRechargeWnd->ShowPage(chosen);
  });
}

void CMainFrameHost::ShowRecommendRechargeWnd(ui::Control* origin) {
  WithFreshWebToken(WebWndKind::kRecommend, origin, [this](const std::string& token) {
    if (!m_pRecommendRechargeWnd)
      MakeWebWnd(m_pRecommendRechargeWnd, GetHWND(), L"standalone recommendrecharge window", 0);
    CRecommendRechargeWnd* wnd = m_pRecommendRechargeWnd;
    if (!wnd) return;
    CDataCenter* dc = CDataCenter::GetInstance();
    std::wstring url = GetWebBaseUrl() + L"RecommendedPackage.html?lang=zh_CN" + L"&" + L"account_token=" +
                       Utf8ToWide(UrlEncode(token)) + L"&" + L"src_channel=" +
                       Utf8ToWide(UrlEncode(WideToUtf8(dc->m_clientConfig.m_strChannel))) +
                       FormatWString(L"&timestamp=%lld", (long long)_time64(nullptr));
    // Loaded at every opening, so the page never keeps an old token.
    wnd->m_bPageStale = true;
    HandOverPage(wnd, url);
  });
}

void CMainFrameHost::ShowRepurchaseWnd(ui::Control* origin) {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowRepurchaseWnd";
  if (!m_bLoggedIn) {  // the offer belongs to an account
    ShowLoginWnd(true);
    return;
  }
  WithFreshWebToken(WebWndKind::kRepurchase, origin, [this](const std::string& token) {
    if (!m_pRepurchaseWnd) MakeWebWnd(m_pRepurchaseWnd, GetHWND(), L"standalone repurchase window", 0);
    CRepurchaseWnd* wnd = m_pRepurchaseWnd;
    if (!wnd) return;
    // A kept window whose page failed (never shown, nothing loading) gets its page again; one
    // still loading keeps its single load.
    nim_comp::CefControlBase* cef = wnd->GetBrowser();
    if (cef && !wnd->m_bShown && !cef->IsLoading() && !cef->IsPageLoaded()) wnd->m_bPageStale = true;
    CDataCenter* dc = CDataCenter::GetInstance();
    CUserMgr user = dc->GetUserCopy();
    std::wstring url = GetWebBaseUrl() + L"redEnvelope.html?lang=zh_CN" + L"&" + L"price_id=" +
                       std::to_wstring(user.price_id) + L"&" + L"rebuy_log_id=" + std::to_wstring(user.rebuy_log_id) +
                       L"&" + L"account_token=" + Utf8ToWide(UrlEncode(token)) + L"&" + L"src_channel=" +
                       Utf8ToWide(UrlEncode(WideToUtf8(dc->m_clientConfig.m_strChannel))) +
                       FormatWString(L"&timestamp=%lld", (long long)_time64(nullptr));
    HandOverPage(wnd, url);
  });
}

void CMainFrameHost::ShowRechargeButtons(bool logged_in) {
  CDataCenter* dc = CDataCenter::GetInstance();
  bool title = logged_in && dc->m_userSession.m_toolSetting.is_off_index_activity_popue == 1;
  if (ui::Control* c = FindControl(L"rechargebtn")) c->SetVisible(title);
  if (ui::Control* c = FindControl(L"game_recharge_btnb")) c->SetVisible(logged_in);
}

// ------------------------------------------------------------------ after-login popups

void CMainFrameHost::CheckVersion(const std::wstring& caller, std::function<void()> passed, ui::Control* origin) {
  CDataCenter* dc = CDataCenter::GetInstance();
  if (dc->m_nVersionResult < 0) {
    m_versionWaiters[caller] = std::move(passed);
    m_versionCall.Start(
        this, origin,
        [] {
          std::wstring minimum = CLogicHelper::DownloadUpdateInfo();
          std::wstring own;
          GetFileVersionString(win32::ModulePath(), own);
          return CompareVersionStrings(minimum, own) ? 0 : 1;
        },
        [this](int verdict) {
          CDataCenter::GetInstance()->m_nVersionResult = verdict;
          std::map<std::wstring, std::function<void()>> waiters;
          waiters.swap(m_versionWaiters);
          if (verdict == 0) {
            ShowVersionLowWnd();
            return;
          }
          for (auto& waiter : waiters) waiter.second();
        });
    return;
  }
  if (dc->m_nVersionResult > 0) {
    passed();
    return;
  }
  ShowVersionLowWnd();
}

void CMainFrameHost::ShowVersionLowWnd() {
  auto* version_wnd = new CVersionLowWnd(GetHWND());
  KeepUntilClosed(m_pVersionLowWnd, version_wnd);
  version_wnd->ShowWnd();
}

void CMainFrameHost::ShowAdvertWnd() {
  CDataCenter* dc = CDataCenter::GetInstance();
  const auto& list = dc->m_userSession.m_adverts[1].adverts;
  if (list.empty()) return;
  AdvertInfo entry = list.front();
  std::wstring link = Utf8ToWide(entry.link);
  if (!IsHttpAddress(link)) link.clear();
  nim_comp::Toast::ShowAdvert(GetHWND(), entry.v4, &CMainFrameHost::OnAdvertResult, entry.v192 == 1 ? 1 : 0, 1,
                              entry.picturePath, link);
}

void CMainFrameHost::ShowClientAdvert() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowClientAdvert  --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  const auto& list = dc->m_userSession.m_adverts[2].adverts;
  if (list.empty()) return;
  AdvertInfo entry = list.front();
  SettingInfo info;
  dc->m_clientConfig.GetSettingInfo(info);
  if (!ScheduleStep(info.client_adv_count, info.client_adv_time, entry.intervalDays, entry.maxCount)) return;
  dc->m_clientConfig.SetSettingInfo(info);
  if (!IsLoadableImageFile(entry.picturePath)) return;  // the showing is spent all the same
  std::wstring link = Utf8ToWide(entry.link);
  if (!IsHttpAddress(link)) link.clear();
  nim_comp::Toast::ShowAdvert(GetHWND(), entry.v4, &CMainFrameHost::OnAdvertResult, entry.v192 == 1 ? 1 : 0, 2,
                              entry.picturePath, link);
}

void CMainFrameHost::OnAdvertResult(int32_t advert_id, int32_t kind) {
  if (advert_id > 0) {
    PostTask(THREAD_ENGIN, [advert_id] { CDataCenter::GetInstance()->m_engineLogicHelper.BannerBury(advert_id); });
  }
  CDataCenter* dc = CDataCenter::GetInstance();
  const auto& list = dc->m_userSession.m_adverts[2].adverts;
  if (kind == 2 && !list.empty() && list.front().v188 == 1) {
    if (CMainFrameHost* main = CUIManager::GetInstance()->ExistingMainFrameHost()) main->ShowRecommendPopup();
  }
}

void CMainFrameHost::ShowRecommendPopup() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowRecommendPopup  --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  if (dc->m_userSession.m_toolSetting.is_off_index_activity_popue == 0) {
    KLOG_INFO(kUmain) << L"is_off_index_activity_popue==0 ";
    return;
  }
  SettingInfo info;
  dc->m_clientConfig.GetSettingInfo(info);
  const auto& list = dc->m_userSession.m_adverts[2].adverts;
  if (list.empty()) {
    KLOG_INFO(kUmain) << L"clientAdvertiseList.vctItems.empty()==true ";
    return;
  }
  AdvertInfo entry = list.front();
  const STExpiredTime& st = dc->m_userSession.m_expiredTime;
  bool has_mobile = !dc->GetUserCopy().mobile_num.empty();
  bool paying = st.is_pay_user == 1 && has_mobile && st.expiry_moment <= _time64(nullptr);
  bool non_paying = st.is_pay_user == 0 && has_mobile;
  if (!paying && !non_paying) return;
  if (!ScheduleStep(info.recharge_adv_count, info.recharge_adv_time, entry.intervalDays, entry.maxCount)) return;
  dc->m_clientConfig.SetSettingInfo(info);
  KLOG_INFO(kUmain) << (paying ? L"st.is_pay_user=1 and ShowRecommendRechargeWnd() "
                               : L"st.is_pay_user=0 and ShowRecommendRechargeWnd() ");
  ShowRecommendRechargeWnd();
}

// ------------------------------------------------------------------ crash markers, programs

void CMainFrameHost::CheckCrashMarkers() {
  std::string run, dll;
  CDBHelper::ReadDataFile(run, L"run.txt");
  CDBHelper::ReadDataFile(dll, L"dll.txt");
  if (atoi(run.c_str()) == 1) {
    if (dll == "1") {
      PostTask(THREAD_ENGIN, [] { UploadEngineCrash(); });
    } else {
      PostTask(THREAD_ENGIN, [] { UploadClientCrash(); });
    }
  }
  PostTask(THREAD_ENGIN, [] { PostStatistics(); });
  CDBHelper::WriteBinaryFile(L"run.txt", "0");
}

namespace {
void DeletePack(const std::wstring& path) {
  if (!path.empty() && PathFileExistsW(path.c_str())) DeleteFileW(path.c_str());
}
}  // namespace

void CMainFrameHost::UploadClientCrash() {
  CDataCenter* dc = CDataCenter::GetInstance();
  if (dc->m_engineLogicHelper.IsLoaded()) {
    PostTask(THREAD_LOG, [] { KLOG_INFO(L"log\\Logic.log") << L"CEngineLogicHelper::CrashDumpBury:"; });
    dc->m_engineLogicHelper.CrashDumpBury();
  }
  std::wstring path = CLogicHelper::PackCrashLogs();
  if (!path.empty()) {
    CLogicHelper::UploadLogReq(path);
    KLOG_INFO(kUmain) << L"CMainFrameHost::CrashUpload Client Crash <-----fileName=" << path;
  }
  DeletePack(path);
}

void CMainFrameHost::UploadEngineCrash() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::wstring path = CLogicHelper::PackCrashLogs();
  if (!path.empty()) {
    dc->m_engineLogicHelper.SetUserData("{\"evn\":\"engincrash\"}");
    CLogicHelper::UploadLogReq(path);
    KLOG_INFO(kUmain) << L"CMainFrameHost::CrashUpload Engin Crash <-----fileName=" << path;
  }
  DeletePack(path);
  CDBHelper::WriteBinaryFile(L"dll.txt", "0");
}

void CMainFrameHost::PostStatistics() {
  std::string command = FormatString("{\"evn\":\"poststatics\", \"value\":%d}", 4);
  CDataCenter::GetInstance()->m_engineLogicHelper.SetUserData(command.c_str());
}

void CMainFrameHost::StartGamePathSearch() {
  std::wstring folder = win32::ModuleFolder();
  ShellExecuteW(nullptr, L"open", (folder + L"Orrikel.exe").c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
}

void CMainFrameHost::RunUpdater(std::wstring program, std::wstring parameters) {
  std::string hold = CDataCenter::GetInstance()->m_userSession.m_toolSetting.updater_text;
  if (hold.empty()) {
    ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
    return;
  }
  if (hold.size() <= 7) return;
  int64_t hold_time = ParseDateTime(hold);
  if (hold_time <= 0) return;
  if (hold_time - _time64(nullptr) <= 0) {
    ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
    return;
  }
  ui::TimerManager::GetInstance()->AddCancelableTimer(
      m_timerFlag.GetWeakFlag(),
      ToWeakCallback([this, hold_time, program, parameters] { OnUpdaterTimer(hold_time, program, parameters); }),
      delays.updater_period_ms, ui::TimerManager::kRepeatForever);
}

void CMainFrameHost::OnUpdaterTimer(int64_t hold_time, const std::wstring& program, const std::wstring& parameters) {
  if (hold_time - _time64(nullptr) > 0) return;
  m_timerFlag.Cancel();
  ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
}

// ------------------------------------------------------------------ services

int CMainFrameHost::ShowModalPrompt(std::wstring text, std::wstring ok_text) {
  return ShowModalPromptOver(GetHWND(), std::move(text), std::move(ok_text));
}

bool CMainFrameHost::ShowPrompt(std::wstring text) {
  m_pPromptWnd = ShowNonModalPrompt(GetHWND(), std::move(text));
  return true;
}

int CMainFrameHost::ShowSuccessToast(std::wstring title, std::wstring text) {
  m_pSuccessToastWnd = new CSuccessToastWnd(GetHWND());
  m_pSuccessToastWnd->ShowToast(std::move(title), std::move(text));
  return 0;
}

bool CMainFrameHost::ShowUserInfoMenu() {
  if (m_pUserInfoMenu) return true;
  m_pUserInfoMenu = new CUserInfoMenu(GetHWND(), Hosts());
  m_pUserInfoMenu->ShowMenu();
  if (m_pUserInfoMenu) {
    m_pUserInfoMenu->SetCloseCallback(ToWeakCallback([this](const std::wstring&) { m_pUserInfoMenu = nullptr; }));
  }
  return true;
}

bool CMainFrameHost::ShowRechargeTipsWnd() {
  m_pRechargeTipsWnd = new CRechargeTipsWnd(GetHWND(), this);
  m_pRechargeTipsWnd->ShowWnd();
  return true;
}

void CMainFrameHost::ShowRepairTool() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowRepairTool";
  auto* tool = new CRepairToolWnd(GetHWND(), L"uiRepair", this);
  std::weak_ptr<nbase::WeakFlag> alive = tool->GetWeakFlag();
  tool->InitDnsChoices();
  if (alive.expired()) return;  // the kit destroyed a window that failed in its creation
  if (!tool->GetHWND()) {
    delete tool;
    return;
  }
  KeepUntilClosed(m_pRepairToolWnd, tool);
}

void CMainFrameHost::ShowGameReportWnd() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowGameReportWnd";
  auto* wnd = new CGameReportWnd(GetHWND(), this);
  std::weak_ptr<nbase::WeakFlag> alive = wnd->GetWeakFlag();
  wnd->ShowReportWnd();
  if (alive.expired()) return;
  if (!wnd->GetHWND()) {
    delete wnd;
    return;
  }
  KeepUntilClosed(m_pGameReportWnd, wnd);
}

void CMainFrameHost::ShowRechargeWnd(const std::wstring& charge_id, ui::Control* origin) {
  ShowRechargeWnd(WideToUtf8(charge_id), origin);
}

void CMainFrameHost::ShowToast(std::wstring icon, std::wstring text) {
  ui::Control* strip = FindControl(L"toastbox");
  if (strip && strip->IsVisible()) m_bToastIdle = false;
  if (ui::Control* ic = FindControl(L"showicon")) {
    if (!icon.empty()) {
      ic->SetVisible(true);
      ic->SetBkImage(icon);
    } else {
      ic->SetVisible(false);
    }
  }
  if (auto* label = dynamic_cast<ui::Label*>(FindControl(L"showtext"))) label->SetText(text);
  if (!strip) return;
  strip->SetVisible(true);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] {
    if (m_bToastIdle) {
      if (ui::Control* s = FindControl(L"toastbox")) s->SetVisible(false);
    } else {
      m_bToastIdle = true;
    }
  }), delays.toast_ms);
}
