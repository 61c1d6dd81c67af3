// Post calls of the packet-filter stand-in and their test capture, and the real delivery of
// filter endpoints: sends and deliveries go out on the calling thread; what comes back to the
// endpoints' outgoing sockets is read by one reply loop.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal.h"
#include "nf_capture.h"

namespace nfapi {
namespace {

// The outgoing socket of an endpoint and its reply handler. The reply loop holds its own
// reference while it reads: a reply handler may drop the endpoint's last reference on that very
// thread, and the socket must stay open until the loop lets go.
struct reader_io {
  ENDPOINT_ID id = 0;
  int fd = -1;
  uint64_t key = 0;  // the loop's name for it, set when watched (under the loop's lock)
  std::atomic<bool> ended{false};  // from unwatch on: never watched again, the rest of a batch is dropped
  capture::reply_handler on_reply;
  ~reader_io() {
    if (fd >= 0) ::close(fd);
  }
};

// One thread reads what comes back to every endpoint's outgoing socket: one epoll set, several
// datagrams per call (recvmmsg), and the endpoint's reply handler run on the spot, without a
// thread per endpoint and without handing the datagram on. Level-triggered, at most one batch
// per socket per turn: a busy endpoint does not hold the others up.
class reply_loop {
 public:
  static reply_loop& instance() {
    static reply_loop* loop = new reply_loop;  // never destroyed: replies may come during exit
    return *loop;
  }

  // Watches the socket of `io` (its fd set); false when the loop cannot take it or `io` was
  // unwatched already.
  bool watch(const std::shared_ptr<reader_io>& io) {
    std::lock_guard guard(m_lock);
    if (io->ended || !start_locked()) return false;
    io->key = ++m_next_key;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = io->key;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, io->fd, &ev) != 0) return false;
    m_watched.emplace(io->key, io);
    return true;
  }

  // Stops reading for `io` for good, watched yet or not. When it returns, its handler will not run
  // again, and is not running either unless this is called from that handler itself (on the loop
  // thread, where the rest of the batch is then dropped).
  void unwatch(reader_io& io) {
    std::unique_lock guard(m_lock);
    io.ended = true;
    if (!io.key) return;
    if (m_watched.erase(io.key)) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, io.fd, nullptr);
    if (std::this_thread::get_id() == m_thread_id) return;
    m_idle.wait(guard, [&] { return m_running != io.key; });
  }

 private:
  static constexpr unsigned kBatch = 16;
  static constexpr size_t kMaxDatagram = 65536;

  bool start_locked() {
    if (m_epoll >= 0) return true;
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) return false;
    std::thread t([this] { run(); });
    m_thread_id = t.get_id();
    t.detach();  // the loop lives as long as the process
    return true;
  }

  void run() {
    std::vector<uint8_t> buffers(kBatch * kMaxDatagram);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(m_epoll, events, 64, -1);
      for (int e = 0; e < n; ++e) {
        std::shared_ptr<reader_io> io;
        {
          std::lock_guard guard(m_lock);
          auto it = m_watched.find(events[e].data.u64);
          if (it == m_watched.end()) continue;
          io = it->second;
          m_running = io->key;
        }
        for (unsigned i = 0; i < kBatch; ++i) {
          iov[i] = {buffers.data() + i * kMaxDatagram, kMaxDatagram};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int got = ::recvmmsg(io->fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < got && io->on_reply && !io->ended.load(); ++i) {
          uint8_t remote[NF_MAX_ADDRESS_LENGTH] = {};
          nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&from[i]), remote);
          io->on_reply(io->id, remote, static_cast<uint8_t*>(iov[i].iov_base), static_cast<int>(msgs[i].msg_len));
        }
        {
          std::lock_guard guard(m_lock);
          m_running = 0;
        }
        m_idle.notify_all();
        io.reset();  // may close the socket: its endpoint went away meanwhile
      }
    }
  }

  std::mutex m_lock;
  std::condition_variable m_idle;  // m_running changed
  int m_epoll = -1;
  std::thread::id m_thread_id;
  uint64_t m_next_key = 0;
  uint64_t m_running = 0;  // key whose handler runs now (0: none)
  std::map<uint64_t, std::shared_ptr<reader_io>> m_watched;
};

