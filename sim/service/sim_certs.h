// The stand-in service's certificates: a test CA made at start with the OpenSSL API, and
// server certificates it signs for a host name (SANs: the name and 127.0.0.1), plus the three
// bad kinds the client must refuse.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace simsvc {

enum class CertKind {
  kGood,       // signed by the test CA, names the host
  kUnknownCa,  // signed by a CA the client was not given
  kWrongName,  // signed by the test CA, names another host
  kExpired,    // signed by the test CA, names the host, validity ended yesterday
};

struct KeyAndCert {
  KeyAndCert() = default;
  KeyAndCert(const KeyAndCert&) = delete;
  KeyAndCert& operator=(const KeyAndCert&) = delete;
  ~KeyAndCert();
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

class TestCa {
 public:
  TestCa();  // makes the trusted CA and a second, unknown one
  // A server certificate for host (a DNS name, or an IP address text).
  std::unique_ptr<KeyAndCert> Issue(const std::string& host, CertKind kind) const;
  // Writes the trusted CA as PEM; true on success.
  bool WritePem(const std::string& path) const;
  const KeyAndCert& Ca() const { return ca_; }

 private:
  KeyAndCert ca_;
  KeyAndCert unknownCa_;
};

}  // namespace simsvc
