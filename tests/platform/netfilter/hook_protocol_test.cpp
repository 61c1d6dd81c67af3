// The keyed digest with which the filter announces a bare datagram to a hooked program
// (nf_hook_protocol.h): SipHash-2-4 as its authors publish it (their test key and messages), the
// same whatever pieces it is fed in, and another value for any other byte, length or secret.
#include "nf_hook_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using nfapi::hook::bare_digest;
using nfapi::hook::siphash24;

constexpr uint64_t kK0 = 0x0706050403020100ULL, kK1 = 0x0f0e0d0c0b0a0908ULL;  // bytes 0..15

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

TEST(HookProtocol, TheDigestIsSipHash24) {
  struct row {
    size_t length;  // of the message 00 01 02 ...
    uint64_t hash;
  };
  const row rows[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL},
      {63, 0x958a324ceb064572ULL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.length);
    std::vector<uint8_t> m = counting(r.length);
    siphash24 whole(kK0, kK1);
    whole.add(m.data(), m.size());
    EXPECT_EQ(whole.value(), r.hash);
    // Fed in pieces of every size, the words split anywhere.
    for (size_t piece = 1; piece <= 9; ++piece) {
      siphash24 h(kK0, kK1);
      for (size_t at = 0; at < m.size(); at += piece) h.add(m.data() + at, std::min(piece, m.size() - at));
      EXPECT_EQ(h.value(), r.hash) << "pieces of " << piece;
    }
  }
}

TEST(HookProtocol, ABareDatagramsDigestChangesWithEveryByteTheLengthAndTheSecret) {
  std::vector<uint8_t> d = counting(65500);
  const uint64_t secret = 0x1234567890abcdefULL;
  const uint64_t digest = bare_digest(secret, d.data(), d.size());
  EXPECT_EQ(bare_digest(secret, d.data(), d.size()), digest);
  EXPECT_NE(bare_digest(secret + 1, d.data(), d.size()), digest);
  EXPECT_NE(bare_digest(secret, d.data(), d.size() - 1), digest);
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{40}, size_t{32767}, d.size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> changed = d;
    changed[at] ^= 1;
    EXPECT_NE(bare_digest(secret, changed.data(), changed.size()), digest);
  }
}

}  // namespace
