#include "socktcp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "dns_server.h"
#include "http_request.h"
#include "nfapi.h"
#include "relay_protocol.h"
#include "server.h"
#include "ustd/logger.h"
#include "ustd/tcp_pool.h"

using ustd::net::iocp::tcp::TcpPool;

std::function<void(socktcp&)> socktcp::s_after_connect_hook;

socktcp::socktcp(std::weak_ptr<server> owner) : m_future(m_promise.get_future().share()), m_server(std::move(owner)) {}

socktcp::~socktcp() { close(); }

uint16_t socktcp::local_port_net() const {
  uint16_t p;
  std::memcpy(&p, m_local_addr + 2, 2);
  return p;
}
uint16_t socktcp::local_port() const { return static_cast<uint16_t>(m_local_addr[2] << 8 | m_local_addr[3]); }
uint16_t socktcp::remote_port() const { return static_cast<uint16_t>(m_remote_addr[2] << 8 | m_remote_addr[3]); }

std::string socktcp::remote_ip_text() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", m_remote_addr[4], m_remote_addr[5], m_remote_addr[6], m_remote_addr[7]);
  return buf;
}

uint32_t socktcp::init(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                       const std::string& encry) {
  m_proxy_step = STEP_CONNECTING;
  m_host = host;
  m_port = port;
  m_user = user;
  m_password = password;
  m_proxied = true;
  auto srv = m_server.lock();
  ustd::net::iocp::tcp_callbacks cb;
  if (srv) {
    // Connects and received blocks go straight to this link: no lookup in the server's table
    // (under a lock every link of the server shares) per block. The close still goes through
    // the server, which drops its record of the link.
    std::weak_ptr<socktcp> self = weak_from_this();
    cb.on_connect = [self](unsigned id, int status) {
      if (auto link = self.lock()) link->on_tcp_connect(id, status);
    };
    cb.on_close = [srv](unsigned id) { srv->on_tcp_close(id); };
    cb.on_accept = [srv](unsigned listener, unsigned id) { srv->on_tcp_accepted(listener, id); };
    cb.on_recv = [self](unsigned id, void* data, int len) {
      if (auto link = self.lock())
        link->on_tcp_recv(id, data, len);
      else
        TcpPool::instance().reset(id);  // nobody relays this link any more
    };
    cb.on_end = [self](unsigned id) {
      if (auto link = self.lock())
        link->on_tcp_end(id);
      else
        TcpPool::instance().reset(id);
    };
  }
  uint32_t id = ustd::net::iocp::tcp_create("0.0.0.0", 0, cb);
  m_link_id = id;
  m_progress_at = GetTickCount64();
  if (id) TcpPool::instance().set_attribute(id, 2.0);
  return id;
}

void socktcp::bind_nf_id(uint64_t nf_id, const nfapi::NF_TCP_CONN_INFO& info) {
  m_nf_id = nf_id;
  std::memcpy(m_local_addr, info.localAddress, 16);
  std::memcpy(m_remote_addr, info.remoteAddress, 16);
  if (remote_port() == 80) {
    if (auto dns = config_mgr::instance().get_dns_server()) {
      if (dns->get_redirection_by_ip(m_remote_addr + 4, m_origin_demain, m_redirect_demain)) {
        m_proxied = false;
        m_proxy_step = STEP_REQUEST;
        LOG_WRITE(LOG_LEVEL_INFO, "socktcp::bind_nf_id:%lld origin_demain:%s redirect_demain:%s",
                  static_cast<long long>(nf_id), m_origin_demain.c_str(), m_redirect_demain.c_str());
      }
    }
  }
  // The id is set before the connect, so the workers that read the server's replies move
  // every step themselves; this thread never does (it would race them: a CONNECT sent ahead
  // of the login reply, or sent twice).
  connect();
  if (s_after_connect_hook) s_after_connect_hook(*this);
}

void socktcp::connect_address(const void* address) {
  m_nf_id = 1;
  std::memcpy(m_remote_addr, address, 16);
  connect();
  if (s_after_connect_hook) s_after_connect_hook(*this);
}

