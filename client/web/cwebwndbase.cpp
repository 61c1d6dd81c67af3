#include "web/cwebwndbase.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "base/outsidelinks.h"

namespace {
const wchar_t kUmain[] = L"log\\umain.log";
}  // namespace

std::wstring WebPageNameOf(const std::wstring& url) {
  std::wstring path = url.substr(0, url.find_first_of(L"?#"));
  size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

CWebWndBase::CWebWndBase(const std::wstring& class_name, const std::wstring& skin_file, const std::wstring& cef_name,
                         const std::wstring& bridge_name)
    : m_strSkinFile(skin_file), m_strCefName(cef_name), m_strBridgeName(bridge_name) {
  m_strClassName = class_name;
}

CWebWndBase::~CWebWndBase() = default;

void CWebWndBase::InitWindow() {
  m_bShown = false;
  m_pCef = dynamic_cast<nim_comp::CefControlBase*>(FindControl(m_strCefName));
  m_pDev = dynamic_cast<nim_comp::CefControlBase*>(FindControl(L"cef_control_dev"));
  m_pCloseBtn = FindControl(m_strCloseName);
  if (m_pCloseBtn) {
    m_pCloseBtn->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      OnCloseButton();
      return true;
    }));
  }
  if (!m_pCef) return;
  m_pCef->AttachLoadEnd(ToWeakCallback([this](int status) { OnLoadEnd(status); }));
  // Which addresses a view may show is the browser control's own rule (the service's web host
  // and the local page server); the window itself refuses nothing.
  m_pCef->AttachBeforeNavigate([](const std::wstring&, bool) { return true; });
  if (WantsLoadError()) {
    m_pCef->AttachLoadError(
        ToWeakCallback([this](int code, const std::wstring&, const std::wstring&) { OnLoadError(code); }));
  }
  if (CDataCenter::GetInstance()->m_userSession.m_startFlags[3]) {
    if (m_pCef->IsAttachedDevTools())
      m_pCef->DetachDevTools();
    else
      m_pCef->AttachDevTools(m_pDev);
  }
}

HWND CWebWndBase::CreateWebWnd(HWND owner, const std::wstring& title, DWORD ex_style) {
  m_hParent = owner;
  return Create(owner, title.c_str(), WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, ex_style);
}

void CWebWndBase::OnFinalMessage(HWND hwnd) {
  // The opener forgets its pointer before the object goes, also when the window was destroyed
  // without a close message.
  CloseCallback callback = std::move(m_closeCallback);
  m_closeCallback = nullptr;
  if (callback) callback(L"");
  UIWndBase::OnFinalMessage(hwnd);
}

void CWebWndBase::LoadURL(const std::wstring& url) {
  m_strCurrentUrl = url;
  ++m_loadCount;
  if (!m_pCef) return;
  m_pCef->SetVisible(true);
  m_pCef->LoadURL(url);
}

std::wstring CWebWndBase::GetPageName() const { return WebPageNameOf(m_strCurrentUrl); }

void CWebWndBase::SetBrowserVisible(bool visible) {
  if (m_pCef) m_pCef->SetVisible(visible);
}

bool CWebWndBase::IsBrowserVisible() const { return m_pCef && m_pCef->IsVisibleSelf(); }

void CWebWndBase::ShowStep() {
  CenterWindow();
  ShowModalFake(m_hParent);  // disables the parent; the kit's close enables and focuses it again
  m_bShown = true;
}

bool CWebWndBase::ResizeWnd(int w, int h) {
  if (w <= 0 || h <= 0 || !GetHWND()) return false;
  ::MoveWindow(GetHWND(), 0, 0, w, h, TRUE);
  if (m_pCef) {
    m_pCef->SetFixedWidth(w);
    m_pCef->SetFixedHeight(h);
  }
  return true;
}

void CWebWndBase::OnLoadEnd(int) {
  if (!m_pCef) return;
  if (m_bShowOnLoad) {
    m_bShowOnLoad = false;
    ShowStep();
  }
  RegisterBridge();
}

