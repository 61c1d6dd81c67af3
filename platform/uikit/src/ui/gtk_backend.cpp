// GTK 3 backend (X11): one undecorated GtkWindow per kit window, painted by the kit's own
// drawing pass (Window::RenderInto) into a buffer the window keeps. GDK input becomes the Win32
// messages the test driver posts (same FIFO, same control events); the kit stays the owner of
// activation and focus.
//
// Chosen when a display answers (gtk_init_check on X11), unless KESTRUN_UI_BACKEND says
// "headless". Everything here runs on the UI thread, the one whose loop made the first window;
// the clipboard observer, called from any thread, posts to that loop.
#include <cairo.h>
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <windows.h>
#include <win32/clipboard.h>
#include <win32/codepage.h>
#include <win32/dialogs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native_window.h"
#include "nbase/message_loop.h"
#include "ui/render.h"
#include "ui/window.h"

namespace ui {

namespace {

std::string Utf8(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) {
    uint32_t cp = static_cast<uint32_t>(c);
    char buf[8];
    int n = g_unichar_to_utf8(cp, buf);
    out.append(buf, n);
  }
  return out;
}

// The Win32 virtual key of a GDK key value (letters and digits by their upper-case code).
WPARAM VirtualKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Tab: case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Control_L: case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_End: case GDK_KEY_KP_End: return VK_END;
    case GDK_KEY_Home: case GDK_KEY_KP_Home: return VK_HOME;
    case GDK_KEY_Left: case GDK_KEY_KP_Left: return VK_LEFT;
    case GDK_KEY_Up: case GDK_KEY_KP_Up: return VK_UP;
    case GDK_KEY_Right: case GDK_KEY_KP_Right: return VK_RIGHT;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: return VK_DOWN;
    case GDK_KEY_Delete: case GDK_KEY_KP_Delete: return VK_DELETE;
    case GDK_KEY_space: return 0x20;
    default: break;
  }
  guint upper = gdk_keyval_to_upper(keyval);
  if ((upper >= 'A' && upper <= 'Z') || (upper >= '0' && upper <= '9')) return upper;
  return 0;
}

class GtkBackend;
GtkBackend* g_gtk = nullptr;

// The window the kit last asked X to focus, until X reports that focus. X reports focus changes
// in the order they were asked, so a focus-in for another window that arrives meanwhile answers
// an older request of the kit (the window the kit activated before): taking it as the user's
// choice would activate that window again and deactivate the newer one, which closes a menu
// the moment it opens. A request X never answers (a refused one) stops counting after a while.
struct FocusRequest {
  HWND hwnd = nullptr;
  std::chrono::steady_clock::time_point at;
};
FocusRequest g_focus_asked;
constexpr std::chrono::milliseconds kFocusAnswerWithin{2000};

class GtkNativeWindow : public NativeWindow {
 public:
  GtkNativeWindow(GtkBackend* backend, Window* window);
  ~GtkNativeWindow() override;

