// The filter's side of the hook socket: programs running with nfhook.so preloaded put their
// connections, datagrams and pings before the filter through it (nf_hook_protocol.h). A hooked
// process opens one connection per asking thread; a bounded pool of threads serves them all
// (hook_pool: one dispatcher on epoll, a few workers, more only while requests wait on the
// handler), each connection's requests answered in order, one at a time. The connections of one
// process id (from the socket's peer credentials) share one `hooked_process`; when the last of
// them closes (the process exited) its filtered TCP connections are reported closed (tcpClosed)
// and it lets go of its UDP sockets.
//
// A UDP socket is named by the kernel's cookie for it, and every process that names it shares its
// one endpoint (udp_sockets): a forked child, a process it was passed to, the program after an
// exec. A socket no process names any more ends (udpClosed) once the kernel's socket is gone too,
// asked of the kernel's socket table: until then (a receive still waits on it, a process holds it
// that has not named it yet) the endpoint stays, its deliveries go on, and the next process to
// name it takes it up.
//
// A connect's decision holds no thread while the handler takes it: the connection is parked
// (neither watched nor queued) until the decision is taken, and the thread that took it sends
// the reply and watches the connection again, so the connection's later requests and replies
// follow in order, and a decision the handler holds for long keeps no worker from the other
// connections (a hooked program's greetings among them, which tell it the filter is alive).
// Every other request is carried out only once its reply has reached the program's connection: a
// program that gave up on it shut that connection for reading first, so either its call saw the
// reply, or the request has no effect. A connect's decision has its effect before its reply (the
// handler opens the link it would be relayed on), so a connect whose asker gave up already (and
// closed its connection) is not decided at all, and a decision whose reply finds its connection
// gone (the asking thread gave up meanwhile, ended or was cancelled) reaches no program: its
// connection is reported closed at once, and the handler lets go of what it opened for it.
//
// Lock order: listener::lock -> hook_pool::m_listen_lock -> registry::lock ->
// hooked_process::m_lock -> udp_sockets::m_lock -> udp_socket::lock; hook_pool::m_lock is a leaf.
// No lock is held while a request waits for the handler, except a UDP socket's own, which keeps
// that socket's calls in order, and no endpoint ends under a lock (udpClosed waits for the
// handler).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal.h"
#include "nf_hook_protocol.h"
#include "nfapi.h"
#include "nfapi_control.h"
#include "win32/paths.h"

