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
#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "datacenter/textsplit.h"
#include "datacenter/threadpost.h"
#include "datacenter/zipreader.h"
#include "win32/thread.h"

namespace {

const wchar_t kEngineLog[] = L"log\\Engine.log";
const wchar_t kLogicLog[] = L"log\\Logic.log";
const int32_t kAccountInUse = 400334;

// The time of the last UpdateToken call made to the engine (tick count).
std::atomic<uint32_t> g_lastTokenUpdate{0};

// Posts one level-0 statement to THREAD_LOG; the closure owns its text.
void PostLog(const wchar_t* file, std::wstring text) {
  dc::Post(dc::kThreadLog, [file, text = std::move(text)] { KLOG(file, LOG_LEVEL_INFO) << text; });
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

// An exported function as its own type (through the generic function type, as GetProcAddress
// results are used).
template <typename F>
F ProcOf(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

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

void CEngineLogicHelper::StartAcc(int32_t gameId, int32_t nodeId) {
  if (!IsLoaded()) return;
  SendGameInfo(gameId);
  auto fn = Entry<PFN_StartAccerate>("StartAccerate");
  if (fn == nullptr) return;
  m_nGameId = gameId;
  m_nNodeId = nodeId;
  m_nStatus = 0;
  int32_t serverId = m_nServerId.load();
  PostLog(kEngineLog, L"CEngineLogicHelper::StartAcc:" + Values({gameId, nodeId, serverId}));
  int32_t engineNodeId = TranslateNodeId(nodeId);
  m_nEngineNodeId = engineNodeId;
  fn(gameId, engineNodeId, serverId);
}

void StartAccTask(CEngineLogicHelper* bridge, int32_t gameId, int32_t nodeId) { bridge->StartAcc(gameId, nodeId); }

void StopAccTask(CEngineLogicHelper* bridge) {
  // A stopped acceleration is no longer accelerating: this also ends the token refresh.
  bridge->m_bAccelerating = false;
  bridge->m_nStatus = 0;
  bridge->StopAcc();
}

// ---- events ----

void OnEngineEvent(int32_t id, const char* text) {
  win32::PrepareCurrentThread();  // the engine's own thread: the crash handler needs an alternate stack on it
  std::string copy = text != nullptr ? std::string(text) : std::string();
  CDataCenter::GetInstance()->m_engineLogicHelper.HandleEngineEvent(id, std::move(copy));
}

void CEngineLogicHelper::PostEvent(EvnData evn) {
  if (m_pEvnCallBack.load() == nullptr) {
    FreeEvnText(evn);
    return;
  }
  dc::PostEvnToUi(evn, [this] { return m_pEvnCallBack.load(); });
}

void CEngineLogicHelper::HandleEngineEvent(int32_t id, std::string text) {
  switch (id) {
    case 1:
      PostLog(kEngineLog, L"CEngineLogicHelper::EVN_ENGIN_GROUPLINE :" + Utf8ToWide(text));
      OnGroupLineReady(text);
      break;
    case 3:
      OnStatus(text);
      break;
    case 4:
      OnNetFigures(text);
      break;
    case 5:
      OnNewsAndAdverts();
      break;
    case 6:
      dc::Post(dc::kThreadUi, [text] { Session().SetFreeGames(text); });
      PostEvent(EvnData{EVN_GAMELIST_REFRESH, 0, 0});
      break;
    case 7:
      (void)dc::ToInt(text);
      break;
    case 8:
      OnLineValues(text);
      break;
    case 9: {
      {
        UserSession& session = Session();
        std::lock_guard<std::recursive_mutex> lock(session.m_lock);
        session.m_monitorTexts.push_back(text);
        while (session.m_monitorTexts.size() > UserSession::kMaxMonitorTexts) session.m_monitorTexts.pop_front();
      }
      PostEvent(EvnData{EVN_MONITOR_TEXT, 0, TextParam(text)});
      break;
    }
    case 10:
      PostEvent(EvnData{EVN_ENGIN_TEXT_19, 0, TextParam(text)});
      break;
    case 11:
      PostEvent(EvnData{EVN_ENGIN_TEXT_20, 0, TextParam(text)});
      break;
    case 12:
      if (dc::ToInt(text) == kAccountInUse) {
        PostEvent(EvnData{EVN_ENGIN_ACC_RESULT, 6, 0});
      } else {
        PostEvent(EvnData{EVN_ENGIN_FAILED, 0, 0});
      }
      break;
    case 13:
      OnInfomation();
      break;
    case 14:
      PostEvent(EvnData{EVN_ENGIN_18, 0, 0});
      break;
    case 15: {
      int32_t infoId = dc::ToInt(text);
      auto fn = Entry<PFN_GetInfoDetail>("GetInfoDetail");
      if (fn == nullptr) break;
      PostLog(kEngineLog, L"CEngineLogicHelper::GetInfoDetail:" + Values({infoId}));
      if (fn(infoId) != 0) PostEvent(EvnData{EVN_INFO_DETAIL, infoId, 0});
      break;
    }
    case 16:
      if (dc::ToInt(text) == kAccountInUse) {
        PostEvent(EvnData{EVN_ENGIN_ACC_RESULT, 6, 0});
      } else {
        PostEvent(EvnData{EVN_ENGIN_FAILED, 0, 0});
        PostEvent(EvnData{EVN_ENGIN_STOPPED, 0, 0});
        m_bAccelerating = false;
      }
      break;
    case 17:
      PostEvent(EvnData{EVN_ENGIN_TEXT_28, 0, TextParam(text)});
      break;
    case 21:
      PostEvent(EvnData{EVN_ACC_MODE_CHANGED, dc::ToInt(text), m_nGameId.load()});
      break;
    case 26:
      OnAreaAverages(text);
      break;
    default:
      break;  // 2, 18 to 20, 22 to 25, and ids outside 1..26
  }
}

void CEngineLogicHelper::OnGroupLineReady(const std::string& text) {
  if (text == "-2") {
    m_bGroupLineFailed = true;
    PostEvent(EvnData{EVN_GROUPLINE_READY, 0, 0});
    return;
  }
  auto fn = Entry<PFN_GetCurrentGroupLineInfo>("GetCurrentGroupLineInfo");
  if (fn == nullptr) return;
  PostLog(kEngineLog, L"CEngineLogicHelper::GetCurrentGroupLineInfo:");
  const GameLineGroup* record = fn();
  if (record == nullptr) return;
  int32_t currentGame = m_nGameId.load();
  int32_t gameId = record->gameId;
  int32_t serverId = record->serverId;
  {
    UserSession& session = Session();
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    auto it = std::find_if(session.m_groupLines.begin(), session.m_groupLines.end(),
                           [&](const GameLineGroup& g) { return g.gameId == gameId && g.serverId == serverId; });
    if (it != session.m_groupLines.end()) {
      *it = *record;
    } else {
      session.m_groupLines.push_back(*record);
      while (session.m_groupLines.size() > UserSession::kMaxGroupLines) session.m_groupLines.pop_front();
    }
  }
  if (gameId == currentGame) PostEvent(EvnData{EVN_GROUPLINE_READY, gameId, static_cast<int64_t>(serverId)});
}

void CEngineLogicHelper::OnStatus(const std::string& text) {
  if (text.empty()) return;
  std::vector<std::string> pieces = dc::Split(text, ';', false);
  if (pieces.size() >= 2) {
    int32_t status = dc::ToInt(pieces[0]);
    int32_t gameId = dc::ToInt(pieces[1]);
    int32_t bridgeGame = m_nGameId.load();
    if (gameId != bridgeGame) {
      PostEvent(EvnData{EVN_ENGIN_ACC_RESULT, status, 0});
      return;
    }
    if (pieces.size() >= 3) SetSpeedAddress(pieces[2]);
    m_nStatus = status;
    if (status == 2) {
      int32_t serverId = m_nServerId.load();
      UserSession& session = Session();
      {
        std::lock_guard<std::recursive_mutex> lock(session.m_lock);
        session.SetLineRecord(bridgeGame, serverId, m_nEngineNodeId.load(), L"", GetNodeName(), 0);
        session.m_gameToServer[bridgeGame] = serverId;
        int32_t index = std::max(0, session.m_gameToServer[bridgeGame]);
        for (LineRecord& record : session.m_lineRecords) {
          if (record.gameId == bridgeGame && record.serverId == index) {
            record.lineValueA = m_nLineValueA.load();
            record.serverName = GetServerName();
            record.lineValueB = m_nLineValueB.load();
            break;
          }
        }
      }
      m_nAccGameId = bridgeGame;
      m_bAccelerating = true;
      PostEvent(EvnData{EVN_ENGIN_ACC_RESULT, 2, 0});
      UpdateToken();
    } else if (status > 2) {
      PostEvent(EvnData{EVN_ENGIN_ACC_RESULT, status, 0});
    }
    return;
  }
  // One number alone (with or without a trailing separator).
  int32_t status = dc::ToInt(text);
  m_nStatus = status;
  if (status == 2) {
    m_bAccelerating = true;
    UpdateToken();
    PostEvent(EvnData{EVN_ENGIN_ACC_RESULT, 2, 0});
  } else if (status > 2) {
    PostEvent(EvnData{EVN_ENGIN_ACC_RESULT, status, 0});
  }
}

void CEngineLogicHelper::OnNetFigures(const std::string& text) {
  std::vector<std::string> pieces = dc::Split(text, ';', false);
  if (pieces.size() < 3) return;
  {
    UserSession& session = Session();
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    session.m_netFigures[0] = std::min(dc::ToInt(pieces[0]), 200);
    session.m_netFigures[1] = dc::ToInt(pieces[1]);
    session.m_netFigures[2] = dc::ToInt(pieces[2]);
    if (pieces.size() > 6) {
      for (int i = 3; i < 7; ++i) session.m_netFigures[i] = dc::ToInt(pieces[i]);
    }
  }
  PostEvent(EvnData{EVN_NET_QUALITY, 0, 0});
}

void CEngineLogicHelper::OnNewsAndAdverts() {
  if (auto fn = Entry<PFN_GetNews>("GetNews")) {
    PostLog(kEngineLog, L"CEngineLogicHelper::GetNews:");
    if (const EngineNewsBlock* news = fn()) {
      UserSession& session = Session();
      std::lock_guard<std::recursive_mutex> lock(session.m_lock);
      session.m_news = *news;
    }
  }
  static const struct {
    const char* name;
    const wchar_t* message;
  } kAdvertGetters[4] = {
      {"GetAvertise", L"CEngineLogicHelper::GetAvertise:"},
      {"GetWndAvertise", L"CEngineLogicHelper::GetWndAvertise:"},
      {"GetClientAdvertise", L"CEngineLogicHelper::GetClientAdvertise:"},
      {"GetLoginAfterHeaderAdvertise", L"CEngineLogicHelper::GetLoginAfterHeaderAdvertise:"},
  };
  for (int slot = 0; slot < 4; ++slot) {
    auto fn = Entry<PFN_GetAvertise>(kAdvertGetters[slot].name);
    if (fn == nullptr) continue;
    PostLog(kEngineLog, kAdvertGetters[slot].message);
    const EngineAdvertBlock* block = fn();
    if (block == nullptr) continue;
    UserSession& session = Session();
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    session.m_adverts[slot] = *block;
  }
  PostEvent(EvnData{EVN_GET_NEWS, 0, 0});
}

void CEngineLogicHelper::OnLineValues(const std::string& text) {
  if (text.empty()) return;
  std::vector<std::string> pieces = dc::Split(text, ',', false);
  if (pieces.size() < 2) return;
  int32_t a = dc::ToInt(pieces[0]);
  int32_t b = dc::ToInt(pieces[1]);
  auto fn = Entry<PFN_FindGroupLineInfo>("FindGroupLineInfo");
  if (fn == nullptr) return;
  PostLog(kEngineLog, L"CEngineLogicHelper::FindGroupLineInfo:");
  const GameLineGroup* record = fn(a, b);
  if (record == nullptr) return;
  {
    UserSession& session = Session();
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    for (GameLineGroup& group : session.m_groupLines) {
      if (group.gameId != record->gameId || group.serverId != record->serverId) continue;
      for (GroupLineInfo& line : group.lines) {
        for (const GroupLineInfo& fresh : record->lines) {
          if (fresh.lineId == line.lineId) {
            line.lineValue = fresh.lineValue;
            break;
          }
        }
      }
    }
  }
  PostEvent(EvnData{EVN_LINE_VALUES, a, static_cast<int64_t>(b)});
}

void CEngineLogicHelper::OnInfomation() {
  auto fn = Entry<PFN_GetInfomation>("GetInfomation");
  if (fn == nullptr) return;
  PostLog(kEngineLog, L"CEngineLogicHelper::GetInfomation:");
  const EngineInfoRecord* record = fn();
  if (record == nullptr) return;
  auto copy = std::make_shared<EngineInfoRecord>(*record);
  dc::Post(dc::kThreadUi, [copy] {
    UserSession& session = Session();
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    for (EngineInfoRecord& entry : session.m_infoList) {
      if (entry.kind == copy->kind) {
        entry = *copy;
        return;
      }
    }
    session.m_infoList.push_back(*copy);
    while (session.m_infoList.size() > UserSession::kMaxInfoRecords) session.m_infoList.pop_front();
  });
  if (copy->kind == 1) PostEvent(EvnData{EVN_INFOMATION, 0, 0});
}

void CEngineLogicHelper::OnAreaAverages(const std::string& text) {
  uintptr_t address = static_cast<uintptr_t>(strtoull(text.c_str(), nullptr, 10));
  const EngineSampleMap* samples = reinterpret_cast<const EngineSampleMap*>(address);
  if (samples == nullptr || samples->empty()) return;
  std::map<std::string, int32_t> averages;
  for (const auto& entry : *samples) {
    int64_t sum = 0;
    int64_t count = 0;
    for (const EngineSample& sample : entry.second) {
      if (sample.value != 0) {
        sum += sample.value;
        ++count;
      }
    }
    if (count != 0) averages[entry.first] = static_cast<int32_t>(sum / count);
  }
  UserSession& session = Session();
  std::lock_guard<std::recursive_mutex> lock(session.m_lock);
  if (session.m_areaAverages.empty()) {
    KLOG(L"log\\umain.log", LOG_LEVEL_INFO) << L"GAUEmpty!";
    if (&session.m_sampleMap != samples) session.m_sampleMap = *samples;
    return;
  }
  for (AreaAverage& record : session.m_areaAverages) {
    std::string name = ToLowerString(record.name);
    for (const auto& entry : averages) {
      if (ToLowerString(entry.first) == name) {
        record.value = entry.second;
        break;
      }
    }
  }
}

// ---- login and token refresh ----

void CEngineLogicHelper::OnLogin() {
  CDataCenter* dataCenter = CDataCenter::GetInstance();
  UserSession& session = dataCenter->m_userSession;
  session.MarkFreeGames();
  std::string picBaseUrl;
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    picBaseUrl = session.m_buildNumber.base_pic_url;
  }
  std::string command;
  if (CProtoHelper::MakeUserInfoCommand(command, dataCenter->m_userMgr, picBaseUrl)) {
    dc::Post(dc::kThreadEngin, [this, command] { SetUserData(command.c_str()); });
  }
  if (!dataCenter->m_userMgr.m_token.empty() && m_bGroupLineFailed.load()) {
    dc::Post(dc::kThreadEngin, [this] { GetGroupLine(m_nGameId.load(), m_nServerId.load()); });
  }
  dataCenter->ClearNodeIds();
  CLogicHelper::LoadUserRecentGames();
  dc::Post(dc::kThreadEngin, [this] { SetMode(); });
}

void CEngineLogicHelper::UpdateToken() {
  // One refresh chain at a time: a new chain supersedes the running one.
  uint32_t generation = m_refreshGeneration.fetch_add(1) + 1;
  RefreshTick(generation);
}

void CEngineLogicHelper::RefreshTick(uint32_t generation) {
  if (!m_bAccelerating.load()) return;
  if (generation != m_refreshGeneration.load()) return;
  m_refreshRuns.fetch_add(1);
  uint32_t now = GetTickCount();
  uint32_t last = g_lastTokenUpdate.load();
  if (now - last > m_refreshThrottleMs && g_lastTokenUpdate.compare_exchange_strong(last, now)) {
    EnsureLoaded();
    if (auto fn = Entry<PFN_UpdateToken>("UpdateToken")) {
      PostLog(kEngineLog, L"CEngineLogicHelper::UpdateToken:");
      fn();
    }
  }
  dc::PostDelayed(dc::kThreadEngin, [this, generation] { RefreshTick(generation); }, m_refreshPeriodMs);
}

std::string CEngineLogicHelper::LoadStartAccInfo() {
  std::string address = GetSpeedAddress();
  if (!address.empty()) return address;
  std::string content;
  if (!CDBHelper::ReadDataFile(content, L"startacc.dat")) return std::string();
  content.erase(std::find(content.begin(), content.end(), '\0'), content.end());
  if (content.empty()) return std::string();
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors) || !root.isObject()) {
    return std::string();
  }
  const Json::Value& value = root["speed_ip"];
  if (!value.isString()) return std::string();
  std::string speedIp = TrimString(value.asString().substr(0, 20));
  if (!speedIp.empty()) SetSpeedAddress(speedIp);
  return GetSpeedAddress();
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