  void Show(bool show, bool activate) override;
  void SetRect(const UiRect& rc) override;
  void Invalidate() override {
    if (widget_) gtk_widget_queue_draw(widget_);
  }
  void SetTitle(const std::wstring& title) override {
    gtk_window_set_title(GTK_WINDOW(widget_), Utf8(title).c_str());
  }
  void Minimize(bool minimized) override {
    if (minimized) gtk_window_iconify(GTK_WINDOW(widget_));
    else gtk_window_deiconify(GTK_WINDOW(widget_));
  }
  void Raise() override {
    if (!gtk_widget_get_mapped(widget_) || never_focus_) return;
    GdkWindow* gw = gtk_widget_get_window(widget_);
    gdk_window_raise(gw);
    g_focus_asked = {hwnd_, std::chrono::steady_clock::now()};
    gdk_window_focus(gw, gtk_get_current_event_time());
  }
  void SetCaretRect(const UiRect& rc) override {
    GdkRectangle r{rc.left / scale_, rc.top / scale_, std::max(1, rc.GetWidth() / scale_),
                   std::max(1, rc.GetHeight() / scale_)};
    gtk_im_context_set_cursor_location(im_, &r);
  }
  void SetTextInput(bool on) override {
    text_input_ = on;
    if (on && has_focus_) gtk_im_context_focus_in(im_);
    else gtk_im_context_focus_out(im_);
  }
  unsigned long NativeId() const override {
    GdkWindow* gw = gtk_widget_get_window(widget_);
    return gw ? GDK_WINDOW_XID(gw) : 0;
  }
  bool IsMapped() const override { return gtk_widget_get_mapped(widget_); }

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  // The window's picture buffer at its present pixel size, kept from one paint to the next.
  cairo_surface_t* Buffer();
  static gboolean OnButton(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* ev, gpointer self);
  static gboolean OnCrossing(GtkWidget*, GdkEventCrossing* ev, gpointer self);
  static gboolean OnScroll(GtkWidget*, GdkEventScroll* ev, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer self);
  static gboolean OnFocus(GtkWidget*, GdkEventFocus* ev, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnRealize(GtkWidget*, gpointer self);
  static void OnCommit(GtkIMContext*, const gchar* text, gpointer self);

  void Post(UINT msg, WPARAM wp, LPARAM lp) { PostMessageW(hwnd_, msg, wp, lp); }
  void UpdateShape();

  GtkBackend* backend_;
  Window* window_;
  HWND hwnd_;
  GtkWidget* widget_ = nullptr;
  GtkIMContext* im_ = nullptr;
  int scale_ = 1;
  UiRect requested_;        // the last geometry asked of X
  bool reached_ = true;     // X has reported the requested geometry since it was asked
  UiSize shaped_{-1, -1};   // the size the shape mask was made for
  UiSize shaped_round_{-1, -1};
  // An image the X server reads in place (shared memory where the display offers it), kept
  // while the window is shown at one size: a paint neither fills freshly mapped memory nor
  // copies the picture into a new shared segment, which would fault in every page of a large
  // window each time the segment is made anew.
  cairo_surface_t* buffer_ = nullptr;
  bool text_input_ = false, has_focus_ = false, never_focus_ = false;
};

class GtkBackend : public Backend {
 public:
  GtkBackend() {
    GdkScreen* screen = gdk_screen_get_default();
    composited_ = gdk_screen_is_composited(screen);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* mon = gdk_display_get_primary_monitor(display);
    if (!mon) mon = gdk_display_get_monitor(display, 0);
    scale_ = mon ? std::max(1, gdk_monitor_get_scale_factor(mon)) : 1;
    loop_ = nbase::MessageLoop::current() ? nbase::MessageLoop::current()->message_loop_proxy() : nullptr;
    win32::SetClipboardObserver(&GtkBackend::ClipboardChanged);
    win32::SetTrayObserver(&GtkBackend::TrayChanged);
    win32::SetFileDialogProvider(&GtkBackend::FileDialog);
  }
  const char* Name() const override { return "gtk"; }
  std::unique_ptr<NativeWindow> CreateNative(Window* window) override {
    // The clipboard mirror posts to the loop of the newest window (the UI thread's).
    if (nbase::MessageLoop* l = nbase::MessageLoop::current()) loop_ = l->message_loop_proxy();
    return std::make_unique<GtkNativeWindow>(this, window);
  }
  UiRect WorkArea() override {
    GdkRectangle r = MonitorRect(true);
    return UiRect(r.x * scale_, r.y * scale_, (r.x + r.width) * scale_, (r.y + r.height) * scale_);
  }
  UiSize ScreenSize() override {
    GdkRectangle r = MonitorRect(false);
    return UiSize{r.width * scale_, r.height * scale_};
  }
  bool Composited() override { return composited_; }
  int scale() const { return scale_; }
  std::map<HWND, GtkWidget*>& widgets() { return widgets_; }

 private:
  static GdkRectangle MonitorRect(bool work) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* mon = gdk_display_get_primary_monitor(display);
    if (!mon) mon = gdk_display_get_monitor(display, 0);
    GdkRectangle r{0, 0, 1920, 1080};
    if (!mon) return r;
    if (work) gdk_monitor_get_workarea(mon, &r);
    else gdk_monitor_get_geometry(mon, &r);
    return r;
  }
  // The process clipboard changed (any thread): the display's clipboard gets the same text on
  // the UI thread.
  static void ClipboardChanged() {
    if (!g_gtk || !g_gtk->loop_) return;
    g_gtk->loop_->PostTask([] {
      std::string bytes;
      if (!win32::GetClipboardUnicodeBytes(&bytes)) return;
      std::wstring text = win32::Utf16ToWide(std::u16string_view(
          reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
      std::string utf8 = Utf8(text);
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), utf8.c_str(), (gint)utf8.size());
    });
  }

