#include "webkit_view.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "nbase/message_loop.h"
#include "ui/driver_server.h"
#include "ui/global_manager.h"
#include "ui/window.h"
#include "win32/codepage.h"
#include "win32/shellexec.h"

namespace nim_comp {

namespace {

constexpr const char* kHandlerName = "kestrunBridge";

// Defines the page's bridge object before any page script runs (top frame only). `call` posts
// the function name and the argument's JSON text to the one message handler; `register` keeps
// the page function that the client may call. The client reaches the page only through the
// two hidden members below, with the name and text handed over as arguments.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.NimCefWebInstance) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrunBridge;
  if (!handler) return;
  var functions = Object.create(null);
  var replies = Object.create(null);
  var next = 1;
  var bridge = {};
  Object.defineProperty(bridge, 'call', { value: function (name, argument, callback) {
    if (typeof argument === 'function') { callback = argument; argument = undefined; }
    var text = argument === undefined ? '' : JSON.stringify(argument);
    var id = 0;
    if (typeof callback === 'function') { id = next++; replies[id] = callback; }
    handler.postMessage({ name: String(name), text: text === undefined ? '' : String(text), id: id });
  } });
  Object.defineProperty(bridge, 'register', { value: function (name, fn) {
    if (typeof fn === 'function') functions[String(name)] = fn;
  } });
  Object.defineProperty(bridge, '__invoke', { value: function (name, text) {
    var fn = functions[name];
    if (!fn) throw new Error('no page function ' + name);
    var argument = text;
    try { argument = JSON.parse(text); } catch (e) {}
    var result = fn(argument);
    if (result === undefined) return '';
    return typeof result === 'string' ? result : JSON.stringify(result);
  } });
  Object.defineProperty(bridge, '__reply', { value: function (id, error, text) {
    var cb = replies[id];
    delete replies[id];
    if (cb) cb(error, text);
  } });
  Object.defineProperty(window, 'NimCefWebInstance', { value: Object.freeze(bridge) });
})();)JS";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string SchemeOf(const std::string& url) {
  size_t colon = url.find(':');
  return colon == std::string::npos ? std::string() : Lower(url.substr(0, colon));
}

std::string HostOf(const std::string& url, int* port) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::string();
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  int p = g_uri_get_port(uri);
  if (p < 0) p = SchemeOf(url) == "https" ? 443 : 80;
  if (port) *port = p;
  g_uri_unref(uri);
  return host;
}

void Log(const std::string& line) { ui::GlobalManager::Log(win32::Utf8ToWide(line)); }

// Runs `fn` on the UI loop later, only while the control lives.
void PostToControl(CefControlBase* control, std::function<void(CefControlBase*)> fn) {
  nbase::MessageLoop* loop = nbase::MessageLoop::current();
  if (!loop) return;
  auto weak = control->ToWeakCallback([control, fn] { fn(control); });
  loop->message_loop_proxy()->PostTask(weak);
}

// The heap state of an asynchronous WebKit call: the callback checks the control's weak flag.
struct Pending {
  std::function<void(GObject*, GAsyncResult*)> done;
};

void FinishPending(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  p->done(source, result);
}

// The page's answer to a reply is of no interest; a failure is logged.
void FinishReply(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) Log(std::string("browser: reply failed: ") + error->message);
    g_error_free(error);
  }
}

}  // namespace

// The web view alone, in a function of its own: the leak checks of the tests name it, since
// WebKit keeps a page's state in memory of its own allocator, which they cannot scan.
extern "C" __attribute__((noinline)) WebKitWebView* KestrunNewWebKitView(WebKitWebContext* context,
                                                                         WebKitUserContentManager* content,
                                                                         WebKitSettings* settings) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "settings", settings, nullptr));
}

