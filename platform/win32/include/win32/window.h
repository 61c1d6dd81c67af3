// Windows, messages and the shell's window-facing calls, on the UI kit's windows.
//
// The Win32 layer has no window system of its own: a window handle (HWND) is a window of the UI
// kit (platform/uikit), which installs itself as the WindowSystem of the process when it starts.
// Every call below forwards to it; without a kit (a process that never made a window) the calls
// fail as Windows does for an invalid handle (ERROR_INVALID_WINDOW_HANDLE).
//
// Thread-safety: as on Windows, a window is used on the thread that created it (the UI thread).
// FindWindowW, ShowWindow and SetForegroundWindow may name a window of another process (see the
// kit's cross-process registry); the kit runs those on the owning process's UI thread.
#pragma once
#include <string>
#include <vector>
#include "win32/types.h"

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
typedef RECT* LPRECT;
struct POINT {
  LONG x;
  LONG y;
};
typedef POINT* LPPOINT;
struct SIZE {
  LONG cx;
  LONG cy;
};

// Window messages the kit delivers (values as on Windows).
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_SHOWWINDOW 0x0018
#define WM_SETCURSOR 0x0020
#define WM_GETMINMAXINFO 0x0024
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_SETICON 0x0080  // the kit keeps no window icons: handled as an unknown message
#define ICON_SMALL 0
#define ICON_BIG 1
#define WM_NCDESTROY 0x0082
#define WM_NCCALCSIZE 0x0083
#define WM_NCHITTEST 0x0084
#define WM_NCPAINT 0x0085
#define WM_NCACTIVATE 0x0086
#define WM_NCMOUSEMOVE 0x00A0
#define WM_NCLBUTTONDOWN 0x00A1
#define WM_NCLBUTTONUP 0x00A2
#define WM_NCLBUTTONDBLCLK 0x00A3
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MOUSEWHEEL 0x020A
#define WM_MOUSEHOVER 0x02A1
#define WM_NCMOUSELEAVE 0x02A2
#define WM_MOUSELEAVE 0x02A3
#define WM_DPICHANGED 0x02E0
#define WM_USER 0x0400

#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#define HTLEFT 10
#define HTRIGHT 11
#define HTTOP 12
#define HTTOPLEFT 13
#define HTTOPRIGHT 14
#define HTBOTTOM 15
#define HTBOTTOMLEFT 16
#define HTBOTTOMRIGHT 17

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9

#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

#define WA_INACTIVE 0
#define WA_ACTIVE 1

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_ESCAPE 0x1B
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_DELETE 0x2E

#define MK_LBUTTON 0x0001

#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_LAYERED 0x00080000L

#define SPI_GETWORKAREA 0x0030

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_YESNO 0x00000004L
#define MB_ICONERROR 0x00000010L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONINFORMATION 0x00000040L
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

#define TME_LEAVE 0x00000002
#define TME_HOVER 0x00000001
struct TRACKMOUSEEVENT {
  DWORD cbSize;
  DWORD dwFlags;
  HWND hwndTrack;
  DWORD dwHoverTime;
};

#define IMAGE_ICON 1
#define LR_DEFAULTSIZE 0x00000040
#define LR_LOADFROMFILE 0x00000010
typedef struct HICON__* HICON;
typedef struct HCURSOR__* HCURSOR;

#ifndef LOWORD
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#endif
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)((WORD)(l) | ((DWORD)(WORD)(h) << 16)))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)((WORD)(l) | ((DWORD)(WORD)(h) << 16)))
#define GET_WHEEL_DELTA_WPARAM(wp) ((short)HIWORD(wp))
#define WHEEL_DELTA 120

