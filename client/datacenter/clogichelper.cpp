#include "datacenter/clogichelper.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/textsplit.h"

namespace {

std::mutex g_settingsLock;
std::string g_caFile;
long g_probeTimeoutMs = 30000;

size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  std::string* body = static_cast<std::string*>(user);
  // The probe reply is small; a larger body is cut rather than held.
  if (body->size() < 65536) body->append(data, std::min<size_t>(size * count, 65536 - body->size()));
  return size * count;
}

std::wstring UserRecentGamesFile(int32_t number) {
  return L"recent_game_" + IntToWString(number) + L".dat";
}

}  // namespace

void CLogicHelper::SetCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_caFile = path;
}

std::string CLogicHelper::GetCaFile() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  return g_caFile;
}

void CLogicHelper::SetProbeTimeoutMs(long ms) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_probeTimeoutMs = ms;
}

bool CLogicHelper::ProbeApiHost(const std::wstring& baseUrl) {
  std::string url = WideToUtf8(baseUrl) + "tools/system_time";
  std::string caFile;
  long timeoutMs;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    caFile = g_caFile;
    timeoutMs = g_probeTimeoutMs;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) return false;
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