std::unique_ptr<WebViewHost> WebViewHost::Create(CefControlBase* owner) {
  ui::Window* window = owner->GetWindow();
  if (!window || !window->GetNativeId() || !gdk_display_get_default()) return nullptr;
  auto* context = static_cast<WebKitWebContext*>(CefManager::GetInstance()->EnsureWebContext());
  if (!context) return nullptr;
  CefManager::GetInstance()->ApplyWebProxy();
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return nullptr;
  GdkWindow* gdk_window = gdk_x11_window_lookup_for_display(display, window->GetNativeId());
  if (!gdk_window) return nullptr;
  gpointer user = nullptr;
  gdk_window_get_user_data(gdk_window, &user);
  if (!user || !GTK_IS_WINDOW(user)) return nullptr;
  GtkWidget* top = GTK_WIDGET(user);
  GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(top));
  if (!fixed) {
    // The kit paints the window itself; its web views sit on a fixed layer above that.
    fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(top), fixed);
    gtk_widget_show(fixed);
  } else if (!GTK_IS_FIXED(fixed)) {
    return nullptr;
  }
  double zoom = ui::GlobalManager::GetDpiScale() / 100.0 / std::max(1, gtk_widget_get_scale_factor(top));
  return std::unique_ptr<WebViewHost>(new WebViewHost(owner, fixed, zoom > 0 ? zoom : 1.0, owner->ViewBackground()));
}

WebViewHost::WebViewHost(CefControlBase* owner, GtkWidget* fixed, double zoom, ui::UiColor background)
    : owner_(owner), fixed_(fixed) {
  auto* context = static_cast<WebKitWebContext*>(CefManager::GetInstance()->web_context());
  cancel_ = g_cancellable_new();
  content_ = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content_, kHandlerName);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, CefManager::GetInstance()->DeveloperToolsAllowed());
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  view_ = KestrunNewWebKitView(context, content_, settings);
  g_object_unref(settings);
  g_object_ref_sink(view_);
  webkit_web_view_set_zoom_level(view_, zoom);
  // What the view shows where the page has not drawn yet, as the window's pictures show it.
  GdkRGBA rgba{((background >> 16) & 0xFF) / 255.0, ((background >> 8) & 0xFF) / 255.0, (background & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &rgba);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(OnTlsFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnProcessGone), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(OnFileChooser), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnResourceStarted), this);
  g_signal_connect(view_, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
  g_signal_connect(view_, "map", G_CALLBACK(OnMap), this);
  gtk_fixed_put(GTK_FIXED(fixed_), GTK_WIDGET(view_), 0, 0);
  gtk_widget_set_size_request(GTK_WIDGET(view_), 1, 1);
}

WebViewHost::~WebViewHost() {
  g_cancellable_cancel(cancel_);
  StopWaitingForFrame();
  if (pictured_) cairo_surface_destroy(pictured_);
  // Callers waiting for a picture hear of none, later on the UI loop (not inside the control's end).
  if (nbase::MessageLoop* loop = nbase::MessageLoop::current())
    for (auto* list : {&waiting_, &later_})
      for (auto& done : *list) loop->PostTask([done] { done(false); });
  waiting_.clear();
  later_.clear();
  ForgetResources();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, kHandlerName);
  // The kit window may have destroyed its GtkWindow (and so the view) already: the reference
  // held since creation keeps the object valid for this second destroy.
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(cancel_);
  if (snapshot_) cairo_surface_destroy(snapshot_);
}

void WebViewHost::ForgetResources() {
  for (WebKitWebResource* r : resources_) {
    g_signal_handlers_disconnect_by_data(r, this);
    g_object_unref(r);
  }
  resources_.clear();
}

void WebViewHost::Load(const std::string& url) {
  client_url_ = url;
  expected_url_ = url;
  failed_ = false;
  webkit_web_view_load_uri(view_, url.c_str());
}

void WebViewHost::Place(const ui::UiRect& rc, bool visible) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  int scale = std::max(1, top ? gtk_widget_get_scale_factor(top) : 1);
  placed_ = visible ? rc : ui::UiRect();
  int w = std::max(1, rc.GetWidth() / scale), h = std::max(1, rc.GetHeight() / scale);
  if (gtk_widget_get_parent(GTK_WIDGET(view_)) == fixed_)
    gtk_fixed_move(GTK_FIXED(fixed_), GTK_WIDGET(view_), rc.left / scale, rc.top / scale);
  gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  gtk_widget_set_visible(GTK_WIDGET(view_), visible && !rc.IsEmpty());
}

