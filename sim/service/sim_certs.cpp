#include "sim_certs.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>

namespace simsvc {
namespace {

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext != nullptr) X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool IsIpText(const std::string& text) {
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// A certificate named commonName, signed by issuer (null: self-signed CA).
void Make(KeyAndCert& out, const std::string& commonName, const KeyAndCert* issuer, bool ca, const std::string& san,
          long notBefore, long notAfter) {
  static std::atomic<long> serial{1000};
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), notAfter);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
  if (ca) {
    AddExtension(out.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(out.cert, issuerCert, NID_subject_alt_name, san);
    AddExtension(out.cert, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(out.cert, issuer != nullptr ? issuer->key : out.key, EVP_sha256());
}

}  // namespace

KeyAndCert::~KeyAndCert() {
  EVP_PKEY_free(key);
  X509_free(cert);
}

TestCa::TestCa() {
  Make(ca_, "Kestrun Service Test CA", nullptr, true, "", -86400, 30L * 86400);
  Make(unknownCa_, "Unknown Test CA", nullptr, true, "", -86400, 30L * 86400);
}

std::unique_ptr<KeyAndCert> TestCa::Issue(const std::string& host, CertKind kind) const {
  auto out = std::make_unique<KeyAndCert>();
  std::string named = kind == CertKind::kWrongName ? "other.invalid" : host;
  std::string san = (IsIpText(named) ? "IP:" : "DNS:") + named;
  if (kind != CertKind::kWrongName && named != "127.0.0.1") san += ",IP:127.0.0.1";
  const KeyAndCert* issuer = kind == CertKind::kUnknownCa ? &unknownCa_ : &ca_;
  long notBefore = kind == CertKind::kExpired ? -3L * 86400 : -3600;
  long notAfter = kind == CertKind::kExpired ? -86400 : 7L * 86400;
  Make(*out, named, issuer, false, san, notBefore, notAfter);
  return out;
}

bool TestCa::WritePem(const std::string& path) const {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  bool ok = PEM_write_X509(file, ca_.cert) == 1;
  return fclose(file) == 0 && ok;
}

}  // namespace simsvc
