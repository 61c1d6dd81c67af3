// The engine bridge's tasks: starting and stopping acceleration on the Engin thread, the commands
// after a login, and the token refresh while accelerated.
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

CEngineLogicHelper::StartResult StartAccTask(CEngineLogicHelper* bridge, int32_t gameId, int32_t nodeId,
                                             bool groupLine) {
  return bridge->StartAcc(gameId, nodeId, groupLine);
}

void StopAccTask(CEngineLogicHelper* bridge) {
  // A stopped acceleration is no longer accelerating: this also ends the token refresh. What the
  // engine still answers to this start changes nothing.
  bridge->m_nStartState = CEngineLogicHelper::kStartEnded;
  bridge->m_bAccelerating = false;
  bridge->m_nStatus = 0;
  bridge->StopAcc();
}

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
    dc::Post(THREAD_ENGIN, [this, command] { SetUserData(command.c_str()); });
  }
  // The map from shown line ids to the engine's is emptied below (the signed-in account may be
  // offered other lines): the current game and server get their line group again, so the line
  // list and the map hold the account's lines before a start needs them. A group the engine
  // refused ("-2") is asked again too.
  if (!dataCenter->m_userMgr.m_token.empty() && (m_bGroupLineFailed.load() || m_nGameId.load() != 0)) {
    dc::Post(THREAD_ENGIN, [this] { GetGroupLine(m_nGameId.load(), m_nServerId.load()); });
  }
  dataCenter->ClearNodeIds();
  CLogicHelper::LoadUserRecentGames();
  dc::Post(THREAD_ENGIN, [this] { SetMode(); });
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
  dc::PostDelayed(THREAD_ENGIN, [this, generation] { RefreshTick(generation); }, m_refreshPeriodMs);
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
