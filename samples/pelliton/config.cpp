#include "config.h"

#include <cstring>
#include <cwchar>

#include "check.h"
#include "dns_server.h"
#include "dns/message.h"
#include "nfapi_filter.h"
#include "win32/clock.h"
#include "win32/codepage.h"
#include "nfapi.h"
#include "process_rule.h"
#include "server_mgr.h"
#include "stdafx.h"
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
  m_rule_domains.try_emplace(rule_name, kMaxRuleDomains).first->second.add(domain);
}

std::set<std::string> config_mgr::rule_domains(const std::string& rule_name) {
  std::set<std::string> out;
  std::lock_guard lock(m_lock);
  auto it = m_rule_domains.find(rule_name);
  if (it != m_rule_domains.end()) it->second.for_each([&out](const std::string& d) { out.insert(d); });
  return out;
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

namespace {
uint32_t host_order(uint32_t address_net) {
  uint8_t b[4];
  std::memcpy(b, &address_net, 4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

std::vector<ipv4_prefix> parse_pass_list(const std::vector<std::string>& list) {
  std::vector<ipv4_prefix> out;
  for (const auto& entry : list) {
    ipv4_prefix prefix;
    if (parse_ipv4_prefix(entry.substr(0, 39), prefix))
      out.push_back(prefix);
    else  // an address without "/n" or with n above 32 would match nothing sensible
      LOG_WRITE(LOG_LEVEL_WARNING, "pass_ip invalid:%s", entry.c_str());
  }
  return out;
}
}  // namespace

bool config_mgr::read(char* json, int length) {
  clear_service_pids();
  proxy_config parsed;
  if (!parse_proxy_config(json, length, parsed)) return false;
  process_rule_config corvath;
  corvath.name = "Corvath";
  corvath.process = {"Corvath.exe"};
  parsed.process_rules.push_back(corvath);
  for (const auto& srv : parsed.servers) parsed.pass_ip.push_back(srv.server_ip + "/32");
  std::vector<std::shared_ptr<process_rule>> new_rules;
  for (const auto& rc : parsed.process_rules) new_rules.push_back(std::make_shared<process_rule>(rc));
  std::vector<std::pair<ipv4_prefix, uint32_t>> pings;
  for (const auto& [key, delay] : parsed.pings) {
    ipv4_prefix prefix;
    if (parse_ipv4_prefix(key.substr(0, 39), prefix))
      pings.emplace_back(prefix, static_cast<uint32_t>(delay));
    else
      LOG_WRITE(LOG_LEVEL_WARNING, "pings invalid:%s", key.c_str());
  }
  {
    std::lock_guard lock(m_lock);
    if (parsed.proxy_demian.empty()) parsed.proxy_demian = m_white_list;
    m_config = parsed;
    m_pass_prefixes = parse_pass_list(parsed.pass_ip);
    m_pings = std::move(pings);
    m_proxy_demian = parsed.proxy_demian;
    for (auto& r : new_rules) m_rules.push_back(std::move(r));
  }
  reset_flow_bytes();
  std::shared_ptr<server_mgr_timing> timing;
  {
    std::lock_guard lock(m_lock);
    timing = m_timing;
  }
  auto mgr = timing ? std::make_shared<server_mgr>(*timing) : std::make_shared<server_mgr>();
  set_server_mgr(mgr);  // the previous manager goes when its last user lets it go
  return mgr->init(parsed.servers, parsed.routers, parsed.dns);
}

void config_mgr::uninit() {
  clear_service_pids();
  LOG_WRITE(LOG_LEVEL_SHUTDOWN, "config_mgr::uninit stopping");
  if (auto c = get_check()) c->join_and_clear();
  if (auto mgr = get_server_mgr()) mgr->uninit();
  clear_rules();
  reset_flow_bytes();
  {
    std::lock_guard lock(m_lock);
    m_rule_domains.clear();
  }
  LOG_WRITE(LOG_LEVEL_SHUTDOWN, "config_mgr::uninit stopped");
}

void config_mgr::set_service_cache_ms(uint32_t ms) {
  m_service_cache_ms = ms;
  clear_service_pids();
}

void config_mgr::clear_service_pids() {
  std::lock_guard lock(m_service_lock);
  m_service_pids.clear();
}

uint32_t config_mgr::service_pid(const std::string& name) {
  uint64_t now = GetTickCount64();
  {
    std::lock_guard lock(m_service_lock);
    auto it = m_service_pids.find(name);
    if (it != m_service_pids.end() && now - it->second.second < m_service_cache_ms) return it->second.first;
  }
  // Asked outside the lock: a slow service manager holds up no other decision.
  uint32_t pid = get_service_process_id(name);
  std::lock_guard lock(m_service_lock);
  m_service_pids[name] = {pid, now};
  return pid;
}

std::shared_ptr<process_rule> config_mgr::get_rule(uint32_t process_id) {
  if (process_id < 4) return nullptr;
  std::vector<std::shared_ptr<process_rule>> list = rules();
  std::string file_name;
  if (process_id == 4) {
    file_name = "System";
  } else {
    wchar_t path[260] = {};
    if (!nfapi::nf_getProcessNameFromKernel(process_id, path, 260)) {
      LOG_WRITE(LOG_LEVEL_WARNING, "nfapi::nf_getProcessNameFromKernel false:%d, process_id:%d",
                static_cast<int>(GetLastError()), static_cast<int>(process_id));
      return list.empty() ? nullptr : list.back();
    }
    path[259] = 0;
    std::wstring wide(path);
    size_t slash = wide.rfind(L'\\');
    if (slash != std::wstring::npos) wide = wide.substr(slash + 1);
    file_name = win32::WideToUtf8(wide);
    LOG_WRITE(LOG_LEVEL_TRACE, "get_rule process_id:%u, process:%ls, file_name:%s", process_id, path,
              file_name.c_str());
  }
  for (const auto& rule : list) {
    for (const auto& svc : rule->service)
      if (service_pid(svc) == process_id) return rule;
    for (const auto& pattern : rule->process)
      if (wildcard_match(pattern, file_name)) return rule;
  }
  return nullptr;
}

bool config_mgr::is_global_pass(uint32_t address_net, bool use_domain) {
  uint32_t host = host_order(address_net);
  {
    std::lock_guard lock(m_lock);
    for (const auto& prefix : m_pass_prefixes)
      if (prefix.contains(host)) return true;
  }
  if (!use_domain) return false;
  std::string domain;
  if (auto dns = get_dns_server()) domain = dns->get_domain_by_ip(reinterpret_cast<const uint8_t*>(&address_net));
  return !is_proxy_demain(domain);
}

uint32_t config_mgr::ping_delay_for(uint32_t address_net) {
  uint32_t host = host_order(address_net);
  std::lock_guard lock(m_lock);
  for (const auto& [prefix, delay] : m_pings)
    if (prefix.contains(host)) return delay;
  return static_cast<uint32_t>(m_config.ping_delay);
}

void config_mgr::on_dns_answer(const dns::message& answer) {
  for (const auto& q : answer.questions) {
    if (q.type != dns::type_a) continue;
    auto dns = get_dns_server();
    for (const auto& rr : answer.answers) {
      uint32_t address = 0;
      if (!rr.a_address(address)) continue;
      add_resolved_ip(q.name, address);
      if (dns) dns->add_dns_cache(q.name, address, rr.ttl);
    }
    break;
  }
}

bool config_mgr::set_white_list(char* text, int length) {
  std::vector<std::string> list;
  bool ok = parse_string_list(text, length, list);
  std::lock_guard lock(m_lock);
  m_white_list = std::move(list);
  return ok;
}

std::vector<std::string> config_mgr::white_list() {
  std::lock_guard lock(m_lock);
  return m_white_list;
}

std::string config_mgr::domain_record_json() {
  std::map<std::string, std::set<std::string>> record;
  {
    std::lock_guard lock(m_lock);
    for (const auto& [rule, domains] : m_rule_domains) {
      std::set<std::string>& names = record[rule];
      domains.for_each([&names](const std::string& d) { names.insert(d); });
    }
  }
  std::string out = "[";
  bool first = true;
  for (const auto& [rule, domains] : record) {
    if (!first) out += ',';
    first = false;
    out += "{\"rule_name\":" + json_quote(rule) + ",\"domains\":[";
    bool first_domain = true;
    for (const auto& d : domains) {
      if (!first_domain) out += ',';
      first_domain = false;
      out += json_quote(d);
    }
    out += "]}";
  }
  out += "]";
  return out;
}

bool config_mgr::check_out_domain(char* buffer, int size) {
  if (!buffer || size <= 0) return false;
  std::string text = domain_record_json();
  if (text.size() <= static_cast<size_t>(size)) {
    std::memcpy(buffer, text.data(), text.size());
    if (text.size() < static_cast<size_t>(size)) buffer[text.size()] = '\0';
  } else {
    std::memset(buffer, 0, static_cast<size_t>(size));
  }
  return false;
}

bool config_mgr::has_dns_upstream() {
  std::lock_guard lock(m_lock);
  return !m_config.dns.dns_server_ip.empty() && m_config.dns.dns_server_port != 0;
}

void config_mgr::set_server_timing(const server_mgr_timing& timing) {
  std::lock_guard lock(m_lock);
  m_timing = std::make_shared<server_mgr_timing>(timing);
}

proxy_config config_mgr::config() {
  std::lock_guard lock(m_lock);
  return m_config;
}

std::shared_ptr<check> config_mgr::get_check() {
  std::lock_guard lock(m_lock);
  return m_check;
}

void config_mgr::set_check(std::shared_ptr<check> c) {
  std::shared_ptr<check> old;
  {
    std::lock_guard lock(m_lock);
    old = std::move(m_check);
    m_check = std::move(c);
  }
}

// ---------------------------------------------------------------------------------------------
// The positional JSON reader.

namespace {

enum class tok { end, comma, colon, lbracket, rbracket, lbrace, rbrace, string, number };

struct token {
  tok kind = tok::end;
  std::string text;  // string and number tokens
};

// Tokens of a writable text of `length` bytes. Strings are decoded in place; every mismatch sets
// `error`, which the caller reads once at the end. Never reads past `length` or a NUL.
class json_reader {
 public:
  json_reader(char* text, int length) : m_p(text), m_end(text + length) {}

  bool error = false;
  int line = 1;
  int column = 1;

  // The next token (the look-ahead when one was peeked).
  token next() {
    if (m_has_peek) {
      m_has_peek = false;
      return std::move(m_peek);
    }
    return scan();
  }
  const token& peek() {
    if (!m_has_peek) {
      m_peek = scan();
      m_has_peek = true;
    }
    return m_peek;
  }

  // Binding helpers -------------------------------------------------------------------------

  void skip() { next(); }  // a position stepped over without a check

  // A member name, compared byte for byte with the expected one.
  void name(const char* expected) {
    token t = next();
    if (t.kind != tok::string || t.text != expected) error = true;
  }

  void read(std::string& out) {
    token t = next();
    if (t.kind != tok::string) {
      error = true;
      return;
    }
    out = std::move(t.text);
  }

  // An integer member: a number (a fraction is cut off) or a string read as a decimal value.
  int64_t integer(bool is_unsigned, int64_t min, int64_t max) {
    token t = next();
    int64_t value = 0;
    if (t.kind == tok::number) {
      value = decimal(t.text);
    } else if (t.kind == tok::string) {
      value = decimal(t.text);
      if (value == 0 && !(t.text.size() && (t.text[0] == '0' || t.text[0] == 'n'))) error = true;
    } else {
      error = true;
      return 0;
    }
    if (is_unsigned && value < 0) error = true;
    // Values outside the member's type would wrap silently into another port or delay.
    if (value < min || value > max) {
      error = true;
      return 0;
    }
    return value;
  }
  void read(int32_t& out) { out = static_cast<int32_t>(integer(false, INT32_MIN, INT32_MAX)); }
  void read(uint16_t& out) { out = static_cast<uint16_t>(integer(true, 0, 65535)); }
  void read_port(int& out) { out = static_cast<int>(integer(true, 0, 65535)); }

  // An array: must open with "[", elements may be followed by ",", ends at "]".
  template <typename F>
  void array(F&& element) {
    if (next().kind != tok::lbracket) {
      error = true;
      return;
    }
    for (;;) {
      const token& t = peek();
      if (t.kind == tok::rbracket) {
        next();
        return;
      }
      if (t.kind == tok::end) {
        error = true;
        return;
      }
      const char* before = m_p;
      bool had_peek = m_has_peek;
      element();
      if (peek().kind == tok::comma) next();
      if (m_p == before && had_peek == m_has_peek) {  // nothing consumed: avoid a loop
        error = true;
        next();
      }
    }
  }
  void read(std::vector<std::string>& out) {
    out.clear();
    array([&] {
      std::string s;
      read(s);
      out.push_back(std::move(s));
    });
  }

  // An object of name-to-value pairs; a repeated name keeps the last value.
  template <typename F>
  void pairs(F&& value) {
    if (next().kind != tok::lbrace) {
      error = true;
      return;
    }
    for (;;) {
      token t = next();
      if (t.kind == tok::rbrace) return;
      if (t.kind != tok::string) {
        error = true;
        if (t.kind == tok::end) return;
        continue;
      }
      if (next().kind != tok::colon) error = true;
      value(t.text);
      if (peek().kind == tok::comma) next();
    }
  }
  void read(std::map<std::string, std::string>& out) {
    out.clear();
    pairs([&](const std::string& key) {
      std::string v;
      read(v);
      out[key] = std::move(v);
    });
  }

 private:
  static int64_t decimal(const std::string& s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      v = v * 10 + (s[i] - '0');
      if (v > (int64_t(1) << 40)) break;  // far beyond every member's range
    }
    return negative ? -v : v;
  }

  bool at_end() const { return m_p >= m_end || *m_p == '\0'; }
  char get() {
    char c = *m_p++;
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    return c;
  }

  // Whitespace and comments.
  void blank() {
    while (!at_end()) {
      char c = *m_p;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        get();
      } else if (c == '/') {
        if (m_end - m_p >= 2 && m_p[1] == '/') {
          while (!at_end() && *m_p != '\n') get();
        } else if (m_end - m_p >= 2 && m_p[1] == '*') {
          get();
          get();
          for (;;) {
            if (at_end()) {
              error = true;  // an unclosed comment
              return;
            }
            if (*m_p == '*' && m_end - m_p >= 2 && m_p[1] == '/') {
              get();
              get();
              break;
            }
            get();
          }
        } else {
          error = true;  // a "/" that starts no comment
          get();
        }
      } else {
        return;
      }
    }
  }

  static bool is_punct(char c) { return c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}'; }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A quoted string, decoded into the text itself from `start` on.
  token quoted() {
    get();  // the opening quote
    char* out = m_p;
    char* start = out;
    for (;;) {
      if (at_end() || *m_p == '\n') {
        error = true;
        break;
      }
      char c = get();
      if (c == '"') break;
      if (c != '\\') {
        *out++ = c;
        continue;
      }
      if (at_end()) {
        error = true;
        break;
      }
      char e = get();
      switch (e) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            int h = at_end() ? -1 : hex(*m_p);
            if (h < 0) {
              error = true;
              break;
            }
            get();
            cp = cp << 4 | static_cast<uint32_t>(h);
          }
          // The six escape bytes always have room for up to three UTF-8 bytes.
          if (cp < 0x80) {
            *out++ = static_cast<char>(cp);
          } else if (cp < 0x800) {
            *out++ = static_cast<char>(0xC0 | cp >> 6);
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            *out++ = static_cast<char>(0xE0 | cp >> 12);
            *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          error = true;  // an unknown escape
          break;
      }
    }
    return token{tok::string, std::string(start, out)};
  }

  token scan() {
    blank();
    if (at_end()) return token{};
    char c = *m_p;
    switch (c) {
      case ',': get(); return token{tok::comma, {}};
      case ':': get(); return token{tok::colon, {}};
      case '[': get(); return token{tok::lbracket, {}};
      case ']': get(); return token{tok::rbracket, {}};
      case '{': get(); return token{tok::lbrace, {}};
      case '}': get(); return token{tok::rbrace, {}};
      case '"': return quoted();
      default: break;
    }
    const char* start = m_p;
    if (c == '-' || (c >= '0' && c <= '9')) {
      const char* q = m_p;
      if (*q == '-') ++q;
      const char* digits = q;
      while (q < m_end && *q >= '0' && *q <= '9') ++q;
      if (q > digits) {
        if (q < m_end && *q == '.') {
          ++q;
          while (q < m_end && *q >= '0' && *q <= '9') ++q;
        }
        bool ends = q >= m_end || *q == '\0' || *q == ' ' || *q == '\t' || *q == '\r' || *q == '\n' ||
                    is_punct(*q) || *q == '/';
        if (ends) {
          while (m_p < q) get();
          return token{tok::number, std::string(start, static_cast<const char*>(q))};
        }
      }
    }
    // Any other run up to whitespace or punctuation reads as a string (true, false, null).
    while (!at_end()) {
      char d = *m_p;
      if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || is_punct(d) || d == '"') break;
      get();
    }
    return token{tok::string, std::string(start, static_cast<const char*>(m_p))};
  }

  char* m_p;
  char* m_end;
  token m_peek;
  bool m_has_peek = false;
};