bool WebViewHost::Allowed(const std::string& url) const {
  std::string origin = CefManager::OriginOf(url);
  if (origin.empty()) return false;
  for (const std::string& o : CefManager::AllowedOrigins(client_url_))
    if (Lower(o) == origin) return true;
  return false;
}

void WebViewHost::CallPage(const std::string& name, const std::string& text, CefControlBase::ReplyCallback reply) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
  auto* pending = new Pending();
  auto answer = owner_->ToWeakCallback([reply](bool error, std::string result) {
    if (reply) reply(error, result);
  });
  pending->done = [answer](GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string text;
    bool failed = value == nullptr;
    if (value) {
      if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
      }
      g_object_unref(value);
    } else {
      text = error && error->message ? error->message : "";
    }
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (!cancelled) answer(failed, text);
  };
  // WebKit reads the arguments without taking the floating reference: ours is dropped here.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(view_, "return NimCefWebInstance.__invoke(name, text);", -1,
                                                 arguments, nullptr, nullptr, cancel_, FinishPending, pending);
  g_variant_unref(arguments);
}

namespace {
// A picture that does not come right is asked for again at later frames for this long.
constexpr gint64 kPictureCeilingUs = 5 * G_USEC_PER_SEC;
// A frame that does not come by then (a view the screen does not draw) is not waited for.
constexpr guint kFrameLateMs = 500;

// True when at most 1 % of the pixels of the two same-sized pictures differ by more than a
// little in a channel (text drawn twice is never quite the same).
bool AlmostSame(cairo_surface_t* a, cairo_surface_t* b) {
  int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b)) return false;
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const unsigned char* pa = cairo_image_surface_get_data(a);
  const unsigned char* pb = cairo_image_surface_get_data(b);
  int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  long differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t p = reinterpret_cast<const uint32_t*>(pa + y * sa)[x];
      uint32_t q = reinterpret_cast<const uint32_t*>(pb + y * sb)[x];
      for (int sh = 0; sh < 32; sh += 8)
        if (std::abs(static_cast<int>((p >> sh) & 0xFF) - static_cast<int>((q >> sh) & 0xFF)) > 24) {
          ++differ;
          break;
        }
    }
  return differ * 100 <= static_cast<long>(w) * h;
}
}  // namespace

bool WebViewHost::Shown() const {
  GtkWidget* w = GTK_WIDGET(view_);
  return gtk_widget_get_parent(w) == fixed_ && gtk_widget_get_visible(w) && gtk_widget_get_mapped(w) &&
         !placed_.IsEmpty();
}

ui::UiSize WebViewHost::PlacedSize() const {
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(view_)));
  return ui::UiSize{std::max(1, placed_.GetWidth() / scale) * scale, std::max(1, placed_.GetHeight() / scale) * scale};
}

bool WebViewHost::AllocatedAsPlaced() const {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(view_)));
  ui::UiSize want = PlacedSize();
  return a.width * scale == want.cx && a.height * scale == want.cy;
}

cairo_surface_t* WebViewHost::PictureFor(const ui::UiRect& rc) const {
  if (!snapshot_ || rc.IsEmpty()) return nullptr;
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(view_)));
  int w = std::max(1, rc.GetWidth() / scale) * scale, h = std::max(1, rc.GetHeight() / scale) * scale;
  if (cairo_image_surface_get_width(snapshot_) != w || cairo_image_surface_get_height(snapshot_) != h) return nullptr;
  return snapshot_;
}

