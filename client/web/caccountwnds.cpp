// The verbs and show rules of the personal centre, recharge, recommended-package, repurchase and
// real-name windows (the frame and the shared verbs are CWebWndBase's).
#include <windows.h>

#include <ctime>

#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "base/toast.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "web/ccenterwnd.h"
#include "web/cnorealnameauthorwnd.h"
#include "web/crealnameauthorwnd.h"
#include "web/crechargewnd.h"
#include "web/crecommendrechargewnd.h"
#include "web/crepurchasewnd.h"

namespace {
const wchar_t kMainLog[] = L"main.log";
const wchar_t kUmain[] = L"log\\umain.log";

bool MainVisible(INavigationHost* nav) { return nav && nav->IsMainWindowShown(); }

// The address with its "&timestamp=" value replaced (or the key added) by the given seconds.
std::wstring WithTimestamp(std::wstring url, int64_t seconds) {
  const std::wstring key = L"&timestamp=";
  std::wstring value = std::to_wstring(static_cast<long long>(seconds));
  size_t at = url.find(key);
  if (at == std::wstring::npos) return url + key + value;
  size_t start = at + key.size();
  size_t end = url.find(L'&', start);
  url.replace(start, (end == std::wstring::npos ? url.size() : end) - start, value);
  return url;
}
}  // namespace

// ------------------------------------------------------------------ personal centre

void CCenterWnd::ShowPage(bool force, const std::wstring& url) {
  if (m_bPageStale || force) {
    LoadURL(url);
    m_bPageStale = false;
  }
  m_bShowOnLoad = true;
  SetBrowserVisible(true);
}

void CCenterWnd::ReloadPage(const std::wstring& url) { LoadURL(url); }

void CCenterWnd::NativeExecuteCenter(const std::string& text) {
  Json::Value m;
  std::string op;
  if (!ReadRuntimeEnvelope(text, &m, &op)) return;
  if (RunAccountVerb(op, m)) return;
  if (op == "close") {
    VerbClose();
  } else if (op == "chargeright") {
    VerbClose();
    if (m_nav) m_nav->ShowRechargeWnd(std::string("123"));
  }
}

// ------------------------------------------------------------------ real-name windows

void CRealNameAuthorWnd::NativeExecuteCenter(const std::string& text) {
  Json::Value m;
  std::string op;
  if (!ReadRuntimeEnvelope(text, &m, &op)) return;
  if (RunAccountVerb(op, m)) return;
  if (op == "close") {
    VerbClose();
  }
}

void CNoRealNameAuthorWnd::NativeExecuteCenter(const std::string& text) {
  Json::Value m;
  std::string op;
  if (!ReadRuntimeEnvelope(text, &m, &op)) return;
  if (RunAccountVerb(op, m)) return;
  if (op == "close") {
    KLOG_INFO(kMainLog) << L"=====close======";
    PostDelayedTask(THREAD_UI, ToWeakCallback([this] { Close(1); }), close_delay_ms);
  } else if (op == "authorsuccess") {
    KLOG_INFO(kMainLog) << L"=====authorsuccess======";
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr.m_brealnameauth = true;
  }
}

// ------------------------------------------------------------------ recharge

CRechargeWnd::CRechargeWnd()
    : CWebWndBase(L"standalone recharge window", L"recharge\\recharge.xml", L"recharge_cef_control",
                  L"CallCplusRecharge"),
      now([] { return static_cast<int64_t>(::time(nullptr)); }) {}

void CRechargeWnd::ShowPage(const std::wstring& url) {
  LoadURL(url);
  m_bPageStale = false;
  m_bShowOnLoad = true;
  SetBrowserVisible(true);
}

void CRechargeWnd::OnLoadEnd(int http_status) {
  if (!m_pCef) return;
  if (IsErrorStatus(http_status)) {
    // The server's error page is no recharge page: not shown, and reloaded as a failed load.
    ReloadWithTimestamp(http_status);
    return;
  }
  if (m_bShowOnLoad) {
    if (MainVisible(m_nav)) PostDelayedTask(THREAD_UI, ToWeakCallback([this] { ShowStep(); }), delays.show_ms);
    m_bShowOnLoad = false;
  }
  RegisterBridge();
}

