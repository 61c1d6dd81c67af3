#include "raw_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace simsvc {

RawFrontEnd::RawFrontEnd(const TestCa& ca, const std::string& host, CertKind kind) {
  identity_ = ca.Issue(host, kind);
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

RawFrontEnd::~RawFrontEnd() {
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
  }
  released_.notify_all();
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
  for (std::thread& t : workers_) t.join();
  SSL_CTX_free(ctx_);
}

void RawFrontEnd::Play(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reply));
}

void RawFrontEnd::SetDefault(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(reply);
}

void RawFrontEnd::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
  }
  released_.notify_all();
}

std::string RawFrontEnd::HttpReply(int status, const std::string& body, const std::string& contentType) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> RawFrontEnd::RawRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> RawFrontEnd::HeaderLines(const std::string& raw) {
  std::vector<std::string> lines;
  size_t end = raw.find("\r\n\r\n");
  size_t pos = raw.find("\r\n");
  while (pos != std::string::npos && pos < end) {
    size_t next = raw.find("\r\n", pos + 2);
    lines.push_back(raw.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return lines;
}

std::string RawFrontEnd::BodyOf(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

void RawFrontEnd::Serve() {
  while (!stop_) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    connections_++;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void RawFrontEnd::Handle(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[8192];
    size_t want = std::string::npos;
    while (true) {
      size_t head = request.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        size_t length = 0;
        std::string lower;
        for (char c : request.substr(0, head)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
        want = head + 4 + length;
      }
      if (want != std::string::npos && request.size() >= want) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // A client that refuses our certificate after the handshake completes (libcurl checks the
    // host name only then) closes without a byte: that is no request.
    if (request.empty()) {
      SSL_free(ssl);
      close(fd);
      return;
    }
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      } else {
        reply = default_;
      }
    }
    if (reply.kind == Reply::Kind::kBlackHole) {
      std::unique_lock<std::mutex> lock(mutex_);
      uint64_t seen = releases_;
      released_.wait(lock, [&] { return stop_ || releases_ != seen; });
    } else if (reply.kind == Reply::Kind::kBytes) {
      SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace simsvc
