// The service API body codec: zlib, RC4 under the codec key, Base64 on one line.
//
// RC4 lives only in OpenSSL 3's legacy provider. It is loaded into a private library context
// once, so the default context that libcurl's TLS uses stays as it is. Without the provider
// both directions fail (one ERROR line in "log\Logic.log").
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <mutex>
#include <vector>

#include "base/logger.h"
#include "datacenter/cprotohelper.h"

namespace {

constexpr size_t kMaxInflated = 51200;

std::mutex g_keyLock;
std::string g_codecKey = "zvq";

std::once_flag g_cipherOnce;
OSSL_LIB_CTX* g_cipherContext = nullptr;  // lives as long as the cipher
EVP_CIPHER* g_rc4 = nullptr;

EVP_CIPHER* Rc4Cipher() {
  std::call_once(g_cipherOnce, [] {
    g_cipherContext = OSSL_LIB_CTX_new();
    if (g_cipherContext != nullptr && OSSL_PROVIDER_load(g_cipherContext, "legacy") != nullptr) {
      g_rc4 = EVP_CIPHER_fetch(g_cipherContext, "RC4", nullptr);
    }
    if (g_rc4 == nullptr) {
      OSSL_LIB_CTX_free(g_cipherContext);
      g_cipherContext = nullptr;
      KLOG_ERROR(L"log\\Logic.log") << L"CProtoHelper  RC4 not available: the OpenSSL legacy provider did not load";
    }
  });
  return g_rc4;
}

// RC4 of data under key; false when the cipher is missing.
bool Rc4(const std::string& key, const std::string& data, std::string& out) {
  EVP_CIPHER* cipher = Rc4Cipher();
  if (cipher == nullptr || key.empty()) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // The key length goes in before the key: RC4's default is 16 bytes, and a shorter key
  // would otherwise be over-read.
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, nullptr) == 1;
  std::string result(data.size(), '\0');
  int length = 0;
  if (ok && !data.empty()) {
    ok = EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&result[0]), &length,
                           reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
         static_cast<size_t>(length) == data.size();
  }
  EVP_CIPHER_CTX_free(ctx);
  if (ok) out = std::move(result);
  return ok;
}

}  // namespace

void CProtoHelper::SetCodecKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_keyLock);
  g_codecKey = key;
}

std::string CProtoHelper::GetCodecKey() {
  std::lock_guard<std::mutex> lock(g_keyLock);
  return g_codecKey;
}

bool CProtoHelper::Rc4Crypt(const std::string& key, const std::string& data, std::string& out) {
  return Rc4(key, data, out);
}

bool CProtoHelper::EncodeBody(const std::string& json, std::string& out) {
  uLong bound = compressBound(json.size());
  if (bound == 0) return false;
  std::string packed(bound, '\0');
  uLongf packedSize = bound;
  if (compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(json.data()),
               json.size()) != Z_OK) {
    return false;
  }
  packed.resize(packedSize);
  std::string ciphered;
  if (!Rc4(GetCodecKey(), packed, ciphered)) return false;
  return Base64Encode(ciphered, out);
}

bool CProtoHelper::DecodeBody(const std::string& coded, std::string& out) {
  std::string raw;
  if (!Base64Decode(coded, raw) || raw.empty()) return false;
  std::string packed;
  if (!Rc4(GetCodecKey(), raw, packed)) return false;
  // Only a stream that inflates to its end is a reply: a cut or altered one is refused.
  std::vector<Bytef> buffer(kMaxInflated);
  uLongf size = kMaxInflated;
  if (uncompress(buffer.data(), &size, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK) {
    return false;
  }
  out.assign(reinterpret_cast<const char*>(buffer.data()), size);
  return true;
}

bool CProtoHelper::Base64Encode(const std::string& bytes, std::string& out) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  out = std::move(text);
  return true;
}

bool CProtoHelper::Base64Decode(const std::string& text, std::string& out) {
  // The decoded length is the true one: padding is taken off, genuine zero bytes stay.
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t pad = (text[text.size() - 1] == '=' ? 1 : 0) + (text[text.size() - 2] == '=' ? 1 : 0);
  bytes.resize(static_cast<size_t>(n) - pad);
  out = std::move(bytes);
  return true;
}
