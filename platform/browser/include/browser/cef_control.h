// nim_comp::CefManager, CefControl, CefNativeControl: the browser runtime and its controls.
//
// The runtime's start-up order (the "cef" folder beside the executable, put in front of PATH;
// Initialize and Shutdown, which fail on request through KESTRUN_FAIL_CALLS "CefInitialize"),
// off-screen rendering off.
//
// The controls (headless slice): LoadURL fetches an http or https address with libcurl on a
// thread of its own (TLS peer and host name verified against the network settings' CA file,
// the system store when it is empty; redirects are not followed), then raises, on the UI loop
// that asked and only for the latest load, the load-end callback with the HTTP status or the
// load-error callback (any other scheme, a transfer failure). The page's text is kept; the
// control draws the view's background. Page navigation (a link the page follows) goes
// through the before-navigate callback, which may refuse it.
//
// The page bridge: the client registers C++ functions by name that the page calls with one
// JSON text and an optional reply, and calls page functions with a JSON text and a reply
// callback. Without a script engine, every page-function call is recorded on the control and
// handed to the process-wide hook (tests answer through it), and tests raise page calls and
// page navigations with RaisePageCall and RaiseNavigation, as the page's script would.
//
// Under the GTK backend a CefNativeControl is a real WebKitGTK view (webkit_view.cpp): a child
// widget of its kit window at the control's rectangle. The page reaches the client only through
// the bridge object `NimCefWebInstance` that a user script defines in the top frame; the client
// calls page functions with the name and the JSON text as arguments of a fixed script. Only the
// allowed origins (SetAllowedOrigins) may be shown in any frame: every other navigation is
// cancelled (http and https ones handed to the shell opener), new windows, downloads,
// permission requests and file choosers are refused, and page calls act only while the view's
// address has an allowed origin. A certificate WebKit refuses is accepted for its host only
// once it verifies against the CA file of the network settings (and the host name); then the
// page loads again.
//
// Thread-safety: UI thread only, except the fetch, which owns copies of what it needs and
// reaches the control only through a task posted to the UI loop, bound to the control's weak
// flag.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/controls.h"

namespace nim_comp {

struct CefSettings {
  int size = sizeof(CefSettings);
  std::wstring locale;
  std::wstring accept_language_list;
};

// Where the controls' fetches go: CA file and libcurl connect-to entries (tests and demos map
// the service's host names to loopback), and the fetch's time limit.
struct CefNetworkSettings {
  std::string ca_file;
  std::vector<std::string> connect_to;
  long timeout_ms = 30000;
  // The web views' network proxy ("http://127.0.0.1:port"), through which they reach the
  // service's host names; empty: none.
  std::string web_proxy;
};

class CefManager {
 public:
  static CefManager* GetInstance();
  // Puts "<program folder>\cef" in front of PATH and sets ComSpec to its "dummy_cmd.exe"; when
  // the folder is missing: a message box, then the process ends (exit code 0).
  void AddCefDllToPath();
  bool Initialize(const std::wstring& app_data_dir, CefSettings& settings, bool is_enable_offset_render);
  void UnInitialize();
  bool IsEnableOffsetRender() const { return offscreen_; }
  bool IsInitialized() const { return initialized_; }
  std::wstring GetDataFolder() const { return data_folder_; }

  // The network settings of every later fetch. Until set, KESTRUN_CA_FILE and
  // KESTRUN_CONNECT_TO (entries separated by ",") of the environment are used.
  static void SetNetworkSettings(const CefNetworkSettings& settings);
  static CefNetworkSettings GetNetworkSettings();
  // Blocks until no fetch is running (at exit and in tests); true when none was left.
  static bool WaitForFetches(long timeout_ms);

  // The origins ("scheme://host:port", default ports included) the web views may show, asked at
  // every navigation and page call (the local page server's origin comes and goes). Without a
  // provider, only the origin of the address the client itself loaded into a view.
  using OriginsProvider = std::function<std::vector<std::string>()>;
  static void SetAllowedOrigins(OriginsProvider provider);
  static std::vector<std::string> AllowedOrigins(const std::string& loaded_url);
  // "scheme://host:port" of an absolute http or https address, lower case; "" for others.
  static std::string OriginOf(const std::string& url);
  // WebKit's sandbox (on unless this says otherwise before Initialize, or the environment's
  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS does) and the developer tools (only when the
  // program runs with "-test"). True when the WebKitGTK context exists (GTK backend).
  static void SetSandboxEnabled(bool enabled);
  // The one WebKitWebContext (made on first need; null without a GTK display).
  void* EnsureWebContext();
  // Gives the web context the network settings' web proxy (at each new web view).
  void ApplyWebProxy();
  bool HasWebContext() const { return web_context_ != nullptr; }
  void* web_context() const { return web_context_; }
  bool DeveloperToolsAllowed() const { return devtools_allowed_; }

 private:
  bool offscreen_ = false;
  bool initialized_ = false;
  bool devtools_allowed_ = false;
  void* web_context_ = nullptr;  // WebKitWebContext*
  std::string applied_proxy_;
  std::wstring data_folder_;
};

class WebViewHost;  // webkit_view.cpp: the WebKitGTK view of a native control

class CefControlBase : public ui::Control {
 public:
  using LoadEndCallback = std::function<void(int http_status)>;
  using LoadErrorCallback = std::function<void(int error_code, const std::wstring& error_text,
                                               const std::wstring& failed_url)>;
  // True lets the navigation go on; false cancels it.
  using BeforeNavigateCallback = std::function<bool(const std::wstring& url, bool is_redirect)>;
  // has_error, then the reply's JSON text.
  using ReplyCallback = std::function<void(bool has_error, const std::string& reply)>;
  using CppFunction = std::function<void(const std::string& params, ReplyCallback reply)>;