namespace nfapi::internal {
namespace {

struct listener {
  std::mutex lock;
  std::string path;
  int fd = -1;
};

listener& the_listener() {
  static listener* l = new listener;  // never destroyed: hooked processes may call during exit
  return *l;
}

std::string address_text(const uint8_t* a) {
  sockaddr_storage native{};
  int len = 0;
  if (!nf_sockaddr_to_native(a, reinterpret_cast<sockaddr*>(&native), &len)) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (native.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&native);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&native);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// The program's IPv4 UDP socket of a request; false for other families.
bool game_address(const uint8_t* a, sockaddr_in& out) {
  sockaddr_storage native{};
  int len = 0;
  if (!nf_sockaddr_to_native(a, reinterpret_cast<sockaddr*>(&native), &len) || native.ss_family != AF_INET) return false;
  std::memcpy(&out, &native, sizeof out);
  return true;
}

// An IPv4 destination outside 127.0.0.0/8 (a datagram to it may be relayed).
bool beyond_loopback(const uint8_t* a) {
  sockaddr_storage native{};
  int len = 0;
  if (!nf_sockaddr_to_native(a, reinterpret_cast<sockaddr*>(&native), &len)) return true;
  if (native.ss_family != AF_INET) return true;
  return (ntohl(reinterpret_cast<sockaddr_in*>(&native)->sin_addr.s_addr) >> 24) != 127;
}

uint64_t random_secret() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<uint8_t*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return v;
}

// A hooked UDP (or ICMP) socket: its endpoint and the secret its deliveries carry.
struct udp_socket {
  std::mutex lock;  // one call of the socket at a time reaches the endpoint
  std::unique_ptr<control::udp_endpoint> ep;
  uint64_t secret = 0;
  uint64_t cookie = 0;   // the kernel's name for the socket
  sockaddr_in game{};    // where it is bound (its deliveries go there)
  int holders = 0;       // under udp_sockets::m_lock: the processes that name it
};

// Whether the kernel still has the UDP socket `cookie` bound to `game` (on its address, or any),
// asked of its socket table (sock_diag): the socket that would take a datagram to that address is
// looked up and its cookie compared. False when the table cannot be asked: the endpoint then ends
// as the program let go of it.
bool udp_socket_alive(uint64_t cookie, const sockaddr_in& game) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;
  q.req.sdiag_family = AF_INET;
  q.req.sdiag_protocol = IPPROTO_UDP;
  q.req.idiag_states = ~0U;
  // The kernel looks the socket up as for a datagram to "dst" (its historical order).
  q.req.id.idiag_dst[0] = game.sin_addr.s_addr;
  q.req.id.idiag_dport = game.sin_port;
  std::memcpy(q.req.id.idiag_cookie, &cookie, sizeof cookie);
  bool alive = false;
  timeval bound{1, 0};  // the kernel answers at once; never wait for ever all the same
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::send(nl, &q, sizeof q, 0) == static_cast<ssize_t>(sizeof q)) {
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = ::recv(nl, answer, sizeof answer, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    alive = n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(h, static_cast<unsigned>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY;
  }
  ::close(nl);
  return alive;
}

// Every hooked UDP socket by its cookie, shared by the processes that name it. One that no
// process names while the kernel still has it is kept (its deliveries go on) and looked at again,
// soon after at first and then less often, until it is gone or a process names it again.
class udp_sockets {
 public:
  // The socket `cookie` for a process `pid` that names it now (one more holder): the one the filter
  // has, or, with `game` not null, a new one bound there when it has none; null without.
  std::shared_ptr<udp_socket> take(uint64_t cookie, const sockaddr_in* game, uint32_t pid) {
    std::lock_guard guard(m_lock);
    auto it = m_by_cookie.find(cookie);
    std::shared_ptr<udp_socket> s = it != m_by_cookie.end() ? it->second.lock() : nullptr;
    if (s && game && !same_address(s->game, *game)) s = nullptr;  // not the socket it named
    if (!s) {
      if (!game) return nullptr;
      s = std::make_shared<udp_socket>();
      s->cookie = cookie;
      s->game = *game;
      s->ep = hook_udp_attach(pid, *game);
      s->secret = random_secret();
      set_delivery_secret(s->ep->id(), s->secret);
      m_by_cookie[cookie] = s;
    }
    if (s->holders++ == 0) {
      std::erase(m_kept, s);
      m_next_look.erase(s.get());
    }
    return s;
  }

  // A process lets go of `s` (closed its last descriptor, or ended): when no process names it any
  // more it ends, unless the kernel still has the socket. The caller holds no lock (an endpoint
  // ends here, and udpClosed waits for the handler).
  void release(std::shared_ptr<udp_socket> s) {
    {
      std::lock_guard guard(m_lock);
      if (--s->holders > 0) return;
    }
    const bool alive = udp_socket_alive(s->cookie, s->game);
    std::lock_guard guard(m_lock);
    // Named again meanwhile (and maybe let go and kept again by that holder's release).
    if (s->holders > 0 || std::find(m_kept.begin(), m_kept.end(), s) != m_kept.end()) return;
    if (alive) {
      m_kept.push_back(s);
      m_next_look[s.get()] = {std::chrono::steady_clock::now() + kFirstLook, kFirstLook};
      start_looking_locked();
      return;
    }
    forget_locked(s);
    // `s` goes with the caller's last reference, outside the lock.
  }

 private:
  static constexpr std::chrono::milliseconds kFirstLook{10};
  static constexpr std::chrono::milliseconds kLastLook{1000};

  struct look {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds every;
  };

  static bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  }

  void forget_locked(const std::shared_ptr<udp_socket>& s) {
    auto it = m_by_cookie.find(s->cookie);
    if (it != m_by_cookie.end()) {
      auto held = it->second.lock();
      if (!held || held == s) m_by_cookie.erase(it);
    }
    m_next_look.erase(s.get());
  }

  void start_looking_locked() {
    if (m_looking) {
      m_wake.notify_one();
      return;
    }
    m_looking = true;
    std::thread([this] { keep_looking(); }).detach();
  }

  // Looks again at the kept sockets as they fall due; ends with the last of them.
  void keep_looking() {
    std::unique_lock guard(m_lock);
    while (!m_kept.empty()) {
      auto now = std::chrono::steady_clock::now();
      auto next = now + kLastLook;
      std::vector<std::shared_ptr<udp_socket>> due;
      for (const auto& s : m_kept) {
        const look& l = m_next_look[s.get()];
        if (l.at <= now)
          due.push_back(s);
        else
          next = std::min(next, l.at);
      }
      if (due.empty()) {
        m_wake.wait_until(guard, next);
        continue;
      }
      guard.unlock();
      std::vector<char> alive;
      for (const auto& s : due) alive.push_back(udp_socket_alive(s->cookie, s->game) ? 1 : 0);
      std::vector<std::shared_ptr<udp_socket>> gone;  // they end outside the lock
      guard.lock();
      now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < due.size(); ++i) {
        const auto& s = due[i];
        if (s->holders > 0 || std::find(m_kept.begin(), m_kept.end(), s) == m_kept.end()) continue;
        if (alive[i]) {
          look& l = m_next_look[s.get()];
          l.every = std::min(l.every * 2, kLastLook);
          l.at = now + l.every;
          continue;
        }
        std::erase(m_kept, s);
        forget_locked(s);
        gone.push_back(s);
      }
      guard.unlock();
      due.clear();
      gone.clear();
      guard.lock();
    }
    m_looking = false;
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::map<uint64_t, std::weak_ptr<udp_socket>> m_by_cookie;
  std::vector<std::shared_ptr<udp_socket>> m_kept;  // named by no process, the kernel's socket alive
  std::map<const udp_socket*, look> m_next_look;    // of the kept ones
  bool m_looking = false;                            // keep_looking runs
};

