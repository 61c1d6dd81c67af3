// Top-level windows across the processes of one simulated machine (internal to the kit). Only
// processes whose environment names the machine root ($KESTRUN_PLATFORM_ROOT) take part.
//
// Every process lists its top-level windows under the machine root's ".kernel/windows/": one
// file per window, "<pid>-<handle in hex>.win", holding the process's start time, the window's
// class name and its title (rewritten when the title changes, removed when the window dies),
// and serves calls on its windows on a socket of the abstract namespace named by that folder and
// its process id (only processes of the same user are served); the calls run on its
// UI thread. The folder and its files are the user's alone (0700, 0600). A caller sends its call
// only to that very process of its own account, as the socket's listener (SO_PEERCRED): a
// stranger bound at the name first gets nothing, and the call fails as one the owner did not
// answer. FindWindowW in another process reads the files (a process that no longer runs, or
// whose id was reused, has its files removed) and hands out a local handle for the other
// process's window; ShowWindow, IsWindowVisible, IsIconic, SetForegroundWindow and the text
// calls on such a handle ask the owner. A call the owner does not answer within the time-out
// ($KESTRUN_WINDOW_CALL_TIMEOUT_MS, default 1000) fails (a stopped process, a busy UI thread).
//
// Thread-safety: Publish and Unpublish on the UI thread; the rest on any thread.
#pragma once
#include <windows.h>

#include <string>

namespace ui {
class Window;

namespace remote {

void Publish(Window* w);   // a top-level window was created or retitled
void Unpublish(HWND own);  // it is being destroyed

bool IsForeign(HWND h);  // a handle FindForeign handed out
HWND FindForeign(const wchar_t* cls, const wchar_t* title);
bool ForeignAlive(HWND h);  // its process still runs and listed the window
bool ForeignShow(HWND h, int cmd);
bool ForeignIsVisible(HWND h);
bool ForeignIsIconic(HWND h);
bool ForeignSetForeground(HWND h);
std::wstring ForeignText(HWND h);
std::wstring ForeignClass(HWND h);

}  // namespace remote
}  // namespace ui
