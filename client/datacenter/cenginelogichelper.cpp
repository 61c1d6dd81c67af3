#include "datacenter/cenginelogichelper.h"

#include <json/json.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <memory>

#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/cenginelogichelper_internal.h"
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "datacenter/threadpost.h"
#include "datacenter/zipreader.h"
#include "win32/thread.h"

namespace engine_bridge {

std::atomic<uint32_t> g_lastTokenUpdate{0};

// Posts one level-0 statement to THREAD_LOG; the closure owns its text.
void PostLog(const wchar_t* file, std::wstring text) {
  dc::Post(THREAD_LOG, [file, text = std::move(text)] { KLOG(file, LOG_LEVEL_INFO) << text; });
}

std::wstring Values(std::initializer_list<int64_t> values) {
  std::wstring text;
  for (int64_t value : values) {
    if (!text.empty()) text += L"--";
    text += std::to_wstring(value);
  }
  return text;
}

// The command text as it may appear in a log line: the account token is masked.
std::wstring MaskedCommand(const char* json) {
  std::string text(json);
  const std::string key = "\"token\":\"";
  size_t pos = text.find(key);
  while (pos != std::string::npos) {
    size_t start = pos + key.size();
    size_t end = start;
    while (end < text.size() && text[end] != '"') end += (text[end] == '\\') ? 2 : 1;
    end = std::min(end, text.size());
    text.replace(start, end - start, "***");
    pos = text.find(key, start + 3);
  }
  return Utf8ToWide(text);
}

// JSON string escaping for a value put into a command by a format.
std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string* TextCopy(const std::string& text) { return new std::string(text); }

int64_t TextParam(const std::string& text) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(TextCopy(text)));
}

UserSession& Session() { return CDataCenter::GetInstance()->m_userSession; }

}  // namespace engine_bridge

using namespace engine_bridge;

CEngineLogicHelper::CEngineLogicHelper() = default;

std::wstring CEngineLogicHelper::ProgramFolder() const {
  return m_programFolder.empty() ? GetExeDirectory() : m_programFolder;
}

FARPROC CEngineLogicHelper::Resolve(const char* name) const {
  HMODULE module = m_hModule.load();
  if (module == nullptr) return nullptr;
  return GetProcAddress(module, name);
}

int32_t CEngineLogicHelper::Init() {
  if (m_hModule.load() != nullptr) return -1;
  HMODULE module = nullptr;
  {
    // One load at a time: a second caller waits here and then finds the module set.
    std::lock_guard<std::mutex> lock(m_initLock);
    if (m_hModule.load() != nullptr) return -1;
    module = LoadLibraryW((ProgramFolder() + L"Dravik.dll").c_str());
    if (module == nullptr) return -1;
    DeployTlsProxy();
    m_hModule.store(module);
  }
  if (auto setter = ProcOf<PFN_SetterHostSvr>(module, "SetterHostSvr")) {
    setter(this);
  }
  auto init = ProcOf<PFN_Init>(module, "Init");
  if (init == nullptr) return -1;
  PostLog(kEngineLog, L"CEngineLogicHelper::Init:" + Values({1}));
  return init(1, OnEngineEvent);
}

int32_t CEngineLogicHelper::SetUserData(const char* json) {
  EnsureLoaded();
  if (!IsLoaded() || json == nullptr) return -1;
  auto fn = Entry<PFN_SetUserData>("SetUserData");
  if (fn == nullptr) return -1;
  PostLog(kEngineLog, L"CEngineLogicHelper::SetUserData:" + MaskedCommand(json));
  return fn(json);
}

int32_t CEngineLogicHelper::GetGroupLine(int32_t gameId, int32_t serverId) {
  EnsureLoaded();
  auto fn = Entry<PFN_GetGroupLine>("GetGroupLine");
  if (fn == nullptr) return -1;
  m_nServerId = serverId;
  m_nGameId = gameId;
  m_bGroupLineFailed = false;
  PostLog(kEngineLog, L"CEngineLogicHelper::GetGroupLine:" + Values({gameId, serverId}));
  return fn(gameId, serverId);
}