  // The notification area: where a tray manager owns the screen's tray selection, each icon of
  // the process becomes a GtkStatusIcon whose clicks reach the icon's window as its callback
  // message; without one the process's own icon list (Shell_NotifyIconW) is all there is.
  static bool TrayExists() {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
  }
  static void TrayChanged() {
    if (!g_gtk || !g_gtk->loop_) return;
    g_gtk->loop_->PostTask([] {
      if (g_gtk) g_gtk->SyncTray();
    });
  }
  static void PostTrayClick(GtkStatusIcon* icon, UINT mouse_msg) {
    if (!g_gtk) return;
    for (auto& e : g_gtk->tray_)
      if (e.second == icon)
        for (const win32::TrayIconRecord& r : win32::TrayIcons())
          if (r.hwnd == e.first.first && r.id == e.first.second && r.callback_message)
            PostMessageW(r.hwnd, r.callback_message, r.id, mouse_msg);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  void SyncTray() {
    std::vector<win32::TrayIconRecord> icons = win32::TrayIcons();
    bool tray = !icons.empty() && TrayExists();
    for (auto it = tray_.begin(); it != tray_.end();) {
      bool keep = tray && std::any_of(icons.begin(), icons.end(), [&](const win32::TrayIconRecord& r) {
        return r.hwnd == it->first.first && r.id == it->first.second;
      });
      if (keep) {
        ++it;
        continue;
      }
      g_object_unref(it->second);
      it = tray_.erase(it);
    }
    if (!tray) return;
    for (const win32::TrayIconRecord& r : icons) {
      auto key = std::make_pair(r.hwnd, r.id);
      GtkStatusIcon*& icon = tray_[key];
      if (!icon) {
        icon = gtk_status_icon_new_from_icon_name("applications-games");
        g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* i, gpointer) {
                           PostTrayClick(i, WM_LBUTTONUP);
                         }), nullptr);
        g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* i, guint, guint, gpointer) {
                           PostTrayClick(i, WM_RBUTTONUP);
                         }), nullptr);
      }
      gtk_status_icon_set_tooltip_text(icon, Utf8(r.tip).c_str());
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  // GetOpenFileNameW and SHBrowseForFolderW: a GtkFileChooserDialog over the owner, which is
  // disabled meanwhile; the kit's loop keeps running (posted tasks, timers) until it answers.
  static std::optional<std::string> FileDialog(const win32::FileDialogRequest& request) {
    nbase::MessageLoop* loop = nbase::MessageLoop::current();
    if (!g_gtk || !loop) return std::nullopt;
    GtkWindow* parent = nullptr;
    auto it = g_gtk->widgets_.find(request.owner);
    if (it != g_gtk->widgets_.end()) parent = GTK_WINDOW(it->second);
    bool folder = request.folder;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        Utf8(request.title).c_str(), parent,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (!request.initial_dir.empty()) gtk_file_chooser_set_current_folder(chooser, request.initial_dir.c_str());
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, Utf8(f.first).c_str());
      std::string patterns = Utf8(f.second);
      size_t start = 0;
      while (start <= patterns.size()) {
        size_t end = patterns.find(';', start);
        if (end == std::string::npos) end = patterns.size();
        std::string one = patterns.substr(start, end - start);
        if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
        start = end + 1;
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    bool owner_was_enabled = request.owner && IsWindowEnabled(request.owner);
    if (owner_was_enabled) EnableWindow(request.owner, FALSE);
    struct Answer {
      int response = GTK_RESPONSE_NONE;
      std::shared_ptr<nbase::MessageLoopProxy> loop;
    };
    auto answer = std::make_shared<Answer>();
    answer->loop = loop->message_loop_proxy();
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer p) {
                       auto* a = static_cast<Answer*>(p);
                       a->response = r;
                       a->loop->PostTask([] {});  // the nested loop looks at its condition after a task
                     }), answer.get());
    gtk_widget_show(dialog);
    loop->RunUntil([answer] { return answer->response != GTK_RESPONSE_NONE; });
    auto response = std::make_shared<int>(answer->response);
    g_signal_handlers_disconnect_by_data(dialog, answer.get());
    std::optional<std::string> chosen;
    if (*response == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::string(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    if (owner_was_enabled && IsWindow(request.owner)) EnableWindow(request.owner, TRUE);
    return chosen;
  }

  bool composited_ = false;
  int scale_ = 1;
  std::shared_ptr<nbase::MessageLoopProxy> loop_;
  std::map<std::pair<HWND, UINT>, GtkStatusIcon*> tray_;
  std::map<HWND, GtkWidget*> widgets_;
};