// The picture steps: after the next frame that follows the view's present size, WebKit is
// asked for a picture of the page (its web process lays the page out at that size first); a
// picture of another size is of an older layout and is asked for again after a later frame.
// Then, at each following frame, the view is drawn as the screen shows it until that drawing
// is the page WebKit pictured: only then has the screen caught up with the layout. That drawing
// is kept; when it never catches up (a page that keeps moving), WebKit's picture is.
void WebViewHost::Snapshot(std::function<void(bool)> done) {
  if (!Shown()) {
    if (done) done(false);  // a picture on its way finds the view hidden too
    return;
  }
  // Once WebKit has been asked, the picture on its way is of the page as it was before this
  // call: the caller gets the next one.
  bool asked = step_ == PictureStep::kAsking || step_ == PictureStep::kFrameThenCompare;
  if (done) (asked ? later_ : waiting_).push_back(std::move(done));
  if (asked) {
    again_ = true;
    return;
  }
  if (step_ != PictureStep::kIdle) return;  // WebKit is asked after this call: one picture for all
  tries_ = 0;
  asked_since_ = g_get_monotonic_time();
  WaitForFrame(PictureStep::kFrameThenAsk);
}

void WebViewHost::WaitForFrame(PictureStep next) {
  step_ = next;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view_));
  if (!clock) return AfterFrame();
  frame_clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
  after_paint_id_ = g_signal_connect(clock, "after-paint", G_CALLBACK(OnAfterPaint), this);
  frame_late_id_ = g_timeout_add(kFrameLateMs, OnFrameLate, this);
  gtk_widget_queue_draw(GTK_WIDGET(view_));
}

void WebViewHost::StopWaitingForFrame() {
  // A window that went away has let go of its frame clock's handlers already.
  if (after_paint_id_ && g_signal_handler_is_connected(frame_clock_, after_paint_id_))
    g_signal_handler_disconnect(frame_clock_, after_paint_id_);
  after_paint_id_ = 0;
  if (frame_clock_) g_object_unref(frame_clock_);
  frame_clock_ = nullptr;
  if (frame_late_id_) g_source_remove(frame_late_id_);
  frame_late_id_ = 0;
}

void WebViewHost::OnAfterPaint(GdkFrameClock*, gpointer self) { static_cast<WebViewHost*>(self)->AfterFrame(); }

gboolean WebViewHost::OnFrameLate(gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  me->frame_late_id_ = 0;  // this source ends here
  me->AfterFrame();
  return G_SOURCE_REMOVE;
}

void WebViewHost::AfterFrame() {
  StopWaitingForFrame();
  if (!Shown()) return FinishPictures(false);
  bool late = g_get_monotonic_time() - asked_since_ > kPictureCeilingUs;
  if (step_ == PictureStep::kFrameThenAsk || !AllocatedAsPlaced()) return AskForPicture();
  // Comparing: the view as the screen shows it against the page WebKit pictured.
  cairo_surface_t* drawn = DrawView();
  bool caught_up = drawn && AlmostSame(drawn, pictured_);
  if (caught_up || late) {
    if (!caught_up) Log("browser: the screen did not catch up with the page's picture");
    Keep(caught_up ? drawn : pictured_);
    if (drawn) cairo_surface_destroy(drawn);
    return FinishPictures(true);
  }
  if (drawn) cairo_surface_destroy(drawn);
  WaitForFrame(PictureStep::kFrameThenCompare);
}

// The view drawn as GTK draws it on the screen, at its allocation in device pixels.
cairo_surface_t* WebViewHost::DrawView() {
  GtkWidget* w = GTK_WIDGET(view_);
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  const int scale = std::max(1, gtk_widget_get_scale_factor(w));
  if (a.width < 1 || a.height < 1) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, a.width * scale, a.height * scale);
  cairo_surface_set_device_scale(s, scale, scale);
  cairo_t* cr = cairo_create(s);
  gtk_widget_draw(w, cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

void WebViewHost::Keep(cairo_surface_t* picture) {
  cairo_surface_t* kept = cairo_surface_reference(picture);
  if (snapshot_) cairo_surface_destroy(snapshot_);
  snapshot_ = kept;
  owner_->Invalidate();
}

void WebViewHost::AskForPicture() {
  step_ = PictureStep::kAsking;
  ++tries_;
  auto* pending = new Pending();
  CefControlBase* owner = owner_;
  auto got = owner_->ToWeakCallback([owner](cairo_surface_t* surface) {
    if (WebViewHost* host = owner->web_.get()) host->OnPicture(surface);
  });
  pending->done = [got](GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (!cancelled) got(surface);
    if (surface) cairo_surface_destroy(surface);
  };
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancel_,
                               FinishPending, pending);
}

