// The filter's side of the hook socket: programs running with nfhook.so preloaded put their
// connections, datagrams and pings before the filter through it (nf_hook_protocol.h). One
// thread accepts; each connection has a thread of its own that answers its requests in order.
// A hooked process opens one connection per asking thread, so the connections of one process id
// (from the socket's peer credentials) share one `hooked_process`; when the last of them closes
// (the process exited) its UDP endpoints end (udpClosed) and its filtered TCP connections are
// reported closed (tcpClosed).
//
// Lock order: registry::lock -> hooked_process::m_lock -> udp_socket::lock. No lock is held while
// a request waits for the handler, except a UDP socket's own, which keeps that socket's calls in
// order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "nf_hook_protocol.h"
#include "nfapi.h"
#include "nfapi_control.h"

namespace nfapi::internal {
namespace {

struct listener {
  std::mutex lock;
  std::string path;
  int fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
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
};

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
  }

  // Called on the connection's thread; several connections of the process call at once.
  hook::reply handle(const hook::request& rq, const char* data, std::string& text) {
    hook::reply rp;
    switch (rq.op) {
      case hook::op_tcp_connect: {
        std::shared_ptr<control::tcp_result> r = hook_tcp_decide(m_pid, rq.local, rq.remote);
        rp.error = r->error;
        rp.filtered = r->filtered ? 1 : 0;
        rp.id = r->id;
        nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&r->target), rp.target);
        std::lock_guard guard(m_lock);
        m_tcp[r->id] = std::move(r);
        break;
      }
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
      case hook::op_udp_send: {
        auto s = socket_of(rq, rp);
        if (!s) {
          rp.error = ENETUNREACH;
        } else if (rq.length > hook::kMaxDatagram ||
                   (rq.length > hook::kMaxRelayedDatagram && beyond_loopback(rq.remote))) {
          rp.error = EMSGSIZE;  // it could not be carried whole: nothing goes out
        } else {
          std::lock_guard guard(s->lock);
          if (!s->ep->send(address_text(rq.remote), std::vector<uint8_t>(data, data + rq.length))) rp.error = ENETUNREACH;
        }
        break;
      }
      case hook::op_udp_connect: {
        auto s = socket_of(rq, rp);
        if (!s) {
          rp.error = EAFNOSUPPORT;
        } else {
          std::lock_guard guard(s->lock);
          s->ep->connect(address_text(rq.remote));
        }
        break;
      }
      case hook::op_udp_closed: {
        std::shared_ptr<udp_socket> gone;  // udpClosed, unlocked
        std::lock_guard guard(m_lock);
        auto it = m_udp.find(rq.socket);
        if (it != m_udp.end()) {
          gone = std::move(it->second);
          m_udp.erase(it);
        }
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
        if (rq.id > 40 || rq.id % 4 != 0 || rq.id > rq.length) {
          rp.error = EINVAL;
          break;
        }
        ENDPOINT_ID id = s->ep->id();
        uint32_t to = reinterpret_cast<sockaddr_in*>(&dest)->sin_addr.s_addr;
        std::string options(data, static_cast<size_t>(rq.id));
        if (!hook_ping(m_pid, to, data + rq.id, static_cast<int>(rq.length - rq.id), options,
                       [id](const char* icmp, int n, uint32_t source) {
              sockaddr_in from{};
              from.sin_family = AF_INET;
              from.sin_addr.s_addr = source;
              uint8_t a[NF_MAX_ADDRESS_LENGTH];
              nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&from), a);
              direct_deliver(id, a, icmp, n);
            }))
          rp.error = EINVAL;
        break;
      }
      case hook::op_dns_server:
        text = control::dns_server();
        break;
      case hook::op_hello:
        break;  // the process joined when its connection was accepted
      default:
        rp.error = EINVAL;
    }
    return rp;
  }

 private:
  // The socket a request names, made (with its endpoint and secret) at its first request; its
  // secret and the delivery address go into the reply. Null for a socket not bound to IPv4.
  std::shared_ptr<udp_socket> socket_of(const hook::request& rq, hook::reply& rp) {
    sockaddr_in game{};
    sockaddr_in delivery{};
    if (!game_address(rq.local, game) || !delivery_address(delivery)) return nullptr;
    std::shared_ptr<udp_socket> s;
    {
      std::lock_guard guard(m_lock);
      auto& slot = m_udp[rq.socket];
      if (!slot) {
        slot = std::make_shared<udp_socket>();
        slot->ep = hook_udp_attach(m_pid, game);
        slot->secret = random_secret();
        set_delivery_secret(slot->ep->id(), slot->secret);
      }
      s = slot;
    }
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

void serve(int fd) {
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
    ::close(fd);
    return;
  }
  {
    std::shared_ptr<hooked_process> process = the_registry().join(static_cast<uint32_t>(cred.pid));
    std::vector<char> buf(sizeof(hook::request) + hook::kMaxData);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(sizeof(hook::request))) break;  // closed, or not ours
      hook::request rq;
      std::memcpy(&rq, buf.data(), sizeof rq);
      if (rq.length != static_cast<size_t>(n) - sizeof rq) break;
      std::string text;
      hook::reply rp = process->handle(rq, buf.data() + sizeof rq, text);
      if (rq.flags & hook::flag_no_reply) continue;
      rp.seq = rq.seq;
      rp.length = static_cast<uint32_t>(text.size());
      std::vector<char> out(sizeof rp + text.size());
      std::memcpy(out.data(), &rp, sizeof rp);
      std::memcpy(out.data() + sizeof rp, text.data(), text.size());
      // Never blocks: a program that stopped reading its replies loses them, not this thread.
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
  }  // the process's endpoints end here when this was its last connection
  ::close(fd);
}

void accept_loop(int fd, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(serve, c).detach();
  }
}

void stop_locked(listener& l) {
  if (l.fd < 0) return;
  char b = 1;
  (void)!::write(l.wake[1], &b, 1);
  if (l.acceptor.joinable()) l.acceptor.join();
  ::close(l.fd);
  ::close(l.wake[0]);
  ::close(l.wake[1]);
  l.fd = l.wake[0] = l.wake[1] = -1;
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
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());  // a socket file a finished run left
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 64) != 0 || ::pipe2(l.wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  l.fd = fd;
  l.path = path;
  l.acceptor = std::thread(accept_loop, fd, l.wake[0]);
}

}  // namespace nfapi::internal
