// The backend side of a kit window (internal). Headless windows keep no native state; GTK
// windows are undecorated GtkWindows painted by Window::RenderToSurface's code path.
#pragma once
#include <memory>
#include <string>
#include "ui/ui_types.h"

namespace ui {

class Window;

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void Show(bool show, bool activate) {}
  virtual void SetRect(const UiRect& rc) {}
  virtual void Invalidate() {}
  virtual void SetTitle(const std::wstring& title) {}
  virtual void Minimize(bool minimized) {}
  virtual void Raise() {}
  // The caret of a focused text control moved (window pixels): where input methods show.
  virtual void SetCaretRect(const UiRect& rc) {}
  virtual void SetTextInput(bool on) {}
  virtual unsigned long NativeId() const { return 0; }  // the X window id under GTK
  virtual bool IsMapped() const { return false; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  static Backend* Get();  // chosen once: KESTRUN_UI_BACKEND, else GTK when a display answers
  static void SetForTest(Backend* backend);
  static bool UseForTest(const char* name);  // "headless" or "gtk"; false when unavailable
  virtual const char* Name() const = 0;
  virtual std::unique_ptr<NativeWindow> CreateNative(Window* window) = 0;
  virtual UiRect WorkArea() = 0;
  virtual UiSize ScreenSize() = 0;
  // Windows may have a translucent drop shadow only where a compositor draws one.
  virtual bool Composited() { return true; }
};

}  // namespace ui
