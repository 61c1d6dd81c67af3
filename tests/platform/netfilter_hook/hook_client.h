// A hooked program's side of the hook socket, spoken by hand (nf_hook_protocol.h): one
// connection of this process, its requests sent as they are given and its replies read in turn.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nf_hook_protocol.h"
#include "nfapi.h"

namespace hook_test {

class hook_client {
 public:
  hook_client() = default;
  hook_client(const hook_client&) = delete;
  hook_client& operator=(const hook_client&) = delete;
  ~hook_client() { close(); }

  // Connects to the filter's socket below the current machine root.
  bool open() {
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = nfapi::hook::socket_path();
    if (m_fd < 0 || path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int fd() const { return m_fd; }

  // Sends one request (its `seq` as given).
  bool send(nfapi::hook::request rq, const std::string& data = {}) {
    rq.length = static_cast<uint32_t>(data.size());
    std::vector<char> out(sizeof rq + data.size());
    std::memcpy(out.data(), &rq, sizeof rq);
    std::memcpy(out.data() + sizeof rq, data.data(), data.size());
    return ::send(m_fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  // The next reply within `timeout_ms`; false when none came or the connection ended.
  bool reply(nfapi::hook::reply& rp, int timeout_ms, std::string* text = nullptr) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    std::vector<char> in(sizeof rp + nfapi::hook::kMaxData);
    ssize_t n = ::recv(m_fd, in.data(), in.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof rp)) return false;
    std::memcpy(&rp, in.data(), sizeof rp);
    if (text) text->assign(in.data() + sizeof rp, static_cast<size_t>(n) - sizeof rp);
    return true;
  }
  // A request and its reply.
  bool ask(const nfapi::hook::request& rq, nfapi::hook::reply& rp, int timeout_ms, std::string* text = nullptr) {
    return send(rq) && reply(rp, timeout_ms, text) && rp.seq == rq.seq;
  }

 private:
  int m_fd = -1;
};

inline nfapi::hook::request hello(uint64_t seq) {
  nfapi::hook::request rq;
  rq.op = nfapi::hook::op_hello;
  rq.seq = seq;
  return rq;
}

// The decision for a TCP connect from `local` to the IPv4 `remote` of the socket `socket` (its
// cookie, as the hook names it; 0: unknown).
inline nfapi::hook::request tcp_connect(uint64_t seq, const sockaddr_in& local, const sockaddr_in& remote,
                                        uint64_t socket = 0) {
  nfapi::hook::request rq;
  rq.op = nfapi::hook::op_tcp_connect;
  rq.seq = seq;
  rq.socket = socket;
  nfapi::nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&local), rq.local);
  nfapi::nf_sockaddr_from_native(reinterpret_cast<const sockaddr*>(&remote), rq.remote);
  return rq;
}

}  // namespace hook_test
