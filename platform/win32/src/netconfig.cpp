#include "win32/netconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/error.h"
#include "win32/iphlpapi.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace win32 {
namespace {

void Record(const std::string& line) {
  MakeDirs(MachineRoot() + "/machine");
  int fd = open((MachineRoot() + "/machine/netconfig.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

std::vector<std::string> SplitServers(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// The interface's static DNS setting from the registry, if any.
bool RegistryServers(const std::string& adapter, std::vector<std::string>* out) {
  std::wstring key_name = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + Utf8ToWide(adapter);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  wchar_t buf[512] = {};
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  LSTATUS rc = RegQueryValueExW(key, L"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  *out = SplitServers(WideToUtf8(buf));
  return !out->empty();
}

}  // namespace

std::vector<std::string> NetConfigRecords() {
  std::vector<std::string> lines;
  std::ifstream in(MachineRoot() + "/machine/netconfig.log");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace win32

DWORD DhcpNotifyConfigChange(LPWSTR server_name, LPWSTR adapter_name, BOOL new_ip_address, DWORD ip_index,
                             DWORD ip_address, DWORD subnet_mask, int dhcp_action) {
  std::ostringstream line;
  line << "DhcpNotifyConfigChange " << (adapter_name ? win32::WideToUtf8(adapter_name) : std::string("(null)")) << " "
       << new_ip_address << " " << ip_index << " " << ip_address << " " << subnet_mask << " " << dhcp_action;
  win32::Record(line.str());
  return ERROR_SUCCESS;
}

BOOL DnsFlushResolverCache() {
  win32::Record("DnsFlushResolverCache");
  return TRUE;
}

DWORD GetPerAdapterInfo(ULONG index, PIP_PER_ADAPTER_INFO info, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  DWORD error = 0;
  std::vector<win32::AdapterRecord> list = win32::CurrentAdapters(&error);
  if (error) return error;
  const win32::AdapterRecord* found = nullptr;
  for (const auto& a : list) {
    if (a.index == index) found = &a;
  }
  if (!found) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> servers;
  if (!win32::RegistryServers(found->name, &servers)) {
    servers = found->dns;
  }
  size_t need = sizeof(IP_PER_ADAPTER_INFO) + (servers.size() > 1 ? (servers.size() - 1) * sizeof(IP_ADDR_STRING) : 0);
  if (!info || *size < need) {
    *size = static_cast<ULONG>(need);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, need);
  auto* extra = reinterpret_cast<IP_ADDR_STRING*>(info + 1);
  IP_ADDR_STRING* tail = &info->DnsServerList;
  for (size_t n = 0; n < servers.size(); ++n) {
    IP_ADDR_STRING* s = n == 0 ? &info->DnsServerList : &extra[n - 1];
    std::strncpy(s->IpAddress.String, servers[n].c_str(), 15);
    if (n > 0) {
      tail->Next = s;
      tail = s;
    }
  }
  info->CurrentDnsServer = servers.empty() ? nullptr : &info->DnsServerList;
  return ERROR_SUCCESS;
}
