// Our packet-filter library (the interface the redirect library drives), first slice: the types
// and constants that the interception callbacks hand over. Layouts are those of the Windows
// library: packed, fixed-width fields, socket addresses of up to 28 bytes whose family field
// carries the Windows values (AF_INET 2, AF_INET6 23), port and address in network order.
// nf_sockaddr_from_native / nf_sockaddr_to_native convert to and from this machine's socket
// addresses (AF_INET6 is 10 on Linux) for the parts that open real sockets.
#pragma once
#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace nfapi {

typedef uint64_t ENDPOINT_ID;

inline constexpr int NF_MAX_ADDRESS_LENGTH = 28;
inline constexpr int NF_MAX_IP_ADDRESS_LENGTH = 16;
inline constexpr uint16_t NF_AF_INET = 2;    // Windows AF_INET
inline constexpr uint16_t NF_AF_INET6 = 23;  // Windows AF_INET6

// Filtering flags of a rule and of a connection.
enum NF_FILTERING_FLAG : uint32_t {
  NF_ALLOW = 0,
  NF_BLOCK = 1,
  NF_FILTER = 2,
  NF_SUSPENDED = 4,
  NF_OFFLINE = 8,
  NF_INDICATE_CONNECT_REQUESTS = 16,
  NF_DISABLE_REDIRECT_PROTECTION = 32,
  NF_PEND_CONNECT_REQUEST = 64,
  NF_FILTER_AS_IP_PACKETS = 128,
};

enum NF_DIRECTION : uint8_t { NF_D_IN = 1, NF_D_OUT = 2, NF_D_BOTH = 3 };

enum NF_STATUS : int32_t { NF_STATUS_SUCCESS = 0, NF_STATUS_FAIL = -1, NF_STATUS_INVALID_ENDPOINT_ID = -2 };

#pragma pack(push, 1)

// A TCP connection as the connect-request callback sees it; remoteAddress may be rewritten in
// place by the callback (the connection then goes to the rewritten address).
struct NF_TCP_CONN_INFO {
  uint32_t filteringFlag;  // NF_FILTERING_FLAG bits
  uint32_t processId;
  uint8_t direction;       // NF_DIRECTION
  uint16_t ip_family;      // NF_AF_INET or NF_AF_INET6
  uint8_t localAddress[NF_MAX_ADDRESS_LENGTH];
  uint8_t remoteAddress[NF_MAX_ADDRESS_LENGTH];
};

// A UDP endpoint as the created callback sees it.
struct NF_UDP_CONN_INFO {
  uint32_t processId;
  uint16_t ip_family;
  uint8_t localAddress[NF_MAX_ADDRESS_LENGTH];
};

// Options of one datagram; optionsLength bytes of options follow the header.
struct NF_UDP_OPTIONS {
  uint32_t flags;
  int32_t optionsLength;
  uint8_t options[1];
};

// A UDP endpoint's connect (only under a UDP rule with NF_INDICATE_CONNECT_REQUESTS).
struct NF_UDP_CONN_REQUEST {
  uint32_t filteringFlag;
  uint32_t processId;
  uint16_t ip_family;
  uint8_t localAddress[NF_MAX_ADDRESS_LENGTH];
  uint8_t remoteAddress[NF_MAX_ADDRESS_LENGTH];
};

// A filtering rule. A zero field places no condition. Ports are in network order; addresses are
// 4 (IPv4) or 16 (IPv6) bytes in network order, a zero mask meaning the whole address.
struct NF_RULE {
  int32_t protocol;     // IPPROTO_TCP, IPPROTO_UDP or 0
  uint32_t processId;
  uint8_t direction;    // NF_DIRECTION or 0
  uint16_t localPort;
  uint16_t remotePort;
  uint16_t ip_family;   // NF_AF_INET, NF_AF_INET6 or 0
  uint8_t localIpAddress[NF_MAX_IP_ADDRESS_LENGTH];
  uint8_t localIpAddressMask[NF_MAX_IP_ADDRESS_LENGTH];
  uint8_t remoteIpAddress[NF_MAX_IP_ADDRESS_LENGTH];
  uint8_t remoteIpAddressMask[NF_MAX_IP_ADDRESS_LENGTH];
  uint32_t filteringFlag;
};

#pragma pack(pop)

static_assert(sizeof(NF_TCP_CONN_INFO) == 4 + 4 + 1 + 2 + 28 + 28, "packed layout");
static_assert(offsetof(NF_TCP_CONN_INFO, localAddress) == 11, "packed layout");

// Family field of a 28-byte address (stored in host order, as Windows stores sa_family).
uint16_t nf_address_family(const uint8_t* address);
// This machine's socket address (AF_INET or AF_INET6) -> 28-byte address with the Windows family.
// False for other families.
bool nf_sockaddr_from_native(const sockaddr* native, uint8_t address[NF_MAX_ADDRESS_LENGTH]);
// 28-byte address -> this machine's socket address (sockaddr_in or sockaddr_in6 in storage of
// at least 28 bytes); sets *length. False for other families.
bool nf_sockaddr_to_native(const uint8_t address[NF_MAX_ADDRESS_LENGTH], sockaddr* native, int* length);

}  // namespace nfapi
