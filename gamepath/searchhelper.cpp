#include "searchhelper.h"

#include <unistd.h>

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "game.h"
#include "gamesearchmgr.h"

const wchar_t kCloseEventName[] = L"kestrun_close_event";

namespace {

// Ends the process with code 0 without running exit handlers, once every queued save is in the
// file; the file is consistent because every rewrite holds GamePathFileLock() until its rename
// is done, and none starts after this one.
[[noreturn]] void EndProcess() {
  FlushGamePathSavesAndHold();
  _exit(0);
}

// Milliseconds to wait after each subkey; from the environment, for slowing a scan down.
DWORD SubkeyDelayFromEnvironment() {
  const char* text = getenv("KESTRUN_ORRIKEL_SUBKEY_DELAY_MS");
  return text ? static_cast<DWORD>(strtoul(text, nullptr, 10)) : 0;
}

}  // namespace

LauncherMap& GlobalLauncherMap() {
  static auto* map = new LauncherMap;
  return *map;
}

void OnSearchEvent(uint32_t type, void* data) {
  switch (type) {
    case SE_GAME_FOUND:
      // Queued: a scan that finds thousands of games writes the file a few times, not once per
      // find; the queue reaches the file before the process ends, whichever way it ends.
      if (data) QueueGamePathSave(*static_cast<Game*>(data));
      break;
    case SE_EXIT:
      EndProcess();
    case SE_SCAN_DONE: {
      const LauncherMap& launchers = GlobalLauncherMap();
      for (Game& game : GlobalGameList()) {
        auto it = launchers.find(game.game_plate);
        if (it == launchers.end()) continue;
        game.reg_loaclpath = it->second;
        QueueGamePathSave(game);
      }
      break;
    }
    case SE_LAUNCHER_FOUND:
      if (data) {
        auto* found = static_cast<std::pair<std::wstring, std::wstring>*>(data);
        GlobalLauncherMap().emplace(found->second, found->first);  // the first folder stays
      }
      break;
    default:
      break;
  }
}

void CloseEventWatcher(void* close_event) {
  if (WaitForSingleObject(static_cast<HANDLE>(close_event), INFINITE) == WAIT_OBJECT_0) {
    EndProcess();
  }
}

int SearchHelperMain() {
  if (!win32::TestAndSetSharedSectionFlag("Shared")) return 0;  // another Orrikel runs

  HANDLE close_event = CreateEventW(nullptr, FALSE, FALSE, kCloseEventName);
  if (close_event) {
    try {
      std::thread(CloseEventWatcher, close_event).detach();
    } catch (const std::system_error&) {
      // No watcher: the program runs on and ends when the scan is over.
    }
  }

  auto manager = std::make_unique<CGameSearchMgr<Game>>(OnSearchEvent);
  manager->SetSubkeyDelay(SubkeyDelayFromEnvironment());
  if (!LoadGamePathList()) return 0;
  {
    std::lock_guard<std::recursive_mutex> guard(manager->Mutex());
    manager->Games() = GlobalGameList();
  }
  manager->Start();
  manager.release();  // lives as long as the process; the search thread ends it

  // Blocked for good: the process ends through SE_EXIT or the close event.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    if (!never || WaitForSingleObject(never, INFINITE) != WAIT_OBJECT_0) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
}
