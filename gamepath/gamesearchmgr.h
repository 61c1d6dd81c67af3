// The search manager: scans the machine-wide uninstall registry for the games of its list and
// for the game launchers, and reports every install folder it finds through a callback.
//
// Usage (what the program does):
//   CGameSearchMgr<Game> mgr(OnSearchEvent);
//   { std::lock_guard<std::recursive_mutex> g(mgr.Mutex()); mgr.Games() = GlobalGameList(); }
//   mgr.Start();   // the scan runs on its own thread and ends with SE_EXIT
//
// Thread-safety: the manager's game list is guarded by Mutex(). The callback runs on the search
// thread; for SE_GAME_FOUND and SE_LAUNCHER_FOUND with Mutex() held, for SE_SCAN_DONE and
// SE_EXIT without it. The manager must outlive the search thread (the program keeps it for the
// life of the process).
#pragma once
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Event types the search reports.
enum SearchEventType : uint32_t {
  SE_GAME_FOUND = 1,      // data: the record in the manager's list whose reg_loaclpath was set
  SE_EXIT = 4,            // data: null; the scan is over
  SE_SCAN_DONE = 5,       // data: null; every subkey of the uninstall key was visited
  SE_LAUNCHER_FOUND = 6,  // data: std::pair<std::wstring, std::wstring>* (folder, subkey name)
};

// The uninstall key the program scans (below HKEY_LOCAL_MACHINE).
extern const wchar_t kUninstallKey[];  // "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\"

// --- Registry reading used by the scan ---
// A text value of an open key: true only for REG_SZ or REG_EXPAND_SZ (expanded) that fits a
// buffer of MAX_PATH characters with its terminator; the text is cut at its first NUL.
bool ReadRegistryText(HKEY key, const wchar_t* value_name, std::wstring* text);
// The folder part of a "DisplayIcon" value: quotation marks around the path and the icon index
// after it are dropped, then the text up to the last "\" or "/" without trailing separators
// (a root such as "C:\" keeps its separator); empty when there is no separator.
std::wstring FolderOfIconPath(const std::wstring& icon);
// The first non-empty of "InstallLocation", "InstallSource" and the "DisplayIcon" folder;
// false when none gives a folder.
bool FindInstallFolder(HKEY subkey, std::wstring* folder);
// Whether a subkey name is one of the launchers "Steam", "Uplay", "Battle.net", "Origin",
// "Epic" (ASCII letters compared without case).
bool IsLauncherSubkey(const std::wstring& name);
// ASCII-case-insensitive equality.
bool EqualsNoCaseAscii(const std::wstring& a, const std::wstring& b);
// A hash that is equal for texts EqualsNoCaseAscii finds equal.
uint64_t NoCaseAsciiHash(const std::wstring& text);

template <typename T>
class CGameSearchMgr {
 public:
  using Callback = std::function<void(uint32_t type, void* data)>;

  explicit CGameSearchMgr(Callback callback) : m_callback(std::move(callback)) {}
  CGameSearchMgr(const CGameSearchMgr&) = delete;
  CGameSearchMgr& operator=(const CGameSearchMgr&) = delete;

  std::recursive_mutex& Mutex() { return m_mutex; }
  std::vector<T>& Games() { return m_games; }  // hold Mutex() while touching it

  // Waits this long after each subkey (0: no wait). A diagnostic knob that slows a scan down.
  void SetSubkeyDelay(DWORD ms) { m_subkey_delay_ms = ms; }

  // Runs Run() on a new, detached thread once that thread is running; returns true.
  bool Start() {
    std::promise<void> running;
    std::future<void> is_running = running.get_future();
    std::thread worker([this, running = std::move(running)]() mutable {
      running.set_value();
      Run();
    });
    is_running.wait();
    worker.detach();
    return true;
  }

  void Run() { SearchRegistry(kUninstallKey); }

  void Notify(uint32_t type, void* data) {
    if (m_callback) m_callback(type, data);
  }

  void SearchRegistry(const std::wstring& key_path) {
    HKEY uninstall = nullptr;
    // No view asked for: a 32-bit program sees the 32-bit view.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &uninstall) ==
        ERROR_SUCCESS) {
      DWORD subkeys = 0;
      DWORD longest = 0;
      if (RegQueryInfoKeyW(uninstall, nullptr, nullptr, nullptr, &subkeys, &longest, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        BuildNameIndex();
        std::vector<wchar_t> name(longest + 1);
        for (DWORD index = 0; index < subkeys; ++index) {
          VisitSubkey(uninstall, index, &name);
          if (m_subkey_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(m_subkey_delay_ms));
        }
        Notify(SE_SCAN_DONE, nullptr);
      }
      RegCloseKey(uninstall);
    }
    Notify(SE_EXIT, nullptr);
  }

 private:
  void VisitSubkey(HKEY uninstall, DWORD index, std::vector<wchar_t>* name_buffer) {
    DWORD length = static_cast<DWORD>(name_buffer->size());
    if (RegEnumKeyExW(uninstall, index, name_buffer->data(), &length, nullptr, nullptr, nullptr,
                      nullptr) != ERROR_SUCCESS) {
      return;
    }
    std::wstring name(name_buffer->data(), length);
    HKEY subkey = nullptr;
    if (RegOpenKeyExW(uninstall, name.c_str(), 0, KEY_READ, &subkey) != ERROR_SUCCESS) return;
    std::wstring display_name;
    if (ReadRegistryText(subkey, L"DisplayName", &display_name)) {
      std::lock_guard<std::recursive_mutex> guard(m_mutex);
      if (IsLauncherSubkey(name)) {
        std::pair<std::wstring, std::wstring> found;
        if (FindInstallFolder(subkey, &found.first)) {
          found.second = name;
          Notify(SE_LAUNCHER_FOUND, &found);
        }
      } else if (T* game = FirstGameNamed(display_name)) {
        // The first game of that name takes the folder; later ones would find no other.
        std::wstring folder;
        if (FindInstallFolder(subkey, &folder)) {
          game->reg_loaclpath = folder;
          Notify(SE_GAME_FOUND, game);
        }
      }
    }
    RegCloseKey(subkey);
  }

  // The games by their names without ASCII case (hash, then list position), so a subkey finds
  // its game without walking a list of many thousands. Built at the start of a scan.
  void BuildNameIndex() {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_name_index.clear();
    m_name_index.reserve(m_games.size());
    for (size_t i = 0; i < m_games.size(); ++i) {
      if (!m_games[i].reg_name.empty()) m_name_index.emplace_back(NoCaseAsciiHash(m_games[i].reg_name), i);
    }
    std::sort(m_name_index.begin(), m_name_index.end());
  }

  // The first game in list order whose name equals `name` without ASCII case; null for none or
  // an empty name (m_mutex held).
  T* FirstGameNamed(const std::wstring& name) {
    if (name.empty()) return nullptr;
    uint64_t hash = NoCaseAsciiHash(name);
    auto it = std::lower_bound(m_name_index.begin(), m_name_index.end(), std::make_pair(hash, size_t{0}));
    for (; it != m_name_index.end() && it->first == hash; ++it) {  // in list order
      if (it->second < m_games.size() && EqualsNoCaseAscii(m_games[it->second].reg_name, name)) {
        return &m_games[it->second];
      }
    }
    return nullptr;
  }

  std::recursive_mutex m_mutex;
  std::vector<T> m_games;
  std::vector<std::pair<uint64_t, size_t>> m_name_index;
  Callback m_callback;
  DWORD m_subkey_delay_ms = 0;
};
