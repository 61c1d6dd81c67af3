// CLogicHelper: the client's service API requests. Every operation is blocking and runs on the
// calling thread (THREAD_UI, THREAD_PROTO, the start-up batch thread or the Log thread, as the
// callers say); outcomes reach the windows as EvnData events (CDataCenter::PostEvent) and as
// values left in the data center. Log lines go to "log\Logic.log" and never carry a token, the
// QR ticket or a coded body.
#pragma once
#include <cstdint>
#include <functional>
#include <random>
#include <string>

class CDataCenter;
struct STGameDownUrl;
struct GameInfo;
struct GameAreaInfo;

class CLogicHelper {
 public:
  // True when a GET of baseUrl + "tools/system_time" succeeds (30 s) and the reply contains
  // "time" (case-insensitive). The peer and its host name are verified.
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
  // page-server address, and keeps its pid (0 when it did not start). It gets a fresh random
  // check value of this run and the data folder's "pageserver.txt" in its environment: it
  // answers the value on the fixed path ".haldrum/check" and reports the address it listens
  // on in that file (one line "127.0.0.1:<port>"), which the start removes first.
  static void StartLocalWebServer();
  static uint32_t LocalWebServerPid();
  // The address the page server is started with ("127.0.0.1:10355" unless set; port 0 takes a
  // free one).
  static void SetLocalWebServerAddress(const std::wstring& address);
  // The page server's base address as the running server reported it
  // ("http://127.0.0.1:<port>/"), "" while there is none; every local page address is built on
  // it. Any thread.
  static std::string LocalPageBase();
  // True when the server at LocalPageBase answers this run's check value (asked over loopback,
  // bounded by the check time-out, default 1000 ms; once it answered, not asked again until
  // the next start). A page with a token is loaded from the local server only after this.
  static bool IsOwnLocalPageServer();
  static void SetLocalPageCheckTimeout(int ms);

  // --- The coded API call ---
  // The current API base (chosen first when empty); may be empty when no host answered.
  static std::wstring CurrentApiBase();
  // The transfer tries of a coded call: up to three POSTs of the coded body to the current
  // base + path, the try index as DNS-list flag; per failed try the ERROR line
  // "<name>  net error.". True with the raw reply when a try got a non-empty one.
  static bool PostCoded(const char* name, const std::string& path, const std::string& codedBody, std::string& reply,
                        const std::string* headerLine = nullptr);
  // GET base + "tools/system_time" (20 s); 0 with the time text, -1 (text untouched) otherwise.
  static int GetSysTime(std::string& timeText);

  // --- Sign-in (THREAD_UI or THREAD_PROTO) ---
  // Events 6, 26, 36, 38; returns the reply's code, -1 when no reply could be read.
  static int32_t GetWebToken(std::string token);
  // The reply codes with which the service refuses an account's token: its sign-in is over.
  static bool SignInRefused(int32_t code);
  static void GetUpdateTime(std::string token); // event 9
  static void GetQrCodeUrl();                   // event 37
  static void DownloadUserAvatar(std::wstring url, std::wstring path);  // event 13

  // --- Start-up load (THREAD_UI) ---
  static int LoadGeoIP();
  static int GetGeoIP();
  static std::wstring FindLatestGeoIPFile();
  static std::string GetGeoIPUrl();
  static int GetGameLibrary();
  static std::string GetBuildNumUrl();
  // Tool settings: single-flight (one request at a time; a caller that waited finds the flag).
  static void GetToolSetting(CDataCenter* dc = nullptr);
  static int GetProblemType();
  static int GetCheckRebuy();
  static int UpdateCardRebuy();

  // --- Start-up batch (its own thread) ---
  static void RunStartupBatch(CDataCenter* dc);
  static void CreateGameLibFolders();
  static int GetGameList();
  static int getGameListChina();
  static bool ParseGameList(const std::string& text, bool fromCache, bool regionFolder);
  static int LoadLayout();
  static void getLayout();
  static void ParseLayout();

