// The DNS side of one applied configuration: configured hosts and redirections, the answer
// cache (domain -> addresses with expiry), the reverse map (address -> domain whose answer last
// carried it), the port redirections and web-proxy domains for outgoing web connections, and the
// upstream DNS server's address.
//
// Domain names are compared without regard to letter case everywhere (DNS names are
// case-insensitive); the texts are kept as configured or as the answer spelled them.
// The cache keeps one entry per (domain, address) and at most kMaxCacheEntries entries: when
// full, an expired entry is dropped first, else the oldest one whatever its domain (a flood of
// one domain's addresses drops that domain's own oldest addresses), so no answer source can grow
// it without bound. Adding or refreshing an entry costs the same however full the cache is and
// however many addresses the domain has: the entries are kept in insertion order, in expiry order
// and per domain (in insertion order and by address) at once. The tables keyed by names and
// addresses hash with keyed_hash, so no answer source can aim its keys at one bucket.
// The reverse map names, per address, the entry holding it that was answered last; the entries
// of one address are chained from that one back to the least recent: when one goes, the address
// maps back to the next most recent holder.
//
// Thread-safety: every operation may be called from any thread. m_lock (reader-writer) guards
// the configuration part, m_cache_mutex the cache and the reverse map; lock order m_lock, then
// m_cache_mutex. Results are returned as copies.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "config.h"
#include "keyed_hash.h"

struct sockaddr;

class dns_server {
 public:
  static constexpr size_t kMaxCacheEntries = 65536;

  dns_server();

  bool init(const dns_config& config);  // always true
  std::string get_host(const char* domain);
  std::string get_redirection(const char* domain);
  // The oldest still valid address of the domain (network order); expired entries met before it
  // are removed, with their reverse-map entries.
  bool get_dns_cache(const char* domain, uint32_t& address_net);
  // Adds (domain, address, now + ttl), or refreshes the expiry when the pair is cached already;
  // the address's reverse-map entry becomes this domain.
  void add_dns_cache(const std::string& domain, uint32_t address_net, uint32_t ttl);
  std::string get_domain_by_ip(const uint8_t address[4]);
  bool get_redirection_by_ip(const uint8_t address[4], std::string& domain, std::string& redirection);
  // Rewrites an outgoing IPv4 web connection (port 80 or 443) to its port redirection, or to the
  // local web proxy on 127.0.0.1 when its address was resolved for a web-proxy domain.
  bool redirect_to_nginx(sockaddr* destination);
  void unint();

  // Web-proxy settings, changed at run time by set_nginx_statu (exclusive lock inside).
  void set_nginx_ports(uint16_t http_port, uint16_t https_port);
  void clear_nginx_domain();

  // The upstream DNS server: 16 bytes of a sockaddr_in (family AF_INET, port and address in
  // network order).
  const uint8_t* dns_addr() const { return m_dns_addr; }
  dns_config config();

  // Seconds clock of the cache (time(0) by default); tests replace it.
  void set_clock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
  size_t cache_size();
  // Cache entries the cache's operations have looked at since construction: the work they did,
  // counted apart from the machine's speed.
  uint64_t entries_visited();
  // How the cache's tables spread their keys: names, one name's addresses, the reverse map.
  table_shape names_shape();
  table_shape addresses_shape(const char* domain);
  table_shape reverse_shape();

 private:
  struct cache_entry;
  using entry_list = std::list<cache_entry>;  // in insertion order; oldest first
  using entry_ref = entry_list::iterator;
  struct domain_entries {
    std::list<entry_ref> order;                                       // oldest first
    std::unordered_map<uint32_t, entry_ref, keyed_hash> by_address;  // one entry per address
  };
  using domain_map = std::unordered_map<std::string, domain_entries, keyed_hash>;  // lower-case domain
  using expiry_index = std::multimap<uint64_t, entry_ref>;                          // soonest first
  using address_map = std::unordered_map<uint32_t, cache_entry*, keyed_hash>;  // its latest holder
  struct cache_entry {
    std::string domain;  // as the answer spelled it
    uint32_t address;    // network order
    uint64_t expiry;     // seconds
    domain_map::value_type* owner;  // its domain's record (elements of the map never move)
    std::list<entry_ref>::iterator in_domain;
    expiry_index::iterator in_expiry;
    cache_entry* older_holder;  // the entries holding the same address, by when last answered
    cache_entry* newer_holder;
  };

  static std::string lower(const char* s);
  // Removes one entry from every order, its domain's record when it was the last, and its place
  // among its address's holders (the address's record with its last holder). m_cache_mutex held.
  void erase_entry(entry_ref it);
  // Takes the entry out of its address's chain of holders, or makes it the latest one (it is
  // in no chain then). m_cache_mutex held.
  void unlink_holder(cache_entry& e);
  void link_latest_holder(cache_entry& e);
  // The domain the address maps back to, or null. m_cache_mutex held.
  const std::string* domain_of(uint32_t address_net) const;

  std::shared_mutex m_lock;
  dns_config m_config;
  std::map<std::string, std::string> m_hosts;         // lower-case domain -> address text
  std::map<std::string, std::string> m_redirections;  // lower-case domain -> domain
  uint8_t m_dns_addr[16] = {};
  std::unordered_map<uint64_t, uint64_t> m_port_redirections;  // (addr<<16|port) -> same, network order

  std::mutex m_cache_mutex;
  entry_list m_entries;
  domain_map m_dns_cache;
  expiry_index m_expiry;
  address_map m_ip_domains;
  uint64_t m_visited = 0;

  std::function<uint64_t()> m_clock;
};
