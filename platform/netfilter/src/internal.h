// Glue between the filter (filter.cpp) and the post calls (post.cpp).
#pragma once
#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nf_capture.h"
#include "nf_hook_protocol.h"
#include "nf_routes.h"
#include "nfapi_control.h"

namespace nfapi::internal {

// Size and marker of the header in front of every datagram delivered to a filter endpoint:
// 4 marker bytes, the 28-byte source address, the endpoint's 8-byte secret.
inline constexpr int kDeliveryHeader = hook::kDeliveryHeader;
inline constexpr const char (&kDeliveryMarker)[4] = hook::kDeliveryMarker;
// A datagram longer than this goes bare, after an announcement with kSourceMarker
// (nf_hook_protocol.h).
inline constexpr size_t kMaxFramedDatagram = hook::kMaxFramedDatagram;
inline constexpr const char (&kSourceMarker)[4] = hook::kSourceMarker;

// A filter endpoint: posts to it are carried out on real sockets; sends go through the route
// table (an unmapped address outside loopback fails), deliveries to `game` carry the header (or,
// too long for it, go bare from a socket of their source, each announced just before).
// `on_reply` gets what comes back to the endpoint's outgoing socket, with the real sender, on
// the one reply loop thread that reads every endpoint's socket (post.cpp): it should hand the
// datagram to the handler there rather than queue it for another thread.
void register_endpoint(ENDPOINT_ID id, const sockaddr_in& game, capture::reply_handler on_reply);
void unregister_endpoint(ENDPOINT_ID id);
// A datagram of a filter endpoint that goes out without the handler (not recorded).
bool direct_send(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len);
// Whether direct_send to `remote` would find its way (it may still fail in the kernel).
bool direct_reachable(ENDPOINT_ID id, const unsigned char* remote);
// A datagram delivered to a filter endpoint without the handler (not recorded).
bool direct_deliver(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len);
// The secret that every later delivery to the filter endpoint carries in its header.
void set_delivery_secret(ENDPOINT_ID id, uint64_t secret);
// The loopback address that deliveries to filter endpoints come from; false when it has none.
bool delivery_address(sockaddr_in& out);

// The current route table (kept by the filter).
routes::table current_routes();

// Called for every packet that enters the inbound path (nf_ipPostReceive and direct replies).
void ip_inbound(const char* buf, int len);

// An outgoing echo request (whole IPv4 packet) of `pid`: to the IP handler under a rule that
// asks for IP packets, else on its way.
void send_echo(uint32_t pid, uint32_t dest, std::vector<char> packet);

// Raises the calling thread of the filter above ordinary threads (nice -10) where the system
// allows it, as a driver's work is: hooked programs wait for its decisions, which must not queue
// behind the traffic it let through. Without the right to, the thread stays as it is.
void raise_filter_thread();

// What the hook server (hook_server.cpp) does for hooked programs.
// Opens the hook socket below the current machine root, once per root (the filter's first call).
void ensure_hook_server();
// The TCP decision for a hooked program's bound socket (no socket of our own): `decided` gets it
// once it is taken, on the thread that took it (the calling thread, before this returns, when it
// needed no handler or ran the handler's callback itself); no thread waits for the handler.
// `socket`: the program's socket's cookie (0: unknown).
void hook_tcp_decide(uint32_t pid, const uint8_t* local, const uint8_t* remote, uint64_t socket,
                     std::function<void(std::shared_ptr<control::tcp_result>)> decided);
// Whether the connection of `r` (local_check set), made from `from` to r.target, was taken by a
// socket of this process's account (local_listener.cpp). Waits while the connection is half open
// on the listener's side, up to kLocalCheckMs; false when it cannot be looked up.
inline constexpr int kLocalCheckMs = 1000;
bool taken_by_own_account(const control::tcp_result& r, const sockaddr_storage& from);
void hook_tcp_connected(control::tcp_result& r);
// A UDP endpoint whose datagrams are delivered (with the header) to the program's socket.
std::unique_ptr<control::udp_endpoint> hook_udp_attach(uint32_t pid, const sockaddr_in& game);
// An ICMP echo message of a hooked program to `dest` (network order), its IP header carrying
// `ip_options` (a multiple of 4 bytes, at most 40); the reply's ICMP message and source go to
// `deliver`. False when it is no echo request.
bool hook_ping(uint32_t pid, uint32_t dest, const char* icmp, int len, const std::string& ip_options,
               std::function<void(const char* icmp, int len, uint32_t source)> deliver);
// Whether hook_ping would take `icmp` (`len` bytes) with `ip_options`.
bool echo_request(const char* icmp, int len, const std::string& ip_options);

// The drivers as kernel-driver services (drivers.cpp). Installing creates the service (or points
// an existing one at `image_path`, ANSI text with either separator) and starts it; false with
// the service call's last error.
bool install_driver_service(const std::string& name, const std::string& image_path);
// Stops and deletes the service; false when there is none or it could not be deleted.
bool remove_driver_service(const std::string& name);
// A kernel-driver service of that name exists / is running.
bool driver_service_exists(const std::string& name);
bool driver_service_running(const std::string& name);
// Sets the run state of an existing driver service (tests: a driver that stopped).
void set_driver_service_running(const std::string& name, bool running);
// Deletes the services this process registered (the control API's reset).
void forget_driver_services();

}  // namespace nfapi::internal
