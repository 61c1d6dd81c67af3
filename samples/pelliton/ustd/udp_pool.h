// The UDP socket pool: every UDP socket of the redirect library (UDP relay links, DNS relay).
// A link is one datagram socket bound to a local IPv4 address (system-chosen port), optionally
// connected to one peer, with a fixed number of receives kept posted on the completion port.
//
//   udp_callbacks cb;
//   cb.on_data = [](unsigned id, void* data, int len, const std::string& ip, unsigned short port)
//                { ... };                                  // data valid only during the call
//   cb.on_close = [](unsigned id) { ... };
//   unsigned id = udp_create("0.0.0.0", 0, cb);            // 0: 2 x workers receives posted
//   udp_connect(id, "10.0.0.1", 9000);
//   udp_send(id, buf, n);                                  // 1..65536 bytes, connected links only
//
// Thread-safety and callbacks: every operation may be called from any thread, also from inside
// a callback of the same link. Callbacks run on completion port workers without any pool lock;
// on_data of one link runs on one worker at a time, in the order the datagrams arrived, though
// several receives are kept posted and their completions may be taken by any worker. Any failed
// send or receive (also an empty datagram, or ICMP port unreachable on a connected link) closes
// the link; on_close runs exactly once. Closing a link on pool teardown closes its socket too.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ustd/singleton.h"

namespace ustd {
namespace net {
namespace iocp {

struct udp_callbacks {
  std::function<void(unsigned id)> on_close;
  std::function<void(unsigned id, void* data, int len, const std::string& ip, unsigned short port)>
      on_data;
};

inline constexpr int kUdpMaxDatagram = 65536;
inline constexpr int kUdpMaxReceives = 1024;

// recv_count <= 0: 2 x workers receives posted; otherwise min(recv_count, 1024). 0 on failure.
uint32_t udp_create(const std::string& ip, int recv_count, const udp_callbacks& callbacks);
bool udp_connect(uint32_t id, const std::string& ip, uint16_t port);
bool udp_send(uint32_t id, const void* data, int len);
void udp_close(uint32_t id);

namespace udp {

// instance() creates the process-wide pool on first use; iocp_uninit destroys it.
class UdpPool : public detail::Singleton<UdpPool> {
 public:
  uint32_t create(uint32_t ip, int recv_count, const udp_callbacks& callbacks);  // ip host order
  bool connect(uint32_t id, uint32_t ip, uint16_t port);
  bool send(uint32_t id, const void* data, int len);  // 1..65536 bytes
  void close(uint32_t id);
  bool local_address(uint32_t id, std::string& ip, uint16_t& port);
  bool set_recv_buffer(uint32_t id, double bytes);

  // For tests: receives currently posted on a link (-1 for an unknown id).
  int posted_receives(uint32_t id);
  size_t link_count();

  ~UdpPool();
  struct Impl;
  Impl* m_impl() { return m.get(); }  // for the completion handler

 private:
  friend class detail::Singleton<UdpPool>;
  UdpPool();

  std::unique_ptr<Impl> m;
};

}  // namespace udp
}  // namespace iocp
}  // namespace net
}  // namespace ustd
