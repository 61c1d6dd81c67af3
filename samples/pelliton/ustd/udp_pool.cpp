#include "ustd/udp_pool.h"

#include <atomic>
#include <cstring>
#include <map>

#include <mstcpip.h>
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ustd/iocp.h"
#include "ustd/logger.h"
#include "ustd/pool_detail.h"
#include "ustd/tcp_pool.h"

namespace ustd {
namespace net {
namespace iocp {

using detail::OverlappedCache;
using detail::RecordHead;

namespace udp {
namespace {

enum Action : uint32_t {
  kSendAlt = 1,  // treated as a send; never posted
  kRecvFrom = 2,
  kSend = 3,
  kRecv = 4,
};

struct UdpOverlapped : RecordHead {
  sockaddr_in peer;
  int address_length;
  char data[kUdpMaxDatagram];
  uint32_t length;
  uint64_t seq;  // receives: the order in which the link posted it (and the layer fills it)
};

// The order of one link's datagrams: the layer fills a link's receives in the order they were
// posted, but their completions may be taken by several workers. A datagram whose turn has not
// come yet waits (with its record) until the one before it has been delivered.
struct recv_order {
  uint64_t next_post = 0;
  uint64_t next_deliver = 0;
  std::map<uint64_t, std::pair<UdpOverlapped*, uint32_t>> early;
};

bool is_send(uint32_t action) { return action == kSendAlt || action == kSend; }
bool is_recv(uint32_t action) { return action == kRecvFrom || action == kRecv; }

struct udp_linker {
  uint32_t id = 0;
  SOCKET socket = INVALID_SOCKET;
  sockaddr_in local{};
  std::shared_ptr<const udp_callbacks> callbacks;
  bool connected = false;
  sockaddr_in remote{};
};

// The stored record: the link and its receive bookkeeping, which only the table's copy holds.
struct udp_entry : udp_linker {
  int posted = 0;  // receives outstanding
  recv_order order;
};

std::atomic<uint32_t> g_next_id{0};

}  // namespace

struct UdpPool::Impl {
  detail::LinkTable<udp_entry> links;
  OverlappedCache<UdpOverlapped> send_cache{5};
  OverlappedCache<UdpOverlapped> recv_cache{0};

  static void finished_at_once(UdpOverlapped* r) {
    detail::complete_inline(&detail::udp_on_completion, &r->ov, static_cast<uint32_t>(r->ov.InternalHigh));
  }

  // The datagrams of a removed link that were waiting for their turn.
  void drop_order(recv_order& order) {
    for (auto& [seq, waiting] : order.early) release_record(waiting.first);
    order.early.clear();
  }

  bool find(uint32_t id, udp_linker& out) { return links.find(id, out); }

  void release_record(UdpOverlapped* r) {
    if (is_send(r->action))
      send_cache.release(r);
    else if (is_recv(r->action))
      recv_cache.release(r);
  }

  // Closes a removed link's socket and calls its on_close.
  static void finish(uint32_t id, const udp_linker& link) {
    closesocket(link.socket);
    if (link.callbacks && link.callbacks->on_close) link.callbacks->on_close(id);
  }

  // Removes the link; the first caller closes the socket and calls on_close.
  void remove_link(uint32_t id) {
    links.take(id, [&](udp_entry& stored) {
      drop_order(stored.order);
      finish(id, stored);
    });
  }