struct endpoint {
  sockaddr_in game{};
  bool framed = false;  // a filter endpoint (internal.h)
  std::atomic<uint64_t> secret{0};  // in the header of every delivery to a filter endpoint
  std::shared_ptr<reader_io> io = std::make_shared<reader_io>();  // fd made at the first send
  // Delivery sockets kept for sources whose address could not be taken (someone holds it, or it
  // is not a loopback address): they send from a port of their own, so one per source serves
  // every later delivery without a socket, a bind and a close each time.
  std::mutex delivery_lock;
  std::map<std::pair<uint32_t, uint16_t>, int> delivery;
  // Deliveries to it that failed: each one whose number is a power of two is logged.
  std::atomic<uint64_t> failed{0};

  ~endpoint() {
    for (auto& [source, f] : delivery) ::close(f);
  }
};

// Ends the replies of an endpoint that was taken out of the table (none: nothing). Not left to its
// last reference: a post on another thread may hold the endpoint a while longer, and its handler
// must get nothing once the call that ended it returns. Called outside the state lock, as it waits
// for the handler when that runs now, and the handler may post.
void end_replies(const std::shared_ptr<endpoint>& ep) {
  if (ep) reply_loop::instance().unwatch(*ep->io);
}

// The sockets that datagrams too long for the delivery header go out from, bare, one per source
// and shared by every filter endpoint: right before each bare datagram its socket sends the
// endpoint an announcement of that one datagram (nf_hook_protocol.h). At most kSenders are kept
// (a storm of sources costs no more descriptors); the least recently used makes way, and the
// port it frees carries no trust: every announcement names one datagram, which is then sent.
class bare_senders {
 public:
  static bare_senders& instance() {
    static bare_senders* b = new bare_senders;  // never destroyed: deliveries may come during exit
    return *b;
  }

  // Sends `announcement` (kAnnouncement bytes) and then `len` bytes of `buf` to `to` from the
  // socket of `source`; false with errno when either could not go.
  bool send(const std::array<uint8_t, NF_MAX_ADDRESS_LENGTH>& source, const char* announcement, const char* buf,
            size_t len, const sockaddr_in& to) {
    std::lock_guard guard(m_lock);  // also keeps each announcement next to its datagram
    int fd = socket_locked(source);
    if (fd < 0) return false;
    auto dest = reinterpret_cast<const sockaddr*>(&to);
    return ::sendto(fd, announcement, hook::kAnnouncement, 0, dest, sizeof to) == hook::kAnnouncement &&
           ::sendto(fd, buf, len, 0, dest, sizeof to) == static_cast<ssize_t>(len);
  }

 private:
  static constexpr size_t kSenders = 16;
  struct sender {
    std::array<uint8_t, NF_MAX_ADDRESS_LENGTH> source{};
    int fd = -1;
    uint64_t used = 0;
  };

