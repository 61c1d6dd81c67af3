#include "web/cloginwnd.h"

#include <windows.h>

#include <ctime>
#include <sstream>

#include "base/logger.h"
#include "base/machine_id.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "base/toast.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"

namespace {
const wchar_t kUmain[] = L"log\\umain.log";

std::string Enc(const std::string& s) { return UrlEncode(s); }

// Keys whose values never reach a file or a log.
bool SecretKey(const std::string& key) {
  std::string k;
  for (char c : key) k += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* s : {"token", "password", "pwd", "phone", "mobile", "qrcode", "scene_str", "ticket"})
    if (k.find(s) != std::string::npos) return true;
  return k == "ip" || k == "ip_address";  // the client's address identifies the person too
}

void MaskValue(Json::Value& v) {
  if (v.isObject()) {
    for (const std::string& key : v.getMemberNames()) {
      Json::Value& m = v[key];
      if (SecretKey(key) && !m.isObject() && !m.isArray())
        m = "***";
      else
        MaskValue(m);
    }
  } else if (v.isArray()) {
    for (Json::Value& e : v) MaskValue(e);
  }
}

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, v);
}
}  // namespace

CLoginWnd::CLoginWnd()
    : CWebWndBase(L"standalone login window", L"login\\login.xml", L"login_cef_control", L"CallCplusLogin"),
      now([] { return static_cast<int64_t>(::time(nullptr)); }) {}

bool CLoginWnd::CreateLoginWnd(HWND owner) {
  return CreateWebWnd(owner, L"standalone login window", 0) != nullptr;
}

void CLoginWnd::InitWindow() {
  CWebWndBase::InitWindow();  // looks up the browser control and binds its events
  m_pDev = nullptr;           // the login window gives the developer tools no view
}

std::string CLoginWnd::GetLoginUrl() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::string guid, mac;
  ReadMachineGuid(guid);
  GetMacAddress(mac);
  std::string base = WideToUtf8(GetWebBaseUrl());
  std::string query = "login.html?lang=zh_CN&os_type=0";
  query += "&client_version=" + Enc(WideToUtf8(dc->m_clientConfig.m_strClientVersion));
  query += "&hardware_id=" + Enc(guid);
  query += "&device_info=device_info";
  query += "&src_channel=" + Enc(WideToUtf8(dc->m_clientConfig.m_strChannel));
  query += "&user_type=0";
  query += "&mac_address=" + Enc(mac);
  query += "&timestamp=" + std::to_string(static_cast<long long>(now()));
  if (dc->m_clientConfig.GetAutoLogin() != 0) query += "&autologin=1";
  m_strRemoteUrl = Utf8ToWide(base + query);
  m_reloads = 0;  // a new opening
  // The local form on the address the running page server reported; without one, the stored
  // web-host form (nothing is ever asked of an address no server of ours reported).
  const std::string local = CLogicHelper::LocalPageBase();
  return local.empty() ? base + query : local + query;
}

void CLoginWnd::LoadURL(const std::wstring& url) {
  CWebWndBase::LoadURL(url);
  if (m_pCef) m_bQrPending = true;
  KLOG_INFO(kUmain) << L"\tCLoginWnd::LoadURL:  " << MaskTokens(url);
}

void CLoginWnd::LoadBindPhonePage(const std::string& web_token) {
  if (!m_bBindPhonePending) return;
  CDataCenter* dc = CDataCenter::GetInstance();
  CUserMgr user = dc->GetUserCopy();
  if (!user.mobile_num.empty() || user.is_bind == 1) {
    // Only an account without a phone number is sent to the binding page.
    m_bBindPhonePending = false;
    return;
  }
  std::wstring url = GetWebBaseUrl() + L"bindphone.html?account_token=" + Utf8ToWide(Enc(web_token)) + L"&" +
                     L"src_channel=" + Utf8ToWide(Enc(WideToUtf8(dc->m_clientConfig.m_strChannel)));
  CWebWndBase::LoadURL(url);  // no QR-code hand-over and no log line: the address holds the token
  m_bBindPhonePending = false;
}

void CLoginWnd::ShowStep() {
  CWebWndBase::ShowStep();
  QrCodeReady();
}

void CLoginWnd::QrCodeReady() {
  if (!m_bQrPending || !m_pCef) return;
  m_bQrPending = false;
  STQrCodrUrl qr = CDataCenter::GetInstance()->GetUserCopy().m_qrCode;
  Json::Value v(Json::objectValue);
  v["scene_str"] = qr.scene_str;
  v["qrcode"] = qr.qrcode;
  std::string text = Compact(v) + "\n";
  ++m_qrHandOvers;
  // The mark comes back when the page had not registered the function yet.
  m_pCef->CallJSFunction(L"QrCodeReady", GbkToWide(text), ToWeakCallback([this](bool has_error, const std::string&) {
                           OutputDebugStringA("CMyCenterPane::QrCodeReady  ");
                           if (has_error) m_bQrPending = true;
                         }));
}

