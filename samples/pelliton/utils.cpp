#include "utils.h"

#include <cctype>

namespace {

struct matcher {
  const char* p;
  const char* pe;
  bool ignore_case;

  char low(char c) const {
    return ignore_case ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
  }

  // Matches one text character against the set that starts after '['; moves ps past the set.
  bool match_set(const char*& ps, char tc) const {
    bool negate = false;
    if (ps < pe && *ps == '^') {
      negate = true;
      ++ps;
    }
    bool found = false;
    char lt = low(tc);
    while (ps < pe && *ps != ']') {
      if (*ps == '\\' && ps + 1 < pe) {
        if (ps[1] == tc) found = true;
        ps += 2;
      } else if (pe - ps >= 3 && ps[1] == '-' && ps[2] != ']') {
        char a = low(ps[0]), b = low(ps[2]);
        if (a > b) std::swap(a, b);
        if (lt >= a && lt <= b) found = true;
        ps += 3;
      } else {
        if (low(*ps) == lt) found = true;
        ++ps;
      }
    }
    if (ps < pe) ++ps;  // the closing ']'
    return found != negate;
  }

  bool match(const char* ps, const char* ts, const char* te) const {
    while (ps < pe) {
      char pc = *ps;
      if (pc == '*') {
        while (ps < pe && *ps == '*') ++ps;
        if (ps == pe) return true;
        for (const char* t = ts; t < te; ++t)
          if (match(ps, t, te)) return true;
        return false;
      }
      if (ts == te) return false;
      if (pc == '?') {
        ++ps;
      } else if (pc == '[') {
        ++ps;
        if (!match_set(ps, *ts)) return false;
      } else if (pc == '\\' && pe - ps >= 2) {
        if (low(ps[1]) != low(*ts)) return false;
        ps += 2;
      } else {
        if (low(pc) != low(*ts)) return false;
        ++ps;
      }
      ++ts;
    }
    return ts == te;
  }
};

}  // namespace

bool wildcard_match(const char* pattern, size_t pattern_len, const char* text, size_t text_len, int ignore_case) {
  if (pattern_len == 0) return text_len == 0;
  matcher m{pattern, pattern + pattern_len, ignore_case != 0};
  return m.match(pattern, text, text + text_len);
}

bool parse_ipv4(const std::string& text, uint32_t& host_order) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned octet = 0;
    while (pos < text.size() && pos - start < 3 && std::isdigit(static_cast<unsigned char>(text[pos])))
      octet = octet * 10 + static_cast<unsigned>(text[pos++] - '0');
    if (pos == start || octet > 255) return false;
    value = (value << 8) | octet;
  }
  if (pos != text.size()) return false;
  host_order = value;
  return true;
}

bool parse_ipv4_prefix(const std::string& text, ipv4_prefix& prefix) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  uint32_t network;
  if (!parse_ipv4(text.substr(0, slash), network)) return false;
  std::string len = text.substr(slash + 1);
  if (len.empty() || len.size() > 2) return false;
  unsigned bits = 0;
  for (char c : len) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits > 32) return false;
  prefix.network = network;
  prefix.bits = bits;
  return true;
}
