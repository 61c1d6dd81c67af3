#include "router.h"

#include <strings.h>

#include <cstring>

#include "ustd/logger.h"

bool router::init(const router_config& config) {
  server_tag = config.server_tag;
  proxy_protocol = config.proxy_protocol;
  rule_type = config.rule_type;
  proxy = config.proxy;
  m_tcp = m_udp = proxy_protocol.empty();
  for (const auto& p : proxy_protocol) {
    if (strcasecmp(p.c_str(), "tcp") == 0) m_tcp = true;
    if (strcasecmp(p.c_str(), "udp") == 0) m_udp = true;
  }
  m_prefixes.clear();
  if (rule_type == "ip") {
    for (const auto& entry : proxy) {
      ipv4_prefix prefix;
      if (parse_ipv4_prefix(entry, prefix))
        m_prefixes.push_back(prefix);
      else
        LOG_WRITE(LOG_LEVEL_WARNING, "router init erro ips:%s", entry.c_str());
    }
  }
  return true;
}

bool router::match(const void* dest_sockaddr, const char* domain, int kind) const {
  if (kind == 0 ? !m_tcp : kind == 1 ? !m_udp : true) return false;
  if (rule_type == "ip") {
    const auto* b = static_cast<const uint8_t*>(dest_sockaddr) + 4;
    uint32_t host = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                    static_cast<uint32_t>(b[2]) << 8 | b[3];
    for (const auto& prefix : m_prefixes)
      if (prefix.contains(host)) return true;
    return false;
  }
  if (rule_type == "domain") {
    if (domain == nullptr || *domain == 0) return false;
    size_t len = std::strlen(domain);
    for (const auto& pattern : proxy)
      if (wildcard_match(pattern.data(), pattern.size(), domain, len, 1)) return true;
    return false;
  }
  return false;
}
