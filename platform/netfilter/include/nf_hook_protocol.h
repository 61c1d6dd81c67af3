// What the interposition library nfhook.so (preloaded into a real program) and the packet filter
// say to each other over the SOCK_SEQPACKET socket ".kernel/netfilter.sock" below the machine
// root. Header-only; the hook is built without the filter.
//
// Every request is one packet: a `request` and `length` bytes of data. Every request without
// `flag_no_reply` gets one reply packet: a `reply` with the request's `seq` and `length` bytes of
// text. The hook withdraws a request it gave up waiting for by closing the connection it went on:
// the filter carries out no request that wants a reply once its connection is closed (notices it
// still carries out). The filter takes the process id from the socket's peer credentials, never
// from a message.
//
// A hooked process opens one connection that it holds open (greeted with op_hello before any
// other), and one connection per thread that asks (so no thread waits behind another's request):
// the filter keeps a process's sockets while any of its connections is open, and lets them go when
// the last one closes (tcpClosed for its connections).
//
// The hook names a UDP or ICMP socket by the kernel's cookie for it (SO_COOKIE), the same in every
// process that holds the socket. Every process that names a socket shares its one endpoint and
// secret: a forked child, a process the socket was passed to, the program after an exec. The filter
// ends an endpoint (udpClosed) once no process names it any more (op_udp_closed, or its end) and
// the kernel's socket is gone too: while another holder (a receive still waiting on it, a process
// that has not named it yet) keeps the socket, the endpoint stays and its deliveries go on.
//
// Datagrams for a hooked UDP or ICMP socket come from the filter's delivery address (named in
// the reply that made the socket known) with a delivery header in front carrying the secret the
// filter drew for that socket. One too long to take the header besides (more than
// kMaxFramedDatagram bytes) comes bare instead, from a loopback socket the filter keeps for its
// source, right after an announcement from that same socket: the header with kSourceMarker (the
// source, the secret), then the bare datagram's length and its digest keyed by the secret
// (bare_digest). An announcement is good for the one datagram it describes, so a port the filter
// let go (and someone else bound) can pass nothing off as the filter's. The hook drops anything
// else.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  // A TCP connect of a bound socket (local, remote, `socket`: its cookie): the decision. Reply:
  // error (errno, e.g. ENETUNREACH), filtered, id, target (the loopback address to connect to),
  // check (the connect may not be used before op_tcp_check says so).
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
  // The process closed its last descriptor of the UDP socket `socket` (udpClosed once the socket
  // is gone).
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
  // The connect of `id`, whose decision asked for the check, is made from `local`: whether a
  // socket of the filter's account took it (the filter looks at it by the connection's ends).
  // Reply: error 0 when one did, else ECONNREFUSED (the hook resets the connection).
  op_tcp_check = 10,
  // The UDP socket `socket` (bound to `local`) came to the process from another holder (exec,
  // SCM_RIGHTS) and a delivery of the filter's reached it: the process shares the socket's
  // endpoint when the filter has one. Reply: error ENOENT when it has none; `target`, the delivery
  // address, always; `secret` with the endpoint.
  op_udp_join = 11,
};

enum request_flag : uint32_t {
  flag_no_reply = 1,  // a notice: the filter sends no reply
};

struct request {
  uint32_t op = 0;
  uint32_t length = 0;  // data bytes after the header
  uint64_t id = 0;
  uint64_t seq = 0;     // echoed in the reply: a late reply to an earlier request is told apart
  // The kernel's cookie (SO_COOKIE) of the socket the request is about: UDP/ICMP requests name
  // their socket by it; op_tcp_connect tells the filter which socket connects (0: unknown).
  uint64_t socket = 0;
  uint32_t flags = 0;
  uint32_t reserved = 0;
  uint8_t local[kAddressLength] = {};
  uint8_t remote[kAddressLength] = {};
};

// The longest text a reply carries (op_dns_server's "a.b.c.d:port").
inline constexpr int kMaxReplyText = 64;

