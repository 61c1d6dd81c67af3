// nim_comp::ShadowWnd and ShadowWndBase: the drop shadow of a window.
//
// ShadowWndBase is the base of the client's shadowed windows: it owns one ShadowWnd and
// registers it as a message filter of the window. The shadow follows its window's position and
// visibility; it is drawn only where the display composites (GTK with a compositing manager);
// headless and on a plain X screen it stays a record of the shadow's rectangle.
#pragma once
#include "ui/window.h"

namespace nim_comp {

class ShadowWnd : public ui::IUIMessageFilter {
 public:
  static constexpr int kShadowSize = 14;  // pixels of shadow around the window
  explicit ShadowWnd(ui::Window* target) : target_(target) {}
  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;
  bool IsVisible() const { return visible_; }
  ui::UiRect GetRect() const { return rect_; }  // the window's rectangle grown by the shadow

 private:
  ui::Window* target_;
  bool visible_ = false;
  ui::UiRect rect_;
};

class ShadowWndBase : public ui::WindowImplBase {
 public:
  ShadowWndBase();
  ~ShadowWndBase() override;
  HWND Create(HWND parent, const wchar_t* name, DWORD style, DWORD exstyle,
              bool is_layered = true, const ui::UiRect& rc = ui::UiRect()) override;
  ShadowWnd* GetShadow() const { return shadow_.get(); }

 private:
  std::unique_ptr<ShadowWnd> shadow_;
};

}  // namespace nim_comp
