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
  // Takes a picture of the page as the view shows it now: once WebKit has laid the page out and
  // painted it at the view's present size (device pixels), never one of an older layout, within
  // a ceiling. `done` (may be null) gets true once such a picture is kept, false when the view
  // is not shown or none came in time.
  void Snapshot(std::function<void(bool ok)> done);
  // The kept picture when it is one of the view at `rc` (device pixels, the control's place);
  // else null.
  cairo_surface_t* PictureFor(const ui::UiRect& rc) const;
  bool HasPicture() const { return snapshot_ != nullptr; }
  WebKitWebView* view() const { return view_; }
  void ShowInspector();

  // Gives the UI driver (ui::DriverServer) its page commands; once, with the web context.
  static void AddDriverCommands();

  // True when the certificate chains to the CA file of the network settings and names host.
  static bool VerifyForHost(GTlsCertificate* cert, const std::string& host, int port);

 private:
  WebViewHost(CefControlBase* owner, GtkWidget* fixed, double zoom, ui::UiColor background);
  bool Allowed(const std::string& url) const;
  bool AcceptCertificate(GTlsCertificate* cert, const std::string& url);
  void ForgetResources();
  // The picture steps of Snapshot (webkit_view.cpp tells them).
  enum class PictureStep { kIdle, kFrameThenAsk, kAsking, kFrameThenCompare };
  bool Shown() const;
  ui::UiSize PlacedSize() const;  // device pixels
  bool AllocatedAsPlaced() const;
  void WaitForFrame(PictureStep next);
  void StopWaitingForFrame();
  void AfterFrame();
  void AskForPicture();
  void OnPicture(cairo_surface_t* surface);
  cairo_surface_t* DrawView();
  void Keep(cairo_surface_t* picture);
  void FinishPictures(bool ok);
  static void OnAfterPaint(GdkFrameClock* clock, gpointer self);
  static gboolean OnFrameLate(gpointer self);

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
  static void OnMap(GtkWidget*, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  CefControlBase* owner_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GCancellable* cancel_ = nullptr;
  cairo_surface_t* snapshot_ = nullptr;
  ui::UiRect placed_;                                  // the control's place, device pixels
  std::vector<std::function<void(bool)>> waiting_;     // Snapshot callers until a picture comes
  std::vector<std::function<void(bool)>> later_;       // callers of the next picture (see Snapshot)
  bool again_ = false;                                 // a picture is wanted after the one on its way
  GdkFrameClock* frame_clock_ = nullptr;               // whose after-paint is awaited (referenced)
  gulong after_paint_id_ = 0;
  guint frame_late_id_ = 0;                            // the frame ceiling's timeout source
  PictureStep step_ = PictureStep::kIdle;
  cairo_surface_t* pictured_ = nullptr;                // WebKit's picture, until the screen shows it
  int tries_ = 0;
  gint64 asked_since_ = 0;                             // monotonic microseconds
  std::string client_url_;      // the last address the client loaded
  std::string expected_url_;    // the client's load, not asked of before-navigate
  bool failed_ = false;
  std::set<std::string> accepted_;  // "host\ncertificate" accepted once (no reload loop)
  std::vector<WebKitWebResource*> resources_;
};

}  // namespace nim_comp
