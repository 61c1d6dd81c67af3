// CEngineLogicHelper: the bridge to the engine library Dravik ("Dravik.dll" in the program
// folder). It loads the library once, hands it the host interface (this object) and the event
// callback, and calls each entry point by name at the moment of the call: a missing library
// or entry point makes the call return -1 (or do nothing). Every call that reaches the engine
// is preceded by one log statement posted to THREAD_LOG.
//
// Threads: calls come from THREAD_ENGIN (start-up load, start, stop, commands, token refresh,
// exit), THREAD_UI, THREAD_PROTO (line-group request) and the engine's own threads (events and
// host interface). Init is serialised by a mutex; the numeric fields are atomics and the text
// fields are reached through locked accessors, so any thread may read or write them. Engine
// events store what they announce before posting the EvnData to THREAD_UI.
//
// Example (the acceleration pane, on THREAD_UI):
//   auto* bridge = &CDataCenter::GetInstance()->m_engineLogicHelper;
//   bridge->Init();
//   bridge->m_bGameInfo = true;
//   bridge->m_bAccelerating = false;
//   PostTask(THREAD_ENGIN, [=] { StartAccTask(bridge, gameId, nodeId); });
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "datacenter/engineinterface.h"
#include "datacenter/evndata.h"

class CEngineLogicHelper : public IHostSvrInterface {
 public:
  CEngineLogicHelper();
  CEngineLogicHelper(const CEngineLogicHelper&) = delete;
  CEngineLogicHelper& operator=(const CEngineLogicHelper&) = delete;

  // Loads the library when it is not loaded (deploying the local TLS proxy once per load),
  // calls SetterHostSvr (when exported) and Init(1, OnEngineEvent); returns Init's result.
  // -1 when already loaded, when loading fails (the next call retries) or without "Init".
  int32_t Init();
  bool IsLoaded() const { return m_hModule.load() != nullptr; }

  // Entry-point wrappers (see the table of entry points): -1 without library or entry point.
  int32_t SetUserData(const char* json);                      // ensure
  int32_t GetGroupLine(int32_t gameId, int32_t serverId);     // ensure; stores the ids
  int32_t ReportGame(int32_t kind, std::wstring text);        // handle only
  int32_t Mendrick();                                         // ensure
  void BannerBury(int32_t advertId);                          // handle only
  void CrashDumpBury();                                       // handle only
  void StopAcc();                                             // ensure: StopAccerate
  void Release();                                             // handle only
  // The whole exit task: Release, then the bound games are saved.
  void ExitEngine();

  // Commands (JSON texts through SetUserData).
  void SendGameInfo(int32_t gameId);
  void SetMode();   // body of the mode task on THREAD_ENGIN

  // Engine events, on the engine's calling thread.
  void HandleEngineEvent(int32_t id, std::string text);
  // Posts evn to THREAD_UI for the sink; with no sink the event (and its heap text) is dropped.
  void PostEvent(EvnData evn);

  // Login and token refresh.
  void OnLogin();                  // THREAD_UI, after every successful login
  void UpdateToken();              // starts a new refresh chain (ending any earlier one)
  std::string LoadStartAccInfo();  // the speed address

  // Local TLS proxy deployment (inside the first successful load).
  void DeployTlsProxy();
  void DeployProxyConfig();

  // Host interface (engine threads). Returned texts stay valid for the whole run.
  const char* GetApiUrl() override;
  const char* GetBaseUrl() override;
  int32_t SwitchApiHost() override;
  int32_t GetAccMode() override;

  // Locked text fields.
  std::wstring GetEngineDataFolder() const;
  void SetEngineDataFolder(const std::wstring& folder);
  std::string GetSpeedAddress() const;
  void SetSpeedAddress(const std::string& address);
  std::wstring GetNodeName() const;
  void SetNodeName(const std::wstring& name);
  std::wstring GetServerName() const;
  void SetServerName(const std::wstring& name);

