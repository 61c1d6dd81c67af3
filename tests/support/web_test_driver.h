// ui::test::WebDriver: drives a WebKitGTK view of a browser control the way a person would, on a
// real X display (Xvfb): waits for a load, evaluates a page script and returns its JSON, clicks
// an element found by CSS selector and types, with the X server's XTEST extension (real pointer
// and key events, so the page sees trusted input). Tests only.
//
// Runs on the UI thread; `pump` runs the UI loop (and so GLib's and WebKit's events) once.
#pragma once
// (gtest, through wait_until.h, before X11: X11's macros such as None clash with its names)
#include "wait_until.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ui {
namespace test {

class WebDriver {
 public:
  explicit WebDriver(std::function<void()> pump) : pump_(std::move(pump)) {}

  // Runs the loop until `done` holds; real time passes only for the web process and the X
  // server to answer, in rounds of 10 ms: at most `tries` rounds, or by default until the
  // real-time ceiling of a wait (kestest::kWaitCeiling). Until([] { return false; }, n) lets
  // n rounds of events arrive.
  bool Until(const std::function<bool()>& done, int tries = -1) {
    if (tries < 0) {
      return kestest::WaitUntil(
          [&] {
            pump_();
            return done();
          },
          kestest::kWaitCeiling, std::chrono::milliseconds(10));
    }
    for (int i = 0; i < tries; ++i) {
      pump_();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pump_();
    return done();
  }

  // Waits until the view has finished loading.
  bool WaitForLoad(WebKitWebView* view) {
    return Until([view] { return !webkit_web_view_is_loading(view); });
  }

  // The JSON text of the expression's value ("" when the script failed or did not answer).
  std::string Evaluate(WebKitWebView* view, const std::string& expression) {
    struct Result {
      bool done = false;
      std::string json;
    } result;
    std::string script = "JSON.stringify((function () { return (" + expression + "); })())";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (v) {
            if (jsc_value_is_string(v)) {
              char* s = jsc_value_to_string(v);
              r->json = s ? s : "";
              g_free(s);
            }
            g_object_unref(v);
          }
          if (error) g_error_free(error);
          r->done = true;
        },
        &result);
    Until([&] { return result.done; });
    return result.json;
  }

  // The element's centre on the screen (X pixels); false when the page has no such element.
  bool ScreenPoint(WebKitWebView* view, const std::string& selector, int* x, int* y) {
    std::string json = Evaluate(view, "(function () { var e = document.querySelector(" + Quote(selector) +
                                          "); if (!e) return null; var r = e.getBoundingClientRect();"
                                          " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
    int cx = 0, cy = 0;
    if (sscanf(json.c_str(), "[%d,%d]", &cx, &cy) != 2) return false;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(view));
    if (!w) return false;
    int ox = 0, oy = 0;
    gdk_window_get_origin(w, &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    // A view without a window of its own draws at its allocation inside the parent's window.
    if (!gtk_widget_get_has_window(GTK_WIDGET(view))) {
      ox += a.x;
      oy += a.y;
    }
    double zoom = webkit_web_view_get_zoom_level(view);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    *x = (ox + static_cast<int>(cx * zoom)) * scale;
    *y = (oy + static_cast<int>(cy * zoom)) * scale;
    return true;
  }

  // Moves the real pointer onto the element and clicks it (XTEST).
  bool Click(WebKitWebView* view, const std::string& selector) {
    int x = 0, y = 0;
    if (!ScreenPoint(view, selector, &x, &y)) return false;
    Display* d = Xdisplay();
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    last_x_ = x;
    last_y_ = y;
    Until([] { return false; }, 20);
    return true;
  }

  // Types printable ASCII text into whatever has the keyboard focus (XTEST key events).
  void Type(const std::string& text) {
    Display* d = Xdisplay();
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (char ch : text) {
      KeySym sym = static_cast<unsigned char>(ch);
      KeyCode code = XKeysymToKeycode(d, sym);
      if (!code) continue;
      bool shifted = XkbKeycodeToKeysymCompat(d, code, 0) != sym;
      if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      XFlush(d);
      Until([] { return false; }, 2);
    }
    Until([] { return false; }, 10);
  }

  int last_x() const { return last_x_; }
  int last_y() const { return last_y_; }

  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

 private:
  static Display* Xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
  static KeySym XkbKeycodeToKeysymCompat(Display* d, KeyCode code, int index) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, code, 1, &per);
    KeySym s = (syms && per > index) ? syms[index] : NoSymbol;
    if (syms) XFree(syms);
    return s;
  }

  std::function<void()> pump_;
  int last_x_ = -1, last_y_ = -1;
};

}  // namespace test
}  // namespace ui
