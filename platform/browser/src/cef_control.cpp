#include "browser/cef_control.h"

#include <curl/curl.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "nbase/message_loop.h"
#include "ui/global_manager.h"
#include "ui/render.h"
#include "win32/codepage.h"
#include "win32/fail_calls.h"
#include "win32/module.h"
#include "win32/paths.h"

namespace nim_comp {

namespace {

struct FetchState {
  std::mutex lock;
  std::condition_variable idle;
  int running = 0;
  bool settings_set = false;
  CefNetworkSettings settings;
};

FetchState& Fetches() {
  static FetchState* s = new FetchState();
  return *s;
}

CefNetworkSettings SettingsFromEnvironment() {
  CefNetworkSettings s;
  if (const char* ca = getenv("KESTRUN_CA_FILE")) s.ca_file = ca;
  if (const char* to = getenv("KESTRUN_CONNECT_TO")) {
    std::string all = to, piece;
    for (char ch : all + ",") {
      if (ch == ',') {
        if (!piece.empty()) s.connect_to.push_back(piece);
        piece.clear();
      } else {
        piece += ch;
      }
    }
  }
  return s;
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool IsWebAddress(const std::wstring& url) {
  std::wstring lower;
  for (wchar_t c : url.substr(0, 8)) lower += static_cast<wchar_t>(towlower(c));
  return lower.rfind(L"http://", 0) == 0 || lower.rfind(L"https://", 0) == 0;
}

CefControlBase::JsCallHook& Hook() {
  static CefControlBase::JsCallHook* hook = new CefControlBase::JsCallHook();
  return *hook;
}

}  // namespace

CefManager* CefManager::GetInstance() {
  static CefManager* m = new CefManager();
  return m;
}

void CefManager::AddCefDllToPath() {
  std::wstring folder = win32::ModuleFolder() + L"cef";
  std::string linux_folder = win32::MapPath(folder);
  if (!std::filesystem::is_directory(linux_folder)) {
    MessageBoxW(nullptr, (L"找不到浏览器组件目录: " + folder).c_str(), L"Kestrun", MB_OK | MB_ICONERROR);
    exit(0);
  }
  const char* path = getenv("PATH");
  std::string p = linux_folder + (path ? ":" + std::string(path) : "");
  setenv("PATH", p.c_str(), 1);
  setenv("ComSpec", (linux_folder + "/dummy_cmd.exe").c_str(), 1);
}

bool CefManager::Initialize(const std::wstring& app_data_dir, CefSettings& settings, bool offscreen) {
  if (win32::ShouldFailCall("CefInitialize")) return false;
  (void)settings;
  data_folder_ = app_data_dir;
  offscreen_ = offscreen;
  initialized_ = true;
  return true;
}

void CefManager::UnInitialize() { initialized_ = false; }

void CefManager::SetNetworkSettings(const CefNetworkSettings& settings) {
  FetchState& f = Fetches();
  std::lock_guard<std::mutex> guard(f.lock);
  f.settings = settings;
  f.settings_set = true;
}

CefNetworkSettings CefManager::GetNetworkSettings() {
  FetchState& f = Fetches();
  std::lock_guard<std::mutex> guard(f.lock);
  return f.settings_set ? f.settings : SettingsFromEnvironment();
}

bool CefManager::WaitForFetches(long timeout_ms) {
  FetchState& f = Fetches();
  std::unique_lock<std::mutex> guard(f.lock);
  return f.idle.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return f.running == 0; });
}

void CefControlBase::SetJsCallHook(JsCallHook hook) { Hook() = std::move(hook); }

CefControlBase::~CefControlBase() = default;

