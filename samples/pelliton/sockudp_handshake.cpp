#include "sockudp_handshake.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "relay_protocol.h"
#include "ustd/logger.h"
#include "ustd/tcp_pool.h"

#include <windows.h>

using ustd::net::iocp::tcp::TcpPool;

sockudp_handshake::sockudp_handshake(std::weak_ptr<server> owner)
    : m_future(m_promise.get_future().share()), m_server(std::move(owner)) {}

sockudp_handshake::~sockudp_handshake() {
  close();
  m_step = STEP_FAILED;
}

void sockudp_handshake::set_promise(PROXY_STATE state) {
  if (m_promise_set.exchange(true)) return;
  m_promise.set_value(state);
}

uint32_t sockudp_handshake::init(const std::string& host, uint16_t port, const std::string& user,
                                 const std::string& password, const std::string& encry) {
  m_step = STEP_CREATED;
  m_host = host;
  m_port = port;
  m_user = user;
  m_password = password;
  m_encry = encry;
  std::weak_ptr<sockudp_handshake> self = weak_from_this();
  ustd::net::iocp::tcp_callbacks cb;
  cb.on_connect = [self](unsigned id, int status) {
    if (auto hs = self.lock()) hs->on_tcp_connect(id, status);
  };
  cb.on_close = [self](unsigned id) {
    if (auto hs = self.lock()) hs->on_tcp_close(id);
  };
  cb.on_recv = [self](unsigned id, void* data, int len) {
    if (auto hs = self.lock()) hs->on_tcp_recv(id, data, len);
  };
  uint32_t id = ustd::net::iocp::tcp_create("0.0.0.0", 0, cb);
  m_link_id = id;
  if (id == 0) {
    m_step = STEP_FAILED;
    LOG_WRITE(LOG_LEVEL_WARNING, "sockudp init tcp_create false:%d", static_cast<int>(GetLastError()));
  }
  return id;
}

bool sockudp_handshake::send(const void* data, size_t len) {
  uint32_t id = m_link_id.load();
  return id && ustd::net::iocp::tcp_send(id, data, static_cast<int>(len));
}

void sockudp_handshake::close() {
  uint32_t id = m_link_id.load();
  if (id) TcpPool::instance().close(id);
}

void sockudp_handshake::on_tcp_connect(uint32_t link_id, int status) {
  if (link_id != m_link_id.load() || status != 0) return;
  m_step = STEP_GREETING;
  auto greeting = relay_proto::make_assoc_greeting(!m_user.empty());
  if (!send(greeting.data(), greeting.size())) m_step = STEP_FAILED;
}

void sockudp_handshake::on_tcp_recv(uint32_t link_id, void* data, int length) {
  if (link_id != m_link_id.load() || length <= 0) return;
  std::lock_guard lock(m_recv_lock);
  const auto* bytes = static_cast<const uint8_t*>(data);
  m_received.insert(m_received.end(), bytes, bytes + length);
  while (!m_received.empty()) {
    uint32_t step = m_step.load();
    if (step == STEP_DONE || step == STEP_FAILED || step == STEP_CREATED) {
      m_received.clear();  // nothing more is expected on the control link
      break;
    }
    uint32_t used = packet(m_received.data(), static_cast<uint32_t>(m_received.size()));
    if (used == 0) break;
    m_received.erase(m_received.begin(), m_received.begin() + std::min<size_t>(used, m_received.size()));
  }
}