GtkNativeWindow::GtkNativeWindow(GtkBackend* backend, Window* window)
    : backend_(backend), window_(window), hwnd_(window->GetHWND()), scale_(backend->scale()) {
  widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(widget_);
  GtkWindow* gw = GTK_WINDOW(widget_);
  gtk_window_set_decorated(gw, FALSE);
  gtk_widget_set_app_paintable(widget_, TRUE);
  gtk_window_set_title(gw, Utf8(window->GetText()).c_str());
  if (backend->Composited()) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget_)))
      gtk_widget_set_visual(widget_, v);
  }
  if (HWND owner = window->GetOwnerHWND()) {
    auto it = backend->widgets().find(owner);
    if (it != backend->widgets().end()) gtk_window_set_transient_for(gw, GTK_WINDOW(it->second));
  }
  if (window->GetWindowClassName() == L"NIM_DUILIB_MENU_WINDOW")
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_POPUP_MENU);
  if (window->GetWindowClassName() == Window::kToolTipClass) {
    // A tooltip never takes the focus from the window it explains.
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_TOOLTIP);
    gtk_window_set_accept_focus(gw, FALSE);
    never_focus_ = true;
  }
  gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK | GDK_SCROLL_MASK |
                                     GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                     GDK_STRUCTURE_MASK);
  g_signal_connect(widget_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(widget_, "button-press-event", G_CALLBACK(OnButton), this);
  g_signal_connect(widget_, "button-release-event", G_CALLBACK(OnButton), this);
  g_signal_connect(widget_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(widget_, "leave-notify-event", G_CALLBACK(OnCrossing), this);
  g_signal_connect(widget_, "scroll-event", G_CALLBACK(OnScroll), this);
  g_signal_connect(widget_, "key-press-event", G_CALLBACK(OnKey), this);
  g_signal_connect(widget_, "focus-in-event", G_CALLBACK(OnFocus), this);
  g_signal_connect(widget_, "focus-out-event", G_CALLBACK(OnFocus), this);
  g_signal_connect(widget_, "configure-event", G_CALLBACK(OnConfigure), this);
  g_signal_connect(widget_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(widget_, "realize", G_CALLBACK(OnRealize), this);
  im_ = gtk_im_context_simple_new();
  g_signal_connect(im_, "commit", G_CALLBACK(OnCommit), this);
  backend->widgets()[hwnd_] = widget_;
  gtk_widget_realize(widget_);
}

GtkNativeWindow::~GtkNativeWindow() {
  if (g_focus_asked.hwnd == hwnd_) g_focus_asked.hwnd = nullptr;
  backend_->widgets().erase(hwnd_);
  g_signal_handlers_disconnect_by_data(widget_, this);
  g_signal_handlers_disconnect_by_data(im_, this);
  gtk_im_context_set_client_window(im_, nullptr);
  g_object_unref(im_);
  gtk_widget_destroy(widget_);
  g_object_unref(widget_);
  if (buffer_) cairo_surface_destroy(buffer_);
}

cairo_surface_t* GtkNativeWindow::Buffer() {
  UiSize size = window_->PixelSize();
  if (buffer_ && cairo_image_surface_get_width(buffer_) == size.cx && cairo_image_surface_get_height(buffer_) == size.cy)
    return buffer_;
  if (buffer_) cairo_surface_destroy(buffer_);
  buffer_ = gdk_window_create_similar_image_surface(gtk_widget_get_window(widget_), CAIRO_FORMAT_ARGB32, size.cx,
                                                    size.cy, 1);
  const bool image = cairo_surface_get_type(buffer_) == CAIRO_SURFACE_TYPE_IMAGE;
  if (cairo_surface_status(buffer_) != CAIRO_STATUS_SUCCESS || !image) {
    cairo_surface_destroy(buffer_);
    buffer_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.cx, size.cy);
  }
  return buffer_;
}

void GtkNativeWindow::OnRealize(GtkWidget* w, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  gtk_im_context_set_client_window(me->im_, gtk_widget_get_window(w));
}

void GtkNativeWindow::Show(bool show, bool activate) {
  if (show) {
    UpdateShape();
    gtk_window_set_accept_focus(GTK_WINDOW(widget_), activate && !never_focus_);
    gtk_widget_show(widget_);
    // Mapping may move an unmanaged window; the kit's geometry stays the truth.
    gtk_window_move(GTK_WINDOW(widget_), requested_.left / scale_, requested_.top / scale_);
    if (!never_focus_) gtk_window_set_accept_focus(GTK_WINDOW(widget_), TRUE);
  } else {
    if (g_focus_asked.hwnd == hwnd_) g_focus_asked.hwnd = nullptr;
    gtk_widget_hide(widget_);
    // A hidden window holds no picture memory; its next paint makes a buffer again.
    if (buffer_) cairo_surface_destroy(buffer_);
    buffer_ = nullptr;
  }
}

void GtkNativeWindow::SetRect(const UiRect& rc) {
  if (rc == requested_ && !rc.IsEmpty()) return;
  requested_ = rc;
  reached_ = false;
  int w = std::max(1, rc.GetWidth() / scale_), h = std::max(1, rc.GetHeight() / scale_);
  GtkWindow* gw = GTK_WINDOW(widget_);
  gtk_window_set_default_size(gw, w, h);
  gtk_window_resize(gw, w, h);
  gtk_window_move(gw, rc.left / scale_, rc.top / scale_);
  UpdateShape();
  gtk_widget_queue_draw(widget_);
}

// Without a compositor the corners outside the round corner must not be part of the window.
void GtkNativeWindow::UpdateShape() {
  UiSize round = window_->GetRoundCorner();
  UiSize size{requested_.GetWidth(), requested_.GetHeight()};
  if (backend_->Composited() || size.cx <= 0 || size.cy <= 0) return;
  if (size.cx == shaped_.cx && size.cy == shaped_.cy && round.cx == shaped_round_.cx &&
      round.cy == shaped_round_.cy)
    return;
  shaped_ = size;
  shaped_round_ = round;
  if (round.cx <= 0 && round.cy <= 0) {
    gtk_widget_shape_combine_region(widget_, nullptr);
    return;
  }
  int w = std::max(1, size.cx / scale_), h = std::max(1, size.cy / scale_);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 1.0 / scale_, 1.0 / scale_);
  Canvas canvas(cr);
  canvas.FillRoundRect(UiRect(0, 0, size.cx, size.cy), UiSize{round.cx * 2, round.cy * 2}, 0xFF000000u);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(s);
  gtk_widget_shape_combine_region(widget_, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(s);
}

gboolean GtkNativeWindow::OnDraw(GtkWidget* w, cairo_t* cr, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  cairo_surface_t* s = me->Buffer();
  // Drawing into the buffer first waits until the server has read the last paint from it.
  me->window_->RenderInto(s);
  cairo_save(cr);
  cairo_scale(cr, 1.0 / me->scale_, 1.0 / me->scale_);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  // Child widgets (web views of browser controls) are drawn over the kit's painting.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w))) gtk_container_propagate_draw(GTK_CONTAINER(w), child, cr);
  me->window_->OnNativePainted();
  return TRUE;
}

gboolean GtkNativeWindow::OnButton(GtkWidget* w, GdkEventButton* ev, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  // Clicks a child widget (a web view) left unhandled are not the kit's; a click on the kit's
  // own area takes the keyboard away from such a child.
  if (ev->window != gtk_widget_get_window(w)) return FALSE;
  if (ev->type == GDK_BUTTON_PRESS && gtk_window_get_focus(GTK_WINDOW(w))) gtk_window_set_focus(GTK_WINDOW(w), nullptr);
  int s = me->scale_;
  LPARAM lp = MAKELPARAM((int)ev->x * s, (int)ev->y * s);
  int sx = (int)ev->x_root * s, sy = (int)ev->y_root * s;
  if (ev->type == GDK_BUTTON_RELEASE) {
    if (ev->button == 1) me->Post(WM_LBUTTONUP, 0, lp);
    else if (ev->button == 3) me->Post(WM_RBUTTONUP, 0, lp);
    return TRUE;
  }
  if (ev->type != GDK_BUTTON_PRESS && ev->type != GDK_2BUTTON_PRESS) return TRUE;
  if (ev->button == 1) {
    // The window's own hit test decides between its caption, its frame and its client area.
    LRESULT ht = SendMessageW(me->hwnd_, WM_NCHITTEST, 0, MAKELPARAM(sx, sy));
    if (!IsWindow(me->hwnd_)) return TRUE;
    if (ht == HTCAPTION) {
      if (ev->type == GDK_2BUTTON_PRESS) {
        me->Post(WM_NCLBUTTONDBLCLK, HTCAPTION, MAKELPARAM(sx, sy));
      } else {
        me->Post(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(sx, sy));
        gtk_window_begin_move_drag(GTK_WINDOW(w), 1, (int)ev->x_root, (int)ev->y_root, ev->time);
      }
      return TRUE;
    }
    static const std::pair<LRESULT, GdkWindowEdge> kEdges[] = {
        {HTLEFT, GDK_WINDOW_EDGE_WEST},         {HTRIGHT, GDK_WINDOW_EDGE_EAST},
        {HTTOP, GDK_WINDOW_EDGE_NORTH},         {HTBOTTOM, GDK_WINDOW_EDGE_SOUTH},
        {HTTOPLEFT, GDK_WINDOW_EDGE_NORTH_WEST}, {HTTOPRIGHT, GDK_WINDOW_EDGE_NORTH_EAST},
        {HTBOTTOMLEFT, GDK_WINDOW_EDGE_SOUTH_WEST}, {HTBOTTOMRIGHT, GDK_WINDOW_EDGE_SOUTH_EAST}};
    for (const auto& e : kEdges) {
      if (ht == e.first && ev->type == GDK_BUTTON_PRESS) {
        gtk_window_begin_resize_drag(GTK_WINDOW(w), e.second, 1, (int)ev->x_root, (int)ev->y_root, ev->time);
        return TRUE;
      }
    }
    me->Post(ev->type == GDK_2BUTTON_PRESS ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, MK_LBUTTON, lp);
  } else if (ev->button == 3 && ev->type == GDK_BUTTON_PRESS) {
    me->Post(WM_RBUTTONDOWN, 0x0002 /* MK_RBUTTON */, lp);
  }
  return TRUE;
}

gboolean GtkNativeWindow::OnMotion(GtkWidget*, GdkEventMotion* ev, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  me->Post(WM_MOUSEMOVE, (ev->state & GDK_BUTTON1_MASK) ? MK_LBUTTON : 0,
           MAKELPARAM((int)ev->x * me->scale_, (int)ev->y * me->scale_));
  return TRUE;
}

gboolean GtkNativeWindow::OnCrossing(GtkWidget*, GdkEventCrossing* ev, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  // A grab or a child crossing is no leave of the window.
  if (ev->mode == GDK_CROSSING_NORMAL && ev->detail != GDK_NOTIFY_INFERIOR) me->Post(WM_MOUSELEAVE, 0, 0);
  return TRUE;
}

gboolean GtkNativeWindow::OnScroll(GtkWidget*, GdkEventScroll* ev, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  int delta = 0;
  if (ev->direction == GDK_SCROLL_UP) delta = WHEEL_DELTA;
  else if (ev->direction == GDK_SCROLL_DOWN) delta = -WHEEL_DELTA;
  else if (ev->direction == GDK_SCROLL_SMOOTH) delta = (int)(-ev->delta_y * WHEEL_DELTA);
  if (delta == 0) return TRUE;
  int s = me->scale_;
  me->Post(WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(short)delta),
           MAKELPARAM((int)ev->x_root * s, (int)ev->y_root * s));
  return TRUE;
}

