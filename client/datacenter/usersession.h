// UserSession: the data center's block of the signed-in user's and the running client's lists
// and reply records, and the data root below which every local data file lives.
//
// Thread rules: the members written by the engine's threads and read by the windows (line
// groups, network figures, monitor texts, news and adverts, information list, sample map,
// line records and the game-to-server map, the game lists and free-game ids) are guarded by
// m_lock; writers store under it before they post the event that tells THREAD_UI to read,
// and readers hold it while they read (or take a copy). The data root is computed once and
// then only read.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datacenter/engineinterface.h"
#include "datacenter/protodef.h"
#include "datacenter/shareddef.h"

// The values of the update server's build-number document.
struct BuildNumberInfo {
  std::string base_game_lib_url;
  std::string base_remote_url;
  std::string base_pic_url;      // the engine's second base URL
  std::string web_base_url;      // base of the service's web pages
  std::string web_base_url2;
  std::wstring gamelib_version;
  std::wstring gamelib_version2;
  std::wstring app_version;
  std::string web_customer_service_url;
  std::string feedback_url;
  std::vector<std::string> layouts;  // file names (UTF-8)
  // Labels as (Chinese name, English name) pairs.
  std::vector<std::pair<std::wstring, std::string>> acc_game_labels;
  std::vector<std::pair<std::wstring, std::string>> host_acc_game_labels;
  std::wstring apiurl_region0;
  std::vector<std::wstring> apiurls_region1;  // candidates of the API host choice
};

// One province of the layout document.
struct ProvinceInfo {
  std::wstring key;        // province code as written in the file
  std::wstring name;       // display name
  int32_t area = 0;        // 1..8: the first area whose filter names it; 0 none
  int32_t municipality = 0;
};

struct HotSearchEntry {
  int32_t gameId = 0;
  int32_t v1 = 0;
  std::wstring title;
  std::string s0;
  std::string s1;
};

struct HotSearchBlock {
  int32_t code = 0;
  std::wstring msg;
  std::vector<HotSearchEntry> entries;
};

struct AreaAverage {
  int32_t v0 = 0;
  int32_t v4 = 0;
  int32_t value = 0;     // the area's average delay
  int32_t v12 = 0;
  int32_t v16 = 0;
  std::string name;
};

class UserSession {
 public:
  // Caps of the lists that only grow: the oldest entry leaves when a new one would pass them.
  static constexpr size_t kMaxGroupLines = 512;
  static constexpr size_t kMaxMonitorTexts = 2000;
  static constexpr size_t kMaxInfoRecords = 256;

  // The data root, ending with a backslash: the program folder when a probe file can be
  // created there, else a per-user folder; makes it, its four sub-folders and the program's
  // data folder private to the user (win32::MakeFolderPrivate). Computed once.
  std::wstring GetDataRoot();
  // The probe itself, for a given program folder (ending with a backslash).
  static std::wstring ProbeDataRoot(const std::wstring& programFolder);

  // Copies the game into out (game list two wins over game list one); true when found.
  bool FindGame(int32_t gameId, GameInfo& out);
  // Appends every game whose title or alias contains text (case-insensitive); out not cleared.
  void SearchGames(std::vector<GameInfo>& out, std::wstring text);
  // The stored line group of (game, server), or null. Hold m_lock while using the pointer.
  GameLineGroup* FindGroupLine(int32_t gameId, int32_t serverId);
  // Copies the line record of the game's last server (game-to-server map; missing or negative
  // counts as 0) into out; false when there is none.
  bool FindLineRecord(int32_t gameId, LineRecord& out);
  void SetLineRecord(int32_t gameId, int32_t serverId, int32_t nodeId, std::wstring text,
                     std::wstring nodeName, int32_t flag);
  // Replaces the free-game ids by the comma-separated ids of text (nothing when none), then
  // MarkFreeGames. THREAD_UI.
  void SetFreeGames(std::string text);
  // Sets is_free on the listed games and posts event 14. THREAD_UI.
  void MarkFreeGames();
  // Removes repeated ids from the user recent games (first occurrence and order kept).
  std::list<int32_t>& UniqueRecentGames();

  // Bound games of the signed-in account ("bind_game_%d.dat").
  void SaveBindGames();   // at exit, THREAD_ENGIN; reads the file first when it was not read yet
  void LoadBindGames();   // after a login, THREAD_UI
  // The bound-games file of `number` (nothing for 0 or a missing file; one empty record for an
  // oversized file, which is deleted).
  static void ReadBindGamesFile(int32_t number, std::vector<LineRecord>& records,
                                std::map<int32_t, int32_t>& gameToServer);

  // Copies of the seven network figures.
  void GetNetFigures(int32_t out[7]);

  mutable std::recursive_mutex m_lock;

  std::vector<int32_t> m_freeGameIds;
  std::string m_broadcastList;
  std::string m_readState;
  std::string m_announcement;
  int32_t m_startFlags[4] = {0, 0, 0, 0};   // -noupdate, -installreport, -uninstallreport, -test
  STGeoIP m_geoIP;
  BuildNumberInfo m_buildNumber;
  STStartAccInfo m_startAccInfo;
  STUpdateToken m_updateToken;
  STGameCategoryList m_gameCategory;
  std::vector<std::wstring> m_areaList;
  std::wstring m_dataRoot;
  std::string m_gameLibBaseUrl;            // base_remote_url of the game list document
  std::vector<ProvinceInfo> m_provinces;   // the user's province first
  std::string m_gameListText1;            // label of the first game list tab
  std::vector<GameInfo> m_gameList1;
  std::string m_gameListText2;
  std::vector<GameInfo> m_gameList2;
  std::list<GameLineGroup> m_groupLines;
  std::list<int32_t> m_recentGames;
  std::list<int32_t> m_userRecentGames;
  std::set<std::string> m_serverModes;  // "<game>_<area>" keys, byte order
  // Whether the search history and the server-mode keys were read from their files (under
  // m_lock): a change made before the start-up load reads the file first, so that writing the
  // list back never drops what was stored.
  bool m_recentGamesLoaded = false;
  bool m_serverModesLoaded = false;
  std::list<std::string> m_monitorTexts;
  std::list<EngineInfoRecord> m_infoList;
  std::vector<std::wstring> m_conflictProcesses;
  STBindGames m_bindGames;
  EngineNewsBlock m_news;
  EngineAdvertBlock m_adverts[4];   // advert, window advert, client advert, after-login header
  HotSearchBlock m_hotSearch;
  int32_t m_netFigures[7] = {0, 0, 0, 1, 0, 0, 0};
  STExpiredTime m_expiredTime;
  std::string m_systemVersion;
  STToolSetting m_toolSetting;
  EngineSampleMap m_sampleMap;
  std::vector<AreaAverage> m_areaAverages;
  std::vector<LineRecord> m_lineRecords;
  std::map<int32_t, int32_t> m_gameToServer;
  int32_t m_bindGamesOwner = 0;  // the account whose lines m_lineRecords holds
  int32_t m_bindGamesRead = 0;   // the account whose file LoadBindGames read into them

 private:
  std::mutex m_rootLock;
};
