// A connection the handler hands to a local service (a loopback address it sent the connection
// to and let go) reaches only a socket of the filter's own account: the listener the handler
// looked at when it decided may have gone since, and another account's may hold the port now.
// The socket that took the connection is looked up by the connection's two ends, as the kernel
// knows them: one another account made, one half open for too long, and one the kernel cannot be
// asked about all count as another's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <windows.h>

#include "internal.h"
#include "win32/iphlpapi.h"
#include "win32/process.h"

namespace nfapi::internal {
namespace {

// The IPv4 address and port (network order) of an IPv4 or IPv4-mapped IPv6 address; false for
// another.
bool ipv4_end(const sockaddr_storage& a, uint32_t& address, uint16_t& port) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    address = in.sin_addr.s_addr;
    port = in.sin_port;
    return true;
  }
  if (a.ss_family != AF_INET6) return false;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
  std::memcpy(&address, in6.sin6_addr.s6_addr + 12, 4);
  port = in6.sin6_port;
  return true;
}

}  // namespace

bool taken_by_own_account(const control::tcp_result& r, const sockaddr_storage& from) {
  MIB_TCPROW row{};  // the listener's side: its local end is the target, its far end the program
  uint32_t address = 0;
  uint16_t port = 0;
  if (!ipv4_end(r.target, address, port)) return false;
  row.dwLocalAddr = address;
  row.dwLocalPort = port;
  if (!ipv4_end(from, address, port)) return false;
  row.dwRemoteAddr = address;
  row.dwRemotePort = port;
  DWORD ours = 0;
  if (!GetProcessOwner(GetCurrentProcessId(), &ours)) return false;
  // Half open on the listener's side (the program's acknowledgement of its SYN not handled yet,
  // or the listener's queue full), the socket has no account yet: looked at again a little later.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLocalCheckMs);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    MIB_TCPROW asked = row;
    DWORD account = TCP_OWNER_UNKNOWN;
    if (GetTcpEntrySocket(&asked, nullptr, &account) != NO_ERROR) return false;
    if (account != TCP_OWNER_UNKNOWN) return account == ours;
    if (asked.dwState != MIB_TCP_STATE_SYN_RCVD || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

}  // namespace nfapi::internal
