// The addresses of the service's account pages, the origins the web views may show, and the
// client's own local page server. Free functions: any thread (they read the data center's
// settings under its locks and the machine's process list).
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pages {

// The "Haldrum.exe" processes of this machine whose executable is the one in the program
// folder (another program of that name is never counted).
std::vector<DWORD> OwnPageServers();
// True when this program folder's own page server runs, its folder exists, and the server at
// the address it reported answers this run's check value (CLogicHelper::IsOwnLocalPageServer).
bool IsLocalPageServerUp();
// The origins the web views may show: the service's web page base (from the build-number
// document, else the built-in one), the announcement host, and the local page server's only
// while this program folder's own server runs.
std::vector<std::string> WebOrigins();
// The page addresses (the token URL-encoded like every value); `now` in seconds. `base` is
// the web base, or the local page server's for the local form (`local`: with a timestamp).
std::wstring CenterPageUrl(const std::wstring& base, const std::string& token, const std::wstring& channel);
std::wstring RechargePageUrl(const std::wstring& base, bool local, const std::string& charge_id,
                             const std::string& token, const std::wstring& channel, int64_t now);
// An address as it may be logged: the value of "account_token" as "***".
std::wstring MaskToken(const std::wstring& url);

}  // namespace pages