  // Posts a receive while the link is registered (under its shard lock, so a close cannot hand
  // the descriptor to another socket in between). False with *error (0: the link is gone).
  bool post_recv(uint32_t id, UdpOverlapped* r, DWORD* error) {
    *error = 0;
    bool posted = false;
    links.with(id, [&](udp_entry& link) {
      memset(&r->ov, 0, sizeof(r->ov));
      r->action = link.connected ? kRecv : kRecvFrom;
      r->socket = link.socket;
      r->id = id;
      if (link.connected)
        r->peer = link.remote;
      else
        memset(&r->peer, 0, sizeof(r->peer));
      r->address_length = sizeof(sockaddr_in);
      WSABUF buf{kUdpMaxDatagram, r->data};
      DWORD flags = 0;
      r->seq = link.order.next_post++;
      int rc;
      if (r->action == kRecvFrom)
        rc = WSARecvFrom(link.socket, &buf, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&r->peer),
                         &r->address_length, &r->ov, nullptr);
      else
        rc = WSARecv(link.socket, &buf, 1, nullptr, &flags, &r->ov, nullptr);
      if (rc != 0) {
        DWORD err = static_cast<DWORD>(WSAGetLastError());
        if (err != WSA_IO_PENDING) {
          *error = err;
          return;
        }
      }
      ++link.posted;
      posted = true;
      if (rc == 0) finished_at_once(r);
    });
    return posted;
  }

  void on_recv_error(const udp_linker& link, DWORD error, UdpOverlapped* r) {
    if (error != 0)
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u", "ustd::net::iocp::udp::UdpPool::on_recv_error",
               error);
    if (r) release_record(r);
    remove_link(link.id);
  }

  void on_send_error(const udp_linker& link, DWORD error, UdpOverlapped* r) {
    const char* name = "ustd::net::iocp::udp::UdpPool::on_send_error";
    if (error != 0) iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u", name, error);
    sockaddr_in peer = r ? r->peer : link.remote;
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, failed, to (%s:%u)", name, detail::dotted(peer).c_str(),
             static_cast<unsigned>(ntohs(peer.sin_port)));
    if (r) release_record(r);
    remove_link(link.id);
  }

  void on_action_complete(const udp_linker& link, uint32_t error, uint32_t bytes, UdpOverlapped* r) {
    iocp_log(LOG_LEVEL_DEBUG, link.id, "%s(action=0x%02x, error=%u, size=%u)",
             "ustd::net::iocp::udp::UdpPool::on_action_complete", r->action, error, bytes);
    if (is_send(r->action)) {
      if (error == 0 && bytes > 0)
        release_record(r);
      else
        on_send_error(link, error, r);
      return;
    }
    if (!is_recv(r->action)) return;
    if (error != 0 || bytes == 0) {
      on_recv_error(link, error, r);
      return;
    }
    if (link.callbacks && link.callbacks->on_data) {
      link.callbacks->on_data(link.id, r->data, static_cast<int>(bytes), detail::dotted(r->peer),
                              ntohs(r->peer.sin_port));
    }
    DWORD err;
    if (!post_recv(link.id, r, &err)) on_recv_error(link, err, r);
  }

