// The plain request head: what it reads itself, and what it leaves to Beast's parser.

#include "proxy/plain_request.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// Bytes as they come from the connection, and what must be read from them.
struct PlainCase {
  std::string name, bytes;
  std::string method, target;
  // Ten times the major number plus the minor one, as in Beast: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  unsigned version;
  // With no Connection field this follows the version: true for 1.1, false for 1.0. A field with
  // close or keep-alive decides otherwise.
  bool keep_alive;
  http::Headers fields;
  std::size_t size;  // of the head: what follows it is the next request's
};

// Field names must keep the spelling they were sent with, and fields their order, since both are
// compared by index below. Only the spaces and tabs around a value are dropped, so "spaced  out"
// keeps its two inner spaces.
TEST(PlainRequestHead, reads_the_plain_forms_and_stops_at_the_empty_line) {
  const std::string browser =
      "GET /api/boards/7?view=list HTTP/1.1\r\nHost: 127.0.0.1:4100\r\nAccept: application/json\r\n"
      "Cookie: zelto_local=abc; theme=dark\r\n\r\n";
  // The sizes count each CR and LF. For the second case that is 16 for the request line, 19 for
  // the field line and 2 for the empty line: 37.
  const std::vector<PlainCase> cases = {
      {"a page's GET, the next request behind it", browser + "GET / HTTP/1.1\r\n\r\n", "GET",
       "/api/boards/7?view=list", 11, true,
       {{"Host", "127.0.0.1:4100"}, {"Accept", "application/json"}, {"Cookie", "zelto_local=abc; theme=dark"}},
       browser.size()},
      {"1.1 closed, any case", "GET / HTTP/1.1\r\nconnection: Close\r\n\r\n", "GET", "/", 11, false,
       {{"connection", "Close"}}, 37},
      {"1.0 closes unless kept alive", "HEAD /x HTTP/1.0\r\n\r\n", "HEAD", "/x", 10, false, {}, 20},
      {"1.0 kept alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/x", 10, true,
       {{"Connection", "keep-alive"}}, 43},
      {"values trimmed, empty, obs-text, inner space",
       "OPTIONS * HTTP/1.1\r\nX-A: \t spaced  out \t\r\nX-Empty:\r\nX-Text: caf\xc3\xa9\r\n\r\n", "OPTIONS", "*", 11,
       true, {{"X-A", "spaced  out"}, {"X-Empty", ""}, {"X-Text", "caf\xc3\xa9"}}, 69},
      {"absolute form, extension method", "PROPFIND http://127.0.0.1:4100/a?b=c HTTP/1.1\r\n\r\n", "PROPFIND",
       "http://127.0.0.1:4100/a?b=c", 11, true, {}, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingRequest request;
    auto head = plain_request_head(c.bytes, request);
    // Ends the test when the head is not taken, since the result is dereferenced below.
    ASSERT_TRUE(head);
    // In the first case a second request follows in the same bytes. The size must stop before it,
    // or the caller would drop or misread that request.
    EXPECT_EQ(head->size, c.size);
    EXPECT_EQ(head->keep_alive, c.keep_alive);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.version, c.version);
    // A differing count ends the test before the loop reads past the end of the shorter list.
    ASSERT_EQ(request.headers.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(request.headers[i].name, c.fields[i].name);
      EXPECT_EQ(request.headers[i].value, c.fields[i].value);
    }
  }
}

// A body, an upgrade, a connection list, an unusual form or a head not all there: Beast's.
TEST(PlainRequestHead, leaves_every_other_head_to_the_general_parser) {
  // Each case departs from a plain head in one respect. The value with a control character is
  // written as two literals because "\x01b" would be read as one longer hexadecimal escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not all there", "GET / HTTP/1.1\r\nHost: a\r\n"},
      {"a length, even none", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"chunked", "POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"upgrade", "GET /api/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
      {"proxy-connection", "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n"},
      {"connection list", "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n"},
      {"two connection fields", "GET / HTTP/1.1\r\nConnection: close\r\nConnection: close\r\n\r\n"},
      {"folded line", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
      {"control in a value", "GET / HTTP/1.1\r\nX-A: a\x01" "b\r\n\r\n"},
      {"bare LF", "GET / HTTP/1.1\nHost: a\n\n"},
      {"CR alone", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n"},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n"},
      {"version in lower case", "GET / http/1.1\r\n\r\n"},
      {"no target", "GET  HTTP/1.1\r\n\r\n"},
      {"byte above ASCII in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n"},
      {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n"},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    // A fresh request for each case, so nothing read from one head can reach the next.
    IncomingRequest request;
    // False means only that this reader does not take the head. Some of these are valid requests,
    // such as the chunked one and the upgrade.
    EXPECT_FALSE(plain_request_head(bytes, request)) << name;
  }
}

}  // namespace
}  // namespace zelto