uint32_t sockudp_handshake::packet(const uint8_t* data, uint32_t length) {
  uint32_t step = m_step.load();
  bool close_link = false;
  uint32_t used = 0;
  auto send_associate = [&](bool after_auth) {
    auto req = relay_proto::make_associate_request(after_auth, m_encry, m_password);
    // The step moves first: the reply may be read on another worker before send returns.
    m_step = STEP_REQUEST;
    if (!send(req.data(), req.size())) {
      m_step = STEP_FAILED;
      close_link = true;
    }
  };
  switch (step) {
    case STEP_GREETING:
      if (length < 2) return 0;  // the rest of the method reply comes with the next read
      used = 2;
      if (data[0] != relay_proto::kSocksVersion) {
        LOG_WRITE(LOG_LEVEL_WARNING, "sockudp packet proxy_step:%u version:%d", step, static_cast<int8_t>(data[0]));
        close_link = true;
      } else if (data[1] == relay_proto::kMethodNoneAcceptable) {
        // The server accepts none of our methods: nothing more may be asked (RFC 1928).
        LOG_WRITE(LOG_LEVEL_WARNING, "sockudp packet proxy_step:%u method:%d", step, static_cast<int8_t>(data[1]));
        close_link = true;
      } else if (data[1] == relay_proto::kMethodUserPass && !m_user.empty()) {
        std::vector<uint8_t> auth;
        if (!relay_proto::make_auth_request(m_user, m_password, auth)) {
          LOG_WRITE(LOG_LEVEL_WARNING, "sockudp packet proxy_step:%u user name or password over 255 bytes", step);
          close_link = true;
        } else {
          m_step = STEP_AUTH;
          if (!send(auth.data(), auth.size())) {
            m_step = STEP_FAILED;
            close_link = true;
          }
        }
      } else {
        send_associate(false);
      }
      break;
    case STEP_AUTH:
      if (length < 2) return 0;
      used = 2;
      if (data[0] == 0x01 && data[1] == 0x00) {
        send_associate(true);
      } else {
        LOG_WRITE(LOG_LEVEL_WARNING, "sockudp packet proxy_step:%u version:%d method:%d", step,
                  static_cast<int8_t>(data[0]), static_cast<int8_t>(data[1]));
        close_link = true;
      }
      break;
    case STEP_REQUEST: {
      relay_proto::socks_reply reply;
      auto status = relay_proto::parse_reply(data, length, relay_mask(), reply);
      if (status == relay_proto::reply_status::bad_type) {
        LOG_WRITE(LOG_LEVEL_WARNING, "sockudp packet proxy_step:%u unknown address type", step);
        close_link = true;
        break;
      }
      if (status != relay_proto::reply_status::complete) {
        // Part of the reply: a refusal shows in its first two bytes already; otherwise wait.
        if (length >= 2) {
          uint8_t head[2] = {static_cast<uint8_t>(data[0] ^ relay_mask()), static_cast<uint8_t>(data[1] ^ relay_mask())};
          if (head[0] != relay_proto::kSocksVersion || head[1] != 0) {
            LOG_WRITE(LOG_LEVEL_WARNING, "sockudp packet proxy_step:%u version:%d res_code:%d", step,
                      static_cast<int8_t>(head[0]), static_cast<int8_t>(head[1]));
            close();
          }
        }
        return 0;
      }
      if (!reply.ok()) {
        LOG_WRITE(LOG_LEVEL_WARNING, "sockudp packet proxy_step:%u version:%d res_code:%d", step,
                  static_cast<int8_t>(reply.version), static_cast<int8_t>(reply.code));
        close_link = true;
        break;
      }
      used = static_cast<uint32_t>(reply.length);
      {
        if (reply.atyp == relay_proto::kAtypIpv4) m_conn_id = reply.conn_id;
        uint8_t p[2];
        std::memcpy(p, &reply.port_net, 2);
        m_relay_port = static_cast<uint16_t>(p[0] << 8 | p[1]);
        m_step = STEP_DONE;
        set_promise(STEP_DONE);
      }
      break;
    }
    case STEP_DONE:
      used = length;
      break;
    default:
      break;
  }
  if (close_link) {
    close();
    return 0;  // nothing after a failure is read
  }
  return used;
}

void sockudp_handshake::on_tcp_close(uint32_t link_id) {
  LOG_WRITE(LOG_LEVEL_INFO, "sockudp_handshake on_tcp_close server:%s step:%d", m_host.c_str(),
            static_cast<int>(m_step.load()));
  uint32_t expected = link_id;
  m_link_id.compare_exchange_strong(expected, 0);
  set_promise(STEP_FAILED);
}
