// TLS over a pool link: the context, a link's state over two memory BIOs, the handshake
// records, and encryption on the way out and in.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <winsock2.h>

#include "ustd/logger.h"
#include "ustd/tcp_pool_impl.h"

namespace ustd {
namespace net {
namespace iocp {
namespace tcp {

// TLS of one link over two memory BIOs. The SSL object is used from the sending thread and from
// completions, so every use takes `lock`.
struct ssl_state {
  std::mutex lock;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // bytes from the socket
  BIO* out = nullptr;  // bytes for the socket
  bool name_checked = false;  // a connecting side was given a host name to check
  ~ssl_state() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }
};

namespace {

std::shared_ptr<ssl_state> new_ssl_state(SSL_CTX* ctx) {
  auto s = std::make_shared<ssl_state>();
  s->ssl = SSL_new(ctx);
  if (!s->ssl) return nullptr;
  s->in = BIO_new(BIO_s_mem());
  s->out = BIO_new(BIO_s_mem());
  if (!s->in || !s->out) {
    if (s->in) BIO_free(s->in);
    if (s->out) BIO_free(s->out);
    return nullptr;
  }
  SSL_set_bio(s->ssl, s->in, s->out);
  return s;
}

}  // namespace

void TcpPool::Impl::tls_init() {
  ssl_ctx = SSL_CTX_new(TLS_method());
}

void TcpPool::Impl::tls_free() {
  if (ssl_ctx) SSL_CTX_free(ssl_ctx);
  ssl_ctx = nullptr;
}

std::shared_ptr<ssl_state> TcpPool::Impl::tls_accepted_state() {
  return new_ssl_state(ssl_ctx);
}

bool TcpPool::Impl::tls_handshake_done(const tcp_linker& link) {
  std::lock_guard<std::mutex> guard(link.ssl->lock);
  return SSL_is_init_finished(link.ssl->ssl);
}

bool TcpPool::Impl::tls_start(const tcp_linker& link, uint32_t listener_id) {
  {
    std::lock_guard<std::mutex> guard(link.ssl->lock);
    if (listener_id == 0)
      SSL_set_connect_state(link.ssl->ssl);
    else
      SSL_set_accept_state(link.ssl->ssl);
  }
  return ssl_hand_step(link, listener_id);
}

bool TcpPool::Impl::tls_seal(send_queue& q, const tcp_linker& link, const char* data, int len,
                             bool& failed) {
  std::lock_guard<std::mutex> guard(link.ssl->lock);
  int w = SSL_write(link.ssl->ssl, data, len);
  if (SSL_get_error(link.ssl->ssl, w) != SSL_ERROR_NONE) return false;
  char chunk[16384];
  int n;
  while ((n = BIO_read(link.ssl->out, chunk, sizeof(chunk))) > 0) {
    append_bytes(q, link, chunk, static_cast<size_t>(n), failed);
    if (failed) break;
  }
  return true;
}

bool TcpPool::Impl::tls_open(const tcp_linker& link, const char* data, uint32_t bytes,
                             std::vector<char>& plain) {
  std::lock_guard<std::mutex> guard(link.ssl->lock);
  int w = BIO_write(link.ssl->in, data, static_cast<int>(bytes));
  if (w != static_cast<int>(bytes) && !BIO_should_retry(link.ssl->in)) return false;
  char chunk[16384];
  for (;;) {
    int n = SSL_read(link.ssl->ssl, chunk, sizeof(chunk));
    if (n <= 0) {
      int e = SSL_get_error(link.ssl->ssl, n);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    plain.insert(plain.end(), chunk, chunk + n);
  }
}

bool TcpPool::Impl::tls_peer_verified(const tcp_linker& link) {
  long verify;
  bool have_cert;
  {
    std::lock_guard<std::mutex> guard(link.ssl->lock);
    verify = SSL_get_verify_result(link.ssl->ssl);
    X509* cert = SSL_get1_peer_certificate(link.ssl->ssl);
    have_cert = cert != nullptr;
    if (cert) X509_free(cert);
  }
  if (!link.ssl->name_checked) {
    // A chain that verifies says nothing about whom it was issued to: without a name to
    // check, the peer is not verified at all.
    iocp_log(LOG_LEVEL_WARNING, link.id, "%s, no host name to verify the peer against",
             "ustd::net::iocp::tcp::TcpPool::do_connected_link");
    return false;
  }
  if (verify != X509_V_OK || !have_cert) {
    iocp_log(LOG_LEVEL_WARNING, link.id, "%s, SSL_get_verify_result false reason: %s",
             "ustd::net::iocp::tcp::TcpPool::do_connected_link",
             have_cert ? X509_verify_cert_error_string(verify) : "no peer certificate");
    return false;
  }
  return true;
}

bool TcpPool::Impl::ssl_hand_step(const tcp_linker& link, uint32_t listener_id) {
  bool finished = false;
  bool failed = false;
  for (;;) {
    HandSendOverlapped* s = hand_send_cache.take();
    if (!s) return false;
    int n;
    {
      std::lock_guard<std::mutex> guard(link.ssl->lock);
      int rc = SSL_do_handshake(link.ssl->ssl);
      if (rc <= 0) {
        int e = SSL_get_error(link.ssl->ssl, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      }
      n = BIO_read(link.ssl->out, s->data, kHandBlock);
      finished = SSL_is_init_finished(link.ssl->ssl);
    }
    if (n <= 0) {
      hand_send_cache.release(s);
      break;
    }
    memset(&s->ov, 0, sizeof(s->ov));
    s->action = kHandSend;
    s->socket = link.socket->number();
    s->id = link.id;
    s->length = static_cast<uint32_t>(n);
    s->accepted_side = listener_id != 0;
    DWORD err = 0;
    bool known = link.socket->use([&](SOCKET socket) {
      WSABUF buf{s->length, s->data};
      if (WSASend(socket, &buf, 1, nullptr, 0, &s->ov, nullptr) != 0) {
        err = static_cast<DWORD>(WSAGetLastError());
        if (err == WSA_IO_PENDING) err = 0;
      } else {
        finished_at_once(s);
      }
    });
    if (!known) err = WSAENOTSOCK;
    if (err != 0) {
      hand_send_cache.release(s);
      return false;
    }
    // Output larger than one record: loop for the rest.
  }
  if (failed) return false;
  if (finished) {
    if (listener_id == 0)
      do_connected_link(link);
    else
      do_accepted_link(link, listener_id);
    return true;
  }
  HandRecvOverlapped* r = hand_recv_cache.take();
  if (!r) return false;
  memset(&r->ov, 0, sizeof(r->ov));
  r->action = kHandRecv;
  r->socket = link.socket->number();
  r->id = link.id;
  r->listener_id = listener_id;
  WSABUF buf{kHandBlock, r->data};
  DWORD flags = 0;
  DWORD err = 0;
  bool known = link.socket->use([&](SOCKET socket) {
    if (WSARecv(socket, &buf, 1, nullptr, &flags, &r->ov, nullptr) != 0) {
      err = static_cast<DWORD>(WSAGetLastError());
      if (err == WSA_IO_PENDING) err = 0;
    } else {
      finished_at_once(r);
    }
  });
  if (!known) err = WSAENOTSOCK;
  if (err != 0) {
    hand_recv_cache.release(r);
    return false;
  }
  return true;
}

void TcpPool::Impl::on_hand_error(const tcp_linker& link, DWORD error, RecordHead* r,
                                  bool connecting, const char* name) {
  if (error != 0) iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u", name, error);
  if (connecting) call_connect(link, 2);
  release_record(r);
  close_link(link);
}

void TcpPool::Impl::on_hand_recv(const tcp_linker& link, HandRecvOverlapped* r, uint32_t bytes) {
  uint32_t listener_id = r->listener_id;
  bool ok;
  {
    std::lock_guard<std::mutex> guard(link.ssl->lock);
    int w = BIO_write(link.ssl->in, r->data, static_cast<int>(bytes));
    ok = w == static_cast<int>(bytes) || BIO_should_retry(link.ssl->in);
  }
  hand_recv_cache.release(r);
  if (!ok || !ssl_hand_step(link, listener_id)) {
    if (listener_id == 0) call_connect(link, 2);
    close_link(link);
  }
}

bool TcpPool::enable_tls(uint32_t id, const std::string& host_name) {
  // A link that will listen only needs the flag; its accepted links get the state.
  if (!m->ssl_ctx || !m->links.with(id, [](tcp_linker& link) { link.tls_listener = true; })) return false;
  // The system trust store is read when the first TLS link is made, not at every engine start
  // (and not under the link's shard lock: the files take a while).
  std::call_once(m->verify_paths_once, [this] { SSL_CTX_set_default_verify_paths(m->ssl_ctx); });
  auto state = new_ssl_state(m->ssl_ctx);
  if (!state) return false;
  // The connecting side checks the peer: the chain against the trust store and the CA file,
  // and the name. The result is read when the handshake ends (on_connect 3 on a mismatch).
  SSL_set_verify(state->ssl, SSL_VERIFY_NONE, nullptr);
  if (!host_name.empty()) {
    SSL_set_tlsext_host_name(state->ssl, host_name.c_str());
    if (SSL_set1_host(state->ssl, host_name.c_str()) != 1) return false;
    state->name_checked = true;
  }
  return m->links.with(id, [&](tcp_linker& link) { link.ssl = state; });
}

bool TcpPool::set_tls_ca_file(const std::string& path) {
  return m->ssl_ctx && SSL_CTX_load_verify_locations(m->ssl_ctx, path.c_str(), nullptr) == 1;
}

bool TcpPool::set_tls_certificate(const std::string& cert_file, const std::string& key_file) {
  return m->ssl_ctx && SSL_CTX_use_certificate_chain_file(m->ssl_ctx, cert_file.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(m->ssl_ctx, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
}

}  // namespace tcp
}  // namespace iocp
}  // namespace net
}  // namespace ustd
