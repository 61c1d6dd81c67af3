// CLogicHelper: the client's command line and the DNS repair of the network repair tool.
#include <arpa/inet.h>
#include <iphlpapi.h>
#include <windows.h>
#include <win32/codepage.h>

#include <cstring>
#include <vector>

#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"

namespace {

// The UI kit's command-line splitting: white space separates; an argument that begins with a
// double quote runs to the next quote followed by white space or the end, both quotes dropped.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> args;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
  while (i < n) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    if (line[i] == L'"') {
      size_t end = i + 1;
      while (end < n && !(line[end] == L'"' && (end + 1 == n || blank(line[end + 1])))) ++end;
      args.push_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t end = i;
      while (end < n && !blank(line[end])) ++end;
      args.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return args;
}

bool IsDottedIpv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

}  // namespace

void CLogicHelper::ParseCommandLine(const wchar_t* commandLine) {
  std::wstring line = commandLine ? commandLine : GetCommandLineW();
  static const wchar_t* const kFlags[4] = {L"-noupdate", L"-installreport", L"-uninstallreport", L"-test"};
  UserSession& session = CDataCenter::GetInstance()->m_userSession;
  for (const std::wstring& arg : SplitCommandLine(line)) {
    for (int i = 0; i < 4; ++i) {
      if (arg == kFlags[i]) session.m_startFlags[i] = 1;
    }
  }
}

bool CLogicHelper::SetAdapterDns(const std::string& dnsServer) {
  // Only an address goes into the adapters' settings; any other text is refused unwritten.
  if (!IsDottedIpv4(dnsServer)) return false;
  ULONG size = sizeof(IP_ADAPTER_INFO);
  std::vector<unsigned char> buffer(size);
  DWORD rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size, 0);
    rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  }
  if (rc != ERROR_SUCCESS) return false;

  typedef DWORD(WINAPI * DhcpNotifyFn)(LPWSTR, LPWSTR, BOOL, DWORD, DWORD, DWORD, int);
  typedef BOOL(WINAPI * FlushFn)();
  // The repair worked only where an adapter's interface key took the server: without one (no
  // wired adapter, no key, no right to write it) nothing changed and the caller is told so.
  bool written = false;
  for (auto* adapter = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()); adapter; adapter = adapter->Next) {
    if (adapter->Type != MIB_IF_TYPE_ETHERNET) continue;
    ULONG perSize = sizeof(IP_PER_ADAPTER_INFO);
    std::vector<unsigned char> per(perSize);
    DWORD perRc = GetPerAdapterInfo(adapter->Index, reinterpret_cast<PIP_PER_ADAPTER_INFO>(per.data()), &perSize);
    if (perRc == ERROR_BUFFER_OVERFLOW) {
      per.assign(perSize, 0);
      perRc = GetPerAdapterInfo(adapter->Index, reinterpret_cast<PIP_PER_ADAPTER_INFO>(per.data()), &perSize);
    }
    if (perRc != ERROR_SUCCESS) continue;
    auto* perInfo = reinterpret_cast<PIP_PER_ADAPTER_INFO>(per.data());
    if (dnsServer == perInfo->DnsServerList.IpAddress.String) return true;

    std::wstring adapterName = win32::AnsiToWide(adapter->AdapterName);
    std::wstring keyName = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + adapterName;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
      std::wstring value = win32::AnsiToWide(dnsServer.substr(0, 99));
      if (RegSetValueExW(key, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS)
        written = true;
      RegCloseKey(key);
    }
    if (HMODULE dhcp = LoadLibraryW(L"dhcpcsvc")) {
      auto notify = reinterpret_cast<DhcpNotifyFn>(GetProcAddress(dhcp, "DhcpNotifyConfigChange"));
      if (notify) notify(nullptr, adapterName.data(), FALSE, 0, 0, 0, 0);
      FreeLibrary(dhcp);
    }
  }
  if (HMODULE dnsapi = LoadLibraryW(L"dnsapi")) {
    auto flush = reinterpret_cast<FlushFn>(GetProcAddress(dnsapi, "DnsFlushResolverCache"));
    if (flush) flush();
    FreeLibrary(dnsapi);
  }
  return written;
}
