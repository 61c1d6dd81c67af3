#include "file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace simsvc {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of a header of the request head ("" when absent); names without case.
std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t pos = head.find("\r\n");
  const std::string want = Lower(name);
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == want) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
    pos = next;
  }
  return {};
}

bool WriteAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileServer::FileServer(const TestCa& ca, const std::string& host) {
  identity_ = ca.Issue(host, CertKind::kGood);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, identity_->cert);
  SSL_CTX_use_PrivateKey(ctx_, identity_->key);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(listener_, 64);
  socklen_t len = sizeof(addr);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FileServer::~FileServer() {
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  SSL_CTX_free(ctx_);
}

void FileServer::SetFile(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  File& f = files_[path];
  f.bytes = std::make_shared<const std::string>(std::move(bytes));
  f.etag = "\"v" + std::to_string(++version_) + "-" + std::to_string(f.bytes->size()) + "\"";
}

void FileServer::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
  getsSinceFaults_ = 0;
}

std::vector<FileServer::Served> FileServer::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<FileServer::Served> FileServer::Gets() const {
  std::vector<Served> gets;
  for (const Served& s : Log()) {
    if (s.method == "GET") gets.push_back(s);
  }
  return gets;
}

void FileServer::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

std::string FileServer::ETag(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second.etag;
}

void FileServer::Serve() {
  while (!stop_) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) break;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void FileServer::Handle(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buffer;
    char chunk[16384];
    while (!stop_) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buffer.substr(0, end + 2);
      buffer.erase(0, end + 4);
      if (!Respond(ssl, head)) break;
    }
  }
done:
  SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  }
  close(fd);
}

bool FileServer::Respond(SSL* ssl, const std::string& head) {
  std::string requestLine = head.substr(0, head.find("\r\n"));
  std::string method = requestLine.substr(0, requestLine.find(' '));
  size_t p1 = requestLine.find(' ');
  std::string path = requestLine.substr(p1 + 1, requestLine.find(' ', p1 + 1) - p1 - 1);
  path = path.substr(0, path.find('?'));
  std::string range = HeaderValue(head, "Range");
  std::string ifRange = HeaderValue(head, "If-Range");

  Faults f;
  File file;
  bool found;
  int failStatus = 0;
  int64_t dropAfter = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    f = faults_;
    auto it = files_.find(path);
    found = it != files_.end();
    if (found) file = it->second;
    if (method == "GET") {
      ++getsSinceFaults_;
      if (faults_.refuseGets > 0) {
        --faults_.refuseGets;
        failStatus = faults_.refuseStatus;
      } else if (faults_.failNthGet > 0 && getsSinceFaults_ == faults_.failNthGet) {
        faults_.failNthGet = 0;
        failStatus = faults_.failStatus;
      }
      if (!failStatus && faults_.dropAfterBytes >= 0) {
        dropAfter = faults_.dropAfterBytes;
        faults_.dropAfterBytes = -1;
      }
    }
  }
  auto name = [&f](const char* header) { return f.lowerCaseHeaders ? Lower(header) : std::string(header); };
  Served served;
  served.method = method;
  served.path = path;
  served.ranged = !range.empty();
  served.ifRange = ifRange;

  if (!found || (method != "GET" && method != "HEAD") || failStatus) {
    int status = failStatus ? failStatus : (found ? 405 : 404);
    std::string body = "{\"error\":" + std::to_string(status) + "}";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + name("Content-Length") + ": " +
                        std::to_string(body.size()) + "\r\n\r\n" + (method == "HEAD" ? "" : body);
    served.status = status;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(served);
    }
    return WriteAll(ssl, reply.data(), reply.size());
  }

  const std::string& bytes = *file.bytes;
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t first = 0, last = size - 1;
  int status = 200;
  // If-Range: the range holds only while the validator still names this version.
  bool rangeApplies = !range.empty() && !f.ignoreRanges && (ifRange.empty() || ifRange == file.etag);
  if (rangeApplies && range.rfind("bytes=", 0) == 0) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    first = std::atoll(spec.substr(0, dash).c_str());
    std::string tail = spec.substr(dash + 1);
    if (!tail.empty()) last = std::min<int64_t>(std::atoll(tail.c_str()), size - 1);
    if (first >= size || first > last) {
      std::string reply = "HTTP/1.1 416 Range Not Satisfiable\r\n" + name("Content-Range") + ": bytes */" +
                          std::to_string(size) + "\r\n" + name("Content-Length") + ": 0\r\n\r\n";
      served.status = 416;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(served);
      }
      return WriteAll(ssl, reply.data(), reply.size());
    }
    status = 206;
  }
  if (method == "HEAD" && f.headPartial) status = 206;
  const int64_t length = last - first + 1;
  std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n";
  reply += name("Content-Type") + ": application/octet-stream\r\n";
  reply += name("ETag") + ": " + file.etag + "\r\n";
  reply += name("Accept-Ranges") + ": bytes\r\n";
  if (!(method == "HEAD" && f.headNoLength)) reply += name("Content-Length") + ": " + std::to_string(length) + "\r\n";
  if (status == 206 && method == "GET") {
    reply += name("Content-Range") + ": bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
             std::to_string(size) + "\r\n";
  }
  reply += "\r\n";
  served.status = status;
  served.first = first;
  if (!WriteAll(ssl, reply.data(), reply.size())) return false;
  bool ok = true;
  if (method == "GET") {
    int64_t limit = dropAfter >= 0 ? std::min(dropAfter, length) : length;
    int64_t off = 0;
    while (off < limit) {
      // The bandwidth as set now: a change reaches the bodies already on their way.
      int64_t rate;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        rate = faults_.bytesPerSecond;
      }
      const int64_t block = rate > 0 ? std::max<int64_t>(1, rate / 20) : (1 << 20);
      int64_t n = std::min(block, limit - off);
      if (!WriteAll(ssl, bytes.data() + first + off, static_cast<size_t>(n))) {
        ok = false;
        break;
      }
      off += n;
      served.sent = off;
      if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (dropAfter >= 0 && dropAfter < length) ok = false;  // the drop: close mid-body
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(served);
    if (method == "GET" && faults_.replaceAfterGets > 0 && getsSinceFaults_ >= faults_.replaceAfterGets) {
      faults_.replaceAfterGets = 0;
      File& live = files_[path];
      live.bytes = std::make_shared<const std::string>(faults_.replacement);
      live.etag = "\"v" + std::to_string(++version_) + "-" + std::to_string(faults_.replacement.size()) + "\"";
    }
  }
  return ok;
}

}  // namespace simsvc
