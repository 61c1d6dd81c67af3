// The main window's web windows: the fresh web token, the personal centre, real-name, recharge,
// recommended-package and repurchase windows, and the title bar's recharge buttons.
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

// ------------------------------------------------------------------ web windows

bool CMainFrameHost::WithFreshWebToken(WebWndKind kind, ui::Control* origin,
                                       std::function<void(const std::string&)> open) {
  std::string account = CDataCenter::GetInstance()->GetUserCopy().m_token;
  return m_webTokenCalls[static_cast<int>(kind)].Start(
      this, origin,
      [account] {
        WebTokenAnswer answer;
        answer.refused = CLogicHelper::SignInRefused(CLogicHelper::GetWebToken(account)) && !account.empty();
        answer.token = CDataCenter::GetInstance()->GetUserCopy().m_webToken;
        return answer;
      },
      [this, kind, account, open = std::move(open)](WebTokenAnswer answer) {
        // The events of the answer ran first; an account that was logged out meanwhile gets
        // no window, nor does one whose token was just refused (its log-out is on its way, and
        // the page would get no token).
        if (CDataCenter::GetInstance()->GetUserCopy().m_token != account) return;
        if (answer.refused) {
          KLOG_INFO(kUmain) << L"CMainFrameHost web token refused: no window";
          // No token came, so no reload of the centre is the opener's own.
          if (kind == WebWndKind::kCenter) m_bCenterReload = false;
          return;
        }
        open(answer.token);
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
