#include "datacenter/clogichelper.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <ctime>
#include <json/json.h>
#include <windows.h>

#include "base/logger.h"

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/cprotohelper.h"
#include "support/httptransfer.h"

namespace {

std::mutex g_settingsLock;
long g_probeTimeoutSeconds = 30;

std::mutex g_randomLock;
std::mt19937 g_random(static_cast<uint32_t>(GetTickCount()));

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

std::wstring CLogicHelper::CurrentApiBase() {
  ApiHostSelection& selection = CDataCenter::GetInstance()->m_apiHostSelection;
  if (selection.GetCurrentHost().empty()) selection.GetApiBaseUrl();
  return selection.GetCurrentHost();
}

bool CLogicHelper::PostCoded(const char* name, const std::string& path, const std::string& codedBody,
                             std::string& reply, const std::string* headerLine) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string url = WideToGbk(CurrentApiBase()) + path;
    reply.clear();
    int result = headerLine != nullptr ? HttpPostJsonWithHeader(url, &reply, codedBody, *headerLine, attempt)
                                       : HttpPostJson(url, &reply, codedBody, attempt);
    if (result == 0 && !reply.empty()) return true;
    KLOG_ERROR(L"log\\Logic.log") << name << "  net error.";
  }
  return false;
}

int CLogicHelper::GetSysTime(std::string& timeText) {
  std::string url = WideToUtf8(CurrentApiBase()) + "tools/system_time";
  std::string reply;
  if (HttpGet(url, &reply, 20) != 0) return -1;
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors) || !root.isObject()) {
    timeText.clear();  // not JSON: no time, which the callers then refuse
    return 0;
  }
  const Json::Value& data = root["data"];
  if (!data.isObject() && !data.isNull()) return -1;
  timeText = data.isObject() ? JsonToString(data["time"]) : std::string();
  return 0;
}

void CLogicHelper::SeedRandom(uint32_t seed) {
  std::lock_guard<std::mutex> lock(g_randomLock);
  g_random.seed(seed);
}

uint32_t CLogicHelper::DrawRandom() {
  std::lock_guard<std::mutex> lock(g_randomLock);
  return static_cast<uint32_t>(g_random());
}

std::string FormatDate(int64_t time) {
  struct tm local;
  if (_localtime64_s(&local, &time) != 0) return std::string();  // the machine's zone, not TZ
  char buffer[100];
  size_t n = strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return std::string(buffer, n);
}

unsigned int FunctionThreadProc(void* closure) {
  auto* fn = static_cast<std::function<void()>*>(closure);
  if (fn != nullptr) {
    (*fn)();
    delete fn;
  }
  return 0;
}
