// CLogicHelper: the client's service API requests. Only the operations the data center and
// the engine bridge call are here so far.
#pragma once
#include <cstdint>
#include <string>

class CDataCenter;
struct STGameDownUrl;

class CLogicHelper {
 public:
  // True when a GET of baseUrl + "tools/system_time" completes within timeoutMs and the
  // reply contains "time" (case-insensitive). The peer and its host name are verified
  // against the system trust store, or against caFile when given.
  static bool ProbeApiHost(const std::wstring& baseUrl);
  // The CA file for the service's TLS peers ("" = system trust store) and the probe time-out.
  static void SetCaFile(const std::string& path);
  static std::string GetCaFile();
  static void SetProbeTimeoutMs(long ms);

  // Game-id lists of the data folder, newest first: the search history ("recent_game.dat") and
  // the signed-in user's played games ("recent_game_%d.dat"). Files hold the ids joined by ","
  // (a single space for none); blank or non-numeric pieces are skipped when read. The session's
  // lists are used under its lock.
  static void AddRecentGame(int32_t gameId);        // no change when already listed
  static void ClearRecentGames();
  static void LoadRecentGames();                    // appends the file's ids
  static void LoadUserRecentGames();                // appends unlisted ids; nothing for user 0
  static void AddUserRecentGame(int32_t gameId);    // moves or inserts it at the front
  static int SaveUserRecentGames(int32_t gameId);   // removes it; the number of ids left

  // Server-mode keys "<game>_<area>" in the session's set and "game_svr_mode2.dat".
  static void SetGameSvrMode(int32_t gameId, int32_t areaId);
  static void RemoveGameSvrMode(int32_t gameId, int32_t areaId);
  static bool GetGameSvrMode(int32_t gameId, int32_t areaId);
  static void LoadGameSvrModes();
  static void SaveGameSvrModes();

  // The user-API base of the tools requests: the current base when the selection's index is 0,
  // else the second base (each chosen when empty).
  static std::wstring ChooseUserApiBase();
  // base (or the development host with "-test") + pathAndQuery, as 8-bit text.
  static std::string ToolsUrl(const std::wstring& pathAndQuery);
  // Appends the service's conflict-process names to the session's list (three tries).
  static void GetConflictProcessList();
  // The first advert of the group "startacc_qq" with an http(s) link; false after three tries.
  static bool GetAdvertiseList(std::wstring& title, std::wstring& link);

  // The download address of a game area ("client/game/file/download", coded, three tries);
  // 0 when a reply was parsed into out, -1 otherwise. Logs the body's length only.
  static int GetGameDownUrl(const std::string& token, int explainId, int regionCode, int gameId, int areaId,
                            STGameDownUrl& out);

  // The news list (session text and "broadcast.txt", event 31) and one announcement by its
  // numeric id (session text and out, event 33); 0 after a reply, -1 after three failures.
  static int GetBroadcastList();
  static int GetAnnounceContent(const std::string& id, std::string& out);

  // Unpacks "kestrun_website.zip" of the client's folder into
  // "C:\ProgramData\Kestrun_Person\cef_temp\" when its MD5 differs from the data folder's
  // record ("kestrun_website.zip.txt"), which is written only after every entry was unpacked.
  static void UpdateLocalWebsite();
  // Starts "Haldrum.exe" of the client's folder, hidden, serving the unpacked folder at the
  // page-server address, and keeps its pid (0 when it did not start).
  static void StartLocalWebServer();
  static uint32_t LocalWebServerPid();
  // The page server's listening address ("127.0.0.1:10355" unless set).
  static void SetLocalWebServerAddress(const std::wstring& address);

  // Start-up data load steps (synchronous); absent services leave the records as they are.
  static void LoadGeoIP();
  static void GetGameLibrary();
  static void GetToolSetting(CDataCenter* dc);
  static void GetUpdateTime(std::string token);

  // Sets the session's start flags from the client's command line (null: the process's own):
  // the whole, case-sensitive arguments "-noupdate", "-installreport", "-uninstallreport" and
  // "-test". Called once by the entry function before other threads start.
  static void ParseCommandLine(const wchar_t* commandLine);
  // Writes dnsServer as "NameServer" of every wired adapter, tells the DHCP client and flushes
  // the DNS cache; stops at once (true, nothing flushed) at an adapter already using it. False
  // when the adapter list cannot be read or the text is not a dotted IPv4 address.
  static bool SetAdapterDns(const std::string& dnsServer);
};

// Unpacks a web-page archive (a name ending in "website.zip") into the local page folder;
// entries that would leave the folder are refused.
void extractZipFile(std::wstring path);
