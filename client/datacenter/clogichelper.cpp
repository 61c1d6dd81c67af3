#include "datacenter/clogichelper.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/textsplit.h"
#include "support/httptransfer.h"

namespace {

std::mutex g_settingsLock;
long g_probeTimeoutSeconds = 30;

std::wstring UserRecentGamesFile(int32_t number) {
  return L"recent_game_" + IntToWString(number) + L".dat";
}

}  // namespace

void CLogicHelper::SetCaFile(const std::string& path) {
  TransferSettings settings = GetTransferSettings();
  settings.caFile = path;
  SetTransferSettings(settings);
}

std::string CLogicHelper::GetCaFile() { return GetTransferSettings().caFile; }

void CLogicHelper::SetProbeTimeoutMs(long ms) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_probeTimeoutSeconds = std::max(1L, ms / std::max(1L, GetTransferSettings().msPerSecond));
}

bool CLogicHelper::ProbeApiHost(const std::wstring& baseUrl) {
  std::string url = WideToUtf8(baseUrl) + "tools/system_time";
  long timeoutSeconds;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    timeoutSeconds = g_probeTimeoutSeconds;
  }
  std::string body;
  if (HttpGet(url, &body, static_cast<int>(timeoutSeconds)) != 0 || body.empty()) return false;
  return ToLowerString(body).find("time") != std::string::npos;
}

void CLogicHelper::LoadUserRecentGames() {
  CDataCenter* dataCenter = CDataCenter::GetInstance();
  int32_t number = dataCenter->m_userMgr.m_number;
  std::string text;
  if (!CDBHelper::ReadDataFile(text, UserRecentGamesFile(number))) return;
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  UserSession& session = dataCenter->m_userSession;
  std::lock_guard<std::recursive_mutex> lock(session.m_lock);
  for (const std::string& piece : dc::Split(text, ',', false)) {
    int32_t id = dc::ToInt(piece);
    if (std::find(session.m_userRecentGames.begin(), session.m_userRecentGames.end(), id) ==
        session.m_userRecentGames.end()) {
      session.m_userRecentGames.push_back(id);
    }
  }
}

void CLogicHelper::SaveUserRecentGames() {
  CDataCenter* dataCenter = CDataCenter::GetInstance();
  std::string text;
  {
    UserSession& session = dataCenter->m_userSession;
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    for (int32_t id : session.m_userRecentGames) {
      if (!text.empty()) text += ",";
      text += std::to_string(id);
    }
  }
  if (text.empty()) text = " ";
  CDBHelper::WriteFile(text, UserRecentGamesFile(dataCenter->m_userMgr.m_number));
}

void CLogicHelper::LoadGeoIP() {
  // The location request itself belongs to the service client; the load here only marks the
  // location as known so that the API host choice can run.
  CDataCenter::GetInstance()->m_apiHostSelection.SetRegionIndex(1);
}

void CLogicHelper::GetGameLibrary() {}

void CLogicHelper::GetToolSetting(CDataCenter* dc) {}

void CLogicHelper::GetUpdateTime(std::string token) {}