void CLoginWnd::OnLoadEnd(int http_status) {
  if (!m_pCef) return;
  if (IsErrorStatus(http_status)) {
    // The server's error page is no login page: not shown, and reloaded as a failed load.
    ReloadWithTimestamp(http_status);
    return;
  }
  if (m_bFirstLoad) {
    m_bWaitingShow = true;
    if (m_nav && m_nav->IsMainWindowShown()) {
      m_bWaitingShow = false;
      PostDelayedTask(THREAD_UI, ToWeakCallback([this] { ShowStep(); }), delays.show_ms);
    }
    m_bFirstLoad = false;
  }
  if (m_bBindPhoneCheck) {
    std::wstring url = m_pCef->GetURL();
    CUserMgr user = CDataCenter::GetInstance()->GetUserCopy();
    if (url.find(L"bindphone") != std::wstring::npos && user.mobile_num.empty() && user.is_bind != 1) {
      m_pCef->SetVisible(true);
      ::SetWindowPos(GetHWND(), nullptr, 300, 200, 306, 480, SWP_NOZORDER);
      CenterWindow();
      if (!IsWindowVisible()) ShowModalFake(m_hParent);
    }
    m_bBindPhoneCheck = false;
  }
  RegisterBridge();
}

void CLoginWnd::ReloadWithTimestamp(int) {
  if (m_reloads >= delays.max_reloads) {
    if (m_reloads == delays.max_reloads) {
      ++m_reloads;  // told once per opening
      KLOG_ERROR(kUmain) << L"\tCLoginWnd: the login page failed to load: " << MaskTokens(m_strRemoteUrl);
      nim_comp::Toast::ShowMessage(L"页面加载失败,请稍后重试", 2000, GetHWND());
    }
    return;
  }
  int delay = delays.reload_first_ms << m_reloads;
  ++m_reloads;
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] {
    // The timestamp's value is replaced; the stored address stays as it was.
    std::wstring url = m_strRemoteUrl;
    const std::wstring key = L"&timestamp=";
    size_t at = url.find(key);
    if (at != std::wstring::npos) {
      size_t start = at + key.size();
      size_t end = url.find(L'&', start);
      url.replace(start, (end == std::wstring::npos ? url.size() : end) - start,
                  std::to_wstring(static_cast<long long>(now())));
    }
    LoadURL(url);
  }), delay);
}

std::string CLoginWnd::MaskLoginCall(const std::string& text) {
  Json::CharReaderBuilder b;
  b["allowComments"] = true;
  Json::Value root;
  std::string errs;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &root, &errs)) return "***";
  MaskValue(root);
  if (root.isObject() && root["message"].isObject()) {
    Json::Value& m = root["message"];
    const Json::Value& op = m["operation"];
    std::string verb = op.isString() ? TrimString(op.asString()) : "";
    if ((verb == "encrypt" || verb == "decrypt") && m.isMember("data")) m["data"] = "***";
  }
  return Compact(root);
}

void CLoginWnd::NativeExecuteLogin(const std::string& text) {
  CDBHelper::WriteFile(MaskLoginCall(text), L"call_login.log");
  Json::Value message;
  std::string op;
  if (!ReadLibraryEnvelope(text, &message, &op)) return;
  if (op == "afterlogin") {
    AfterLoginVerb(message);
  } else if (op == "close") {
    quit();
  } else if (op == "openbrowser") {
    VerbOpenBrowser(JsonToString(message["url"]));
  } else if (op == "encrypt") {
    // The login page's data is any JSON value: its compact text with a closing line feed.
    VerbEncrypt(Compact(message["data"]) + "\n");
  } else if (op == "loginfailed") {
    KLOG_INFO(kUmain) << L"\tloginfailed  " << Utf8ToWide(JsonToString(message["errmsg"]));
  } else if (op == "decrypt") {
    VerbDecrypt(JsonToString(message["data"]));
  } else if (op == "bindok") {
    Json::Value copy = message;
    // The bound phone shows in the user block once the account file has it.
    std::function<void()> shown;
    if (INavigationHost* nav = m_nav) shown = nav->BindToHost([nav] { nav->ShowUserInfo(); });
    PostTask(THREAD_PROTO, [copy, shown] { OnBindOk(copy, shown); });
    quit();
  } else if (op == "backlogin") {
    // Backing out of the binding undoes the login that led to it: the automatic login is put
    // back as it was, so the login page shown again does not sign the user straight back in.
    if (m_autoLoginBeforeBinding >= 0) {
      CDataCenter::GetInstance()->m_clientConfig.SetAutoLogin(m_autoLoginBeforeBinding);
      m_autoLoginBeforeBinding = -1;
    }
    quit();
    if (m_nav) m_nav->Logout();
  }
}

