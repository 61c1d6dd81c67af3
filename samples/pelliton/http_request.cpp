#include "http_request.h"

#include <cstring>

namespace {

bool is_char(unsigned char c) { return c <= 127; }
bool is_ctl(unsigned char c) { return c <= 31 || c == 127; }
bool is_http_token_special(unsigned char c) {
  return std::strchr("\t \"(),/:;<=>?@[\\]{}", c) != nullptr && c != 0;
}
bool is_token(unsigned char c) { return is_char(c) && !is_ctl(c) && !is_http_token_special(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(unsigned char c) { return is_digit(c) || is_alpha(c); }

bool iequals(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A Content-Length value: an optional '+' and decimal digits, no more than the largest body.
// Negative, empty, non-numeric and overflowing values are refused.
bool read_content_length(const std::string& text, uint32_t& value) {
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > http_request_parser::max_body_length) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// A chunk size: hexadecimal digits only, no more than the largest body.
bool read_chunk_size(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (is_digit(c)) digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    v = v * 16 + digit;
    if (v > http_request_parser::max_body_length) return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

http_request_parser::result_type http_request_parser::parse(http_request& request, const char* first,
                                                            const char* last) {
  while (first != last) {
    result_type r = consume(request, *first++);
    ++m_offset;
    if (r != need_more) return r;
  }
  return need_more;
}

// Called at the carriage return that ends a header line (of the method's own headers only).
bool http_request_parser::header_done(http_request& request) {
  if (request.method != "POST" && request.method != "PUT") return true;
  const auto& [name, value] = request.headers.back();
  if (iequals(name, "Content-Length")) {
    uint32_t length = 0;
    if (!read_content_length(value, length)) {
      m_bad_length = true;
      return true;
    }
    m_remaining = length;
  } else if (iequals(name, "Transfer-Encoding") && iequals(value, "chunked")) {
    m_chunked = true;
  }
  return true;
}

http_request_parser::result_type http_request_parser::consume(http_request& req, char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  const size_t pos = m_offset;
  switch (m_state) {
    case method_start:
      if (!is_token(c)) return malformed;
      req.method.push_back(ch);
      m_state = method;
      return need_more;
    case method:
      if (c == ' ') {
        m_state = target_start;
        return need_more;
      }
      if (!is_token(c)) return malformed;
      req.method.push_back(ch);
      return need_more;
    case target_start:
      if (is_ctl(c)) return malformed;
      req.target.push_back(ch);
      m_state = target;
      return need_more;
    case target:
      if (c == ' ') {
        m_state = version_h;
        return need_more;
      }
      if (c == '\r') {
        req.version_major = 0;
        req.version_minor = 9;
        return complete;
      }
      if (is_ctl(c)) return malformed;
      req.target.push_back(ch);
      return need_more;
    case version_h:
      if (c != 'H') return malformed;
      m_state = version_t1;
      return need_more;
    case version_t1:
      if (c != 'T') return malformed;
      m_state = version_t2;
      return need_more;
    case version_t2:
      if (c != 'T') return malformed;
      m_state = version_p;
      return need_more;
    case version_p:
      if (c != 'P') return malformed;
      m_state = version_slash;
      return need_more;
    case version_slash:
      if (c != '/') return malformed;
      req.version_major = 0;
      req.version_minor = 0;
      m_state = major_start;
      return need_more;
    case major_start:
      if (!is_digit(c)) return malformed;
      req.version_major = c - '0';
      m_state = major;
      return need_more;
    case major:
      if (c == '.') {
        m_state = minor_start;
        return need_more;
      }
      if (!is_digit(c) || req.version_major > 99999) return malformed;  // no overflow
      req.version_major = req.version_major * 10 + (c - '0');
      return need_more;
    case minor_start:
      if (!is_digit(c)) return malformed;
      req.version_minor = c - '0';
      m_state = minor;
      return need_more;
    case minor:
      if (c == '\r') {
        m_state = line_feed_1;
        return need_more;
      }
      if (!is_digit(c) || req.version_minor > 99999) return malformed;
      req.version_minor = req.version_minor * 10 + (c - '0');
      return need_more;
    case line_feed_1:
    case line_feed_2:
      if (c != '\n') return malformed;
      m_state = header_line_start;
      return need_more;
    case header_line_start:
      if (c == '\r') {
        m_state = end_of_headers;
        return need_more;
      }
      if ((c == ' ' || c == '\t') && !req.headers.empty()) {
        m_state = continuation;
        return need_more;
      }
      if (!is_token(c)) return malformed;
      req.headers.emplace_back(std::string(1, ch), std::string());
      m_value_spans.emplace_back(0, 0);
      m_state = header_name;
      return need_more;
    case continuation:
      if (c == '\r') {
        m_state = line_feed_2;
        return need_more;
      }
      if (c == ' ' || c == '\t') return need_more;
      if (is_ctl(c)) return malformed;
      req.headers.back().second.push_back(ch);
      m_value_spans.back().second = pos + 1;
      m_state = header_value;
      return need_more;
    case header_name:
      if (c == ':') {
        m_state = space_after_colon;
        return need_more;
      }
      if (!is_token(c)) return malformed;
      req.headers.back().first.push_back(ch);
      return need_more;
    case space_after_colon:
      if (c != ' ') return malformed;
      m_value_spans.back() = {pos + 1, pos + 1};
      m_state = header_value;
      return need_more;
    case header_value:
      if (c == '\r') {
        if (!header_done(req)) return malformed;
        m_state = line_feed_2;
        return need_more;
      }
      if (is_ctl(c)) return malformed;
      req.headers.back().second.push_back(ch);
      m_value_spans.back().second = pos + 1;
      return need_more;
    case end_of_headers: {
      // The empty line must end in a line feed whatever follows.
      if (c != '\n') return malformed;
      req.keep_alive = req.version_major > 1 || (req.version_major == 1 && req.version_minor == 1);
      for (const auto& [name, value] : req.headers) {
        if (iequals(name, "Connection")) {
          req.keep_alive = iequals(value, "Keep-Alive");
          break;
        }
      }
      if (m_bad_length) return malformed;
      if (m_chunked) {
        m_state = chunk_size;
        return need_more;
      }
      if (m_remaining == 0) return complete;
      m_state = body;
      return need_more;
    }
    case body:
      req.body.push_back(ch);
      return --m_remaining == 0 ? complete : need_more;
    case chunk_size:
      if (is_alnum(c)) {
        if (m_chunk_size.size() >= 16) return malformed;
        m_chunk_size.push_back(ch);
        return need_more;
      }
      if (c == ';') {
        m_state = chunk_extension_name;
        return need_more;
      }
      if (c == '\r') {
        m_state = chunk_size_line_feed;
        return need_more;
      }
      return malformed;
    case chunk_extension_name:
      if (c == '\r') {
        m_state = chunk_size_line_feed;
        return need_more;
      }
      if (c == '=') {
        m_state = chunk_extension_value;
        return need_more;
      }
      return is_alnum(c) || c == ' ' ? need_more : malformed;
    case chunk_extension_value:
      if (c == '\r') {
        m_state = chunk_size_line_feed;
        return need_more;
      }
      return is_alnum(c) || c == ' ' ? need_more : malformed;
    case chunk_size_line_feed:
      if (c != '\n') return malformed;
      if (!read_chunk_size(m_chunk_size, m_chunk_length)) return malformed;
      m_chunk_size.clear();
      m_state = m_chunk_length != 0 ? chunk_data : after_last_chunk;
      return need_more;
    case chunk_data:
      req.body.push_back(ch);
      if (--m_chunk_length == 0) m_state = chunk_data_cr;
      return need_more;
    case chunk_data_cr:
      if (c != '\r') return malformed;
      m_state = chunk_data_lf;
      return need_more;
    case chunk_data_lf:
      if (c != '\n') return malformed;
      m_state = chunk_size;
      return need_more;
    case after_last_chunk:
      if (c == '\r') {
        m_state = final_line_feed;
        return need_more;
      }
      if (is_alpha(c)) {
        m_state = trailer_name;
        return need_more;
      }
      return malformed;
    case final_line_feed:
      return c == '\n' ? complete : malformed;
    case trailer_name:
      if (c == ':') {
        m_state = trailer_value;
        return need_more;
      }
      return is_alnum(c) ? need_more : malformed;
    case trailer_value:
      if (c == '\r') {
        m_state = trailer_line_feed;
        return need_more;
      }
      return is_alnum(c) || c == ' ' ? need_more : malformed;
    case trailer_line_feed:
      if (c != '\n') return malformed;
      m_state = after_last_chunk;
      return need_more;
  }
  return malformed;
}

std::string http_request_to_string(const http_request& request) {
  std::string out = request.method + " " + request.target + " HTTP/" + std::to_string(request.version_major) +
                    "." + std::to_string(request.version_minor) + "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out.append(request.body.begin(), request.body.end());
  return out;
}

bool http_rewrite_host(const char* data, size_t length, const std::string& domain, std::string& out) {
  if (data == nullptr || length == 0) return false;
  http_request request;
  http_request_parser parser;
  if (parser.parse(request, data, data + length) != http_request_parser::complete) return false;
  if (parser.consumed() != length) return false;  // pipelined or trailing bytes: leave the block alone
  std::string result;
  result.reserve(length + domain.size());
  size_t copied = 0;
  for (size_t i = 0; i < request.headers.size(); ++i) {
    if (!iequals(request.headers[i].first, "host")) continue;
    auto [first, last] = parser.value_span(i);
    result.append(data + copied, first - copied);
    result += domain;
    copied = last;
  }
  result.append(data + copied, length - copied);
  out = std::move(result);
  return true;
}
