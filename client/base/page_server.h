// Ending the helper programs a client process started, at its exit.
//
// The local page server ("Haldrum.exe") is started by the main window (and ends by itself when
// its client is gone); at exit the client ends the ones it started. Only processes below this one in the process tree (its
// children, their children ...) whose executable name is exactly the given name (letter case
// counts) are ended: a second instance that quits at start must not end the page server of the
// instance that keeps running.
//
// Thread-safety: any thread; keeps no state.
#pragma once
#include <string>

// Returns how many processes were ended.
int EndOwnProcessesNamed(const std::wstring& exeName);
