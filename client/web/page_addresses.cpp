// The addresses of the service's account pages, the origins the web views may show, and the
// client's own local page server (the process and its folder).
#include "web/page_addresses.h"

#include <filesystem>

#include "base/string_util.h"
#include "datacenter/clogichelper.h"
#include "datacenter/servicehosts.h"
#include "datacenter/systemhelper.h"
#include "datacenter/apihostselection.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/toolhelp.h"

namespace pages {
namespace {
const wchar_t kLocalPageFolder[] = L"C:\\ProgramData\\Kestrun_Person\\cef_temp";
}  // namespace

// The local page servers this client may count on or end: "Haldrum.exe" processes of this
// machine whose executable is the one in the program folder. Another program of that name is
// never counted or ended.
std::vector<DWORD> OwnPageServers() {
  std::vector<DWORD> pids;
  std::error_code ec;
  auto own = std::filesystem::weakly_canonical(win32::MapPath(win32::ModuleFolder() + L"Haldrum.exe"), ec);
  for (const auto& p : win32::MachineProcesses()) {
    if (ToLowerWString(p.exe_name) != L"haldrum.exe" || p.pid == GetCurrentProcessId()) continue;
    auto path = std::filesystem::weakly_canonical(p.exe_path, ec);
    if (ToLowerString(path.string()) == ToLowerString(own.string())) pids.push_back(p.pid);
  }
  return pids;
}

std::wstring MaskToken(const std::wstring& url) {
  std::wstring out = url;
  const std::wstring key = L"account_token=";
  size_t at = out.find(key);
  while (at != std::wstring::npos) {
    size_t start = at + key.size();
    size_t end = out.find(L'&', start);
    out.replace(start, (end == std::wstring::npos ? out.size() : end) - start, L"***");
    at = out.find(key, start);
  }
  return out;
}

std::wstring CenterPageUrl(const std::wstring& base, const std::string& token, const std::wstring& channel) {
  return base + L"personal.html?lang=zh_CN" + L"&" + L"account_token=" + Utf8ToWide(UrlEncode(token)) + L"&" +
         L"src_channel=" + Utf8ToWide(UrlEncode(WideToUtf8(channel)));
}

std::wstring RechargePageUrl(const std::wstring& base, bool local, const std::string& charge_id,
                            const std::string& token, const std::wstring& channel, int64_t now) {
  std::wstring url = base + L"recharge.html?lang=zh_CN";
  if (local) url += FormatWString(L"&timestamp=%lld", (long long)now);
  if (!charge_id.empty()) url += L"&chargeid=" + Utf8ToWide(UrlEncode(charge_id));
  url += L"&account_token=" + Utf8ToWide(UrlEncode(token)) + L"&src_channel=" + Utf8ToWide(UrlEncode(WideToUtf8(channel)));
  return url;
}

bool IsLocalPageServerUp() {
  return !OwnPageServers().empty() && DirectoryExists(kLocalPageFolder) && CLogicHelper::IsOwnLocalPageServer();
}

std::vector<std::string> WebOrigins() {
  std::vector<std::string> origins{WideToUtf8(GetWebBaseUrl()), std::string("https://") + servicehosts::kWebHost + "/"};
  // The local page server's address as it reported it, once it answered this run's check.
  if (IsLocalPageServerUp()) origins.push_back(CLogicHelper::LocalPageBase());
  return origins;
}

}  // namespace pages