// A record: its braces and the separators between members are stepped over by position.
template <typename F>
void record(json_reader& r, F&& members) {
  r.skip();  // "{"
  members();
  r.skip();  // "}"
}

void read_server(json_reader& r, server_config& s) {
  record(r, [&] {
    r.name("tag"), r.skip(), r.read(s.tag), r.skip();
    r.name("server_ip"), r.skip(), r.read(s.server_ip), r.skip();
    r.name("server_port"), r.skip(), r.read_port(s.server_port), r.skip();
    r.name("name"), r.skip(), r.read(s.name), r.skip();
    r.name("password"), r.skip(), r.read(s.password), r.skip();
    r.name("encry"), r.skip(), r.read(s.encry), r.skip();
    r.name("band_limited"), r.skip();
    record(r, [&] {
      r.name("up_limited"), r.skip(), r.read(s.up_limited), r.skip();
      r.name("down_limited"), r.skip(), r.read(s.down_limited);
    });
  });
}

void read_dns(json_reader& r, dns_config& d) {
  record(r, [&] {
    r.name("dns_server_ip"), r.skip(), r.read(d.dns_server_ip), r.skip();
    r.name("dns_server_port"), r.skip(), r.read_port(d.dns_server_port), r.skip();
    r.name("hosts"), r.skip(), r.read(d.hosts), r.skip();
    r.name("redirections"), r.skip(), r.read(d.redirections), r.skip();
    r.name("port_redirections"), r.skip(), r.read(d.port_redirections), r.skip();
    r.name("nginx"), r.skip();
    record(r, [&] {
      r.name("http_port"), r.skip(), r.read(d.http_port), r.skip();
      r.name("https_port"), r.skip(), r.read(d.https_port), r.skip();
      r.name("nginx_domain"), r.skip(), r.read(d.nginx_domain);
    });
  });
}

