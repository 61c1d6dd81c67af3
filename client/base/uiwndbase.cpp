#include "base/uiwndbase.h"

#include <cstring>

#include "base/animabutton.h"
#include "browser/cef_control.h"
#include "ui/builder.h"
#include "ui/global_manager.h"

UIWndBase::UIWndBase() = default;

std::wstring UIWndBase::GetSkinFolder() { return L"qzf"; }

ui::Control* UIWndBase::CreateCustomControl(const std::wstring& class_name) {
  if (class_name.size() == 11 && class_name == L"AnimaButton") {
    auto* b = new AnimaButton();
    b->SetPlayMode(L"autoplay");
    return b;
  }
  if (class_name.size() == 10 && class_name == L"CefControl") {
    // Off-screen rendering is off in this build: the web view is a native child widget.
    if (nim_comp::CefManager::GetInstance()->IsEnableOffsetRender()) {
      auto* c = new nim_comp::CefControl();
      c->SetDeviceScaleFactor(0.0);
      return c;
    }
    return new nim_comp::CefNativeControl();
  }
  return nullptr;
}

ui::VBox* UIWndBase::CreateBoxFromXml(const std::wstring& skin_path) {
  auto* box = new ui::VBox();
  ui::WindowBuilder builder;
  auto weak = GetWeakFlag();
  builder.Create(skin_path, [this, weak](const std::wstring& cls) -> ui::Control* {
    return weak.expired() ? nullptr : CreateCustomControl(cls);
  }, nullptr, box);
  return box;
}

BOOL UIWndBase::CopyToClipboard(ui::RichEdit* edit) {
  if (!OpenClipboard(GetHWND())) return FALSE;
  if (edit && !edit->GetText().empty()) {
    EmptyClipboard();
    // CF_UNICODETEXT is UTF-16 here as on Windows: (length + 1) * 2 bytes with the NUL.
    std::u16string text = win32::WideToUtf16(edit->GetText());
    size_t bytes = (text.size() + 1) * 2;
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
    memcpy(GlobalLock(mem), text.c_str(), bytes);
    GlobalUnlock(mem);
    SetClipboardData(CF_UNICODETEXT, mem);
  }
  return CloseClipboard();
}

UIPaneBase::UIPaneBase(ui::Window* owner) : ui::Box(new ui::Layout()), m_pOwner(owner) {}

UIPaneBase::UIPaneBase(const std::wstring& skin_path, ui::Window* owner, bool fill)
    : ui::Box(new ui::Layout()), m_pOwner(owner) {
  if (fill && !skin_path.empty()) FillFromSkin(skin_path);
}

bool UIPaneBase::Hide() {
  SetVisible(false);
  return true;
}

bool UIPaneBase::Show() {
  SetVisible(true);
  return true;
}

ui::Control* UIPaneBase::CreateForOwner(const std::wstring& class_name) {
  if (auto* w = dynamic_cast<UIWndBase*>(m_pOwner)) return w->CreateCustomControl(class_name);
  if (auto* w = dynamic_cast<ui::WindowImplBase*>(m_pOwner)) return w->CreateControl(class_name);
  return nullptr;
}

bool UIPaneBase::FillFromSkin(const std::wstring& skin_path) {
  ui::WindowBuilder builder;
  std::weak_ptr<nbase::WeakFlag> weak = m_pOwner ? m_pOwner->GetWeakFlag() : std::weak_ptr<nbase::WeakFlag>();
  builder.Create(skin_path, [this, weak](const std::wstring& cls) -> ui::Control* {
    return weak.expired() ? nullptr : CreateForOwner(cls);
  }, nullptr, this);
  return true;
}

ui::VBox* UIPaneBase::CreateBoxFromXml(const std::wstring& skin_path, ui::Box* parent) {
  auto* box = new ui::VBox();
  if (parent) {
    box->SetWindow(m_pOwner, parent, false);  // attached, not initialised yet
  }
  ui::WindowBuilder builder;
  std::weak_ptr<nbase::WeakFlag> weak = m_pOwner ? m_pOwner->GetWeakFlag() : std::weak_ptr<nbase::WeakFlag>();
  builder.Create(skin_path, [this, weak](const std::wstring& cls) -> ui::Control* {
    return weak.expired() ? nullptr : CreateForOwner(cls);
  }, nullptr, box);
  return box;
}
