// The interception event handler: the packet filter calls it for every TCP connect request, UDP
// endpoint and datagram, and ICMP echo request of the rules start_proxy adds, and it decides
// whether the traffic passes unchanged or goes to the relay engine (TCP to the server manager's
// listener, UDP through a server's association, DNS to the DNS relay, pings answered locally
// after the configured delay). It also counts connect requests and UDP endpoints for the
// viability test.
//
// Thread-safety: callbacks arrive on the filter's worker threads, several at once. The endpoint
// map is guarded by m_endpoint_lock; the counters are atomic; rules, configuration and server
// manager are read without this handler's lock (they change only while no handler is attached).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "nfapi_filter.h"

class process_rule;

class nf_handler : public nfapi::NF_EventHandler, public nfapi::NF_IPEventHandler {
 public:
  nf_handler();

  void threadStart() override {}
  void threadEnd() override {}
  void tcpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::NF_TCP_CONN_INFO* info) override;
  void tcpConnected(nfapi::ENDPOINT_ID id, nfapi::NF_TCP_CONN_INFO* info) override;
  // The program closed a connection: a relay link still waiting for it may go (server_mgr).
  void tcpClosed(nfapi::ENDPOINT_ID id, nfapi::NF_TCP_CONN_INFO* info) override;
  void tcpReceive(nfapi::ENDPOINT_ID id, const char* buf, int len) override;
  void tcpSend(nfapi::ENDPOINT_ID id, const char* buf, int len) override;
  void tcpCanReceive(nfapi::ENDPOINT_ID) override {}
  void tcpCanSend(nfapi::ENDPOINT_ID) override {}
  void udpCreated(nfapi::ENDPOINT_ID id, nfapi::NF_UDP_CONN_INFO* info) override;
  void udpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::NF_UDP_CONN_REQUEST* request) override;
  void udpClosed(nfapi::ENDPOINT_ID id, nfapi::NF_UDP_CONN_INFO* info) override;
  void udpReceive(nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len,
                  nfapi::NF_UDP_OPTIONS* options) override;
  void udpSend(nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len,
               nfapi::NF_UDP_OPTIONS* options) override;
  void udpCanReceive(nfapi::ENDPOINT_ID) override {}
  void udpCanSend(nfapi::ENDPOINT_ID) override {}

  void ipReceive(const char* buf, int len, nfapi::NF_IP_PACKET_OPTIONS* options) override;
  void ipSend(const char* buf, int len, nfapi::NF_IP_PACKET_OPTIONS* options) override;

  // When nothing was counted yet, waits once up to `wait_ms` for a connect request or a UDP
  // endpoint; true when either counter is not 0.
  bool wait_activity(uint32_t wait_ms = 3000);

  void set_dnscache_pid(uint32_t pid) { m_dnscache_pid = pid; }
  uint32_t tcp_requests() const { return m_tcp_count.load(); }
  uint32_t udp_endpoints() const { return m_udp_count.load(); }
  std::shared_ptr<process_rule> endpoint_rule(nfapi::ENDPOINT_ID id);

 private:
  void activity();
  // udpCreated step 3: the rule for an endpoint, or false when it is let go.
  bool endpoint_rule_for(nfapi::ENDPOINT_ID id, uint32_t pid, std::shared_ptr<process_rule>& rule);
  void register_endpoint(nfapi::ENDPOINT_ID id, const uint8_t* local, const std::shared_ptr<process_rule>& rule);

  std::atomic<uint32_t> m_dnscache_pid{0};
  std::mutex m_activity_lock;
  std::condition_variable m_activity;
  std::atomic<uint32_t> m_tcp_count{0};
  std::atomic<uint32_t> m_udp_count{0};
  std::mutex m_endpoint_lock;
  std::unordered_map<nfapi::ENDPOINT_ID, std::shared_ptr<process_rule>> m_endpoints;
};
