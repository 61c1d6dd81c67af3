// What the main window's files share: its log file and the check of a kept popup pointer.
#pragma once
#include <algorithm>

#include "ui/window.h"

namespace mainframe {

inline constexpr wchar_t kUmain[] = L"log\\umain.log";

// A popup kept by pointer may have deleted itself on its final message (menus, dialogs): only a
// window the kit still lists is looked at.
inline bool LiveWindow(ui::Window* w) {
  if (!w) return false;
  const auto& all = ui::Window::AllWindows();
  if (std::find(all.begin(), all.end(), w) == all.end()) return false;
  return w->GetHWND() && IsWindow(w->GetHWND());
}

}  // namespace mainframe
