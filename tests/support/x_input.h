// kestest::XInput: real pointer and key events on an X display through the XTEST extension,
// from the test's own process (a program under test sees them as a person's input). Without a
// window manager nothing gives the keyboard focus to a clicked window, so the focus follows the
// pointer (PointerRoot) while the helper lives. Tests only.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>

namespace kestest {

class XInput {
 public:
  XInput() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d_, &ev, &err, &major, &minor)) {
      XCloseDisplay(d_);
      d_ = nullptr;
      return;
    }
    XSetInputFocus(d_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
  }
  ~XInput() {
    if (d_) XCloseDisplay(d_);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;
  bool ok() const { return d_ != nullptr; }

  void Click(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

  // Printable ASCII, with the shift key where the keyboard map puts the symbol on level 2.
  void Type(const std::string& text) {
    KeyCode shift = XKeysymToKeycode(d_, XK_Shift_L);
    for (char ch : text) {
      KeySym sym = static_cast<unsigned char>(ch);
      KeyCode code = XKeysymToKeycode(d_, sym);
      if (!code) continue;
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(d_, code, 1, &per);
      bool shifted = !(syms && per > 0 && syms[0] == sym);
      if (syms) XFree(syms);
      if (shifted) XTestFakeKeyEvent(d_, shift, True, CurrentTime);
      XTestFakeKeyEvent(d_, code, True, CurrentTime);
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(d_, shift, False, CurrentTime);
      XSync(d_, False);
    }
  }

 private:
  Display* d_;
};

// What a window manager sends when the user closes the window xid (Alt+F4, the title bar's
// close): the client message WM_PROTOCOLS / WM_DELETE_WINDOW.
inline void RequestWindowClose(Display* x, unsigned long xid) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(x, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, xid, False, NoEventMask, &ev);
  XFlush(x);
}

}  // namespace kestest
