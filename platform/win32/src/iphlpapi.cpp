#include "win32/iphlpapi.h"

#include "internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>

namespace win32 {
namespace {

std::mutex g_lock;
std::optional<std::vector<AdapterRecord>> g_injected;
DWORD g_fail = 0;

// The machine's adapters in the order getifaddrs reports them, loopback left out.
std::vector<AdapterRecord> RealAdapters() {
  std::vector<AdapterRecord> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  auto find = [&list](const char* name) -> AdapterRecord& {
    for (auto& a : list) {
      if (a.name == name) return a;
    }
    list.push_back(AdapterRecord{});
    list.back().name = name;
    list.back().description = name;
    list.back().index = if_nametoindex(name);
    return list.back();
  };
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
      AdapterRecord& a = find(i->ifa_name);
      a.mac.assign(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH));
      a.type = ll->sll_hatype == 1 ? MIB_IF_TYPE_ETHERNET : MIB_IF_TYPE_OTHER;
    } else if (i->ifa_addr->sa_family == AF_INET) {
      char ip[INET_ADDRSTRLEN] = "0.0.0.0", mask[INET_ADDRSTRLEN] = "0.0.0.0";
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, ip, sizeof ip);
      if (i->ifa_netmask) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, mask, sizeof mask);
      }
      find(i->ifa_name).ipv4.emplace_back(ip, mask);
    }
  }
  freeifaddrs(all);
  return list;
}

void SetString(IP_ADDR_STRING* s, const std::string& ip, const std::string& mask) {
  std::memset(s, 0, sizeof *s);
  std::strncpy(s->IpAddress.String, ip.empty() ? "0.0.0.0" : ip.c_str(), 15);
  std::strncpy(s->IpMask.String, mask.empty() ? "0.0.0.0" : mask.c_str(), 15);
}

}  // namespace

std::vector<std::string> MachineAdapterNames() {
  std::vector<std::string> names;
  for (const AdapterRecord& a : RealAdapters()) names.push_back(a.name);
  return names;
}

void SetAdaptersForTest(std::optional<std::vector<AdapterRecord>> adapters) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_injected = std::move(adapters);
}

void FailAdaptersForTest(DWORD error) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_fail = error;
}

std::vector<AdapterRecord> CurrentAdapters(DWORD* error) {
  std::vector<AdapterRecord> list;
  bool injected;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    *error = g_fail;
    if (g_fail) return list;
    injected = g_injected.has_value();
    if (injected) list = *g_injected;
  }
  if (!injected) list = RealAdapters();
  for (size_t n = 0; n < list.size(); ++n) {
    if (!list[n].index) list[n].index = static_cast<DWORD>(n + 1);
  }
  return list;
}

}  // namespace win32

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<win32::AdapterRecord> list;
  {
    std::lock_guard<std::mutex> guard(win32::g_lock);
    if (win32::g_fail) return win32::g_fail;
    if (win32::g_injected) list = *win32::g_injected;
  }
  if (list.empty()) {
    bool injected;
    {
      std::lock_guard<std::mutex> guard(win32::g_lock);
      injected = win32::g_injected.has_value();
    }
    if (!injected) list = win32::RealAdapters();
  }
  if (list.empty()) return ERROR_NO_DATA;
  // Each record is followed by the extra address strings of its additional IPv4 addresses.
  size_t need = 0;
  for (const auto& a : list) {
    need += sizeof(IP_ADAPTER_INFO);
    if (a.ipv4.size() > 1) need += (a.ipv4.size() - 1) * sizeof(IP_ADDR_STRING);
  }
  if (!info || *size < need) {
    *size = static_cast<ULONG>(need);
    return ERROR_BUFFER_OVERFLOW;
  }
  auto* p = reinterpret_cast<unsigned char*>(info);
  std::memset(p, 0, need);
  IP_ADAPTER_INFO* prev = nullptr;
  for (size_t n = 0; n < list.size(); ++n) {
    const auto& a = list[n];
    auto* rec = reinterpret_cast<IP_ADAPTER_INFO*>(p);
    p += sizeof(IP_ADAPTER_INFO);
    if (prev) prev->Next = rec;
    prev = rec;
    rec->ComboIndex = a.index ? a.index : static_cast<DWORD>(n + 1);
    rec->Index = rec->ComboIndex;
    std::strncpy(rec->AdapterName, a.name.c_str(), MAX_ADAPTER_NAME_LENGTH + 3);
    std::strncpy(rec->Description, a.description.c_str(), MAX_ADAPTER_DESCRIPTION_LENGTH + 3);
    rec->AddressLength = static_cast<UINT>(std::min<size_t>(a.mac.size(), MAX_ADAPTER_ADDRESS_LENGTH));
    if (rec->AddressLength) std::memcpy(rec->Address, a.mac.data(), rec->AddressLength);
    rec->Type = a.type;
    IP_ADDR_STRING* tail = &rec->IpAddressList;
    if (a.ipv4.empty()) {
      win32::SetString(tail, "0.0.0.0", "0.0.0.0");
    } else {
      win32::SetString(tail, a.ipv4[0].first, a.ipv4[0].second);
      for (size_t k = 1; k < a.ipv4.size(); ++k) {
        auto* extra = reinterpret_cast<IP_ADDR_STRING*>(p);
        p += sizeof(IP_ADDR_STRING);
        win32::SetString(extra, a.ipv4[k].first, a.ipv4[k].second);
        tail->Next = extra;
        tail = extra;
      }
    }
    win32::SetString(&rec->GatewayList, a.gateway, "");
    win32::SetString(&rec->DhcpServer, "", "");
    win32::SetString(&rec->PrimaryWinsServer, "", "");
    win32::SetString(&rec->SecondaryWinsServer, "", "");
  }
  return ERROR_SUCCESS;
}