  // Fields (the order of the engine bridge's record).
  std::atomic<HMODULE> m_hModule{nullptr};
  std::atomic<bool> m_bAccelerating{false};
  std::atomic<int32_t> m_nStatus{0};
  std::atomic<bool> m_bGameInfo{false};
  std::atomic<int32_t> m_nGameId{0};
  std::atomic<int32_t> m_nServerId{0};
  std::atomic<bool> m_bGroupLineFailed{false};
  std::atomic<IDateCenterEvnCallBack*> m_pEvnCallBack{nullptr};
  std::atomic<int32_t> m_nNodeId{0};
  std::atomic<int32_t> m_nAccGameId{0};
  std::atomic<int32_t> m_nLineValueA{-1};
  std::atomic<int32_t> m_nLineValueB{-1};
  std::atomic<int32_t> m_nEngineNodeId{0};
  // Runs of the token refresh chain so far (diagnostics and tests).
  std::atomic<uint32_t> m_refreshRuns{0};
  // Where the last start stands, for the engine's status answers: none made yet, on (its
  // answers count), or ended by a stop (the user's, the pane's time-out, or before the start of
  // another game). Set on THREAD_ENGIN, read on the engine's thread.
  enum StartState : int32_t { kNoStart = 0, kStartOn = 1, kStartEnded = 2 };
  std::atomic<int32_t> m_nStartState{kNoStart};

  // Parameters (the system's values by default; tests use small ones).
  int32_t m_refreshPeriodMs = 8000;    // token refresh period
  uint32_t m_refreshThrottleMs = 2500; // least time between two UpdateToken calls
  // Folder of the library and of the archives ("" = the program folder, GetExeDirectory).
  std::wstring m_programFolder;
  // The machine-wide folder of the engine's data and of the TLS proxy.
  std::wstring m_engineDataRoot = L"C:\\ProgramData\\Kestrun_Person\\";
  // Password of the delivered proxy configuration archive "nginx.zip".
  std::string m_proxyConfigPassword = "!tgxujs_3550";

  // How a start ended on THREAD_ENGIN: sent to the engine; not sent (no library or no
  // "StartAccerate"); or not sent because its line of a line group has no engine id.
  enum class StartResult { kSent, kNoEngine, kNoEngineLine };
  // Starts acceleration (the body of StartAccTask). A line of a line group (`groupLine`) is known
  // to the engine only by its node-id map entry: without one (a sign-in emptied the map after the
  // caller looked) nothing is sent, not even the game information, and the start fields keep
  // their values. Other ids go through TranslateNodeId.
  StartResult StartAcc(int32_t gameId, int32_t nodeId, bool groupLine = false);
  // The node-id translation of a start whose line came from no line group: map entry, else
  // >20000 -> 999999, >10000 -> -1.
  static int32_t TranslateNodeId(int32_t nodeId);

 private:
  std::wstring ProgramFolder() const;
  FARPROC Resolve(const char* name) const;
  template <typename F>
  F Entry(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(Resolve(name)));
  }
  void EnsureLoaded() { Init(); }
  void RefreshTick(uint32_t generation);
  const char* StableText(const std::string& text);

  void OnGroupLineReady(const std::string& text);
  void OnStatus(const std::string& text);
  void OnNetFigures(const std::string& text);
  void OnNewsAndAdverts();
  void OnLineValues(const std::string& text);
  void OnInfomation();
  void OnAreaAverages(const std::string& text);

  std::mutex m_initLock;
  mutable std::mutex m_textLock;
  std::wstring m_engineDataFolder;
  std::string m_speedAddress;
  std::wstring m_nodeName;
  std::wstring m_serverName;
  std::atomic<uint32_t> m_refreshGeneration{0};
  std::mutex m_stableLock;
  std::deque<std::string> m_stableTexts;
};

// The event callback handed to the engine's Init.
void OnEngineEvent(int32_t id, const char* text);
// The start task for THREAD_ENGIN (see StartAcc); the caller may hand a kNoEngineLine back to
// the UI, whose start then waits for its line again.
CEngineLogicHelper::StartResult StartAccTask(CEngineLogicHelper* bridge, int32_t gameId, int32_t nodeId,
                                             bool groupLine = false);
// The stop task for THREAD_ENGIN.
void StopAccTask(CEngineLogicHelper* bridge);
