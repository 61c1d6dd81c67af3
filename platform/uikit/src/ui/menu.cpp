#include "ui/menu.h"

#include <algorithm>

namespace nim_comp {

bool CMenuWnd::Init(const std::wstring& skin_path, ui::UiPoint point) {
  skin_ = skin_path;
  auto weak = GetWeakFlag();
  if (!Create(owner_, L"NIM_DUILIB_MENU_WINDOW", WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, true)) return false;
  if (weak.expired()) return false;
  ui::UiRect work = ui::Screen::GetWorkArea();
  int w = GetWindowRect().GetWidth(), h = GetWindowRect().GetHeight();
  int x = std::min(point.x, work.right - w), y = point.y;
  if (y + h > work.bottom) y = point.y - h;  // above the point near the taskbar
  SetPos(ui::UiRect(x, std::max(work.top, y), x + w, std::max(work.top, y) + h), false, SWP_NOZORDER);
  ShowWindow(true, true);
  return true;
}

LRESULT CMenuWnd::HandleMessage(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_KILLFOCUS && !IsClosing()) Close(0);
  if (msg == WM_KEYDOWN && wp == VK_ESCAPE) Close(0);
  return WindowImplBase::HandleMessage(msg, wp, lp);
}

}  // namespace nim_comp
