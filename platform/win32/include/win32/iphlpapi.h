// Network adapters (IP Helper): GetAdaptersInfo over getifaddrs, or over a list a test injects.
// Windows leaves loopback out, and so does this; an adapter without an IPv4 address lists
// "0.0.0.0", as Windows does. A fresh machine's registry holds the interface key of each of the
// machine's own adapters (the key named after the adapter under
// HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces); an injected adapter has
// one only when the test makes it.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/types.h"

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define IF_TYPE_IEEE80211 71
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_NO_DATA 232L

typedef struct {
  char String[16];
} IP_ADDRESS_STRING, *PIP_ADDRESS_STRING, IP_MASK_STRING, *PIP_MASK_STRING;

typedef struct _IP_ADDR_STRING {
  struct _IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
} IP_ADDR_STRING, *PIP_ADDR_STRING;

typedef struct _IP_ADAPTER_INFO {
  struct _IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
} IP_ADAPTER_INFO, *PIP_ADAPTER_INFO;

typedef struct _IP_PER_ADAPTER_INFO {
  UINT AutoconfigEnabled;
  UINT AutoconfigActive;
  PIP_ADDR_STRING CurrentDnsServer;
  IP_ADDR_STRING DnsServerList;
} IP_PER_ADAPTER_INFO, *PIP_PER_ADAPTER_INFO;

// GetAdaptersInfo: fills a linked list of records inside the caller's buffer (all pointers
// point into it). ERROR_BUFFER_OVERFLOW with *size set to the bytes needed when the buffer is
// null or too small; ERROR_NO_DATA when there is no adapter; ERROR_INVALID_PARAMETER for a
// null size.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);
// GetPerAdapterInfo: the DNS servers of the adapter with this index, in the caller's buffer (the
// list's records point into it). The servers are the interface's "NameServer" registry value
// under HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\<adapter name>
// (comma- or blank-separated) when set, as Windows reports a static DNS setting, else the
// adapter record's (the real adapters have none). ERROR_BUFFER_OVERFLOW with
// *size set when too small, ERROR_INVALID_PARAMETER for an unknown index or null size.
DWORD GetPerAdapterInfo(ULONG index, PIP_PER_ADAPTER_INFO info, ULONG* size);

// The machine's IPv4 TCP connections (MIB_TCPROW2: addresses as in_addr values, ports in network
// order in the low 16 bits).
enum MIB_TCP_STATE {
  MIB_TCP_STATE_CLOSED = 1,
  MIB_TCP_STATE_LISTEN = 2,
  MIB_TCP_STATE_SYN_SENT = 3,
  MIB_TCP_STATE_SYN_RCVD = 4,
  MIB_TCP_STATE_ESTAB = 5,
  MIB_TCP_STATE_FIN_WAIT1 = 6,
  MIB_TCP_STATE_FIN_WAIT2 = 7,
  MIB_TCP_STATE_CLOSE_WAIT = 8,
  MIB_TCP_STATE_CLOSING = 9,
  MIB_TCP_STATE_LAST_ACK = 10,
  MIB_TCP_STATE_TIME_WAIT = 11,
  MIB_TCP_STATE_DELETE_TCB = 12,
};
typedef enum { TcpConnectionOffloadStateInHost = 0 } TCP_CONNECTION_OFFLOAD_STATE;
typedef struct _MIB_TCPROW2 {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;
  TCP_CONNECTION_OFFLOAD_STATE dwOffloadState;
} MIB_TCPROW2, *PMIB_TCPROW2;
typedef struct _MIB_TCPTABLE2 {
  DWORD dwNumEntries;
  MIB_TCPROW2 table[1];
} MIB_TCPTABLE2, *PMIB_TCPTABLE2;

// GetTcpTable2: the IPv4 TCP connections of this network namespace (from /proc/net/tcp, and the
// IPv4-mapped ones of /proc/net/tcp6), sorted by local then remote address and port when
// `order`; dwOwningPid is 0 (not looked up here). ERROR_INSUFFICIENT_BUFFER with *size set to the
// bytes needed when the table is null or too small, ERROR_INVALID_PARAMETER for a null size,
// ERROR_NOT_SUPPORTED when /proc/net/tcp cannot be read.
DWORD GetTcpTable2(PMIB_TCPTABLE2 table, ULONG* size, BOOL order);

// One connection by its two ends (addresses and ports as in MIB_TCPROW2).
typedef struct _MIB_TCPROW {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
} MIB_TCPROW, *PMIB_TCPROW;
#define TCP_OWNER_UNKNOWN 0xFFFFFFFFul  // no process holds the socket any more (closed, TIME_WAIT)

// GetTcpEntryOwner: the IPv4 TCP connection whose local end is the row's local address and port
// and whose remote end the row's remote ones (an IPv6 socket's IPv4-mapped one included), or,
// for a row whose remote address and port are 0, the socket listening where a connection to
// the local end would go: sets row->dwState, and *owner to the account that owns the local
// end's socket (the account a process's sockets get, GetProcessOwner) or TCP_OWNER_UNKNOWN.
// ERROR_NOT_FOUND when there is no such socket, ERROR_INVALID_PARAMETER for a null argument,
// ERROR_NOT_SUPPORTED when the kernel cannot be asked.
// On Linux: one exact NETLINK_SOCK_DIAG look-up by the four values (no walk of the table); the
// owner is the socket's uid.
DWORD GetTcpEntryOwner(PMIB_TCPROW row, PDWORD owner);
// GetTcpEntrySocket: the same look-up, naming the local end's socket (either out pointer may be
// null): *cookie the kernel's name for it (SO_COOKIE; a TIME_WAIT remnant keeps its socket's),
// *account the account it was made under, whether or not a process still holds it (a connection a
// listener took: the listener's, also while it waits to be accepted), or TCP_OWNER_UNKNOWN for a
// connection half open (SYN received) or a TIME_WAIT remnant. Not in Windows, which has no such
// name for a socket; results as GetTcpEntryOwner's, and ERROR_NOT_FOUND also where the kernel
// keeps no socket diagnostics.
DWORD GetTcpEntrySocket(PMIB_TCPROW row, ULONGLONG* cookie, PDWORD account);

namespace win32 {

// One adapter as a test describes it.
struct AdapterRecord {
  std::string name;         // AdapterName, e.g. "{GUID}" or "eth0"
  std::string description;  // Description
  std::vector<BYTE> mac;    // hardware address (0 to 8 bytes)
  std::vector<std::pair<std::string, std::string>> ipv4;  // (address, mask); empty: 0.0.0.0
  std::string gateway;      // empty: 0.0.0.0
  UINT type = MIB_IF_TYPE_ETHERNET;
  DWORD index = 0;          // 0: position in the list + 1
  std::vector<std::string> dns;  // DNS servers (GetPerAdapterInfo), empty: none
};

// Makes GetAdaptersInfo report exactly `adapters` in this order; std::nullopt returns to the
// machine's real adapters; a list that cannot be read is simulated with FailAdaptersForTest.
void SetAdaptersForTest(std::optional<std::vector<AdapterRecord>> adapters);
// While set, GetAdaptersInfo fails with this error code (0 clears it).
void FailAdaptersForTest(DWORD error);
// The adapter list GetAdaptersInfo reports, with indexes filled in; `error` gets the injected
// failure (0 when none).
std::vector<AdapterRecord> CurrentAdapters(DWORD* error);

}  // namespace win32