void WebViewHost::OnPicture(cairo_surface_t* surface) {
  ui::UiSize want = PlacedSize();
  bool fits = surface && cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE && AllocatedAsPlaced() &&
              cairo_image_surface_get_width(surface) == want.cx && cairo_image_surface_get_height(surface) == want.cy;
  if (fits) {
    if (pictured_) cairo_surface_destroy(pictured_);
    pictured_ = cairo_surface_reference(surface);
    return WaitForFrame(PictureStep::kFrameThenCompare);
  }
  if (!Shown() || (tries_ >= 2 && g_get_monotonic_time() - asked_since_ > kPictureCeilingUs)) {
    Log("browser: no picture of the page at the view's size (" + std::to_string(want.cx) + "x" +
        std::to_string(want.cy) + ")");
    return FinishPictures(false);
  }
  WaitForFrame(PictureStep::kFrameThenAsk);
}

void WebViewHost::FinishPictures(bool ok) {
  step_ = PictureStep::kIdle;
  if (pictured_) cairo_surface_destroy(pictured_);
  pictured_ = nullptr;
  std::vector<std::function<void(bool)>> waiting;
  waiting.swap(waiting_);
  auto alive = owner_->GetWeakFlag();  // a caller may end the control, and this view with it
  for (auto& done : waiting) done(ok);
  if (alive.expired() || !again_) return;
  // Those who asked while this picture was on its way: a picture of the page as it is now.
  again_ = false;
  for (auto& done : later_) waiting_.push_back(std::move(done));
  later_.clear();
  Snapshot(nullptr);
}

// A picture of an older size is never drawn: a view that has another size or is shown again
// gets a new picture.
void WebViewHost::OnSizeAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (me->snapshot_ && cairo_image_surface_get_width(me->snapshot_) == allocation->width * scale &&
      cairo_image_surface_get_height(me->snapshot_) == allocation->height * scale)
    return;
  PostToControl(me->owner_, [](CefControlBase* c) {
    if (c->web_) c->web_->Snapshot(nullptr);
  });
}

void WebViewHost::OnMap(GtkWidget*, gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  PostToControl(me->owner_, [](CefControlBase* c) {
    if (c->web_) c->web_->Snapshot(nullptr);
  });
}

void WebViewHost::ShowInspector() {
  if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_)) webkit_web_inspector_show(inspector);
}

bool WebViewHost::VerifyForHost(GTlsCertificate* cert, const std::string& host, int port) {
  std::string ca = CefManager::GetNetworkSettings().ca_file;
  if (ca.empty() || host.empty() || !cert) return false;
  GError* error = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(ca.c_str(), &error);
  if (!db) {
    Log("browser: CA file unreadable: " + std::string(error ? error->message : ""));
    if (error) g_error_free(error);
    return false;
  }
  GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port));
  GTlsCertificateFlags flags =
      g_tls_database_verify_chain(db, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
                                  G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  if (error) g_error_free(error);
  g_object_unref(identity);
  g_object_unref(db);
  if (flags != 0) return false;
  // GLib no longer checks the identity in every version: the names are compared here as well.
  bool named = false;
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  if (address) {
    if (GPtrArray* ips = g_tls_certificate_get_ip_addresses(cert)) {
      for (guint i = 0; i < ips->len && !named; ++i)
        named = g_inet_address_equal(address, G_INET_ADDRESS(g_ptr_array_index(ips, i)));
      g_ptr_array_unref(ips);
    }
    g_object_unref(address);
  } else if (GPtrArray* names = g_tls_certificate_get_dns_names(cert)) {
    std::string want = Lower(host);
    for (guint i = 0; i < names->len && !named; ++i) {
      GBytes* b = static_cast<GBytes*>(g_ptr_array_index(names, i));
      gsize n = 0;
      const char* d = static_cast<const char*>(g_bytes_get_data(b, &n));
      named = Lower(std::string(d, n)) == want;
    }
    g_ptr_array_unref(names);
  }
  return named;
}

