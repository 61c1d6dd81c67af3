#include "win32/window.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>

#include "win32/error.h"
#include "win32/process.h"

namespace win32 {
namespace {
std::atomic<WindowSystem*> g_system{nullptr};
std::atomic<bool> g_dpi_aware{false};

WindowSystem* Sys(HWND hwnd) {
  WindowSystem* s = g_system.load();
  if (!s || (hwnd && !s->IsWindow(hwnd))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return s;
}
}  // namespace

void SetWindowSystem(WindowSystem* system) { g_system = system; }
WindowSystem* GetWindowSystem() { return g_system.load(); }
bool ProcessIsDpiAware() { return g_dpi_aware.load(); }

}  // namespace win32

using win32::Sys;

BOOL IsWindow(HWND hWnd) { return hWnd && Sys(hWnd) != nullptr; }
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  auto* s = Sys(hWnd);
  return s && hWnd ? s->ShowWindow(hWnd, nCmdShow) : FALSE;
}
BOOL IsWindowVisible(HWND hWnd) {
  auto* s = Sys(hWnd);
  return s && hWnd && s->IsVisible(hWnd);
}
BOOL IsIconic(HWND hWnd) {
  auto* s = Sys(hWnd);
  return s && hWnd && s->IsIconic(hWnd);
}
BOOL IsWindowEnabled(HWND hWnd) {
  auto* s = Sys(hWnd);
  return s && hWnd && s->IsEnabled(hWnd);
}
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  auto* s = Sys(hWnd);
  return s && hWnd ? s->Enable(hWnd, bEnable != FALSE) : FALSE;
}
HWND SetFocus(HWND hWnd) {
  auto* s = Sys(hWnd);
  return s ? s->SetFocus(hWnd) : nullptr;
}
HWND GetFocus() {
  auto* s = Sys(nullptr);
  return s ? s->GetFocus() : nullptr;
}
HWND SetActiveWindow(HWND hWnd) {
  auto* s = Sys(hWnd);
  return s ? s->SetActive(hWnd) : nullptr;  // null: the active window is deactivated
}
HWND GetActiveWindow() {
  auto* s = Sys(nullptr);
  return s ? s->GetActive() : nullptr;
}
HWND GetForegroundWindow() {
  auto* s = Sys(nullptr);
  return s ? s->GetForeground() : nullptr;
}
BOOL SetForegroundWindow(HWND hWnd) {
  auto* s = win32::GetWindowSystem();
  if (!s || !hWnd) return FALSE;
  return s->SetForeground(hWnd);  // the kit also accepts another process's window here
}
BOOL BringWindowToTop(HWND hWnd) {
  auto* s = Sys(hWnd);
  return s && hWnd ? s->SetWindowPos(hWnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE) : FALSE;
}
void SwitchToThisWindow(HWND hWnd, BOOL) {
  if (auto* s = win32::GetWindowSystem()) s->SetForeground(hWnd);
}
BOOL AttachThreadInput(DWORD, DWORD, BOOL) { return TRUE; }
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
  if (!IsWindow(hWnd)) return 0;
  if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
  return 1;
}
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  auto* s = Sys(hWnd);
  return s && hWnd && lpRect && s->GetWindowRect(hWnd, lpRect);
}
BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  auto* s = Sys(hWnd);
  return s && hWnd && lpRect && s->GetClientRect(hWnd, lpRect);
}
BOOL SetWindowPos(HWND hWnd, HWND after, int X, int Y, int cx, int cy, UINT uFlags) {
  auto* s = Sys(hWnd);
  return s && hWnd && s->SetWindowPos(hWnd, after, X, Y, cx, cy, uFlags);
}
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}
BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
  auto* s = Sys(hWnd);
  return s && hWnd && lpPoint && s->ScreenToClient(hWnd, lpPoint);
}
BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
  auto* s = Sys(hWnd);
  return s && hWnd && lpPoint && s->ClientToScreen(hWnd, lpPoint);
}
BOOL GetCursorPos(LPPOINT lpPoint) {
  auto* s = Sys(nullptr);
  if (!lpPoint) return FALSE;
  if (!s) {
    lpPoint->x = lpPoint->y = 0;
    return TRUE;
  }
  return s->GetCursorPos(lpPoint);
}
BOOL SystemParametersInfoW(UINT uiAction, UINT, void* pvParam, UINT) {
  if (uiAction != SPI_GETWORKAREA || !pvParam) return FALSE;
  RECT* rc = static_cast<RECT*>(pvParam);
  auto* s = win32::GetWindowSystem();
  if (s) return s->GetWorkArea(rc);
  *rc = RECT{0, 0, 1920, 1040};
  return TRUE;
}
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto* s = Sys(hWnd);
  return s && hWnd ? s->SendMessage(hWnd, Msg, wParam, lParam) : 0;
}
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto* s = Sys(hWnd);
  return s && hWnd && s->PostMessage(hWnd, Msg, wParam, lParam);
}
void PostQuitMessage(int nExitCode) {
  if (auto* s = win32::GetWindowSystem()) s->PostQuitMessage(nExitCode);
}
BOOL DestroyWindow(HWND hWnd) {
  auto* s = Sys(hWnd);
  return s && hWnd && s->DestroyWindow(hWnd);
}
HWND GetParent(HWND hWnd) {
  auto* s = Sys(hWnd);
  return s && hWnd ? s->GetParent(hWnd) : nullptr;
}
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  auto* s = Sys(hWnd);
  return s && hWnd ? s->GetWindowLong(hWnd, nIndex) : 0;
}
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR v) {
  auto* s = Sys(hWnd);
  return s && hWnd ? s->SetWindowLong(hWnd, nIndex, v) : 0;
}
LONG GetWindowLongW(HWND hWnd, int nIndex) { return (LONG)GetWindowLongPtrW(hWnd, nIndex); }
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  auto* s = Sys(hWnd);
  return s && hWnd && s->SetWindowText(hWnd, lpString ? lpString : L"");
}
static int CopyOut(const std::wstring& text, LPWSTR buf, int max) {
  if (!buf || max <= 0) return 0;
  int n = (int)text.size() < max - 1 ? (int)text.size() : max - 1;
  wmemcpy(buf, text.data(), n);
  buf[n] = 0;
  return n;
}
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  auto* s = Sys(hWnd);
  return s && hWnd ? CopyOut(s->GetWindowText(hWnd), lpString, nMaxCount) : 0;
}
int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
  auto* s = Sys(hWnd);
  return s && hWnd ? CopyOut(s->GetClassName(hWnd), lpClassName, nMaxCount) : 0;
}
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  auto* s = win32::GetWindowSystem();
  return s ? s->FindWindow(lpClassName, lpWindowName) : nullptr;
}
BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme) {
  auto* s = Sys(tme ? tme->hwndTrack : nullptr);
  return s && tme && s->TrackMouseEvent(tme);
}
BOOL UpdateWindow(HWND hWnd) { return IsWindow(hWnd); }
BOOL InvalidateRect(HWND hWnd, const RECT*, BOOL) {
  auto* s = Sys(hWnd);
  return s && hWnd ? s->PostMessage(hWnd, WM_PAINT, 0, 0) : FALSE;
}
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  auto* s = win32::GetWindowSystem();
  if (!s) return IDOK;  // no kit: nothing to show, as a service process would see it
  return s->MessageBox(hWnd, lpText ? lpText : L"", lpCaption ? lpCaption : L"", uType);
}
namespace {
struct IconRecord {
  int marker;
};
}  // namespace
HICON LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int, int, UINT) {
  if (type != IMAGE_ICON) return nullptr;
  (void)name;
  return reinterpret_cast<HICON>(new IconRecord{1});
}
BOOL DestroyIcon(HICON hIcon) {
  delete reinterpret_cast<IconRecord*>(hIcon);
  return TRUE;
}
BOOL SetProcessDPIAware() {
  win32::g_dpi_aware = true;
  return TRUE;
}

