#include "sim_codec.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace simsvc {

std::string Rc4(const std::string& key, const std::string& data) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  if (!key.empty()) {
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<uint8_t>(j + s[i] + static_cast<uint8_t>(key[i % key.size()]));
      std::swap(s[i], s[j]);
    }
  }
  std::string out(data.size(), '\0');
  uint8_t i = 0, j = 0;
  for (size_t n = 0; n < data.size(); ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(static_cast<uint8_t>(data[n]) ^ s[static_cast<uint8_t>(s[i] + s[j])]);
  }
  return out;
}

std::string EncodeBody(const std::string& json, const std::string& key) {
  uLongf size = compressBound(json.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(json.data()), json.size());
  packed.resize(size);
  std::string ciphered = Rc4(key, packed);
  std::string out(4 * ((ciphered.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(ciphered.data()), static_cast<int>(ciphered.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool DecodeBody(const std::string& coded, std::string& json, const std::string& key, size_t limit) {
  if (coded.empty() || coded.size() % 4 != 0) return false;
  std::string raw(coded.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&raw[0]),
                          reinterpret_cast<const unsigned char*>(coded.data()), static_cast<int>(coded.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (coded[coded.size() - 1] == '=') ++pad;
  if (coded[coded.size() - 2] == '=') ++pad;
  raw.resize(static_cast<size_t>(n) - pad);  // EVP_DecodeBlock counts the padding as bytes
  std::string packed = Rc4(key, raw);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::string out(limit + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(&packed[0]);
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  bool allUsed = z.avail_in == 0;
  inflateEnd(&z);
  if (r != Z_STREAM_END || !allUsed || produced > limit) return false;
  out.resize(produced);
  json = std::move(out);
  return true;
}

}  // namespace simsvc
