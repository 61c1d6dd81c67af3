// The HTTP request reader and the Host rewrite of direct links: bytes in, bytes out.
#include <gtest/gtest.h>

#include <string>

#include "http_request.h"

namespace {

struct parse_case {
  const char* name;
  std::string in;
  http_request_parser::result_type result;
  const char* rest;  // the bytes left unconsumed; nullptr: not checked (malformed cases)
};

class HttpParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(HttpParse, ResultAndStopPosition) {
  const parse_case& c = GetParam();
  http_request req;
  http_request_parser p;
  EXPECT_EQ(p.parse(req, c.in.data(), c.in.data() + c.in.size()), c.result);
  if (c.rest) {
    EXPECT_EQ(c.in.substr(p.consumed()), c.rest);
  }
}

const std::string kGet = "GET /a HTTP/1.1\r\nhost: x\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HttpParse,
    ::testing::Values(
        parse_case{"simple_get", kGet, http_request_parser::complete, ""},
        parse_case{"split_get", kGet.substr(0, 20), http_request_parser::need_more, ""},
        parse_case{"no_space_after_colon", "GET / HTTP/1.1\r\nHost:x\r\n\r\n", http_request_parser::malformed, nullptr},
        parse_case{"version_0_9", "GET /\r", http_request_parser::complete, ""},
        parse_case{"lower_case_http", "GET / http/1.1\r\n\r\n", http_request_parser::malformed, nullptr},
        parse_case{"control_in_target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), http_request_parser::malformed, nullptr},
        parse_case{"separator_in_method", "G(T / HTTP/1.1\r\n\r\n", http_request_parser::malformed, nullptr},
        parse_case{"get_content_length_body_not_part",
                   "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", http_request_parser::complete, "hello"},
        parse_case{"post_body_3", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", http_request_parser::complete, ""},
        parse_case{"post_body_short", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", http_request_parser::need_more, ""},
        parse_case{"post_negative_length", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc",
                   http_request_parser::malformed, nullptr},
        parse_case{"post_non_numeric_length", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc",
                   http_request_parser::malformed, nullptr},
        parse_case{"post_overflowing_length", "POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\nabc",
                   http_request_parser::malformed, nullptr},
        parse_case{"post_max_length_needs_more", "POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nabc",
                   http_request_parser::need_more, ""},
        parse_case{"empty_line_without_line_feed", "GET / HTTP/1.1\r\n\rX", http_request_parser::malformed, nullptr},
        parse_case{"chunk_size_not_hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                   http_request_parser::malformed, nullptr},
        parse_case{"chunk_size_overflow",
                   "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n",
                   http_request_parser::malformed, nullptr},
        parse_case{"chunk_trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX1: v\r\n\r\n",
                   http_request_parser::complete, ""},
        parse_case{"continuation_first", "GET / HTTP/1.1\r\n x\r\n\r\n", http_request_parser::malformed, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpRequest, GetWithLowerCaseHostIsWrittenBackWithNewValue) {
  http_request req;
  http_request_parser p;
  ASSERT_EQ(p.parse(req, kGet.data(), kGet.data() + kGet.size()), http_request_parser::complete);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/a");
  EXPECT_EQ(req.version_major, 1);
  EXPECT_EQ(req.version_minor, 1);
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].first, "host");
  EXPECT_EQ(req.headers[0].second, "x");
  EXPECT_TRUE(req.keep_alive);
  std::string out;
  ASSERT_TRUE(http_rewrite_host(kGet.data(), kGet.size(), "y", out));
  EXPECT_EQ(out, "GET /a HTTP/1.1\r\nhost: y\r\n\r\n");
}

TEST(HttpRequest, Version09WritesVersionAndEmptyLine) {
  std::string in = "GET /\r";
  http_request req;
  http_request_parser p;
  ASSERT_EQ(p.parse(req, in.data(), in.data() + in.size()), http_request_parser::complete);
  EXPECT_TRUE(req.headers.empty());
  EXPECT_EQ(http_request_to_string(req), "GET / HTTP/0.9\r\n\r\n");
}

TEST(HttpRequest, ChunkedBodyIsDecodedAndFoldedHeaderContinues) {
  std::string in =
      "POST /u HTTP/1.0\r\nX-A: one\r\n two\r\nTransfer-Encoding: Chunked\r\n\r\n3;n=v\r\nabc\r\n0\r\n\r\n";
  http_request req;
  http_request_parser p;
  ASSERT_EQ(p.parse(req, in.data(), in.data() + in.size()), http_request_parser::complete);
  EXPECT_EQ(std::string(req.body.begin(), req.body.end()), "abc");
  EXPECT_EQ(req.headers[0].second, "onetwo");
  EXPECT_FALSE(req.keep_alive);  // 1.0 without Connection
}

struct keep_alive_case {
  std::string in;
  bool keep_alive;
};
class HttpKeepAlive : public ::testing::TestWithParam<keep_alive_case> {};
TEST_P(HttpKeepAlive, Decided) {
  http_request req;
  http_request_parser p;
  const std::string& in = GetParam().in;
  ASSERT_EQ(p.parse(req, in.data(), in.data() + in.size()), http_request_parser::complete);
  EXPECT_EQ(req.keep_alive, GetParam().keep_alive) << in;
}
INSTANTIATE_TEST_SUITE_P(Table, HttpKeepAlive,
                         ::testing::Values(keep_alive_case{"GET / HTTP/1.0\r\n\r\n", false},
                                           keep_alive_case{"GET / HTTP/1.1\r\n\r\n", true},
                                           keep_alive_case{"GET / HTTP/2.0\r\n\r\n", true},
                                           keep_alive_case{"GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", true},
                                           keep_alive_case{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
                                           keep_alive_case{"GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", false}));

struct rewrite_case {
  const char* name;
  std::string in;
  bool rewritten;
  std::string out;  // expected bytes when rewritten
};
class HttpRewrite : public ::testing::TestWithParam<rewrite_case> {};

TEST_P(HttpRewrite, BytesInBytesOut) {
  const rewrite_case& c = GetParam();
  std::string out = "untouched";
  EXPECT_EQ(http_rewrite_host(c.in.data(), c.in.size(), "new.example", out), c.rewritten);
  EXPECT_EQ(out, c.rewritten ? c.out : "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpRewrite,
    ::testing::Values(
        rewrite_case{"two_hosts_both_rewritten",
                     "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nHOST: b.c:80\r\n\r\n", true,
                     "GET / HTTP/1.1\r\nHost: new.example\r\nAccept: */*\r\nHOST: new.example\r\n\r\n"},
        rewrite_case{"no_host_unchanged_bytes", "GET /x?y=1 HTTP/1.1\r\nA:  b \r\n\r\n", true,
                     "GET /x?y=1 HTTP/1.1\r\nA:  b \r\n\r\n"},
        rewrite_case{"empty_host_value", "GET / HTTP/1.1\r\nHost: \r\n\r\n", true,
                     "GET / HTTP/1.1\r\nHost: new.example\r\n\r\n"},
        rewrite_case{"folded_host_value", "GET / HTTP/1.1\r\nHost: a\r\n\tb\r\nX: 1\r\n\r\n", true,
                     "GET / HTTP/1.1\r\nHost: new.example\r\nX: 1\r\n\r\n"},
        rewrite_case{"target_with_high_bytes_kept", "GET /\xe4\xbd\xa0 HTTP/1.1\r\nhost: q\r\n\r\n", true,
                     "GET /\xe4\xbd\xa0 HTTP/1.1\r\nhost: new.example\r\n\r\n"},
        // The body is forwarded byte for byte: chunk sizes, extensions and trailers stay.
        rewrite_case{"chunked_post_intact",
                     "POST /up HTTP/1.1\r\nHost: old\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n",
                     true,
                     "POST /up HTTP/1.1\r\nHost: new.example\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n"},
        rewrite_case{"post_with_body", "PUT /p HTTP/1.1\r\nhost: o\r\ncontent-length: 4\r\n\r\n\r\n\r\n", true,
                     "PUT /p HTTP/1.1\r\nhost: new.example\r\ncontent-length: 4\r\n\r\n\r\n\r\n"},
        // Not exactly one complete request: forwarded unchanged by the caller.
        rewrite_case{"pipelined", "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n", false, ""},
        rewrite_case{"get_with_body_bytes_after", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", false, ""},
        rewrite_case{"split_headers", "GET / HTTP/1.1\r\nHost: a\r\n", false, ""},
        rewrite_case{"body_in_later_read", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n", false, ""},
        rewrite_case{"malformed", "GET / HTTP/1.1\r\nHost:a\r\n\r\n", false, ""},
        rewrite_case{"version_09_line_feed_left", "GET /\r\n", false, ""},
        rewrite_case{"empty", "", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpRequest, HugeDeclaredLengthReservesNothing) {
  // A declared body of 2 GiB - 1 with a few bytes present is simply incomplete.
  std::string in = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2147483647\r\n\r\nabc";
  http_request req;
  http_request_parser p;
  EXPECT_EQ(p.parse(req, in.data(), in.data() + in.size()), http_request_parser::need_more);
  EXPECT_LT(req.body.capacity(), 1024u);
}

TEST(HttpRequest, ParseResumesAcrossCalls) {
  std::string in = "POST /u HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
  http_request req;
  http_request_parser p;
  for (size_t i = 0; i + 1 < in.size(); ++i)
    ASSERT_EQ(p.parse(req, in.data() + i, in.data() + i + 1), http_request_parser::need_more) << i;
  EXPECT_EQ(p.parse(req, in.data() + in.size() - 1, in.data() + in.size()), http_request_parser::complete);
  EXPECT_EQ(std::string(req.body.begin(), req.body.end()), "hello");
  EXPECT_EQ(p.consumed(), in.size());
}

}  // namespace