  // The socket of `source`, made (bound to loopback) when it has none; -1 with errno when none
  // can be made.
  int socket_locked(const std::array<uint8_t, NF_MAX_ADDRESS_LENGTH>& source) {
    sender* oldest = nullptr;
    for (auto& s : m_senders) {
      if (s.source == source) {
        s.used = ++m_clock;
        return s.fd;
      }
      if (!oldest || s.used < oldest->used) oldest = &s;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    sender* slot = oldest;
    if (m_senders.size() < kSenders) {
      slot = &m_senders.emplace_back();
    } else {
      ::close(slot->fd);
    }
    slot->source = source;
    slot->fd = fd;
    slot->used = ++m_clock;
    return fd;
  }

  std::mutex m_lock;
  std::vector<sender> m_senders;
  uint64_t m_clock = 0;
};

struct state {
  std::mutex lock;
  std::condition_variable changed;
  // The latest records (capture::kKeptPosts of each kind) and how many were made: a program
  // that runs for hours posts without bound.
  std::deque<capture::udp_post> udp;
  std::deque<capture::ip_post> ip;
  size_t udp_made = 0;
  size_t ip_made = 0;
  NF_STATUS udp_send = NF_STATUS_SUCCESS;
  NF_STATUS udp_receive = NF_STATUS_SUCCESS;
  NF_STATUS ip_receive = NF_STATUS_SUCCESS;
  std::map<ENDPOINT_ID, std::shared_ptr<endpoint>> endpoints;
  std::atomic<uint64_t> failed_deliveries{0};
};

state& the_state() {
  static state* s = new state;  // never destroyed: posts may come from threads still running at exit
  return *s;
}

NF_STATUS record_udp(capture::udp_kind kind, ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len,
                     NF_UDP_OPTIONS* options, std::shared_ptr<endpoint>& ep) {
  capture::udp_post p{};
  p.kind = kind;
  p.id = id;
  if (remote) std::memcpy(p.remote, remote, NF_MAX_ADDRESS_LENGTH);
  if (buf && len > 0) p.data.assign(buf, buf + len);
  p.has_options = options != nullptr;
  if (options) {
    p.flags = options->flags;
    if (options->optionsLength > 0) p.options.assign(options->options, options->options + options->optionsLength);
  }
  state& s = the_state();
  std::lock_guard guard(s.lock);
  s.udp.push_back(std::move(p));
  if (s.udp.size() > capture::kKeptPosts) s.udp.pop_front();
  ++s.udp_made;
  s.changed.notify_all();
  auto it = s.endpoints.find(id);
  if (it != s.endpoints.end()) ep = it->second;
  return kind == capture::udp_kind::send ? s.udp_send : s.udp_receive;
}

// Puts `ep` in the table as endpoint `id`; the one it replaces gets no reply from then on.
void put_endpoint(ENDPOINT_ID id, std::shared_ptr<endpoint> ep) {
  std::shared_ptr<endpoint> old;
  {
    state& s = the_state();
    std::lock_guard guard(s.lock);
    old = std::exchange(s.endpoints[id], std::move(ep));
  }
  end_replies(old);
}

bool wait_for(size_t count, int timeout_ms, bool udp) {
  state& s = the_state();
  std::unique_lock guard(s.lock);
  return s.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                            [&] { return (udp ? s.udp_made : s.ip_made) >= count; });
}

}  // namespace

namespace {
NF_STATUS send_on(const std::shared_ptr<endpoint>& ep, ENDPOINT_ID id, const unsigned char* remoteAddress,
                  const char* buf, int len);
NF_STATUS deliver_to(const std::shared_ptr<endpoint>& ep, const unsigned char* remoteAddress, const char* buf,
                     int len);
std::shared_ptr<endpoint> find_endpoint(ENDPOINT_ID id) {
  state& s = the_state();
  std::lock_guard guard(s.lock);
  auto it = s.endpoints.find(id);
  return it == s.endpoints.end() ? nullptr : it->second;
}
}  // namespace

NF_STATUS nf_udpPostSend(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf, int len,
                         NF_UDP_OPTIONS* options) {
  std::shared_ptr<endpoint> ep;
  NF_STATUS status = record_udp(capture::udp_kind::send, id, remoteAddress, buf, len, options, ep);
  if (status != NF_STATUS_SUCCESS || !ep || !remoteAddress || len < 0) return status;
  return send_on(ep, id, remoteAddress, buf, len);
}

