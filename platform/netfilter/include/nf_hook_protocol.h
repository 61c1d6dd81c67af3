// What the interposition library nfhook.so (preloaded into a real program) and the packet filter
// say to each other over the SOCK_SEQPACKET socket ".kernel/netfilter.sock" below the machine
// root. Header-only; the hook is built without the filter.
//
// Every request is one packet: a `request` and `length` bytes of data. Every request gets one
// reply packet: a `reply` and `length` bytes of text. The filter takes the process id from the
// socket's peer credentials, never from a message.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

namespace nfapi::hook {

inline constexpr const char* kSocketName = ".kernel/netfilter.sock";
inline constexpr int kAddressLength = 28;  // the filter's socket address form (nfapi.h)
inline constexpr int kMaxData = 65536;

enum op : uint32_t {
  // A TCP connect of a bound socket (local, remote): the decision. Reply: error (errno, e.g.
  // ENETUNREACH), filtered, id, target (the loopback address to connect to).
  op_tcp_connect = 1,
  // The connect of `id` was issued (tcpConnected for a filtered connection).
  op_tcp_connected = 2,
  // The socket of `id` was closed (tcpClosed).
  op_tcp_closed = 3,
  // A datagram from the bound UDP socket `local` to `remote`; error on failure.
  op_udp_send = 4,
  // A connect of the UDP socket `local` to `remote` (udpConnectRequest under a rule asking).
  op_udp_connect = 5,
  // The UDP socket `local` was closed (udpClosed).
  op_udp_closed = 6,
  // An ICMP echo message from the socket `local` to `remote`; the echo reply is delivered to
  // `local` like a datagram. The data are the request's IP options (`id` bytes: a multiple of
  // 4, at most 40; usually none), then the ICMP message, its header first.
  op_ping = 7,
  // The machine's DNS server ("a.b.c.d:53") as reply text.
  op_dns_server = 8,
};

struct request {
  uint32_t op = 0;
  uint32_t length = 0;  // data bytes after the header
  uint64_t id = 0;
  uint8_t local[kAddressLength] = {};
  uint8_t remote[kAddressLength] = {};
};

struct reply {
  int32_t error = 0;
  uint32_t filtered = 0;
  uint64_t id = 0;
  uint8_t target[kAddressLength] = {};
  uint32_t length = 0;  // text bytes after the header
};

// The socket's path: below $KESTRUN_PLATFORM_ROOT, else below the default machine root.
inline std::string socket_path() {
  std::string root;
  if (const char* env = std::getenv("KESTRUN_PLATFORM_ROOT"); env && *env) {
    root = env;
  } else {
    const char* home = std::getenv("HOME");
    root = std::string(home && *home ? home : "") + "/.local/share/kestrun/platform";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/" + kSocketName;
}

}  // namespace nfapi::hook