void CWebWndBase::RegisterBridge() {
  if (!m_pCef || m_strBridgeName.empty()) return;
  // A name registered before keeps its first handler (the kit refuses a second one).
  m_pCef->RegisterCppFunc(m_strBridgeName, ToWeakCallback([this](const std::string& text,
                                                                 nim_comp::CefControlBase::ReplyCallback) {
                            OnPageCall(text);
                          }));
}

void CWebWndBase::OnPageCall(const std::string& text) { NativeExecuteCenter(text); }

void CWebWndBase::OnCloseButton() {
  CloseCallback callback = std::move(m_closeCallback);
  m_closeCallback = nullptr;
  if (callback) callback(L"");
  Close(1);
  m_bShown = false;
}

// ------------------------------------------------------------------ readers

bool CWebWndBase::ReadRuntimeEnvelope(const std::string& text, Json::Value* message, std::string* op) {
  Json::CharReaderBuilder b;
  b["allowTrailingCommas"] = true;
  b["collectComments"] = false;
  Json::Value root;
  std::string errs;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &root, &errs) || !root.isObject() || !root["message"].isObject()) {
    OutputDebugStringA("NativeExecuteCenter  parse data error");
    return false;
  }
  *message = root["message"];
  *op = StrField(*message, "operation");
  // The verb only: the call itself may hold a password or a coded body.
  OutputDebugStringA((" CStorePane::OnLoadEnd " + *op).c_str());
  return true;
}

bool CWebWndBase::ReadLibraryEnvelope(const std::string& text, Json::Value* message, std::string* op) {
  Json::CharReaderBuilder b;
  b["allowComments"] = true;
  b["allowTrailingCommas"] = false;
  Json::Value root;
  std::string errs;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &root, &errs)) return false;
  *message = Json::Value(Json::objectValue);
  if (root.isObject() && root["message"].isObject()) *message = root["message"];
  const Json::Value& o = (*message)["operation"];
  *op = o.isString() ? TrimString(o.asString()) : std::string();
  return true;
}

std::string CWebWndBase::StrField(const Json::Value& message, const char* key) {
  const Json::Value* v = message.isObject() ? message.find(key, key + strlen(key)) : nullptr;
  return v && v->isString() ? v->asString() : std::string();
}

int CWebWndBase::SizeField(const Json::Value& message, const char* key) {
  const Json::Value* v = message.isObject() ? message.find(key, key + strlen(key)) : nullptr;
  if (!v) return -1;
  if (v->isInt()) return v->asInt();
  if (v->isDouble()) {
    double d = v->asDouble();
    return (d == static_cast<int>(d)) ? static_cast<int>(d) : -1;
  }
  if (!v->isString()) return -1;
  std::string s = TrimString(v->asString());
  if (s.empty() || s.size() > 9) return -1;
  for (char c : s)
    if (c < '0' || c > '9') return -1;
  return atoi(s.c_str());
}

std::wstring CWebWndBase::MaskTokens(const std::wstring& url) {
  std::wstring out = url;
  size_t q = out.find(L'?');
  if (q == std::wstring::npos) return out;
  size_t pos = q + 1;
  while (pos <= out.size()) {
    size_t end = out.find(L'&', pos);
    if (end == std::wstring::npos) end = out.size();
    size_t eq = out.find(L'=', pos);
    if (eq != std::wstring::npos && eq < end) {
      std::wstring key = out.substr(pos, eq - pos);
      std::wstring lower;
      for (wchar_t c : key) lower += static_cast<wchar_t>(towlower(c));
      if (lower.find(L"token") != std::wstring::npos) {
        out.replace(eq + 1, end - eq - 1, L"***");
        end = eq + 4;
      }
    }
    pos = end + 1;
  }
  return out;
}

// ------------------------------------------------------------------ shared verbs

void CWebWndBase::VerbChangePwd() {
  if (m_nav) m_nav->ShowLoginWnd(true);
}

void CWebWndBase::VerbOpenBrowser(const std::string& url) {
  if (url.empty()) return;
  std::wstring w = Utf8ToWide(url);
  // Only a parsed absolute web address reaches the shell: a page must not start programs.
  if (!IsWebLink(w)) {
    KLOG_WARN(kUmain) << L"\topenbrowser: not a web address";
    return;
  }
  OpenWebLinkNow(w, SW_SHOWNORMAL);
}

