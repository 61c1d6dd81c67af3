// http_request, http_request_parser: the plain-HTTP request reader behind the Host rewrite on
// direct links. A game's connection to port 80 of an address resolved from a redirected domain
// goes straight to that address, and the requests it carries must name the redirect domain in
// their Host header.
//
//   std::string out;
//   if (http_rewrite_host(data, length, "new.example.com", out)) send(out); else send(data, length);
//
// The rewrite changes only the bytes of the Host values inside the original block and leaves
// everything else as the game wrote it (request line, other headers, chunked bodies). A block
// that is not exactly one complete request (split over reads, pipelined, malformed) is left
// alone: it is forwarded unchanged.
//
// Thread-safety: plain values and functions; a parser belongs to one parse on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct http_request {
  std::string method;
  std::string target;  // as written on the request line
  int32_t version_major = 0;
  int32_t version_minor = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order, duplicates kept
  std::vector<char> body;  // message body, chunked coding removed
  bool keep_alive = false;
};

class http_request_parser {
 public:
  enum result_type { complete, need_more, malformed };

  // Consumes bytes from [first, last) one at a time until the request is complete, malformed, or
  // the bytes run out (need_more; call again with the next bytes). consumed() tells how far it got.
  result_type parse(http_request& request, const char* first, const char* last);

  // Bytes consumed over all calls.
  size_t consumed() const { return m_offset; }
  // Where the value of header i lies in the consumed bytes: [first, second). For a folded value
  // the range spans its continuation lines.
  std::pair<size_t, size_t> value_span(size_t header) const { return m_value_spans.at(header); }

  // Largest body length accepted, from Content-Length or from one chunk size.
  static constexpr uint32_t max_body_length = 2147483647u;

 private:
  enum state {
    method_start,
    method,
    target_start,
    target,
    version_h,
    version_t1,
    version_t2,
    version_p,
    version_slash,
    major_start,
    major,
    minor_start,
    minor,
    line_feed_1,
    header_line_start,
    continuation,
    header_name,
    space_after_colon,
    header_value,
    line_feed_2,
    end_of_headers,
    body,
    chunk_size,
    chunk_extension_name,
    chunk_extension_value,
    chunk_size_line_feed,
    chunk_data,
    chunk_data_cr,
    chunk_data_lf,
    after_last_chunk,
    final_line_feed,
    trailer_name,
    trailer_value,
    trailer_line_feed,
  };

  result_type consume(http_request& request, char c);
  bool header_done(http_request& request);

  state m_state = method_start;
  uint32_t m_remaining = 0;
  std::string m_chunk_size;
  int32_t m_chunk_length = 0;
  bool m_chunked = false;
  bool m_bad_length = false;  // a Content-Length that is not a plain non-negative number
  size_t m_offset = 0;
  std::vector<std::pair<size_t, size_t>> m_value_spans;
};

// The request written back: request line, headers in order, empty line, the body as collected.
std::string http_request_to_string(const http_request& request);

// When [data, data + length) is exactly one complete request, writes it to `out` with the value of
// every header named Host (any letter case) replaced by `domain`, and returns true. Otherwise
// returns false and leaves `out` alone.
bool http_rewrite_host(const char* data, size_t length, const std::string& domain, std::string& out);
