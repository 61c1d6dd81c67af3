// DNS processing of the server manager: queries of redirected processes are answered from the
// hosts, redirections and the cache, passed untouched, or taken over as dns_query tasks that the
// DNS pool relays upstream and retries; answers teach the rules and the cache and are handed to
// every query waiting for their name. A query leaves the waiting table however it ends (see
// server_mgr.h), so that nothing waits for the manager's life.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "config.h"
#include "dns_server.h"
#include "dns_udp.h"
#include "nfapi_post.h"
#include "process_rule.h"
#include "server_mgr.h"
#include "ustd/thread.h"
#include "sockudp_ex.h"
#include "ustd/logger.h"

namespace {

constexpr uint32_t kLocalAnswerTtl = 600;

// Pending queries are filed by name and type; names compare without regard to letter case.
std::string pending_key(const std::string& name, uint16_t type) {
  std::string key = name;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return key + "/" + std::to_string(type);
}

// The name of the first A or AAAA question, and its type; empty when there is none.
std::string first_address_question(const dns::message& m, uint16_t& type) {
  for (const auto& q : m.questions) {
    if (q.type == dns::type_a || q.type == dns::type_aaaa) {
      type = q.type;
      return q.name;
    }
  }
  return {};
}

// The name a taken-over query waits under: the one asked upstream.
std::string waiting_key(const dns_query& q) {
  return pending_key(q.redirect().empty() ? q.domain() : q.redirect(), dns::type_a);
}

// Each query's timers are its own (two queries of one name retry and give up each), apart from
// the echo replies' on the same timer list (those count up from 2^32).
uint64_t next_dns_timer_id() {
  static std::atomic<uint64_t> next{1ull << 63};
  return next.fetch_add(1);
}

// True when the endpoint took the datagram.
bool deliver(uint64_t id, const uint8_t* remote, const char* buf, int len, const nfapi::NF_UDP_OPTIONS* options) {
  if (id == 0 || remote == nullptr) return false;
  return nfapi::nf_udpPostReceive(id, remote, buf, len, const_cast<nfapi::NF_UDP_OPTIONS*>(options)) ==
         nfapi::NF_STATUS_SUCCESS;
}

}  // namespace

bool server_mgr::process_dns(uint64_t id, const uint8_t* remote, const char* buf, int len,
                             const nfapi::NF_UDP_OPTIONS* options, const std::shared_ptr<process_rule>& rule) {
  if (m_stopped.load() || !m_dns_server || !buf || len <= 0) return false;
  auto message = std::make_shared<dns::message>();
  try {
    *message = dns::message::decode(buf, static_cast<size_t>(len));
  } catch (const dns::error& e) {
    LOG_WRITE(LOG_LEVEL_WARNING, "dns decode erro:%s", e.what());
    return false;
  }
  if (message->is_response() || message->questions.empty()) return false;
  bool changed = false;
  std::string asked, redirect;
  for (auto& q : message->questions) {
    if (q.type != dns::type_a) return false;
    asked = q.name;
    if (rule) config_mgr::instance().add_rule_domain(rule->name, q.name);
    std::string target = m_dns_server->get_redirection(q.name.c_str());
    if (!target.empty()) {
      q.name = target;
      redirect = target;
      changed = true;
    }
    uint32_t address = 0;
    bool local = false;
    std::string host = m_dns_server->get_host(q.name.c_str());
    if (!host.empty()) {
      in_addr a{};
      address = inet_pton(AF_INET, host.c_str(), &a) == 1 ? a.s_addr : 0;
      local = true;
    } else if (m_dns_server->get_dns_cache(q.name.c_str(), address)) {
      local = true;
    }
    if (local) {
      if (!asked.empty()) q.name = asked;
      message->set_response(true);
      message->add_answer(dns::resource::a(q.name, kLocalAnswerTtl, address));
      changed = true;
    }
  }
  if (!changed) {
    if (!config_mgr::instance().is_proxy_demain(asked)) return false;
    if (rule && !rule->is_proxy_demain(asked)) return false;
  }
  auto query = std::make_shared<dns_query>();
  if (!query->init(m_dns_server, rule, message, redirect, asked, id, remote, options, buf,
                   static_cast<uint32_t>(len)))
    return false;
  // A query answered locally waits for nothing; the others wait under the name asked upstream.
  if (!message->is_response()) {
    std::lock_guard lock(m_dns_lock);
    if (m_waiting_dns >= m_timing.max_waiting_dns) {
      LOG_WRITE(LOG_LEVEL_WARNING, "dns queries waiting:%zu, passed on:%s", m_waiting_dns, asked.c_str());
      return false;
    }
    m_map_dns_query[waiting_key(*query)].push_back(query);
    ++m_waiting_dns;
  }
  LOG_WRITE(LOG_LEVEL_TRACE, "rule name %s,dns query:%s", rule ? rule->name.c_str() : "dnsclient",
            message->to_string().c_str());
  m_dns_tasks.push(query);
  return true;
}

