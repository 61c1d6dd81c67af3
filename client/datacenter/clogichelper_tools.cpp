// CLogicHelper: the tools interface's conflict-process list and start advert (plain JSON GETs
// on the user-API base, or on the development host with "-test").
#include <json/json.h>
#include <windows.h>
#include <win32/codepage.h>

#include <memory>

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"

namespace {

const wchar_t kDevelopmentBase[] = L"https://dev-api.kestrun.com/";
constexpr int kTries = 3;

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

}  // namespace

std::wstring CLogicHelper::ChooseUserApiBase() {
  ApiHostSelection& selection = CDataCenter::GetInstance()->m_apiHostSelection;
  if (selection.GetRegionIndex() == 0) {
    if (selection.GetCurrentHost().empty()) selection.GetApiBaseUrl();
    return selection.GetCurrentHost();
  }
  if (selection.GetSecondHost().empty()) selection.ProbeApiBaseUrl();
  return selection.GetSecondHost();
}

std::string CLogicHelper::ToolsUrl(const std::wstring& pathAndQuery) {
  const bool testHost = CDataCenter::GetInstance()->m_userSession.m_startFlags[3] != 0;
  std::wstring url = (testHost ? std::wstring(kDevelopmentBase) : ChooseUserApiBase()) + pathAndQuery;
  return win32::WideToAnsi(url);
}

void CLogicHelper::GetConflictProcessList() {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string reply;
    if (HttpGet(ToolsUrl(L"tools/conflict/process/list"), &reply, 60) != 0 || reply.empty()) continue;
    Json::Value root;
    if (!ParseJson(reply, &root)) continue;
    const Json::Value& data = root.isObject() ? root["data"] : Json::Value::nullSingleton();
    if (data.isArray()) {
      std::vector<std::wstring> names;
      for (const Json::Value& item : data) names.push_back(win32::Utf8ToWide(JsonToString(item)));
      UserSession& session = CDataCenter::GetInstance()->m_userSession;
      std::lock_guard<std::recursive_mutex> lock(session.m_lock);
      session.m_conflictProcesses.insert(session.m_conflictProcesses.end(), names.begin(), names.end());
    }
    return;
  }
}

bool CLogicHelper::GetAdvertiseList(std::wstring& title, std::wstring& link) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string reply;
    if (HttpGet(ToolsUrl(L"tools/advertise/list?group=startacc_qq&region_code=1"), &reply, 60) != 0 || reply.empty()) {
      continue;
    }
    Json::Value root;
    if (!ParseJson(reply, &root) || !root.isObject()) continue;
    const Json::Value& data = root["data"];
    if (!data.isArray()) continue;
    for (const Json::Value& item : data) {
      if (!item.isObject() || JsonToString(item["group"]) != "startacc_qq") continue;
      std::string url = JsonToString(item["url"]);
      // The pane opens the link in a browser: only web addresses are taken.
      std::string lower = ToLowerString(url);
      if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) continue;
      title = win32::Utf8ToWide(JsonToString(item["title"]));
      link = win32::Utf8ToWide(url);
      return true;
    }
  }
  return false;
}