namespace {

// Linux's TCP state numbers (include/net/tcp_states.h) as Windows names them.
DWORD TcpState(unsigned linux_state) {
  switch (linux_state) {
    case 1: return MIB_TCP_STATE_ESTAB;
    case 2: return MIB_TCP_STATE_SYN_SENT;
    case 3: return MIB_TCP_STATE_SYN_RCVD;
    case 4: return MIB_TCP_STATE_FIN_WAIT1;
    case 5: return MIB_TCP_STATE_FIN_WAIT2;
    case 6: return MIB_TCP_STATE_TIME_WAIT;
    case 8: return MIB_TCP_STATE_CLOSE_WAIT;
    case 9: return MIB_TCP_STATE_LAST_ACK;
    case 10: return MIB_TCP_STATE_LISTEN;
    case 11: return MIB_TCP_STATE_CLOSING;
    default: return MIB_TCP_STATE_CLOSED;
  }
}

// The rows of /proc/net/tcp (`v6` false) or the IPv4-mapped rows of /proc/net/tcp6; false when
// the table cannot be read. An address is printed as the 32-bit words of the address in memory,
// in hex.
bool ReadTcpRows(bool v6, std::vector<MIB_TCPROW2>& rows) {
  FILE* f = std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
  if (!f) return false;
  char line[512];
  if (!std::fgets(line, sizeof line, f)) {  // the header
    std::fclose(f);
    return false;
  }
  while (std::fgets(line, sizeof line, f)) {
    char local[40] = {}, remote[40] = {};
    unsigned local_port = 0, remote_port = 0, state = 0;
    if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x", local, &local_port, remote, &remote_port,
                    &state) != 5)
      continue;
    // The IPv4 address: the whole field, or the last word of an IPv4-mapped IPv6 one.
    auto ipv4 = [v6](const char* text, DWORD& out) {
      if (!v6) {
        out = static_cast<DWORD>(std::strtoul(text, nullptr, 16));
        return std::strlen(text) == 8;
      }
      if (std::strlen(text) != 32 || std::strncmp(text, "0000000000000000FFFF0000", 24) != 0) return false;
      out = static_cast<DWORD>(std::strtoul(text + 24, nullptr, 16));
      return true;
    };
    MIB_TCPROW2 row{};
    if (!ipv4(local, row.dwLocalAddr) || !ipv4(remote, row.dwRemoteAddr)) continue;
    row.dwState = TcpState(state);
    row.dwLocalPort = htons(static_cast<uint16_t>(local_port));
    row.dwRemotePort = htons(static_cast<uint16_t>(remote_port));
    rows.push_back(row);
  }
  std::fclose(f);
  return true;
}

}  // namespace

