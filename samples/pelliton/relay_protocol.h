// The relay protocol spoken with acceleration servers: SOCKS5 (RFC 1928/1929) with the private
// methods 0x80 and 0x83, a check byte in the reserved byte of CONNECT and ASSOCIATE, the private
// command 4 (UDP carried over TCP), masked CONNECT/ASSOCIATE replies and masked upstream bytes;
// and the UDP relay framing (16-byte relay header, 10-byte frame header, keep-alive pings).
//
// Pure byte encoders and decoders: no sockets, no state beyond the frame cutter, callable from
// any thread. Addresses and ports are passed exactly as they stand in a socket address
// (network byte order). The shared values (mask, check bytes) are in relay_values.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relay_values.h"

namespace relay_proto {

inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodPrivate = 0x80;
inline constexpr uint8_t kMethodAssoc = 0x83;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdAssociate = 3;
inline constexpr uint8_t kCmdAssociateOverTcp = 4;
inline constexpr uint8_t kAtypIpv4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypIpv6 = 4;
inline constexpr uint8_t kMethodNoneAcceptable = 0xFF;

inline constexpr size_t kRelayHeaderSize = 16;  // udp_relay_header
inline constexpr size_t kFrameHeaderSize = 10;  // udp_frame_header
// The frame length (payload + 10) must fit the 12 upper bits of the length field.
inline constexpr size_t kMaxFramePayload = 0xFFF - kFrameHeaderSize;  // 4085
// Over UDP the datagram is the frame whatever its length field says: an IPv4 datagram's 65507
// bytes less the frame header.
inline constexpr size_t kMaxDatagramFramePayload = 65507 - kFrameHeaderSize;  // 65497
inline constexpr uint8_t kFlagUnknownConnId = 2;
inline constexpr uint32_t kPingAddress = 2;  // address field 02 00 00 00 marks a ping (reply)
inline constexpr uint16_t kDnsPort = 53;

// The exact encry value that selects UDP carried over TCP (case-sensitive).
inline constexpr const char* kOverTcp = "over_tcp";

// The greetings offer user name and password (0x02) only with a user name to authenticate with:
// a server may pick any method offered, and without a name that one could not be completed.
// Greeting of a TCP relay connection: 05 02 02 80, without a user name 05 01 80.
std::vector<uint8_t> make_tcp_greeting(bool with_user);
// Greeting of a UDP association handshake: 05 03 02 80 83, without a user name 05 02 80 83.
std::vector<uint8_t> make_assoc_greeting(bool with_user);

// RFC 1929 request. False (out untouched) when the user name or the password is longer than
// 255 bytes: the one-byte length fields cannot carry them.
bool make_auth_request(const std::string& user, const std::string& password, std::vector<uint8_t>& out);

// CONNECT request (10 bytes) for an IPv4 destination; the check byte comes from the password
// (0 for an empty one).
std::vector<uint8_t> make_connect_request(uint32_t addr_net, uint16_t port_net, const std::string& password);

// ASSOCIATE request (10 bytes). after_auth: the request follows a successful user name and
// password exchange: command 4 for encry exactly "over_tcp", else 3, and the password's check
// byte. Without authentication the request is always command 3 with check byte 0.
std::vector<uint8_t> make_associate_request(bool after_auth, const std::string& encry, const std::string& password);

// Length a CONNECT/ASSOCIATE reply occupies in the stream, from its unmasked address type (and,
// for a name, its unmasked length byte): 10 for IPv4, 22 for IPv6, 7 + the name's length for a
// name; 0 for an unknown type (such a reply cannot be cut from the stream).
inline size_t reply_length(uint8_t atyp, uint8_t name_length = 0) {
  switch (atyp) {
    case kAtypIpv4: return 10;
    case kAtypIpv6: return 22;
    case kAtypDomain: return 7u + name_length;
    default: return 0;
  }
}

// A decoded (unmasked) CONNECT or ASSOCIATE reply.
struct socks_reply {
  uint8_t version = 0;
  uint8_t code = 0;
  uint8_t atyp = 0;
  size_t length = 0;     // 10, 22, or 7 + name length (address type 3)
  uint32_t conn_id = 0;  // bytes 4..7 as they stand (address type 1)
  uint16_t port_net = 0; // the reply's last two bytes
  bool ok() const { return version == kSocksVersion && code == 0; }
};

enum class reply_status { need_more, complete, too_short, bad_type };
// Reads a masked reply at the front of data without changing data. need_more: at least 5 but
// fewer than the reply's length have arrived; too_short: fewer than 5 (the caller's failure
// rule); bad_type: an address type other than 1, 3 or 4 (a failure: the reply's end cannot be
// known, so no byte after it may be taken for data); complete: reply filled. Never reads past
// len.
reply_status parse_reply(const uint8_t* data, size_t len, uint8_t mask, socks_reply& reply);

// One UDP relay datagram: the 16-byte relay header (first=true) or the 10-byte frame header,
// then the payload. False when the payload does not fit the length field (more than 4085 bytes).
bool make_udp_packet(bool relay_header, uint32_t conn_id, uint32_t addr_net, uint16_t port_net,
                     const void* payload, size_t len, std::vector<uint8_t>& out);

// Keep-alive ping of 24 + filler bytes (filler 0..9) carrying a millisecond time stamp.
std::vector<uint8_t> make_ping(uint32_t conn_id, uint64_t timestamp_ms, unsigned filler);

// A frame from the server (datagram, or one frame cut from a UDP-over-TCP stream).
struct udp_frame {
  size_t length = 0;      // whole frame including the 10 header bytes
  uint8_t flags = 0;      // low 4 bits of the length field
  uint8_t second_byte = 0;
  uint32_t addr_net = 0;  // source address as it stands
  uint16_t port_net = 0;  // source port as it stands
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  bool is_dns() const;
  bool is_ping_reply() const;
};

// Decodes the header of one frame at data (len >= 10); the frame's own length comes from its
// length field. False when fewer than 10 bytes are given.
bool parse_frame_header(const uint8_t* data, size_t len, udp_frame& frame);

// Delay of a ping reply: now minus the echoed low 32 bits of the time stamp, modulo 2^32.
uint32_t ping_delay(uint32_t now_ms, const udp_frame& reply);

// Cuts a UDP-over-TCP byte stream into frames. Feed every received block; each complete frame
// is handed to the handler, in order, pointing into the cutter's buffer (valid during the call).
// Not thread-safe: one cutter per stream, fed by one thread at a time.
class frame_cutter {
 public:
  using handler = std::function<void(const udp_frame&)>;
  // False when a frame's length field gives fewer than 10 bytes: the stream cannot be cut
  // any further and the connection must be closed; later feeds keep returning false.
  bool feed(const void* data, size_t len, const handler& on_frame);
  size_t buffered() const { return m_buffer.size(); }
  bool broken() const { return m_broken; }

 private:
  std::vector<uint8_t> m_buffer;
  bool m_broken = false;
};

}  // namespace relay_proto
