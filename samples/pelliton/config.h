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

class server_mgr;
class dns_server;
class process_rule;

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

// The parts of the whole document that the library keeps.
struct proxy_config {
  std::vector<server_config> servers;
  dns_config dns;
  std::vector<std::string> pass_ip;
  std::vector<std::string> proxy_ip;
  std::vector<std::string> proxy_demian;  // domain suffixes to proxy; empty = all
  std::vector<process_rule_config> process_rules;
  std::vector<router_config> routers;
};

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
  // Records a domain queried under a rule's name (reported by check_out_domain).
  void add_rule_domain(const std::string& rule_name, const std::string& domain);
  std::set<std::string> rule_domains(const std::string& rule_name);

  // True for an empty domain, an empty proxy_demian list, or a domain that ends with one of the
  // list's non-empty entries (byte comparison of the tail).
  bool is_proxy_demain(const std::string& domain);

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
  std::vector<std::shared_ptr<process_rule>> m_rules;
  std::shared_ptr<server_mgr> m_server_mgr;
  std::map<std::string, std::set<std::string>> m_rule_domains;
};