bool socktcp::connect() {
  uint32_t id = m_link_id.load();
  if (!id) return false;
  bool ok;
  if (m_proxied) {
    LOG_WRITE(LOG_LEVEL_INFO, "socktcp connect local port:%d", local_port());
    ok = ustd::net::iocp::tcp_connect(id, m_host, m_port);
  } else {
    std::string ip = remote_ip_text();
    LOG_WRITE(LOG_LEVEL_INFO, "socktcp redirect:%s:%d", ip.c_str(), remote_port());
    ok = ustd::net::iocp::tcp_connect(id, ip, remote_port());
  }
  // A connect refused at once (bad address, port 0) would leave the link waiting forever:
  // close it, so it ends as a failure and the game's side is closed with it.
  if (!ok && m_link_id.load() == id) TcpPool::instance().close(id);
  return ok;
}

bool socktcp::send_out(const void* data, size_t len) {
  uint32_t id = m_link_id.load();
  return id && len && ustd::net::iocp::tcp_send(id, data, static_cast<int>(len));
}

bool socktcp::send_local(const void* data, size_t len) {
  uint32_t id = m_local_id.load();
  return id && len && ustd::net::iocp::tcp_send(id, data, static_cast<int>(len));
}

void socktcp::set_promise(PROXY_STATE state) {
  if (m_promise_set.exchange(true)) return;  // already answered: the later value is dropped
  m_promise.set_value(state);
}

void socktcp::fail(actions& todo) {
  m_proxy_step = STEP_CLOSED;
  todo.close_outgoing = true;
}

void socktcp::run(actions& todo) {
  if (!todo.close_outgoing) return;
  uint32_t step = m_proxy_step.load();
  if (step == STEP_CLOSED || step == STEP_CLOSED5) {
    // A failed or closed link: both sides end now, not one after the other.
    close();
    return;
  }
  uint32_t id = m_link_id.load();
  if (id) TcpPool::instance().reset(id);  // it ends as a failure (on_tcp_close)
}

void socktcp::on_tcp_connect(uint32_t link_id, int32_t status) {
  actions todo;
  if (link_id == m_link_id.load() && status == 0) {
    m_progress_at = GetTickCount64();
    if (m_proxied) {
      if (auto srv = m_server.lock()) srv->heard_from();
      LOG_WRITE(LOG_LEVEL_TRACE, "socktcp auth proxy_step:%u", m_proxy_step.load());
      uint32_t expected = STEP_CONNECTING;
      if (m_proxy_step.compare_exchange_strong(expected, STEP_GREETING)) {
        auto greeting = relay_proto::make_tcp_greeting(!m_user.empty());
        if (!send_out(greeting.data(), greeting.size())) {
          LOG_WRITE(LOG_LEVEL_WARNING, "socktcp auth false local port:%d", local_port());
          fail(todo);
        }
      } else {
        todo.close_outgoing = true;
      }
    } else {
      std::lock_guard lock(m_lock);
      m_proxy_step = STEP_RELAY;
      flush_pending("socktcp tcp_send3 false port:%d");
    }
  }
  LOG_WRITE(LOG_LEVEL_TRACE, "socktcp on_tcp_connect port:%d statu:%d", local_port(), status);
  run(todo);
}