bool WebViewHost::AcceptCertificate(GTlsCertificate* cert, const std::string& url) {
  int port = 443;
  std::string host = HostOf(url, &port);
  gchar* pem = nullptr;
  g_object_get(cert, "certificate-pem", &pem, nullptr);
  std::string key = host + "\n" + (pem ? pem : "");
  g_free(pem);
  if (accepted_.count(key)) return false;  // accepted once already and still refused: stop here
  if (!Allowed(url) || !VerifyForHost(cert, host, port)) {
    Log("browser: certificate refused for " + host);
    return false;
  }
  accepted_.insert(key);
  webkit_web_context_allow_tls_certificate_for_host(
      static_cast<WebKitWebContext*>(CefManager::GetInstance()->web_context()), cert, host.c_str());
  return true;
}

gboolean WebViewHost::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What WebKit cannot show would be a download: refused.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      Log("browser: download refused");
      webkit_policy_decision_ignore(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    Log("browser: new window refused");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (url == "about:blank" || url == "about:srcdoc") {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (!me->Allowed(url)) {
    webkit_policy_decision_ignore(decision);
    std::string scheme = SchemeOf(url);
    if (scheme == "http" || scheme == "https") {
      ShellExecuteW(nullptr, L"open", win32::Utf8ToWide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    } else {
      Log("browser: navigation refused (" + scheme + ")");
    }
    return TRUE;
  }
  if (!me->expected_url_.empty() && url == me->expected_url_) {
    me->expected_url_.clear();
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
  bool redirect = webkit_navigation_action_is_redirect(action);
  bool ask = redirect || kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
  if (ask && me->owner_->before_navigate_ && !me->owner_->before_navigate_(win32::Utf8ToWide(url), redirect)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

void WebViewHost::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    me->failed_ = false;
    me->ForgetResources();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || me->failed_) return;
  int status = 0;
  if (WebKitWebResource* main = webkit_web_view_get_main_resource(view))
    if (WebKitURIResponse* response = webkit_web_resource_get_response(main))
      status = static_cast<int>(webkit_uri_response_get_status_code(response));
  PostToControl(me->owner_, [status](CefControlBase* c) {
    c->loading_ = false;
    c->page_loaded_ = true;
    ++c->load_count_;
    if (c->web_) {
      const char* uri = webkit_web_view_get_uri(c->web_->view_);
      if (uri) c->url_ = win32::Utf8ToWide(uri);
      c->web_->Snapshot(nullptr);
    }
    if (c->load_end_) c->load_end_(status);
  });
}

gboolean WebViewHost::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  // A load the client or the page replaced is no failure of the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
  me->failed_ = true;
  int code = error ? error->code : -1;
  std::wstring text = win32::Utf8ToWide(error && error->message ? error->message : "");
  std::wstring failed = win32::Utf8ToWide(uri ? uri : "");
  PostToControl(me->owner_, [code, text, failed](CefControlBase* c) {
    c->loading_ = false;
    c->page_loaded_ = false;
    if (c->load_error_) c->load_error_(code, text, failed);
  });
  return TRUE;  // no error page of WebKit's own: the window shows its own state
}

gboolean WebViewHost::OnTlsFailed(WebKitWebView* view, const char* uri, GTlsCertificate* cert, GTlsCertificateFlags,
                                  gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  std::string url = uri ? uri : "";
  // The failed load finishes either way: it is no page of its own.
  me->failed_ = true;
  if (!me->AcceptCertificate(cert, url)) {
    std::wstring failed = win32::Utf8ToWide(url);
    PostToControl(me->owner_, [failed](CefControlBase* c) {
      c->loading_ = false;
      c->page_loaded_ = false;
      if (c->load_error_) c->load_error_(-3, L"certificate refused", failed);
    });
    return TRUE;
  }
  me->expected_url_ = url;
  webkit_web_view_load_uri(view, url.c_str());
  return TRUE;
}

void WebViewHost::OnResourceStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  g_object_ref(resource);
  me->resources_.push_back(resource);
  g_signal_connect(resource, "failed-with-tls-errors", G_CALLBACK(OnResourceTls), self);
}

void WebViewHost::OnResourceTls(WebKitWebResource* resource, GTlsCertificate* cert, GTlsCertificateFlags,
                                gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  const char* uri = webkit_web_resource_get_uri(resource);
  if (!uri || webkit_web_view_get_main_resource(me->view_) == resource) return;  // the page's own: load-failed
  if (!me->AcceptCertificate(cert, uri)) return;
  CefControlBase* owner = me->owner_;
  PostToControl(owner, [](CefControlBase* c) {
    if (c->web_) webkit_web_view_reload(c->web_->view_);
  });
}

void WebViewHost::OnProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  me->failed_ = true;
  std::wstring text = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? L"web process exceeded its memory limit"
                                                                          : L"web process ended";
  Log("browser: " + win32::WideToUtf8(text));
  std::wstring failed = win32::Utf8ToWide(me->client_url_);
  PostToControl(me->owner_, [text, failed](CefControlBase* c) {
    c->loading_ = false;
    c->page_loaded_ = false;
    if (c->load_error_) c->load_error_(-2, text, failed);
  });
}

