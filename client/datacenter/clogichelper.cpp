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

void CLogicHelper::LoadGeoIP() {
  // The location request itself belongs to the service client; the load here only marks the
  // location as known so that the API host choice can run.
  CDataCenter::GetInstance()->m_apiHostSelection.SetRegionIndex(1);
}

void CLogicHelper::GetGameLibrary() {}

void CLogicHelper::GetToolSetting(CDataCenter* dc) {}

void CLogicHelper::GetUpdateTime(std::string token) {}
