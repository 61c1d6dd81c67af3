// Network configuration calls of dhcpcsvc and dnsapi. They would change the real machine, so
// they are recorded, not performed: each call appends a line to <root>/machine/netconfig.log,
// which tests read with win32::NetConfigRecords(). The system reaches them through
// LoadLibraryW("dhcpcsvc") / ("dnsapi") and GetProcAddress, as on Windows.
//
// Thread-safety: any thread.
#pragma once
#include <string>
#include <vector>

#include "win32/types.h"

// DhcpNotifyConfigChange: records "DhcpNotifyConfigChange <adapter name> <new address flag>
// <index> <address> <mask> <action>"; ERROR_SUCCESS.
DWORD DhcpNotifyConfigChange(LPWSTR server_name, LPWSTR adapter_name, BOOL new_ip_address,
                             DWORD ip_index, DWORD ip_address, DWORD subnet_mask, int dhcp_action);
// DnsFlushResolverCache: records "DnsFlushResolverCache"; TRUE.
BOOL DnsFlushResolverCache();

namespace win32 {

// The recorded lines of this machine, oldest first.
std::vector<std::string> NetConfigRecords();

}  // namespace win32
