// The engine's events: copied on the engine's thread, the records they announce fetched from the
// engine's getters and stored, and the matching event posted to the UI thread.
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
#include "win32/thread.h"

using namespace engine_bridge;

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
      dc::Post(THREAD_UI, [text] { Session().SetFreeGames(text); });
      PostEvent(EvnData{EVN_GAMELIST_REFRESH, 0, 0});
      break;
    case 7:
      (void)DecimalPrefixToInt(text);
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
      if (DecimalPrefixToInt(text) == kAccountInUse) {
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
      int32_t infoId = DecimalPrefixToInt(text);
      auto fn = Entry<PFN_GetInfoDetail>("GetInfoDetail");
      if (fn == nullptr) break;
      PostLog(kEngineLog, L"CEngineLogicHelper::GetInfoDetail:" + Values({infoId}));
      if (fn(infoId) != 0) PostEvent(EvnData{EVN_INFO_DETAIL, infoId, 0});
      break;
    }
    case 16:
      if (DecimalPrefixToInt(text) == kAccountInUse) {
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
      PostEvent(EvnData{EVN_ACC_MODE_CHANGED, DecimalPrefixToInt(text), m_nGameId.load()});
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
  // An answer to a start that was stopped (by the user, by the pane's time-out, or for the start
  // of another game) comes too late: it changes nothing, neither here nor in the windows. A
  // success taken here would start the token refresh and record the failed start's line.
  const int32_t start = m_nStartState.load();
  if (start == kStartEnded) return;
  std::vector<std::string> pieces;
  SplitString(text, ';', pieces);
  if (pieces.size() >= 2) {
    int32_t status = DecimalPrefixToInt(pieces[0]);
    int32_t gameId = DecimalPrefixToInt(pieces[1]);
    int32_t bridgeGame = m_nGameId.load();
    if (gameId != bridgeGame) {
      // While a start is on, another game's status answers a start that this one replaced; the
      // pane would take it for the answer to its own start.
      if (start == kStartOn) return;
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
  int32_t status = DecimalPrefixToInt(text);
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
  std::vector<std::string> pieces;
  SplitString(text, ';', pieces);
  if (pieces.size() < 3) return;
  {
    UserSession& session = Session();
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    session.m_netFigures[0] = std::min(DecimalPrefixToInt(pieces[0]), 200);
    session.m_netFigures[1] = DecimalPrefixToInt(pieces[1]);
    session.m_netFigures[2] = DecimalPrefixToInt(pieces[2]);
    if (pieces.size() > 6) {
      for (int i = 3; i < 7; ++i) session.m_netFigures[i] = DecimalPrefixToInt(pieces[i]);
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
  std::vector<std::string> pieces;
  SplitString(text, ',', pieces);
  if (pieces.size() < 2) return;
  int32_t a = DecimalPrefixToInt(pieces[0]);
  int32_t b = DecimalPrefixToInt(pieces[1]);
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
  dc::Post(THREAD_UI, [copy] {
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