void CLoginWnd::AfterLoginVerb(const Json::Value& message) {
  Json::Value data = message["data"].isObject() ? message["data"] : Json::Value(Json::objectValue);
  Json::Value ip = message["client_ip_info"].isObject() ? message["client_ip_info"] : Json::Value(Json::objectValue);
  std::string token = JsonToString(data["account_token"]);
  if (token.empty()) {
    // A sign-in without a token signs nobody in.
    KLOG_INFO(kUmain) << L"\tloginfailed  " << L"afterlogin without account_token";
    return;
  }
  CDataCenter* dc = CDataCenter::GetInstance();
  std::string avatar = JsonToString(data["user_url"]);
  KLOG_INFO(kUmain) << L"\tCLoginWnd:: afterlogin  user_url=  " << Utf8ToWide(avatar);
  if (avatar.rfind("//", 0) == 0 || avatar == "/") avatar = "https:" + avatar;
  CUserMgr user;
  int32_t autoLoginBefore = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    CUserMgr& u = dc->m_userMgr;
    u.m_token = token;
    u.m_number = JsonToInt(data["kestrun_number"]);
    u.m_userName = Utf8ToWide(JsonToString(data["nickname"]));
    u.m_storedExperienceExpiry = JsonToString(data["experience_expiry_time"]);
    u.expired_time_second = Utf8ToWide(JsonToString(data["expired_time_second"]));
    u.mobile_num = Utf8ToWide(JsonToString(data["mobile_num"]));
    if (u.m_userName.empty()) u.m_userName = std::to_wstring(u.m_number);
    autoLoginBefore = dc->m_clientConfig.GetAutoLogin();
    dc->m_clientConfig.SetAutoLogin();
    u.is_pay_user = JsonToInt(data["is_pay_user"]);
    u.m_avatarPath = Utf8ToWide(avatar);
    u.heart_beat_interval = JsonToInt(data["heart_beat_interval"]);
    u.m_phone = JsonToString(data["phone"]);
    u.ip = Utf8ToWide(JsonToString(ip["ip"]));
    u.in_line_type = JsonToInt(ip["in_line_type"]);
    u.isp = Utf8ToWide(JsonToString(ip["isp"]));
    u.is_bind = 0;
    u.Save();
    user = u;
  }
  // The after-login steps run once per login: the engine hears of the account once, and the
  // card renewal is asked once (by the navigation bar as it turns to the logged-in state). The
  // avatar is fetched once; its arrival (EVN_AVATAR_READY) puts it into the bar.
  INavigationHost* nav = m_nav;
  // The membership times first, then the main frame's after-login steps that show them: the
  // request runs on THREAD_PROTO ahead of the tasks below, and the steps follow on the UI thread
  // when it is back (nothing when the main window is gone by then).
  std::string account = user.m_token;
  std::function<void()> afterLogin;
  if (nav) afterLogin = nav->BindToHost([nav] { nav->AfterLogin(); });
  PostTask(THREAD_PROTO, [account, afterLogin] {
    CLogicHelper::GetUpdateTime(account);
    if (afterLogin) PostTask(THREAD_UI, afterLogin);
  });
  std::wstring avatarUrl = user.m_avatarPath;
  std::wstring avatarFile = user.m_downAvatarPath;
  if (!avatarUrl.empty())
    PostTask(THREAD_PROTO, [avatarUrl, avatarFile] { CLogicHelper::DownloadUserAvatar(avatarUrl, avatarFile); });
  std::string tok = user.m_token;
  PostTask(THREAD_PROTO, [tok] {
    CLogicHelper::GetWebToken(tok);
    CLogicHelper::GetUpdateTime(tok);
    CLogicHelper::GetToolSetting();
  });
  if (user.mobile_num.empty()) {
    KLOG_INFO(kUmain) << L"\tCLoginWnd:: afterlogin to bind ";
    ::SetWindowPos(GetHWND(), nullptr, 300, 200, 306, 480, SWP_NOZORDER);
    CenterWindow();
    m_bBindPhonePending = true;
    // A later "afterlogin" in this window keeps the value from before the first one.
    if (m_autoLoginBeforeBinding < 0) m_autoLoginBeforeBinding = autoLoginBefore;
  } else {
    m_autoLoginBeforeBinding = -1;
    {
      std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
      dc->m_userMgr.is_bind = 1;
    }
    quit();
  }
  KLOG_INFO(kUmain) << L"\tCLoginWnd:: afterlogin finished.  ";
}

void CLoginWnd::OnBindOk(Json::Value message, std::function<void()> shown) {
  CDataCenter* dc = CDataCenter::GetInstance();
  CLogicHelper::GetUpdateTime(dc->GetUserCopy().m_token);
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr.is_bind = 1;
    const Json::Value& m = message["data"].isObject() ? message["data"]["mobile_num"] : Json::Value();
    dc->m_userMgr.mobile_num = Utf8ToWide(m.isString() ? TrimString(m.asString()) : std::string());
    dc->m_userMgr.Save();
  }
  if (shown) PostTask(THREAD_UI, shown);
}

void CLoginWnd::quit() {
  KLOG_INFO(kUmain) << L"\tCLoginWnd::quit--> ";
  CloseCallback callback = std::move(m_closeCallback);
  m_closeCallback = nullptr;
  if (callback) callback(L"");
  if (m_hParent) ::SetFocus(m_hParent);
  Close(1);
  KLOG_INFO(kUmain) << L"\tCLoginWnd::quit <---- ";
}
