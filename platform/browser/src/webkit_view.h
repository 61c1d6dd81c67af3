// WebViewHost (internal): the WebKitGTK view behind a CefNativeControl under the GTK backend.
//
// The view is a child of a GtkFixed that fills the kit window's GtkWindow; every WebKit signal
// is turned into a task on the UI loop bound to the control's weak flag, so a handler may close
// the window without the view being destroyed inside its own signal.
#pragma once
#include <cairo.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "browser/cef_control.h"

namespace nim_comp {

class WebViewHost {
 public:
  // Null when the control's window has no GTK window.
  static std::unique_ptr<WebViewHost> Create(CefControlBase* owner);
  ~WebViewHost();

  void Load(const std::string& url);
  void Place(const ui::UiRect& rc, bool visible);
  void CallPage(const std::string& name, const std::string& text, CefControlBase::ReplyCallback reply);
  void Snapshot(std::function<void(bool ok)> done);
  cairo_surface_t* snapshot() const { return snapshot_; }
  WebKitWebView* view() const { return view_; }
  void ShowInspector();

  // Gives the UI driver (ui::DriverServer) its page commands; once, with the web context.
  static void AddDriverCommands();

  // True when the certificate chains to the CA file of the network settings and names host.
  static bool VerifyForHost(GTlsCertificate* cert, const std::string& host, int port);

 private:
  WebViewHost(CefControlBase* owner, GtkWidget* fixed, double zoom);
  bool Allowed(const std::string& url) const;
  bool AcceptCertificate(GTlsCertificate* cert, const std::string& url);
  void ForgetResources();

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, const char* uri, GError* error, gpointer self);
  static gboolean OnTlsFailed(WebKitWebView*, const char* uri, GTlsCertificate* cert, GTlsCertificateFlags errors,
                              gpointer self);
  static void OnProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void OnResourceStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer self);
  static void OnResourceTls(WebKitWebResource* resource, GTlsCertificate* cert, GTlsCertificateFlags errors,
                            gpointer self);
  static void OnSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  CefControlBase* owner_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GCancellable* cancel_ = nullptr;
  cairo_surface_t* snapshot_ = nullptr;
  std::string client_url_;      // the last address the client loaded
  std::string expected_url_;    // the client's load, not asked of before-navigate
  bool failed_ = false;
  std::set<std::string> accepted_;  // "host\ncertificate" accepted once (no reload loop)
  std::vector<WebKitWebResource*> resources_;
};

}  // namespace nim_comp
