#include "dns_server.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utils.h"
#include "ustd/logger.h"

namespace {

constexpr uint16_t kFamilyInet = 2;  // AF_INET, the same value on Windows and Linux

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// "a.b.c.d:port" with every octet 0..255 and the port 0..65535; the result is the 4 address
// bytes and 2 port bytes in network order, packed as (address << 16 | port) of the raw values.
bool parse_endpoint(const std::string& text, uint64_t& key) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  uint32_t host;
  if (!parse_ipv4(text.substr(0, colon), host)) return false;
  std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned port = 0;
  for (char c : port_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return false;
  uint8_t raw[6];
  put_be32(raw, host);
  put_be16(raw + 4, static_cast<uint16_t>(port));
  uint32_t a;
  uint16_t p;
  std::memcpy(&a, raw, 4);
  std::memcpy(&p, raw + 4, 2);
  key = static_cast<uint64_t>(a) << 16 | p;
  return true;
}

}  // namespace

dns_server::dns_server() : m_clock([] { return static_cast<uint64_t>(std::time(nullptr)); }) {}

std::string dns_server::lower(const char* s) {
  std::string out = s ? s : "";
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool dns_server::init(const dns_config& config) {
  std::unique_lock lock(m_lock);
  m_config = config;
  m_hosts.clear();
  m_redirections.clear();
  for (const auto& [k, v] : config.hosts) m_hosts[lower(k.c_str())] = v;
  for (const auto& [k, v] : config.redirections) m_redirections[lower(k.c_str())] = v;
  m_port_redirections.clear();
  std::memset(m_dns_addr, 0, sizeof(m_dns_addr));
  std::memcpy(m_dns_addr, &kFamilyInet, 2);  // family in host order, as in a sockaddr
  uint32_t host = 0;
  if (config.dns_server_port < 0 || config.dns_server_port > 65535)
    LOG_WRITE(LOG_LEVEL_WARNING, "dns_server init dns_server_port invalid:%d", config.dns_server_port);
  else
    put_be16(m_dns_addr + 2, static_cast<uint16_t>(config.dns_server_port));
  if (parse_ipv4(config.dns_server_ip, host))
    put_be32(m_dns_addr + 4, host);
  else if (!config.dns_server_ip.empty())
    LOG_WRITE(LOG_LEVEL_WARNING, "dns_server init dns_server_ip invalid:%s", config.dns_server_ip.c_str());
  for (const auto& [from, to] : config.port_redirections) {
    uint64_t key, value;
    if (!parse_endpoint(from, key) || !parse_endpoint(to, value)) {
      LOG_WRITE(LOG_LEVEL_WARNING, "dns_server init port_redirections invalid:%s -> %s", from.c_str(), to.c_str());
      continue;
    }
    m_port_redirections[key] = value;
  }
  return true;
}

dns_config dns_server::config() {
  std::shared_lock lock(m_lock);
  return m_config;
}

std::string dns_server::get_host(const char* domain) {
  std::shared_lock lock(m_lock);
  auto it = m_hosts.find(lower(domain));
  return it == m_hosts.end() ? std::string() : it->second;
}

std::string dns_server::get_redirection(const char* domain) {
  std::shared_lock lock(m_lock);
  auto it = m_redirections.find(lower(domain));
  return it == m_redirections.end() ? std::string() : it->second;
}

void dns_server::erase_entry(entry_ref it) {
  domain_entries& entries = it->owner->second;
  entries.order.erase(it->in_domain);
  entries.by_address.erase(it->address);
  if (entries.order.empty()) m_dns_cache.erase(m_dns_cache.find(it->owner->first));
  m_expiry.erase(it->in_expiry);
  unlink_holder(*it);
  m_entries.erase(it);
}

void dns_server::unlink_holder(cache_entry& e) {
  if (e.older_holder) e.older_holder->newer_holder = e.newer_holder;
  if (e.newer_holder) {
    e.newer_holder->older_holder = e.older_holder;
  } else if (e.older_holder) {
    m_ip_domains.find(e.address)->second = e.older_holder;  // the next most recent answers for it
  } else {
    m_ip_domains.erase(e.address);  // its last holder
  }
  e.older_holder = e.newer_holder = nullptr;
}

void dns_server::link_latest_holder(cache_entry& e) {
  auto [slot, first] = m_ip_domains.try_emplace(e.address, &e);
  if (first) return;
  e.older_holder = slot->second;
  slot->second->newer_holder = &e;
  slot->second = &e;
}

const std::string* dns_server::domain_of(uint32_t address_net) const {
  auto ip = m_ip_domains.find(address_net);
  return ip == m_ip_domains.end() ? nullptr : &ip->second->domain;
}

bool dns_server::get_dns_cache(const char* domain, uint32_t& address_net) {
  uint64_t now = m_clock();
  std::lock_guard lock(m_cache_mutex);
  auto found = m_dns_cache.find(lower(domain));
  if (found == m_dns_cache.end()) return false;
  std::list<entry_ref>& order = found->second.order;
  for (;;) {
    entry_ref it = order.front();
    ++m_visited;
    if (it->expiry >= now) {
      address_net = it->address;
      return true;
    }
    uint8_t b[4];
    std::memcpy(b, &it->address, 4);
    int32_t host = static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                                        static_cast<uint32_t>(b[2]) << 8 | b[3]);
    LOG_WRITE(LOG_LEVEL_TRACE, "dns cache ttl erase ip:%d domain:%s", host, it->domain.c_str());
    const bool last = order.size() == 1;
    erase_entry(it);  // the domain's record goes with its last entry
    if (last) return false;
  }
}

