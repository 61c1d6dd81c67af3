// FileServer: the service's download host stand-in: files over HTTPS (HTTP/1.1, keep-alive) on
// an ephemeral loopback port, with HEAD, GET, Range and 206, ETag and If-Range, a bandwidth
// knob and the faults a download must survive. Point the host at it with
// ServiceSim::ConnectTo({{FileServer::kHost, server.Port()}}).
//
//   simsvc::FileServer files(sim.Ca());
//   files.SetFile("/files/game.zip", bytes);
//   files.SetFaults({.dropAfterBytes = 1 << 20});
//   ... download https://down.kestrun.com/files/game.zip ...
//   files.Ranges();   // every GET served: its first byte, bytes sent, status
//
// Threads: one thread per connection; every public call is thread-safe.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_certs.h"

namespace simsvc {

class FileServer {
 public:
  static constexpr const char* kHost = "down.kestrun.com";

  struct Faults {
    int64_t dropAfterBytes = -1;   // the next GET closes the connection after this many body bytes (once)
    int failNthGet = 0;            // the nth GET from now answers failStatus (once); 0: none
    int failStatus = 503;
    int refuseGets = 0;            // the next n GETs answer refuseStatus
    int refuseStatus = 403;
    bool ignoreRanges = false;     // GETs always answer 200 with the whole file
    bool headPartial = false;      // HEAD answers 206
    bool headNoLength = false;     // HEAD without Content-Length
    bool lowerCaseHeaders = false; // header names in lower case
    int64_t bytesPerSecond = 0;    // 0: as fast as it goes (a change applies to bodies on their way)
    int replaceAfterGets = 0;      // after the nth GET from now the file is replaced by `replacement`
    std::string replacement{};
  };
  struct Served {
    std::string method;
    std::string path;
    int status = 0;
    int64_t first = 0;   // first byte offset of the body sent
    int64_t sent = 0;    // body bytes written
    bool ranged = false; // the request carried Range
    std::string ifRange;
  };

  explicit FileServer(const TestCa& ca, const std::string& host = kHost);
  ~FileServer();
  int Port() const { return port_; }
  static std::string Url(const std::string& path) { return std::string("https://") + kHost + path; }

  // Serves bytes at path with a fresh ETag.
  void SetFile(const std::string& path, std::string bytes);
  void SetFaults(const Faults& faults);
  std::vector<Served> Log() const;
  std::vector<Served> Gets() const;
  void ClearLog();
  std::string ETag(const std::string& path) const;

 private:
  struct File {
    std::shared_ptr<const std::string> bytes;
    std::string etag;
  };
  void Serve();
  void Handle(int fd);
  bool Respond(SSL* ssl, const std::string& head);

  std::unique_ptr<KeyAndCert> identity_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  Faults faults_;
  int getsSinceFaults_ = 0;
  int version_ = 0;
  std::vector<Served> log_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::thread thread_;
};

}  // namespace simsvc