  void teardown() {
    // Links still registered are closed too (their descriptors would leak at every restart).
    links.take_all([this](uint32_t id, udp_entry& link) {
      drop_order(link.order);
      finish(id, link);
    });
  }
};

UdpPool::UdpPool() : m(std::make_unique<Impl>()) {}
UdpPool::~UdpPool() { m->teardown(); }

uint32_t UdpPool::create(uint32_t ip, int recv_count, const udp_callbacks& callbacks) {
  const char* name = "ustd::net::iocp::udp::UdpPool::create";
  udp_entry link;
  link.callbacks = std::make_shared<const udp_callbacks>(callbacks);
  link.id = detail::next_link_id(g_next_id);
  int err = 0;
  switch (detail::open_bound_socket(SOCK_DGRAM, IPPROTO_UDP, ip, 0, [](SOCKET) {}, link.socket,
                                    link.local, err)) {
    case detail::BindResult::kBound:
      break;
    case detail::BindResult::kNoSocket:
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, socket return INVALID_SOCKET, erro_code:%d", name, err);
      return 0;
    case detail::BindResult::kNoAddress:
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, get_local_address failed", name);
      return 0;
  }
  BOOL off = FALSE;
  DWORD bytes = 0;
  WSAIoctl(link.socket, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &bytes, nullptr, nullptr);
  m->links.insert(link.id, link);
  if (!detail::IoCompletionPort::instance().attach(static_cast<uintptr_t>(link.socket),
                                                   &detail::udp_on_completion)) {
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, iocp_attach failed", name);
    m->links.take(link.id, [](udp_entry&) {});
    closesocket(link.socket);
    return 0;
  }
  int count = recv_count <= 0 ? 2 * detail::IoCompletionPort::instance().worker_count()
                              : std::min(recv_count, kUdpMaxReceives);
  for (int i = 0; i < count; ++i) {
    UdpOverlapped* r = m->recv_cache.take();
    DWORD err = 0;
    if (r) r->action = kRecvFrom;
    if (!r || !m->post_recv(link.id, r, &err)) {
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, post_recv failed", name);
      if (r) m->on_recv_error(link, err, r);
      else m->remove_link(link.id);
      return 0;
    }
  }
  return link.id;
}

bool UdpPool::connect(uint32_t id, uint32_t ip, uint16_t port) {
  const char* name = "ustd::net::iocp::udp::UdpPool::connect";
  iocp_log(LOG_LEVEL_TRACE, id, "%s(0x%08x)", name, id);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(ip);
  peer.sin_port = htons(port);
  // The socket is used only while its record holds it (under the shard lock): a concurrent
  // close could otherwise free the number for an unrelated socket in between.
  bool connected = false;
  bool found = m->links.with(id, [&](udp_entry& link) {
    BOOL on = TRUE;
    DWORD bytes = 0;
    WSAIoctl(link.socket, SIO_UDP_CONNRESET, &on, sizeof(on), nullptr, 0, &bytes, nullptr, nullptr);
    if (::connect(link.socket, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) return;
    link.connected = true;
    link.remote = peer;
    connected = true;
  });
  if (!found) iocp_log(LOG_LEVEL_DEBUG, id, "%s, cannot find the linker", name);
  return connected;
}

bool UdpPool::send(uint32_t id, const void* data, int len) {
  udp_linker link;
  if (!m->find(id, link)) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker", "ustd::net::iocp::udp::UdpPool::send");
    return false;
  }
  const char* name = "ustd::net::iocp::udp::UdpPool::post_send";
  if (!link.connected) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, udp_linker is not connect", name);
    return false;
  }
  if (len > kUdpMaxDatagram) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, size(%d) is to big, can't more than %d", name, len,
             kUdpMaxDatagram);
    return false;
  }
  if (len <= 0 || !data) {
    // An empty datagram would complete with 0 bytes, which counts as a failed send.
    iocp_log(LOG_LEVEL_ERROR, id, "%s, size(%d) is empty", name, len);
    return false;
  }
  UdpOverlapped* r = m->send_cache.take();
  if (!r) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, not enough memory", name);
    return false;
  }
  memset(&r->ov, 0, sizeof(r->ov));
  r->action = kSend;
  r->socket = link.socket;
  r->id = id;
  r->peer = link.remote;
  memcpy(r->data, data, static_cast<size_t>(len));
  r->length = static_cast<uint32_t>(len);
  WSABUF buf{r->length, r->data};
  DWORD err = 0;
  bool sent_at_once = false;
  bool found = m->links.with(id, [&](udp_entry&) {
    if (WSASend(link.socket, &buf, 1, nullptr, 0, &r->ov, nullptr) != 0) {
      err = static_cast<DWORD>(WSAGetLastError());
      if (err == WSA_IO_PENDING) err = 0;
    } else {
      // Sent at once: a sent datagram's completion only frees its record, which needs no
      // worker (and no packet through the port from a thread that is not one).
      sent_at_once = true;
    }
  });
  if (!found) err = WSAENOTSOCK;
  if (sent_at_once) {
    m->send_cache.release(r);
    return true;
  }
  if (err == 0) return true;
  iocp_log(LOG_LEVEL_ERROR, id, "%s, post_send failed", name);
  m->on_send_error(link, err, r);
  return false;
}

