// Small helpers of the redirect library shared by the rules, the DNS side and the relay links:
// the glob matcher of process and domain patterns, IPv4 prefix parsing, and the SOCKS5 check
// value (whose computation lives in relay_values.h, shared with the acceleration servers).
// All are pure functions, callable from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay_values.h"

// Glob match of the whole text: '*', '?', bracketed sets ("[a-f]", "[^x]", ranges in either
// order, backslash escapes inside), backslash escapes outside sets. With ignore_case, letters are
// compared after tolower (an escaped character inside a set is compared exactly).
// An empty pattern matches only an empty text.
bool wildcard_match(const char* pattern, size_t pattern_len, const char* text, size_t text_len, int ignore_case);
inline bool wildcard_match(const std::string& pattern, const std::string& text) {
  return wildcard_match(pattern.data(), pattern.size(), text.data(), text.size(), 1);
}

// Strict dotted IPv4 text ("a.b.c.d", each 0..255, decimal) to a host-order number.
bool parse_ipv4(const std::string& text, uint32_t& host_order);

// An IPv4 network "a.b.c.d/n" with n from 0 to 32.
struct ipv4_prefix {
  uint32_t network = 0;  // host order
  unsigned bits = 0;     // prefix length; 0 matches every address
  bool contains(uint32_t host_order) const {
    if (bits == 0) return true;
    unsigned shift = 32 - bits;  // 0..31: always defined
    return (host_order >> shift) == (network >> shift);
  }
};
// False for text without '/', an unparsable address, or a length that is not a number 0..32.
bool parse_ipv4_prefix(const std::string& text, ipv4_prefix& prefix);
