// The main window's login cycle: automatic login, the login window, after-login steps, logout.
#include "ui/cmainframehost.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "acc/cmonitorwnd.h"
#include "acc/csearchpane.h"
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
#include "ui/cmainframehost_internal.h"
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

using mainframe::kUmain;
using mainframe::LiveWindow;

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
  ApplyLineRecordToShownGame();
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
