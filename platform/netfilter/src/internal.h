// Glue between the filter (filter.cpp) and the post calls (post.cpp).
#pragma once
#include <netinet/in.h>

#include <functional>

#include "nf_capture.h"
#include "nf_routes.h"

namespace nfapi::internal {

// Size and marker of the header in front of every datagram delivered to a filter endpoint:
// 4 marker bytes, then the 28-byte source address.
inline constexpr int kDeliveryHeader = 32;
inline constexpr char kDeliveryMarker[4] = {'N', 'F', 'D', '1'};

// A filter endpoint: posts to it are carried out on real sockets; sends go through the route
// table (an unmapped address outside loopback fails), deliveries to `game` carry the header.
// `on_reply` gets what comes back to the endpoint's outgoing socket, with the real sender.
void register_endpoint(ENDPOINT_ID id, const sockaddr_in& game, capture::reply_handler on_reply);
void unregister_endpoint(ENDPOINT_ID id);
// A datagram of a filter endpoint that goes out without the handler (not recorded).
bool direct_send(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len);
// A datagram delivered to a filter endpoint without the handler (not recorded).
bool direct_deliver(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len);

// The current route table (kept by the filter).
routes::table current_routes();

// Called for every packet that enters the inbound path (nf_ipPostReceive and direct replies).
void ip_inbound(const char* buf, int len);

}  // namespace nfapi::internal
