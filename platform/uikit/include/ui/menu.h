// nim_comp::CMenuWnd: a popup menu window (class "NIM_DUILIB_MENU_WINDOW") built from a menu
// skin, shown at a screen point (kept on the work area) with the focus; it closes when it loses
// the focus or an item closes it. Delete: by its final message, like every kit window.
#pragma once
#include "ui/controls.h"
#include "ui/window.h"

namespace nim_comp {

// An entry of a menu skin (element "MenuElement"): a list item whose click the menu's owner
// handles by the entry's name.
class CMenuElementUI : public ui::ListContainerElement {
 public:
  std::wstring GetType() const override { return L"MenuElement"; }
};

class CMenuWnd : public ui::WindowImplBase {
 public:
  explicit CMenuWnd(HWND owner = nullptr) : owner_(owner) {}
  std::wstring GetWindowClassName() const override { return L"NIM_DUILIB_MENU_WINDOW"; }
  std::wstring GetSkinFolder() override { return L""; }
  std::wstring GetSkinFile() override { return skin_; }
  // Builds the skin (below the theme folder) and shows the menu at `point`. False when the skin
  // could not be built; the window is then already gone.
  bool Init(const std::wstring& skin_path, ui::UiPoint point);
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;

 private:
  HWND owner_;
  std::wstring skin_;
};

}  // namespace nim_comp