namespace win32 {

// What the UI kit provides to the calls below. Installed once by the kit (SetWindowSystem).
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual bool IsWindow(HWND hwnd) = 0;
  virtual bool ShowWindow(HWND hwnd, int cmd) = 0;  // returns whether it was visible before
  virtual bool IsVisible(HWND hwnd) = 0;
  virtual bool IsIconic(HWND hwnd) = 0;
  virtual bool IsEnabled(HWND hwnd) = 0;
  virtual bool Enable(HWND hwnd, bool enable) = 0;  // returns whether it was disabled before
  virtual HWND SetFocus(HWND hwnd) = 0;
  virtual HWND GetFocus() = 0;
  virtual HWND GetActive() = 0;
  virtual HWND SetActive(HWND hwnd) = 0;
  virtual HWND GetForeground() = 0;
  virtual bool SetForeground(HWND hwnd) = 0;
  virtual bool GetWindowRect(HWND hwnd, RECT* rc) = 0;
  virtual bool GetClientRect(HWND hwnd, RECT* rc) = 0;
  virtual bool SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) = 0;
  virtual bool ScreenToClient(HWND hwnd, POINT* pt) = 0;
  virtual bool ClientToScreen(HWND hwnd, POINT* pt) = 0;
  virtual bool GetCursorPos(POINT* pt) = 0;
  virtual bool GetWorkArea(RECT* rc) = 0;
  virtual int GetSystemMetrics(int index) = 0;
  virtual LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) = 0;
  virtual bool PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) = 0;
  virtual void PostQuitMessage(int code) = 0;
  virtual bool DestroyWindow(HWND hwnd) = 0;
  virtual HWND GetParent(HWND hwnd) = 0;
  virtual LONG_PTR GetWindowLong(HWND hwnd, int index) = 0;
  virtual LONG_PTR SetWindowLong(HWND hwnd, int index, LONG_PTR value) = 0;
  virtual bool SetWindowText(HWND hwnd, const std::wstring& text) = 0;
  virtual std::wstring GetWindowText(HWND hwnd) = 0;
  virtual std::wstring GetClassName(HWND hwnd) = 0;
  virtual HWND FindWindow(const wchar_t* cls, const wchar_t* title) = 0;
  virtual bool TrackMouseEvent(TRACKMOUSEEVENT* tme) = 0;
  virtual int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                         UINT type) = 0;
};

void SetWindowSystem(WindowSystem* system);  // the kit, at its start; null removes it
WindowSystem* GetWindowSystem();

}  // namespace win32

BOOL IsWindow(HWND hWnd);                              // a live kit window
BOOL ShowWindow(HWND hWnd, int nCmdShow);              // shows, hides, minimises, restores
BOOL IsWindowVisible(HWND hWnd);
BOOL IsIconic(HWND hWnd);                              // minimised
BOOL IsWindowEnabled(HWND hWnd);
BOOL EnableWindow(HWND hWnd, BOOL bEnable);            // disabled windows take no input
HWND SetFocus(HWND hWnd);                              // kit keyboard focus
HWND GetFocus();
HWND SetActiveWindow(HWND hWnd);
HWND GetActiveWindow();
HWND GetForegroundWindow();
BOOL SetForegroundWindow(HWND hWnd);                   // activates; across processes via the kit
BOOL BringWindowToTop(HWND hWnd);
void SwitchToThisWindow(HWND hWnd, BOOL fUnknown);
BOOL AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL fAttach);  // one UI thread: no-op
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);          // screen coordinates
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint);
BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint);
BOOL GetCursorPos(LPPOINT lpPoint);                    // last pointer position the kit saw
BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni);
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);  // joins the UI FIFO
void PostQuitMessage(int nExitCode);                   // ends the UI thread's loop(s)
BOOL DestroyWindow(HWND hWnd);
HWND GetParent(HWND hWnd);
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG GetWindowLongW(HWND hWnd, int nIndex);
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);  // this process, then the others
BOOL TrackMouseEvent(TRACKMOUSEEVENT* lpEventTrack);
BOOL UpdateWindow(HWND hWnd);
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);  // kit dialog
HICON LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
BOOL DestroyIcon(HICON hIcon);
// SetProcessDPIAware: exported by the layer's "user32"; makes the kit read the display's scale.
BOOL SetProcessDPIAware();

namespace win32 {
bool ProcessIsDpiAware();  // SetProcessDPIAware was called
}

// --- the notification area (tray). Icons are kept per process; the GTK backend shows them
// where a tray exists. A click arrives as the icon's callback message to its window with the
// mouse message in lParam (WM_LBUTTONUP, WM_RBUTTONUP, WM_LBUTTONDBLCLK).
#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
};
BOOL Shell_NotifyIconW(DWORD dwMessage, NOTIFYICONDATAW* lpData);

namespace win32 {
struct TrayIconRecord {
  HWND hwnd;
  UINT id;
  UINT callback_message;
  std::wstring tip;
};
std::vector<TrayIconRecord> TrayIcons();  // the icons this process shows now
// Called after every successful change of the icons (the GTK backend shows them); any thread.
void SetTrayObserver(void (*observer)());
}  // namespace win32
