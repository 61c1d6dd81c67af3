// One routing rule of the configuration: traffic to certain destinations (IPv4 prefixes for
// rule type "ip", domain patterns for rule type "domain"), TCP, UDP or both, goes to the server
// with tag server_tag. The server manager asks its routers in configuration order.
//
// Thread-safety: fixed after init; match may be called from any thread without a lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "utils.h"

class router {
 public:
  // Copies the entry and parses its prefixes; an unparsable prefix is logged at Warning
  // ("router init erro ips:%s") and skipped. Always true.
  bool init(const router_config& config);
  // kind 0 = TCP, 1 = UDP. dest: IPv4 socket address (address at bytes 4..7, network order);
  // domain: the name last resolved to the destination, or null/empty when none is known.
  bool match(const void* dest_sockaddr, const char* domain, int kind) const;

  std::string server_tag;
  std::vector<std::string> proxy_protocol;
  std::string rule_type;
  std::vector<std::string> proxy;

 private:
  std::vector<ipv4_prefix> m_prefixes;
  bool m_tcp = false;
  bool m_udp = false;
};
