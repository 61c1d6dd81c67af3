#include "datacenter/apihostselection.h"

#include <windows.h>

#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"

const wchar_t* const kBuiltinWebBaseUrl = L"https://www.kestrun.com/web/";

ApiHostSelection::ApiHostSelection()
    : m_builtinHosts{L"https://api.kestrun.com/", L"https://api2.kestrun.com/", L"https://api3.kestrun.com/"} {}

namespace {
std::wstring WithSlash(std::wstring base) {
  if (base.empty() || (base.back() != L'\\' && base.back() != L'/')) base += L'/';
  return base;
}
}  // namespace

bool ApiHostSelection::TryCandidate(std::wstring candidate) {
  // The probe runs without the lock (it can take (n + 3) x 30 s), so readers of the current
  // host never wait behind it; the result is published under the lock, and a host chosen by
  // another thread meanwhile is kept.
  if (!CLogicHelper::ProbeApiHost(WithSlash(candidate))) return false;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_currentHost.empty()) m_currentHost = WithSlash(candidate);
  return true;
}

void ApiHostSelection::GetApiBaseUrl() {
  std::vector<std::wstring> documentHosts;
  {
    UserSession& session = CDataCenter::GetInstance()->m_userSession;
    std::lock_guard<std::recursive_mutex> sessionLock(session.m_lock);
    documentHosts = session.m_buildNumber.apiurls_region1;
  }
  std::vector<std::wstring> candidates;
  std::wstring previous;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_currentHost.empty()) return;
    if (m_regionIndex == 1) candidates = documentHosts;
    if (m_regionIndex != -1) candidates.insert(candidates.end(), std::begin(m_builtinHosts), std::end(m_builtinHosts));
    previous = m_previousHost;
  }
  for (const std::wstring& candidate : candidates) {
    if (candidate == previous) continue;
    if (TryCandidate(candidate)) return;
  }
}

void ApiHostSelection::ProbeApiBaseUrl() {
  std::vector<std::wstring> candidates;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_regionIndex == -1) return;
    candidates.assign(std::begin(m_builtinHosts), std::end(m_builtinHosts));
  }
  for (const std::wstring& candidate : candidates) {
    if (CLogicHelper::ProbeApiHost(WithSlash(candidate))) {
      std::lock_guard<std::recursive_mutex> lock(m_lock);
      m_secondHost = WithSlash(candidate);
      return;
    }
  }
}

void ApiHostSelection::SwitchHost() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_previousHost = m_currentHost;
    m_currentHost.clear();
  }
  GetApiBaseUrl();
}

std::wstring ApiHostSelection::GetCurrentHost() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_currentHost;
}

std::wstring ApiHostSelection::GetSecondHost() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_secondHost;
}

std::wstring ApiHostSelection::GetPreviousHost() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_previousHost;
}

int32_t ApiHostSelection::GetRegionIndex() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_regionIndex;
}

void ApiHostSelection::SetRegionIndex(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_regionIndex = index;
}

std::wstring GetExeDirectory() {
  wchar_t path[260] = {0};
  DWORD length = GetModuleFileNameW(nullptr, path, 260);
  std::wstring text(path, length < 260 ? length : 259);
  size_t slash = text.rfind(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  return text.substr(0, slash + 1);
}

std::wstring GetWebBaseUrl() {
  std::string base;
  {
    UserSession& session = CDataCenter::GetInstance()->m_userSession;
    std::lock_guard<std::recursive_mutex> lock(session.m_lock);
    base = session.m_buildNumber.web_base_url;
  }
  if (base.empty()) return kBuiltinWebBaseUrl;
  if (base.back() != '/' && base.back() != '\\') base += '/';
  return Utf8ToWide(base);
}