void read_ping(json_reader& r, proxy_config& c) {
  record(r, [&] {
    r.name("ping_delay"), r.skip(), r.read(c.ping_delay), r.skip();
    r.name("pings"), r.skip();
    c.pings.clear();
    r.pairs([&](const std::string& key) {
      int32_t v = 0;
      r.read(v);
      c.pings[key] = v;
    });
  });
}

void read_rule(json_reader& r, process_rule_config& p) {
  record(r, [&] {
    r.name("name"), r.skip(), r.read(p.name), r.skip();
    r.name("process"), r.skip(), r.read(p.process), r.skip();
    r.name("service"), r.skip(), r.read(p.service), r.skip();
    r.name("proxy_protocol"), r.skip(), r.read(p.proxy_protocol), r.skip();
    r.name("pass_ip"), r.skip(), r.read(p.pass_ip), r.skip();
    r.name("pass_demain"), r.skip(), r.read(p.pass_demain), r.skip();
    r.name("proxy_demain"), r.skip(), r.read(p.proxy_demain), r.skip();
    r.name("default_tag"), r.skip(), r.read(p.default_tag);
  });
}

void read_router(json_reader& r, router_config& rc) {
  record(r, [&] {
    r.name("server_tag"), r.skip(), r.read(rc.server_tag), r.skip();
    r.name("proxy_protocol"), r.skip(), r.read(rc.proxy_protocol), r.skip();
    r.name("rule_type"), r.skip(), r.read(rc.rule_type), r.skip();
    r.name("proxy"), r.skip(), r.read(rc.proxy);
  });
}

}  // namespace

