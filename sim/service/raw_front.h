// RawFrontEnd: the second front end of the stand-in service, for what cpp-httplib cannot
// write: a TLS listener (sockets plus OpenSSL) on an ephemeral loopback port that reads one
// request per connection, records its raw bytes (headers in their order, form parts as sent)
// and plays the next scripted reply: given bytes, a close without answer, or a black hole held
// until Release or destruction. Point a host at it with ServiceSim::ConnectTo({{host, Port()}}).
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim_certs.h"

namespace simsvc {

class RawFrontEnd {
 public:
  struct Reply {
    enum class Kind { kBytes, kClose, kBlackHole };
    Kind kind = Kind::kBytes;
    std::string bytes;
  };
  // A listener serving host with a certificate of the given kind from ca.
  RawFrontEnd(const TestCa& ca, const std::string& host, CertKind kind = CertKind::kGood);
  ~RawFrontEnd();

  int Port() const { return port_; }
  // Replies for the next connections, in order; when none is queued: the default.
  void Play(Reply reply);
  void SetDefault(Reply reply);
  static Reply Bytes(std::string bytes) { return Reply{Reply::Kind::kBytes, std::move(bytes)}; }
  static Reply Close() { return Reply{Reply::Kind::kClose, {}}; }
  static Reply BlackHole() { return Reply{Reply::Kind::kBlackHole, {}}; }
  // An HTTP/1.1 reply with a body (Content-Length, Connection: close).
  static std::string HttpReply(int status, const std::string& body, const std::string& contentType = "application/json");
  void Release();

  // Raw request bytes (head and body) of every connection that completed its handshake.
  std::vector<std::string> RawRequests() const;
  int Connections() const { return connections_.load(); }
  // Header lines of a raw request, in order, without the request line.
  static std::vector<std::string> HeaderLines(const std::string& raw);
  static std::string BodyOf(const std::string& raw);

 private:
  void Serve();
  void Handle(int fd);

  std::unique_ptr<KeyAndCert> identity_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable released_;
  uint64_t releases_ = 0;
  std::deque<Reply> replies_;
  Reply default_{Reply::Kind::kBytes, HttpReply(200, "{\"time\":1}")};
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace simsvc