void CWebWndBase::VerbChargeSuc() {
  std::string token = CDataCenter::GetInstance()->GetUserCopy().m_token;
  PostTask(THREAD_PROTO, [token] { CLogicHelper::GetUpdateTime(token); });
}

void CWebWndBase::VerbChangeAvatar(const std::string& url, bool resize_after) {
  std::wstring address = Utf8ToWide(url);
  std::wstring file = CDataCenter::GetInstance()->GetUserCopy().m_downAvatarPath;
  std::function<void()> after;
  if (resize_after) {
    after = ToWeakCallback([this] {
      if (ResizeWnd(835, 600)) CenterWindow();
    });
  }
  PostTask(THREAD_PROTO, [address, file, after] {
    CLogicHelper::DownloadUserAvatar(address, file);
    if (after) PostTask(THREAD_UI, after);
  });
}

void CWebWndBase::VerbChangeNickname(const std::string& nickname_utf8) {
  std::wstring name = Utf8ToWide(nickname_utf8);
  CDataCenter* dc = CDataCenter::GetInstance();
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    if (name == dc->m_userMgr.m_userName) return;
    dc->m_userMgr.SetNickname(name);
  }
  if (m_nav) m_nav->SetUserName(name);
}

void CWebWndBase::VerbClose() {
  Close(1);
  m_bShown = false;
}

void CWebWndBase::VerbGotoAcc() {
  if (m_nav) m_nav->SwitchToPage(L"game_acc_btnb");
  Close(1);
  m_bShown = false;
}

namespace {
std::wstring DataAnswer(const std::string& text) {
  Json::Value v(Json::objectValue);
  v["data"] = text;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Utf8ToWide(Json::writeString(w, v));
}
}  // namespace

void CWebWndBase::VerbEncrypt(const std::string& text) {
  std::string coded;
  CProtoHelper::EncodeBody(text, coded);
  CallPage(L"encrypted_data", DataAnswer(coded), "CMyCenterPane::BindSuccessclient  ");
}

void CWebWndBase::VerbDecrypt(const std::string& text) {
  std::string plain;
  if (!CProtoHelper::DecodeBody(TrimString(text), plain)) plain.clear();
  CallPage(L"decrypted_data", DataAnswer(plain), "CMyCenterPane::BindSuccessclient  ");
}

void CWebWndBase::VerbResize(const Json::Value& message) {
  if (ResizeWnd(SizeField(message, "width"), SizeField(message, "height"))) CenterWindow();
}

void CWebWndBase::VerbGetNewToken() {
  std::string token = CDataCenter::GetInstance()->GetUserCopy().m_token;
  PostTask(THREAD_PROTO, [token] { CLogicHelper::GetWebToken(token); });
}

void CWebWndBase::VerbHideRebuy() {
  PostTask(THREAD_PROTO, [] { CLogicHelper::UpdateCardRebuy(); });
}

void CWebWndBase::CallPage(const std::wstring& name, const std::wstring& json, const char* trace) {
  if (!m_pCef) return;
  std::string t = trace;
  m_pCef->CallJSFunction(name, json, ToWeakCallback([t](bool, const std::string&) { OutputDebugStringA(t.c_str()); }));
}

bool CWebWndBase::RunAccountVerb(const std::string& op, const Json::Value& m) {
  if (op == "changepwd" || op == "tologin") {
    VerbChangePwd();
  } else if (op == "openbrowser") {
    VerbOpenBrowser(StrField(m, "url"));
  } else if (op == "chargesuc") {
    VerbChargeSuc();
  } else if (op == "changeavatar") {
    VerbChangeAvatar(StrField(m, "url"), false);
  } else if (op == "changenickname") {
    VerbChangeNickname(StrField(m, "nickname"));
  } else if (op == "gotoacc") {
    VerbGotoAcc();
  } else if (op == "encrypt") {
    VerbEncrypt(StrField(m, "data"));
  } else if (op == "decrypt") {
    VerbDecrypt(StrField(m, "data"));
  } else {
    return false;
  }
  return true;
}
