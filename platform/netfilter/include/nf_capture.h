// Test control of the packet-filter stand-in's post calls (nfapi_post.h): what was posted, the
// status the next calls return, and real loopback delivery for an endpoint.
//
//   nfapi::capture::reset();
//   nfapi::capture::bind_endpoint(7, game_socket_address);   // receives land on a real socket
//   ... code under test calls nf_udpPostReceive(7, ...) ...
//   ASSERT_TRUE(nfapi::capture::wait_udp(1, 5000));
//   auto posts = nfapi::capture::udp_posts();
//
// Thread-safety: all functions may be called from any thread; the capture is process-wide, so a
// test program that reads it runs its cases one after another (gtest does).
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "nfapi_post.h"

namespace nfapi::capture {

enum class udp_kind { send, receive };

struct udp_post {
  udp_kind kind;
  ENDPOINT_ID id;
  uint8_t remote[NF_MAX_ADDRESS_LENGTH];
  std::vector<uint8_t> data;
  bool has_options;
  uint32_t flags;                // options header, when given
  std::vector<uint8_t> options;  // the optionsLength bytes after the header
};

struct ip_post {
  std::vector<uint8_t> packet;
  bool has_options;
  NF_IP_PACKET_OPTIONS options;
};

// Forgets every record, binding and injected status.
void reset();

// The records of each kind, oldest first: the latest kKeptPosts (a program that posts for hours
// does not keep every datagram).
inline constexpr size_t kKeptPosts = 65536;
std::vector<udp_post> udp_posts();
std::vector<ip_post> ip_posts();
// Waits until at least `count` records of the kind were made since reset (also those no longer
// kept); false after `timeout_ms`.
bool wait_udp(size_t count, int timeout_ms);
bool wait_ip(size_t count, int timeout_ms);

// Deliveries to a program's socket (nf_udpPostReceive, and the filter's own for a hooked program)
// that could not be made since reset; each such failure is also logged on standard error.
uint64_t failed_deliveries();

// The status the calls return from now on (NF_STATUS_SUCCESS after reset). A failing call is
// still recorded but carries nothing out.
void set_udp_send_status(NF_STATUS status);
void set_udp_receive_status(NF_STATUS status);
void set_ip_receive_status(NF_STATUS status);

// Real delivery for endpoint `id`: nf_udpPostReceive sends the datagram to `game` (an IPv4
// loopback socket of the test's "game"), from the remote address itself when that is a free
// loopback address, otherwise from an ephemeral loopback port. nf_udpPostSend sends the datagram
// to the remote address from one socket kept for the endpoint; what comes back to that socket is
// handed to `on_reply` (if set) on a thread of the capture, with the sender's 28-byte address.
using reply_handler = std::function<void(ENDPOINT_ID id, const uint8_t* remote, const uint8_t* data, int len)>;
void bind_endpoint(ENDPOINT_ID id, const sockaddr_in& game, reply_handler on_reply = nullptr);
void unbind_endpoint(ENDPOINT_ID id);

}  // namespace nfapi::capture