udp_sockets& the_udp_sockets() {
  static udp_sockets* u = new udp_sockets;  // never destroyed, as the listener
  return *u;
}

class hooked_process {
 public:
  explicit hooked_process(uint32_t pid) : m_pid(pid) {}
  ~hooked_process() {
    // Endpoints and connections end here, outside the lock (they wait for the handler).
    std::map<uint64_t, std::shared_ptr<udp_socket>> udp;
    std::map<uint64_t, std::shared_ptr<control::tcp_result>> tcp;
    {
      std::lock_guard guard(m_lock);
      udp.swap(m_udp);
      tcp.swap(m_tcp);
    }
    for (auto& [cookie, s] : udp) the_udp_sockets().release(std::move(s));
  }

  uint32_t pid() const { return m_pid; }

  // A decision the program is told of, kept for its notices (op_tcp_connected, op_tcp_closed)
  // until it is closed or the process ends.
  void keep(const std::shared_ptr<control::tcp_result>& r) {
    std::lock_guard guard(m_lock);
    m_tcp[r->id] = r;
  }
  // A decision whose reply reached no program: nothing can connect with it, its connection is
  // reported closed now (tcpClosed, as the last reference goes).
  void forget(uint64_t id) {
    std::shared_ptr<control::tcp_result> gone;  // tcpClosed, unlocked
    std::lock_guard guard(m_lock);
    auto it = m_tcp.find(id);
    if (it != m_tcp.end()) {
      gone = std::move(it->second);
      m_tcp.erase(it);
    }
  }

