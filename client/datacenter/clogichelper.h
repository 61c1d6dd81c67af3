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

  // Reads the account's recent games ("recent_game_%d.dat") into the session.
  static void LoadUserRecentGames();
  static void SaveUserRecentGames();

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
  static void GetWebToken(std::string token);   // events 6, 26, 36, 38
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
  // Steps of the batch built with their own requests; nothing yet.
  static void LoadRecentGames();
  static void LoadGameSvrModes();
  static void GetConflictProcessList();
  static void GetBroadcastList();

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
};

// "%Y-%m-%d" of the local date of a time (seconds since 1970).
std::string FormatDate(int64_t time);
// Thread entry of a heap-held closure: runs it, deletes it, returns 0.
unsigned int FunctionThreadProc(void* closure);
// The file name with extension of a path or address (";" pieces: the first one).
std::string GetFileNameOfPath(const std::string& path);
std::wstring GetFileNameOfPathW(const std::wstring& path);
