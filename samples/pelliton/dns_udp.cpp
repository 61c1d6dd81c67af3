#include "dns_udp.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "config.h"
#include "dns_server.h"
#include "nfapi_post.h"
#include "process_rule.h"
#include "server_mgr.h"
#include "ustd/logger.h"
#include "ustd/udp_pool.h"

bool dns_query::init(std::shared_ptr<dns_server> dns, std::shared_ptr<process_rule> rule,
                     std::shared_ptr<dns::message> message, const std::string& redirect, const std::string& domain,
                     uint64_t id, const uint8_t* remote, const nfapi::NF_UDP_OPTIONS* options, const char* original,
                     uint32_t original_length) {
  m_id = id;
  if (remote) std::memcpy(m_remote, remote, sizeof m_remote);
  m_message = std::move(message);
  m_edns = false;
  m_answer_limit = kClassicUdpSize;
  if (m_message) {
    for (const auto& r : m_message->additionals) {
      if (r.type != dns::type_opt) continue;
      m_edns = true;
      // RFC 6891: a size below 512 counts as 512.
      m_answer_limit = std::clamp<uint32_t>(r.cls, kClassicUdpSize, kBufferSize);
      break;
    }
  }
  m_dns_server = std::move(dns);
  m_rule = std::move(rule);
  m_redirect = redirect;
  m_domain = domain;
  if (options) {
    int32_t extra = options->optionsLength > 0 ? options->optionsLength : 0;
    const auto* p = reinterpret_cast<const uint8_t*>(options);
    m_options.assign(p, p + 8 + extra);
    m_options.resize(8 + static_cast<size_t>(extra) + 1, 0);  // header + options + the 1 declared byte
  }
  if (original && original_length) m_original.assign(original, original + original_length);
  return true;
}

const nfapi::NF_UDP_OPTIONS* dns_query::options() const {
  return m_options.empty() ? nullptr : reinterpret_cast<const nfapi::NF_UDP_OPTIONS*>(m_options.data());
}

bool encode_answer(dns::message& m, std::vector<char>& out, bool* truncated, size_t limit) {
  if (truncated) *truncated = false;
  out.resize(std::min<size_t>(limit, dns_query::kBufferSize));
  std::string why;
  try {
    out.resize(m.encode(out.data(), out.size()));
    return true;
  } catch (const dns::error& e) {
    why = e.what();
  }
  // The records in their order (answers, authorities, additionals): the longest prefix that
  // encodes goes, marked truncated. An OPT record is no record of the answer but what the
  // receiver reads the rest with: it stays.
  std::vector<dns::resource> opt, additionals;
  for (const auto& r : m.additionals) (r.type == dns::type_opt ? opt : additionals).push_back(r);
  const size_t total = m.answers.size() + m.authorities.size() + additionals.size();
  auto prefix = [&](size_t n) {
    dns::message t;
    t.id = m.id;
    t.flags = static_cast<uint16_t>(m.flags | 0x0200);
    t.questions = m.questions;
    auto take = [&n](const std::vector<dns::resource>& from, std::vector<dns::resource>& to) {
      size_t k = std::min(n, from.size());
      to.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(k));
      n -= k;
    };
    take(m.answers, t.answers);
    take(m.authorities, t.authorities);
    take(additionals, t.additionals);
    t.additionals.insert(t.additionals.end(), opt.begin(), opt.end());
    return t;
  };
  auto fits = [&](const dns::message& t, size_t& length) {
    try {
      length = t.encode(out.data(), out.size());
      return true;
    } catch (const dns::error&) {
      return false;
    }
  };
  size_t length = 0;
  if (!fits(prefix(0), length)) {
    LOG_WRITE(LOG_LEVEL_WARNING, "dns_query encode_dns erro:%s", why.c_str());
    out.clear();
    return false;
  }
  size_t lo = 0, hi = total;  // prefix(lo) fits, prefix(hi) does not
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    (fits(prefix(mid), length) ? lo : hi) = mid;
  }
  dns::message kept = prefix(lo);
  fits(kept, length);
  LOG_WRITE(LOG_LEVEL_WARNING, "dns answer truncated to %zu of %zu records (%s)", lo, total, why.c_str());
  m = std::move(kept);
  out.resize(length);
  if (truncated) *truncated = true;
  return true;
}

bool dns_query::encode_dns(std::vector<char>& out, uint16_t max_answer) {
  if (!m_message) return false;
  const dns::message* m = m_message.get();
  dns::message capped;
  if (max_answer) {
    capped = *m_message;
    bool found = false;
    for (auto& rr : capped.additionals) {
      if (rr.type != dns::type_opt) continue;
      rr.cls = std::min(rr.cls, max_answer);
      found = true;
    }
    if (!found) capped.additionals.push_back({"", dns::type_opt, max_answer, 0, {}});
    m = &capped;
  }
  out.resize(kBufferSize);
  try {
    out.resize(m->encode(out.data(), out.size()));
    return true;
  } catch (const dns::error& e) {
    LOG_WRITE(LOG_LEVEL_WARNING, "dns_query encode_dns erro:%s", e.what());
    out.clear();
    return false;
  }
}