void UdpPool::close(uint32_t id) {
  const char* name = "ustd::net::iocp::udp::UdpPool::close";
  iocp_log(LOG_LEVEL_TRACE, id, "%s(0x%08x)", name, id);
  if (!m->links.contains(id)) {
    iocp_log(LOG_LEVEL_DEBUG, id, "%s, cannot find the linker", name);
    return;
  }
  m->remove_link(id);
}

bool UdpPool::local_address(uint32_t id, std::string& ip, uint16_t& port) {
  if (detail::link_address(m->links, id, &udp_linker::local, ip, port)) return true;
  iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker",
           "ustd::net::iocp::udp::UdpPool::local_address");
  return false;
}

bool UdpPool::set_recv_buffer(uint32_t id, double bytes) {
  int size = static_cast<int>(bytes);
  return m->links.with(id, [&](udp_entry& link) {  // the record holds the socket meanwhile
    setsockopt(link.socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
  });
}

int UdpPool::posted_receives(uint32_t id) {
  int posted = -1;
  m->links.with(id, [&](udp_entry& link) { posted = link.posted; });
  return posted;
}

size_t UdpPool::link_count() { return m->links.size(); }

}  // namespace udp

namespace detail {

void udp_on_completion(uint32_t error, uint32_t bytes, void* record) {
  udp::UdpPool* pool = udp::UdpPool::current();
  auto* r = static_cast<udp::UdpOverlapped*>(head_of(record));
  if (!pool) {
    release_udp_orphan(record);
    return;
  }
  udp::UdpPool::Impl& m = *pool->m_impl();
  udp::udp_linker link;
  uint32_t id = r->id;
  bool in_turn = udp::is_recv(r->action) && error == 0 && bytes > 0;
  bool early = false;
  m.links.with(id, [&](udp::udp_entry& stored) {
    link = stored;
    if (udp::is_recv(r->action)) --stored.posted;
    if (in_turn && r->seq != stored.order.next_deliver) {
      stored.order.early.emplace(r->seq, std::make_pair(r, bytes));  // delivered after the one before it
      early = true;
    }
  });
  if (early) return;
  if (link.id == 0) {
    m.release_record(r);
    return;
  }
  for (;;) {
    m.on_action_complete(link, error, bytes, r);
    if (!in_turn) return;
    // This datagram's turn is over: the next one may be waiting already.
    bool next_waits = false;
    m.links.with(id, [&](udp::udp_entry& stored) {
      uint64_t next = ++stored.order.next_deliver;
      auto e = stored.order.early.find(next);
      if (e == stored.order.early.end()) return;
      r = e->second.first;
      bytes = e->second.second;
      stored.order.early.erase(e);
      link = stored;
      next_waits = true;
    });
    if (!next_waits) return;
  }
}

void release_udp_orphan(void* record) { delete static_cast<udp::UdpOverlapped*>(head_of(record)); }

}  // namespace detail

uint32_t udp_create(const std::string& ip, int recv_count, const udp_callbacks& callbacks) {
  uint32_t address = 0;
  if (!resolve_ipv4(ip, address)) {
    iocp_log(LOG_LEVEL_ERROR, 0, "%s(%s:%u) failed, invalid parameter", "ustd::net::iocp::udp_create",
             ip.c_str(), 0u);
    return 0;
  }
  return udp::UdpPool::instance().create(address, recv_count, callbacks);
}

bool udp_connect(uint32_t id, const std::string& ip, uint16_t port) {
  uint32_t address = 0;
  if (!resolve_ipv4(ip, address)) {
    iocp_log(LOG_LEVEL_ERROR, 0, "%s(%s:%u) failed, invalid parameter", "ustd::net::iocp::udp_connect",
             ip.c_str(), static_cast<unsigned>(port));
    return false;
  }
  return udp::UdpPool::instance().connect(id, address, port);
}

bool udp_send(uint32_t id, const void* data, int len) { return udp::UdpPool::instance().send(id, data, len); }
void udp_close(uint32_t id) { udp::UdpPool::instance().close(id); }

}  // namespace iocp
}  // namespace net
}  // namespace ustd
