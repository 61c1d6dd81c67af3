#include "sockudp_ex.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <random>

#include "config.h"
#include "dns_udp.h"
#include "nfapi_post.h"
#include "server.h"
#include "server_mgr.h"
#include "stdafx.h"
#include "ustd/logger.h"
#include "ustd/tcp_pool.h"
#include "ustd/udp_pool.h"

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Filler length of keep-alive pings: a per-thread engine, never the shared rand().
unsigned ping_filler() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return static_cast<unsigned>(engine() % 10);
}

sockaddr_in frame_source(const relay_proto::udp_frame& frame) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = frame.addr_net;
  sa.sin_port = frame.port_net;
  return sa;
}

}  // namespace

// ---- sockudp_impl ----

sockudp_impl::sockudp_impl(std::weak_ptr<server> owner) : m_server(std::move(owner)) {}

bool sockudp_impl::init(const std::string&, uint16_t, uint32_t conn_id, const std::string& encry, const std::string&) {
  m_conn_id = conn_id;
  m_encry = encry;
  m_last_activity = 0;
  m_clock_base_ns = steady_ns();
  return true;
}

uint64_t sockudp_impl::elapsed_ms() const {
  return static_cast<uint64_t>((steady_ns() - m_clock_base_ns) / 1000000);
}

std::vector<uint8_t> sockudp_impl::make_packet(const sockaddr_in& remote, const void* data, size_t length) {
  std::vector<uint8_t> out;
  if (!relay_proto::make_udp_packet(true, m_conn_id, remote.sin_addr.s_addr, remote.sin_port, data, length, out))
    out.clear();
  return out;
}

void sockudp_impl::bind_endpoint(uint64_t endpoint_id, uint16_t endpoint_port) {
  m_endpoint_id = endpoint_id;
  m_endpoint_port = endpoint_port;
  touch();
  std::lock_guard lock(m_lock);
  m_options.clear();
}

bool sockudp_impl::recv_local_udp_data(const sockaddr_in& remote, const void* data, int length,
                                       const nfapi::NF_UDP_OPTIONS* options) {
  if (options) {
    std::lock_guard lock(m_lock);
    if (m_options.empty()) {
      int32_t extra = options->optionsLength > 0 ? options->optionsLength : 0;
      const auto* p = reinterpret_cast<const uint8_t*>(options);
      m_options.assign(p, p + 8 + extra);
      m_options.push_back(0);  // the declared options[1] byte
    }
  }
  bool sent = false;
  if (data && length >= 0) {
    std::vector<uint8_t> packet = make_packet(remote, data, static_cast<size_t>(length));
    sent = !packet.empty() && send(std::move(packet));
  }
  if (sent) {
    LOG_WRITE(LOG_LEVEL_TRACE, "sockudp_impl::recv_local_udp_data send_packet remote:%s:%d size:%d",
              sockaddr_to_string(reinterpret_cast<const sockaddr*>(&remote)).c_str(), ntohs(remote.sin_port), length);
  } else {
    LOG_WRITE(LOG_LEVEL_WARNING, "sockudp_impl::recv_local_udp_data send_packet false error:%d", errno);
  }
  touch();
  return sent;
}

bool sockudp_impl::recv_local_dns(const std::shared_ptr<dns_query>& query, const sockaddr_in& upstream) {
  if (!query) return false;
  std::vector<char> encoded;
  bool sent = false;
  if (query->encode_dns(encoded, static_cast<uint16_t>(max_frame_payload()))) {
    std::vector<uint8_t> packet = make_packet(upstream, encoded.data(), encoded.size());
    sent = !packet.empty() && send(std::move(packet));
  }
  if (sent) {
    LOG_WRITE(LOG_LEVEL_TRACE, "sockudp_impl::recv_local_dns send_packet remote:%s:%d size:%d",
              sockaddr_to_string(reinterpret_cast<const sockaddr*>(&upstream)).c_str(), 53,
              static_cast<int>(encoded.size()));
  } else {
    LOG_WRITE(LOG_LEVEL_WARNING, "sockudp_impl::recv_local_dns send_packet false error:%d", errno);
  }
  touch();
  return sent;
}

