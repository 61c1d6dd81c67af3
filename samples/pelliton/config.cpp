#include "config.h"

#include "process_rule.h"
#include "ustd/logger.h"

config_mgr& config_mgr::instance() {
  // Never freed: engine threads may still reach it during process exit.
  static config_mgr* mgr = new config_mgr();
  return *mgr;
}

std::shared_ptr<server_mgr> config_mgr::get_server_mgr() {
  std::lock_guard lock(m_lock);
  return m_server_mgr;
}

// config_mgr::get_dns_server is defined with the server manager (server_mgr.cpp).

std::shared_ptr<server_mgr> config_mgr::set_server_mgr(std::shared_ptr<server_mgr> mgr) {
  std::lock_guard lock(m_lock);
  m_server_mgr.swap(mgr);
  return mgr;
}

void config_mgr::add_resolved_ip(const std::string& domain, uint32_t address_net) {
  for (const auto& rule : rules()) rule->add_resolved_ip(domain, address_net);
}

void config_mgr::add_rule_domain(const std::string& rule_name, const std::string& domain) {
  std::lock_guard lock(m_lock);
  m_rule_domains[rule_name].insert(domain);
}

std::set<std::string> config_mgr::rule_domains(const std::string& rule_name) {
  std::lock_guard lock(m_lock);
  auto it = m_rule_domains.find(rule_name);
  return it == m_rule_domains.end() ? std::set<std::string>{} : it->second;
}

bool config_mgr::is_proxy_demain(const std::string& domain) {
  if (domain.empty()) return true;
  std::vector<std::string> list;
  {
    std::lock_guard lock(m_lock);
    list = m_proxy_demian;
  }
  if (list.empty()) return true;
  for (const auto& entry : list) {
    if (entry.empty() || entry.size() > domain.size()) continue;
    if (domain.compare(domain.size() - entry.size(), entry.size(), entry) == 0) {
      LOG_WRITE(LOG_LEVEL_TRACE, "match domain:%s-%s", domain.c_str(), entry.c_str());
      return true;
    }
  }
  return false;
}

void config_mgr::set_proxy_demian(std::vector<std::string> domains) {
  std::lock_guard lock(m_lock);
  m_proxy_demian = std::move(domains);
}

void config_mgr::add_rule(std::shared_ptr<process_rule> rule) {
  std::lock_guard lock(m_lock);
  m_rules.push_back(std::move(rule));
}

std::vector<std::shared_ptr<process_rule>> config_mgr::rules() {
  std::lock_guard lock(m_lock);
  return m_rules;
}

void config_mgr::clear_rules() {
  std::lock_guard lock(m_lock);
  m_rules.clear();
}