void server_mgr::forget_dns(const std::shared_ptr<dns_query>& query) {
  std::lock_guard lock(m_dns_lock);
  auto it = m_map_dns_query.find(waiting_key(*query));
  if (it == m_map_dns_query.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), query);
  if (pos == list.end()) return;
  list.erase(pos);
  --m_waiting_dns;
  if (list.empty()) m_map_dns_query.erase(it);
}

void server_mgr::on_dns_task(const std::shared_ptr<dns_query>& query) {
  if (!query) return;
  std::weak_ptr<server_mgr> weak = weak_from_this();
  if (query->process()) {
    if (!query->awaits_own_server()) {  // answered locally, or given up
      forget_dns(query);
      return;
    }
    // Sent to the program's own server with its redirection target, which has as long to answer
    // as the relay would have had.
    m_dns_tasks.add_timer(next_dns_timer_id(), 2 * m_timing.dns_retry_ms, [weak, query](unsigned long long own) {
      auto self = weak.lock();
      if (!self) return;
      self->m_dns_tasks.remove_timer(own);
      self->forget_dns(query);
      ustd::release_elsewhere(self);
    });
    return;
  }
  // Relay through an acceleration server's relay socket, or else through the calling pool
  // thread's direct socket to the configured DNS server.
  sockaddr_in upstream{};
  std::memcpy(&upstream, m_dns_server->dns_addr(), sizeof upstream);
  auto relay = upstream.sin_addr.s_addr ? get_dns(query->id(), upstream) : nullptr;
  auto sock = relay ? nullptr : get_dns(static_cast<uint64_t>(GetCurrentThreadId()));
  if (relay) {
    relay->recv_local_dns(query, upstream);
  } else if (sock && sock->id() != 0) {
    std::vector<char> encoded;
    if (query->encode_dns(encoded)) sock->send(encoded.data(), static_cast<int>(encoded.size()));
  }
  const std::string key = waiting_key(*query);
  m_dns_tasks.add_timer(next_dns_timer_id(), m_timing.dns_retry_ms, [weak, query, key](unsigned long long own) {
    auto self = weak.lock();
    if (!self) return;
    self->m_dns_tasks.remove_timer(own);
    bool waiting = false;
    {
      std::lock_guard lock(self->m_dns_lock);
      auto it = self->m_map_dns_query.find(key);
      if (it != self->m_map_dns_query.end())
        waiting = std::find(it->second.begin(), it->second.end(), query) != it->second.end();
    }
    // Only a query that is still unanswered runs again.
    if (waiting) self->m_dns_tasks.push(query);
    // uninit joins this thread: the manager must not be destroyed here.
    ustd::release_elsewhere(self);
  });
}

