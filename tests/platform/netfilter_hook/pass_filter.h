// The packet filter of the hook's tests: attached with a handler that lets everything pass and
// records who asked, under rules that show it every TCP connect, UDP datagram and ping.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "nfapi_filter.h"

namespace hook_test {

using namespace nfapi;

// Lets everything pass and records who asked.
class pass_handler : public NF_EventHandler, public NF_IPEventHandler {
 public:
  void threadStart() override {}
  void threadEnd() override {}
  void tcpConnectRequest(ENDPOINT_ID, NF_TCP_CONN_INFO* info) override { note(info->processId); }
  void tcpConnected(ENDPOINT_ID, NF_TCP_CONN_INFO*) override { ++connected; }
  void tcpClosed(ENDPOINT_ID, NF_TCP_CONN_INFO* info) override {
    ++tcp_closed;
    count(tcp_closed_by_, info->processId);
  }
  void tcpReceive(ENDPOINT_ID, const char*, int) override {}
  void tcpSend(ENDPOINT_ID, const char*, int) override {}
  void tcpCanReceive(ENDPOINT_ID) override {}
  void tcpCanSend(ENDPOINT_ID) override {}
  void udpCreated(ENDPOINT_ID, NF_UDP_CONN_INFO* info) override {
    count(udp_created_by_, info->processId);
    note(info->processId);
  }
  void udpConnectRequest(ENDPOINT_ID, NF_UDP_CONN_REQUEST*) override {}
  void udpClosed(ENDPOINT_ID, NF_UDP_CONN_INFO* info) override {
    ++udp_closed;
    count(udp_closed_by_, info->processId);
  }
  void udpReceive(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len, NF_UDP_OPTIONS* o) override {
    nf_udpPostReceive(id, remote, buf, len, o);
  }
  void udpSend(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len, NF_UDP_OPTIONS* o) override {
    ++sends;
    nf_udpPostSend(id, remote, buf, len, o);
  }
  void udpCanReceive(ENDPOINT_ID) override {}
  void udpCanSend(ENDPOINT_ID) override {}
  void ipReceive(const char* buf, int len, NF_IP_PACKET_OPTIONS* o) override { nf_ipPostReceive(buf, len, o); }
  void ipSend(const char* buf, int len, NF_IP_PACKET_OPTIONS* o) override {
    {
      std::lock_guard g(lock);
      last_ip_send.assign(buf, static_cast<size_t>(len));
      last_header_size = o ? o->ipHeaderSize : 0;
    }
    ++pings;
    nf_ipPostSend(buf, len, o);
  }
  std::pair<std::string, uint32_t> last_ping() {
    std::lock_guard g(lock);
    return {last_ip_send, last_header_size};
  }

  std::set<uint32_t> pids() {
    std::lock_guard g(lock);
    return seen;
  }
  // Callbacks about the process `pid` (a process's ends may come late, during a later test).
  int tcp_closed_by(uint32_t pid) { return count_of(tcp_closed_by_, pid); }
  int udp_created_by(uint32_t pid) { return count_of(udp_created_by_, pid); }
  int udp_closed_by(uint32_t pid) { return count_of(udp_closed_by_, pid); }
  std::atomic<int> connected{0}, tcp_closed{0}, udp_closed{0}, sends{0}, pings{0};

 private:
  void note(uint32_t pid) {
    std::lock_guard g(lock);
    seen.insert(pid);
  }
  void count(std::map<uint32_t, int>& which, uint32_t pid) {
    std::lock_guard g(lock);
    ++which[pid];
  }
  int count_of(std::map<uint32_t, int>& which, uint32_t pid) {
    std::lock_guard g(lock);
    auto it = which.find(pid);
    return it == which.end() ? 0 : it->second;
  }
  std::map<uint32_t, int> tcp_closed_by_, udp_created_by_, udp_closed_by_;
  std::mutex lock;
  std::set<uint32_t> seen;
  std::string last_ip_send;
  uint32_t last_header_size = 0;
};

// Registers the driver, attaches `handler` with `workers` threads and adds the rules (unless
// `with_rules` is false): TCP connects indicated, UDP filtered, ICMP as IP packets. False when a
// step fails.
inline bool start_pass_filter(pass_handler& handler, uint32_t workers, bool with_rules = true) {
  if (nf_registerDriver("TvnCatcher") != NF_STATUS_SUCCESS) return false;
  nf_setOptions(workers, 0);
  if (nf_init("TvnCatcher", &handler) != NF_STATUS_SUCCESS) return false;
  nf_setIPEventHandler(&handler);
  if (!with_rules) return true;
  NF_RULE tcp{};
  tcp.protocol = IPPROTO_TCP;
  tcp.direction = NF_D_OUT;
  tcp.filteringFlag = NF_INDICATE_CONNECT_REQUESTS;
  NF_RULE udp{};
  udp.protocol = IPPROTO_UDP;
  udp.filteringFlag = NF_FILTER;
  NF_RULE icmp{};
  icmp.protocol = IPPROTO_ICMP;
  icmp.filteringFlag = NF_FILTER_AS_IP_PACKETS;
  return nf_addRule(&tcp, 0) == NF_STATUS_SUCCESS && nf_addRule(&udp, 0) == NF_STATUS_SUCCESS &&
         nf_addRule(&icmp, 0) == NF_STATUS_SUCCESS;
}

}  // namespace hook_test
