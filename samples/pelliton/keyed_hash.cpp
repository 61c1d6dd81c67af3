#include "keyed_hash.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace {

struct sip_key {
  uint64_t k0 = 0, k1 = 0;
};

sip_key make_key() {
  sip_key key;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
  } else {
    // OpenSSL's generator could not be seeded: the OS source directly.
    std::random_device os;
    key.k0 = static_cast<uint64_t>(os()) << 32 | os();
    key.k1 = static_cast<uint64_t>(os()) << 32 | os();
  }
  return key;
}

const sip_key& process_key() {
  static const sip_key key = make_key();
  return key;
}

inline uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }

struct sip_state {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint64_t keyed_hash_bytes(const void* data, size_t length) noexcept {
  const sip_key& key = process_key();
  sip_state s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
              key.k1 ^ 0x7465646279746573ull};
  const auto* p = static_cast<const unsigned char*>(data);
  const size_t whole = length & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  uint64_t last = static_cast<uint64_t>(length) << 56;
  for (size_t i = whole; i < length; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();  // three finalization rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