bool dns_query::send_on() {
  std::vector<char> encoded;
  const char* data = nullptr;
  uint32_t length = 0;
  if (encode_dns(encoded)) {
    data = encoded.data();
    length = static_cast<uint32_t>(encoded.size());
  } else {
    if (m_original.empty()) return false;
    data = m_original.data();
    length = static_cast<uint32_t>(m_original.size());
  }
  return nfapi::nf_udpPostSend(m_id, m_remote, data, static_cast<int>(length),
                               const_cast<nfapi::NF_UDP_OPTIONS*>(options())) == nfapi::NF_STATUS_SUCCESS;
}

bool dns_query::process() {
  if (m_message && m_message->is_response()) {
    answer(nullptr, 0, true, m_message);
    return true;
  }
  const bool redirected = !m_redirect.empty();
  if (redirected && send_on()) {
    m_redirect_sent = true;
    return true;
  }
  uint8_t tries = static_cast<uint8_t>(m_tries.fetch_add(1) + 1);
  if (tries <= 2) return false;
  LOG_WRITE(LOG_LEVEL_WARNING, "dns requset time_out:%d domain:%s", 2, m_domain.c_str());
  if (!redirected) send_on();  // a redirected one was just tried
  return true;
}

bool dns_query::answer(const char* encoded, uint32_t length, bool local,
                       const std::shared_ptr<dns::message>& message) {
  if (!message) return false;
  dns::message reply = *message;
  bool altered = false;
  for (auto& q : reply.questions) {
    if (q.type == dns::type_a && q.name != m_domain) {
      q.name = m_domain;
      altered = true;
    }
  }
  // Each waiting query is answered under its own transaction id.
  bool own_id = m_message && reply.id != m_message->id;
  if (own_id) reply.id = m_message->id;
  // A process that sent no OPT record gets none (RFC 6891): the answer's answers the engine's.
  bool stripped = false;
  if (!m_edns) {
    auto& extra = reply.additionals;
    const size_t before = extra.size();
    extra.erase(std::remove_if(extra.begin(), extra.end(), [](const dns::resource& r) { return r.type == dns::type_opt; }),
                extra.end());
    stripped = extra.size() != before;
  }
  std::vector<char> own;
  if (altered || stripped || local || own_id || !encoded || length > m_answer_limit) {
    if (!encode_answer(reply, own, nullptr, m_answer_limit)) return false;
    encoded = own.data();
    length = static_cast<uint32_t>(own.size());
  }
  // Taught before the process has the answer: its next connection to one of these addresses
  // must already be known.
  for (const auto& rr : reply.answers) {
    uint32_t address = 0;
    if (!rr.a_address(address)) continue;
    if (!local && m_dns_server) m_dns_server->add_dns_cache(m_domain, address, rr.ttl);
    if (m_rule) {
      m_rule->add_resolved_ip(m_domain, address);
    } else if (altered) {
      config_mgr::instance().add_resolved_ip(m_domain, address);
    }
  }
  return nfapi::nf_udpPostReceive(m_id, m_remote, encoded, static_cast<int>(length),
                                  const_cast<nfapi::NF_UDP_OPTIONS*>(options())) == nfapi::NF_STATUS_SUCCESS;
}

dns_udp::~dns_udp() {
  uint32_t id = m_id.exchange(0);
  if (id) ustd::net::iocp::udp_close(id);
}

bool dns_udp::init(const std::string& ip, uint16_t port) {
  m_ip = ip;
  m_port = port;
  ustd::net::iocp::udp_callbacks cb;
  std::weak_ptr<dns_udp> weak = weak_from_this();
  cb.on_close = [weak](unsigned id) {
    if (auto self = weak.lock()) self->on_udp_close(id);
  };
  cb.on_data = [weak](unsigned id, void* data, int len, const std::string& from_ip, unsigned short from_port) {
    if (auto self = weak.lock()) self->on_udp_recv(id, data, len, from_ip, from_port);
  };
  uint32_t id = ustd::net::iocp::udp_create("0.0.0.0", 0, cb);
  m_id = id;
  if (!id) return false;
  return ustd::net::iocp::udp_connect(id, ip, port);
}

void dns_udp::on_udp_close(uint32_t link_id) {
  LOG_WRITE(LOG_LEVEL_INFO, "dns_udp on_udp_close");
  uint32_t expected = link_id;
  m_id.compare_exchange_strong(expected, 0);
}

void dns_udp::on_udp_recv(uint32_t, void* data, int length, const std::string&, uint16_t) {
  auto mgr = config_mgr::instance().get_server_mgr();
  if (!mgr) return;
  mgr->process_dns_answer(static_cast<const char*>(data), length, 0, nullptr, nullptr);
}

void dns_udp::uninit() {
  LOG_WRITE(LOG_LEVEL_INFO, "dns_udp uninit");
  uint32_t id = m_id.exchange(0);
  if (id) ustd::net::iocp::udp_close(id);
}

bool dns_udp::send(const void* data, int length) {
  uint32_t id = m_id.load();
  return id != 0 && ustd::net::iocp::udp_send(id, data, length);
}
