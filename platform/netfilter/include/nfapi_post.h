// Our packet-filter library, second slice: the calls that put datagrams and IP packets back on
// their way after an interception callback took them.
//   nf_udpPostSend     a datagram goes out from the endpoint to remoteAddress
//   nf_udpPostReceive  a datagram reaches the endpoint as if it came from remoteAddress
//   nf_ipPostReceive   an IP packet enters the machine's inbound path
// Here every call is recorded in a capture that tests read (nf_capture.h), returns the status the
// test chose (success by default), and, where a test bound the endpoint to a real loopback
// socket, is carried out on real sockets.
//
// Thread-safety: every call may come from any thread at any time.
#pragma once
#include <cstdint>

#include "nfapi.h"

namespace nfapi {

#pragma pack(push, 1)

// Options of one IP packet as the IP callback hands them over; given back unchanged on injection.
struct NF_IP_PACKET_OPTIONS {
  uint16_t ip_family;          // NF_AF_INET or NF_AF_INET6
  uint32_t ipHeaderSize;       // bytes of the IP header
  uint32_t compartmentId;
  uint32_t interfaceIndex;
  uint32_t subInterfaceIndex;
  uint32_t flags;
};

#pragma pack(pop)

static_assert(sizeof(NF_IP_PACKET_OPTIONS) == 22, "packed layout");
static_assert(sizeof(NF_UDP_OPTIONS) == 9, "packed layout: header and one options byte");

// `options` may be null; a non-null one is read as its header plus optionsLength bytes.
NF_STATUS nf_udpPostSend(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf, int len,
                         NF_UDP_OPTIONS* options);
NF_STATUS nf_udpPostReceive(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf, int len,
                            NF_UDP_OPTIONS* options);
NF_STATUS nf_ipPostReceive(const char* buf, int len, NF_IP_PACKET_OPTIONS* options);

}  // namespace nfapi