  struct JsCall {
    std::wstring function;
    std::wstring params;  // JSON text
    std::wstring frame;
    ReplyCallback reply;
  };
  // Sees every page-function call of every control (null: none).
  using JsCallHook = std::function<void(CefControlBase* control, const JsCall& call)>;
  static void SetJsCallHook(JsCallHook hook);

  CefControlBase();
  ~CefControlBase() override;

  virtual void LoadURL(const std::wstring& url);
  const std::wstring& GetURL() const { return url_; }
  bool IsLoading() const { return loading_; }
  bool IsPageLoaded() const { return page_loaded_; }
  const std::string& GetPageText() const { return page_text_; }
  int load_count() const { return load_count_; }

  void AttachLoadEnd(LoadEndCallback cb) { load_end_ = std::move(cb); }
  void AttachLoadError(LoadErrorCallback cb) { load_error_ = std::move(cb); }
  void AttachBeforeNavigate(BeforeNavigateCallback cb) { before_navigate_ = std::move(cb); }

  // A C++ function the page may call by name; false when the name is taken.
  bool RegisterCppFunc(const std::wstring& name, CppFunction fn, bool global = false);
  void UnRegisterCppFunc(const std::wstring& name);
  bool IsCppFuncRegistered(const std::wstring& name) const { return functions_.count(name) != 0; }
  // Calls a page function with a JSON text; false when no page is loaded.
  bool CallJSFunction(const std::wstring& name, const std::wstring& json_params, ReplyCallback reply,
                      const std::wstring& frame_name = L"");
  const std::vector<JsCall>& js_calls() const { return js_calls_; }

  // What the page's script does: call a registered function (false when none has the name)
  // and follow a link (false when the before-navigate callback refused it; else it loads).
  bool RaisePageCall(const std::wstring& name, const std::string& params, ReplyCallback reply = nullptr);
  bool RaiseNavigation(const std::wstring& url);

  // Developer tools, shown in `view` (may be null).
  bool AttachDevTools(ui::Control* view);
  void DetachDevTools();
  bool IsAttachedDevTools() const { return devtools_attached_; }

  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  // The picture of the web view (webkit_web_view_get_snapshot) when it is one of the view at the
  // control's present size, drawn pixel for pixel; else the view's background.
  void PaintText(ui::Canvas& canvas) override;
  // Brings the web view's picture up to date (RefreshSnapshot) before the window is pictured.
  void UpdatePicture(std::function<void()> done) override;
  // What the web view shows where its page has not drawn: the control's own opaque background
  // colour, else the deepest ground of the interface.
  ui::UiColor ViewBackground() const;
  static constexpr ui::UiColor kViewBackground = 0xFF16171D;
  void SetPos(ui::UiRect rc) override;
  void SetVisible(bool visible) override;
  void SetInternVisible(bool visible) override;

  // The WebKitWebView* of a native control under GTK (null headless): tests drive it.
  void* native_view() const;
  bool HasWebView() const { return web_ != nullptr; }
  // Asks the web view for a new picture of the page at its present size (after the next frame
  // that follows it); `done` (may be null) gets true when one came, false when the view is not
  // shown or none of that size came within the ceiling.
  void RefreshSnapshot(std::function<void(bool ok)> done = nullptr);
  bool HasSnapshot() const;

 protected:
  void OnFetchDone(int load_id, long status, int curl_code, std::string body);
  // A native control under the GTK backend gets a web view (created on first need).
  virtual bool WantsWebView() const { return false; }
  bool EnsureWebView();
  friend class WebViewHost;
  std::unique_ptr<WebViewHost> web_;

  std::wstring url_;
  bool loading_ = false;
  bool page_loaded_ = false;
  int load_id_ = 0;
  int load_count_ = 0;
  std::string page_text_;
  LoadEndCallback load_end_;
  LoadErrorCallback load_error_;
  BeforeNavigateCallback before_navigate_;
  std::map<std::wstring, CppFunction> functions_;
  std::vector<JsCall> js_calls_;
  bool devtools_attached_ = false;
};

class CefControl : public CefControlBase {
 public:
  std::wstring GetType() const override { return L"CefControl"; }
  void SetDeviceScaleFactor(double f) { scale_ = f; }
  double device_scale_factor() const { return scale_; }

 private:
  double scale_ = 1.0;
};

class CefNativeControl : public CefControlBase {
 public:
  std::wstring GetType() const override { return L"CefNativeControl"; }

 protected:
  bool WantsWebView() const override { return true; }
};

}  // namespace nim_comp
