// What the interposition library nfhook.so (preloaded into a real program) and the packet filter
// say to each other over the SOCK_SEQPACKET socket ".kernel/netfilter.sock" below the machine
// root. Header-only; the hook is built without the filter.
//
// Every request is one packet: a `request` and `length` bytes of data. Every request without
// `flag_no_reply` gets one reply packet: a `reply` with the request's `seq` and `length` bytes of
// text. The filter takes the process id from the socket's peer credentials, never from a message.
//
// A hooked process opens one connection that it holds open (greeted with op_hello before any
// other), and one connection per thread that asks (so no thread waits behind another's request):
// the filter keeps a process's sockets while any of its connections is open, and ends them
// (udpClosed, tcpClosed) when the last one closes.
//
// Datagrams for a hooked UDP or ICMP socket come from the filter's delivery address (named in
// the reply that made the socket known) with a delivery header in front carrying the secret the
// filter drew for that socket. One too long to take the header besides (more than
// kMaxFramedDatagram bytes) comes bare instead, from a loopback socket the filter keeps for its
// source, right after a header without data from that same socket that announces the source
// (kSourceMarker). The hook drops anything else.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

namespace nfapi::hook {

inline constexpr const char* kSocketName = ".kernel/netfilter.sock";
inline constexpr int kAddressLength = 28;  // the filter's socket address form (nfapi.h)
inline constexpr int kMaxData = 65536;
// The largest UDP datagram the filter sends on for a hooked socket (an IPv4 datagram's payload).
inline constexpr uint32_t kMaxDatagram = 65507;
// The largest one to a destination that is not loopback: the relay engine carries such datagrams
// in frames of at most this many payload bytes. A longer one fails with EMSGSIZE and goes nowhere.
inline constexpr uint32_t kMaxRelayedDatagram = 4085;

enum op : uint32_t {
  // A TCP connect of a bound socket (local, remote): the decision. Reply: error (errno, e.g.
  // ENETUNREACH), filtered, id, target (the loopback address to connect to).
  op_tcp_connect = 1,
  // The connect of `id` was issued (tcpConnected for a filtered connection).
  op_tcp_connected = 2,
  // The socket of `id` was closed (tcpClosed).
  op_tcp_closed = 3,
  // A datagram of the UDP socket `socket` (bound to `local`) to `remote`. Reply: error on failure
  // (EMSGSIZE, ENETUNREACH), and as for every request naming a UDP socket: `secret` and `target`
  // (the delivery address) of that socket.
  op_udp_send = 4,
  // A connect of the UDP socket `socket` to `remote` (udpConnectRequest under a rule asking).
  op_udp_connect = 5,
  // The UDP socket `socket` was closed (udpClosed).
  op_udp_closed = 6,
  // An ICMP echo message from the socket `socket` (bound to `local`) to `remote`; the echo reply
  // is delivered to it like a datagram. The data are the request's IP options (`id` bytes: a
  // multiple of 4, at most 40; usually none), then the ICMP message, its header first.
  op_ping = 7,
  // The machine's DNS server ("a.b.c.d:53") as reply text.
  op_dns_server = 8,
  // The first request of a process's held connection: its reply says the filter counts the
  // process in (it keeps the process's sockets until the last of its connections closes).
  op_hello = 9,
};

enum request_flag : uint32_t {
  flag_no_reply = 1,  // a notice: the filter sends no reply
};

struct request {
  uint32_t op = 0;
  uint32_t length = 0;  // data bytes after the header
  uint64_t id = 0;
  uint64_t seq = 0;     // echoed in the reply: a late reply to an earlier request is told apart
  uint64_t socket = 0;  // UDP/ICMP: the hook's name for the socket, unique within the process
  uint32_t flags = 0;
  uint32_t reserved = 0;
  uint8_t local[kAddressLength] = {};
  uint8_t remote[kAddressLength] = {};
};

struct reply {
  int32_t error = 0;
  uint32_t filtered = 0;
  uint64_t id = 0;
  uint64_t seq = 0;
  uint64_t secret = 0;
  uint8_t target[kAddressLength] = {};
  uint32_t length = 0;  // text bytes after the header
};

// In front of every datagram delivered to a hooked socket: marker, the datagram's (virtual)
// source in the filter's address form, the socket's secret (host order).
inline constexpr char kDeliveryMarker[4] = {'N', 'F', 'D', '1'};
inline constexpr int kDeliverySourceAt = 4;
inline constexpr int kDeliverySecretAt = kDeliverySourceAt + kAddressLength;
inline constexpr int kDeliveryHeader = kDeliverySecretAt + 8;
// The longest datagram delivered with the header in front; a longer one (up to kMaxDatagram)
// comes bare.
inline constexpr uint32_t kMaxFramedDatagram = kMaxDatagram - kDeliveryHeader;
// In place of the marker, in a header without data from a socket other than the delivery
// address: every bare datagram from that socket comes from the header's source (until another
// such header says otherwise).
inline constexpr char kSourceMarker[4] = {'N', 'F', 'D', 'S'};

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
