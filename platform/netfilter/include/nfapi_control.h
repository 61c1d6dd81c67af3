// Test control of the packet filter (nfapi_filter.h): the virtual network, pretend processes,
// traffic of a pretend process put before the filter, injected failures and the effective rules.
//
//   nfapi::control::reset();
//   nfapi::control::add_route("198.51.100.7", "127.0.0.1:5000");        // virtual host -> loopback
//   nfapi::control::add_process(50001, L"C:\\Games\\game.exe");
//   auto c = nfapi::control::tcp_connect(50001, "198.51.100.7:80");   // real connected socket
//   auto u = nfapi::control::udp_open(50001);
//   u->send("198.51.100.7:9000", data); u->receive(...);
//   auto p = nfapi::control::ping(50001, "198.51.100.7", 5000);
//
// Virtual network: game destinations lie in 198.51.100.0/24 and are mapped by the route table to
// loopback servers; a direct flow to an unmapped address outside loopback fails as unreachable.
//
// Thread-safety: every function may be called from any thread.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nf_routes.h"
#include "nfapi_filter.h"

namespace nfapi::control {

// Detaches a handler still attached, forgets routes, processes, drivers, failures and counters.
void reset();

// Virtual network (see nf_routes.h for the forms).
void add_route(const std::string& from, const std::string& to, uint32_t delay_ms = 0);
routes::table route_table();
// The delivery address that the machine's DNS server has (a virtual address routed by the table).
void set_dns_server(const std::string& address_port);
std::string dns_server();

// Pretend processes: pid -> image path in Windows spelling.
void add_process(uint32_t pid, const std::wstring& image_path);
void remove_process(uint32_t pid);

// Drivers are kernel-driver services of the machine (nf_registerDriver); reset deletes the ones
// this process registered. set_driver_running changes the run state of an existing one (a
// driver that stopped); driver_registered is true when its kernel-driver service exists.
void set_driver_running(const std::string& name, bool running);
bool driver_registered(const std::string& name);

// Injected failures: the next `count` calls of the named filter call fail ("nf_init",
// "nf_addRule", "nf_getProcessNameFromKernel", "nf_registerDriver", "nf_registerDriverEx",
// "nf_unRegisterDriver").
void fail_next(const std::string& call, int count = 1);

// The rules in effective order.
std::vector<NF_RULE> effective_rules();
// Callbacks delivered since reset, per slot name ("tcpConnectRequest", "udpSend", "ipSend" ...).
uint64_t callback_count(const std::string& name);

// A TCP connection of a pretend process: a real socket connected to where the handler left the
// destination (mapped through the routes), with the decision it took.
struct tcp_result {
  int fd = -1;                 // connected socket, -1 when the connect failed
  int error = 0;               // errno of a failed connect (ENETUNREACH for unmapped addresses)
  bool filtered = false;       // tcpConnectRequest was called
  NF_TCP_CONN_INFO info{};     // the connection info after the callback
  ENDPOINT_ID id = 0;
  sockaddr_storage target{};   // the loopback address actually connected to
  uint64_t socket = 0;         // the connecting socket's cookie (SO_COOKIE), 0 when unknown
  // The handler sent the connection to a loopback address and let it go (a local service, see
  // nf_getTCPSocketCookie): only a socket of the filter's own account may take it.
  bool local_check = false;
  ~tcp_result();
  tcp_result() = default;
  tcp_result(const tcp_result&) = delete;
  tcp_result& operator=(const tcp_result&) = delete;
};
// `between`, when given, runs once the decision is taken and before the socket connects.
std::unique_ptr<tcp_result> tcp_connect(uint32_t pid, const std::string& remote,
                                        const std::function<void()>& between = {});

// A UDP endpoint of a pretend process with a real loopback socket for what reaches it.
class udp_endpoint {
 public:
  virtual ~udp_endpoint() = default;
  virtual ENDPOINT_ID id() const = 0;
  virtual uint16_t local_port() const = 0;
  // Sends one datagram ("a.b.c.d:port"); false when the filter refused it at once.
  bool send(const std::string& remote, const std::vector<uint8_t>& data) { return send(remote, data, nullptr); }
  // As send, for a datagram that may go out only once `may` (when given) returned true: `may` is
  // called once, on this thread, before anything leaves. The handler's part is queued before it
  // and held until then, so the handler's thread is on its way while `may` runs.
  virtual bool send(const std::string& remote, const std::vector<uint8_t>& data, const std::function<bool()>& may) = 0;
  // Whether a send to `remote` now would go out (false: it would be refused at once); sends nothing.
  virtual bool can_send(const std::string& remote) = 0;
  // A connect of the endpoint (udpConnectRequest under a rule that asks for it).
  virtual void connect(const std::string& remote) = 0;
  // The next datagram the filter delivered to the endpoint and its 28-byte source, taken as a
  // hooked program's socket takes it (anything else is dropped); false after timeout_ms.
  virtual bool receive(std::vector<uint8_t>& data, uint8_t source[NF_MAX_ADDRESS_LENGTH], int timeout_ms) = 0;
  // udpClosed (also when the object goes).
  virtual void close() = 0;
};
std::unique_ptr<udp_endpoint> udp_open(uint32_t pid);

// An ICMP echo request from the process to `dest`; `ip_options` bytes of IP options (a multiple
// of 4) go into the header. Elapsed milliseconds until the reply arrived, -1 when none within
// timeout_ms.
struct ping_result {
  bool answered = false;
  double elapsed_ms = 0;
};
ping_result ping(uint32_t pid, const std::string& dest, int timeout_ms, int ip_options = 0);

}  // namespace nfapi::control
