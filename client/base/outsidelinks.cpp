#include "base/outsidelinks.h"

#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "base/logger.h"
#include "base/thread_id.h"

namespace {
std::mutex g_lock;
OutsideLinkHosts& Hosts() {
  static OutsideLinkHosts* h = new OutsideLinkHosts();
  return *h;
}
std::wstring Slash(std::wstring host) {
  if (host.empty() || host.back() != L'/') host += L'/';
  return host;
}
}  // namespace

void SetOutsideLinkHosts(const OutsideLinkHosts& hosts) {
  std::lock_guard<std::mutex> guard(g_lock);
  Hosts() = hosts;
}

OutsideLinkHosts GetOutsideLinkHosts() {
  std::lock_guard<std::mutex> guard(g_lock);
  return Hosts();
}

std::wstring CustomerChatUrl() {
  OutsideLinkHosts h = GetOutsideLinkHosts();
  return Slash(h.chat) + L"webchat_new/static/google/index.html?ht=" + h.chat_channel;
}
std::wstring SurveyUrl() { return Slash(GetOutsideLinkHosts().survey) + L"jq/47855507.aspx"; }
std::wstring FeedbackChatUrl() {
  return Slash(GetOutsideLinkHosts().chat) +
         L"chat/pc/v2/index.html?sysnum=c07f3a92e1d64b85a9f20e7c13b8d46f&channelid=1";
}
std::wstring WebSiteUrl() { return Slash(GetOutsideLinkHosts().website); }
std::wstring UserAgreementUrl() { return WebSiteUrl() + L"about.html?index=service"; }
std::wstring ChatGroupUrl() { return Slash(GetOutsideLinkHosts().chat_group) + L"?_wv=1027&k=Tw7qLmXo"; }

bool IsWebLink(const std::wstring& url) {
  std::wstring lower;
  for (wchar_t c : url) lower += static_cast<wchar_t>(towlower(c));
  size_t rest = 0;
  if (lower.rfind(L"https://", 0) == 0) rest = 8;
  else if (lower.rfind(L"http://", 0) == 0) rest = 7;
  else return false;
  // A host must follow, and nothing that could end the address or the argument.
  if (rest >= lower.size() || lower[rest] == L'/' || lower[rest] == L':') return false;
  for (wchar_t c : url)
    if (c <= 0x20 || c == L'"' || c == 0x7F) return false;
  return true;
}

bool OpenWebLinkNow(const std::wstring& url, int show) {
  if (!IsWebLink(url)) {
    KLOG_WARN(L"log\\umain.log") << L"outside link refused (not http or https)";
    return false;
  }
  ShellExecuteW(nullptr, L"open", url.c_str(), L"", nullptr, show);
  return true;
}

void PostOpenWebLink(nbase::SupportWeakCallback* owner, const std::wstring& url, int show) {
  PostTask(THREAD_PROTO, owner->ToWeakCallback([url, show] { OpenWebLinkNow(url, show); }));
}