namespace {
// Where a datagram of `ep` to `remoteAddress` really goes; false when it cannot go anywhere.
bool real_destination(const endpoint& ep, const unsigned char* remoteAddress, sockaddr_storage& to, int& tolen) {
  to = sockaddr_storage{};
  tolen = 0;
  if (!nf_sockaddr_to_native(remoteAddress, reinterpret_cast<sockaddr*>(&to), &tolen)) return false;
  if (!ep.framed) return true;
  // Only loopback and the virtual hosts of the route table can be reached.
  sockaddr_in mapped{};
  uint32_t addr = 0;
  if (to.ss_family == AF_INET) {
    addr = reinterpret_cast<sockaddr_in*>(&to)->sin_addr.s_addr;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return false;
    std::memcpy(&addr, in6->sin6_addr.s6_addr + 12, 4);
  }
  uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&to)->sin_port);
  if (!routes::map(internal::current_routes(), addr, port, mapped)) return false;
  std::memcpy(&to, &mapped, sizeof mapped);
  tolen = sizeof mapped;
  return true;
}

NF_STATUS send_on(const std::shared_ptr<endpoint>& ep, ENDPOINT_ID id, const unsigned char* remoteAddress,
                  const char* buf, int len) {
  sockaddr_storage to;
  int tolen;
  if (!real_destination(*ep, remoteAddress, to, tolen)) return NF_STATUS_FAIL;
  {
    state& s = the_state();
    std::lock_guard guard(s.lock);
    if (ep->io->fd < 0) {
      ep->io->id = id;
      ep->io->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (ep->io->fd < 0) return NF_STATUS_FAIL;
      // One reader serves every endpoint: a burst to this one may wait while it reads another's.
      int room = 1 << 20;
      ::setsockopt(ep->io->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      if (!reply_loop::instance().watch(ep->io)) return NF_STATUS_FAIL;
    }
  }
  if (::sendto(ep->io->fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to),
               static_cast<socklen_t>(tolen)) != len)
    return NF_STATUS_FAIL;
  return NF_STATUS_SUCCESS;
}
}  // namespace

NF_STATUS nf_udpPostReceive(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf, int len,
                            NF_UDP_OPTIONS* options) {
  std::shared_ptr<endpoint> ep;
  NF_STATUS status = record_udp(capture::udp_kind::receive, id, remoteAddress, buf, len, options, ep);
  if (status != NF_STATUS_SUCCESS || !ep || len < 0) return status;
  return deliver_to(ep, remoteAddress, buf, len);
}

namespace {
// One delivery socket for every filter endpoint: the game tells sources apart by the header, not
// by the sender. Bound to loopback at once, so its address can be named before the first delivery
// (a hooked program accepts datagrams from this address only).
int delivery_socket() {
  static int fd = [] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      s = -1;
    }
    return s;
  }();
  return fd;
}

// A delivery to the endpoint's program that could not be made: counted, and logged when it is the
// endpoint's first, second, fourth ... failure (a storm of them logs a few lines, never none).
NF_STATUS delivery_failed(endpoint& ep, size_t bytes, int error) {
  the_state().failed_deliveries.fetch_add(1);
  uint64_t n = ep.failed.fetch_add(1) + 1;
  if ((n & (n - 1)) == 0) {
    char to[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ep.game.sin_addr, to, sizeof to);
    std::fprintf(stderr, "nfapi: a delivery to %s:%u failed: %zu bytes, %s (%llu to it failed so far)\n", to,
                 ntohs(ep.game.sin_port), bytes, std::strerror(error), static_cast<unsigned long long>(n));
  }
  return NF_STATUS_FAIL;
}