bool parse_proxy_config(char* json, int length, proxy_config& out) {
  if (!json || length < 0) return false;
  json_reader r(json, length);
  proxy_config c;
  record(r, [&] {
    r.name("servers"), r.skip();
    r.array([&] {
      c.servers.emplace_back();
      read_server(r, c.servers.back());
    });
    r.skip();
    r.skip(), r.skip(), read_dns(r, c.dns), r.skip();    // the second member is the dns section
    r.skip(), r.skip(), read_ping(r, c), r.skip();       // the third the ping section
    r.name("pass_ip"), r.skip(), r.read(c.pass_ip), r.skip();
    r.name("proxy_ip"), r.skip(), r.read(c.proxy_ip), r.skip();
    r.name("proxy_demian"), r.skip(), r.read(c.proxy_demian), r.skip();
    r.name("check_domain"), r.skip();
    r.array([&] {
      c.check_domain.emplace_back();
      auto& e = c.check_domain.back();
      record(r, [&] {
        r.name("ip"), r.skip(), r.read(e.ip), r.skip();
        r.name("port"), r.skip(), r.read(e.port);
      });
    });
    r.skip();
    r.name("process_rules"), r.skip();
    r.array([&] {
      c.process_rules.emplace_back();
      read_rule(r, c.process_rules.back());
    });
    r.skip();
    r.name("routers"), r.skip();
    r.array([&] {
      c.routers.emplace_back();
      read_router(r, c.routers.back());
    });
  });
  if (r.error) return false;
  out = std::move(c);
  return true;
}

bool parse_string_list(char* text, int length, std::vector<std::string>& out) {
  out.clear();
  if (!text || length < 0) return false;
  json_reader r(text, length);
  for (;;) {
    if (r.peek().kind == tok::end) break;
    token t = r.next();
    if (t.kind != tok::string) {
      out.clear();
      return false;
    }
    out.push_back(std::move(t.text));
    if (r.peek().kind == tok::end) break;
    r.next();  // the separator
  }
  if (r.error) {
    out.clear();
    return false;
  }
  return true;
}

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
