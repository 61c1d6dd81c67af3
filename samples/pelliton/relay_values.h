// Values of the relay protocol that must be the same in the redirect library and in every
// acceleration server it talks to: the byte mask of the relayed stream and of the CONNECT and
// ASSOCIATE replies, the request check byte (reserved byte of CONNECT and ASSOCIATE) and the
// check byte of an association's conn_id.
//
// Header-only on purpose: the acceleration server stand-in includes it without linking any of
// the library. The mask is process-wide; tests change it with set_relay_mask (mask 0 makes the
// stream plain SOCKS5, so a standard SOCKS5 server can be the peer).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Non-zero so that a missing or doubled mask shows up as corrupted bytes.
inline constexpr uint8_t kDefaultRelayMask = 0x5A;

namespace relay_detail {
inline std::atomic<uint8_t>& mask_slot() {
  static std::atomic<uint8_t> mask{kDefaultRelayMask};
  return mask;
}
}  // namespace relay_detail

// The current relay byte mask (thread-safe).
inline uint8_t relay_mask() { return relay_detail::mask_slot().load(std::memory_order_relaxed); }
// Changes the mask for the whole process; meant for tests and the stand-in server's options.
inline void set_relay_mask(uint8_t mask) { relay_detail::mask_slot().store(mask, std::memory_order_relaxed); }

// XORs every byte with the mask, in place; masking and unmasking are the same operation.
inline void relay_mask_bytes(void* data, size_t len, uint8_t mask) {
  if (mask == 0) return;
  auto* p = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) p[i] ^= mask;
}
inline void relay_mask_bytes(void* data, size_t len) { relay_mask_bytes(data, len, relay_mask()); }

// Request check byte for a SOCKS5 password: 0 unless the password has exactly 16 characters;
// otherwise the 16 digits folded into one byte (each digit weighted by its position, then
// scrambled with a constant). Null or empty gives 0.
inline uint8_t calc_socks_check_byte(const char* password) {
  if (password == nullptr || std::strlen(password) != 16) return 0;
  unsigned sum = 0;
  for (unsigned i = 0; i < 16; ++i) {
    unsigned digit = static_cast<uint8_t>(password[i] - '0');
    sum += digit * (i + 1) + (digit << (i % 4));
  }
  return static_cast<uint8_t>((sum & 0xFF) ^ 0xA5);
}

// Check byte of an association id, computed from its four bytes as they stand on the wire
// (the id is kept byte for byte as the ASSOCIATE reply gave it).
inline uint8_t calc_connid_check_byte(uint32_t conn_id) {
  uint8_t b[4];
  std::memcpy(b, &conn_id, 4);
  return static_cast<uint8_t>((b[0] ^ b[1] ^ b[2] ^ b[3] ^ 0x3C) + b[0]);
}