NF_STATUS deliver_to(const std::shared_ptr<endpoint>& ep, const unsigned char* remoteAddress, const char* buf,
                     int len) {
  if (ep->framed) {
    const size_t bytes = len > 0 ? static_cast<size_t>(len) : 0;
    if (bytes > hook::kMaxDatagram) return delivery_failed(*ep, bytes, EMSGSIZE);  // no datagram is this long
    char header[internal::kDeliveryHeader] = {};
    std::memcpy(header, internal::kDeliveryMarker, 4);
    if (remoteAddress) std::memcpy(header + hook::kDeliverySourceAt, remoteAddress, NF_MAX_ADDRESS_LENGTH);
    uint64_t secret = ep->secret.load();
    std::memcpy(header + hook::kDeliverySecretAt, &secret, sizeof secret);
    if (bytes <= internal::kMaxFramedDatagram) {
      // The header and the payload go out as one datagram from two pieces (no copy of the payload).
      iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(buf), bytes}};
      msghdr m{};
      m.msg_name = const_cast<sockaddr_in*>(&ep->game);
      m.msg_namelen = sizeof ep->game;
      m.msg_iov = parts;
      m.msg_iovlen = 2;
      if (::sendmsg(delivery_socket(), &m, 0) == static_cast<ssize_t>(sizeof header + bytes)) return NF_STATUS_SUCCESS;
      return delivery_failed(*ep, bytes, errno);
    }
    // Too long to take the header besides: bare, from its source's socket, right after an
    // announcement of this one datagram (its source, length and digest, with the secret).
    std::array<uint8_t, NF_MAX_ADDRESS_LENGTH> source{};
    if (remoteAddress) std::memcpy(source.data(), remoteAddress, NF_MAX_ADDRESS_LENGTH);
    char announcement[hook::kAnnouncement];
    std::memcpy(announcement, header, sizeof header);
    std::memcpy(announcement, internal::kSourceMarker, 4);
    const uint32_t length = static_cast<uint32_t>(bytes);
    const uint64_t digest = hook::bare_digest(secret, buf, bytes);
    std::memcpy(announcement + hook::kAnnouncedLengthAt, &length, sizeof length);
    std::memcpy(announcement + hook::kAnnouncedDigestAt, &digest, sizeof digest);
    if (!bare_senders::instance().send(source, announcement, buf, bytes, ep->game)) return delivery_failed(*ep, bytes, errno);
    return NF_STATUS_SUCCESS;
  }
  sockaddr_storage from{};
  int flen = 0;
  std::pair<uint32_t, uint16_t> source{0, 0};
  bool have_source = remoteAddress && nf_sockaddr_to_native(remoteAddress, reinterpret_cast<sockaddr*>(&from), &flen) &&
                     from.ss_family == AF_INET;
  if (have_source) {
    auto* in = reinterpret_cast<sockaddr_in*>(&from);
    source = {in->sin_addr.s_addr, in->sin_port};
  }
  {
    std::lock_guard guard(ep->delivery_lock);
    auto it = ep->delivery.find(source);
    if (it != ep->delivery.end()) {
      ssize_t sent = ::sendto(it->second, buf, static_cast<size_t>(len), 0,
                              reinterpret_cast<const sockaddr*>(&ep->game), sizeof ep->game);
      return sent == len ? NF_STATUS_SUCCESS : delivery_failed(*ep, static_cast<size_t>(len), errno);
    }
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return delivery_failed(*ep, static_cast<size_t>(len), errno);
  // Appear to come from the remote address when it is a loopback address nobody holds.
  bool bound = false;
  if (have_source) {
    auto* in = reinterpret_cast<sockaddr_in*>(&from);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127)
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(in), sizeof *in) == 0;
  }
  ssize_t sent = ::sendto(fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&ep->game),
                          sizeof ep->game);
  int error = errno;
  bool kept = false;
  if (!bound) {
    // A socket bound to the source is never kept: the address would stay taken.
    std::lock_guard guard(ep->delivery_lock);
    if (ep->delivery.size() < 64) kept = ep->delivery.emplace(source, fd).second;
  }
  if (!kept) ::close(fd);
  return sent == len ? NF_STATUS_SUCCESS : delivery_failed(*ep, static_cast<size_t>(len), error);
}
}  // namespace

NF_STATUS nf_ipPostReceive(const char* buf, int len, NF_IP_PACKET_OPTIONS* options) {
  capture::ip_post p{};
  if (buf && len > 0) p.packet.assign(buf, buf + len);
  p.has_options = options != nullptr;
  if (options) p.options = *options;
  state& s = the_state();
  NF_STATUS status;
  {
    std::lock_guard guard(s.lock);
    s.ip.push_back(std::move(p));
    if (s.ip.size() > capture::kKeptPosts) s.ip.pop_front();
    ++s.ip_made;
    s.changed.notify_all();
    status = s.ip_receive;
  }
  if (status == NF_STATUS_SUCCESS && buf && len > 0) internal::ip_inbound(buf, len);
  return status;
}