  // Every request but op_tcp_connect (hook_pool::decide). Called on the connection's thread;
  // several connections of the process call at once. `answer` puts the reply on the program's
  // connection (a notice has none: true at once); a request that does something is carried out
  // only when that succeeded, after it, so a program that gave up on the request before the
  // reply could reach it finds it not carried out. The reply of a send is queued under the
  // socket's lock, so the socket's datagrams go out in the order the program's sends returned.
  void handle(const hook::request& rq, const char* data,
              const std::function<bool(const hook::reply&, const std::string&)>& answer) {
    hook::reply rp;
    std::string text;
    switch (rq.op) {
      case hook::op_tcp_connected: {
        std::shared_ptr<control::tcp_result> r;
        {
          std::lock_guard guard(m_lock);
          auto it = m_tcp.find(rq.id);
          if (it != m_tcp.end()) r = it->second;
        }
        if (r) hook_tcp_connected(*r);
        break;
      }
      case hook::op_tcp_closed: {
        std::shared_ptr<control::tcp_result> gone;  // tcpClosed for a filtered connection, unlocked
        std::lock_guard guard(m_lock);
        auto it = m_tcp.find(rq.id);
        if (it != m_tcp.end()) {
          gone = std::move(it->second);
          m_tcp.erase(it);
        }
        break;
      }
      case hook::op_tcp_check: {
        std::shared_ptr<control::tcp_result> r;
        {
          std::lock_guard guard(m_lock);
          auto it = m_tcp.find(rq.id);
          if (it != m_tcp.end()) r = it->second;
        }
        sockaddr_storage from{};
        int len = 0;
        const bool ours = r && r->local_check &&
                          nf_sockaddr_to_native(rq.local, reinterpret_cast<sockaddr*>(&from), &len) &&
                          taken_by_own_account(*r, from);
        rp.error = ours ? 0 : ECONNREFUSED;
        break;
      }
      case hook::op_udp_send: {
        auto s = socket_of(rq, rp);
        const std::string remote = address_text(rq.remote);
        if (!s) {
          rp.error = ENETUNREACH;
        } else if (rq.length > hook::kMaxDatagram ||
                   (rq.length > hook::kMaxRelayedDatagram && beyond_loopback(rq.remote))) {
          rp.error = EMSGSIZE;  // it could not be carried whole: nothing goes out
        } else if (!s->ep->can_send(remote)) {
          rp.error = ENETUNREACH;
        } else {
          std::lock_guard guard(s->lock);
          s->ep->send(remote, std::vector<uint8_t>(data, data + rq.length), [&] { return answer(rp, text); });
          return;
        }
        break;
      }
      case hook::op_udp_connect: {
        auto s = socket_of(rq, rp);
        if (!s) {
          rp.error = EAFNOSUPPORT;
          break;
        }
        std::lock_guard guard(s->lock);
        if (answer(rp, text)) s->ep->connect(address_text(rq.remote));
        return;
      }
      case hook::op_udp_closed: {
        std::shared_ptr<udp_socket> gone;  // let go of unlocked (udpClosed may follow)
        {
          std::lock_guard guard(m_lock);
          auto it = m_udp.find(rq.socket);
          if (it != m_udp.end()) {
            gone = std::move(it->second);
            m_udp.erase(it);
          }
        }
        if (gone) the_udp_sockets().release(std::move(gone));
        break;
      }
      case hook::op_udp_join: {
        sockaddr_in delivery{};
        if (delivery_address(delivery)) nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&delivery), rp.target);
        if (!socket_of(rq, rp, false)) rp.error = ENOENT;
        break;
      }
      case hook::op_ping: {
        auto s = socket_of(rq, rp);
        sockaddr_storage dest{};
        int len = 0;
        if (!s || !nf_sockaddr_to_native(rq.remote, reinterpret_cast<sockaddr*>(&dest), &len) ||
            dest.ss_family != AF_INET) {
          rp.error = ENETUNREACH;
          break;
        }
        std::string options(data, rq.id <= rq.length ? static_cast<size_t>(rq.id) : 0);
        if (rq.id > 40 || rq.id % 4 != 0 || rq.id > rq.length ||
            !echo_request(data + rq.id, static_cast<int>(rq.length - rq.id), options)) {
          rp.error = EINVAL;
          break;
        }
        if (!answer(rp, text)) return;
        ENDPOINT_ID id = s->ep->id();
        uint32_t to = reinterpret_cast<sockaddr_in*>(&dest)->sin_addr.s_addr;
        hook_ping(m_pid, to, data + rq.id, static_cast<int>(rq.length - rq.id), options,
                  [id](const char* icmp, int n, uint32_t source) {
                    sockaddr_in from{};
                    from.sin_family = AF_INET;
                    from.sin_addr.s_addr = source;
                    uint8_t a[NF_MAX_ADDRESS_LENGTH];
                    nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&from), a);
                    direct_deliver(id, a, icmp, n);
                  });
        return;
      }
      case hook::op_dns_server:
        text = control::dns_server();
        break;
      case hook::op_hello:
        break;  // the process joined when its connection was accepted
      default:
        rp.error = EINVAL;
    }
    answer(rp, text);
  }

 private:
  // The socket a request names: the process's, else the one another holder of it named (shared
  // from now on), else, with `make`, a new one (with its endpoint and secret) at its first
  // request. Its secret and the delivery address go into the reply. Null for a socket not bound
  // to IPv4 (and, without `make`, for one the filter has no endpoint of).
  std::shared_ptr<udp_socket> socket_of(const hook::request& rq, hook::reply& rp, bool make = true) {
    sockaddr_in game{};
    sockaddr_in delivery{};
    if (!game_address(rq.local, game) || !delivery_address(delivery)) return nullptr;
    std::shared_ptr<udp_socket> s;
    {
      std::lock_guard guard(m_lock);
      auto it = m_udp.find(rq.socket);
      if (it != m_udp.end()) {
        s = it->second;
      } else if ((s = the_udp_sockets().take(rq.socket, make ? &game : nullptr, m_pid))) {
        m_udp[rq.socket] = s;
      }
    }
    if (!s) return nullptr;
    rp.secret = s->secret;
    nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&delivery), rp.target);
    return s;
  }

  uint32_t m_pid;
  std::mutex m_lock;
  std::map<uint64_t, std::shared_ptr<control::tcp_result>> m_tcp;
  std::map<uint64_t, std::shared_ptr<udp_socket>> m_udp;  // by the hook's socket name
};