void sockudp_impl::on_frame(const relay_proto::udp_frame& frame, bool over_tcp) {
  if (frame.is_dns()) {
    if (auto mgr = config_mgr::instance().get_server_mgr())
      mgr->process_dns_answer(reinterpret_cast<const char*>(frame.payload), static_cast<int>(frame.payload_len), 0,
                              nullptr, nullptr);
    return;
  }
  if (frame.is_ping_reply()) {
    if (auto srv = m_server.lock())
      srv->add_ping_reply(relay_proto::ping_delay(static_cast<uint32_t>(elapsed_ms()), frame));
    return;
  }
  bool rejected = over_tcp ? (frame.second_byte & relay_proto::kFlagUnknownConnId) != 0
                           : frame.second_byte == relay_proto::kFlagUnknownConnId;
  if (rejected) {
    if (auto srv = m_server.lock()) srv->report_connid_error(m_conn_id);
    return;
  }
  const uint64_t endpoint = m_endpoint_id.load();
  std::vector<uint8_t> options;
  {
    std::lock_guard lock(m_lock);
    options = m_options;
  }
  if (endpoint == 0 || options.empty()) return;
  sockaddr_in source = frame_source(frame);
  if (over_tcp)
    LOG_WRITE(LOG_LEVEL_INFO, "sockudp_over_tcp asocc_port:%d recvfrom:%s:%d len:%d", m_local_port.load(),
              sockaddr_to_string(reinterpret_cast<const sockaddr*>(&source)).c_str(), ntohs(frame.port_net),
              static_cast<int>(frame.payload_len));
  uint8_t remote[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
  nfapi::nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&source), remote);
  if (nfapi::nf_udpPostReceive(endpoint, remote, reinterpret_cast<const char*>(frame.payload),
                               static_cast<int>(frame.payload_len),
                               reinterpret_cast<nfapi::NF_UDP_OPTIONS*>(options.data())) != nfapi::NF_STATUS_SUCCESS)
    LOG_WRITE(LOG_LEVEL_WARNING, "sockudp on_udp_recv nf_udpPostReceive error id:%lld",
              static_cast<long long>(endpoint));
}

// ---- sockudp ----

sockudp::~sockudp() {
  uint32_t id = m_link_id.exchange(0);
  if (id) ustd::net::iocp::udp_close(id);
}

bool sockudp::init(const std::string& host, uint16_t port, uint32_t conn_id, const std::string& encry,
                   const std::string& local_address) {
  sockudp_impl::init(host, port, conn_id, encry, local_address);
  std::weak_ptr<sockudp_impl> weak = weak_from_this();
  ustd::net::iocp::udp_callbacks cb;
  cb.on_close = [weak](unsigned id) {
    if (auto self = std::static_pointer_cast<sockudp>(weak.lock())) self->on_udp_close(id);
  };
  cb.on_data = [weak](unsigned id, void* data, int len, const std::string& ip, unsigned short p) {
    if (auto self = std::static_pointer_cast<sockudp>(weak.lock())) self->on_udp_recv(id, data, len, ip, p);
  };
  uint32_t id = ustd::net::iocp::udp_create(local_address.empty() ? "0.0.0.0" : local_address, 0, cb);
  if (!id) {
    LOG_WRITE(LOG_LEVEL_WARNING, "sockudp init udp_create false:%d", errno);
    return false;
  }
  m_link_id = id;
  auto& pool = ustd::net::iocp::udp::UdpPool::instance();
  std::string ip;
  uint16_t local = 0;
  if (pool.local_address(id, ip, local)) m_local_port = local;
  pool.set_recv_buffer(id, 8388608);
  return ustd::net::iocp::udp_connect(id, host, port);
}

void sockudp::close() {
  uint32_t id = m_link_id.exchange(0);
  if (id) ustd::net::iocp::udp_close(id);
  std::lock_guard lock(m_lock);
  m_options.clear();
}

bool sockudp::keep_alive() {
  if (now_seconds() - m_last_activity.load() <= static_cast<int64_t>(idle_seconds)) return false;
  touch();
  std::vector<uint8_t> ping = relay_proto::make_ping(m_conn_id, elapsed_ms(), ping_filler());
  return send(std::move(ping));
}

bool sockudp::send(std::vector<uint8_t> packet) {
  uint32_t id = m_link_id.load();
  return id != 0 && !packet.empty() && ustd::net::iocp::udp_send(id, packet.data(), static_cast<int>(packet.size()));
}

void sockudp::on_udp_close(uint32_t link_id) {
  bool saved;
  {
    std::lock_guard lock(m_lock);
    saved = !m_options.empty();
  }
  LOG_WRITE(saved ? LOG_LEVEL_WARNING : LOG_LEVEL_INFO, "sockudp on_udp_close asocc udp port:%d error:%d",
            m_local_port.load(), errno);
  uint32_t expected = link_id;
  m_link_id.compare_exchange_strong(expected, 0);
}

void sockudp::on_udp_recv(uint32_t, void* data, int length, const std::string&, uint16_t) {
  config_mgr::instance().add_flow_bytes(length);
  touch();
  relay_proto::udp_frame frame;
  if (length < static_cast<int>(relay_proto::kFrameHeaderSize) ||
      !relay_proto::parse_frame_header(static_cast<const uint8_t*>(data), static_cast<size_t>(length), frame))
    return;
  // Over UDP the datagram is the frame, whatever its length field says.
  frame.payload = static_cast<const uint8_t*>(data) + relay_proto::kFrameHeaderSize;
  frame.payload_len = static_cast<size_t>(length) - relay_proto::kFrameHeaderSize;
  on_frame(frame, false);
}

// ---- sockudp_over_tcp ----

