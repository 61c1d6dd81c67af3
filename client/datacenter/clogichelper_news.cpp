// CLogicHelper: the news list and one announcement (plain JSON GETs of the news interface).
#include <win32/codepage.h>

#include <cctype>
#include <cstdio>

#include "base/logger.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"

namespace {

const wchar_t kMainLog[] = L"log\\umain.log";

std::string CurrentBase() {
  ApiHostSelection& selection = CDataCenter::GetInstance()->m_apiHostSelection;
  if (selection.GetCurrentHost().empty()) selection.GetApiBaseUrl();
  return win32::WideToAnsi(selection.GetCurrentHost());
}

// Percent-encoding of a query value (unreserved characters kept).
std::string QueryEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Three tries of a GET; each starts from an empty reply, so a failed try's partial body is
// never glued in front of the next one.
int GetWithTries(const std::string& url, std::string* reply, const char* name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string body;
    int rc = HttpGet(url, &body, 60);
    if (rc == 0 && !body.empty()) {
      *reply = std::move(body);
      return 0;
    }
    KLOG_ERROR(kMainLog) << "CLogicHelper::" << name << " error   " << rc;
  }
  return -1;
}

}  // namespace

int CLogicHelper::GetBroadcastList() {
  CDataCenter* dc = CDataCenter::GetInstance();
  UserSession& session = dc->m_userSession;
  std::string province;
  {
    // The list held now (the start-up batch's copy of "broadcast.txt") stays until a fetch
    // brings a new one: a failed fetch must not take the cached announcements away.
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    province = session.m_geoIP.province_code;
  }
  for (char& c : province) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char query[64];
  std::snprintf(query, sizeof(query), "size=%d&page=%d&isvalid=%d", 100, 1, 1);
  const std::string url = CurrentBase() + "api/news" + "?" + query + "&provicecode=" + QueryEscape(province);
  std::string reply;
  if (GetWithTries(url, &reply, "GetBroadcastList") != 0) return -1;
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    session.m_broadcastList = reply;
  }
  dc->PostEvent(EvnData{EVN_NEWS_LIST, 0, 0});
  CDBHelper::WriteFile(reply, L"broadcast.txt");
  return 0;
}

int CLogicHelper::GetAnnounceContent(const std::string& id, std::string& out) {
  // The id becomes part of the path: only a number is sent.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return -1;
  CDataCenter* dc = CDataCenter::GetInstance();
  UserSession& session = dc->m_userSession;
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    session.m_announcement.clear();
  }
  std::string reply;
  if (GetWithTries(CurrentBase() + "api/news" + "/" + id, &reply, "GetAnnounceContent") != 0) return -1;
  {
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    session.m_announcement = reply;
  }
  dc->PostEvent(EvnData{EVN_NEWS_DETAIL, 0, 0});
  out = reply;
  return 0;
}
