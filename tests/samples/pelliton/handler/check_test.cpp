// The start-up reachability check through the relay engine, and the local web-proxy probes.
#include "handler_fixture.h"

#include <openssl/ssl.h>

#include "check.h"
#include "dns_server.h"
#include "sim_certs.h"

using namespace fixture;

namespace {

class Check : public library {
 protected:
  bool start_with(const std::string& endpoints) {
    if (!proxy_init_ex(false)) return false;
    log_instance().output_bits = 0;
    std::string d = document();
    d.replace(d.find("\"check_domain\":[]"), 17, "\"check_domain\":" + endpoints);
    set_proxy_cfg(d.data(), static_cast<int>(d.size()));
    fresh_token("player", "1234567890123456");
    return start_proxy();
  }
};

TEST_F(Check, AllEndpointsConnect) {
  ASSERT_TRUE(start_with(R"([{"ip":"198.51.100.7","port":7000},{"ip":"198.51.100.8","port":7000}])"));
  EXPECT_TRUE(check_domain(10));
  EXPECT_TRUE(check_domain(0));  // consumed: the stored result
  EXPECT_EQ(server_connects("198.51.100.7:7000"), 1);
  EXPECT_EQ(server_connects("198.51.100.8:7000"), 1);
}

TEST_F(Check, SecondRefusedThirdNeverContacted) {
  ASSERT_TRUE(start_with(
      R"([{"ip":"198.51.100.7","port":7000},{"ip":"198.51.100.99","port":1},{"ip":"198.51.100.8","port":7000}])"));
  EXPECT_FALSE(check_domain(10));
  EXPECT_EQ(server_connects("198.51.100.7:7000"), 1);
  EXPECT_EQ(server_connects("198.51.100.99:1"), 1);
  EXPECT_EQ(server_connects("198.51.100.8:7000"), 0);
  stop_proxy();
  EXPECT_FALSE(check_domain(0));
}

TEST_F(Check, EmptyListIsTrueAtOnce) {
  ASSERT_TRUE(start_with("[]"));
  EXPECT_TRUE(check_domain(5));  // the worker fulfils it without contacting anything
  EXPECT_EQ(srv_->transcripts().size(), 1u);  // only the association of the configuration
}

TEST_F(Check, SilentServerFailsAfterTheHandshakeWait) {
  srv_->stop();
  accel_sim::options o = srv_->opts();
  o.port = 0;
  o.shape = accel_sim::reply_shape::silent;
  srv_ = std::make_unique<accel_sim::accel_server>(o);
  ASSERT_TRUE(srv_->start());
  settings().check_wait_ms = 100;
  ASSERT_TRUE(start_with(R"([{"ip":"198.51.100.7","port":7000}])"));
  EXPECT_FALSE(check_domain(10));
  settings().check_wait_ms = 3000;
}

TEST_F(Check, CheckDomainZeroWhileRunningIsFalse) {
  srv_->stop();
  accel_sim::options o = srv_->opts();
  o.port = 0;
  o.shape = accel_sim::reply_shape::silent;
  srv_ = std::make_unique<accel_sim::accel_server>(o);
  ASSERT_TRUE(srv_->start());
  settings().check_wait_ms = 500;
  ASSERT_TRUE(start_with(R"([{"ip":"198.51.100.7","port":7000}])"));
  EXPECT_FALSE(check_domain(0));  // not finished yet: false, the result stays for later
  EXPECT_FALSE(check_domain(10));
  settings().check_wait_ms = 3000;
}

// A loopback HTTP server answering every request with one status; it keeps the Host headers.
struct http_status_server {
  int fd = -1;
  uint16_t port = 0;
  std::thread t;
  std::vector<std::string> hosts;
  void start(int status) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    t = std::thread([this, status] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t h = req.find("\r\nHost:");
      if (h != std::string::npos) hosts.push_back(req.substr(h + 7, req.find("\r\n", h + 2) - h - 7));
      std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~http_status_server() {
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
  }
};

// The same over TLS with a certificate of the test CA for 127.0.0.1 (the probe trusts nothing
// but the status: loopback only).
struct https_status_server {
  simsvc::TestCa ca;
  std::unique_ptr<simsvc::KeyAndCert> identity = ca.Issue("127.0.0.1", simsvc::CertKind::kGood);
  SSL_CTX* ctx = nullptr;
  int fd = -1;
  uint16_t port = 0;
  std::thread t;
  std::vector<std::string> hosts;
  void start(int status) {
    ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, identity->cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, identity->key), 1);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    t = std::thread([this, status] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        size_t h = req.find("\r\nHost:");
        if (h != std::string::npos) hosts.push_back(req.substr(h + 7, req.find("\r\n", h + 2) - h - 7));
        std::string reply =
            "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    });
  }
  ~https_status_server() {
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
    if (ctx) SSL_CTX_free(ctx);
  }
};

TEST(Probes, HttpsStatusTable) {
  struct row {
    int status;
    bool reachable;
  } rows[] = {{200, true}, {404, true}, {400, true}, {500, false}};
  for (const auto& r : rows) {
    https_status_server s;
    ASSERT_NO_FATAL_FAILURE(s.start(r.status));
    EXPECT_EQ(probe_local_https(s.port, "cdn.game-content.example", 5), r.reachable) << r.status;
    s.t.join();
    ASSERT_EQ(s.hosts.size(), 1u) << r.status;
    EXPECT_EQ(s.hosts[0], "cdn.game-content.example");
  }
}

TEST(Probes, HttpStatusTable) {
  struct row {
    int status;
    bool reachable;
  } rows[] = {{200, true}, {404, true}, {400, true}, {500, false}, {302, false}};
  for (const auto& r : rows) {
    http_status_server s;
    s.start(r.status);
    EXPECT_EQ(probe_local_http(s.port, "res.game-content.example", 5), r.reachable) << r.status;
    s.t.join();
    ASSERT_EQ(s.hosts.size(), 1u);
    EXPECT_EQ(s.hosts[0], "res.game-content.example");
  }
  // Refused: nobody listens on the port any more.
  uint16_t closed;
  {
    http_status_server s;
    s.start(200);
    closed = s.port;
    ::shutdown(s.fd, SHUT_RDWR);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s.port);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(c);
  }
  EXPECT_FALSE(probe_local_http(closed, "res.game-content.example", 5));
  EXPECT_FALSE(probe_local_https(closed, "cdn.game-content.example", 5));
}

// set_nginx_statu keeps a web-proxy port only when its probe answers; off forgets the domains.
TEST_F(Check, NginxPortsFollowTheirProbes) {
  struct row {
    int status;
    uint16_t kept;  // 0: the port is dropped
  } rows[] = {{200, 1}, {404, 1}, {500, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    http_status_server s;
    s.start(r.status);
    settings_row w;
    w.http_port = s.port;
    ASSERT_TRUE(start(w));
    auto dns = config_mgr::instance().get_dns_server();
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->config().http_port, s.port);
    set_nginx_statu(true);
    s.t.join();
    EXPECT_EQ(dns->config().http_port, r.kept ? s.port : 0);
    EXPECT_EQ(dns->config().https_port, 0);
    ASSERT_EQ(s.hosts.size(), 1u);
    EXPECT_EQ(s.hosts[0], settings().http_probe_host);
    set_nginx_statu(false);
    EXPECT_TRUE(dns->config().nginx_domain.empty());
    stop_proxy();
  }
}

}  // namespace
