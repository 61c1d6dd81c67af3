// The registry of the process's kit windows (internal): handles, creation order, the loop of
// each window, activation and the fake-modal holds. Shared by the window (window*.cpp) and the
// Win32 window calls the kit answers (window_system.cpp). UI thread only.
#pragma once
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nbase/message_loop.h"
#include "ui/ui_types.h"

namespace ui {

class Window;

namespace detail {

struct Registry {
  std::map<HWND, Window*> windows;
  std::vector<HWND> order;
  uintptr_t next = 0x10000;
  HWND active = nullptr;
  HWND foreground = nullptr;
  UiPoint cursor;
  std::map<HWND, std::shared_ptr<nbase::MessageLoopProxy>> loops;
  // Fake-modal windows: the window each one disabled, and how many of them hold a window
  // disabled (a window under two of them takes input again only when both have ended).
  std::map<HWND, HWND> fake_parent;
  std::map<HWND, int> fake_holds;
};

Registry& R();  // the process's one registry, never destroyed

// SetActiveWindow's work: the old active window is deactivated (WM_NCACTIVATE, WM_ACTIVATE,
// WM_KILLFOCUS), the new one activated and raised; returns the old one.
HWND SetActive(HWND h);

// The file KESTRUN_UI_SNAPSHOT_DIR asks for (numbered in the order asked), or "" when unset.
std::string SnapshotPathIfAsked(Window* w, const char* when);

}  // namespace detail
}  // namespace ui