gboolean WebViewHost::OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  Log("browser: permission request refused");
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean WebViewHost::OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  Log("browser: file chooser refused");
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

GtkWidget* WebViewHost::OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  Log("browser: new window refused");
  return nullptr;
}

void WebViewHost::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* me = static_cast<WebViewHost*>(self);
  const char* uri = webkit_web_view_get_uri(me->view_);
  if (!uri || !me->Allowed(uri)) {
    Log("browser: page call from a page of another origin dropped");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_object(value)) return;
  auto member = [value](const char* key) {
    JSCValue* v = jsc_value_object_get_property(value, key);
    std::string s;
    if (v && (jsc_value_is_string(v) || jsc_value_is_number(v))) {
      char* t = jsc_value_to_string(v);
      s = t ? t : "";
      g_free(t);
    }
    if (v) g_object_unref(v);
    return s;
  };
  std::string name = member("name"), text = member("text");
  long id = atol(member("id").c_str());
  PostToControl(me->owner_, [name, text, id](CefControlBase* c) {
    std::wstring wname = win32::Utf8ToWide(name);
    CefControlBase::ReplyCallback reply;
    if (id > 0) {
      reply = c->ToWeakCallback([c, id](bool error, const std::string& answer) {
        if (!c->web_) return;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
        g_variant_builder_add(&args, "{sv}", "failed", g_variant_new_double(error ? 1 : 0));
        g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(answer.c_str()));
        GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
        webkit_web_view_call_async_javascript_function(c->web_->view_,
                                                       "NimCefWebInstance.__reply(id, failed !== 0, text);", -1,
                                                       arguments, nullptr, nullptr, c->web_->cancel_, FinishReply,
                                                       nullptr);
        g_variant_unref(arguments);
      });
    }
    if (!c->RaisePageCall(wname, text, reply)) Log("browser: page call to unregistered function dropped: " + name);
  });
}

}  // namespace nim_comp

namespace nim_comp {

namespace {

// The JSON text of a page script's value, or null when the script failed.
void EvaluateJson(WebKitWebView* view, const std::string& expression, std::function<void(const std::string* json)> done) {
  std::string script = "JSON.stringify((function () { return (" + expression + "); })())";
  auto* held = new std::function<void(const std::string*)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(const std::string*)>> cb(static_cast<std::function<void(const std::string*)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        std::string json;
        bool ok = false;
        if (v) {
          if (jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            json = s ? s : "";
            g_free(s);
            ok = true;
          } else if (jsc_value_is_undefined(v)) {
            json = "null";  // JSON.stringify of a function or of undefined
            ok = true;
          }
          g_object_unref(v);
        }
        if (error) g_error_free(error);
        (*cb)(ok ? &json : nullptr);
      },
      held);
}

WebKitWebView* ViewOf(ui::Control* c) {
  auto* cef = dynamic_cast<CefControlBase*>(c);
  return cef ? static_cast<WebKitWebView*>(cef->native_view()) : nullptr;
}

}  // namespace

