// UIWndBase and UIPaneBase: the bases of every window and pane of the client.
//
// UIWndBase is a shadowed kit window whose skins live below "qzf"; it creates the client's own
// skin controls ("AnimaButton", "CefControl") for the builder and builds boxes from skin files.
// UIPaneBase is a box filled from its own skin file inside a window.
// Thread-safety: UI thread only; builder callbacks are bound to the window's weak flag.
#pragma once
#include <string>

#include "ui/controls.h"
#include "ui/rich_edit.h"
#include "ui/shadow.h"

class UIWndBase : public nim_comp::ShadowWndBase {
 public:
  UIWndBase();
  std::wstring GetWindowClassName() const override { return m_strClassName; }
  std::wstring GetSkinFolder() override;  // "qzf"
  ui::Control* CreateControl(const std::wstring& class_name) override { return CreateCustomControl(class_name); }
  // "AnimaButton" (autoplay) and "CefControl" (exact, case-sensitive names); else none.
  virtual ui::Control* CreateCustomControl(const std::wstring& class_name);
  // A new vertical box filled from a skin file (below the theme folder).
  ui::VBox* CreateBoxFromXml(const std::wstring& skin_path);
  // Places the rich edit's text on the clipboard as Unicode text; the result of closing it.
  BOOL CopyToClipboard(ui::RichEdit* edit);

 protected:
  std::wstring m_strClassName;
};

class UIPaneBase : public ui::Box {
 public:
  explicit UIPaneBase(ui::Window* owner);
  // Pane form of the main frame and the acceleration UI: fills the pane from `skin_path` at once when `fill` is set.
  UIPaneBase(const std::wstring& skin_path, ui::Window* owner, bool fill);
  virtual bool Hide();
  virtual bool Show();
  virtual void AddToShow(ui::Box* container) {}
  virtual bool FillFromSkin(const std::wstring& skin_path);
  // A new vertical box filled from a skin file; attached first to `parent` when given.
  ui::VBox* CreateBoxFromXml(const std::wstring& skin_path, ui::Box* parent);
  ui::Window* GetOwnerWindow() const { return m_pOwner; }

 protected:
  ui::Control* CreateForOwner(const std::wstring& class_name);
  ui::Window* m_pOwner;
};