gboolean GtkNativeWindow::OnKey(GtkWidget* w, GdkEventKey* ev, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  // A child widget with the keyboard focus (a web view) gets its keys from GTK itself.
  if (GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w)))
    if (focus != w) return FALSE;
  WPARAM vk = VirtualKey(ev->keyval);
  if (vk) me->Post(WM_KEYDOWN, vk, 0);
  // Text goes through the input method (compose sequences, other scripts); keys that make a
  // control character on Windows give their WM_CHAR as well.
  if (gtk_im_context_filter_keypress(me->im_, ev)) return TRUE;
  if (ev->state & GDK_MOD1_MASK) return TRUE;
  if (ev->state & GDK_CONTROL_MASK) {
    // Ctrl+letter is the control character on Windows (Ctrl+A 1, Ctrl+C 3, Ctrl+V 22 ...).
    guint upper = gdk_keyval_to_upper(ev->keyval);
    if (upper >= 'A' && upper <= 'Z') me->Post(WM_CHAR, upper - 'A' + 1, 0);
    return TRUE;
  }
  switch (ev->keyval) {
    case GDK_KEY_BackSpace: me->Post(WM_CHAR, L'\b', 0); break;
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: me->Post(WM_CHAR, L'\r', 0); break;
    case GDK_KEY_Tab: me->Post(WM_CHAR, L'\t', 0); break;
    case GDK_KEY_Escape: me->Post(WM_CHAR, 0x1B, 0); break;
    default: break;
  }
  return TRUE;
}

