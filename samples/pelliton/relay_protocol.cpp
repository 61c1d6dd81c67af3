#include "relay_protocol.h"

#include <cstring>

namespace relay_proto {

std::vector<uint8_t> make_tcp_greeting(bool with_user) {
  if (!with_user) return {kSocksVersion, 0x01, kMethodPrivate};
  return {kSocksVersion, 0x02, kMethodUserPass, kMethodPrivate};
}

std::vector<uint8_t> make_assoc_greeting(bool with_user) {
  if (!with_user) return {kSocksVersion, 0x02, kMethodPrivate, kMethodAssoc};
  return {kSocksVersion, 0x03, kMethodUserPass, kMethodPrivate, kMethodAssoc};
}

bool make_auth_request(const std::string& user, const std::string& password, std::vector<uint8_t>& out) {
  if (user.size() > 255 || password.size() > 255) return false;
  out.clear();
  out.reserve(3 + user.size() + password.size());
  out.push_back(0x01);
  out.push_back(static_cast<uint8_t>(user.size()));
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return true;
}

static uint8_t check_byte(const std::string& password) {
  return password.empty() ? 0 : calc_socks_check_byte(password.c_str());
}

std::vector<uint8_t> make_connect_request(uint32_t addr_net, uint16_t port_net, const std::string& password) {
  std::vector<uint8_t> req(10, 0);
  req[0] = kSocksVersion;
  req[1] = kCmdConnect;
  req[2] = check_byte(password);
  req[3] = kAtypIpv4;
  std::memcpy(&req[4], &addr_net, 4);
  std::memcpy(&req[8], &port_net, 2);
  return req;
}

std::vector<uint8_t> make_associate_request(bool after_auth, const std::string& encry, const std::string& password) {
  std::vector<uint8_t> req(10, 0);
  req[0] = kSocksVersion;
  req[1] = kCmdAssociate;
  req[3] = kAtypIpv4;
  if (after_auth) {
    if (encry == kOverTcp) req[1] = kCmdAssociateOverTcp;
    req[2] = check_byte(password);
  }
  return req;
}

reply_status parse_reply(const uint8_t* data, size_t len, uint8_t mask, socks_reply& reply) {
  if (len < 5) return reply_status::too_short;
  uint8_t head[5];
  for (int i = 0; i < 5; ++i) head[i] = data[i] ^ mask;
  size_t need = reply_length(head[3], head[4]);
  if (need == 0) return reply_status::bad_type;
  if (len < need) return reply_status::need_more;
  reply = socks_reply{};
  reply.version = head[0];
  reply.code = head[1];
  reply.atyp = head[3];
  reply.length = need;
  uint8_t tail[6];
  for (size_t i = 0; i < 6 && i < need; ++i) tail[i] = data[need - 6 + i] ^ mask;
  std::memcpy(&reply.port_net, &tail[4], 2);
  if (reply.atyp == kAtypIpv4) std::memcpy(&reply.conn_id, &tail[0], 4);  // bytes 4..7
  return reply_status::complete;
}

static void put_frame_fields(uint8_t* p, size_t frame_len, uint32_t addr_net, uint16_t port_net) {
  uint16_t field = static_cast<uint16_t>(frame_len << 4);
  p[0] = static_cast<uint8_t>(field >> 8);
  p[1] = static_cast<uint8_t>(field & 0xFF);
  p[2] = 0x00;
  p[3] = kAtypIpv4;
  std::memcpy(p + 4, &addr_net, 4);
  std::memcpy(p + 8, &port_net, 2);
}

bool make_udp_packet(bool relay_header, uint32_t conn_id, uint32_t addr_net, uint16_t port_net,
                     const void* payload, size_t len, std::vector<uint8_t>& out) {
  if (len > kMaxFramePayload) return false;
  size_t head = relay_header ? kRelayHeaderSize : kFrameHeaderSize;
  out.assign(head + len, 0);
  uint8_t* p = out.data();
  if (relay_header) {
    p[0] = 0x01;
    std::memcpy(p + 1, &conn_id, 4);
    p[5] = calc_connid_check_byte(conn_id);
    p += 6;
  }
  put_frame_fields(p, len + kFrameHeaderSize, addr_net, port_net);
  if (len) std::memcpy(out.data() + head, payload, len);
  return true;
}

std::vector<uint8_t> make_ping(uint32_t conn_id, uint64_t timestamp_ms, unsigned filler) {
  size_t size = 24 + filler % 10;
  std::vector<uint8_t> out(size, 0);
  out[0] = 0x01;
  std::memcpy(&out[1], &conn_id, 4);
  out[5] = calc_connid_check_byte(conn_id);
  uint16_t field = static_cast<uint16_t>(size << 4);
  out[6] = static_cast<uint8_t>(field >> 8);
  out[7] = static_cast<uint8_t>(field & 0xFF);
  out[8] = 0x00;
  out[9] = kAtypIpv4;
  out[10] = 0x02;  // the 32-bit value 2, little-endian
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<uint8_t>(timestamp_ms >> (8 * i));
  return out;
}

bool udp_frame::is_dns() const {
  uint8_t b[2];
  std::memcpy(b, &port_net, 2);
  return b[0] == (kDnsPort >> 8) && b[1] == (kDnsPort & 0xFF);
}

bool udp_frame::is_ping_reply() const {
  uint8_t b[4];
  std::memcpy(b, &addr_net, 4);
  return b[0] == 2 && b[1] == 0 && b[2] == 0 && b[3] == 0;
}

bool parse_frame_header(const uint8_t* data, size_t len, udp_frame& frame) {
  if (len < kFrameHeaderSize) return false;
  uint16_t field = static_cast<uint16_t>((data[0] << 8) | data[1]);
  frame.length = field >> 4;
  frame.flags = field & 0x0F;
  frame.second_byte = data[1];
  std::memcpy(&frame.addr_net, data + 4, 4);
  std::memcpy(&frame.port_net, data + 8, 2);
  frame.payload = data + kFrameHeaderSize;
  frame.payload_len = frame.length >= kFrameHeaderSize ? frame.length - kFrameHeaderSize : 0;
  return true;
}

uint32_t ping_delay(uint32_t now_ms, const udp_frame& reply) {
  uint32_t echoed = 0;
  if (reply.payload_len >= 4)
    echoed = static_cast<uint32_t>(reply.payload[0]) | static_cast<uint32_t>(reply.payload[1]) << 8 |
             static_cast<uint32_t>(reply.payload[2]) << 16 | static_cast<uint32_t>(reply.payload[3]) << 24;
  return now_ms - echoed;
}

bool frame_cutter::feed(const void* data, size_t len, const handler& on_frame) {
  if (m_broken) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  m_buffer.insert(m_buffer.end(), bytes, bytes + len);
  size_t pos = 0;
  while (m_buffer.size() - pos >= kFrameHeaderSize) {
    udp_frame frame;
    parse_frame_header(m_buffer.data() + pos, m_buffer.size() - pos, frame);
    if (frame.length < kFrameHeaderSize) {
      m_broken = true;
      m_buffer.clear();
      return false;
    }
    if (m_buffer.size() - pos < frame.length) break;
    on_frame(frame);
    pos += frame.length;
  }
  if (pos) m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

}  // namespace relay_proto
