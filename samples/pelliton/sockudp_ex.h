// UDP relay sockets on an existing association with an acceleration server: `sockudp` sends the
// game's datagrams (and relayed DNS queries) to the server's relay port over UDP,
// `sockudp_over_tcp` carries the same datagrams over one TCP connection to that port (the
// server's encry value "over_tcp"). Both build the relay headers, deliver the server's datagrams
// back to the game with nf_udpPostReceive, pass DNS answers to the server manager, count ping
// replies and report a rejected conn_id to their server.
//
//   std::shared_ptr<sockudp_impl> s = std::make_shared<sockudp>(srv);   // or sockudp_over_tcp
//   s->init(host, relay_port, conn_id, encry, local_address);
//   s->bind_endpoint(endpoint_id, endpoint_port);
//   s->recv_local_udp_data(remote, data, len, options);                // a game datagram
//   ...
//   s->close();                                                         // before letting go
//
// Thread-safety: game datagrams arrive on interception threads, DNS queries on DNS task threads,
// keep-alives on association task threads, server datagrams and link events on completion-port
// workers. The transport callbacks hold weak references, so a completion that runs after the
// owner let go finds nothing. The saved options and the over-TCP queue and stream are guarded
// by m_lock; nothing is called back or sent to the game while it is held. Ids, ports, the
// state, the first-frame flag and the activity time are atomics.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nfapi.h"
#include "relay_protocol.h"

class server;
class dns_query;
struct sockaddr_in;

class sockudp_impl : public std::enable_shared_from_this<sockudp_impl> {
 public:
  explicit sockudp_impl(std::weak_ptr<server> owner);
  virtual ~sockudp_impl() = default;

  virtual bool init(const std::string& host, uint16_t port, uint32_t conn_id, const std::string& encry,
                    const std::string& local_address);
  virtual void close() = 0;
  virtual int32_t state() const { return 0; }
  virtual bool keep_alive() { return false; }
  // One datagram for `remote` (a sockaddr_in) with the relay header; empty when it cannot be built.
  virtual std::vector<uint8_t> make_packet(const sockaddr_in& remote, const void* data, size_t length);
  virtual bool send(std::vector<uint8_t> packet) = 0;
  // The longest payload a frame from the server carries on this transport.
  virtual size_t max_frame_payload() const = 0;

  void bind_endpoint(uint64_t endpoint_id, uint16_t endpoint_port);
  bool recv_local_udp_data(const sockaddr_in& remote, const void* data, int length,
                           const nfapi::NF_UDP_OPTIONS* options);
  // Forwards a DNS query to the upstream DNS server (a sockaddr_in) through the association,
  // asking for answers no longer than a frame carries back (max_frame_payload).
  bool recv_local_dns(const std::shared_ptr<dns_query>& query, const sockaddr_in& upstream);

  uint32_t conn_id() const { return m_conn_id; }
  uint64_t endpoint_id() const { return m_endpoint_id.load(); }
  uint16_t endpoint_port() const { return m_endpoint_port.load(); }
  uint16_t local_port() const { return m_local_port.load(); }
  int64_t last_activity() const { return m_last_activity.load(); }

  // Seconds clock of the activity time (time(nullptr) by default); tests replace it.
  void set_clock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

 protected:
  int64_t now_seconds() const { return m_clock ? m_clock() : static_cast<int64_t>(::time(nullptr)); }
  void touch() { m_last_activity = now_seconds(); }
  uint64_t elapsed_ms() const;
  // Handles one frame from the server (the order of the checks is the protocol's).
  void on_frame(const relay_proto::udp_frame& frame, bool over_tcp);

  uint32_t m_conn_id = 0;
  std::atomic<uint64_t> m_endpoint_id{0};
  std::atomic<uint16_t> m_endpoint_port{0};
  std::atomic<uint16_t> m_local_port{0};
  std::mutex m_lock;  // m_options (and the over-TCP queue and stream)
  std::vector<uint8_t> m_options;  // saved NF_UDP_OPTIONS with its bytes; empty: none
  std::atomic<int64_t> m_last_activity{0};
  int64_t m_clock_base_ns = 0;
  std::weak_ptr<server> m_server;
  std::string m_encry;
  std::function<int64_t()> m_clock;
};

class sockudp : public sockudp_impl {
 public:
  using sockudp_impl::sockudp_impl;
  ~sockudp() override;
  bool init(const std::string& host, uint16_t port, uint32_t conn_id, const std::string& encry,
            const std::string& local_address) override;
  void close() override;
  int32_t state() const override { return m_link_id.load() ? 4 : 5; }
  // Sends one ping when nothing went either way for more than `idle_seconds` (10).
  bool keep_alive() override;
  bool send(std::vector<uint8_t> packet) override;
  size_t max_frame_payload() const override { return relay_proto::kMaxDatagramFramePayload; }

  void on_udp_close(uint32_t link_id);
  void on_udp_recv(uint32_t link_id, void* data, int length, const std::string& ip, uint16_t port);
  uint32_t link_id() const { return m_link_id.load(); }
  uint32_t idle_seconds = 10;

 private:
  std::atomic<uint32_t> m_link_id{0};
};

class sockudp_over_tcp : public sockudp_impl {
 public:
  using sockudp_impl::sockudp_impl;
  ~sockudp_over_tcp() override;
  bool init(const std::string& host, uint16_t port, uint32_t conn_id, const std::string& encry,
            const std::string& local_address) override;
  void close() override;
  int32_t state() const override { return static_cast<int32_t>(m_state.load()); }
  // 16-byte header on the first datagram built, 10 bytes on every later one.
  std::vector<uint8_t> make_packet(const sockaddr_in& remote, const void* data, size_t length) override;
  bool send(std::vector<uint8_t> packet) override;
  size_t max_frame_payload() const override { return relay_proto::kMaxFramePayload; }

  void on_tcp_connect(uint32_t link_id, int32_t status);
  void on_tcp_close(uint32_t link_id);
  void on_tcp_recv(uint32_t link_id, void* data, int length);
  uint32_t link_id() const { return m_link_id.load(); }

 private:
  std::atomic<uint32_t> m_link_id{0};
  std::atomic<uint32_t> m_state{0};  // 0 connecting, 4 connected, 5 closed
  relay_proto::frame_cutter m_cutter;                 // under m_lock
  std::vector<std::vector<uint8_t>> m_queue;          // under m_lock, until connected
  std::atomic<bool> m_first_frame{true};
};