void GtkNativeWindow::OnCommit(GtkIMContext*, const gchar* text, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  for (const gchar* p = text; p && *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c >= 0x20) me->Post(WM_CHAR, (WPARAM)c, 0);
  }
}

gboolean GtkNativeWindow::OnFocus(GtkWidget*, GdkEventFocus* ev, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  me->has_focus_ = ev->in != 0;
  if (me->has_focus_ && me->text_input_) gtk_im_context_focus_in(me->im_);
  else if (!me->has_focus_) gtk_im_context_focus_out(me->im_);
  HWND h = me->hwnd_;
  if (ev->in) {
    if (g_focus_asked.hwnd == h) {
      g_focus_asked.hwnd = nullptr;  // the kit's own request reached: nothing to follow
      return TRUE;
    }
    if (g_focus_asked.hwnd && std::chrono::steady_clock::now() - g_focus_asked.at < kFocusAnswerWithin)
      return TRUE;  // the answer to an older request of the kit
    g_focus_asked.hwnd = nullptr;
    // A window the user brought to the front becomes the kit's active window.
    nbase::MessageLoop::current()->PostTask([h] {
      if (IsWindow(h) && IsWindowVisible(h) && IsWindowEnabled(h) && GetActiveWindow() != h) SetActiveWindow(h);
    });
  } else {
    // Focus left for another application: deactivate, unless it went to another kit window.
    nbase::MessageLoop::current()->PostTask([h] {
      if (GetActiveWindow() != h || !g_gtk) return;
      for (auto& e : g_gtk->widgets())
        if (gtk_window_has_toplevel_focus(GTK_WINDOW(e.second))) return;
      SetActiveWindow(nullptr);
    });
  }
  return TRUE;
}