int32_t CEngineLogicHelper::ReportGame(int32_t kind, std::wstring text) {
  auto fn = Entry<PFN_ReportGame>("ReportGame");
  if (fn == nullptr) return -1;
  PostLog(kEngineLog, L"CEngineLogicHelper::ReportGame:");
  return fn(kind, text.c_str());
}

int32_t CEngineLogicHelper::Mendrick() {
  EnsureLoaded();
  auto fn = Entry<PFN_Mendrick>("Mendrick");
  if (fn == nullptr) return -1;
  PostLog(kEngineLog, L"CEngineLogicHelper::Mendrick:");
  return fn();
}

void CEngineLogicHelper::BannerBury(int32_t advertId) {
  auto fn = Entry<PFN_BannerBury>("BannerBury");
  if (fn == nullptr) return;
  PostLog(kLogicLog, L"CEngineLogicHelper::BannerBury:" + Values({advertId}));
  fn(advertId);
}

void CEngineLogicHelper::CrashDumpBury() {
  auto fn = Entry<PFN_CrashDumpBury>("CrashDumpBury");
  if (fn == nullptr) return;
  PostLog(kLogicLog, L"CEngineLogicHelper::CrashDumpBury:");
  fn();
}

void CEngineLogicHelper::StopAcc() {
  EnsureLoaded();
  auto fn = Entry<PFN_StopAccerate>("StopAccerate");
  if (fn == nullptr) return;
  PostLog(kEngineLog, L"CEngineLogicHelper::StopAcc:");
  fn();
}

void CEngineLogicHelper::Release() {
  auto fn = Entry<PFN_Release>("Release");
  if (fn == nullptr) return;
  PostLog(kEngineLog, L"CEngineLogicHelper::Release:");
  fn();
}

void CEngineLogicHelper::ExitEngine() {
  Release();
  Session().SaveBindGames();
}

void CEngineLogicHelper::SendGameInfo(int32_t gameId) {
  GameInfo game;
  if (!Session().FindGame(gameId, game)) return;
  std::string appdata = WideToUtf8(GetEngineDataFolder());
  ReplaceAllString("\\", "/", appdata);
  std::string command = FormatString("{\"evn\":\"gameinfo\",\"free\":%d, \"gameinfo\":%d, \"appdata\":\"%s\", \"type\":%d}",
                                     game.is_free, m_bGameInfo.load() ? 1 : 0, JsonEscape(appdata).c_str(),
                                     game.game_type);
  SetUserData(command.c_str());
}

void CEngineLogicHelper::SetMode() {
  SettingInfo info;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(info);
  std::string command = FormatString("{\"evn\":\"setmode\", \"mode\":%d}", info.accmodel);
  SetUserData(command.c_str());
}

int32_t CEngineLogicHelper::TranslateNodeId(int32_t nodeId) {
  int32_t mapped = 0;
  if (CDataCenter::GetInstance()->FindNodeId(nodeId, mapped)) return mapped;
  if (nodeId > 20000) return 999999;
  if (nodeId > 10000) return -1;
  return nodeId;
}

