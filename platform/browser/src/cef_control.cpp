#include "browser/cef_control.h"

#include <curl/curl.h>
#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "nbase/message_loop.h"
#include "ui/driver_server.h"
#include "ui/global_manager.h"
#include "ui/render.h"
#include "ui/window.h"
#include "win32/codepage.h"
#include "win32/fail_calls.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/process.h"
#include "win32/shellexec.h"
#include "webkit_view.h"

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

struct OriginState {
  std::mutex lock;
  CefManager::OriginsProvider provider;
  bool sandbox = true;
};

OriginState& Origins() {
  static OriginState* s = new OriginState();
  return *s;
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
    // This check runs before the UI thread's loop exists: the box gets a UI loop of its own, as
    // Windows runs a message box's own loop, and the test driver is served on it when asked for.
    std::unique_ptr<nbase::MessageLoop> loop;
    if (!nbase::MessageLoop::current()) loop = std::make_unique<nbase::MessageLoop>(nbase::MessageLoop::kUIMessageLoop);
    ui::Window::InstallWindowSystem();  // MessageBoxW reaches the kit's box
    bool served = loop && ui::DriverServer::StartFromEnvironment();
    MessageBoxW(nullptr, (L"找不到浏览器组件目录: " + folder).c_str(), L"Kestrun", MB_OK | MB_ICONERROR);
    if (served) ui::DriverServer::Stop();
    loop.reset();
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
  for (const std::wstring& arg : win32::SplitWindowsArguments(GetCommandLineW()))
    if (arg == L"-test") devtools_allowed_ = true;
  return true;
}

void CefManager::UnInitialize() { initialized_ = false; }

void* CefManager::EnsureWebContext() {
  if (web_context_) return web_context_;
  if (!gdk_display_get_default()) return nullptr;
  // Ephemeral: the pages' addresses carry tokens, so nothing of theirs goes to disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  bool sandbox;
  {
    OriginState& o = Origins();
    std::lock_guard<std::mutex> guard(o.lock);
    sandbox = o.sandbox;
  }
  webkit_web_context_set_sandbox_enabled(context, sandbox);
  if (sandbox) {
    // The web processes see the project's fonts (the sandbox hides the rest of the disk).
    if (const char* conf = getenv("FONTCONFIG_FILE")) {
      std::filesystem::path folder = std::filesystem::path(conf).parent_path();
      std::error_code ec;
      if (!folder.empty() && std::filesystem::is_directory(folder, ec))
        webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
    }
  }
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     ui::GlobalManager::Log(L"browser: download refused");
                     webkit_download_cancel(d);
                   }), nullptr);
  web_context_ = context;
  WebViewHost::AddDriverCommands();
  return web_context_;
}

void CefManager::ApplyWebProxy() {
  if (!web_context_) return;
  WebKitWebsiteDataManager* data =
      webkit_web_context_get_website_data_manager(static_cast<WebKitWebContext*>(web_context_));
  std::string proxy_url = GetNetworkSettings().web_proxy;
  if (proxy_url == applied_proxy_) return;
  applied_proxy_ = proxy_url;
  if (proxy_url.empty()) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  // Service host names are reached through the proxy only; loopback (the local page server)
  // goes direct.
  const char* direct[] = {"localhost", "127.0.0.1", "::1", nullptr};
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(proxy_url.c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
}

void CefManager::SetSandboxEnabled(bool enabled) {
  OriginState& o = Origins();
  std::lock_guard<std::mutex> guard(o.lock);
  o.sandbox = enabled;
}

void CefManager::SetAllowedOrigins(OriginsProvider provider) {
  OriginState& o = Origins();
  std::lock_guard<std::mutex> guard(o.lock);
  o.provider = std::move(provider);
}

std::vector<std::string> CefManager::AllowedOrigins(const std::string& loaded_url) {
  OriginsProvider provider;
  {
    OriginState& o = Origins();
    std::lock_guard<std::mutex> guard(o.lock);
    provider = o.provider;
  }
  if (provider) {
    std::vector<std::string> all;
    for (const std::string& o : provider()) {
      std::string origin = OriginOf(o);
      if (!origin.empty()) all.push_back(origin);
    }
    return all;
  }
  std::string own = OriginOf(loaded_url);
  return own.empty() ? std::vector<std::string>() : std::vector<std::string>{own};
}

std::string CefManager::OriginOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::string();
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if ((scheme != "http" && scheme != "https") || host.empty()) return std::string();
  if (port < 0) port = scheme == "https" ? 443 : 80;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + std::to_string(port);
}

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

CefControlBase::CefControlBase() = default;
CefControlBase::~CefControlBase() = default;

bool CefControlBase::EnsureWebView() {
  if (web_) return true;
  if (!WantsWebView() || !GetWindow()) return false;
  web_ = WebViewHost::Create(this);
  if (web_) web_->Place(rect_, IsVisible());
  return web_ != nullptr;
}

void* CefControlBase::native_view() const { return web_ ? web_->view() : nullptr; }

void CefControlBase::RefreshSnapshot(std::function<void(bool)> done) {
  if (web_) {
    web_->Snapshot(std::move(done));
  } else if (done) {
    done(false);
  }
}

bool CefControlBase::HasSnapshot() const { return web_ && web_->HasPicture(); }

void CefControlBase::UpdatePicture(std::function<void()> done) {
  if (!web_) return done();
  web_->Snapshot([done](bool) { done(); });
}

ui::UiColor CefControlBase::ViewBackground() const {
  ui::UiColor own = GetBkColorValue();
  return (own >> 24) == 0xFF ? own : kViewBackground;
}

void CefControlBase::SetPos(ui::UiRect rc) {
  ui::Control::SetPos(rc);
  if (web_) web_->Place(rect_, IsVisible());
}

void CefControlBase::SetVisible(bool visible) {
  ui::Control::SetVisible(visible);
  if (web_) web_->Place(rect_, IsVisible());
}

void CefControlBase::SetInternVisible(bool visible) {
  ui::Control::SetInternVisible(visible);
  if (web_) web_->Place(rect_, IsVisible());
}

void CefControlBase::LoadURL(const std::wstring& url) {
  url_ = url;
  ++load_id_;
  page_loaded_ = false;
  page_text_.clear();
  Invalidate();
  if (EnsureWebView()) {
    loading_ = true;
    web_->Load(win32::WideToUtf8(url));
    return;
  }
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
  JsCall call{name, json_params, frame_name, reply};
  js_calls_.push_back(call);
  if (web_) {
    web_->CallPage(win32::WideToUtf8(name), win32::WideToUtf8(json_params), std::move(reply));
    return true;
  }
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
  // Only a program started with "-test" shows the page's insides.
  if (web_) {
    if (!CefManager::GetInstance()->DeveloperToolsAllowed()) return false;
    web_->ShowInspector();
  }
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
  if (rect_.IsEmpty()) return;
  // The window's own picture (snapshots, screen grabs of the kit) shows the page as WebKit drew
  // it at the control's size, pixel for pixel; never a picture of another size stretched over
  // it, and never the address (addresses carry tokens).
  cairo_surface_t* s = web_ ? web_->PictureFor(rect_) : nullptr;
  cairo_t* cr = canvas.cr();
  if (s && cr) {
    cairo_save(cr);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.GetWidth(), rect_.GetHeight());
    cairo_clip(cr);
    cairo_set_source_surface(cr, s, rect_.left, rect_.top);
    cairo_paint(cr);
    cairo_restore(cr);
    return;
  }
  // No picture of the page at this size yet: what the view shows before the page has drawn.
  canvas.FillRect(rect_, ViewBackground());
}

}  // namespace nim_comp
