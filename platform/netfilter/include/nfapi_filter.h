// Our packet-filter library, third slice: the filter itself. A driver is attached with nf_init
// and a handler; rules (nf_addRule) decide which TCP connections, UDP datagrams and ICMP echo
// requests are put before the handler's callbacks. Each endpoint belongs to one of the filter's
// workers (nf_setOptions); its callbacks run one at a time and in order: on the worker's thread,
// or, while that worker is idle with nothing queued, on the filter's thread that has the event
// (the reader of the endpoints' replies, a connecting thread that waits for its decision), so
// that a datagram or a decision is not handed to another thread. threadStart and threadEnd
// bracket the workers' threads. No callback runs after nf_free returns.
//
// Traffic reaches the filter from the test control API (nfapi_control.h) and from programs that
// run with the interposition library preloaded.
//
// Rule semantics: rules are kept in effective order (a head insert goes first); the first rule
// matching a flow decides; NF_ALLOW, no match or no handler: the flow goes direct, no callback.
#pragma once
#include <cstdint>

#include "nfapi.h"
#include "nfapi_post.h"

namespace nfapi {

// The event interface of a handler, in the slot order of the Windows library.
class NF_EventHandler {
 public:
  virtual ~NF_EventHandler() = default;
  virtual void threadStart() = 0;
  virtual void threadEnd() = 0;
  virtual void tcpConnectRequest(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) = 0;
  virtual void tcpConnected(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) = 0;
  virtual void tcpClosed(ENDPOINT_ID id, NF_TCP_CONN_INFO* info) = 0;
  virtual void tcpReceive(ENDPOINT_ID id, const char* buf, int len) = 0;
  virtual void tcpSend(ENDPOINT_ID id, const char* buf, int len) = 0;
  virtual void tcpCanReceive(ENDPOINT_ID id) = 0;
  virtual void tcpCanSend(ENDPOINT_ID id) = 0;
  virtual void udpCreated(ENDPOINT_ID id, NF_UDP_CONN_INFO* info) = 0;
  virtual void udpConnectRequest(ENDPOINT_ID id, NF_UDP_CONN_REQUEST* request) = 0;
  virtual void udpClosed(ENDPOINT_ID id, NF_UDP_CONN_INFO* info) = 0;
  virtual void udpReceive(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf, int len,
                          NF_UDP_OPTIONS* options) = 0;
  virtual void udpSend(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf, int len,
                       NF_UDP_OPTIONS* options) = 0;
  virtual void udpCanReceive(ENDPOINT_ID id) = 0;
  virtual void udpCanSend(ENDPOINT_ID id) = 0;
};

class NF_IPEventHandler {
 public:
  virtual ~NF_IPEventHandler() = default;
  virtual void ipReceive(const char* buf, int len, NF_IP_PACKET_OPTIONS* options) = 0;
  virtual void ipSend(const char* buf, int len, NF_IP_PACKET_OPTIONS* options) = 0;
};

// Driver types of nf_getDriverType.
inline constexpr int NF_DRIVER_TYPE_TDI = 1;
inline constexpr int NF_DRIVER_TYPE_WFP = 2;

// Attaches to the named driver ("TvnCatcher": WFP, "TvnCatcherTdi": TDI) with the handler; the
// driver must be registered and running (nfapi_control.h). Starts the worker threads. A second
// nf_init while attached fails.
NF_STATUS nf_init(const char* driverName, NF_EventHandler* handler);
// Detaches: no callback runs after it returns; the rules are dropped. Never from a callback.
void nf_free();
// Worker threads of the next nf_init (at least 1) and flags (kept, unused).
void nf_setOptions(uint32_t nThreads, uint32_t flags);
NF_STATUS nf_addRule(NF_RULE* rule, int toHead);
NF_STATUS nf_deleteRules();
NF_STATUS nf_setIPEventHandler(NF_IPEventHandler* handler);
// The connection or endpoint goes on without further callbacks.
// A connection the handler sends to a loopback address and lets go (this call in its
// tcpConnectRequest) is handed to a local service: the program may use it only once a socket of
// the filter's own account has taken it (looked up by the connection's ends, waiting while it is
// half open); one that another account's socket took, or that cannot be looked up, is reset
// before the program can send on it, and its connect fails with ECONNREFUSED.
NF_STATUS nf_tcpDisableFiltering(ENDPOINT_ID id);
NF_STATUS nf_udpDisableFiltering(ENDPOINT_ID id);
// The kernel's name (cookie, SO_COOKIE) of the socket whose connect is the TCP connection `id`,
// from its tcpConnectRequest until the connection ends: what tells that socket's connection to
// a listener of the handler's apart from any other connection from the same address and port
// (GetTcpEntrySocket looks it up by the connection's ends). NF_STATUS_INVALID_ENDPOINT_ID for a
// connection not put before the handler, or whose socket is not known (*cookie 0). Not in the
// Windows library: there the driver hands a redirected connection over itself.
NF_STATUS nf_getTCPSocketCookie(ENDPOINT_ID id, uint64_t* cookie);
// Stream data is never held by this filter: the posts only report success.
NF_STATUS nf_tcpPostSend(ENDPOINT_ID id, const char* buf, int len);
NF_STATUS nf_tcpPostReceive(ENDPOINT_ID id, const char* buf, int len);
// An outgoing IP packet goes on: an echo request to a routed host is answered after the route's
// delay (delivered inbound through the IP handler when one is set).
NF_STATUS nf_ipPostSend(const char* buf, int len, NF_IP_PACKET_OPTIONS* options);
// Image path of a process in Windows spelling (pretend processes first, then
// /proc/<pid>/exe as Z:\...). False when the process is unknown or the buffer too small.
bool nf_getProcessNameFromKernel(uint32_t processId, wchar_t* buf, uint32_t len);
// Nothing to adjust here; kept for the calling order.
void nf_adjustProcessPriviledges();
// 2 when attached to "TvnCatcher", 1 for "TvnCatcherTdi", 0 when not attached.
int nf_getDriverType();
// Registers the driver as a kernel-driver service of the machine's service control manager
// (start type system, image "system32\drivers\<name>.sys") and starts it; an existing service
// of that name is pointed at the driver and started unless it runs. nf_init attaches only to a
// kernel-driver service that runs.
NF_STATUS nf_registerDriver(const char* driverName);
// The same with the driver file given (ANSI, "/" or "\" separators) as the image path.
NF_STATUS nf_registerDriverEx(const char* driverName, const char* driverPath);
// Stops and deletes the driver's service; fails when there is none.
NF_STATUS nf_unRegisterDriver(const char* driverName);

}  // namespace nfapi