CEngineLogicHelper::StartResult CEngineLogicHelper::StartAcc(int32_t gameId, int32_t nodeId, bool groupLine) {
  if (!IsLoaded()) return StartResult::kNoEngine;
  // Read once, before anything is sent: the UI thread may empty the map at any moment.
  int32_t engineNodeId = 0;
  if (!groupLine) {
    engineNodeId = TranslateNodeId(nodeId);
  } else if (!CDataCenter::GetInstance()->FindNodeId(nodeId, engineNodeId)) {
    // The shown id means nothing to the engine, and neither does what the fallback rule makes of it.
    PostLog(kEngineLog, L"CEngineLogicHelper::StartAcc: no engine id for line:" + Values({gameId, nodeId}));
    return StartResult::kNoEngineLine;
  }
  SendGameInfo(gameId);
  auto fn = Entry<PFN_StartAccerate>("StartAccerate");
  if (fn == nullptr) return StartResult::kNoEngine;
  m_nGameId = gameId;
  m_nNodeId = nodeId;
  m_nStatus = 0;
  m_nStartState = kStartOn;  // after the game id: an answer for another game belongs to an older start
  int32_t serverId = m_nServerId.load();
  PostLog(kEngineLog, L"CEngineLogicHelper::StartAcc:" + Values({gameId, nodeId, serverId}));
  m_nEngineNodeId = engineNodeId;
  fn(gameId, engineNodeId, serverId);
  return StartResult::kSent;
}

// ---- host interface ----

const char* CEngineLogicHelper::StableText(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_stableLock);
  for (const std::string& kept : m_stableTexts) {
    if (kept == text) return kept.c_str();
  }
  m_stableTexts.push_back(text);
  return m_stableTexts.back().c_str();
}

const char* CEngineLogicHelper::GetApiUrl() {
  ApiHostSelection& selection = CDataCenter::GetInstance()->m_apiHostSelection;
  std::string utf8;
  {
    std::lock_guard<std::recursive_mutex> lock(selection.m_lock);
    if (selection.m_currentHost.empty()) selection.GetApiBaseUrl();
    selection.m_currentHostUtf8 = WideToUtf8(selection.m_currentHost);
    utf8 = selection.m_currentHostUtf8;
  }
  return StableText(utf8);
}

const char* CEngineLogicHelper::GetBaseUrl() {
  CDataCenter* dataCenter = CDataCenter::GetInstance();
  ApiHostSelection& selection = dataCenter->m_apiHostSelection;
  std::string url;
  {
    std::lock_guard<std::recursive_mutex> lock(selection.m_lock);
    if (selection.m_secondBaseUrl.empty()) {
      UserSession& session = dataCenter->m_userSession;
      std::lock_guard<std::recursive_mutex> sessionLock(session.m_lock);
      selection.m_secondBaseUrl = session.m_buildNumber.base_pic_url;
    }
    if (!selection.m_secondBaseUrl.empty() && selection.m_secondBaseUrl.back() != '/' &&
        selection.m_secondBaseUrl.back() != '\\') {
      selection.m_secondBaseUrl += '/';
    }
    url = selection.m_secondBaseUrl;
  }
  return StableText(url);
}

int32_t CEngineLogicHelper::SwitchApiHost() {
  CDataCenter::GetInstance()->m_apiHostSelection.SwitchHost();
  return 0;
}

int32_t CEngineLogicHelper::GetAccMode() {
  SettingInfo info;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(info);
  return info.accmodel;
}

// ---- locked text fields ----

std::wstring CEngineLogicHelper::GetEngineDataFolder() const {
  std::lock_guard<std::mutex> lock(m_textLock);
  return m_engineDataFolder;
}
void CEngineLogicHelper::SetEngineDataFolder(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(m_textLock);
  m_engineDataFolder = folder;
}
std::string CEngineLogicHelper::GetSpeedAddress() const {
  std::lock_guard<std::mutex> lock(m_textLock);
  return m_speedAddress;
}
void CEngineLogicHelper::SetSpeedAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_textLock);
  m_speedAddress = address;
}
std::wstring CEngineLogicHelper::GetNodeName() const {
  std::lock_guard<std::mutex> lock(m_textLock);
  return m_nodeName;
}
void CEngineLogicHelper::SetNodeName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(m_textLock);
  m_nodeName = name;
}
std::wstring CEngineLogicHelper::GetServerName() const {
  std::lock_guard<std::mutex> lock(m_textLock);
  return m_serverName;
}
void CEngineLogicHelper::SetServerName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(m_textLock);
  m_serverName = name;
}