namespace internal {

void register_endpoint(ENDPOINT_ID id, const sockaddr_in& game, capture::reply_handler on_reply) {
  auto ep = std::make_shared<endpoint>();
  ep->game = game;
  ep->framed = true;
  ep->io->on_reply = std::move(on_reply);
  put_endpoint(id, std::move(ep));
}

void unregister_endpoint(ENDPOINT_ID id) { capture::unbind_endpoint(id); }

bool direct_send(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len) {
  auto ep = find_endpoint(id);
  return ep && remote && len >= 0 && send_on(ep, id, remote, buf, len) == NF_STATUS_SUCCESS;
}

bool direct_reachable(ENDPOINT_ID id, const unsigned char* remote) {
  auto ep = find_endpoint(id);
  sockaddr_storage to;
  int tolen;
  return ep && remote && real_destination(*ep, remote, to, tolen);
}

bool direct_deliver(ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len) {
  auto ep = find_endpoint(id);
  return ep && len >= 0 && deliver_to(ep, remote, buf, len) == NF_STATUS_SUCCESS;
}

void set_delivery_secret(ENDPOINT_ID id, uint64_t secret) {
  if (auto ep = find_endpoint(id)) ep->secret = secret;
}

bool delivery_address(sockaddr_in& out) {
  socklen_t len = sizeof out;
  int fd = delivery_socket();
  return fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

}  // namespace internal

namespace capture {

void reset() {
  std::map<ENDPOINT_ID, std::shared_ptr<endpoint>> gone;
  {
    state& s = the_state();
    std::lock_guard guard(s.lock);
    s.udp.clear();
    s.ip.clear();
    s.udp_made = s.ip_made = 0;
    s.failed_deliveries = 0;
    s.udp_send = s.udp_receive = s.ip_receive = NF_STATUS_SUCCESS;
    gone.swap(s.endpoints);
  }
  // Endpoint readers stop outside the lock (a reply handler may be posting right now).
  for (auto& [id, ep] : gone) end_replies(ep);
}

std::vector<udp_post> udp_posts() {
  state& s = the_state();
  std::lock_guard guard(s.lock);
  return {s.udp.begin(), s.udp.end()};
}
std::vector<ip_post> ip_posts() {
  state& s = the_state();
  std::lock_guard guard(s.lock);
  return {s.ip.begin(), s.ip.end()};
}
bool wait_udp(size_t count, int timeout_ms) { return wait_for(count, timeout_ms, true); }
uint64_t failed_deliveries() { return the_state().failed_deliveries.load(); }
bool wait_ip(size_t count, int timeout_ms) { return wait_for(count, timeout_ms, false); }

void set_udp_send_status(NF_STATUS status) {
  state& s = the_state();
  std::lock_guard guard(s.lock);
  s.udp_send = status;
}
void set_udp_receive_status(NF_STATUS status) {
  state& s = the_state();
  std::lock_guard guard(s.lock);
  s.udp_receive = status;
}
void set_ip_receive_status(NF_STATUS status) {
  state& s = the_state();
  std::lock_guard guard(s.lock);
  s.ip_receive = status;
}

void bind_endpoint(ENDPOINT_ID id, const sockaddr_in& game, reply_handler on_reply) {
  auto ep = std::make_shared<endpoint>();
  ep->game = game;
  ep->io->on_reply = std::move(on_reply);
  put_endpoint(id, std::move(ep));
}

void unbind_endpoint(ENDPOINT_ID id) {
  std::shared_ptr<endpoint> old;
  {
    state& s = the_state();
    std::lock_guard guard(s.lock);
    auto it = s.endpoints.find(id);
    if (it == s.endpoints.end()) return;
    old = std::move(it->second);
    s.endpoints.erase(it);
  }
  end_replies(old);
}

}  // namespace capture
}  // namespace nfapi
