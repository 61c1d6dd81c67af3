#include "base/toast.h"

#include <windows.h>

#include "base/logger.h"
#include "base/picture_fit.h"
#include "base/thread_id.h"
#include "ui/global_manager.h"
#include "base/outsidelinks.h"

namespace nim_comp {

Toast::Toast(int32_t kind) : m_kind(kind) {}

std::wstring Toast::GetSkinFile() {
  if (m_kind == 1) return L"advertise_wnd.xml";
  if (m_kind == 2) return L"advwnd.xml";
  return L"toast.xml";
}

void Toast::InitWindow() {
  auto weak = GetWeakFlag();
  GetRoot()->AttachBubbledEvent(ui::kEventClick, [this, weak](ui::EventArgs* a) {
    return weak.expired() ? true : OnClicked(a);
  });
  m_pContent = dynamic_cast<ui::RichEdit*>(FindControl(L"content"));
  m_pClose = FindControl(m_kind == 2 ? L"advertise_close" : L"close_btn");
}

int Toast::ShowMessage(const std::wstring& content, int32_t duration_ms, HWND owner) {
  auto* toast = new Toast(0);
  if (!toast->Create(owner, L"", 0xCE0000, WS_EX_TOPMOST, true)) return 0;  // deleted on failure
  if (toast->m_pContent) {
    toast->m_pContent->SetText(content);
    // The natural height at the control's width (scaled when the screen is not at 100 %).
    toast->EnsureLayout();
    int width = toast->m_pContent->GetFixedWidth() > 0 ? toast->m_pContent->GetFixedWidth()
                                                          : toast->m_pContent->GetPos().GetWidth();
    ui::UiSize need = toast->m_pContent->GetNaturalSize(width, 0);
    int h = need.cy;
    if (ui::GlobalManager::GetDpiScale() != 100 && !ui::GlobalManager::IsAdaptDpi())
      h = ui::MulDiv(h, ui::GlobalManager::GetDpiScale(), 100);
    toast->m_pContent->SetFixedHeight(h);
  }
  if (duration_ms > 0) {
    PostDelayedTask(THREAD_UI, toast->ToWeakCallback([toast] { toast->Close(IDOK); }), duration_ms);
  }
  toast->CenterWindow();
  toast->ShowWindow(true, true);
  return 1;
}

Toast* Toast::ShowAdvert(HWND owner, int32_t callback_value, ToastCallback callback, int32_t show_close,
                         int32_t kind, const std::wstring& picture, const std::wstring& link) {
  auto* toast = new Toast(kind);
  if (!toast->Create(owner, L"", 0xCE0000, WS_EX_TOOLWINDOW, true)) return nullptr;
  toast->SetAdvertImage(picture);
  toast->m_link = link;
  toast->CenterWindow();
  if (owner) ::EnableWindow(owner, FALSE);
  toast->ShowWindow(true, true);
  toast->m_callback = callback;
  toast->m_callbackValue = callback_value;
  toast->m_disabledOwner = owner;
  if (ui::Control* close = toast->FindControl(kind == 2 ? L"advertise_close" : L"close_btn"))
    close->SetVisible(show_close == 1);
  return toast;
}

void Toast::SetAdvertImage(const std::wstring& picture) {
  // The advert whole in the picture box of the skin, its proportions kept, centred.
  if (auto* b = dynamic_cast<ui::Button*>(FindControl(L"to_advertise"))) SetFittedBkImage(b, picture);
}

void Toast::OpenLink() {
  if (m_link.empty()) return;
  // The shell's "open" of the page runs on the Proto thread (it may take a while to start the
  // browser) with its own copy of the address: the toast closes right after the click. Only an
  // http or https address is ever handed over (OpenWebLinkNow refuses and logs anything else).
  const std::wstring url = m_link;
  if (!PostTask(THREAD_PROTO, [url] { OpenWebLinkNow(url, SW_HIDE); })) OpenWebLinkNow(url, SW_HIDE);
}

bool Toast::OnClicked(ui::EventArgs* args) {
  if (!args->pSender) return true;
  const std::wstring name = args->pSender->GetName();
  auto weak = GetWeakFlag();
  if (name == L"close_btn") {
    Close(IDCANCEL);
  } else if (name == L"advertise_close") {
    if (m_callback) m_callback(-1, m_kind);
    if (!weak.expired()) Close(IDCANCEL);
  } else if (name == L"to_advertise") {
    OpenLink();
    if (m_callback) m_callback(m_callbackValue, m_kind);
    if (!weak.expired()) Close(IDOK);
  }
  return true;
}

LRESULT Toast::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) Close(IDCANCEL);
      break;
    case WM_LBUTTONDBLCLK:
    case WM_NCLBUTTONDBLCLK:
      Close(IDCANCEL);
      break;
    case WM_MOUSEMOVE:
    case WM_NCMOUSEMOVE:
      if ((m_kind == 0 || m_kind == 1) && m_pClose && !m_pClose->IsVisibleSelf()) m_pClose->SetVisible(true);
      break;
    case WM_MOUSELEAVE:
    case WM_NCMOUSELEAVE: {
      POINT pt;
      ::GetCursorPos(&pt);
      ::ScreenToClient(GetHWND(), &pt);
      ui::UiRect inner = GetClientRect();
      inner.Deflate(ui::UiRect(1, 1, 1, 1));
      if (!inner.IsPointIn(ui::UiPoint{pt.x, pt.y}) && m_kind != 2 && m_pClose) m_pClose->SetVisible(false);
      break;
    }
    case WM_DESTROY:
      // The owner an advert held disabled takes input and the focus again.
      if (m_disabledOwner && ::IsWindow(m_disabledOwner)) {
        ::EnableWindow(m_disabledOwner, TRUE);
        ::SetFocus(m_disabledOwner);
      }
      break;
    default:
      break;
  }
  return WindowImplBase::HandleMessage(msg, wp, lp);
}

}  // namespace nim_comp
