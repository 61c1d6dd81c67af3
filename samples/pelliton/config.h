// The library's configuration records and its configuration manager `config_mgr`.
//
// The records mirror the configuration JSON that the service hands to set_proxy_cfg (the JSON
// reader itself lives with the exports). `config_mgr` is the process-wide owner of the current
// server manager, the process rules and the relayed-byte counter; the relay engine reaches all
// of them through `config_mgr::instance()`.
//
// Thread-safety: instance() may be called from any thread. The counter is atomic; the domain
// record is guarded by the configuration lock; the rule list, the configuration and the server
// manager pointer are replaced only while no interception runs (set_proxy_cfg, stop_proxy), but
// are still read and written under a lock here so a test that swaps them is race-free.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "recent_set.h"
#include "utils.h"

class server_mgr;
class dns_server;
class process_rule;
class check;
struct server_mgr_timing;
namespace dns {
class message;
}

// One entry of "servers": an acceleration server.
struct server_config {
  std::string tag;        // log lines and server choice
  std::string server_ip;  // dotted IPv4 text
  int server_port = 0;    // used as a 16-bit port
  std::string name;       // first SOCKS5 user name
  std::string password;   // first SOCKS5 password
  std::string encry;      // exactly "over_tcp": UDP carried over TCP
  int32_t up_limited = 0;    // bytes per millisecond, 0 = no limit
  int32_t down_limited = 0;  // bytes per millisecond, 0 = no limit
};

// The "dns" section.
struct dns_config {
  std::string dns_server_ip;
  int dns_server_port = 0;
  std::map<std::string, std::string> hosts;              // domain -> IPv4 text
  std::map<std::string, std::string> redirections;       // domain -> domain
  std::map<std::string, std::string> port_redirections;  // "a.b.c.d:p" -> "a.b.c.d:p"
  uint16_t http_port = 0;   // local web proxy, 0 = none
  uint16_t https_port = 0;  // local web proxy, 0 = none
  std::vector<std::string> nginx_domain;  // domain patterns sent to the local web proxy
};

// One entry of "routers".
struct router_config {
  std::string server_tag;
  std::vector<std::string> proxy_protocol;
  std::string rule_type;  // "ip" or "domain"
  std::vector<std::string> proxy;
};

// One entry of "process_rules".
struct process_rule_config {
  std::string name;
  std::vector<std::string> process;  // image-name patterns
  std::vector<std::string> service;  // Windows service names
  std::vector<std::string> proxy_protocol;
  std::vector<std::string> pass_ip;
  std::vector<std::string> pass_demain;
  std::vector<std::string> proxy_demain;
  std::string default_tag;
};

// One entry of "check_domain": an endpoint of the start-up reachability check.
struct check_domain_config {
  std::string ip;  // host name or dotted IPv4 address
  uint16_t port = 0;
};

// The whole configuration document, members in the order they must appear.
struct proxy_config {
  std::vector<server_config> servers;
  dns_config dns;
  int32_t ping_delay = 0;                // "ping": milliseconds, 0 = no answering
  std::map<std::string, int32_t> pings;  // "a.b.c.d/n" -> delay in milliseconds
  std::vector<std::string> pass_ip;
  std::vector<std::string> proxy_ip;
  std::vector<std::string> proxy_demian;  // domain suffixes to proxy; empty = all
  std::vector<check_domain_config> check_domain;
  std::vector<process_rule_config> process_rules;
  std::vector<router_config> routers;

  bool has_ping_settings() const { return ping_delay != 0 || !pings.empty(); }
};

// The library's positional configuration reader. Reads `length` bytes of `json` (never past
// them, nor past a NUL) and decodes string escapes in place, so the text must be writable.
// Every member must be present, in the order of the records above, named exactly; a mismatch
// anywhere makes the whole read fail (one error flag per read, looked at once at the end).
// False for a null text or a negative length. Any thread (no shared state).
bool parse_proxy_config(char* json, int length, proxy_config& out);

// A flat sequence of string tokens separated by single tokens ("a.example","b.example").
// An empty text gives an empty list. False, with `out` emptied, when a token that should be a
// string is not one.
bool parse_string_list(char* text, int length, std::vector<std::string>& out);

// Compact JSON string (quotes included): quote, backslash and control characters escaped.
std::string json_quote(const std::string& text);

// Set when internet-cafe software was found at start-up; while set nothing is redirected to the
// local web proxy.
inline std::atomic<bool> internet_cafe_mode{false};

class config_mgr {
 public:
  // The process-wide manager, created on first use and never freed.
  static config_mgr& instance();

  // The current server manager (empty while no configuration was applied) and its DNS side.
  std::shared_ptr<server_mgr> get_server_mgr();
  std::shared_ptr<dns_server> get_dns_server();
  // Makes mgr the current server manager; the previous one is released (its destructor runs
  // when its last user lets go). Returns the previous one.
  std::shared_ptr<server_mgr> set_server_mgr(std::shared_ptr<server_mgr> mgr);