void socktcp::on_tcp_recv(uint32_t link_id, void* data, int32_t length) {
  if (length <= 0) return;
  config_mgr::instance().add_flow_bytes(length);
  m_recv_bytes.fetch_add(length);
  if (m_proxied) {
    auto srv = m_server.lock();
    if (srv) srv->heard_from();
    if (!srv)
      LOG_WRITE(LOG_LEVEL_WARNING, "socktcp on_tcp_recv server null");
    else if (srv->down_max() != 0) {
      // Over the budget: the next receive of this link waits; no worker sleeps.
      if (uint32_t wait_ms = srv->down_limited(static_cast<uint32_t>(length)))
        srv->throttle(link_id, wait_ms);
    }
  }
  actions todo;
  uint32_t step = m_proxy_step.load();
  if (step == STEP_CLOSED5 || step == STEP_CLOSED) {
    todo.close_outgoing = true;
    run(todo);
    return;
  }
  if (step != STEP_RELAY) m_progress_at = GetTickCount64();  // the server answers, however slowly
  {
    std::lock_guard lock(m_lock);
    step = m_proxy_step.load();
    if (step == STEP_RELAY) {
      if (m_local_id.load() == 0) {
        // Not paired yet: hold the bytes until the game's connection arrives.
        m_handshake.insert(m_handshake.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
        hold_back_outgoing();
      } else {
        if (!m_handshake.empty()) {
          if (!send_local(m_handshake.data(), m_handshake.size()))
            LOG_WRITE(LOG_LEVEL_WARNING, "socktcp tcp_send4 false port:%d", local_port());
          m_handshake.clear();
        }
        if (!send_local(data, static_cast<size_t>(length)))
          LOG_WRITE(LOG_LEVEL_WARNING, "socktcp tcp_send5 false port:%d", local_port());
      }
    } else if (step != STEP_CLOSED5 && step != STEP_CLOSED) {
      m_handshake.insert(m_handshake.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
      // Every whole reply in the buffer is read now, whichever way the server's bytes were cut:
      // a reply that came in the same read as the one before must not wait for a read that
      // will never come.
      while (!m_handshake.empty()) {
        uint32_t before = m_proxy_step.load();
        uint32_t used = packet(m_handshake.data(), static_cast<uint32_t>(m_handshake.size()));
        if (used) m_handshake.erase(m_handshake.begin(), m_handshake.begin() + used);
        step = m_proxy_step.load();
        if (used == 0 || step == before || step == STEP_RELAY || step == STEP_CLOSED || step == STEP_CLOSED5) break;
      }
      step = m_proxy_step.load();
      if (step == STEP_CLOSED) {
        todo.close_outgoing = true;
      } else if (step == STEP_RELAY && !m_handshake.empty() && m_local_id.load() != 0) {
        // Server bytes that followed the reply in the same read go to the game at once.
        if (!send_local(m_handshake.data(), m_handshake.size()))
          LOG_WRITE(LOG_LEVEL_WARNING, "socktcp tcp_send7 false port:%d", local_port());
        m_handshake.clear();
      } else if (step == STEP_RELAY) {
        hold_back_outgoing();
      }
    } else {
      todo.close_outgoing = true;
    }
  }
  run(todo);
}

uint32_t socktcp::packet(uint8_t* data, uint32_t length) {
  // Caller holds m_lock. Replies that arrived only in part wait for the rest (consume 0).
  uint32_t step = m_proxy_step.load();
  switch (step) {
    case STEP_GREETING: {
      if (length < 2) return 0;
      if (data[0] != relay_proto::kSocksVersion) {
        LOG_WRITE(LOG_LEVEL_WARNING, "socktcp packet proxy_step:%u version:%d", step, static_cast<int8_t>(data[0]));
        m_proxy_step = STEP_CLOSED;
        return 2;
      }
      if (data[1] == relay_proto::kMethodNoneAcceptable) {
        // The server accepts none of our methods: nothing more can be asked (RFC 1928).
        LOG_WRITE(LOG_LEVEL_WARNING, "socktcp packet proxy_step:%u method:%d", step, static_cast<int8_t>(data[1]));
        m_proxy_step = STEP_CLOSED;
        return 2;
      }
      if (data[1] == relay_proto::kMethodUserPass && !m_user.empty()) {
        std::vector<uint8_t> auth;
        if (!relay_proto::make_auth_request(m_user, m_password, auth)) {
          LOG_WRITE(LOG_LEVEL_WARNING, "socktcp packet proxy_step:%u user:%s password length:%u too long", step,
                    m_user.size() > 255 ? "(over 255 bytes)" : m_user.c_str(), static_cast<unsigned>(m_password.size()));
          m_proxy_step = STEP_CLOSED;
          return 2;
        }
        if (send_out(auth.data(), auth.size()))
          m_proxy_step = STEP_AUTH;
        else
          LOG_WRITE(LOG_LEVEL_WARNING, "socktcp tcp_send6 false port:%d", local_port());
        return 2;
      }
      if (m_nf_id.load() != 0) socks_connect();
      return 2;
    }
    case STEP_AUTH: {
      if (length < 2) return 0;
      if (data[0] == 0x01 && data[1] == 0x00) {
        if (m_nf_id.load() != 0) socks_connect();
        return 2;
      }
      LOG_WRITE(LOG_LEVEL_WARNING, "socktcp packet proxy_step:%u version:%d method:%d", step,
                static_cast<int8_t>(data[0]), static_cast<int8_t>(data[1]));
      m_proxy_step = STEP_CLOSED;
      return 2;
    }
    case STEP_REQUEST: {
      relay_proto::socks_reply reply;
      auto status = relay_proto::parse_reply(data, length, relay_mask(), reply);
      if (status == relay_proto::reply_status::bad_type) {
        // The reply's end cannot be known: nothing after it may reach the game as data.
        LOG_WRITE(LOG_LEVEL_WARNING, "socktcp packet proxy_step:%u address type:%d", step,
                  static_cast<int8_t>(data[3] ^ relay_mask()));
        m_proxy_step = STEP_CLOSED;
        return 0;
      }
      if (status != relay_proto::reply_status::complete) return 0;
      if (!reply.ok()) {
        LOG_WRITE(LOG_LEVEL_WARNING, "socktcp packet proxy_step:%u version:%d res_code:%d", step,
                  static_cast<int8_t>(reply.version), static_cast<int8_t>(reply.code));
        m_proxy_step = STEP_CLOSED;
        return 0;
      }
      m_proxy_step = STEP_RELAY;
      set_promise(STEP_RELAY);
      // The game's bytes that waited for the tunnel go out first, already masked.
      flush_pending("socktcp tcp_send1 false port:%d");
      return static_cast<uint32_t>(reply.length);
    }
    case STEP_RELAY:
      if (!send_local(data, length)) LOG_WRITE(LOG_LEVEL_WARNING, "socktcp tcp_send7 false port:%d", local_port());
      return length;
    case STEP_CONNECTING:
      LOG_WRITE(LOG_LEVEL_WARNING, "socktcp packet proxy_step:%u", step);
      m_proxy_step = STEP_CLOSED;
      return 0;
    default:
      m_proxy_step = STEP_CLOSED;
      return 0;
  }
}

bool socktcp::socks_connect() {
  if (m_request_sent.exchange(true)) return false;  // once per link
  uint32_t addr;
  uint16_t port;
  std::memcpy(&addr, m_remote_addr + 4, 4);
  std::memcpy(&port, m_remote_addr + 2, 2);
  auto req = relay_proto::make_connect_request(addr, port, m_password);
  // The step moves first: the reply may arrive on another worker before send returns.
  uint32_t previous = m_proxy_step.exchange(STEP_REQUEST);
  if (!send_out(req.data(), req.size())) {
    uint32_t expected = STEP_REQUEST;
    m_proxy_step.compare_exchange_strong(expected, previous);
    LOG_WRITE(LOG_LEVEL_WARNING, "socktcp tcp_send2 false port:%d", local_port());
    return false;
  }
  return true;
}

bool socktcp::recv_local_tcp_data(void* data, int32_t length) {
  actions todo;
  bool result = false;
  {
    std::lock_guard lock(m_lock);
    uint32_t step = m_proxy_step.load();
    if (step == STEP_CLOSED5 || step == STEP_CLOSED) {
      todo.close_outgoing = true;
    } else {
      auto* bytes = static_cast<uint8_t*>(data);
      size_t len = data && length > 0 ? static_cast<size_t>(length) : 0;
      std::string rewritten;
      if (m_proxied) {
        relay_mask_bytes(bytes, len);
      } else if (len && remote_port() == 80 &&
                 http_rewrite_host(reinterpret_cast<const char*>(bytes), len, m_redirect_demain, rewritten)) {
        // A direct link to a redirected web domain: the request names the redirect domain.
        bytes = reinterpret_cast<uint8_t*>(rewritten.data());
        len = rewritten.size();
      }
      if (step != STEP_RELAY) {
        m_pending.insert(m_pending.end(), bytes, bytes + len);
        if (m_pending.size() >= kBufferCap && !m_local_paused) {
          // The tunnel is not up yet: the game waits instead of the buffer growing.
          uint32_t local = m_local_id.load();
          if (local) {
            TcpPool::instance().pause_recv(local, TcpPool::kPauseUser);
            m_local_paused = true;
          }
        }
        result = true;
      } else {
        flush_pending("socktcp tcp_send1 false port:%d");
        result = len > 0 && send_out(bytes, len);
      }
    }
  }
  run(todo);
  return result;
}

void socktcp::set_local_link(uint32_t link_id) {
  {
    std::lock_guard lock(m_lock);
    m_local_id = link_id;
    if (m_proxy_step.load() == STEP_RELAY && !m_handshake.empty()) {
      if (!send_local(m_handshake.data(), m_handshake.size()))
        LOG_WRITE(LOG_LEVEL_WARNING, "socktcp tcp_send4 false port:%d", local_port());
      m_handshake.clear();
    }
    uint32_t outgoing = m_link_id.load();
    if (m_out_paused && outgoing) {
      TcpPool::instance().resume_recv(outgoing, TcpPool::kPauseUser);
      m_out_paused = false;
    }
    // From now on each side's queue holds back the other side's receive.
    if (link_id && outgoing) TcpPool::instance().set_partner(link_id, outgoing);
    // The far side ended before the game's connection came: its end follows what it sent.
    if (link_id && (m_ending.load() & END_FAR)) TcpPool::instance().end_send(link_id);
  }
  // The link failed, or broke, before the game's connection arrived: close the game's side too.
  uint32_t step = m_proxy_step.load();
  if (step == STEP_CLOSED || step == STEP_CLOSED5 || m_link_id.load() == 0) close();
}

void socktcp::on_tcp_close(uint32_t link_id) {
  uint32_t step = m_proxy_step.load();
  if (step != STEP_RELAY)
    LOG_WRITE(LOG_LEVEL_WARNING, "socktcp on_tcp_close  proxy_step:%u local_port:%d remote:%d.%d.%d.%d:%d", step,
              local_port(), m_remote_addr[4], m_remote_addr[5], m_remote_addr[6], m_remote_addr[7], remote_port());
  uint32_t local = link_id;
  uint32_t outgoing = link_id;
  if (link_id != 0 && m_local_id.compare_exchange_strong(local, 0)) {
    // The game's side closed (reset) before the tunnel is up: what it sent, then its reset, wait
    // for the tunnel.
    if (reset_after_tunnel()) return;
  } else if (link_id != 0 && m_link_id.compare_exchange_strong(outgoing, 0)) {
    std::string domain;
    if (auto dns = config_mgr::instance().get_dns_server()) domain = dns->get_domain_by_ip(m_remote_addr + 4);
    LOG_WRITE(LOG_LEVEL_INFO, "socktcp local port:%d domain:%s recv_bytes:%lld", local_port(), domain.c_str(),
              static_cast<long long>(m_recv_bytes.load()));
  }
  end_pair(true);
  m_proxy_step = STEP_CLOSED;
  set_promise(STEP_CLOSED);
}

bool socktcp::reset_after_tunnel() {
  std::lock_guard lock(m_lock);
  uint32_t step = m_proxy_step.load();
  if (step == STEP_RELAY || step == STEP_CLOSED || step == STEP_CLOSED5 || m_link_id.load() == 0) return false;
  LOG_WRITE(LOG_LEVEL_TRACE, "socktcp game reset before the tunnel, held for it proxy_step:%u local port:%d", step,
            local_port());
  m_ending.fetch_or(END_GAME_RESET);
  return true;
}

void socktcp::on_tcp_end(uint32_t link_id) {
  if (link_id == 0 || link_id != m_link_id.load()) return;
  {
    std::lock_guard lock(m_lock);
    if (m_proxy_step.load() == STEP_RELAY) {
      // The far side sends no more. The game gets its end of stream after every byte before it
      // (here, or when its connection is paired) and may still send.
      LOG_WRITE(LOG_LEVEL_TRACE, "socktcp on_tcp_end local port:%d", local_port());
      m_ending.fetch_or(END_FAR);
      uint32_t local = m_local_id.load();
      if (local) TcpPool::instance().end_send(local);
      return;
    }
  }
  // Mid-handshake: the tunnel cannot come up; the link ends as a failure (on_tcp_close).
  TcpPool::instance().reset(link_id);
}

void socktcp::recv_local_tcp_end() {
  std::lock_guard lock(m_lock);
  m_ending.fetch_or(END_GAME);
  // Before the tunnel is up, the game's bytes wait in m_pending: flush_pending passes the end on
  // after them.
  uint32_t outgoing = m_link_id.load();
  if (m_proxy_step.load() == STEP_RELAY && outgoing) TcpPool::instance().end_send(outgoing);
}

void socktcp::flush_pending(const char* warning) {
  if (!m_pending.empty()) {
    if (!send_out(m_pending.data(), m_pending.size())) LOG_WRITE(LOG_LEVEL_WARNING, warning, local_port());
    m_pending.clear();
  }
  uint32_t local = m_local_id.load();
  if (m_local_paused && local) TcpPool::instance().resume_recv(local, TcpPool::kPauseUser);
  m_local_paused = false;
  uint32_t outgoing = m_link_id.load();
  if ((m_ending.load() & END_GAME) && outgoing) TcpPool::instance().end_send(outgoing);
  // The game reset its connection while the tunnel was being made: the reset follows its bytes.
  if ((m_ending.load() & END_GAME_RESET) && outgoing) TcpPool::instance().pass_reset(outgoing);
}

void socktcp::hold_back_outgoing() {
  if (m_handshake.size() < kBufferCap || m_out_paused) return;
  uint32_t outgoing = m_link_id.load();
  if (!outgoing) return;
  TcpPool::instance().pause_recv(outgoing, TcpPool::kPauseUser);
  m_out_paused = true;
}

bool socktcp::handshake_stalled(uint64_t now, uint32_t idle_ms, uint32_t limit_ms) const {
  const uint64_t own = m_progress_at.load();
  uint64_t heard = own;
  if (m_proxied) {
    if (auto srv = m_server.lock()) heard = std::max(heard, srv->heard_at());
  }
  auto since = [now](uint64_t tick) { return now > tick ? now - tick : 0; };
  return since(heard) >= idle_ms || since(own) >= limit_ms;
}

bool socktcp::expire(bool handshake) {
  uint32_t step = m_proxy_step.load();
  if (step == STEP_CLOSED || step == STEP_CLOSED5) return false;
  if (handshake ? step == STEP_RELAY : (m_local_id.load() != 0 || m_nf_id.load() == 1)) return false;
  LOG_WRITE(LOG_LEVEL_WARNING, handshake ? "socktcp handshake time-out proxy_step:%u local port:%d"
                                         : "socktcp not paired in time proxy_step:%u local port:%d",
            step, local_port());
  m_proxy_step = STEP_CLOSED;
  set_promise(STEP_CLOSED);
  close();
  return true;
}

void socktcp::close() { end_pair(false); }

void socktcp::end_pair(bool passed_on) {
  uint32_t local = m_local_id.exchange(0);
  uint32_t outgoing = m_link_id.exchange(0);
  // Both directions ended: each link ends on its own once its last bytes and its end of stream
  // are out. Any other end is a cut: both sides are reset.
  if ((m_ending.load() & (END_GAME | END_FAR)) == (END_GAME | END_FAR)) return;
  auto cut = [passed_on](uint32_t id) {
    if (passed_on)
      TcpPool::instance().pass_reset(id);
    else
      TcpPool::instance().reset(id);
  };
  if (local) cut(local);
  if (outgoing) cut(outgoing);
}