void dns_server::add_dns_cache(const std::string& domain, uint32_t address_net, uint32_t ttl) {
  const uint64_t now = m_clock();
  const uint64_t expiry = now + ttl;
  std::string key = lower(domain.c_str());
  std::lock_guard lock(m_cache_mutex);
  auto found = m_dns_cache.find(key);
  if (found != m_dns_cache.end()) {
    auto same = found->second.by_address.find(address_net);
    if (same != found->second.by_address.end()) {  // the same pair again: refresh, no duplicate
      entry_ref it = same->second;
      ++m_visited;
      m_expiry.erase(it->in_expiry);
      it->expiry = expiry;
      it->in_expiry = m_expiry.emplace(expiry, it);
      if (it->domain != domain) it->domain = domain;  // the reverse map gives the latest spelling
      if (it->newer_holder) {  // another name answered it since: this one is the latest again
        unlink_holder(*it);
        link_latest_holder(*it);
      }
      return;
    }
  }
  while (m_entries.size() >= kMaxCacheEntries) {
    auto soonest = m_expiry.begin();
    ++m_visited;
    erase_entry(soonest->first < now ? soonest->second : m_entries.begin());
  }
  auto& owner = *m_dns_cache.try_emplace(std::move(key)).first;
  entry_ref it =
      m_entries.insert(m_entries.end(), cache_entry{domain, address_net, expiry, &owner, {}, {}, nullptr, nullptr});
  it->in_domain = owner.second.order.insert(owner.second.order.end(), it);
  owner.second.by_address.emplace(address_net, it);
  it->in_expiry = m_expiry.emplace(expiry, it);
  link_latest_holder(*it);
}

size_t dns_server::cache_size() {
  std::lock_guard lock(m_cache_mutex);
  return m_entries.size();
}

uint64_t dns_server::entries_visited() {
  std::lock_guard lock(m_cache_mutex);
  return m_visited;
}

table_shape dns_server::names_shape() {
  std::lock_guard lock(m_cache_mutex);
  return shape_of(m_dns_cache);
}

table_shape dns_server::addresses_shape(const char* domain) {
  std::lock_guard lock(m_cache_mutex);
  auto found = m_dns_cache.find(lower(domain));
  return found == m_dns_cache.end() ? table_shape{} : shape_of(found->second.by_address);
}

table_shape dns_server::reverse_shape() {
  std::lock_guard lock(m_cache_mutex);
  return shape_of(m_ip_domains);
}

std::string dns_server::get_domain_by_ip(const uint8_t address[4]) {
  uint32_t a;
  std::memcpy(&a, address, 4);
  std::lock_guard lock(m_cache_mutex);
  const std::string* domain = domain_of(a);
  return domain ? *domain : std::string();
}

bool dns_server::get_redirection_by_ip(const uint8_t address[4], std::string& domain, std::string& redirection) {
  domain = get_domain_by_ip(address);
  if (domain.empty()) return false;
  redirection = get_redirection(domain.c_str());
  return !redirection.empty();
}

bool dns_server::redirect_to_nginx(sockaddr* destination) {
  if (destination == nullptr || internet_cafe_mode.load()) return false;
  auto* p = reinterpret_cast<uint8_t*>(destination);
  uint16_t family;
  std::memcpy(&family, p, 2);
  if (family != kFamilyInet) return false;
  unsigned port = static_cast<unsigned>(p[2]) << 8 | p[3];
  if (port != 80 && port != 443) return false;
  std::shared_lock lock(m_lock);
  uint16_t proxy_port = port == 80 ? m_config.http_port : m_config.https_port;
  if (proxy_port == 0) return false;
  uint32_t a;
  uint16_t pn;
  std::memcpy(&a, p + 4, 4);
  std::memcpy(&pn, p + 2, 2);
  auto redirect = m_port_redirections.find(static_cast<uint64_t>(a) << 16 | pn);
  if (redirect != m_port_redirections.end()) {
    uint32_t ta = static_cast<uint32_t>(redirect->second >> 16);
    uint16_t tp = static_cast<uint16_t>(redirect->second & 0xFFFF);
    std::memcpy(p + 4, &ta, 4);
    std::memcpy(p + 2, &tp, 2);
    return true;
  }
  std::lock_guard cache_lock(m_cache_mutex);
  const std::string* found = domain_of(a);
  if (!found) return false;
  const std::string& domain = *found;
  for (const auto& pattern : m_config.nginx_domain) {
    if (strcasecmp(pattern.c_str(), domain.c_str()) == 0 || wildcard_match(pattern, domain)) {
      put_be32(p + 4, 0x7F000001);
      put_be16(p + 2, proxy_port);
      return true;
    }
  }
  return false;
}

void dns_server::set_nginx_ports(uint16_t http_port, uint16_t https_port) {
  std::unique_lock lock(m_lock);
  m_config.http_port = http_port;
  m_config.https_port = https_port;
}

void dns_server::clear_nginx_domain() {
  std::unique_lock lock(m_lock);
  m_config.nginx_domain.clear();
}

void dns_server::unint() {
  LOG_WRITE(LOG_LEVEL_SHUTDOWN, "dns_server::unint stopping");
  {
    std::unique_lock lock(m_lock);
    m_port_redirections.clear();
  }
  {
    std::lock_guard lock(m_cache_mutex);
    m_dns_cache.clear();
    m_expiry.clear();
    m_entries.clear();
    m_ip_domains.clear();
  }
  LOG_WRITE(LOG_LEVEL_SHUTDOWN, "dns_server::unint stopped");
}
