#include "base/toast.h"

#include <windows.h>

#include "base/logger.h"
#include "base/thread_id.h"
#include "ui/global_manager.h"

namespace nim_comp {

namespace {

void ShellOpen(const std::wstring& url);
Toast::LinkOpener g_opener = nullptr;

// Only a parsed http or https address is opened; anything else (a file, a program, another
// scheme) is logged and left alone.
bool IsWebAddress(const std::wstring& url) {
  std::wstring lower;
  for (wchar_t c : url) lower += (c >= L'A' && c <= L'Z') ? (wchar_t)(c + 32) : c;
  const wchar_t* schemes[] = {L"http://", L"https://"};
  for (const wchar_t* s : schemes) {
    size_t n = wcslen(s);
    if (lower.compare(0, n, s) == 0 && lower.size() > n && lower[n] != L'/' && lower.find_first_of(L" \t\r\n\"") == std::wstring::npos)
      return true;
  }
  return false;
}

}  // namespace

void Toast::SetLinkOpenerForTest(LinkOpener opener) { g_opener = opener; }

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
  if (auto* b = dynamic_cast<ui::Button*>(FindControl(L"to_advertise"))) b->SetBkImage(picture);
}

void Toast::OpenLink() {
  if (m_link.empty()) return;
  if (!IsWebAddress(m_link)) {
    KLOG_WARN(L"log\\umain.log") << L"Toast: advert link not opened (not a web address): " << m_link;
    return;
  }
  if (g_opener) g_opener(m_link);
  else ShellOpen(m_link);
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

namespace {
void ShellOpen(const std::wstring& url) {
  // The shell's "open" of a web page is recorded, not performed (no outside network here).
  KLOG_INFO(L"log\\umain.log") << L"Toast: open " << url;
}
}  // namespace

}  // namespace nim_comp