struct reply {
  int32_t error = 0;
  uint32_t filtered = 0;
  uint64_t id = 0;
  uint64_t seq = 0;
  uint64_t secret = 0;
  uint8_t target[kAddressLength] = {};
  uint32_t length = 0;  // text bytes after the header
  // op_tcp_connect: the target is a local service the filter must see take the connection
  // (op_tcp_check) before the program may send on it.
  uint32_t check = 0;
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
// In place of the marker, in the header of an announcement from a socket other than the delivery
// address: the next datagram from that socket, bare, comes from the header's source. After the
// header, the bare datagram's length (4 bytes) and digest (8 bytes), host order.
inline constexpr char kSourceMarker[4] = {'N', 'F', 'D', 'S'};
inline constexpr int kAnnouncedLengthAt = kDeliveryHeader;
inline constexpr int kAnnouncedDigestAt = kAnnouncedLengthAt + 4;
inline constexpr int kAnnouncement = kAnnouncedDigestAt + 8;

// SipHash-2-4 (Aumasson and Bernstein), a keyed hash, fed in pieces. One thread at a time.
class siphash24 {
 public:
  siphash24(uint64_t k0, uint64_t k1)
      : m_v{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL} {}

  void add(const void* data, size_t len) {
    auto* p = static_cast<const uint8_t*>(data);
    m_total += len;
    for (; len > 0 && m_filled > 0; --len) take(*p++);
    for (; len >= 8; p += 8, len -= 8) {
      uint64_t word = 0;
      for (int i = 7; i >= 0; --i) word = word << 8 | p[i];  // little-endian, whatever the host
      compress(word);
    }
    for (; len > 0; --len) take(*p++);
  }

  // The hash of everything added so far.
  uint64_t value() const {
    siphash24 s = *this;
    s.compress(s.m_tail | (m_total & 0xFF) << 56);
    s.m_v[2] ^= 0xFF;
    for (int i = 0; i < 4; ++i) s.round();
    return s.m_v[0] ^ s.m_v[1] ^ s.m_v[2] ^ s.m_v[3];
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }
  void round() {
    m_v[0] += m_v[1];
    m_v[1] = rotl(m_v[1], 13) ^ m_v[0];
    m_v[0] = rotl(m_v[0], 32);
    m_v[2] += m_v[3];
    m_v[3] = rotl(m_v[3], 16) ^ m_v[2];
    m_v[0] += m_v[3];
    m_v[3] = rotl(m_v[3], 21) ^ m_v[0];
    m_v[2] += m_v[1];
    m_v[1] = rotl(m_v[1], 17) ^ m_v[2];
    m_v[2] = rotl(m_v[2], 32);
  }
  void compress(uint64_t word) {
    m_v[3] ^= word;
    round();
    round();
    m_v[0] ^= word;
  }
  void take(uint8_t byte) {
    m_tail |= uint64_t{byte} << (8 * m_filled);
    if (++m_filled == 8) {
      compress(m_tail);
      m_tail = 0;
      m_filled = 0;
    }
  }

  uint64_t m_v[4];
  uint64_t m_tail = 0;  // the bytes of an unfinished word
  unsigned m_filled = 0;
  uint64_t m_total = 0;
};

// The digest of a bare datagram's bytes, keyed by the secret of the socket it goes to.
inline uint64_t bare_digest(uint64_t secret, const void* data, size_t len) {
  siphash24 h(secret, secret ^ 0x9e3779b97f4a7c15ULL);
  h.add(data, len);
  return h.value();
}

// The socket's path: below $KESTRUN_PLATFORM_ROOT, else below the default machine root. Written
// into `out` (`size` bytes: cut to fit, and 0-terminated when `size` is not 0) without allocating,
// as the hook needs it in calls that a signal handler may make: its whole length, so it did not
// fit when that is `size` or more.
inline size_t socket_path(char* out, size_t size) {
  const char* root = std::getenv("KESTRUN_PLATFORM_ROOT");
  const char* below = "";
  if (!root || !*root) {
    const char* home = std::getenv("HOME");
    root = home && *home ? home : "";
    below = "/.local/share/kestrun/platform";
  }
  size_t root_len = std::strlen(root);
  if (!*below)
    while (root_len > 1 && root[root_len - 1] == '/') --root_len;  // "/" itself stays
  size_t n = 0;
  auto put = [&](const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i, ++n)
      if (n + 1 < size) out[n] = text[i];
  };
  put(root, root_len);
  put(below, std::strlen(below));
  put("/", 1);
  put(kSocketName, std::strlen(kSocketName));
  if (size) out[n < size ? n : size - 1] = '\0';
  return n;
}

// The same as a string.
inline std::string socket_path() {
  std::string path(128, '\0');
  size_t n = socket_path(path.data(), path.size());
  if (n >= path.size()) {
    path.resize(n + 1);
    socket_path(path.data(), path.size());
  }
  path.resize(n);
  return path;
}

}  // namespace nfapi::hook