void server_mgr::process_dns_answer(const char* buf, int len, uint64_t id, const uint8_t* remote,
                                    const nfapi::NF_UDP_OPTIONS* options) {
  if (!buf || len <= 0) return;
  auto message = std::make_shared<dns::message>();
  try {
    *message = dns::message::decode(buf, static_cast<size_t>(len));
  } catch (const dns::error& e) {
    LOG_WRITE(LOG_LEVEL_WARNING, "dns decode erro:%s", e.what());
    deliver(id, remote, buf, len, options);
    return;
  }
  uint16_t type = 0;
  std::string domain = first_address_question(*message, type);
  if (!message->has_records()) {
    LOG_WRITE(LOG_LEVEL_WARNING, "demain:%s is blocked", domain.c_str());
    // It answers none of the waiting queries, but ends the one its endpoint sent (a redirected
    // query's answer from the program's own server): that one gets it as it came.
    if (deliver(id, remote, buf, len, options) && !domain.empty()) {
      std::lock_guard lock(m_dns_lock);
      auto it = m_map_dns_query.find(pending_key(domain, type));
      if (it != m_map_dns_query.end()) {
        auto& list = it->second;
        auto ended = std::remove_if(list.begin(), list.end(), [&](const std::shared_ptr<dns_query>& q) {
          return q->id() == id && q->message()->id == message->id;
        });
        m_waiting_dns -= static_cast<size_t>(list.end() - ended);
        list.erase(ended, list.end());
        if (list.empty()) m_map_dns_query.erase(it);
      }
    }
    return;
  }
  // Encoded for the processes first: what cannot reach them teaches nothing. The waiting queries
  // then stay waiting (their retries go on), and an endpoint gets the bytes as they came.
  std::vector<char> encoded;
  bool truncated = false;
  if (!encode_answer(*message, encoded, &truncated)) {
    if (deliver(id, remote, buf, len, options)) config_mgr::instance().on_dns_answer(*message);
    return;
  }
  // The answer's A records as the processes get them, under the name of its first A question, go
  // to every process rule and to the cache.
  config_mgr::instance().on_dns_answer(*message);
  std::vector<std::shared_ptr<dns_query>> waiting;
  if (!domain.empty()) {
    std::lock_guard lock(m_dns_lock);
    auto it = m_map_dns_query.find(pending_key(domain, type));
    if (it != m_map_dns_query.end()) {
      waiting.swap(it->second);
      m_waiting_dns -= waiting.size();
      m_map_dns_query.erase(it);
    }
  }
  LOG_WRITE(LOG_LEVEL_INFO, "dns answer by %s:%s", id == 0 ? "proxy" : "pass", message->to_string().c_str());
  const uint32_t length = static_cast<uint32_t>(encoded.size());
  bool endpoint_answered = false;
  for (const auto& q : waiting) {
    q->answer(encoded.data(), length, false, message);
    endpoint_answered = endpoint_answered || (id != 0 && q->id() == id);
  }
  // An endpoint whose own query was just answered (under the name it asked) gets no second copy;
  // one that needs nothing changed gets the datagram whole rather than cut to what encodes again.
  if (endpoint_answered) return;
  if (truncated)
    deliver(id, remote, buf, len, options);
  else
    deliver(id, remote, encoded.data(), static_cast<int>(length), options);
}

std::shared_ptr<dns_udp> server_mgr::get_dns(uint64_t key) {
  LOG_WRITE(LOG_LEVEL_INFO, "server_mgr on_dns_task get_dns_udp id:%lld", static_cast<long long>(key));
  {
    std::lock_guard lock(m_udp_lock);
    auto it = m_map_dns_udp.find(key);
    if (it != m_map_dns_udp.end() && it->second && it->second->id() != 0) return it->second;
  }
  if (!m_dns_server || m_stopped.load()) return nullptr;
  dns_config cfg = m_dns_server->config();
  auto sock = std::make_shared<dns_udp>();
  if (!sock->init(cfg.dns_server_ip, static_cast<uint16_t>(cfg.dns_server_port))) {
    sock->uninit();
    return nullptr;
  }
  std::shared_ptr<dns_udp> old;
  {
    std::lock_guard lock(m_udp_lock);
    old = m_map_dns_udp[key];
    m_map_dns_udp[key] = sock;
  }
  if (old) old->uninit();
  return sock;
}

void server_mgr::close_dns_sockets() {
  std::unordered_map<uint64_t, std::shared_ptr<dns_udp>> sockets;
  {
    std::lock_guard lock(m_udp_lock);
    sockets.swap(m_map_dns_udp);
  }
  for (auto& [key, sock] : sockets)
    if (sock) sock->uninit();
  std::lock_guard lock(m_dns_lock);
  m_map_dns_query.clear();
  m_waiting_dns = 0;
}

size_t server_mgr::pending_dns(const std::string& domain) {
  std::lock_guard lock(m_dns_lock);
  auto it = m_map_dns_query.find(pending_key(domain, dns::type_a));
  return it == m_map_dns_query.end() ? 0 : it->second.size();
}

size_t server_mgr::pending_dns_total() {
  std::lock_guard lock(m_dns_lock);
  return m_waiting_dns;
}
