// The contents of an n-byte test datagram, shared by the hook's tests and hook_probe: each byte
// depends on the length and its offset, so a datagram cut, shifted or mixed with another of
// another length does not compare equal.
#pragma once
#include <cstddef>
#include <string>

namespace hook_test {

inline std::string datagram_pattern(size_t n) {
  std::string d(n, '\0');
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 131 + n * 7 + i / 251) & 0xFF);
  return d;
}

}  // namespace hook_test