DWORD GetTcpTable2(PMIB_TCPTABLE2 table, ULONG* size, BOOL order) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<MIB_TCPROW2> rows;
  if (!ReadTcpRows(false, rows)) return ERROR_NOT_SUPPORTED;
  ReadTcpRows(true, rows);  // none without IPv6
  if (order) {
    auto key = [](const MIB_TCPROW2& r) {
      return std::make_tuple(ntohl(r.dwLocalAddr), ntohs(static_cast<uint16_t>(r.dwLocalPort)), ntohl(r.dwRemoteAddr),
                             ntohs(static_cast<uint16_t>(r.dwRemotePort)));
    };
    std::sort(rows.begin(), rows.end(), [&](const MIB_TCPROW2& a, const MIB_TCPROW2& b) { return key(a) < key(b); });
  }
  ULONG needed =
      static_cast<ULONG>(offsetof(MIB_TCPTABLE2, table) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_TCPROW2));
  if (!table || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) table->table[i] = rows[i];
  return NO_ERROR;
}

namespace {

// The socket of `row` (see GetTcpEntryOwner) as the kernel's diagnostics report it, into *found.
DWORD FindTcpEntry(const MIB_TCPROW& row, inet_diag_msg* found) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return ERROR_NOT_SUPPORTED;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: the kernel looks up this one socket
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = static_cast<uint16_t>(row.dwLocalPort);
  request.body.id.idiag_dport = static_cast<uint16_t>(row.dwRemotePort);
  request.body.id.idiag_src[0] = row.dwLocalAddr;
  request.body.id.idiag_dst[0] = row.dwRemoteAddr;
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  DWORD result = ERROR_NOT_SUPPORTED;
  alignas(nlmsghdr) char answer[1024];
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    ssize_t n;
    do {
      n = ::recv(fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n))) {
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        result = error->error == -ENOENT ? ERROR_NOT_FOUND : ERROR_NOT_SUPPORTED;
      } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                 header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        std::memcpy(found, NLMSG_DATA(header), sizeof *found);
        // Without a connection of these ends the kernel answers for a socket listening on the
        // local end, if any: what a row without a remote end asks for, and no connection. An
        // IPv6 socket's IPv4 peer is mapped.
        const bool listening = TcpState(found->idiag_state) == MIB_TCP_STATE_LISTEN;
        const bool wanted_listening = row.dwRemoteAddr == 0 && row.dwRemotePort == 0;
        uint32_t remote = found->idiag_family == AF_INET6 ? found->id.idiag_dst[3] : found->id.idiag_dst[0];
        if (listening != wanted_listening || found->id.idiag_sport != request.body.id.idiag_sport ||
            found->id.idiag_dport != request.body.id.idiag_dport || remote != request.body.id.idiag_dst[0])
          result = ERROR_NOT_FOUND;
        else
          result = NO_ERROR;
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

DWORD GetTcpEntryOwner(PMIB_TCPROW row, PDWORD owner) {
  if (!row || !owner) return ERROR_INVALID_PARAMETER;
  inet_diag_msg found{};
  DWORD result = FindTcpEntry(*row, &found);
  if (result != NO_ERROR) return result;
  row->dwState = TcpState(found.idiag_state);
  // A socket no process holds any more (closed, or a TIME_WAIT remnant) has no inode, and the
  // uid the kernel reports for it is not its owner's.
  *owner = found.idiag_inode != 0 ? found.idiag_uid : TCP_OWNER_UNKNOWN;
  return NO_ERROR;
}

DWORD GetTcpEntrySocket(PMIB_TCPROW row, ULONGLONG* cookie, PDWORD account) {
  if (!row || (!cookie && !account)) return ERROR_INVALID_PARAMETER;
  inet_diag_msg found{};
  DWORD result = FindTcpEntry(*row, &found);
  if (result != NO_ERROR) return result;
  row->dwState = TcpState(found.idiag_state);
  if (cookie) *cookie = static_cast<ULONGLONG>(found.id.idiag_cookie[1]) << 32 | found.id.idiag_cookie[0];
  // A connection half open (its SYN answered, not yet acknowledged) and a TIME_WAIT remnant are
  // not sockets a process made: the kernel reports uid 0 for them.
  if (account)
    *account = row->dwState == MIB_TCP_STATE_SYN_RCVD || row->dwState == MIB_TCP_STATE_TIME_WAIT ? TCP_OWNER_UNKNOWN
                                                                                                   : found.idiag_uid;
  return NO_ERROR;
}