void CefControlBase::LoadURL(const std::wstring& url) {
  url_ = url;
  ++load_id_;
  page_loaded_ = false;
  page_text_.clear();
  Invalidate();
  auto proxy = nbase::MessageLoop::current() ? nbase::MessageLoop::current()->message_loop_proxy() : nullptr;
  if (!proxy) return;
  const int id = load_id_;
  auto done = ToWeakCallback([this](int load_id, long status, int code, std::string body) {
    OnFetchDone(load_id, status, code, std::move(body));
  });
  loading_ = true;
  if (!IsWebAddress(url)) {
    // Only web addresses are fetched: anything else fails as an unknown scheme would.
    proxy->PostTask([done, id] { done(id, 0, CURLE_UNSUPPORTED_PROTOCOL, std::string()); });
    return;
  }
  CefNetworkSettings settings = CefManager::GetNetworkSettings();
  std::string address = win32::WideToUtf8(url);
  {
    FetchState& f = Fetches();
    std::lock_guard<std::mutex> guard(f.lock);
    ++f.running;
  }
  std::thread([proxy, done, id, settings, address] {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::string body;
    long status = 0;
    CURLcode code = CURLE_FAILED_INIT;
    if (CURL* curl = curl_easy_init()) {
      curl_slist* connect_to = nullptr;
      for (const std::string& entry : settings.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
      curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
      if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.timeout_ms);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      code = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(curl);
      curl_slist_free_all(connect_to);
    }
    proxy->PostTask([done, id, status, code, body] { done(id, status, code, body); });
    FetchState& f = Fetches();
    std::lock_guard<std::mutex> guard(f.lock);
    if (--f.running == 0) f.idle.notify_all();
  }).detach();
}

void CefControlBase::OnFetchDone(int load_id, long status, int curl_code, std::string body) {
  if (load_id != load_id_) return;  // a later load replaced this one
  loading_ = false;
  if (curl_code != CURLE_OK) {
    const char* text = curl_easy_strerror(static_cast<CURLcode>(curl_code));
    if (load_error_) load_error_(curl_code, win32::Utf8ToWide(text ? text : ""), url_);
    return;
  }
  page_loaded_ = true;
  page_text_ = std::move(body);
  ++load_count_;
  Invalidate();
  if (load_end_) load_end_(static_cast<int>(status));
}

bool CefControlBase::RegisterCppFunc(const std::wstring& name, CppFunction fn, bool global) {
  (void)global;
  if (!fn || functions_.count(name)) return false;
  functions_[name] = std::move(fn);
  return true;
}

void CefControlBase::UnRegisterCppFunc(const std::wstring& name) { functions_.erase(name); }

bool CefControlBase::CallJSFunction(const std::wstring& name, const std::wstring& json_params, ReplyCallback reply,
                                    const std::wstring& frame_name) {
  if (!page_loaded_) return false;
  JsCall call{name, json_params, frame_name, std::move(reply)};
  js_calls_.push_back(call);
  if (Hook()) Hook()(this, call);
  return true;
}

bool CefControlBase::RaisePageCall(const std::wstring& name, const std::string& params, ReplyCallback reply) {
  auto it = functions_.find(name);
  if (it == functions_.end()) return false;
  CppFunction fn = it->second;  // the function may unregister itself
  fn(params, reply ? reply : [](bool, const std::string&) {});
  return true;
}

bool CefControlBase::RaiseNavigation(const std::wstring& url) {
  if (before_navigate_ && !before_navigate_(url, false)) return false;
  LoadURL(url);
  return true;
}

bool CefControlBase::AttachDevTools(ui::Control* view) {
  (void)view;
  devtools_attached_ = true;
  return true;
}

void CefControlBase::DetachDevTools() { devtools_attached_ = false; }

void CefControlBase::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"url") {
    url_ = value;
    RememberAttribute(name, value);
    return;
  }
  ui::Control::SetAttribute(name, value);
}

void CefControlBase::PaintText(ui::Canvas& canvas) {
  canvas.FillRect(rect_, 0xFF20202F);
  canvas.DrawText(url_.empty() ? L"(web page)" : url_, rect_, ui::GlobalManager::GetPangoFont(L""),
                  0xFF888888, ui::DT_CENTER_ | ui::DT_VCENTER_ | ui::DT_SINGLELINE_ | ui::DT_END_ELLIPSIS_, false);
}

}  // namespace nim_comp