// The hooked processes by process id, each alive while one of its connections is open.
struct registry {
  std::mutex lock;
  std::map<uint32_t, std::weak_ptr<hooked_process>> processes;

  std::shared_ptr<hooked_process> join(uint32_t pid) {
    std::lock_guard guard(lock);
    std::erase_if(processes, [](const auto& p) { return p.second.expired(); });
    auto& slot = processes[pid];
    auto p = slot.lock();
    if (!p) {
      p = std::make_shared<hooked_process>(pid);
      slot = p;
    }
    return p;
  }
};

registry& the_registry() {
  static registry* r = new registry;  // never destroyed, as the listener
  return *r;
}

// One hooked thread's connection. Owned by the thread that serves it: the dispatcher until it is
// watched, then whoever takes it off the ready queue (epoll reports it once per arming).
struct connection {
  int fd = -1;
  std::shared_ptr<hooked_process> process;
};

// Serves every hook connection with a bounded set of threads: one dispatcher waits (epoll) on the
// listening socket and on the connections, and hands a connection with requests to the workers;
// a worker answers up to kTurn of its requests in order, then arms it again. kCoreWorkers always
// run; while connections wait and every worker is busy (requests waiting on the handler) for
// kStallMs, one more starts, up to kMaxWorkers, and an extra one ends after kIdleMs without work.
// Out of descriptors, the dispatcher stops watching the listening socket (its waiting
// connections would be reported again at once, for ever) until a connection of the pool closes
// or kAcceptRetryMs passed (a descriptor freed elsewhere in the process).
class hook_pool {
 public:
  static constexpr int kCoreWorkers = 4;
  static constexpr int kMaxWorkers = 32;
  static constexpr int kTurn = 16;
  static constexpr auto kStallMs = std::chrono::milliseconds(20);
  static constexpr auto kIdleMs = std::chrono::milliseconds(2000);
  static constexpr auto kAcceptRetryMs = std::chrono::milliseconds(100);