void CRechargeWnd::ReloadWithTimestamp(int) {
  if (m_reloads >= delays.max_reloads) {
    if (m_reloads == delays.max_reloads) {
      ++m_reloads;
      KLOG_ERROR(kUmain) << L"\tCRechargeWnd: the recharge page failed to load: " << MaskTokens(m_strRemoteUrl);
      nim_comp::Toast::ShowMessage(L"页面加载失败,请稍后重试", 2000, m_hParent);
    }
    return;
  }
  int delay = delays.reload_first_ms << m_reloads;
  ++m_reloads;
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] { ShowPage(WithTimestamp(m_strRemoteUrl, now())); }), delay);
}

void CRechargeWnd::NativeExecuteCenter(const std::string& text) {
  Json::Value m;
  std::string op;
  if (!ReadRuntimeEnvelope(text, &m, &op)) return;
  if (RunAccountVerb(op, m)) return;
  if (op == "close") {
    VerbClose();
    // The membership times after the page closed: on THREAD_PROTO, the answer comes as event 9.
    std::string token = CDataCenter::GetInstance()->GetUserCopy().m_token;
    PostTask(THREAD_PROTO, [token] { CLogicHelper::GetUpdateTime(token); });
  } else if (op == "resize") {
    VerbResize(m);
  } else if (op == "getnewtoken") {
    VerbGetNewToken();
  } else if (op == "hideRebuy") {
    VerbHideRebuy();
  }
}

// ------------------------------------------------------------------ recommended package

void CRecommendRechargeWnd::OnLoadEnd(int) {
  if (!m_pCef) return;
  RegisterBridge();
  if (m_bShowOnLoad) {
    if (MainVisible(m_nav)) PostDelayedTask(THREAD_UI, ToWeakCallback([this] { ShowStep(); }), show_ms);
    m_bShowOnLoad = false;
  }
}

void CRecommendRechargeWnd::ShowStep() {
  CWebWndBase::ShowStep();
  ::SetFocus(GetHWND());
}

void CRecommendRechargeWnd::OnCloseButton() {
  CloseCallback callback = std::move(m_closeCallback);
  m_closeCallback = nullptr;
  if (callback) callback(L"");
  if (m_hParent) ::SetFocus(m_hParent);
  Close(1);
  m_bShown = false;
}

void CRecommendRechargeWnd::NativeExecuteCenter(const std::string& text) {
  Json::Value m;
  std::string op;
  if (!ReadRuntimeEnvelope(text, &m, &op)) return;
  if (op == "changepwd" || op == "tologin") {
    VerbChangePwd();
  } else if (op == "openbrowser") {
    VerbOpenBrowser(StrField(m, "url"));
  } else if (op == "chargesuc") {
    VerbChargeSuc();
  } else if (op == "changeavatar") {
    VerbChangeAvatar(StrField(m, "url"), true);
  } else if (op == "resize") {
    VerbResize(m);
  } else if (op == "goback") {
    if (ResizeWnd(635, 400)) CenterWindow();
  } else if (op == "changenickname") {
    VerbChangeNickname(StrField(m, "nickname"));
  } else if (op == "close") {
    VerbClose();
  } else if (op == "gotoacc") {
    VerbGotoAcc();
  } else if (op == "encrypt") {
    VerbEncrypt(StrField(m, "data"));
  } else if (op == "decrypt") {
    VerbDecrypt(StrField(m, "data"));
  } else if (op == "getnewtoken") {
    VerbGetNewToken();
  } else if (op == "chargeIdleft") {
    if (m_nav) m_nav->ShowRechargeWnd(StrField(m, "chargeid"));
  } else if (op == "chargeright") {
    if (m_nav) m_nav->ShowRechargeWnd(std::string());
  }
}

// ------------------------------------------------------------------ repurchase

void CRepurchaseWnd::NativeExecuteCenter(const std::string& text) {
  Json::Value m;
  std::string op;
  if (!ReadRuntimeEnvelope(text, &m, &op)) return;
  if (op == "showRebuy" || op == "hideRebuy") {
    VerbHideRebuy();
  } else if (op == "resize") {
    VerbResize(m);
  } else if (op == "changeavatar") {
    VerbChangeAvatar(StrField(m, "url"), true);
  } else if (op == "getnewtoken") {
    VerbGetNewToken();
  } else if (op == "gotoacc") {
    VerbGotoAcc();
  } else if (op == "close") {
    VerbClose();
  } else if (op == "encrypt") {
    VerbEncrypt(StrField(m, "data"));
  } else if (op == "decrypt") {
    VerbDecrypt(StrField(m, "data"));
  }
  // "chargesuc", "freshweb" and "afterBuyIP" have no effect here.
}
