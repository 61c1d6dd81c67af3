#include "win32/crypt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "win32/error.h"
#include "win32/paths.h"

namespace {

constexpr char kMagic[4] = {'K', 'D', 'P', '1'};
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
std::mutex g_keyLock;

// The user's key, made on first use; false when it can be neither read nor made.
bool UserKey(unsigned char key[32]) {
  std::lock_guard<std::mutex> lock(g_keyLock);
  std::string folder = win32::MachineRoot() + "/dpapi";
  std::string path = folder + "/user-" + std::to_string(getuid()) + ".key";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, key, 32);
    close(fd);
    return n == 32;
  }
  if (!win32::MakePrivateDirs(folder)) return false;  // the user's keys: no one else lists the folder
  if (RAND_bytes(key, 32) != 1) return false;
  std::string temporary = path + ".new" + std::to_string(getpid());
  fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, key, 32) == 32 && fsync(fd) == 0;
  close(fd);
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  // Another process may have made the key meanwhile: link fails then, and its key is used.
  if (link(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, key, 32);
    close(fd);
    return n == 32;
  }
  unlink(temporary.c_str());
  return true;
}

bool Gcm(bool encrypt, const unsigned char key[32], const unsigned char* nonce, const DATA_BLOB* entropy,
         const unsigned char* in, int inLength, unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) == 1;
  if (ok && entropy != nullptr && entropy->cbData > 0) {
    ok = EVP_CipherUpdate(ctx, nullptr, &n, entropy->pbData, static_cast<int>(entropy->cbData)) == 1;
  }
  if (ok && inLength > 0) ok = EVP_CipherUpdate(ctx, out, &n, in, inLength) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + (inLength > 0 ? n : 0), &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p = malloc(bytes == 0 ? 1 : bytes);
  if (p != nullptr && (flags & LMEM_ZEROINIT) != 0) memset(p, 0, bytes);
  return p;
}

HLOCAL LocalFree(HLOCAL memory) {
  free(memory);
  return nullptr;
}

BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR, DATA_BLOB* entropy, PVOID, PVOID, DWORD, DATA_BLOB* out) {
  unsigned char key[32];
  if (in == nullptr || out == nullptr || !UserKey(key)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t total = sizeof kMagic + kNonce + in->cbData + kTag;
  unsigned char* blob = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, total));
  memcpy(blob, kMagic, sizeof kMagic);
  unsigned char* nonce = blob + sizeof kMagic;
  unsigned char* body = nonce + kNonce;
  bool ok = RAND_bytes(nonce, kNonce) == 1 &&
            Gcm(true, key, nonce, entropy, in->pbData, static_cast<int>(in->cbData), body, body + in->cbData);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    LocalFree(blob);
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  out->pbData = blob;
  out->cbData = static_cast<DWORD>(total);
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID, PVOID, DWORD,
                        DATA_BLOB* out) {
  if (description != nullptr) *description = nullptr;
  unsigned char key[32];
  if (in == nullptr || out == nullptr || in->pbData == nullptr || in->cbData < sizeof kMagic + kNonce + kTag ||
      memcmp(in->pbData, kMagic, sizeof kMagic) != 0) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (!UserKey(key)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const unsigned char* nonce = in->pbData + sizeof kMagic;
  const unsigned char* body = nonce + kNonce;
  size_t length = in->cbData - sizeof kMagic - kNonce - kTag;
  unsigned char tag[kTag];
  memcpy(tag, body + length, kTag);
  unsigned char* plain = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, length));
  bool ok = Gcm(false, key, nonce, entropy, body, static_cast<int>(length), plain, tag);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(plain, length);
    LocalFree(plain);
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  out->pbData = plain;
  out->cbData = static_cast<DWORD>(length);
  return TRUE;
}