  // Starts the dispatcher and the core workers; false when epoll cannot be had.
  bool start() {
    std::lock_guard guard(m_lock);
    if (m_epoll >= 0) return true;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    m_epoll = ep;
    std::thread([this] { dispatch(); }).detach();
    for (int i = 0; i < kCoreWorkers; ++i) spawn_locked();
    return true;
  }

  // Watches a listening socket (accepted connections join the pool); the caller closes it only
  // after `unwatch_listener`.
  void watch_listener(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the listener: the only entry without a connection
    {
      std::lock_guard guard(m_listen_lock);
      m_listen_fd = fd;
    }
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  }
  void unwatch_listener(int fd) {
    std::lock_guard guard(m_listen_lock);  // waits for an accept in progress on it
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    if (m_listen_fd == fd) {
      m_listen_fd = -1;
      m_accepts_held = false;
    }
  }

 private:
  struct ready {
    connection* c;
    std::chrono::steady_clock::time_point since;
    bool gone = false;  // to be finished (a decision's reply found it closed)
  };

  // What becomes of a connection after a turn.
  enum class after {
    arm,       // watched again (reported at once when more requests wait)
    finished,  // closed and deleted
    parked,    // a decision is being taken: its end carries the connection on
  };

  // A connection parked for a decision: the turn that parked it and the decision's end meet
  // here, and the second of the two carries the connection on.
  struct parked {
    std::atomic<bool> met{false};
    bool gone = false;  // written by the decision's end before it meets: its reply found no connection
  };

