// nim_comp::Toast: the client's popup for timed text toasts (kind 0) and the small (1) and
// large (2) advert popups, which show a clickable picture over a disabled owner and report the
// click (callback value, kind) or the dismissal (-1, kind). Skins in the "toast" folder.
// UI thread only; the auto-close task is bound to the toast's weak flag.
#pragma once
#include <string>
#include "ui/rich_edit.h"
#include "ui/window.h"

namespace nim_comp {

typedef void (*ToastCallback)(int32_t value, int32_t kind);

class Toast : public ui::WindowImplBase {
 public:
  explicit Toast(int32_t kind);
  std::wstring GetWindowClassName() const override { return L"Toast"; }
  UINT GetClassStyle() const override { return 11; }
  std::wstring GetSkinFolder() override { return L"toast"; }
  std::wstring GetSkinFile() override;
  void InitWindow() override;
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;

  // A text toast over `owner`, closed after `duration_ms` when positive. 0 when the window
  // could not be created; else the result of showing it (1).
  static int ShowMessage(const std::wstring& content, int32_t duration_ms, HWND owner);
  // An advert popup; null when the window could not be created.
  static Toast* ShowAdvert(HWND owner, int32_t callback_value, ToastCallback callback, int32_t show_close,
                           int32_t kind, const std::wstring& picture, const std::wstring& link);
  // The picture of "to_advertise", drawn whole in that button's box, its proportions kept.
  void SetAdvertImage(const std::wstring& picture);
  int32_t kind() const { return m_kind; }

 private:
  bool OnClicked(ui::EventArgs* args);
  void OpenLink();
  ui::RichEdit* m_pContent = nullptr;
  ui::Control* m_pClose = nullptr;
  int32_t m_kind;
  std::wstring m_link;
  ToastCallback m_callback = nullptr;
  int32_t m_callbackValue = 0;
  HWND m_disabledOwner = nullptr;
};

}  // namespace nim_comp