  // Relayed bytes received from acceleration servers (TCP and UDP). Any thread.
  void add_flow_bytes(int32_t bytes) { m_flow_bytes.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t get_flow_bytes() const { return m_flow_bytes.load(std::memory_order_relaxed); }
  void reset_flow_bytes() { m_flow_bytes.store(0, std::memory_order_relaxed); }

  // Hands a resolved (domain, IPv4 in network order) pair to every process rule.
  void add_resolved_ip(const std::string& domain, uint32_t address_net);
  // Records a domain queried under a rule's name (reported by check_out_domain): the
  // kMaxRuleDomains most recently asked per rule name, so that a program asking ever new names
  // does not grow the record.
  static constexpr size_t kMaxRuleDomains = 4096;
  void add_rule_domain(const std::string& rule_name, const std::string& domain);
  std::set<std::string> rule_domains(const std::string& rule_name);

  // True for an empty domain, an empty proxy_demian list, or a domain that ends with one of the
  // list's non-empty entries (byte comparison of the tail).
  bool is_proxy_demain(const std::string& domain);

  // Reads a configuration document (see parse_proxy_config; the text is decoded in place):
  // a refused document leaves everything as it was; otherwise the built-in "Corvath" rule and a
  // /32 pass entry per server are added, the rules appended to the list (it is emptied only by
  // uninit), an empty proxy_demian takes the white list, the counter is reset and a new server
  // manager replaces the current one; its init decides the result. Configuring thread.
  bool read(char* json, int length);
  // Stops the start-up check (waits for its thread), stops the server manager (the object
  // stays), empties the rules, the counter and the domain record. Configuring thread.
  void uninit();

  // The first rule matching the process (its services' process ids, then its image-name
  // patterns); empty for none. An unreadable image path gives the last rule. Any thread.
  // A service's process id is taken from a table kept for `service_cache_ms` on the layer's
  // clock (asking the service manager for every service of every rule cost each connection
  // decision most of a millisecond); read() and uninit() empty the table.
  std::shared_ptr<process_rule> get_rule(uint32_t process_id);
  void set_service_cache_ms(uint32_t ms);
  // True when the IPv4 address (network order) lies in a global pass network, or, with
  // use_domain, when the domain last resolved to it is not one to proxy.
  bool is_global_pass(uint32_t address_net, bool use_domain);
  // Delay for an echo request to the IPv4 address (network order): the first "pings" network
  // (ascending key order) holding it, else "ping_delay".
  uint32_t ping_delay_for(uint32_t address_net);

  // The resolved A records of an answer, under the name of its first A question, go to every
  // rule and to the DNS server's cache.
  void on_dns_answer(const dns::message& answer);

  // Replaces the white list (used by the next read whose proxy_demian is empty).
  bool set_white_list(char* text, int length);
  std::vector<std::string> white_list();
  // Writes the domains queried per rule as compact JSON into buffer when it fits in size bytes
  // (a NUL follows when there is room), else zero-fills it. Always false.
  bool check_out_domain(char* buffer, int size);
  std::string domain_record_json();

  // A copy of the current configuration.
  proxy_config config();
  // The configuration names an upstream DNS server (address and port).
  bool has_dns_upstream();
  // Timing of the server managers that read() creates (tests shorten it).
  void set_server_timing(const server_mgr_timing& timing);
  // The start-up check of the current start (Part of start_proxy); released by the next one.
  std::shared_ptr<check> get_check();
  void set_check(std::shared_ptr<check> c);

  // The configuration fields the relay engine reads, and the process rules.
  void set_proxy_demian(std::vector<std::string> domains);
  void add_rule(std::shared_ptr<process_rule> rule);
  std::vector<std::shared_ptr<process_rule>> rules();
  void clear_rules();

 private:
  config_mgr() = default;

  std::mutex m_lock;  // the configuration lock
  std::atomic<int64_t> m_flow_bytes{0};
  std::vector<std::string> m_proxy_demian;
  proxy_config m_config;
  std::vector<std::string> m_white_list;
  std::vector<ipv4_prefix> m_pass_prefixes;  // global pass_ip, parsed (bad entries left out)
  std::vector<std::pair<ipv4_prefix, uint32_t>> m_pings;  // "pings", ascending key order
  std::shared_ptr<check> m_check;
  std::shared_ptr<server_mgr_timing> m_timing;
  std::vector<std::shared_ptr<process_rule>> m_rules;
  std::shared_ptr<server_mgr> m_server_mgr;
  std::map<std::string, recent_set<std::string>> m_rule_domains;

  uint32_t service_pid(const std::string& name);
  void clear_service_pids();
  std::mutex m_service_lock;
  std::atomic<uint32_t> m_service_cache_ms{1000};
  std::map<std::string, std::pair<uint32_t, uint64_t>> m_service_pids;  // pid, when read (ticks)
};