  void dispatch() {
    raise_filter_thread();
    epoll_event events[64];
    for (;;) {
      bool waiting;
      {
        std::lock_guard guard(m_lock);
        waiting = !m_ready.empty();
      }
      // While connections wait for a worker, look again soon: the pool may have to grow.
      int timeout = waiting ? static_cast<int>(kStallMs.count()) : -1;
      const bool held = m_accepts_held.load();
      if (held) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_accept_retry - std::chrono::steady_clock::now());
        int retry = static_cast<int>(std::max<int64_t>(0, left.count()));
        timeout = timeout < 0 ? retry : std::min(timeout, retry);
      }
      int n = ::epoll_wait(m_epoll, events, 64, timeout);
      if (held && std::chrono::steady_clock::now() >= m_accept_retry) resume_accepts();
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<connection*>(events[i].data.ptr);
        if (!c) {
          accept_all();
          continue;
        }
        std::lock_guard guard(m_lock);
        m_ready.push_back({c, std::chrono::steady_clock::now()});
        m_wake.notify_one();
      }
      std::lock_guard guard(m_lock);
      if (!m_ready.empty() && m_idle == 0 && m_workers < kMaxWorkers &&
          std::chrono::steady_clock::now() - m_ready.front().since >= kStallMs)
        spawn_locked();
    }
  }

  void accept_all() {
    std::lock_guard guard(m_listen_lock);
    for (;;) {
      if (m_listen_fd < 0) return;
      int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) hold_accepts_locked();
        return;  // none left
      }
      ucred cred{};
      socklen_t clen = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
        ::close(fd);
        continue;
      }
      auto c = std::make_unique<connection>(connection{fd, the_registry().join(static_cast<uint32_t>(cred.pid))});
      std::lock_guard live(m_lock);
      if (arm(c.get(), EPOLL_CTL_ADD))
        m_live.insert(c.release());
      else
        ::close(fd);
    }
  }

  // Caller holds m_listen_lock, on the dispatcher: the listening socket is not watched until
  // resume_accepts.
  void hold_accepts_locked() {
    epoll_event ev{};
    ev.data.ptr = nullptr;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listen_fd, &ev);
    m_accept_retry = std::chrono::steady_clock::now() + kAcceptRetryMs;
    m_accepts_held = true;
  }

  // A descriptor may be free again: the listening socket is watched again (if it was held).
  void resume_accepts() {
    if (!m_accepts_held.load()) return;
    std::lock_guard guard(m_listen_lock);
    if (!m_accepts_held.exchange(false) || m_listen_fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listen_fd, &ev);
  }

  bool arm(connection* c, int how) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    return ::epoll_ctl(m_epoll, how, c->fd, &ev) == 0;
  }

  // The connection is gone (closed, or not ours): the process's endpoints end here when it was
  // the process's last connection, which may wait for the handler.
  void finish(connection* c) {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    resume_accepts();
    {
      std::lock_guard live(m_lock);
      m_live.erase(c);
    }
    delete c;
  }

  void spawn_locked() {
    ++m_workers;
    ++m_idle;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    raise_filter_thread();
    std::vector<char> buf(sizeof(hook::request) + hook::kMaxData);
    std::unique_lock guard(m_lock);
    for (;;) {
      if (m_ready.empty()) {
        if (m_workers <= kCoreWorkers) {
          m_wake.wait(guard, [&] { return !m_ready.empty(); });
        } else if (!m_wake.wait_for(guard, kIdleMs, [&] { return !m_ready.empty(); })) {
          if (m_workers <= kCoreWorkers) continue;  // others ended meanwhile: this one stays
          --m_workers;
          --m_idle;
          return;
        }
      }
      ready next = m_ready.front();
      m_ready.pop_front();
      --m_idle;
      guard.unlock();
      after then = after::finished;
      if (next.gone)
        finish(next.c);
      else
        then = serve_turn(next.c, buf);
      guard.lock();
      // Armed under the lock the dispatcher queues it under: its next turn, whoever takes it,
      // follows the end of this one by the lock's order too (the kernel's order, event after
      // arming, is one the thread checker does not see).
      if (then == after::arm && !arm(next.c, EPOLL_CTL_MOD)) {
        guard.unlock();
        finish(next.c);
        guard.lock();
      }
      ++m_idle;
    }
  }

  // Answers the connection's waiting requests in order, at most kTurn.
  after serve_turn(connection* c, std::vector<char>& buf) {
    for (int turn = 0; turn < kTurn; ++turn) {
      ssize_t n = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      hook::request rq{};
      if (n >= static_cast<ssize_t>(sizeof rq)) std::memcpy(&rq, buf.data(), sizeof rq);
      if (n < static_cast<ssize_t>(sizeof rq) || rq.length != static_cast<size_t>(n) - sizeof rq) {
        finish(c);  // closed, or not ours
        return after::finished;
      }
      if (rq.op == hook::op_tcp_connect) {
        // Its decision has effects before its reply can tell whether the program still waits
        // (the handler opens the link the connection would be relayed on): one whose asker gave
        // up already is not decided at all.
        if (!(rq.flags & hook::flag_no_reply) && withdrawn(c)) {
          finish(c);
          return after::finished;
        }
        auto p = std::make_shared<parked>();
        decide(c, rq, p);
        if (!p->met.exchange(true, std::memory_order_acq_rel)) return after::parked;
        // Taken here already.
        if (p->gone) {
          finish(c);
          return after::finished;
        }
        continue;
      }
      const bool wants_reply = !(rq.flags & hook::flag_no_reply);
      bool gone = false;
      c->process->handle(rq, buf.data() + sizeof rq, [&](hook::reply rp, const std::string& text) {
        if (!wants_reply) return true;
        rp.seq = rq.seq;
        reply_sent r = send_reply(c, rp, text);
        gone = r == reply_sent::gone;
        return r == reply_sent::sent;
      });
      if (gone) {
        finish(c);
        return after::finished;
      }
    }
    return after::arm;
  }

  // The program closed the connection: the hook does so once it gave up on a request (its
  // thread's wait ended: the filter was stopped or too slow, the thread was cancelled or ended).
  static bool withdrawn(const connection* c) {
    pollfd p{c->fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  // What became of a reply.
  enum class reply_sent { sent, full, gone };

  // Never blocks: a reply that finds the program's receive queue full is not sent (full). The
  // hook shuts its side of the connection for reading when it gives up on a request (a time-out,
  // or a thread that went away), so a reply that comes after fails (gone): the kernel queues a
  // reply or refuses it under the connection's own lock, which is what lets the hook tell for
  // sure whether the request was carried out.
  static reply_sent send_reply(connection* c, hook::reply rp, const std::string& text) {
    rp.length = static_cast<uint32_t>(text.size());
    std::vector<char> out(sizeof rp + text.size());
    std::memcpy(out.data(), &rp, sizeof rp);
    std::memcpy(out.data() + sizeof rp, text.data(), text.size());
    if (::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return reply_sent::sent;
    return errno == EAGAIN || errno == EWOULDBLOCK ? reply_sent::full : reply_sent::gone;
  }

  // Has the decision of a connect taken. Its end, on the thread that took it, keeps it for the
  // program's notices and replies; then it meets the turn at `p` (see carry_on).
  void decide(connection* c, const hook::request& rq, const std::shared_ptr<parked>& p) {
    const uint64_t seq = rq.seq;
    const bool reply = !(rq.flags & hook::flag_no_reply);
    hook_tcp_decide(c->process->pid(), rq.local, rq.remote, rq.socket,
                    [this, c, seq, reply, p](std::shared_ptr<control::tcp_result> r) {
                      hook::reply rp;
                      rp.error = r->error;
                      rp.filtered = r->filtered ? 1 : 0;
                      rp.id = r->id;
                      rp.check = r->local_check ? 1 : 0;
                      rp.seq = seq;
                      nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&r->target), rp.target);
                      // Kept before the reply: the program's notice of it may follow at once.
                      c->process->keep(r);
                      r.reset();
                      if (reply) {
                        reply_sent sent = send_reply(c, rp, {});
                        if (sent != reply_sent::sent) c->process->forget(rp.id);
                        p->gone = sent == reply_sent::gone;
                      }
                      if (p->met.exchange(true, std::memory_order_acq_rel)) carry_on(c, p->gone);
                    });
  }

  // A parked connection whose turn has ended: watched again, or, gone, handed to a worker to be
  // finished (its process may end with it, which waits for the handler: not on the thread that
  // took the decision, which may be the handler's own).
  void carry_on(connection* c, bool gone) {
    std::lock_guard guard(m_lock);
    if (!gone && arm(c, EPOLL_CTL_MOD)) return;
    m_ready.push_back({c, std::chrono::steady_clock::now(), true});
    m_wake.notify_one();
  }

  std::mutex m_lock;  // the queue, the worker counts and the live connections
  std::condition_variable m_wake;
  std::deque<ready> m_ready;
  // Every connection not yet finished: the pool owns them, and epoll's reference to one is not
  // one a reader of the process's memory can follow.
  std::unordered_set<connection*> m_live;
  int m_workers = 0;
  int m_idle = 0;
  int m_epoll = -1;
  std::mutex m_listen_lock;  // the listening socket while it is read
  int m_listen_fd = -1;
  std::atomic<bool> m_accepts_held{false};  // set and cleared under m_listen_lock
  std::chrono::steady_clock::time_point m_accept_retry;  // the dispatcher's
};

hook_pool& the_pool() {
  static hook_pool* p = new hook_pool;  // never destroyed, as the listener
  return *p;
}

void stop_locked(listener& l) {
  if (l.fd < 0) return;
  the_pool().unwatch_listener(l.fd);
  ::close(l.fd);
  l.fd = -1;
  ::unlink(l.path.c_str());
  l.path.clear();
}

}  // namespace

void ensure_hook_server() {
  std::string path = hook::socket_path();
  listener& l = the_listener();
  std::lock_guard guard(l.lock);
  if (l.fd >= 0 && l.path == path) return;
  stop_locked(l);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return;  // no hook socket for such a deep root
  // Below the machine's private folder (the user's alone), made so when it is missing.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  if (folder == win32::MachineRoot() + "/.kernel") win32::PrivateMachineFolder("");
  else std::filesystem::create_directories(folder, ec);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());  // a socket file a finished run left
  // A burst of threads of a program connecting at once waits in the queue, not refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 || !the_pool().start()) {
    ::close(fd);
    return;
  }
  l.fd = fd;
  l.path = path;
  the_pool().watch_listener(fd);
}

}  // namespace nfapi::internal