namespace {
std::mutex g_tray_mu;
std::vector<win32::TrayIconRecord> g_tray;
void (*g_tray_observer)() = nullptr;

BOOL ChangeTray(DWORD dwMessage, NOTIFYICONDATAW* d);
}  // namespace

BOOL Shell_NotifyIconW(DWORD dwMessage, NOTIFYICONDATAW* d) {
  BOOL ok = ChangeTray(dwMessage, d);
  void (*observer)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_tray_mu);
    observer = g_tray_observer;
  }
  if (ok && observer) observer();  // outside the lock: the observer reads TrayIcons()
  return ok;
}

namespace {
BOOL ChangeTray(DWORD dwMessage, NOTIFYICONDATAW* d) {
  if (!d) return FALSE;
  std::lock_guard<std::mutex> lock(g_tray_mu);
  auto it = std::find_if(g_tray.begin(), g_tray.end(),
                         [d](const win32::TrayIconRecord& r) { return r.hwnd == d->hWnd && r.id == d->uID; });
  switch (dwMessage) {
    case NIM_ADD:
      if (it != g_tray.end()) return FALSE;
      g_tray.push_back({d->hWnd, d->uID, (d->uFlags & NIF_MESSAGE) ? d->uCallbackMessage : 0,
                        (d->uFlags & NIF_TIP) ? std::wstring(d->szTip) : L""});
      return TRUE;
    case NIM_MODIFY:
      if (it == g_tray.end()) return FALSE;
      if (d->uFlags & NIF_MESSAGE) it->callback_message = d->uCallbackMessage;
      if (d->uFlags & NIF_TIP) it->tip = d->szTip;
      return TRUE;
    case NIM_DELETE:
      if (it == g_tray.end()) return FALSE;
      g_tray.erase(it);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

namespace win32 {
void SetTrayObserver(void (*observer)()) {
  std::lock_guard<std::mutex> lock(g_tray_mu);
  g_tray_observer = observer;
}

std::vector<TrayIconRecord> TrayIcons() {
  std::lock_guard<std::mutex> lock(g_tray_mu);
  return g_tray;
}
}  // namespace win32