  // --- Game pictures (tasks on the Log thread) ---
  static void FetchGameSmallPic(int32_t gameId, bool regionFolder);
  static void FetchGameBkPic(int32_t gameId, bool regionFolder);
  static void FetchAreaPic(int32_t gameId, int32_t areaId, bool regionFolder);
  // The local file of a picture address; empty when the server's name is unsafe.
  static std::wstring GetGamePicPath(bool regionFolder, const std::string& url);
  static std::wstring GetGameBkPicPath(bool regionFolder, const std::string& url);

  // Tunables: the delay of the layout refresh (ms) and the generator of the random draws.
  static void SetLayoutRefreshDelayMs(int64_t ms);
  static void SeedRandom(uint32_t seed);
  static uint32_t DrawRandom();
  // Process-lifetime state back to its start (build-number counter ...); tests only.
  static void ResetForTest();

  // Report archives in the program folder ("<tick>.zip"; empty when it cannot be made). The
  // crash archive holds the logs, today's dated log copy and today's dump; the dumps are
  // deleted after the archive was written whole.
  static std::wstring PackCrashLogs();
  static std::wstring PackProblemLogs();
  // Uploads a crash archive ("tools/user/crash/report"; nothing without a token; three tries).
  static void UploadLogReq(std::wstring path);
  // Uploads each picture ("//tools/upload", one form per file, an unreadable file sent empty)
  // and appends the stored paths of the successful ones to out, joined by ",".
  static void UploadImage(const std::vector<std::wstring>& paths, std::wstring& out);
  // Sends a problem report with the archive ("tools/user/error_report"), at most one per
  // report interval; the archive and the "crashdump_" files are deleted in every case. True
  // only when the report was sent and the service answered it with code 0.
  static bool UploadProblemReport(std::wstring archive, int32_t gameId, std::string lineIp, std::string netType,
                                  std::string problem, std::string content, std::string userQq, std::string imgUrl,
                                  std::string clientVersion);

  // The version check's copy of the update document ("datacenter\MinLogin_new.xml"):
  // min_upgrade_app_version, or empty; stores base_remote_url and app_file_list_url.
  static std::wstring DownloadUpdateInfo();

  // Sets the session's start flags from the client's command line (null: the process's own):
  // the whole, case-sensitive arguments "-noupdate", "-installreport", "-uninstallreport" and
  // "-test". Called once by the entry function before other threads start.
  static void ParseCommandLine(const wchar_t* commandLine);
  // Writes dnsServer as "NameServer" of every wired adapter, tells the DHCP client and flushes
  // the DNS cache; stops at once (true, nothing flushed) at an adapter already using it. False
  // when the adapter list cannot be read, the text is not a dotted IPv4 address, or no wired
  // adapter's interface key took the server.
  static bool SetAdapterDns(const std::string& dnsServer);
};

// "%Y-%m-%d" of the local date of a time (seconds since 1970).
std::string FormatDate(int64_t time);
// Thread entry of a heap-held closure: runs it, deletes it, returns 0.
unsigned int FunctionThreadProc(void* closure);
// The file name with extension of a path or address (";" pieces: the first one).
std::string GetFileNameOfPath(const std::string& path);
std::wstring GetFileNameOfPathW(const std::wstring& path);

// Unpacks a web-page archive (a name ending in "website.zip") into the local page folder;
// entries that would leave the folder are refused.
void extractZipFile(std::wstring path);

// The file's fixed version "a.b.c.d"; the output is left unchanged without version information.
void GetFileVersionString(const std::wstring& path, std::wstring& out);
// True when the first dotted version of four numbers is higher than the second.
bool CompareVersionStrings(std::wstring first, std::wstring second);

// Today's crash dump of the program folder (created today, named with today's "%Y_%m_%d",
// more than 10 bytes; the last listed), or empty.
std::wstring FindTodaysCrashDump();
// Copies the last listed "log\*.log" to its ".txt" name; that name, or empty.
std::wstring CopyLastLogToText();
// Deletes the program folder's files whose names begin with "crashdump_" (any case).
void DeleteCrashDumpFiles();
// The wait after each dump deleted by PackCrashLogs (300 ms unless set).
void SetCrashDumpDeleteWaitMs(int ms);
// The least interval between two problem reports (120000 ms unless set), and the limit's
// memory back to its start (no report sent yet); tests only.
void SetProblemReportIntervalMs(uint32_t ms);
void ResetProblemReportLimit();
