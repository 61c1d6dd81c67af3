#include "process_rule.h"

#include <cstring>
#include <mutex>

#include "ustd/logger.h"

namespace {
uint32_t net_to_host(uint32_t address_net) {
  uint8_t b[4];
  std::memcpy(b, &address_net, 4);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}
// The configuration names protocols exactly ("tcp", "udp").
bool has(const std::vector<std::string>& list, const char* word) {
  for (const auto& s : list)
    if (s == word) return true;
  return false;
}
}  // namespace

process_rule::process_rule(const process_rule_config& c)
    : name(c.name),
      process(c.process),
      service(c.service),
      proxy_protocol(c.proxy_protocol),
      pass_ip(c.pass_ip),
      pass_demain(c.pass_demain),
      proxy_demain(c.proxy_demain),
      default_tag(c.default_tag) {
  if (!proxy_protocol.empty()) {
    tcp = has(proxy_protocol, "tcp");
    udp = has(proxy_protocol, "udp");
  }
  for (const auto& entry : pass_ip) {
    ipv4_prefix prefix;
    if (parse_ipv4_prefix(entry, prefix))
      m_pass_prefixes.push_back(prefix);
    else
      LOG_WRITE(LOG_LEVEL_WARNING, "process_rule %s pass_ip invalid:%s", name.c_str(), entry.c_str());
  }
}

bool process_rule::is_bypass_ip(const void* remote_sockaddr) const {
  uint32_t address_net;
  std::memcpy(&address_net, static_cast<const uint8_t*>(remote_sockaddr) + 4, 4);
  return is_bypass_addr(address_net);
}

bool process_rule::is_bypass_addr(uint32_t address_net) const {
  uint32_t host = net_to_host(address_net);
  for (const auto& prefix : m_pass_prefixes)
    if (prefix.contains(host)) return true;
  if (!proxy_demain.empty()) {
    std::shared_lock lock(m_lock);
    return !m_proxy_ips.contains(host);
  }
  if (!pass_demain.empty()) {
    std::shared_lock lock(m_lock);
    return m_pass_ips.contains(host);
  }
  return false;
}

bool process_rule::any_match(const std::vector<std::string>& patterns, const std::string& domain) {
  for (const auto& p : patterns)
    if (wildcard_match(p, domain)) return true;
  return false;
}

bool process_rule::is_proxy_demain(const std::string& domain) const {
  if (!proxy_demain.empty()) return any_match(proxy_demain, domain);
  if (pass_demain.empty()) return true;
  return !any_match(pass_demain, domain);
}

void process_rule::add_resolved_ip(const std::string& domain, uint32_t address_net) {
  uint32_t host = net_to_host(address_net);
  if (any_match(pass_demain, domain)) {
    std::unique_lock lock(m_lock);
    m_pass_ips.add(host);
  }
  if (any_match(proxy_demain, domain)) {
    std::unique_lock lock(m_lock);
    m_proxy_ips.add(host);
  }
}

table_shape process_rule::resolved_shape(bool proxy) const {
  std::shared_lock lock(m_lock);
  return (proxy ? m_proxy_ips : m_pass_ips).shape();
}