gboolean GtkNativeWindow::OnConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  int s = me->scale_;
  UiRect got(ev->x * s, ev->y * s, (ev->x + ev->width) * s, (ev->y + ev->height) * s);
  if (got == me->requested_) {
    me->reached_ = true;
    return FALSE;
  }
  // Geometry the kit asked for and X has not reached yet is no move by the user.
  if (!me->reached_) return FALSE;
  me->requested_ = got;
  HWND h = me->hwnd_;
  nbase::MessageLoop::current()->PostTask([h, got] {
    if (Window* w = Window::FromHWND(h)) w->SetPos(got, false, SWP_NOZORDER | SWP_NOACTIVATE);
  });
  return FALSE;
}

gboolean GtkNativeWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkNativeWindow*>(self);
  me->Post(WM_SYSCOMMAND, SC_CLOSE, 0);
  return TRUE;  // the kit decides
}

}  // namespace

Backend* CreateGtkBackend() {
  const char* want = getenv("KESTRUN_UI_BACKEND");
  bool forced = want && strcmp(want, "gtk") == 0;
  const char* display = getenv("DISPLAY");
  if (!display || !*display) {
    if (forced) fprintf(stderr, "ui: KESTRUN_UI_BACKEND=gtk without DISPLAY; headless\n");
    return nullptr;
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "ui: display %s does not answer; headless\n", display);
    return nullptr;
  }
  g_gtk = new GtkBackend();
  return g_gtk;
}

}  // namespace ui
