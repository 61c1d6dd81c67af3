// Orrikel's program: start, the search events and how the process ends.
//
// SearchHelperMain runs once per process: at most one Orrikel runs at a time (the flag of the
// "Shared" section); the named event "kestrun_close_event" ends it at any moment; otherwise it
// loads "game_path.json", scans the uninstall registry on the search thread, rewrites the file
// for every install folder found and ends with exit code 0 when the scan is over.
#pragma once
#include <cstdint>
#include <map>
#include <string>

// Name of the event any process can set to end a running Orrikel.
extern const wchar_t kCloseEventName[];  // "kestrun_close_event"

// Launcher subkey name (exact spelling) -> its install folder; the first folder found stays.
using LauncherMap = std::map<std::wstring, std::wstring>;
LauncherMap& GlobalLauncherMap();

// The search callback: saves found games, records launchers, applies launcher folders to the
// games that name them after the scan, and ends the process (exit code 0) on SE_EXIT.
void OnSearchEvent(uint32_t type, void* data);

// The watcher thread's body: waits for the close event, then ends the process with code 0
// (never in the middle of a rewrite of the game list file).
void CloseEventWatcher(void* close_event);

// The program; returns 0 on every path that returns (the scan's end terminates the process).
int SearchHelperMain();