// The driver's page commands (tests drive a real program's web views from their own process):
//   page W C EXPR          -> ok, the JSON text of the page expression's value
//   pagerect W C SELECTOR  -> ok, left top right bottom of the first matching element, in X
//                             screen pixels (error "no element" when the page has none)
//   wait W C pageloaded    -> the control's page has loaded and the view loads nothing more
//   pagepicture W C        -> ok once the control holds a new picture of the page (what the
//                             window's snapshot then shows)
void WebViewHost::AddDriverCommands() {
  ui::DriverServer::AddCommand("pagepicture", [](ui::Window*, ui::Control* c, const ui::DriverServer::Fields&,
                                                 ui::DriverServer::Reply reply) {
    auto* cef = dynamic_cast<CefControlBase*>(c);
    if (!cef || !cef->HasWebView()) return reply({"error", "no web view"});
    cef->RefreshSnapshot([reply](bool ok) { reply({ok ? "ok" : "error"}); });
  });
  ui::DriverServer::AddControlState("pageloaded", [](ui::Control* c) {
    auto* cef = dynamic_cast<CefControlBase*>(c);
    WebKitWebView* view = ViewOf(c);
    return cef && view && cef->IsPageLoaded() && !cef->IsLoading() && !webkit_web_view_is_loading(view);
  });
  ui::DriverServer::AddCommand("page", [](ui::Window*, ui::Control* c, const ui::DriverServer::Fields& f,
                                          ui::DriverServer::Reply reply) {
    WebKitWebView* view = ViewOf(c);
    if (!view || f.size() < 4) return reply({"error", "no web view"});
    EvaluateJson(view, f[3], [reply](const std::string* json) {
      if (json) reply({"ok", *json});
      else reply({"error", "script failed"});
    });
  });
  ui::DriverServer::AddCommand("pagerect", [](ui::Window*, ui::Control* c, const ui::DriverServer::Fields& f,
                                              ui::DriverServer::Reply reply) {
    WebKitWebView* view = ViewOf(c);
    if (!view || f.size() < 4) return reply({"error", "no web view"});
    std::string selector = "\"";
    for (char ch : f[3]) {
      if (ch == '"' || ch == '\\') selector += '\\';
      selector += ch;
    }
    selector += "\"";
    std::string expr = "(function () { var e = document.querySelector(" + selector +
                       "); if (!e) return null; var r = e.getBoundingClientRect();"
                       " return [r.left, r.top, r.right, r.bottom]; })()";
    g_object_ref(view);
    EvaluateJson(view, expr, [reply, view](const std::string* json) {
      double l = 0, t = 0, r = 0, b = 0;
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(view));
      if (!json || sscanf(json->c_str(), "[%lf,%lf,%lf,%lf]", &l, &t, &r, &b) != 4 || !w) {
        g_object_unref(view);
        return reply({"error", "no element"});
      }
      int ox = 0, oy = 0;
      gdk_window_get_origin(w, &ox, &oy);
      // A view without a window of its own draws at its allocation inside the parent's window.
      if (!gtk_widget_get_has_window(GTK_WIDGET(view))) {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        ox += a.x;
        oy += a.y;
      }
      double zoom = webkit_web_view_get_zoom_level(view);
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
      auto px = [&](int origin, double css) { return std::to_string((origin + static_cast<int>(css * zoom)) * scale); };
      g_object_unref(view);
      reply({"ok", px(ox, l), px(oy, t), px(ox, r), px(oy, b)});
    });
  });
}

}  // namespace nim_comp
