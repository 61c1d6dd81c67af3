// The rule of an intercepted process: which traffic bypasses the acceleration servers
// (pass_ip networks, pass_demain and proxy_demain patterns with the addresses DNS answers
// resolved for them) and which server tag carries the rest by default.
//
// The two address sets keep the kMaxResolvedAddresses addresses most recently answered each
// (recent_set): past that the oldest goes, and routes as an address never resolved until an
// answer brings it again. Their hash is keyed, so no answer source can aim addresses at one
// bucket.
//
// Thread-safety: the lists are fixed at construction. The two address sets change with DNS
// answers on engine threads while the interception threads test addresses: readers take
// m_lock shared, writers exclusive.
#pragma once
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config.h"
#include "keyed_hash.h"
#include "recent_set.h"
#include "utils.h"

class process_rule {
 public:
  // Invalid pass_ip entries are logged at Warning and never match.
  explicit process_rule(const process_rule_config& config);

  // True when the IPv4 destination (a sockaddr_in: address at bytes 4..7, network order)
  // bypasses the accelerator: inside a pass_ip network; or, with proxy_demain set, not resolved
  // for a proxy_demain pattern; or, with only pass_demain set, resolved for a pass_demain pattern.
  bool is_bypass_ip(const void* remote_sockaddr) const;
  bool is_bypass_addr(uint32_t address_net) const;
  // Whether a looked-up domain is to be proxied under this rule.
  bool is_proxy_demain(const std::string& domain) const;
  // Records the address (network order) in the pass and/or proxy set when the domain matches,
  // as the set's newest.
  void add_resolved_ip(const std::string& domain, uint32_t address_net);
  static constexpr size_t kMaxResolvedAddresses = 65536;  // per set
  // How the proxy set (or the pass set) spreads its addresses.
  table_shape resolved_shape(bool proxy) const;

  std::string name;
  std::vector<std::string> process;
  std::vector<std::string> service;
  std::vector<std::string> proxy_protocol;
  std::vector<std::string> pass_ip;
  std::vector<std::string> pass_demain;
  std::vector<std::string> proxy_demain;
  std::string default_tag;
  bool tcp = true;  // the rule redirects TCP
  bool udp = true;  // the rule redirects UDP

 private:
  static bool any_match(const std::vector<std::string>& patterns, const std::string& domain);

  std::vector<ipv4_prefix> m_pass_prefixes;
  mutable std::shared_mutex m_lock;
  recent_set<uint32_t> m_pass_ips{kMaxResolvedAddresses};   // host order
  recent_set<uint32_t> m_proxy_ips{kMaxResolvedAddresses};  // host order
};