sockudp_over_tcp::~sockudp_over_tcp() {
  uint32_t id = m_link_id.exchange(0);
  if (id) ustd::net::iocp::tcp_close(id);
}

bool sockudp_over_tcp::init(const std::string& host, uint16_t port, uint32_t conn_id, const std::string& encry,
                            const std::string& local_address) {
  sockudp_impl::init(host, port, conn_id, encry, local_address);
  std::weak_ptr<sockudp_impl> weak = weak_from_this();
  ustd::net::iocp::tcp_callbacks cb;
  cb.on_connect = [weak](unsigned id, int status) {
    if (auto self = std::static_pointer_cast<sockudp_over_tcp>(weak.lock())) self->on_tcp_connect(id, status);
  };
  cb.on_close = [weak](unsigned id) {
    if (auto self = std::static_pointer_cast<sockudp_over_tcp>(weak.lock())) self->on_tcp_close(id);
  };
  cb.on_recv = [weak](unsigned id, void* data, int len) {
    if (auto self = std::static_pointer_cast<sockudp_over_tcp>(weak.lock())) self->on_tcp_recv(id, data, len);
  };
  uint32_t id = ustd::net::iocp::tcp_create("0.0.0.0", 0, cb);
  if (!id) {
    m_state = 5;
    LOG_WRITE(LOG_LEVEL_WARNING, "sockudp_over_tcp init tcp_create false:%d", errno);
    return false;
  }
  m_link_id = id;
  return ustd::net::iocp::tcp_connect(id, host, port);  // the link's port comes with the connect
}

std::vector<uint8_t> sockudp_over_tcp::make_packet(const sockaddr_in& remote, const void* data, size_t length) {
  bool first = m_first_frame.exchange(false);
  std::vector<uint8_t> out;
  if (!relay_proto::make_udp_packet(first, m_conn_id, remote.sin_addr.s_addr, remote.sin_port, data, length, out)) {
    if (first) m_first_frame = true;
    out.clear();
  }
  return out;
}

bool sockudp_over_tcp::send(std::vector<uint8_t> packet) {
  if (packet.empty()) return false;
  {
    // Queued under the lock so that the connect's flush and a new send cannot reorder frames.
    std::lock_guard lock(m_lock);
    uint32_t st = m_state.load();
    if (st < 4) {
      m_queue.push_back(std::move(packet));
      return true;
    }
    if (st != 4) return false;
    return ustd::net::iocp::tcp_send(m_link_id.load(), packet.data(), static_cast<int>(packet.size()));
  }
}

void sockudp_over_tcp::on_tcp_connect(uint32_t link_id, int32_t) {
  if (link_id != m_link_id.load()) return;
  std::string ip;
  uint16_t local = 0;
  if (ustd::net::iocp::tcp::TcpPool::instance().local_address(link_id, ip, local)) m_local_port = local;
  std::lock_guard lock(m_lock);
  m_state = 4;
  for (auto& p : m_queue) ustd::net::iocp::tcp_send(link_id, p.data(), static_cast<int>(p.size()));
  m_queue.clear();
}

void sockudp_over_tcp::on_tcp_close(uint32_t link_id) {
  uint32_t was = m_state.exchange(5);
  LOG_WRITE(was == 5 ? LOG_LEVEL_INFO : LOG_LEVEL_WARNING, "sockudp_over_tcp on_tcp_close asocc_port:%d",
            m_local_port.load());
  uint32_t expected = link_id;
  m_link_id.compare_exchange_strong(expected, 0);
}

void sockudp_over_tcp::on_tcp_recv(uint32_t link_id, void* data, int length) {
  if (link_id != m_link_id.load() || !data || length <= 0) return;
  config_mgr::instance().add_flow_bytes(length);
  touch();
  std::vector<std::vector<uint8_t>> frames;  // handled after the lock is released
  bool ok;
  {
    std::lock_guard lock(m_lock);
    ok = m_cutter.feed(data, static_cast<size_t>(length), [&](const relay_proto::udp_frame& f) {
      const uint8_t* start = f.payload - relay_proto::kFrameHeaderSize;
      frames.emplace_back(start, start + f.length);
    });
  }
  for (const auto& bytes : frames) {
    relay_proto::udp_frame f;
    if (relay_proto::parse_frame_header(bytes.data(), bytes.size(), f)) {
      f.payload = bytes.data() + relay_proto::kFrameHeaderSize;
      f.payload_len = bytes.size() - relay_proto::kFrameHeaderSize;
      on_frame(f, true);
    }
  }
  // A frame whose length field is below its own header: the stream cannot be cut any more.
  if (!ok) close();
}

void sockudp_over_tcp::close() {
  uint32_t id = m_link_id.exchange(0);
  if (id) {
    m_state = 5;
    ustd::net::iocp::tcp_close(id);
  }
  std::lock_guard lock(m_lock);
  m_options.clear();
  m_queue.clear();
}
